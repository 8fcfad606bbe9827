/*
 * Registers the program's metric families in one prometheus-cpp registry at construction and keeps
 * raw pointers to their series, which the update methods then set, increment or observe. The
 * registry owns every family and series, so those pointers stay valid as long as the registry
 * does. The fixed label sets, disconnect reasons and failed stages, are added up front so each of
 * their series reads 0 from the first scrape. Exchange error series appear as errors occur, with
 * labels mapped onto bounded sets. serve() puts text() behind an HTTP listener, and text()
 * serializes a fresh collection of the registry on each scrape.
 */
#include "app/service/metrics.hpp"

#include <array>

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "app/service/http_listener.hpp"

namespace {

using nuvrel::ipn::ConnectionEnd;

// Label values of the fixed sets: the client's causes and stages in the order of their enums,
// and the program's own reasons for ending a connection in the order of theirs.
constexpr std::array<const char*, 6> CAUSES{"server_close", "stage_failure", "io_error",
                                            "dead_peer",    "client_stop",   "exception"};
// Index 0, the empty entry, is never registered or used: the constructor's loop starts at 1, and
// ended() reads this array only when `dropped` is not none.
constexpr std::array<const char*, 5> DROPS{"", "no_pong", "stale_feed", "no_answer", "auth_retry"};
// Likewise index 0 is skipped at registration, and ended() reads this array only when the stage is
// not none.
constexpr std::array<const char*, 10> STAGES{"",     "resolve", "connect", "tls",   "websocket",
                                             "read", "write",   "close",   "proxy", "start"};

// The requests the program sends; anything else the exchange echoes counts as "other", so
// that a peer cannot grow the number of series.
std::string op_label(ExchangeMessage::Operation op)
{
    // operation_name gives an empty name for an operation outside the program's requests, and that
    // case becomes the one shared label.
    const auto name = operation_name(op);
    return name.empty() ? "other" : std::string(name);
}

std::string status_label(int status)
{
    // Keeps the label set bounded: 429 gives "429", while 0, a negative status or 1000 all give
    // "other".
    return status >= 100 && status <= 599 ? std::to_string(status) : "other";
}

double seconds(std::chrono::nanoseconds duration)
{
    // Converts to floating-point seconds, the unit the metrics use: 1500 ms gives 1.5.
    return std::chrono::duration<double>(duration).count();
}

template <typename Builder>
auto& family(Builder builder, prometheus::Registry& registry, const std::string& name,
             const std::string& help)
{
    // Every name gets the common prefix, so "connected" registers bitmex_keepalive_connected.
    // Register returns the family, which the registry keeps owning, so its address is all the
    // caller needs to hold.
    return builder.Name("bitmex_keepalive_" + name).Help(help).Register(registry);
}

} // namespace

Metrics::Metrics(const std::string& version) : registry(std::make_shared<prometheus::Registry>())
{
    auto& r = *registry;
    using prometheus::BuildCounter;
    using prometheus::BuildGauge;
    // Each Add({}) creates the single unlabelled series of its family and yields a pointer that
    // the update methods use with no further lookup.
    connected =
        &family(BuildGauge(), r, "connected", "1 while the WebSocket connection is open").Add({});
    is_authenticated = &family(BuildGauge(), r, "authenticated",
                               "1 once the exchange has accepted the authentication on the "
                               "current connection")
                            .Add({});
    is_subscribed = &family(BuildGauge(), r, "subscribed",
                            "1 once the exchange has confirmed the subscription on the current "
                            "connection")
                         .Add({});
    attempts =
        &family(BuildCounter(), r, "connection_attempts_total", "Connection attempts started")
             .Add({});
    opened_total =
        &family(BuildCounter(), r, "connections_opened_total", "WebSocket connections opened")
             .Add({});
    // Labelled families are kept whole, because their series are chosen per event in ended() and
    // exchange_error(); adding the same labels again returns the series already there.
    disconnects_family = &family(BuildCounter(), r, "disconnects_total",
                                 "Connection attempts ended, by what ended them");
    // Pre-registering every reason lets a scrape see 0 for causes that never happened, rather than
    // no series at all.
    for (const char* reason : CAUSES)
        disconnects_family->Add({{"reason", reason}});
    // The program's drop reasons share the same "reason" label as the client's causes.
    for (std::size_t i = 1; i < DROPS.size(); ++i)
        disconnects_family->Add({{"reason", DROPS[i]}});
    stage_failures =
        &family(BuildCounter(), r, "stage_failures_total", "Connection stages that failed");
    for (std::size_t i = 1; i < STAGES.size(); ++i)
        stage_failures->Add({{"stage", STAGES[i]}});
    exchange_errors = &family(BuildCounter(), r, "exchange_errors_total",
                              "Error answers of the exchange, by request and status");
    messages = &family(BuildCounter(), r, "messages_received_total", "Messages received").Add({});
    bytes_received =
        &family(BuildCounter(), r, "bytes_received_total", "Bytes of the messages received")
             .Add({});
    last_message = &family(BuildGauge(), r, "last_message_timestamp_seconds",
                           "Unix time of the last message received; 0 before the first")
                        .Add({});
    last_table = &family(BuildGauge(), r, "last_table_message_timestamp_seconds",
                         "Unix time of the last table data of the subscription; 0 before the first")
                      .Add({});
    // Buckets run from 5 ms to 5 s, in seconds; slower pongs land only in the +Inf bucket and in
    // the sum.
    pong_rtt = &family(prometheus::BuildHistogram(), r, "pong_rtt_seconds",
                       "Time from a \"ping\" to the exchange's \"pong\"")
                    .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1,
                                                                     0.25, 0.5, 1, 2.5, 5});
    offset = &family(BuildGauge(), r, "clock_offset_seconds",
                     "The exchange's clock minus the local clock; 0 until known")
                  .Add({});
    cancel_deadline = &family(BuildGauge(), r, "dead_mans_switch_cancel_time_seconds",
                              "Unix time at which the exchange cancels all orders of the key, as "
                              "it last confirmed the dead man's switch; 0 when off or unconfirmed")
                           .Add({});
    lapses = &family(BuildCounter(), r, "dead_mans_switch_lapses_total",
                     "Deadlines of the dead man's switch that passed with no later confirmation: "
                     "each time the exchange may have cancelled all orders of the key")
                  .Add({});
    heartbeat = &family(BuildGauge(), r, "heartbeat_age_seconds",
                        "Age of BITMEX_HEARTBEAT_FILE as the last pass found it; -1 when it is "
                        "missing or cannot be read, 0 without a heartbeat file")
                     .Add({});
    delay = &family(BuildGauge(), r, "next_attempt_delay_seconds",
                    "Wait before the next connection attempt; 0 when none is held back")
                 .Add({});
    // This series is set once here and never touched again; only its label carries information.
    family(BuildGauge(), r, "build_info", "The program's version, as a label; always 1")
        .Add({{"version", version}})
        .Set(1);
}

// Defaulted here, where HttpListener is a complete type, because the unique_ptr member needs the
// complete type to delete it.
Metrics::~Metrics() = default;

void Metrics::serve(const std::string& address)
{
    serve(address, nullptr);
}

void Metrics::serve(const std::string& address, std::function<Health()> health)
{
    // Prometheus' text format, version 0.0.4.
    std::vector<HttpListener::Document> documents{
        {"/metrics", "text/plain; version=0.0.4; charset=utf-8", [this] { return text(); }}};
    // Without a health callback only /metrics is served, and /healthz gets the listener's answer
    // for an unknown path. With one, `body` stays empty because `answer` takes its place, and the
    // callback is copied into the lambda, so it lives as long as the listener.
    if (health)
        documents.push_back(
            {"/healthz", "application/json", nullptr, [health] {
                 auto now = health();
                 return HttpListener::Answer{now.ok ? 200U : 503U, std::move(now.json)};
             }});
    // If the listener's constructor throws, `listener` is left as it was, so serving() keeps
    // reporting false after a failure. The /metrics lambda captures `this`; `listener` is declared
    // after `registry`, so it is destroyed first and no scrape runs against a destroyed registry.
    listener = std::make_unique<HttpListener>(address, std::move(documents));
}

std::string Metrics::text() const
{
    // Collect takes a snapshot of every family at scrape time, on the listener's thread, while
    // updates go on from other threads.
    return prometheus::TextSerializer().Serialize(registry->Collect());
}

void Metrics::attempt_started()
{
    attempts->Increment();
    // A new attempt means the wait is over, so the delay gauge returns to 0 until
    // next_attempt_delay() sets it again.
    delay->Set(0);
}

void Metrics::opened()
{
    opened_total->Increment();
    // A new connection starts unauthenticated and unsubscribed, whatever the previous one reached.
    connected->Set(1);
    is_authenticated->Set(0);
    is_subscribed->Set(0);
}

void Metrics::authenticated()
{
    is_authenticated->Set(1);
}

void Metrics::subscribed()
{
    is_subscribed->Set(1);
}

void Metrics::ended(const ConnectionEnd& end, ProgramDrop dropped)
{
    // All three state gauges fall to 0, whatever the cause.
    connected->Set(0);
    is_authenticated->Set(0);
    is_subscribed->Set(0);
    // The program's close is what it decided; any other end came first.
    const bool decided =
        dropped != ProgramDrop::none && end.cause == ConnectionEnd::Cause::client_stop;
    // For example, dropped = no_pong with cause client_stop counts under "no_pong". dropped =
    // no_pong with cause io_error counts under "io_error", because the I/O error ended the
    // connection first. Both casts rely on the arrays listing their labels in the enums' order.
    disconnects_family
        ->Add({{"reason",
                decided ? DROPS[static_cast<int>(dropped)] : CAUSES[static_cast<int>(end.cause)]}})
        .Increment();
    // A failed stage is counted besides the reason, so one disconnect can raise two counters.
    if (end.stage != ConnectionEnd::Stage::none)
        stage_failures->Add({{"stage", STAGES[static_cast<int>(end.stage)]}}).Increment();
}

void Metrics::exchange_error(ExchangeMessage::Operation op, int status)
{
    // Each new (op, status) pair creates its series on first use; the two helpers above keep both
    // labels within bounded sets.
    exchange_errors->Add({{"op", op_label(op)}, {"status", status_label(status)}}).Increment();
}

void Metrics::pong(std::chrono::steady_clock::duration round_trip)
{
    pong_rtt->Observe(seconds(round_trip));
}

void Metrics::clock_offset(std::chrono::nanoseconds value)
{
    offset->Set(seconds(value));
}

void Metrics::cancel_time(std::optional<nuvrel::commons::wall_time> deadline)
{
    // 0 marks both a switch turned off and one not yet confirmed; confirmed_cancel_time() reads
    // that back as none.
    cancel_deadline->Set(deadline ? seconds(deadline->time_since_epoch()) : 0.0);
}

void Metrics::dead_mans_switch_lapsed()
{
    lapses->Increment();
}

void Metrics::heartbeat_age(std::optional<std::chrono::nanoseconds> age)
{
    // -1 tells a missing or unreadable file apart from a fresh one, which reads 0 s.
    heartbeat->Set(age ? seconds(*age) : -1.0);
}

void Metrics::next_attempt_delay(std::chrono::steady_clock::duration value)
{
    delay->Set(seconds(value));
}

std::optional<nuvrel::commons::wall_time> Metrics::confirmed_cancel_time() const
{
    // The gauge itself stores the last confirmed deadline: any value of 0 or less, the initial 0
    // included, means none.
    const double value = cancel_deadline->Value();
    if (value <= 0)
        return std::nullopt;
    // Converting the double seconds back to the wall clock's integer duration truncates toward
    // zero.
    return nuvrel::commons::wall_time(
        std::chrono::duration_cast<nuvrel::commons::wall_time::duration>(
            std::chrono::duration<double>(value)));
}
