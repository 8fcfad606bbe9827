/*
 * Combines two holds on the next connection attempt: the backoff that ended() sets after a failure
 * or rate limit, and the hourly budget that window() counts from this process's own attempts or
 * from the ledger's ages. next() reports whichever hold ends later, and why.
 */
#include "app/pacing/reconnect_policy.hpp"

#include <algorithm>
#include <cmath>

#include "app/pacing/connection_ledger.hpp"

ReconnectPolicy::ReconnectPolicy(int max_per_hour, std::function<double()> jitter,
                                 ConnectionLedger* ledger)
    : max_per_hour(max_per_hour)
    , jitter(std::move(jitter))
    , ledger(ledger)
{}

void ReconnectPolicy::attempt(clock::time_point now)
{
    // Starting an attempt lifts the backoff of the last end; the next end sets a new one.
    attempts.push_back(now);
    earliest.reset();
    earliest_why.clear();
}

ReconnectPolicy::Admission ReconnectPolicy::try_attempt(clock::time_point now)
{
    if (ledger) {
        // The ledger checks and records in one step, so only an attempt it recorded is also logged
        // here; full and busy leave the local deque untouched.
        switch (ledger->record_within(max_per_hour)) {
        case ConnectionLedger::Record::full:
            return Admission::budget_spent;
        case ConnectionLedger::Record::busy:
            return Admission::ledger_busy;
        case ConnectionLedger::Record::recorded:
            break;
        }
    }
    attempt(now);
    return Admission::granted;
}

void ReconnectPolicy::ended(clock::time_point now, std::optional<clock::time_point> opened_at,
                            bool rate_limited, std::optional<duration> retry_after)
{
    // A connection open for PROVEN_UPTIME clears the failure run, unless it ended with HTTP 429.
    if (opened_at && now - *opened_at >= PROVEN_UPTIME && !rate_limited) {
        failures = 0;
        earliest.reset();
        earliest_why.clear();
        return;
    }
    ++failures;
    // Failures 1, 4 and 10 give 0.25 s, 2 s and 128 s, the last capped to 120 s on the next line;
    // the exponent stops at 30 in a long run.
    const double base = std::chrono::duration<double>(BACKOFF_BASE).count() *
                        std::pow(2.0, std::min(failures - 1, 30));
    const double capped = std::min(base, std::chrono::duration<double>(BACKOFF_CAP).count());
    // A jitter of 0 gives 0.8, 0.5 gives 1.0, and values near 1 give nearly 1.2.
    const double spread = 1.0 + 0.2 * (2.0 * jitter() - 1.0);
    duration wait =
        std::chrono::duration_cast<duration>(std::chrono::duration<double>(capped * spread));
    earliest_why = std::to_string(failures) +
                   (failures == 1 ? " failed attempt" : " failed attempts") + " in a row";
    if (rate_limited) {
        const duration asked = retry_after ? *retry_after : duration(RATE_LIMIT_DEFAULT);
        const duration held = std::min(asked, duration(RATE_LIMIT_CAP));
        // The rate limit replaces the backoff only when it is at least as long; a Retry-After of
        // 7200 s is held to 3600 s, and the reason says so.
        if (held >= wait) {
            wait = held;
            earliest_why = "the exchange answered HTTP 429";
            if (asked > held)
                earliest_why +=
                    " and asked for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(asked).count()) +
                    " s, shortened to an hour";
        }
    }
    earliest = now + wait;
}

std::vector<ReconnectPolicy::clock::time_point> ReconnectPolicy::window(clock::time_point now)
{
    while (!attempts.empty() && now - attempts.front() >= WINDOW)
        attempts.pop_front();
    if (!ledger)
        return {attempts.begin(), attempts.end()};
    std::vector<clock::time_point> times;
    // Ages become time points, and sorting puts the largest age first, so the oldest attempt comes
    // first.
    for (const auto age : ledger->ages())
        times.push_back(now - age);
    std::sort(times.begin(), times.end());
    return times;
}

ReconnectPolicy::Decision ReconnectPolicy::next(clock::time_point now)
{
    const auto recent = window(now);
    Decision decision{earliest.value_or(now), earliest_why};
    if (static_cast<int>(recent.size()) >= max_per_hour) {
        // With a limit of 40 and 42 attempts, this is recent[2]: once it leaves the hour, 39
        // remain and a slot is free.
        const auto budget = recent[recent.size() - static_cast<std::size_t>(max_per_hour)] + WINDOW;
        if (budget > decision.when) {
            decision.when = budget;
            decision.why = std::to_string(recent.size()) + " connection attempts" +
                           (ledger ? " from this host" : "") + " in the last hour";
        }
    }
    // Once both holds have passed, no reason is given.
    if (decision.when <= now)
        decision.why.clear();
    return decision;
}
