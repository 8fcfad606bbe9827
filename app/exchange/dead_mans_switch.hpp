#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "app/exchange/messages.hpp"
#include "commons/commons.hpp"

// The exchange's dead man's switch: "cancelAllAfter" with a timeout makes the exchange
// cancel every open order of the key unless the request comes again before it runs out.
// With a timeout of N s the request goes out once the connection's authentication is
// confirmed and then every N/4 s; with 0 it turns the switch off once per connection.
// An error answer that the exchange will give again (400, 401, 403) stops the refreshes on
// that connection; any other is retried, before the confirmed deadline when it is close.
// The deadline is the exchange's `cancelTime`, on the exchange's clock: the passes ask on
// that clock whether it ran out. The I/O thread reports answers, the supervision loop asks
// what to send; both on clocks of the caller's, so tests can fake them. Thread-safe.
class DeadMansSwitch {
public:
    using clock = std::chrono::steady_clock;
    using wall_time = nuvrel::commons::wall_time;

    explicit DeadMansSwitch(std::chrono::seconds timeout);

    // A new connection opened: nothing is sent on it before its authentication is confirmed.
    void connection_opened();
    // The request to send now on an authenticated connection, if one is due.
    std::optional<std::string> due(clock::time_point now);

    // What the program should say; all empty when nothing.
    struct Notice {
        std::string log_line;
        std::string error_title, error_message;
        bool lapsed = false; // the error tells of a deadline that ran out
    };
    // The exchange confirmed the switch.
    Notice confirmed(const ExchangeMessage& success);
    // The exchange answered the request with an error at `now`, `exchange_now` on its clock.
    void refused(const ExchangeMessage& error, clock::time_point now, wall_time exchange_now);
    // Whether an error answer of this status will come again whatever is retried.
    static bool permanent(int status);
    // Once a pass, whatever the connection does: the block when the confirmed deadline has
    // passed at `exchange_now` with no later confirmation, once per deadline.
    Notice check(wall_time exchange_now);
    // The line for a stop while the switch is armed, or after it ran out; empty when it is
    // off or was never confirmed.
    std::string stop_line(wall_time exchange_now) const;

    // The stop turns the switch off: the request to send, whose answer is awaited from then on.
    std::string disarm();
    enum class Disarmed { yes, refused, unanswered };
    // Waits for the answer to the disarm() request, until `until` at most.
    Disarmed wait_disarmed(clock::time_point until);

private:
    std::chrono::milliseconds quarter() const;

    mutable std::mutex mutex;
    std::chrono::seconds timeout;
    bool refused_here = false;
    bool sent_here = false;
    std::optional<clock::time_point> next;
    bool announced = false;
    std::optional<wall_time> deadline; // the latest cancelTime the exchange confirmed
    std::optional<wall_time> told;     // the deadline whose lapse was told
    // A stop's request to turn the switch off, and its answer.
    bool disarming = false;
    std::optional<Disarmed> disarm_answer;
    std::condition_variable disarm_answered;
};
