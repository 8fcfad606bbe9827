#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "app/exchange/messages.hpp"

// Why the program itself ended a connection, when it did.
enum class ProgramDrop {
    none,
    no_pong,    // a "pong" was overdue
    stale_feed, // the subscription's data stopped while the socket lived
    no_answer,  // a request went unanswered
    auth_retry, // the authentication got an error answer worth another try (429, 5xx)
};

// Whether the exchange still talks on a connection whose socket lives: the subscription's table
// data keeps coming, and every request gets an answer.
//
// A subscribed connection whose feed stays silent for the tolerance is stale. The tolerance
// starts at the setting and doubles with each stale connection in a row (up to an hour), so that
// a feed that stopped everywhere costs a few attempts an hour; it returns to the setting once a
// connection's feed moves after its partial. A request unanswered for ANSWER_TIMEOUT ends the
// connection as well. The I/O thread tells what was sent and heard, the supervision pass asks for
// the verdict; driven by the caller's clock, so tests can fake it. Thread-safe.
class FeedWatch {
public:
    using clock = std::chrono::steady_clock;
    using Operation = ExchangeMessage::Operation;

    static constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(10);
    static constexpr auto TOLERANCE_CAP = std::chrono::seconds(3600);

    // `stale_after`: the silence first tolerated, 0 to watch no feed; `topic`: the subscription,
    // "table:filter" as in "instrument:.BXBT".
    FeedWatch(std::chrono::seconds stale_after, std::string topic);

    // A new attempt starts: forget what was sent and heard on the previous connection.
    void reset();
    // The request `op` goes out at `now`; to be told before it is handed to the client, so that
    // its answer always finds it.
    void sent(Operation op, clock::time_point now);
    // One classified message, received at `now`.
    void received(const ExchangeMessage& message, clock::time_point now);

    struct Verdict {
        ProgramDrop reason = ProgramDrop::none; // stale_feed or no_answer
        Operation op = Operation::none;         // no_answer: the request
        clock::duration waited{};               // the silence, or the wait for the answer
        std::chrono::seconds tolerance{};       // stale_feed: the tolerance that ran out
        std::chrono::seconds next_tolerance{};  // stale_feed: the next connection's
    };
    // What ends the open connection at `now`, if anything; at most one verdict per connection.
    // An unanswered request comes first. A stale feed doubles the next connection's tolerance.
    std::optional<Verdict> check(clock::time_point now);

    // The silence tolerated on the current connection; 0 when the feed is not watched.
    std::chrono::seconds tolerance() const;
    const std::string& topic() const { return subscription; }

    // The block, and the close reason, that tell of a verdict.
    struct Report {
        std::string title, message, close_reason;
    };
    Report describe(const Verdict& verdict) const;

private:
    struct Request {
        Operation op;
        clock::time_point sent;
    };

    mutable std::mutex mutex;
    const std::chrono::seconds setting;
    const std::string subscription;
    const std::string table; // the subscription's table, as table data names it
    std::chrono::seconds current;

    // The current connection.
    std::deque<Request> unanswered; // oldest first
    std::optional<clock::time_point> subscribed_at, last_table;
    bool partial_seen = false;
    bool judged = false;
};
