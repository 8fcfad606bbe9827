#include <gtest/gtest.h>

#include "app/exchange/dead_mans_switch.hpp"

using namespace std::chrono_literals;
using clock_type = DeadMansSwitch::clock;

namespace {

// As the exchange confirms the switch: no "success" member.
ExchangeMessage confirmation(const char* now, const char* cancel_time)
{
    return classify_exchange_message(std::string(R"({"now":")") + now + R"(","cancelTime":")" +
                                     cancel_time +
                                     R"(","request":{"op":"cancelAllAfter","args":60000}})");
}

} // namespace

TEST(DeadMansSwitch, RefreshesEveryQuarterOfItsTimeoutUntilRefused)
{
    DeadMansSwitch armed(60s);
    const clock_type::time_point t0{};
    armed.connection_opened();
    EXPECT_EQ(armed.due(t0), R"({"op":"cancelAllAfter","args":60000})");
    EXPECT_FALSE(armed.due(t0 + 14999ms));
    EXPECT_TRUE(armed.due(t0 + 15s));
    EXPECT_FALSE(armed.due(t0 + 16s));
    // A new connection refreshes at once.
    armed.connection_opened();
    EXPECT_TRUE(armed.due(t0 + 17s));
    armed.refused();
    EXPECT_FALSE(armed.due(t0 + 60s));

    DeadMansSwitch off(0s);
    for (int connection = 0; connection < 2; ++connection) {
        off.connection_opened();
        EXPECT_EQ(off.due(t0), R"({"op":"cancelAllAfter","args":0})");
        EXPECT_FALSE(off.due(t0 + 1h));
    }
    EXPECT_TRUE(off.stop_line().empty());
}

// A quarter of a short timeout is no whole number of seconds: every 0.5 s for 2 s, not every pass.
TEST(DeadMansSwitch, AShortSwitchIsRefreshedEveryQuarterOfItsTimeout)
{
    const struct {
        std::chrono::seconds timeout;
        std::chrono::milliseconds quarter;
    } cases[] = {{1s, 250ms}, {2s, 500ms}, {3s, 750ms}, {5s, 1250ms}};
    for (const auto& c : cases) {
        DeadMansSwitch armed(c.timeout);
        armed.connection_opened();
        const clock_type::time_point t0{};
        int sent = 0;
        // Passes of 250 ms over 6 s.
        for (auto now = t0; now < t0 + 6s; now += 250ms)
            if (armed.due(now))
                ++sent;
        EXPECT_EQ(sent, static_cast<int>((6s + c.quarter - 1ms) / c.quarter)) << c.timeout.count();
        EXPECT_TRUE(armed.due(t0 + 10s));
        EXPECT_FALSE(armed.due(t0 + 10s + c.quarter - 1ms)) << c.timeout.count();
        EXPECT_TRUE(armed.due(t0 + 10s + c.quarter)) << c.timeout.count();
    }
}

TEST(DeadMansSwitch, SaysWhenItIsArmedWhenItRanOutAndUntilWhen)
{
    DeadMansSwitch armed(60s);
    EXPECT_TRUE(armed.stop_line().empty());

    auto notice =
        armed.confirmed(confirmation("2026-01-26T08:00:00.000Z", "2026-01-26T08:01:00.000Z"));
    EXPECT_EQ(notice.log_line, "Dead man's switch armed: the exchange cancels all orders of this "
                               "key if not refreshed within 60 s");
    EXPECT_TRUE(notice.error_message.empty());

    // Refreshed in time: nothing to say.
    notice = armed.confirmed(confirmation("2026-01-26T08:00:50.000Z", "2026-01-26T08:01:50.000Z"));
    EXPECT_TRUE(notice.log_line.empty() && notice.error_message.empty());

    // The next confirmation comes after the deadline had passed.
    notice = armed.confirmed(confirmation("2026-01-26T08:05:00.000Z", "2026-01-26T08:06:00.000Z"));
    EXPECT_TRUE(notice.log_line.empty());
    EXPECT_EQ(notice.error_title, "ERROR dead man's switch ran out");
    EXPECT_NE(notice.error_message.find(
                  "may have cancelled all orders of this key at 2026-01-26T08:01:50.000Z"),
              std::string::npos)
        << notice.error_message;

    EXPECT_EQ(armed.stop_line(),
              "Dead man's switch stays armed: the exchange cancels all orders of this key at "
              "2026-01-26T08:06:00.000Z unless it is refreshed before");
}
