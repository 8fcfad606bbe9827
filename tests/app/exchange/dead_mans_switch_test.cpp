#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/exchange/dead_mans_switch.hpp"
#include "commons/time_formats.hpp"
#include "tests/support/temporary_directory.hpp"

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

DeadMansSwitch::wall_time at(const char* iso)
{
    return *nuvrel::commons::parse_iso8601_utc(iso);
}

ExchangeMessage error_answer(int status, const char* meta = "{}")
{
    return classify_exchange_message(R"({"status":)" + std::to_string(status) +
                                     R"(,"error":"Some error.","meta":)" + meta +
                                     R"(,"request":{"op":"cancelAllAfter","args":60000}})");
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
    armed.refused(
        classify_exchange_message(
            R"({"status":403,"error":"Forbidden","meta":{},"request":{"op":"cancelAllAfter","args":60000}})"),
        t0 + 17s, {});
    EXPECT_FALSE(armed.due(t0 + 60s));

    DeadMansSwitch off(0s);
    for (int connection = 0; connection < 2; ++connection) {
        off.connection_opened();
        EXPECT_EQ(off.due(t0), R"({"op":"cancelAllAfter","args":0})");
        EXPECT_FALSE(off.due(t0 + 1h));
    }
    EXPECT_TRUE(off.stop_line({}).empty());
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
    EXPECT_TRUE(armed.stop_line({}).empty());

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

    EXPECT_EQ(armed.stop_line(at("2026-01-26T08:05:59.999Z")),
              "Dead man's switch stays armed: the exchange cancels all orders of this key at "
              "2026-01-26T08:06:00.000Z unless it is refreshed before");
}

// An error answer on a fake clock: a request or key the exchange will never accept stops the
// refreshes on the connection; any other is retried at the usual cadence, or as soon as the
// exchange allows once that would come too close to the deadline, but never after it.
TEST(DeadMansSwitch, TransientErrorsAreRetriedInTimePermanentOnesStopTheRefreshes)
{
    const clock_type::time_point t0{};
    const auto e0 = at("2026-01-26T08:00:00.000Z");
    const struct {
        int status;
        const char* meta;
        std::optional<std::chrono::milliseconds> after_one, after_three; // next refresh, if any
    } cases[] = {
        {503, "{}", 30s, 46s},
        {500, "{}", 30s, 46s},
        {429, R"({"retryAfter":1})", 30s, 46s},
        {429, R"({"retryAfter":5})", 30s, 50s},
        // A wait past the deadline is not waited for.
        {429, R"({"retryAfter":30})", 30s, 58s},
        {418, "{}", 30s, 46s},
        {400, "{}", std::nullopt, std::nullopt},
        {401, "{}", std::nullopt, std::nullopt},
        {403, "{}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto next_refresh = [](DeadMansSwitch& s, clock_type::time_point from) {
            for (auto t = from; t < from + 2min; t += 1ms)
                if (s.due(t))
                    return std::optional<clock_type::duration>(t - clock_type::time_point{});
            return std::optional<clock_type::duration>();
        };
        DeadMansSwitch armed(60s);
        armed.connection_opened();
        ASSERT_TRUE(armed.due(t0));
        armed.confirmed(confirmation("2026-01-26T08:00:00.000Z", "2026-01-26T08:01:00.000Z"));
        ASSERT_TRUE(armed.due(t0 + 15s));
        armed.refused(error_answer(c.status, c.meta), t0 + 15s, e0 + 15s);
        EXPECT_EQ(next_refresh(armed, t0 + 15s), c.after_one) << c.status << c.meta;
        if (!c.after_one)
            continue;
        armed.refused(error_answer(c.status, c.meta), t0 + 30s, e0 + 30s);
        ASSERT_TRUE(armed.due(t0 + 45s));
        armed.refused(error_answer(c.status, c.meta), t0 + 45s, e0 + 45s);
        EXPECT_EQ(next_refresh(armed, t0 + 45s), c.after_three) << c.status << c.meta;
    }
}

// The passes ask on the exchange's clock: a deadline that passes is told once, the moment it
// passes, whatever the connection does; a later confirmation arms the switch anew.
TEST(DeadMansSwitch, ALapseIsToldOnceWhenTheDeadlinePasses)
{
    DeadMansSwitch armed(60s);
    EXPECT_FALSE(armed.check(at("2026-01-26T09:00:00.000Z")).lapsed);
    armed.confirmed(confirmation("2026-01-26T08:00:00.000Z", "2026-01-26T08:01:00.000Z"));
    EXPECT_FALSE(armed.check(at("2026-01-26T08:00:59.999Z")).lapsed);
    const auto told = armed.check(at("2026-01-26T08:01:00.000Z"));
    EXPECT_TRUE(told.lapsed);
    EXPECT_EQ(told.error_title, "ERROR dead man's switch ran out");
    EXPECT_EQ(told.error_message, "The switch was not refreshed in time: the exchange may have "
                                  "cancelled all orders of this key at 2026-01-26T08:01:00.000Z.");
    EXPECT_FALSE(armed.check(at("2026-01-26T08:02:00.000Z")).lapsed);
    EXPECT_EQ(armed.stop_line(at("2026-01-26T08:02:00.000Z")),
              "Dead man's switch ran out at 2026-01-26T08:01:00.000Z: the exchange may have "
              "cancelled all orders of this key then");

    // Re-armed: the usual line, no second block for the same lapse.
    const auto rearmed =
        armed.confirmed(confirmation("2026-01-26T08:03:00.000Z", "2026-01-26T08:04:00.000Z"));
    EXPECT_FALSE(rearmed.lapsed);
    EXPECT_TRUE(rearmed.error_message.empty());
    EXPECT_EQ(rearmed.log_line, "Dead man's switch armed: the exchange cancels all orders of this "
                                "key if not refreshed within 60 s");
    EXPECT_TRUE(armed.check(at("2026-01-26T08:04:00.000Z")).lapsed);
}

// A refresh sent just before the deadline and still unanswered when it passes: its confirmation
// says whether it came in time, and a lapse is told only if it did not, or if none comes.
TEST(DeadMansSwitch, ARefreshUnderWayAtTheDeadlineIsHeardBeforeALapseIsTold)
{
    const clock_type::time_point t0{};
    const struct {
        const char* answered_at; // by the exchange's clock; none: no answer
        bool lapsed;
    } cases[] = {
        {"2026-01-26T08:00:59.900Z", false}, {"2026-01-26T08:01:00.100Z", true}, {nullptr, true}};
    for (const auto& c : cases) {
        DeadMansSwitch armed(60s);
        armed.connection_opened();
        ASSERT_TRUE(armed.due(t0));
        armed.confirmed(confirmation("2026-01-26T08:00:00.000Z", "2026-01-26T08:01:00.000Z"));
        // A retry late in the switch's life, answered after the deadline by the local clock.
        ASSERT_TRUE(armed.due(t0 + 59800ms));
        int told = armed.check(at("2026-01-26T08:01:00.200Z")).lapsed ? 1 : 0;
        if (c.answered_at) {
            std::string deadline = c.answered_at;
            deadline.replace(15, 1, "2");
            told += armed.confirmed(confirmation(c.answered_at, deadline.c_str())).lapsed ? 1 : 0;
        }
        told += armed.check(at("2026-01-26T08:01:00.800Z")).lapsed ? 1 : 0;
        EXPECT_EQ(told, c.lapsed ? 1 : 0) << (c.answered_at ? c.answered_at : "unanswered");
    }
}

// A stop's request to turn the switch off is answered by a confirmation without a deadline, or
// refused, or not answered in time.
TEST(DeadMansSwitch, ADisarmIsConfirmedRefusedOrUnanswered)
{
    const auto soon = [] { return clock_type::now() + 20ms; };
    for (const auto expected : {DeadMansSwitch::Disarmed::yes, DeadMansSwitch::Disarmed::refused,
                                DeadMansSwitch::Disarmed::unanswered}) {
        DeadMansSwitch armed(60s);
        armed.confirmed(confirmation("2026-01-26T08:00:00.000Z", "2026-01-26T08:01:00.000Z"));
        EXPECT_EQ(armed.disarm(), R"({"op":"cancelAllAfter","args":0})");
        // A refresh that was under way is confirmed first: it is no answer to the disarm.
        armed.confirmed(confirmation("2026-01-26T08:00:10.000Z", "2026-01-26T08:01:10.000Z"));
        if (expected == DeadMansSwitch::Disarmed::yes)
            armed.confirmed(classify_exchange_message(
                R"({"now":"2026-01-26T08:00:11.000Z","cancelTime":0,"request":{"op":"cancelAllAfter","args":0}})"));
        if (expected == DeadMansSwitch::Disarmed::refused)
            armed.refused(error_answer(503), clock_type::now(), at("2026-01-26T08:00:11.000Z"));
        EXPECT_EQ(armed.wait_disarmed(soon()), expected);
        const auto line = armed.stop_line(at("2026-01-26T08:00:12.000Z"));
        if (expected == DeadMansSwitch::Disarmed::yes)
            EXPECT_TRUE(line.empty()) << line;
        else
            EXPECT_NE(line.find("stays armed"), std::string::npos) << line;
    }
}

// Tied to a heartbeat file: nothing goes out before a pass has found it fresh, nor while it is
// stale, missing or unreadable (told once per stale spell, with the deadline while it is ahead);
// fresh again, the refresh is due at once.
TEST(DeadMansSwitch, RefreshedOnlyWhileTheHeartbeatIsFresh)
{
    const clock_type::time_point t0{};
    DeadMansSwitch tied(60s, DeadMansSwitch::Heartbeat{"/run/bot/alive", 15s});
    tied.connection_opened();
    EXPECT_FALSE(tied.due(t0));
    auto notice = tied.heartbeat(std::nullopt, std::strerror(ENOENT), at("2026-01-26T08:00:00Z"));
    EXPECT_EQ(notice.warning_title, "WARNING heartbeat stale");
    EXPECT_EQ(notice.warning_message, "The heartbeat file /run/bot/alive is missing: the dead "
                                      "man's switch is not refreshed until it is fresh again.");
    EXPECT_TRUE(tied.heartbeat_stale());
    EXPECT_FALSE(tied.due(t0 + 1s));

    notice = tied.heartbeat(15s, "", at("2026-01-26T08:00:00Z"));
    EXPECT_EQ(notice.log_line,
              "Heartbeat /run/bot/alive is fresh again: the dead man's switch is refreshed");
    EXPECT_FALSE(tied.heartbeat_stale());
    EXPECT_TRUE(tied.due(t0 + 2s));
    tied.confirmed(confirmation("2026-01-26T08:00:00.000Z", "2026-01-26T08:01:00.000Z"));

    const struct {
        std::optional<std::chrono::nanoseconds> age;
        const char* problem;
        std::string says;
    } stale[] = {
        {15001ms, "", "is 15.0 s old, more than the 15 s allowed"},
        {std::nullopt, std::strerror(ENOENT), "is missing"},
        {std::nullopt, std::strerror(EACCES), "cannot be read (Permission denied)"},
    };
    auto now = t0 + 2s;
    for (const auto& c : stale) {
        notice = tied.heartbeat(c.age, c.problem, at("2026-01-26T08:00:30Z"));
        EXPECT_EQ(notice.warning_message,
                  "The heartbeat file /run/bot/alive " + c.says +
                      ": the dead man's switch is not refreshed until it is fresh again, and the "
                      "exchange cancels all orders of this key at 2026-01-26T08:01:00.000Z unless "
                      "it is fresh before.");
        // Said once while it stays stale.
        EXPECT_TRUE(
            tied.heartbeat(c.age, c.problem, at("2026-01-26T08:00:31Z")).warning_message.empty());
        EXPECT_FALSE(tied.due(now += 1min));
        EXPECT_FALSE(tied.heartbeat(1s, "", at("2026-01-26T08:00:32Z")).log_line.empty());
        EXPECT_TRUE(tied.due(now += 1ms));
    }
    // After its deadline, a stale heartbeat names none.
    EXPECT_EQ(tied.heartbeat(std::nullopt, std::strerror(ENOENT), at("2026-01-26T08:02:00Z"))
                  .warning_message,
              "The heartbeat file /run/bot/alive is missing: the dead man's switch is not "
              "refreshed until it is fresh again.");
}

// A heartbeat's age is how far its last touch lies from now either way: after the clock steps
// back, a dead trading program's last touch "in the future" must not stay fresh.
TEST(DeadMansSwitch, AHeartbeatsAgeIsItsDistanceFromNowEitherWay)
{
    nuvrel::testing::TemporaryDirectory folder;
    const auto path = folder.path() + "/alive";
    std::ofstream(path).put('\n');
    const auto now = at("2026-01-26T08:00:00Z");
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    const struct {
        std::time_t touched;
        std::chrono::seconds age;
    } cases[] = {
        {epoch.count() - 10, 10s},
        {epoch.count(), 0s},
        {epoch.count() + 3600, 3600s}, // the clock stepped back an hour since
    };
    for (const auto& c : cases) {
        const timespec times[2] = {{c.touched, 0}, {c.touched, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
        std::string problem;
        EXPECT_EQ(file_age(path, now, problem), std::chrono::nanoseconds(c.age)) << c.touched;
        EXPECT_TRUE(problem.empty()) << problem;
    }
    // Beyond what nanoseconds since the epoch can count, in the year 2500: very old, no overflow.
    const timespec far[2] = {{16'725'225'600, 0}, {16'725'225'600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), far, 0), 0) << std::strerror(errno);
    std::string problem;
    const auto age = file_age(path, now, problem);
    ASSERT_TRUE(age);
    EXPECT_GT(*age, std::chrono::hours(24 * 365 * 40));
}
