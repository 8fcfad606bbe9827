#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "app/exchange/feed_watch.hpp"
#include "app/exchange/messages.hpp"
#include "app/service/health.hpp"
#include "client/connection_end.hpp"

namespace prometheus {
class Registry;
} // namespace prometheus

class HttpListener;

// The program's metrics for Prometheus, all named bitmex_keepalive_*: the connection's state,
// its attempts and how they ended, what the exchange sent and refused, the pongs' round trips,
// the exchange's clock, the dead man's switch's deadline and the wait before the next attempt. The
// client's I/O thread and the supervision loop update them; a scrape reads them on the listener's
// thread. Thread-safe.
class Metrics {
public:
    explicit Metrics(const std::string& version);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Serves the metrics at http://<address>/metrics ("127.0.0.1:9464", "[::1]:9464"). Throws
    // std::system_error, with the system's reason, when it cannot listen.
    void serve(const std::string& address);
    // The same, and GET /healthz there answers what `health` says: 200 when it is ok, 503
    // otherwise, with its JSON.
    void serve(const std::string& address, std::function<Health()> health);
    // Whether serve() has succeeded.
    bool serving() const { return listener != nullptr; }
    // The metrics in Prometheus' text format, as a scrape gets them.
    std::string text() const;

    void attempt_started();
    void opened();
    void authenticated();
    void subscribed();
    // Counts one disconnect by its cause, and the failed stage if any. `dropped`: why the
    // program ended it, if it did; counted in place of client_stop.
    void ended(const nuvrel::ipn::ConnectionEnd& end, ProgramDrop dropped);
    // An error answer to the request `op`, with the exchange's `status`.
    void exchange_error(ExchangeMessage::Operation op, int status);
    void pong(std::chrono::steady_clock::duration round_trip);
    void clock_offset(std::chrono::nanoseconds offset);
    // The exchange confirmed the dead man's switch with this deadline; none: turned off.
    void cancel_time(std::optional<nuvrel::commons::wall_time> deadline);
    void next_attempt_delay(std::chrono::steady_clock::duration delay);
    // A deadline of the dead man's switch passed with no later confirmation.
    void dead_mans_switch_lapsed();
    // The heartbeat file's age as a pass found it; none: missing or unreadable.
    void heartbeat_age(std::optional<std::chrono::nanoseconds> age);
    // The deadline of the dead man's switch as the exchange last confirmed it; none when off or
    // unconfirmed.
    std::optional<nuvrel::commons::wall_time> confirmed_cancel_time() const;

    // One message of `bytes` bytes arrived; on the receive path, so it stays cheap.
    void received(std::size_t bytes)
    {
        messages->Increment();
        bytes_received->Increment(static_cast<double>(bytes));
        last_message->Set(unix_now());
    }
    // The message was table data of the subscription.
    void table_received() { last_table->Set(unix_now()); }

private:
    static double unix_now()
    {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::shared_ptr<prometheus::Registry> registry;
    std::unique_ptr<HttpListener> listener;
    prometheus::Gauge *connected, *is_authenticated, *is_subscribed, *last_message, *last_table,
        *offset, *cancel_deadline, *delay, *heartbeat;
    prometheus::Counter *attempts, *opened_total, *messages, *bytes_received, *lapses;
    prometheus::Family<prometheus::Counter>* disconnects_family;
    prometheus::Family<prometheus::Counter>* stage_failures;
    prometheus::Family<prometheus::Counter>* exchange_errors;
    prometheus::Histogram* pong_rtt;
};
