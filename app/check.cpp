/*
 * Runs the one-shot check of the settings and the key. It first takes one attempt from the hourly
 * budget through the connection ledger. It then sets the client's open, message and close
 * handlers, connects, and blocks the calling thread on an Outcome until a verdict arrives or
 * CHECK_LIMIT runs out. The handlers run on the client's thread and settle the shared Outcome.
 * Only the first settlement counts, so a close after a pass or a failure changes nothing. Once the
 * wait ends, the client is shut down whatever the verdict and the handlers are cleared.
 */
#include "app/check.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/exchange/messages.hpp"
#include "app/exchange/requests.hpp"
#include "app/exchange/signing.hpp"
#include "app/pacing/connection_ledger.hpp"
#include "client/websocket_client.hpp"
#include "console/console.hpp"

namespace {

using namespace std::chrono_literals;
using Operation = ExchangeMessage::Operation;

// Title of the error block for a spent budget, a held ledger lock and the time limit; an unusable
// ledger and rejections have titles of their own.
constexpr char TITLE[] = "ERROR bitmex-keepalive --check";
// The expiry goes into the signature as well as the request, so the authentication is valid only
// until this long after the open.
constexpr auto AUTH_EXPIRY = 60s;
constexpr auto CLOSE_GRACE = 1000ms;

// How the check ends: the I/O thread decides, the main thread waits.
class Outcome {
public:
    void pass() { settle(true); }
    void fail() { settle(false); }
    bool settled() const
    {
        std::lock_guard lock(mutex);
        return done;
    }
    // Whether every step passed; none when `limit` passed first, after which nothing the
    // connection does changes the outcome.
    std::optional<bool> wait(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns false only when the limit passed with done still
        // false. Setting done here makes every later pass() or fail() return at once, so a partial
        // arriving after the timeout cannot turn it into a pass.
        if (!changed.wait_for(lock, limit, [this] { return done; })) {
            done = true;
            return std::nullopt;
        }
        return passed;
    }

private:
    // Only the first verdict is kept: later calls leave passed as it was and wake no one.
    void settle(bool verdict)
    {
        std::lock_guard lock(mutex);
        if (done)
            return;
        done = true;
        passed = verdict;
        changed.notify_all();
    }

    // Mutable so that the const settled() can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool passed = false;
};

// The attempt counts against the hourly budget like any other: recorded in the ledger, if one
// is named, or refused when the budget is spent. Empty when it may go, otherwise why not;
// `bad_setting` when the ledger can never be used, as the program itself would say at start.
std::string take_from_budget(const BitmexSettings& settings, bool& bad_setting)
{
    // Without pacing or without a ledger path nothing is recorded, and the attempt may always go.
    if (!settings.paced_reconnects || !settings.connection_ledger)
        return {};
    ConnectionLedger ledger(
        *settings.connection_ledger, ConnectionLedger::system_stamp,
        {nuvrel::console::warning, [](const std::string& line) { nuvrel::console::log(line); }});
    // A ledger that fails to open is reported as a bad setting, so the caller exits with 2 rather
    // than the 1 of a spent budget.
    if (auto problem = ledger.open(); !problem.empty()) {
        bad_setting = true;
        return "BITMEX_CONNECTION_LEDGER \"" + *settings.connection_ledger +
               "\" cannot be used: " + problem;
    }
    // Another process may hold the lock for a moment.
    for (int tries = 0; tries < 20; ++tries) {
        // Each busy answer is retried at once, with no pause; after 20 busy answers in a row the
        // lock is reported as held.
        switch (ledger.record_within(settings.max_connections_per_hour)) {
        case ConnectionLedger::Record::recorded:
            return {};
        case ConnectionLedger::Record::full:
            return std::to_string(settings.max_connections_per_hour) +
                   " connection attempts from this host in the last hour "
                   "(BITMEX_MAX_CONNECTIONS_PER_HOUR): the budget is spent, no attempt is made";
        // This break leaves only the switch, so the loop tries again.
        case ConnectionLedger::Record::busy:
            break;
        }
    }
    return "the lock of the connection ledger \"" + *settings.connection_ledger +
           ".lock\" is held by another process";
}

} // namespace

int run_check(const BitmexSettings& settings, nuvrel::ipn::WebSocketClient& client)
{
    bool bad_setting = false;
    // A refusal ends the check before any connection is made.
    if (const auto refused = take_from_budget(settings, bad_setting); !refused.empty()) {
        if (bad_setting) {
            nuvrel::console::error(refused, "ERROR invalid setting BITMEX_CONNECTION_LEDGER");
            return 2;
        }
        nuvrel::console::error(refused, TITLE);
        return 1;
    }

    Outcome outcome;
    client.verbose = false;
    client.set_server_address(settings.endpoint);
    client.set_proxy(settings.proxy);
    using nuvrel::ipn::WebSocketClient;
    client.open_handler = [&](WebSocketClient* opened) {
        nuvrel::console::log("WebSocket connection to Bitmex API server is opened");
        // Local wall clock plus AUTH_EXPIRY, signed for GET /realtime with an empty body.
        const nuvrel::commons::wall_time expires = std::chrono::system_clock::now() + AUTH_EXPIRY;
        const auto signature =
            bitmex_get_sign(settings.api_secret, "GET", "/realtime", expires, "");
        opened->send(authentication_request(settings.api_key, expires, signature));
        // Sent right after the authentication, without waiting for its confirmation.
        opened->send(subscription_request(INDEX_TOPIC));
    };
    client.message_handler = [&](WebSocketClient*, const std::string& text) {
        const auto message = classify_exchange_message(text);
        // Any error answer fails the check, whichever request it answers.
        if (message.kind == MessageKind::error) {
            const auto rejection = describe_rejection(message);
            nuvrel::console::error(rejection.message, rejection.title);
            outcome.fail();
        } else if (message.kind == MessageKind::success &&
                   message.op == Operation::authKeyExpires) {
            nuvrel::console::log("Authenticated");
        } else if (message.kind == MessageKind::success && message.subscribed == INDEX_TOPIC) {
            nuvrel::console::log(std::string("Subscribed to ") + INDEX_TOPIC);
        } else if (message.kind == MessageKind::table && message.action == "partial") {
            nuvrel::console::log(std::string("Received the partial of ") + INDEX_TOPIC);
            outcome.pass();
        }
    };
    client.close_handler = [&](WebSocketClient*, const std::string& reason) {
        // A close after the verdict, including the one shutdown causes, is neither logged nor
        // counted.
        if (outcome.settled())
            return;
        nuvrel::console::log("WebSocket connection to Bitmex API server is closed with reason: " +
                             reason);
        outcome.fail();
    };

    std::string route = client.get_host() + ":" + client.get_port();
    if (const auto& proxy = client.get_proxy())
        route += " through proxy " + proxy->address();
    nuvrel::console::log("Connecting to " + route);
    client.connect();
    const auto verdict = outcome.wait(CHECK_LIMIT);
    if (!verdict)
        nuvrel::console::error("No partial of " + std::string(INDEX_TOPIC) + " within " +
                                   std::to_string(CHECK_LIMIT.count()) + " s",
                               TITLE);
    client.shutdown(CLOSE_GRACE);
    // The handlers capture outcome and settings by reference, and both end with this call.
    client.open_handler = nullptr;
    client.message_handler = nullptr;
    client.close_handler = nullptr;
    // A timeout (nullopt) and a failure both give 1.
    if (!verdict.value_or(false))
        return 1;
    nuvrel::console::log("Closed normally: the settings and the key work");
    return 0;
}
