/*
 * Sends systemd notifications through a Send callback. The default constructor binds that callback
 * to sd_notify only when NOTIFY_SOCKET names a socket; otherwise it stays empty and every call
 * does nothing. The watchdog is pinged at half its timeout, and not while the client's I/O
 * heartbeat is stale. ready() is sent once, and a status line only when it changes. describe()
 * turns a ServiceState into that one status line.
 */
#include "app/service/notifier.hpp"

#include <cstdlib>

#include <systemd/sd-daemon.h>

#include "commons/commons.hpp"

namespace {

std::optional<ServiceNotifier::clock::duration> watchdog_from_environment()
{
    // sd_watchdog_enabled returns a positive value and fills usec only when the watchdog is on for
    // this process; a zero timeout is treated as off.
    std::uint64_t usec = 0;
    // Also checks WATCHDOG_PID, so that a child that inherited the variables stays quiet.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return std::nullopt;
    return std::chrono::microseconds(usec);
}

} // namespace

ServiceNotifier::ServiceNotifier() : ServiceNotifier(nullptr, std::nullopt)
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0')
        return;
    // The 0 passed to sd_notify leaves the environment variables in place.
    send = [](const std::string& state) { sd_notify(0, state.c_str()); };
    // Half the timeout leaves slack: a WATCHDOG_USEC of 30 s gives a ping at most every 15 s.
    if (const auto watchdog = watchdog_from_environment())
        ping_interval = *watchdog / 2;
}

ServiceNotifier::ServiceNotifier(Send send, std::optional<clock::duration> watchdog)
    : send(std::move(send))
{
    if (watchdog)
        ping_interval = *watchdog / 2;
}

void ServiceNotifier::notify(const std::string& state) const
{
    if (send)
        send(state);
}

void ServiceNotifier::ready()
{
    if (!send || ready_sent)
        return;
    ready_sent = true;
    notify("READY=1");
}

void ServiceNotifier::status(const std::string& line)
{
    if (!send)
        return;
    // The line holds text from outside (the topics the exchange confirmed): a newline in it
    // would add assignments of its own (STOPPING=1, WATCHDOG=trigger).
    const std::string safe = nuvrel::commons::printable(line);
    if (safe == last_status)
        return;
    last_status = safe;
    notify("STATUS=" + safe);
}

void ServiceNotifier::pass(clock::time_point now, std::optional<clock::time_point> io_heartbeat)
{
    if (!send || !ping_interval)
        return;
    // With no earlier ping the first pass sends at once. With a 15 s interval and a ping at 0 s, a
    // pass at 10 s returns and a pass at 15 s sends.
    if (last_ping && now - *last_ping < *ping_interval)
        return;
    // A stalled I/O thread leaves last_ping unchanged, so the first pass after recovery sends at
    // once if the interval has passed.
    if (io_heartbeat && now - *io_heartbeat >= IO_STALL_LIMIT)
        return;
    last_ping = now;
    notify("WATCHDOG=1");
}

void ServiceNotifier::stopping()
{
    if (!send)
        return;
    // Recording it keeps a later status("stopping") from sending the same line again.
    last_status = "stopping";
    notify("STOPPING=1\nSTATUS=stopping");
}

namespace {

std::string describe_link(const ServiceState& state)
{
    switch (state.link) {
    case ServiceState::down:
        if (!state.wait)
            return "disconnected";
        return "waiting " + std::to_string(state.wait->count()) + " s before the next attempt" +
               (state.why.empty() ? "" : " (" + state.why + ")");
    case ServiceState::connecting:
        return "connecting to " + state.server +
               (state.proxy.empty() ? "" : " through proxy " + state.proxy);
    case ServiceState::closing:
        return "disconnecting";
    case ServiceState::open:
        break;
    }
    std::string line = "connected";
    if (state.authenticated)
        line += ", authenticated";
    // std::set iterates in sorted order, so topics are listed alphabetically, whatever order they
    // were confirmed in.
    if (!state.topics.empty()) {
        line += ", subscribed to ";
        bool first = true;
        for (const auto& topic : state.topics) {
            line += (first ? "" : ", ") + topic;
            first = false;
        }
    }
    return line;
}

} // namespace

std::string describe(const ServiceState& state)
{
    auto line = describe_link(state);
    if (state.heartbeat_stale)
        line += "; heartbeat stale, dead man's switch not refreshed";
    return line;
}
