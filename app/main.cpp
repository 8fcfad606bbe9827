// bitmex-keepalive: holds one authenticated connection to the BitMEX realtime
// API and keeps it alive. The main thread supervises the client in passes of
// 250 ms: it connects whenever the client is disconnected and the reconnect policy
// allows, and otherwise sends "ping" every 5 s (ending a connection whose pong is
// overdue) and refreshes the dead man's switch when it is on. Every new connection
// is authenticated and subscribed by the on-open handler, on the client's I/O
// thread, which also hears and reports what the exchange answers. With
// BITMEX_METRICS_ADDRESS set, the handlers and the loop also keep the Prometheus metrics.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dead_mans_switch.hpp"
#include "app/exchange_clock.hpp"
#include "app/exchange_messages.hpp"
#include "app/exchange_monitor.hpp"
#include "app/metrics.hpp"
#include "app/ping_schedule.hpp"
#include "app/reconnect_policy.hpp"
#include "app/service_notifier.hpp"
#include "app/settings.hpp"
#include "app/signing.hpp"
#include "app/time_formats.hpp"
#include "app/usage.hpp"
#include "client/websocket_client.hpp"
#include "commons/exception.hpp"
#include "console/console.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto BITMEX_PING_INTERVAL = 5s;
constexpr auto BITMEX_PASS_INTERVAL = 250ms;
constexpr auto BITMEX_AUTH_EXPIRY = 60s;
// How long a stop waits for the close handshake before it ends the loop itself.
constexpr auto BITMEX_CLOSE_GRACE = 1000ms;
constexpr int EXIT_BAD_SETTINGS = 2;

// Read once from the environment at start-up, never modified afterwards.
std::string BITMEX_API_ENDPOINT;
std::string BITMEX_API_KEY;
std::string BITMEX_API_SECRET;

} // namespace

nuvrel::ipn::WebSocketClient bitmex_client("");
PingSchedule bitmex_pings(BITMEX_PING_INTERVAL, PingSchedule::clock::now());

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");
std::atomic<bool> terminated{false};

void signal_callback_handler(int)
{
    terminated = true;
}

namespace {

using steady = std::chrono::steady_clock;

// What the exchange said on the current connection, and its clock. Handlers on the
// client's I/O thread write them; the supervision loop reads them.
ExchangeMonitor exchange_monitor;
ExchangeClock exchange_clock;
std::mutex exchange_clock_mutex;

// Served only when BITMEX_METRICS_ADDRESS is set.
std::unique_ptr<Metrics> metrics;
// The loop ended the current connection for an overdue pong.
std::atomic<bool> dropped_for_no_pong{false};

std::optional<ReconnectPolicy> reconnect_policy;
std::optional<DeadMansSwitch> dead_mans_switch;
// The next attempt's earliest time while the client is down, decided once per ended attempt.
std::optional<ReconnectPolicy::Decision> next_attempt;
bool attempted = false;

nuvrel::commons::wall_time wall_now()
{
    return std::chrono::system_clock::now();
}

// After the exchange's clock was observed, with exchange_clock_mutex held.
void show_clock_offset()
{
    if (metrics && exchange_clock.offset())
        metrics->clock_offset(*exchange_clock.offset());
}

// Learns the exchange's clock from each answer to the upgrade, and its rate limits.
const auto on_upgrade = [](nuvrel::ipn::WebSocketClient*,
                           const nuvrel::ipn::UpgradeResponse& answer) {
    if (const auto date = answer.header("Date"); !date.empty()) {
        const std::lock_guard lock(exchange_clock_mutex);
        exchange_clock.observe_date(date, wall_now());
        show_clock_offset();
    }
    if (answer.status == 429)
        exchange_monitor.upgrade_rate_limited(
            parse_retry_after(answer.header("Retry-After"), wall_now()));
};

// Authenticates the new connection and subscribes to the index; both requests
// are written after the handler returns, in this order.
const auto on_open = [](nuvrel::ipn::WebSocketClient* client) {
    nuvrel::console::log("WebSocket connection to Bitmex API server is opened");
    exchange_monitor.opened(steady::now());
    if (metrics)
        metrics->opened();
    if (dead_mans_switch)
        dead_mans_switch->connection_opened();
    nuvrel::commons::wall_time now;
    std::string warning;
    {
        const std::lock_guard lock(exchange_clock_mutex);
        now = exchange_clock.now(wall_now());
        warning = exchange_clock.take_warning();
    }
    if (!warning.empty())
        nuvrel::console::error(warning, ExchangeClock::WARNING_TITLE);
    const nuvrel::commons::wall_time expires = now + BITMEX_AUTH_EXPIRY;
    const auto signature = bitmex_get_sign(BITMEX_API_SECRET, "GET", "/realtime", expires, "");

    const nlohmann::json auth = {
        {"op", "authKeyExpires"},
        {"args",
         nlohmann::json::array({BITMEX_API_KEY, bitmex_expiry_seconds(expires), signature})},
    };
    client->send(auth.dump());

    const nlohmann::json subscribe = {
        {"op", "subscribe"},
        {"args", nlohmann::json::array({"instrument:.BXBT"})},
    };
    client->send(subscribe.dump());
};

// What one message changes in the metrics.
void count_in_metrics(const ExchangeMessage& message, std::size_t bytes)
{
    metrics->received(bytes);
    switch (message.kind) {
    case MessageKind::success:
        if (message.op == "authKeyExpires")
            metrics->authenticated();
        if (!message.subscribed.empty())
            metrics->subscribed();
        break;
    case MessageKind::error:
        metrics->exchange_error(message.op, message.status);
        break;
    case MessageKind::pong:
        if (const auto round_trip = exchange_monitor.state().last_round_trip)
            metrics->pong(*round_trip);
        break;
    default:
        break;
    }
}

// Keeps track of what the exchange says; every error answer is shown.
const auto on_message = [](nuvrel::ipn::WebSocketClient*, const std::string& text) {
    const auto message = classify_exchange_message(text);
    exchange_monitor.received(message, steady::now());
    if (metrics)
        count_in_metrics(message, text.size());
    if (message.kind == MessageKind::error) {
        const auto rejection = describe_rejection(message);
        nuvrel::console::error(rejection.message, rejection.title);
        if (dead_mans_switch && message.op == "cancelAllAfter")
            dead_mans_switch->refused();
    } else if (message.kind == MessageKind::success && message.op == "cancelAllAfter" &&
               dead_mans_switch) {
        const auto notice = dead_mans_switch->confirmed(message);
        if (!notice.error_message.empty())
            nuvrel::console::error(notice.error_message, notice.error_title);
        if (!notice.log_line.empty())
            nuvrel::console::log(notice.log_line);
    } else if (message.kind == MessageKind::welcome && message.timestamp) {
        const std::lock_guard lock(exchange_clock_mutex);
        exchange_clock.observe_timestamp(*message.timestamp, wall_now());
        show_clock_offset();
    }
};

const auto on_end = [](nuvrel::ipn::WebSocketClient*, const nuvrel::ipn::ConnectionEnd& end) {
    if (metrics)
        metrics->ended(end, dropped_for_no_pong);
};

const auto on_close = [](nuvrel::ipn::WebSocketClient*, const std::string& reason) {
    nuvrel::console::log("WebSocket connection to Bitmex API server is closed with reason: " +
                         reason);
};

bool load_settings()
{
    std::vector<SettingError> errors;
    const auto settings = read_settings([](const char* name) { return std::getenv(name); }, errors);
    for (const auto& e : errors)
        nuvrel::console::error(e.problem, "ERROR invalid setting " + e.name);
    if (!errors.empty())
        return false;
    BITMEX_API_ENDPOINT = settings.endpoint;
    BITMEX_API_KEY = settings.api_key;
    BITMEX_API_SECRET = settings.api_secret;
    if (settings.cancel_all_after)
        dead_mans_switch.emplace(*settings.cancel_all_after);
    if (settings.metrics_address) {
        metrics = std::make_unique<Metrics>(program_version());
        try {
            metrics->serve(*settings.metrics_address);
        } catch (const std::exception& e) {
            nuvrel::console::error("BITMEX_METRICS_ADDRESS \"" + *settings.metrics_address +
                                       "\" cannot be served: " + e.what(),
                                   "ERROR invalid setting BITMEX_METRICS_ADDRESS");
            return false;
        }
    }
    if (settings.paced_reconnects)
        reconnect_policy.emplace(settings.max_connections_per_hour, [] {
            static std::mt19937 generator{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
        });
    return true;
}

std::string seconds_text(steady::duration wait)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(wait).count());
    return text;
}

void start_attempt()
{
    exchange_monitor.reset();
    dropped_for_no_pong = false;
    if (metrics)
        metrics->attempt_started();
    bitmex_client.connect();
}

// The client is down: decide once when the next attempt may start, and start it then.
void connect_when_allowed()
{
    const auto now = steady::now();
    if (!reconnect_policy)
        return start_attempt();
    if (!next_attempt) {
        if (attempted) {
            const auto heard = exchange_monitor.state();
            reconnect_policy->ended(now, heard.opened_at, heard.rate_limited, heard.retry_after);
        }
        next_attempt = reconnect_policy->next(now);
        if (metrics)
            metrics->next_attempt_delay(std::max(next_attempt->when - now, steady::duration{}));
        if (next_attempt->when > now + BITMEX_PASS_INTERVAL)
            nuvrel::console::log("Next connection attempt in " +
                                 seconds_text(next_attempt->when - now) + " (" + next_attempt->why +
                                 ")");
    }
    if (now < next_attempt->when)
        return;
    next_attempt.reset();
    attempted = true;
    reconnect_policy->attempt(now);
    start_attempt();
}

void supervise_once()
{
    if (bitmex_client.is_disconnected())
        return connect_when_allowed();
    const auto now = PingSchedule::clock::now();
    const bool connected = bitmex_client.get_status() == nuvrel::ipn::WebSocketClient::CONNECTED;
    // Never before the exchange has confirmed the authentication: it would be refused.
    if (dead_mans_switch && connected && exchange_monitor.state().authenticated)
        if (auto request = dead_mans_switch->due(now))
            bitmex_client.send(*request);
    if (!bitmex_pings.due(now))
        return;
    bitmex_pings.sent(now);
    // The exchange's own rule: a ping unanswered for 5 s means the connection is dead.
    if (exchange_monitor.pong_overdue(now)) {
        dropped_for_no_pong = true;
        bitmex_client.disconnect(ExchangeMonitor::NO_PONG_REASON);
        return;
    }
    if (connected) {
        bitmex_client.send(std::string("ping"));
        exchange_monitor.ping_sent(now);
    }
}

// The connection as this pass leaves it, for systemd's status line.
ServiceState service_state()
{
    static std::optional<steady::time_point> waited_for;
    static std::chrono::seconds wait{0};
    ServiceState state;
    state.server = bitmex_client.get_host() + ":" + bitmex_client.get_port();
    switch (bitmex_client.get_status()) {
    case nuvrel::ipn::WebSocketClient::CONNECTING:
        state.link = ServiceState::connecting;
        break;
    case nuvrel::ipn::WebSocketClient::CONNECTED: {
        state.link = ServiceState::open;
        auto heard = exchange_monitor.state();
        state.authenticated = heard.authenticated;
        state.topics = std::move(heard.topics);
        break;
    }
    case nuvrel::ipn::WebSocketClient::DISCONNECTING:
        state.link = ServiceState::closing;
        break;
    default:
        // The wait as decided, not as it counts down, so that the line changes once.
        if (next_attempt && (waited_for == next_attempt->when ||
                             next_attempt->when > steady::now() + BITMEX_PASS_INTERVAL)) {
            if (waited_for != next_attempt->when) {
                waited_for = next_attempt->when;
                wait = std::chrono::ceil<std::chrono::seconds>(next_attempt->when - steady::now());
            }
            state.wait = wait;
            state.why = next_attempt->why;
        }
    }
    return state;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto line = parse_command_line(argc, argv); line.action != CommandLine::run)
        return answer_command_line(line);

    std::signal(SIGINT, signal_callback_handler);
    std::signal(SIGTERM, signal_callback_handler);
    // A closed terminal stops the program like Ctrl-C: the exchange still gets a close frame.
    std::signal(SIGHUP, signal_callback_handler);
    // A reader of standard output that goes away must not end the program: the console
    // drops what it cannot write.
    std::signal(SIGPIPE, SIG_IGN);

    if (!load_settings())
        return EXIT_BAD_SETTINGS;

    bitmex_client.verbose = false;
    bitmex_client.set_server_address(BITMEX_API_ENDPOINT);
    bitmex_client.upgrade_handler = on_upgrade;
    bitmex_client.open_handler = on_open;
    bitmex_client.message_handler = on_message;
    bitmex_client.close_handler = on_close;
    bitmex_client.end_handler = on_end;

    // Ready as soon as the loop runs: a start never waits for the exchange.
    ServiceNotifier service;
    service.ready();
    while (!terminated) {
        try {
            supervise_once();
        } catch (const std::exception& e) {
            nuvrel::console::exception(nuvrel::exception(e.what(), "main()"), "");
        }
        service.status(describe(service_state()));
        service.pass(steady::now(), bitmex_client.io_heartbeat());
        std::this_thread::sleep_for(BITMEX_PASS_INTERVAL);
    }
    service.stopping();

    // Close the connection normally and let the I/O thread finish before the
    // client is destroyed with the other globals.
    bitmex_client.shutdown(BITMEX_CLOSE_GRACE);
    if (dead_mans_switch)
        if (const auto line = dead_mans_switch->stop_line(); !line.empty())
            nuvrel::console::log(line);
    return 0;
}
