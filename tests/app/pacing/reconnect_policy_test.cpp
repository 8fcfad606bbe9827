/*
 * Drives ReconnectPolicy the way the supervision loop does and checks what it decides. simulate()
 * runs days of simulated time in 250 ms passes, asking next(), calling attempt() and then ended()
 * with whatever the given exchange function says each attempt led to. It measures attempts per
 * rolling hour, the shortest gap and the delay after an outage ends. The later tests fix the
 * jitter source at 0.5, so every decision time and reason can be checked exactly, and they also
 * check that the policy counts time on BootClock, the clock the ledger's stamps use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <type_traits>

#include "app/pacing/connection_ledger.hpp"
#include "app/pacing/reconnect_policy.hpp"

using namespace std::chrono_literals;
using clock_type = ReconnectPolicy::clock;

namespace {

// What one attempt leads to, given when it starts: how long until it ends, whether
// the WebSocket opened (and when), and whether the exchange said 429.
struct Outcome {
    // Time from the attempt's start to its end; simulate adds it to `now` before calling ended().
    clock_type::duration lasts{};
    // Offset from the attempt's start; nullopt means the WebSocket never opened.
    std::optional<clock_type::duration> opened_after{};
    bool rate_limited = false;
    // Passed straight to ended(); only the rate-limited patterns set it.
    std::optional<clock_type::duration> retry_after{};
};

// Measured by simulate from the attempt times it sees, not read from the policy.
struct Figures {
    int attempts = 0;
    int max_per_rolling_hour = 0;
    // Starts at max(), so a run with fewer than two attempts leaves it there.
    clock_type::duration shortest_gap = clock_type::duration::max();
    std::optional<clock_type::duration> recovery_delay; // from `recovers_at` to the next attempt
};

// Runs the supervision loop's use of the policy over `span` of simulated time in passes
// of 250 ms.
Figures simulate(const std::function<Outcome(clock_type::time_point)>& exchange,
                 clock_type::duration span, int budget = 40,
                 std::optional<clock_type::time_point> recovers_at = std::nullopt)
{
    // A fixed seed makes the jitter, and so every figure, the same on each run.
    std::mt19937 random(7);
    ReconnectPolicy policy(budget,
                           [&] { return std::uniform_real_distribution<double>(0, 1)(random); });
    const clock_type::time_point start{};
    std::deque<clock_type::time_point> window;
    std::optional<clock_type::time_point> last;
    Figures figures;
    auto now = start;
    while (now < start + span) {
        const auto decision = policy.next(now);
        now = std::max(now, decision.when);
        // The loop notices at its next pass.
        const auto passes = (now - start + 249ms) / 250ms;
        // Rounds up to a pass boundary: a decision 300 ms after start gives (300 + 249) / 250 = 2
        // passes, so the attempt starts at 500 ms.
        now = start + passes * 250ms;
        if (now >= start + span)
            break;
        policy.attempt(now);
        ++figures.attempts;
        if (last)
            figures.shortest_gap = std::min(figures.shortest_gap, now - *last);
        if (recovers_at && !figures.recovery_delay && now >= *recovers_at)
            figures.recovery_delay = now - *recovers_at;
        last = now;
        window.push_back(now);
        // An attempt exactly an hour old no longer counts, so the window holds only the last hour.
        while (now - window.front() >= 1h)
            window.pop_front();
        figures.max_per_rolling_hour =
            std::max(figures.max_per_rolling_hour, static_cast<int>(window.size()));
        const auto outcome = exchange(now);
        // ended() takes the opening as an absolute time, hence the offset from the attempt's
        // start.
        const auto opened =
            outcome.opened_after ? std::optional(now + *outcome.opened_after) : std::nullopt;
        now += outcome.lasts;
        policy.ended(now, opened, outcome.rate_limited, outcome.retry_after);
    }
    return figures;
}

void print(const char* pattern, const Figures& f)
{
    std::printf(
        "%-40s attempts %5d  max/rolling hour %2d  shortest gap %7.2f s  recovery %s\n", pattern,
        f.attempts, f.max_per_rolling_hour, std::chrono::duration<double>(f.shortest_gap).count(),
        f.recovery_delay
            ? std::to_string(std::chrono::duration<double>(*f.recovery_delay).count()).c_str()
            : "-");
}

// Ends 5 ms after it starts, never opens and gets no 429.
const Outcome REFUSED{5ms, std::nullopt};

} // namespace

TEST(ReconnectPolicy, PatternsOverSimulatedDaysStayWithinTheBudget)
{
    const struct {
        const char* name;
        Outcome outcome;
        // Smallest spacing each pattern must keep, e.g. 30 s when the 429 asks for 30 s, 60 s when
        // it gives no Retry-After.
        clock_type::duration min_gap;
    } patterns[] = {
        {"refused forever", REFUSED, 250ms},
        {"429 with Retry-After 30 forever", {20ms, std::nullopt, true, 30s}, 30s},
        {"429 without Retry-After forever", {20ms, std::nullopt, true, std::nullopt}, 60s},
        {"closed right after subscribing forever", {1s, 50ms}, 1s},
        {"lives 61 s then closes, forever", {61s, 50ms}, 61s},
    };
    for (const auto& p : patterns) {
        const auto figures = simulate([&](clock_type::time_point) { return p.outcome; }, 72h);
        print(p.name, figures);
        EXPECT_LE(figures.max_per_rolling_hour, 40) << p.name;
        EXPECT_GE(figures.shortest_gap, p.min_gap) << p.name;
        // 72 * 20 = 1440, more than 20 attempts an hour on average over three days.
        EXPECT_GT(figures.attempts, 72 * 20) << p.name; // it never gives up
    }
}

TEST(ReconnectPolicy, TheBudgetIsTheUsersChoice)
{
    for (int budget : {1, 10, 20}) {
        const auto figures = simulate([](clock_type::time_point) { return REFUSED; }, 24h, budget);
        // Every refused attempt fails, so the budget alone limits them, and it must be filled
        // exactly, not just respected.
        EXPECT_EQ(figures.max_per_rolling_hour, budget);
    }
}

TEST(ReconnectPolicy, RecoversFromAnOutageWithinTheCap)
{
    for (std::chrono::minutes outage : {60min, 90min, 360min}) {
        const clock_type::time_point recovery = clock_type::time_point{} + outage;
        const auto figures = simulate(
            [&](clock_type::time_point at) {
                // After recovery the connection opens within 50 ms and lasts a day, so the first
                // attempt after `recovery` is the one that counts.
                return at < recovery ? REFUSED : Outcome{24h, 50ms};
            },
            outage + 2h, 40, recovery);
        print(("outage of " + std::to_string(outage / 1min) + " min").c_str(), figures);
        ASSERT_TRUE(figures.recovery_delay);
        // Allows 144.25 s: 120 s widened by a fifth, plus one 250 ms pass.
        EXPECT_LE(*figures.recovery_delay, 120s * 1.2 + 250ms);
        EXPECT_LE(figures.max_per_rolling_hour, 40);
    }
}

TEST(ReconnectPolicy, DecisionsSayWhy)
{
    ReconnectPolicy policy(4, [] { return 0.5; }); // no jitter
    const clock_type::time_point t0{};
    EXPECT_EQ(policy.next(t0).when, t0);

    // A connection that had been up a minute is replaced at once.
    policy.attempt(t0);
    policy.ended(t0 + 61s, t0 + 1s, false, std::nullopt);
    auto d = policy.next(t0 + 61s);
    EXPECT_EQ(d.when, t0 + 61s);
    EXPECT_TRUE(d.why.empty());

    // Failures double the wait: 0.25, 0.5, ...
    policy.attempt(t0 + 61s);
    policy.ended(t0 + 62s, std::nullopt, false, std::nullopt);
    d = policy.next(t0 + 62s);
    // The first failure waits 0.25 s after the end at 62 s.
    EXPECT_EQ(d.when, t0 + 62250ms);
    EXPECT_EQ(d.why, "1 failed attempt in a row");
    policy.attempt(t0 + 63s);
    policy.ended(t0 + 63s, t0 + 63s, false, std::nullopt); // opened, but closed at once
    d = policy.next(t0 + 63s);
    // The second failure waits 0.5 s after the end at 63 s.
    EXPECT_EQ(d.when, t0 + 63500ms);
    EXPECT_EQ(d.why, "2 failed attempts in a row");

    // The fourth attempt uses the budget of 4 an hour; it waits longer than its 429 asks.
    policy.attempt(t0 + 64s);
    policy.ended(t0 + 64s, std::nullopt, true, 30s);
    d = policy.next(t0 + 64s);
    // Attempts at 0, 61, 63 and 64 s fill the budget of 4; the first leaves the hour at t0 + 1h,
    // later than 64 s + 30 s.
    EXPECT_EQ(d.when, t0 + 1h);
    EXPECT_EQ(d.why, "4 connection attempts in the last hour");

    ReconnectPolicy limited(40, [] { return 0.5; });
    limited.attempt(t0);
    limited.ended(t0 + 1s, std::nullopt, true, std::nullopt);
    d = limited.next(t0 + 1s);
    // No Retry-After: 60 s after the end at 1 s gives 61 s.
    EXPECT_EQ(d.when, t0 + 61s);
    EXPECT_EQ(d.why, "the exchange answered HTTP 429");
}

// However long a rate limit asks for, the next attempt comes within the hour, and the reason
// says when the wait was shortened.
TEST(ReconnectPolicy, ARateLimitIsHeldToAnHour)
{
    const struct {
        std::optional<clock_type::duration> retry_after;
        clock_type::duration wait;
        const char* why;
    } cases[] = {
        {30s, 30s, "the exchange answered HTTP 429"},
        {std::nullopt, 60s, "the exchange answered HTTP 429"},
        {1h, 1h, "the exchange answered HTTP 429"},
        {1h + 1s, 1h, "the exchange answered HTTP 429 and asked for 3601 s, shortened to an hour"},
        {999999s, 1h,
         "the exchange answered HTTP 429 and asked for 999999 s, shortened to an hour"},
        {86400500ms, 1h,
         "the exchange answered HTTP 429 and asked for 86400 s, shortened to an hour"},
    };
    for (const auto& c : cases) {
        ReconnectPolicy policy(40, [] { return 0.5; });
        const clock_type::time_point t0{};
        policy.attempt(t0);
        policy.ended(t0 + 1s, std::nullopt, true, c.retry_after);
        const auto decision = policy.next(t0 + 1s);
        // The wait is counted from the end at t0 + 1s, not from the attempt.
        EXPECT_EQ(decision.when, t0 + 1s + c.wait) << c.why;
        EXPECT_EQ(decision.why, c.why);
    }
}

// The budget and the backoff count on the ledger's clock, which goes on through a suspend and
// so never runs behind the monotonic clock.
TEST(ReconnectPolicy, CountsOnTheLedgersClock)
{
    // Checked at compile time, so a change of the policy's clock fails the build, not a run.
    static_assert(std::is_same_v<ReconnectPolicy::clock, BootClock>);
    const auto before = BootClock::now();
    const auto stamp = ConnectionLedger::system_stamp();
    const auto after = BootClock::now();
    // The stamp has whole milliseconds, so the earlier reading is floored before the comparison.
    EXPECT_GE(stamp.since_boot,
              std::chrono::floor<std::chrono::milliseconds>(before.time_since_epoch()));
    EXPECT_LE(stamp.since_boot, after.time_since_epoch());
    const auto monotonic = std::chrono::steady_clock::now().time_since_epoch();
    // The monotonic clock is read first, so a BootClock that ran behind it would fail this.
    EXPECT_GE(BootClock::now().time_since_epoch(), monotonic);
}
