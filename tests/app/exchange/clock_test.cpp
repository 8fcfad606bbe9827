#include <gtest/gtest.h>

#include <string>

#include "app/exchange/clock.hpp"

using namespace std::chrono_literals;
using nuvrel::commons::wall_time;

TEST(ExchangeClock, LearnsTheOffsetAndWarnsOncePerMove)
{
    ExchangeClock clock;
    const wall_time local(1769415460s);
    EXPECT_EQ(clock.now(local), local);
    EXPECT_TRUE(clock.take_warning().empty());

    // The exchange is two minutes ahead; its Date header is cut to the second.
    clock.observe_date("Mon, 26 Jan 2026 08:19:40 GMT", local);
    EXPECT_EQ(*clock.offset(), 120500ms);
    const auto warning = clock.take_warning();
    EXPECT_NE(warning.find("The local clock is 120.5 s behind the exchange's clock"),
              std::string::npos)
        << warning;
    EXPECT_TRUE(clock.take_warning().empty());

    // The welcome refines it, and a later Date that agrees keeps the finer value.
    clock.observe_timestamp(local + 120200ms, local);
    clock.observe_date("Mon, 26 Jan 2026 08:19:40 GMT", local);
    EXPECT_EQ(*clock.offset(), 120200ms);
    EXPECT_TRUE(clock.take_warning().empty());

    // A move of more than 5 s warns again; now the local clock is ahead.
    clock.observe_timestamp(local - 120s, local);
    EXPECT_NE(clock.take_warning().find("120.0 s ahead of the exchange's clock"),
              std::string::npos);
    EXPECT_EQ(clock.now(local), local - 120s);

    ExchangeClock close;
    close.observe_timestamp(local + 4s, local);
    EXPECT_TRUE(close.take_warning().empty());
}
