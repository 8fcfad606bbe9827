#pragma once

// A stand-in for the BitMEX realtime API on top of the stand-in server: it welcomes each
// connection, checks "authKeyExpires" requests, answers "ping", "cancelAllAfter" and
// subscriptions to the one topic there is, "instrument:.BXBT", sends an update of it every
// second to its subscribers, and closes each connection on a schedule to show recovery. A test
// can make its feed stop or leave a request unanswered. Its
// messages have the members of the exchange's own, as tests/support/exchange_shapes.hpp shows. It
// writes what it sees to standard error, never to standard output, each line prefixed
// "[stand-in exchange] "; the secret is never printed.

#include "standin/certificates.hpp"
#include "standin/server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::standin {

// What the exchange made of one connection, beside what the server recorded.
struct ExchangeRecord {
    ConnectionRecord connection; // everything the server saw: messages, times, close code...

    bool authenticated = false;               // an "authKeyExpires" request has passed the checks
    Clock::time_point authenticated_at{};     // when the first one passed
    std::string auth_error;                   // error of the latest failed request, "" if none
    std::optional<std::int64_t> auth_expires; // the latest request's expiry as received

    std::vector<std::string> subscriptions; // topics subscribed, in order
    Clock::time_point subscribed_at{};      // when the first subscription was answered

    int pings = 0;                     // "ping" texts answered with "pong" (or withheld)
    int cancel_all_after = 0;          // "cancelAllAfter" requests answered with success
    int errors_sent = 0;               // error objects sent
    int updates_sent = 0;              // instrument updates sent, one a second to a subscriber
    Clock::time_point last_table_at{}; // when its last table data (partial or update) was sent
    int unanswered = 0;                // requests left without an answer
};

class Exchange {
public:
    struct Options {
        Server::Options server;
        std::string api_key;                          // the one key that authenticates
        std::string api_secret;                       // its secret, the HMAC key
        std::chrono::milliseconds close_every{30000}; // close each connection this long after
                                                      // it opened (code 1000); 0 = never
        bool log = true;                              // lines on standard error
        // What a test or the demo turns: the exchange's clock is server.clock_offset ahead of
        // the machine's (Date header, welcome timestamp, expiry check and cancelTime);
        // `tell_time` false leaves out the Date header's and the welcome's time;
        // `answer_pings` false withholds every "pong"; `key_may_cancel` false refuses
        // "cancelAllAfter" as a key without the permission to cancel orders; with
        // `updates_per_connection` each subscriber gets that many updates after its partial and
        // then nothing more of the feed (0: the partial alone), though pings and requests are
        // still answered; `unanswered` names an op ("subscribe", ...) whose requests get no
        // answer at all; `unechoed` names an op whose successes leave out the echoed "request".
        bool tell_time = true;
        std::string topic = "instrument:.BXBT"; // the one topic it serves; others are unknown
        bool answer_pings = true;
        bool key_may_cancel = true;
        std::optional<int> updates_per_connection;
        std::string unanswered;
        // The n-th request of `op` ("authKeyExpires" or "cancelAllAfter"), counted from 1 over
        // all connections, is answered with an error of `status` in the exchange's shape, a 429
        // with meta.retryAfter of 1 s, instead of being handled.
        struct Refusal {
            std::string op;
            int nth = 1;
            int status = 503;
        };
        std::vector<Refusal> refusals;
        std::string unechoed;
    };

    // The dead man's switch of the one key: its deadline while armed, every deadline it
    // confirmed, and every time it ran out and the exchange "cancelled all orders".
    struct Switch {
        std::optional<std::chrono::system_clock::time_point> deadline;
        std::vector<std::chrono::system_clock::time_point> confirmed;
        std::vector<std::chrono::system_clock::time_point> cancelled_at;
    };
    Switch dead_mans_switch() const;

    // Starts the server (see Server) with the exchange's behaviour and a timer thread.
    Exchange(const TestPki& pki, Options options);
    // Stops the timer thread, then the server; prompt whatever the connections do.
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The server underneath, for its faults, actions and connection records.
    Server& server();
    std::string url() const; // "wss://127.0.0.1:PORT/realtime"

    // One record per accepted connection, indexed by id like Server::connections().
    std::vector<ExchangeRecord> records() const;
    // Blocks until pred(records()) holds or the timeout passes, re-evaluating it on every
    // change and at least every 50 ms. Returns pred's last result.
    bool wait_for(const std::function<bool(const std::vector<ExchangeRecord>&)>& pred,
                  std::chrono::milliseconds timeout) const;

    // Lower-case hex of HMAC-SHA256 under `secret` of "GET/realtime" + expires, computed
    // with libcrypto; the exchange accepts it in lower or upper case.
    static std::string expected_signature(const std::string& secret, std::int64_t expires);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace nuvrel::standin
