// What the program tells systemd, with a fake clock and a recorder in place of sd_notify.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/service/notifier.hpp"

using namespace std::chrono_literals;
using clock_type = ServiceNotifier::clock;

namespace {

struct Recorder {
    std::vector<std::string> sent;
    ServiceNotifier::Send send()
    {
        return [this](const std::string& state) { sent.push_back(state); };
    }
};

const clock_type::time_point T0{100s};

} // namespace

TEST(ServiceNotifier, SendsReadyOnceAndEachStatusChange)
{
    Recorder systemd;
    ServiceNotifier notifier(systemd.send(), std::nullopt);
    notifier.ready();
    notifier.ready();
    for (const char* line : {"connecting to h:443", "connecting to h:443", "connected", "connected",
                             "connecting to h:443"})
        notifier.status(line);
    notifier.stopping();
    EXPECT_EQ(systemd.sent, (std::vector<std::string>{
                                "READY=1", "STATUS=connecting to h:443", "STATUS=connected",
                                "STATUS=connecting to h:443", "STOPPING=1\nSTATUS=stopping"}));
}

// A topic that the exchange confirmed, with newlines, cannot add assignments of its own
// (STOPPING=1, WATCHDOG=trigger): whatever the line holds, it is sent as one printable line.
TEST(ServiceNotifier, TheStatusLineStaysOneAssignment)
{
    Recorder systemd;
    ServiceNotifier notifier(systemd.send(), std::nullopt);
    const ServiceState subscribed{
        ServiceState::open, "h:443", true, {"instrument:.BXBT\nSTOPPING=1\nWATCHDOG=trigger"},
        std::nullopt,       "",      ""};
    notifier.status(describe(subscribed));
    notifier.status("disconnected\r\n\x1b[31m\xc3\xa9");
    EXPECT_EQ(systemd.sent,
              (std::vector<std::string>{"STATUS=connected, authenticated, subscribed to "
                                        "instrument:.BXBT?STOPPING=1?WATCHDOG=trigger",
                                        "STATUS=disconnected???[31m??"}));
}

// Passes of 250 ms with a 2 s watchdog: WATCHDOG=1 every second while the I/O thread beats (or
// none runs), none while its heartbeat is IO_STALL_LIMIT old, and at once when it beats again.
TEST(ServiceNotifier, FeedsTheWatchdogAtHalfItsTimeoutWhileTheIoThreadBeats)
{
    Recorder systemd;
    ServiceNotifier notifier(systemd.send(), 2s);
    std::vector<int> pings; // in milliseconds after T0
    const auto run = [&](std::chrono::milliseconds from, std::chrono::milliseconds to,
                         auto heartbeat) {
        for (auto at = from; at < to; at += 250ms) {
            const auto before = systemd.sent.size();
            notifier.pass(T0 + at, heartbeat(T0 + at));
            if (systemd.sent.size() > before)
                pings.push_back(static_cast<int>(at.count()));
        }
    };
    const auto none = [](clock_type::time_point) {
        return std::optional<clock_type::time_point>();
    };
    const auto beating = [](clock_type::time_point now) {
        return std::optional(now - (now.time_since_epoch() % 1s));
    };
    const auto stuck_at_3s = [](clock_type::time_point) { return std::optional(T0 + 3s); };

    run(0ms, 3000ms, none);
    run(3000ms, 9000ms, stuck_at_3s); // stale from 6 s on
    run(9000ms, 11000ms, beating);
    EXPECT_EQ(pings, (std::vector<int>{0, 1000, 2000, 3000, 4000, 5000, 9000, 10000}));
    for (const auto& state : systemd.sent)
        EXPECT_EQ(state, "WATCHDOG=1");
}

TEST(ServiceNotifier, StaysSilentWithoutSystemdOrWithoutAWatchdog)
{
    Recorder systemd;
    ServiceNotifier no_watchdog(systemd.send(), std::nullopt);
    no_watchdog.pass(T0, std::nullopt);
    EXPECT_TRUE(systemd.sent.empty());

    ServiceNotifier disabled(nullptr, 2s);
    disabled.ready();
    disabled.status("connected");
    disabled.pass(T0, std::nullopt);
    disabled.stopping();

    // NOTIFY_SOCKET unset: nothing is even attempted.
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    ServiceNotifier from_environment;
    from_environment.ready();
    from_environment.pass(T0, std::nullopt);
    from_environment.stopping();
    ::unsetenv("WATCHDOG_USEC");
}

TEST(ServiceState, DescribesTheConnectionInOneLine)
{
    const struct {
        ServiceState state;
        std::string line;
    } cases[] = {
        {{ServiceState::down, "h:443", false, {}, std::nullopt, "", ""}, "disconnected"},
        {{ServiceState::down, "h:443", false, {}, 16s, "5 failed attempts in a row", ""},
         "waiting 16 s before the next attempt (5 failed attempts in a row)"},
        {{ServiceState::down, "h:443", false, {}, 1s, "", ""},
         "waiting 1 s before the next attempt"},
        {{ServiceState::connecting, "ws.bitmex.com:443", false, {}, std::nullopt, "", ""},
         "connecting to ws.bitmex.com:443"},
        {{ServiceState::connecting, "ws.bitmex.com:443", false, {}, std::nullopt, "", "[::1]:3128"},
         "connecting to ws.bitmex.com:443 through proxy [::1]:3128"},
        {{ServiceState::open, "h:443", false, {}, std::nullopt, "", ""}, "connected"},
        {{ServiceState::open, "h:443", true, {}, std::nullopt, "", ""}, "connected, authenticated"},
        {{ServiceState::open, "h:443", true, {"instrument:.BXBT"}, std::nullopt, "", ""},
         "connected, authenticated, subscribed to instrument:.BXBT"},
        {{ServiceState::open, "h:443", false, {"a", "b"}, std::nullopt, "", ""},
         "connected, subscribed to a, b"},
        {{ServiceState::closing, "h:443", true, {"a"}, std::nullopt, "", ""}, "disconnecting"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(c.state), c.line);
}
