#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

// What the supervision loop tells systemd about the service (sd_notify): that it is ready,
// its state in one short line, that it is alive, and that it stops. When systemd did not
// ask (NOTIFY_SOCKET unset) every call returns at once and nothing is sent.
class ServiceNotifier {
public:
    using clock = std::chrono::steady_clock;
    // Sends one notification, "NAME=value" lines joined by newlines.
    using Send = std::function<void(const std::string&)>;

    // The I/O thread counts as stuck once its heartbeat is this old; it beats every second.
    static constexpr auto IO_STALL_LIMIT = std::chrono::seconds(3);

    // From the environment through libsystemd: NOTIFY_SOCKET, and WATCHDOG_USEC with
    // WATCHDOG_PID for the watchdog.
    ServiceNotifier();
    // `send` empty: disabled. `watchdog`: systemd's watchdog timeout, when it has one.
    ServiceNotifier(Send send, std::optional<clock::duration> watchdog);

    // READY=1, once.
    void ready();
    // STATUS=`line`, when it differs from the last one sent; every byte outside printable
    // ASCII becomes '?', so that the line stays one assignment.
    void status(const std::string& line);
    // One pass of the supervision loop at `now`: WATCHDOG=1 when half the watchdog timeout
    // has passed since the last one, unless the client's I/O thread has stopped beating
    // (`io_heartbeat` as WebSocketClient::io_heartbeat() gives it). A loop that stops
    // passing sends nothing either, so systemd restarts the service in both cases.
    void pass(clock::time_point now, std::optional<clock::time_point> io_heartbeat);
    // STOPPING=1 with a last STATUS.
    void stopping();

private:
    void notify(const std::string& state) const;

    Send send;
    std::optional<clock::duration> ping_interval;
    std::optional<clock::time_point> last_ping;
    std::optional<std::string> last_status;
    bool ready_sent = false;
};

// What the status line tells: the connection as the supervision loop sees it and what
// the exchange said on it.
struct ServiceState {
    enum Link { down, connecting, open, closing } link = down;
    std::string server; // "host:port"
    bool authenticated = false;
    std::set<std::string> topics; // subscribed to
    // While down: how long until the next attempt, and what holds it back.
    std::optional<std::chrono::seconds> wait;
    std::string why;
    std::string proxy; // "host:port" of the proxy that attempts go through; empty: none
    // The trading program's heartbeat file is stale: the dead man's switch is not refreshed.
    bool heartbeat_stale = false;
};

// For example "connected, authenticated, subscribed to instrument:.BXBT", "connecting to
// ws.bitmex.com:443 through proxy 10.0.0.1:3128" or "waiting 16 s before the next attempt (5
// failed attempts in a row)".
std::string describe(const ServiceState& state);
