#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/pacing/boot_clock.hpp"

class ConnectionLedger;

// When the next connection attempt may start. A connection that had been open for a
// minute is replaced at once; a run of failures backs off exponentially with jitter; a
// rate limit from the exchange is respected; and never more than `max_per_hour`
// attempts fall in any rolling hour. Driven by the caller's clock, so tests can fake it; the
// program's is CLOCK_BOOTTIME, the ledger's, so that a suspend counts as time that passed. With
// a ledger, the hourly budget counts the attempts of every process that shares it.
class ReconnectPolicy {
public:
    using clock = BootClock;
    using duration = std::chrono::nanoseconds;

    static constexpr auto PROVEN_UPTIME = std::chrono::seconds(60);
    static constexpr auto BACKOFF_BASE = std::chrono::milliseconds(250);
    static constexpr auto BACKOFF_CAP = std::chrono::seconds(120);
    static constexpr auto RATE_LIMIT_DEFAULT = std::chrono::seconds(60);
    // The longest wait a rate limit can ask for: a longer one is shortened to this, and says so.
    static constexpr auto RATE_LIMIT_CAP = std::chrono::hours(1);
    static constexpr auto WINDOW = std::chrono::hours(1);

    // `jitter` returns a number in [0, 1); it spreads each backoff by up to 20 % either way.
    // `ledger`, when given, must outlive the policy.
    ReconnectPolicy(int max_per_hour, std::function<double()> jitter,
                    ConnectionLedger* ledger = nullptr);

    // An attempt starts now.
    void attempt(clock::time_point now);
    enum class Admission {
        granted,      // recorded like attempt(), in the ledger too: the attempt starts now
        budget_spent, // another process took the last slot of the hour: next() tells how long
        ledger_busy,  // another process holds the ledger's lock: nothing recorded, ask again
    };
    // An attempt is to start now.
    Admission try_attempt(clock::time_point now);
    // How the attempt ended, at `now`: `opened_at` when the WebSocket had opened;
    // `rate_limited` when the exchange said HTTP 429, with its Retry-After if it gave one
    // (held to RATE_LIMIT_CAP).
    void ended(clock::time_point now, std::optional<clock::time_point> opened_at, bool rate_limited,
               std::optional<duration> retry_after);

    struct Decision {
        clock::time_point when;
        std::string why; // "5 failed attempts in a row", ...; empty when nothing holds it back
    };
    // The earliest time of the next attempt, decided at `now`.
    Decision next(clock::time_point now);

    int failures_in_a_row() const { return failures; }

private:
    // The attempts of the last WINDOW, oldest first: this process's own, or the ledger's.
    std::vector<clock::time_point> window(clock::time_point now);

    int max_per_hour;
    std::function<double()> jitter;
    ConnectionLedger* ledger;
    std::deque<clock::time_point> attempts; // within the last WINDOW
    int failures = 0;
    std::optional<clock::time_point> earliest; // set by the last end
    std::string earliest_why;
};
