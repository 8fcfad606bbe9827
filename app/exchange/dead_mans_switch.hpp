#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "app/exchange/messages.hpp"
#include "commons/commons.hpp"

// The exchange's dead man's switch: "cancelAllAfter" with a timeout makes the exchange
// cancel every open order of the key unless the request comes again before it runs out.
// With a timeout of N s the request goes out once the connection's authentication is
// confirmed and then every N/4 s; with 0 it turns the switch off once per connection.
// The I/O thread reports answers, the supervision loop asks what to send. Thread-safe.
class DeadMansSwitch {
public:
    using clock = std::chrono::steady_clock;
    using wall_time = nuvrel::commons::wall_time;

    explicit DeadMansSwitch(std::chrono::seconds timeout);

    // A new connection opened: nothing is sent on it before its authentication is confirmed.
    void connection_opened();
    // The request to send now on an authenticated connection, if one is due.
    std::optional<std::string> due(clock::time_point now);

    // What the program should say about an answer; both empty when nothing.
    struct Notice {
        std::string log_line;
        std::string error_title, error_message;
    };
    // The exchange confirmed the switch.
    Notice confirmed(const ExchangeMessage& success);
    // The exchange refused it: no more requests on this connection.
    void refused();
    // The line for a stop while the switch is armed; empty when it is not.
    std::string stop_line() const;

private:
    mutable std::mutex mutex;
    std::chrono::seconds timeout;
    bool refused_here = false;
    bool sent_here = false;
    std::optional<clock::time_point> next;
    bool announced = false;
    std::optional<wall_time> deadline; // the latest cancelTime the exchange confirmed
};
