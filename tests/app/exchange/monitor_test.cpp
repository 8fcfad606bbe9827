/*
 * Drives ExchangeMonitor through one connection: opened, then welcome, authentication,
 * subscription and a partial. After that, state reports the flags, the subscribed topics and the
 * time of the last table row. Pings are timed from the oldest unanswered one, and a pong clears
 * them. Rate limiting is set through upgrade_rate_limited and not by a received 429 answer. reset
 * clears the connection's flags.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/exchange/messages.hpp"
#include "app/exchange/monitor.hpp"

using namespace std::chrono_literals;

namespace {

const std::string AUTH_REQUEST =
    R"("request":{"op":"authKeyExpires","args":["KEY-ID-123",1769415520,"abcdef0123456789"]})";

} // namespace

TEST(ExchangeMonitor, TracksTheConnectionAndPongs)
{
    using clock = ExchangeMonitor::clock;
    ExchangeMonitor monitor;
    const clock::time_point t0{};
    monitor.opened(t0);
    monitor.received(classify_exchange_message(R"({"info":"Welcome to the BitMEX Realtime API."})"),
                     t0);
    monitor.received(classify_exchange_message(R"({"success":true,)" + AUTH_REQUEST + "}"),
                     t0 + 1ms);
    monitor.received(
        classify_exchange_message(
            R"({"success":true,"subscribe":"instrument:.BXBT","request":{"op":"subscribe"}})"),
        t0 + 2ms);
    monitor.received(
        classify_exchange_message(R"({"table":"instrument","action":"partial","data":[]})"),
        t0 + 3ms);
    auto state = monitor.state();
    EXPECT_TRUE(state.welcomed && state.authenticated);
    EXPECT_EQ(state.topics, std::set<std::string>{"instrument:.BXBT"});
    EXPECT_EQ(state.last_table, t0 + 3ms);

    // The oldest unanswered ping counts; a pong clears it.
    monitor.ping_sent(t0 + 1s);
    monitor.ping_sent(t0 + 3s);
    // The first ping, at 1 s, sets the deadline: at 6 s the pong is overdue, although the second
    // ping was sent only 3 s earlier.
    EXPECT_FALSE(monitor.pong_overdue(t0 + 5999ms));
    EXPECT_TRUE(monitor.pong_overdue(t0 + 6s));
    monitor.received(classify_exchange_message("pong"), t0 + 6s);
    // One pong clears both pending pings, so nothing is overdue even a minute later.
    EXPECT_FALSE(monitor.pong_overdue(t0 + 60s));
    EXPECT_EQ(monitor.state().last_pong, t0 + 6s);

    monitor.received(classify_exchange_message(
                         R"({"status":429,"error":"Rate limit exceeded","meta":{"retryAfter":2}})"),
                     t0 + 7s);
    // Answered to one request, it paces requests: the next connection is not held back.
    EXPECT_FALSE(monitor.state().rate_limited);
    monitor.upgrade_rate_limited(2s);
    EXPECT_TRUE(monitor.state().rate_limited);
    EXPECT_EQ(monitor.state().retry_after, 2s);
    monitor.reset();
    EXPECT_FALSE(monitor.state().rate_limited || monitor.state().authenticated);
}
