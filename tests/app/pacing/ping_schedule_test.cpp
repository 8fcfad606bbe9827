#include <gtest/gtest.h>

#include <type_traits>

#include "app/pacing/ping_schedule.hpp"

using namespace std::chrono_literals;

TEST(PingSchedule, RunsOnTheSteadyClockFromItsStart)
{
    // A step of the wall clock cannot move it: it never reads the wall clock.
    static_assert(std::is_same_v<PingSchedule::clock, std::chrono::steady_clock>);
    const PingSchedule::clock::time_point t0{};
    PingSchedule pings(5s, t0);
    EXPECT_FALSE(pings.due(t0 + 4999ms));
    EXPECT_TRUE(pings.due(t0 + 5s));
    // A ping that went out late moves the next one a whole interval on.
    pings.sent(t0 + 5100ms);
    EXPECT_FALSE(pings.due(t0 + 10s));
    EXPECT_TRUE(pings.due(t0 + 10100ms));
    EXPECT_EQ(pings.next_due(), t0 + 10100ms);
}
