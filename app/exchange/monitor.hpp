#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/exchange/messages.hpp"

// What one connection has heard from the exchange. The client's I/O thread records
// messages; the supervision loop asks about pongs and rate limits. Thread-safe.
class ExchangeMonitor {
public:
    using clock = std::chrono::steady_clock;

    static constexpr auto PONG_TIMEOUT = std::chrono::seconds(5);
    static constexpr char NO_PONG_REASON[] = "No pong from the exchange within 5 seconds";

    // A new attempt starts: forget everything of the previous one.
    void reset();
    // The new connection opened.
    void opened(clock::time_point now);
    // One classified message, received at `now`.
    void received(const ExchangeMessage& message, clock::time_point now);
    // A "ping" went out; the oldest unanswered one is the one that counts.
    void ping_sent(clock::time_point now);
    // The exchange declined the upgrade with HTTP 429, asking for `retry_after` if given.
    void upgrade_rate_limited(std::optional<std::chrono::milliseconds> retry_after);

    // True when a "ping" has waited PONG_TIMEOUT or more for its "pong".
    bool pong_overdue(clock::time_point now) const;

    struct State {
        bool welcomed = false;
        bool authenticated = false;
        std::set<std::string> topics;
        std::optional<clock::time_point> opened_at, last_table, last_pong;
        // From the oldest unanswered "ping" to the last "pong" that answered one.
        std::optional<clock::duration> last_round_trip;
        // The exchange declined the upgrade with HTTP 429: how long to wait, if it said.
        bool rate_limited = false;
        std::optional<std::chrono::milliseconds> retry_after;
    };
    State state() const;

private:
    mutable std::mutex mutex;
    State current;
    std::optional<clock::time_point> unanswered_ping;
};
