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
// that clock whether it ran out. Tied to a heartbeat file, it is refreshed only while the
// trading program keeps that file fresh. The I/O thread reports answers, the supervision loop asks
// what to send; both on clocks of the caller's, so tests can fake them. Thread-safe.
class DeadMansSwitch {
public:
    using clock = std::chrono::steady_clock;
    using wall_time = nuvrel::commons::wall_time;

    // A file whose modification time another program keeps fresh to say it is alive.
    struct Heartbeat {
        std::string path;
        std::chrono::seconds max_age;
    };
    explicit DeadMansSwitch(std::chrono::seconds timeout,
                            std::optional<Heartbeat> heartbeat = std::nullopt);

    // A new connection opened: nothing is sent on it before its authentication is confirmed.
    void connection_opened();
    // The request to send now on an authenticated connection, if one is due.
    std::optional<std::string> due(clock::time_point now);

    // What the program should say; all empty when nothing.
    struct Notice {
        std::string log_line;
        std::string error_title, error_message;
        bool lapsed = false; // the error tells of a deadline that ran out
        std::string warning_title, warning_message;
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

    // With a heartbeat file, once a pass: the file's age as the pass found it, std::nullopt when
    // it is missing or cannot be read (`problem`: the system's reason), at `exchange_now` on the
    // exchange's clock. Nothing is refreshed while it is stale; fresh again, at once.
    Notice heartbeat(std::optional<std::chrono::nanoseconds> age, const std::string& problem,
                     wall_time exchange_now);
    // The heartbeat was last found stale, missing or unreadable.
    bool heartbeat_stale() const;

    // The stop turns the switch off: the request to send, whose answer is awaited from then on.
    std::string disarm();
    enum class Disarmed { yes, refused, unanswered };
    // Waits for the answer to the disarm() request, until `until` at most.
    Disarmed wait_disarmed(clock::time_point until);

private:
    std::chrono::milliseconds quarter() const;

    mutable std::mutex mutex;
    std::chrono::seconds timeout;
    const std::optional<Heartbeat> heartbeat_file;
    std::optional<bool> heartbeat_fresh; // unknown before the first pass
    bool refused_here = false;
    bool sent_here = false;
    bool awaiting = false; // a refresh sent on this connection is not answered yet
    std::optional<clock::time_point> next;
    bool announced = false;
    std::optional<wall_time> deadline; // the latest cancelTime the exchange confirmed
    std::optional<wall_time> told;     // the deadline whose lapse was told
    // A stop's request to turn the switch off, and its answer.
    bool disarming = false;
    std::optional<Disarmed> disarm_answer;
    std::condition_variable disarm_answered;
};

// How far the file at `path` was modified from `now`, either way: a time ahead of `now` (the
// clock stepped back since the last touch) is no fresher than one as far behind it. Read with
// stat alone; std::nullopt with `problem` set when it is missing or cannot be read.
std::optional<std::chrono::nanoseconds>
file_age(const std::string& path, DeadMansSwitch::wall_time now, std::string& problem);
