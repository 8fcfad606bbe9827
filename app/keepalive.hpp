#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/exchange/clock.hpp"
#include "app/exchange/dead_mans_switch.hpp"
#include "app/exchange/feed_watch.hpp"
#include "app/exchange/monitor.hpp"
#include "app/pacing/connection_ledger.hpp"
#include "app/pacing/ping_schedule.hpp"
#include "app/pacing/reconnect_policy.hpp"
#include "app/service/metrics.hpp"
#include "app/service/notifier.hpp"
#include "app/service/settings.hpp"

namespace nuvrel::ipn {
class WebSocketClient;
struct ConnectionEnd;
struct UpgradeResponse;
} // namespace nuvrel::ipn

// One run of the program: everything it keeps between the supervision passes on the main thread
// and the client's handlers on the I/O thread. The handlers authenticate and subscribe every new
// connection, hear what the exchange answers and report what goes wrong; the passes connect
// when the reconnect policy allows, send "ping", end a connection whose "pong" is overdue, whose
// feed has gone quiet or whose request went unanswered, refresh the dead man's switch, and keep
// systemd and the metrics told.
class Keepalive {
public:
    using steady = std::chrono::steady_clock;
    // The reconnect policy's: CLOCK_BOOTTIME, which counts a suspend.
    using pacing_clock = ReconnectPolicy::clock;

    static constexpr auto PASS_INTERVAL = std::chrono::milliseconds(250);
    // How long a stop waits for the close handshake before it ends the connection itself.
    static constexpr auto CLOSE_GRACE = std::chrono::milliseconds(1000);
    // How long a stop waits for the exchange to confirm that the dead man's switch is off; the
    // close handshake has what is left of CLOSE_GRACE.
    static constexpr auto DISARM_PATIENCE = std::chrono::milliseconds(1000);

    // The credentials sign each connection's authentication; they and `pings` must outlive
    // this object.
    struct Credentials {
        const std::string& key;
        const std::string& secret;
    };
    Keepalive(const BitmexSettings& settings, Credentials credentials, PingSchedule& pings);
    Keepalive(const Keepalive&) = delete;
    Keepalive& operator=(const Keepalive&) = delete;

    // How often the passes try again to listen on a metrics address that could not serve.
    static constexpr auto METRICS_RETRY = std::chrono::seconds(5);
    static constexpr char METRICS_WARNING_TITLE[] = "WARNING metrics address";

    // Serves the metrics when BITMEX_METRICS_ADDRESS asks for them. An address that may serve
    // later (in use by another program, not yet on the host) is a warning, and the passes try
    // it again every METRICS_RETRY; the reason when it can never serve (a port this user may
    // not bind), empty otherwise.
    std::string serve_metrics();
    // Opens the connection ledger when BITMEX_CONNECTION_LEDGER names one; the reason when it
    // can never be used, empty otherwise (a full disk is a warning, as at run time).
    std::string open_ledger();

    // Installs the handlers on `client`, which this object then supervises. The client must
    // outlive this object's use of it.
    void attach(nuvrel::ipn::WebSocketClient& client);

    // Tells systemd that the program is ready: its loop runs, whatever the exchange does.
    void ready();
    // One supervision pass: connect, ping, refresh the dead man's switch. An exception that
    // escapes it ends only this pass.
    void pass();
    // After each pass, failed or not: the status line and the watchdog.
    void report();
    // Closes the connection normally and lets the I/O thread finish; the last lines.
    void stop();

private:
    void on_upgrade(const nuvrel::ipn::UpgradeResponse& answer);
    void on_open(nuvrel::ipn::WebSocketClient& client);
    void on_message(const std::string& text);
    void on_end(const nuvrel::ipn::ConnectionEnd& end);
    void on_close(const std::string& reason);

    void retry_metrics(steady::time_point now);
    Health health() const;
    std::optional<bool> switch_deadline_ahead() const;
    void heard_in_metrics(const ExchangeMessage& message, std::size_t bytes);
    void tell(const DeadMansSwitch::Notice& notice);
    void disarm_dead_mans_switch();
    void show_clock_offset();
    void connect_when_allowed();
    void decide_next_attempt(pacing_clock::time_point now);
    void start_attempt();
    void drop(ProgramDrop why, const std::string& reason);
    void send_request(ExchangeMessage::Operation op, const std::string& request,
                      nuvrel::ipn::WebSocketClient& to);
    ServiceState service_state();

    Credentials credentials;
    std::optional<std::string> metrics_address;
    PingSchedule& pings;
    nuvrel::ipn::WebSocketClient* client = nullptr;
    // The same client for the metrics listener's thread, which may answer before attach().
    std::atomic<const nuvrel::ipn::WebSocketClient*> watched{nullptr};
    std::chrono::seconds stale_after;
    bool switch_armed = false;

    // What the exchange said on the current connection, and its clock: the I/O thread writes
    // them, the passes read them.
    ExchangeMonitor monitor;
    ExchangeClock exchange_clock;
    // Whether the subscription's data keeps coming and every request is answered.
    FeedWatch feed_watch;
    // Served only when BITMEX_METRICS_ADDRESS is set.
    std::unique_ptr<Metrics> metrics;
    // When the passes next try to listen, while the address cannot serve.
    std::optional<steady::time_point> metrics_retry_at;
    // Why the pass ended the current connection, if it did; read by on_end, reset when the
    // next attempt starts.
    std::atomic<ProgramDrop> dropped{ProgramDrop::none};
    std::optional<DeadMansSwitch> dead_mans_switch;
    // BITMEX_CANCEL_ALL_AFTER_ON_STOP=disarm, with a switch to turn off.
    bool disarm_on_stop = false;
    // BITMEX_HEARTBEAT_FILE, read by the passes.
    std::optional<std::string> heartbeat_file;

    // Shares the hourly budget with other processes; BITMEX_CONNECTION_LEDGER, paced only.
    std::unique_ptr<ConnectionLedger> ledger;
    // Absent with BITMEX_RECONNECT=immediate.
    std::optional<ReconnectPolicy> reconnect_policy;
    // The next attempt's earliest time while the client is down, decided once per ended attempt.
    std::optional<ReconnectPolicy::Decision> next_attempt;
    bool attempted = false;

    ServiceNotifier service;
    // The wait that the status line shows, as decided rather than as it counts down, so that
    // the line changes once per wait.
    std::optional<pacing_clock::time_point> waited_for;
    std::chrono::seconds wait{0};
};
