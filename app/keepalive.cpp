#include "app/keepalive.hpp"

#include <algorithm>
#include <random>
#include <system_error>

#include "app/exchange/requests.hpp"
#include "app/exchange/signing.hpp"
#include "app/service/command_line.hpp"
#include "client/websocket_client.hpp"
#include "commons/time_formats.hpp"
#include "console/console.hpp"

namespace {

using namespace std::chrono_literals;
using Operation = ExchangeMessage::Operation;

constexpr auto AUTH_EXPIRY = 60s;

nuvrel::commons::wall_time wall_now()
{
    return std::chrono::system_clock::now();
}

// An error answer that a later try may not get: rate limits and the exchange's own failures.
bool transient(int status)
{
    return status == 429 || (status >= 500 && status <= 599);
}

// Spreads each backoff: a number in [0, 1).
double jitter()
{
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

} // namespace

Keepalive::Keepalive(const BitmexSettings& settings, Credentials credentials, PingSchedule& pings)
    : credentials(credentials)
    , metrics_address(settings.metrics_address)
    , pings(pings)
    , stale_after(settings.stale_after)
    , switch_armed(settings.cancel_all_after && settings.cancel_all_after->count() > 0)
    , feed_watch(settings.stale_after, INDEX_TOPIC)
{
    if (settings.cancel_all_after && settings.heartbeat_file)
        dead_mans_switch.emplace(
            *settings.cancel_all_after,
            DeadMansSwitch::Heartbeat{*settings.heartbeat_file, settings.heartbeat_max_age});
    else if (settings.cancel_all_after)
        dead_mans_switch.emplace(*settings.cancel_all_after);
    heartbeat_file = settings.heartbeat_file;
    disarm_on_stop = settings.disarm_on_stop && settings.cancel_all_after &&
                     settings.cancel_all_after->count() > 0;
    if (settings.paced_reconnects && settings.connection_ledger)
        ledger = std::make_unique<ConnectionLedger>(
            *settings.connection_ledger, ConnectionLedger::system_stamp,
            ConnectionLedger::Reporter{nuvrel::console::warning, [](const std::string& line) {
                                           nuvrel::console::log(line);
                                       }});
    if (settings.paced_reconnects)
        reconnect_policy.emplace(settings.max_connections_per_hour, jitter, ledger.get());
}

std::string Keepalive::open_ledger()
{
    return ledger ? ledger->open() : std::string();
}

std::string Keepalive::serve_metrics()
{
    if (!metrics_address)
        return {};
    metrics = std::make_unique<Metrics>(program_version());
    try {
        metrics->serve(*metrics_address, [this] { return health(); });
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::permission_denied)
            return e.what();
        nuvrel::console::warning("BITMEX_METRICS_ADDRESS \"" + *metrics_address +
                                     "\" cannot be served now: " + e.what() +
                                     ". The program runs and tries again every " +
                                     std::to_string(METRICS_RETRY.count()) + " s.",
                                 METRICS_WARNING_TITLE);
        metrics_retry_at = steady::now() + METRICS_RETRY;
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Listens once the address serves; a failure again is already told.
void Keepalive::retry_metrics(steady::time_point now)
{
    if (now < *metrics_retry_at)
        return;
    try {
        metrics->serve(*metrics_address, [this] { return health(); });
    } catch (const std::exception&) {
        metrics_retry_at = now + METRICS_RETRY;
        return;
    }
    metrics_retry_at.reset();
    nuvrel::console::log("Metrics are served at http://" + *metrics_address + "/metrics");
}

// What GET /healthz answers, on the metrics listener's thread.
Health Keepalive::health() const
{
    HealthInputs in;
    const auto* supervised = watched.load();
    in.connected = supervised != nullptr &&
                   supervised->get_status() == nuvrel::ipn::WebSocketClient::CONNECTED;
    const auto heard = monitor.state();
    in.authenticated = heard.authenticated;
    in.subscribed = heard.topics.count(INDEX_TOPIC) > 0;
    if (heard.last_table)
        in.table_age = steady::now() - *heard.last_table;
    in.stale_after = stale_after;
    in.switch_deadline_ahead = switch_deadline_ahead();
    return assess_health(in);
}

// Whether the armed dead man's switch has a deadline ahead that the exchange confirmed; none
// when it is not armed. Taken from what the metrics show of the exchange's confirmations, whose
// deadline is on the exchange's clock: a local clock ahead of it must not make it look past.
std::optional<bool> Keepalive::switch_deadline_ahead() const
{
    if (!switch_armed)
        return std::nullopt;
    const auto deadline = metrics->confirmed_cancel_time();
    return deadline && *deadline > exchange_clock.now(wall_now());
}

void Keepalive::attach(nuvrel::ipn::WebSocketClient& supervised)
{
    client = &supervised;
    watched = &supervised;
    using nuvrel::ipn::WebSocketClient;
    client->upgrade_handler = [this](WebSocketClient*, const nuvrel::ipn::UpgradeResponse& answer) {
        on_upgrade(answer);
    };
    client->open_handler = [this](WebSocketClient* opened) { on_open(*opened); };
    client->message_handler = [this](WebSocketClient*, const std::string& text) {
        on_message(text);
    };
    client->close_handler = [this](WebSocketClient*, const std::string& reason) {
        on_close(reason);
    };
    client->end_handler = [this](WebSocketClient*, const nuvrel::ipn::ConnectionEnd& end) {
        on_end(end);
    };
}

// ---- The handlers, on the client's I/O thread ----

// Learns the exchange's clock from each answer to the upgrade, and its rate limits.
void Keepalive::on_upgrade(const nuvrel::ipn::UpgradeResponse& answer)
{
    if (const auto date = answer.header("Date"); !date.empty()) {
        exchange_clock.observe_date(date, wall_now());
        show_clock_offset();
    }
    if (answer.status == 429)
        monitor.upgrade_rate_limited(exchange_clock.retry_after(answer.header("Retry-After"),
                                                                answer.header("Date"), wall_now()));
}

// Authenticates the new connection and subscribes to the index; both requests are written
// after the handler returns, in this order.
void Keepalive::on_open(nuvrel::ipn::WebSocketClient& opened)
{
    nuvrel::console::log("WebSocket connection to Bitmex API server is opened");
    monitor.opened(steady::now());
    if (metrics)
        metrics->opened();
    if (dead_mans_switch)
        dead_mans_switch->connection_opened();
    const auto now = exchange_clock.now(wall_now());
    if (const auto warning = exchange_clock.take_warning(); !warning.empty())
        nuvrel::console::warning(warning, ExchangeClock::WARNING_TITLE);
    const nuvrel::commons::wall_time expires = now + AUTH_EXPIRY;
    const auto signature = bitmex_get_sign(credentials.secret, "GET", "/realtime", expires, "");
    send_request(Operation::authKeyExpires,
                 authentication_request(credentials.key, expires, signature), opened);
    send_request(Operation::subscribe, subscription_request(INDEX_TOPIC), opened);
}

// Every request is to be answered: the watch hears of it before its answer can come.
void Keepalive::send_request(Operation op, const std::string& request,
                             nuvrel::ipn::WebSocketClient& to)
{
    feed_watch.sent(op, steady::now());
    to.send(request);
}

// Keeps track of what the exchange says; every error answer is shown.
void Keepalive::on_message(const std::string& text)
{
    const auto message = classify_exchange_message(text);
    const auto now = steady::now();
    monitor.received(message, now);
    feed_watch.received(message, now);
    if (metrics)
        heard_in_metrics(message, text.size());
    if (message.kind == MessageKind::error) {
        const auto rejection = describe_rejection(message);
        nuvrel::console::error(rejection.message, rejection.title);
        if (dead_mans_switch && message.op == Operation::cancelAllAfter)
            dead_mans_switch->refused(message, now, exchange_clock.now(wall_now()));
        // The exchange could not authenticate now: a new connection tries again, paced as a
        // failed attempt. A refusal of the key itself leaves the connection up for public data.
        if (message.op == Operation::authKeyExpires && transient(message.status))
            drop(ProgramDrop::auth_retry, "The exchange answered authKeyExpires with " +
                                              std::to_string(message.status) +
                                              ": authenticating again on a new connection");
    } else if (message.kind == MessageKind::success && message.op == Operation::cancelAllAfter &&
               dead_mans_switch) {
        tell(dead_mans_switch->confirmed(message));
    } else if (message.kind == MessageKind::welcome && message.timestamp) {
        exchange_clock.observe_timestamp(*message.timestamp, wall_now());
        show_clock_offset();
    }
}

void Keepalive::on_end(const nuvrel::ipn::ConnectionEnd& end)
{
    if (metrics)
        metrics->ended(end, dropped);
}

void Keepalive::on_close(const std::string& reason)
{
    nuvrel::console::log("WebSocket connection to Bitmex API server is closed with reason: " +
                         reason);
}

// What one message changes in the metrics.
void Keepalive::heard_in_metrics(const ExchangeMessage& message, std::size_t bytes)
{
    metrics->received(bytes);
    switch (message.kind) {
    case MessageKind::success:
        if (message.op == Operation::authKeyExpires)
            metrics->authenticated();
        if (!message.subscribed.empty())
            metrics->subscribed();
        if (message.op == Operation::cancelAllAfter)
            metrics->cancel_time(message.cancel_time);
        break;
    case MessageKind::error:
        metrics->exchange_error(message.op, message.status);
        break;
    // The one subscription's data: the exchange sends no other table.
    case MessageKind::table:
        metrics->table_received();
        break;
    case MessageKind::pong:
        if (const auto round_trip = monitor.state().last_round_trip)
            metrics->pong(*round_trip);
        break;
    default:
        break;
    }
}

// What the dead man's switch has to say, on either thread.
void Keepalive::tell(const DeadMansSwitch::Notice& notice)
{
    if (!notice.warning_message.empty())
        nuvrel::console::warning(notice.warning_message, notice.warning_title);
    if (!notice.error_message.empty())
        nuvrel::console::error(notice.error_message, notice.error_title);
    if (!notice.log_line.empty())
        nuvrel::console::log(notice.log_line);
    if (notice.lapsed && metrics)
        metrics->dead_mans_switch_lapsed();
}

// Asks the exchange to turn the switch off, on the open connection, and says how it went.
void Keepalive::disarm_dead_mans_switch()
{
    constexpr char NOT_DISARMED[] = "ERROR dead man's switch not disarmed";
    if (client->get_status() != nuvrel::ipn::WebSocketClient::CONNECTED ||
        !monitor.state().authenticated)
        return nuvrel::console::error("No authenticated connection to turn it off on.",
                                      NOT_DISARMED);
    client->send(dead_mans_switch->disarm());
    switch (dead_mans_switch->wait_disarmed(steady::now() + DISARM_PATIENCE)) {
    case DeadMansSwitch::Disarmed::yes:
        return nuvrel::console::log("Dead man's switch disarmed");
    // The exchange's answer had its block already.
    case DeadMansSwitch::Disarmed::refused:
        return;
    case DeadMansSwitch::Disarmed::unanswered:
        return nuvrel::console::error("No answer to cancelAllAfter within 1 s.", NOT_DISARMED);
    }
}

void Keepalive::show_clock_offset()
{
    if (!metrics)
        return;
    if (const auto offset = exchange_clock.offset())
        metrics->clock_offset(*offset);
}

// ---- The supervision passes, on the main thread ----

void Keepalive::ready()
{
    service.ready();
}

void Keepalive::pass()
{
    // Whatever the connection does: a deadline of the switch that passed is told at once.
    if (dead_mans_switch)
        tell(dead_mans_switch->check(exchange_clock.now(wall_now())));
    if (heartbeat_file) {
        std::string problem;
        const auto age = file_age(*heartbeat_file, wall_now(), problem);
        if (metrics)
            metrics->heartbeat_age(age);
        tell(dead_mans_switch->heartbeat(age, problem, exchange_clock.now(wall_now())));
    }
    // Attempts that the ledger could not write go in as soon as it can, attempt or not.
    if (ledger)
        ledger->flush();
    if (metrics_retry_at)
        retry_metrics(steady::now());
    if (client->is_disconnected()) {
        // The client shows DISCONNECTED before the ended attempt's handlers have run on its I/O
        // thread: its end is counted and told before the next attempt is decided or announced.
        if (client->is_ready())
            connect_when_allowed();
        return;
    }
    const auto now = PingSchedule::clock::now();
    const bool connected = client->get_status() == nuvrel::ipn::WebSocketClient::CONNECTED;
    if (connected)
        if (const auto verdict = feed_watch.check(now)) {
            const auto report = feed_watch.describe(*verdict);
            if (verdict->reason == ProgramDrop::stale_feed)
                nuvrel::console::warning(report.message, report.title);
            else
                nuvrel::console::error(report.message, report.title);
            return drop(verdict->reason, report.close_reason);
        }
    // Never before the exchange has confirmed the authentication: it would be refused.
    if (dead_mans_switch && connected && monitor.state().authenticated)
        if (auto request = dead_mans_switch->due(now))
            send_request(Operation::cancelAllAfter, *request, *client);
    if (!pings.due(now))
        return;
    pings.sent(now);
    // The exchange's own rule: a ping unanswered for 5 s means the connection is dead.
    if (monitor.pong_overdue(now))
        return drop(ProgramDrop::no_pong, ExchangeMonitor::NO_PONG_REASON);
    // Noted before it goes out: the pong can come back on the I/O thread before send() returns.
    if (connected) {
        monitor.ping_sent(now);
        client->send(std::string(PING));
    }
}

// The client is down: decide once when the next attempt may start, and start it then.
void Keepalive::connect_when_allowed()
{
    const auto now = pacing_clock::now();
    if (!reconnect_policy)
        return start_attempt();
    if (!next_attempt) {
        if (attempted) {
            const auto heard = monitor.state();
            // A request left unanswered, or an authentication to try again, fails the attempt,
            // however long it had been open.
            const bool failed =
                dropped == ProgramDrop::no_answer || dropped == ProgramDrop::auth_retry;
            std::optional<pacing_clock::time_point> opened_at;
            if (heard.opened_at && !failed)
                opened_at = now - (steady::now() - *heard.opened_at);
            reconnect_policy->ended(now, opened_at, heard.rate_limited, heard.retry_after);
        }
        decide_next_attempt(now);
    }
    if (now < next_attempt->when)
        return;
    switch (reconnect_policy->try_attempt(now)) {
    case ReconnectPolicy::Admission::granted:
        break;
    // Another process sharing the ledger may have taken the last slot of the hour.
    case ReconnectPolicy::Admission::budget_spent:
        return decide_next_attempt(now);
    // Another process is writing the ledger: the next pass asks again.
    case ReconnectPolicy::Admission::ledger_busy:
        return;
    }
    next_attempt.reset();
    attempted = true;
    start_attempt();
}

// Decides when the next attempt may start, and announces a wait longer than a pass.
void Keepalive::decide_next_attempt(pacing_clock::time_point now)
{
    next_attempt = reconnect_policy->next(now);
    if (metrics)
        metrics->next_attempt_delay(std::max(next_attempt->when - now, pacing_clock::duration{}));
    if (next_attempt->when <= now + PASS_INTERVAL)
        return;
    const auto wait = next_attempt->when - now;
    // With the ledger, waits of up to an hour are common: minutes read better.
    const auto wait_text = ledger && wait >= std::chrono::minutes(1)
                               ? nuvrel::commons::minutes_text(wait)
                               : nuvrel::commons::seconds_text(wait);
    nuvrel::console::log("Next connection attempt in " + wait_text + " (" + next_attempt->why +
                         ")");
}

void Keepalive::start_attempt()
{
    monitor.reset();
    feed_watch.reset();
    dropped = ProgramDrop::none;
    if (metrics)
        metrics->attempt_started();
    client->connect();
}

// Ends the connection for a reason of the program's own, counted as `why`. While the close
// is under way a later reason (a pong overdue on the closing connection) changes nothing:
// the first is what the program acted on and what its close says.
void Keepalive::drop(ProgramDrop why, const std::string& reason)
{
    auto none = ProgramDrop::none;
    if (dropped.compare_exchange_strong(none, why))
        client->disconnect(reason);
}

void Keepalive::report()
{
    service.status(describe(service_state()));
    service.pass(steady::now(), client->io_heartbeat());
}

// The connection as this pass leaves it, for systemd's status line.
ServiceState Keepalive::service_state()
{
    ServiceState state;
    state.heartbeat_stale = dead_mans_switch && dead_mans_switch->heartbeat_stale();
    state.server = client->get_host() + ":" + client->get_port();
    if (const auto& proxy = client->get_proxy())
        state.proxy = proxy->address();
    switch (client->get_status()) {
    case nuvrel::ipn::WebSocketClient::CONNECTING:
        state.link = ServiceState::connecting;
        break;
    case nuvrel::ipn::WebSocketClient::CONNECTED: {
        state.link = ServiceState::open;
        auto heard = monitor.state();
        state.authenticated = heard.authenticated;
        state.topics = std::move(heard.topics);
        break;
    }
    case nuvrel::ipn::WebSocketClient::DISCONNECTING:
        state.link = ServiceState::closing;
        break;
    default:
        if (next_attempt && (waited_for == next_attempt->when ||
                             next_attempt->when > pacing_clock::now() + PASS_INTERVAL)) {
            if (waited_for != next_attempt->when) {
                waited_for = next_attempt->when;
                wait = std::chrono::ceil<std::chrono::seconds>(next_attempt->when -
                                                               pacing_clock::now());
            }
            state.wait = wait;
            state.why = next_attempt->why;
        }
    }
    return state;
}

void Keepalive::stop()
{
    service.stopping();
    auto grace = CLOSE_GRACE;
    if (disarm_on_stop) {
        const auto began = steady::now();
        disarm_dead_mans_switch();
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - began);
        grace = std::max(std::chrono::milliseconds(0), CLOSE_GRACE - waited);
    }
    client->shutdown(grace);
    // No I/O thread runs any more: the handlers can go before this object does.
    client->upgrade_handler = nullptr;
    client->open_handler = nullptr;
    client->message_handler = nullptr;
    client->close_handler = nullptr;
    client->end_handler = nullptr;
    if (dead_mans_switch)
        if (const auto line = dead_mans_switch->stop_line(exchange_clock.now(wall_now()));
            !line.empty())
            nuvrel::console::log(line);
}
