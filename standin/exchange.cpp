#include "standin/exchange.hpp"

#include "commons/commons.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace nuvrel::standin {

using Json = nlohmann::ordered_json;

namespace {

// Sent with close code 1000 by close_due, so a test can tell a scheduled close from other closes
// by its reason.
constexpr const char* scheduled_close_reason = "stand-in exchange: scheduled close";
// The only symbol in every partial and update row.
constexpr const char* bxbt = ".BXBT";
// Updates carry a steady price: nothing reads it beyond its being a number.
constexpr double last_price = 65000.0;
// A longer message is logged as its first 300 characters plus its size; for example, a 1000-byte
// message ends in "... (1000 bytes)".
constexpr std::size_t logged_message_limit = 300;
// Bounds each wait in wait_for, so changes made only by the timer thread are seen within about 50
// ms.
constexpr auto wait_slice = std::chrono::milliseconds(50);
constexpr auto update_period = std::chrono::seconds(1); // instrument updates to subscribers

std::string iso(std::chrono::system_clock::time_point when)
{
    return commons::time_point_to_gmt_timestamp(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(when));
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// BitMEX-style error object; the request is echoed when there is one.
Json error_object(int status, const std::string& message, const Json* request,
                  Json meta = Json::object())
{
    // meta is an empty object unless a caller passes one; 429 refusals put retryAfter 1 in it.
    Json error{{"status", status}, {"error", message}, {"meta", std::move(meta)}};
    if (request != nullptr)
        error["request"] = *request;
    return error;
}

std::string shortened(const std::string& text)
{
    if (text.size() <= logged_message_limit)
        return text;
    return text.substr(0, logged_message_limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The topics that a request's "args" names, as one string or an array; items
// that are not strings are left out.
std::vector<std::string> string_topics(const Json& request)
{
    // A missing "args", or one of another type, gives an empty list, which subscribe rejects.
    const auto args = request.find("args");
    std::vector<std::string> topics;
    if (args != request.end() && args->is_string())
        topics.push_back(args->get<std::string>());
    else if (args != request.end() && args->is_array())
        for (const Json& topic : *args)
            if (topic.is_string())
                topics.push_back(topic.get<std::string>());
    return topics;
}

// The exchange's text for an error of `status` that a test asked for.
std::string refusal_text(int status)
{
    // Any status outside the five listed gets "Internal error."
    switch (status) {
    case 400:
        return "Bad request.";
    case 401:
        return "Not authorized.";
    case 403:
        return "Forbidden.";
    case 429:
        return "Rate limit exceeded, retry in 1 seconds.";
    case 503:
        return "The system is currently overloaded. Please try again later.";
    default:
        return "Internal error.";
    }
}

// One .BXBT row.
Json instrument_row()
{
    // The timestamp uses the real system clock, not the exchange's shifted now().
    return Json{{"symbol", bxbt},
                {"lastPrice", last_price},
                {"timestamp", iso(std::chrono::system_clock::now())}};
}

// The verdict on one "authKeyExpires" request.
struct AuthCheck {
    // 400 for malformed args, 401 for well-formed credentials that fail a check.
    int status = 200; // 200, or the error status
    std::string error;
    std::string key;
    // Left empty when args[1] is not an integer that fits in int64.
    std::optional<std::int64_t> expires;
    std::string signature;
};

} // namespace

//------------------------------------------------------------------------------

struct Exchange::Impl {
    // Per-connection state; guarded by `mutex`.
    struct State {
        Connection connection;
        // Start of the close_every countdown.
        Clock::time_point opened;
        ExchangeRecord record;           // its `connection` member is filled in by records()
        bool closed_on_schedule = false; // closed by the exchange after close_every
        // Set by on_end; the state stays in the map, so records() still reports the connection
        // after it ends.
        bool ended = false;
    };

    explicit Impl(Options options_) : options(std::move(options_)) {}

    // Hooks, on the server's I/O thread.
    void on_open(Connection& connection);
    void on_message(Connection& connection, const std::string& text);
    void on_end(const ConnectionRecord& record);

    void authenticate(Connection& connection, const Json& request);
    AuthCheck check_auth(const Json& request) const;
    void subscribe(Connection& connection, const Json& request);
    void cancel_all_after(Connection& connection, const Json& request);
    void send_error(Connection& connection, int status, const std::string& message,
                    const Json* request, Json meta = Json::object());
    // The status that a test asked this request of `op` to be refused with, if any.
    std::optional<int> refusal(const std::string& op);
    // A success's echo of its request, left out for the op a test names in `unechoed`.
    Json& echo(Json& answer, const Json& request) const
    {
        // Only a request whose op equals options.unechoed goes without its request member.
        if (request.value("op", std::string()) != options.unechoed)
            answer["request"] = request;
        return answer;
    }

    // The exchange's own clock.
    std::chrono::system_clock::time_point now() const
    {
        // clock_offset shifts only the exchange's view: expiry checks, welcome and cancelAllAfter
        // times and the switch deadline. The timer's scheduling uses Clock.
        return std::chrono::system_clock::now() + options.server.clock_offset;
    }
    std::int64_t unix_seconds_now() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }

    // The timer thread: instrument updates and scheduled closes.
    void run_timer();
    bool fed(const State& state) const;
    void send_updates();
    void close_due(Clock::time_point now);
    void cancel_due();

    template <class Change>
    void change(int id, Change&& change);
    void log(const std::string& line) const;

    const Options options;
    mutable std::mutex mutex;
    std::map<int, State> states;
    std::condition_variable timer_wakeup;
    // Set by the destructor under mutex, so the timer's wait predicate sees it.
    bool stopping = false;
    std::uint64_t opened_count = 0; // wakes the timer to schedule a new connection's close
    Switch dead_mans_switch;
    // Counts are exchange-wide, not per connection, and unanswered ops are never counted.
    std::map<std::string, int> requests_seen; // by op, for the refusals
    mutable std::mutex log_mutex; // innermost lock: one line at a time on standard error

    std::unique_ptr<Server> server;
    std::thread timer;
};

template <class Change>
void Exchange::Impl::change(int id, Change&& change)
{
    // An unknown id does nothing, so a caller's captured variables keep their defaults; in
    // cancel_all_after, for example, authenticated stays false.
    const std::lock_guard lock(mutex);
    if (const auto found = states.find(id); found != states.end())
        change(found->second);
}

// close_due and cancel_due log while holding mutex, so log must only ever take log_mutex.
void Exchange::Impl::log(const std::string& line) const
{
    if (!options.log)
        return;
    const std::lock_guard lock(log_mutex);
    std::cerr << "[stand-in exchange] " << line << std::endl;
}

void Exchange::Impl::on_open(Connection& connection)
{
    {
        const std::lock_guard lock(mutex);
        // emplace keeps the first state if an id shows up twice.
        states.emplace(connection.id(), State{connection, Clock::now(), {}});
        ++opened_count;
    }
    timer_wakeup.notify_all(); // its scheduled close may come before the next wake-up

    const ConnectionRecord record = connection.record();
    log("connection " + std::to_string(connection.id()) + " opened (TLS " + record.tls_version +
        ", SNI \"" + record.sni + "\", target \"" + record.target + "\")");

    // As the exchange has welcomed since 30 March 2026: `limit` is an empty object.
    Json welcome{{"info", "Welcome to the BitMEX Realtime API."}, {"version", "2.0.0"}};
    // Without tell_time the welcome has no timestamp, and the constructor also turns off the Date
    // header.
    if (options.tell_time)
        welcome["timestamp"] = iso(now());
    welcome["docs"] = "https://www.bitmex.com/app/wsAPI";
    welcome["heartbeatEnabled"] = false;
    welcome["limit"] = Json::object();
    welcome["appName"] = "ws-feedhandler-stand-in";
    connection.send(welcome.dump());
}

void Exchange::Impl::on_message(Connection& connection, const std::string& text)
{
    const std::string who = "connection " + std::to_string(connection.id());
    // A plain-text ping is counted even when no pong is sent.
    if (text == "ping") {
        log(who + " received: ping" + (options.answer_pings ? " (answered pong)" : " (no pong)"));
        if (options.answer_pings)
            connection.send("pong");
        change(connection.id(), [](State& state) { ++state.record.pings; });
        return;
    }
    log(who + " received: " + shortened(text));

    Json request;
    try {
        request = Json::parse(text);
    } catch (const Json::exception& e) {
        return send_error(connection, 400, std::string("Unable to parse request: ") + e.what(),
                          nullptr);
    }
    const auto op = request.is_object() ? request.find("op") : request.end();
    if (!request.is_object() || op == request.end() || !op->is_string())
        return send_error(connection, 400, "Unknown or missing op.", &request);

    const std::string name = op->get<std::string>();
    // The unanswered check comes before refusal, so an unanswered op never moves the refusal count
    // for that op.
    if (name == options.unanswered) {
        log(who + ": left " + name + " unanswered");
        change(connection.id(), [](State& state) { ++state.record.unanswered; });
        return;
    }
    // Refusals come before dispatch, so a refused request never changes authentication or
    // subscriptions.
    if (const auto status = refusal(name))
        return send_error(connection, *status, refusal_text(*status), &request,
                          *status == 429 ? Json{{"retryAfter", 1}} : Json::object());
    if (name == "authKeyExpires")
        return authenticate(connection, request);
    if (name == "subscribe")
        return subscribe(connection, request);
    if (name == "cancelAllAfter")
        return cancel_all_after(connection, request);
    send_error(connection, 400, "Unknown or missing op: " + name, &request);
}

void Exchange::Impl::on_end(const ConnectionRecord& record)
{
    bool known = false;
    change(record.id, [&known](State& state) {
        state.ended = true;
        known = true;
    });
    if (!known)
        return; // never opened: not the exchange's business

    std::string how = record.error;
    // A close code takes precedence over record.error; for example, code 1000 with reason "bye"
    // logs close code 1000 "bye".
    if (record.close_code)
        how = "close code " + std::to_string(*record.close_code) +
              (record.close_reason.empty() ? "" : " \"" + record.close_reason + "\"");
    log("connection " + std::to_string(record.id) + " closed: " + (how.empty() ? "ended" : how));
}

// Checks run in order: shape (400), then key, expires, expiry and signature (all 401), and the
// first failure sets the error. An unsigned expires above the int64 maximum is left empty and
// reported as an invalid expires.
AuthCheck Exchange::Impl::check_auth(const Json& request) const
{
    AuthCheck check;
    const auto args = request.find("args");
    if (args == request.end() || !args->is_array() || args->size() != 3 ||
        !(*args)[0].is_string() || !(*args)[2].is_string()) {
        check.status = 400;
        check.error = "Invalid args: expected [apiKey, expires, signature].";
        return check;
    }
    check.key = (*args)[0].get<std::string>();
    check.signature = (*args)[2].get<std::string>();
    const Json& expires = (*args)[1];
    if (expires.is_number_integer() &&
        !(expires.is_number_unsigned() &&
          expires.get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        check.expires = expires.get<std::int64_t>();

    check.status = 401;
    if (check.key != options.api_key)
        check.error = "Invalid API Key.";
    else if (!check.expires)
        check.error = "Invalid expires: an integer count of seconds since the epoch is expected.";
    else if (*check.expires <= unix_seconds_now())
        check.error = "Signature expired.";
    else if (const std::string expected = expected_signature(options.api_secret, *check.expires);
             check.signature != expected && check.signature != upper(expected))
        check.error = "Signature not valid.";
    else
        check.status = 200;
    return check;
}

void Exchange::Impl::authenticate(Connection& connection, const Json& request)
{
    const AuthCheck check = check_auth(request);
    const bool passed = check.status == 200;
    const std::string expires_text =
        check.expires ? std::to_string(*check.expires) + " (in " +
                            std::to_string(*check.expires - unix_seconds_now()) + " s)"
                      : std::string("not an integer");
    log("connection " + std::to_string(connection.id()) + ": authKeyExpires with key \"" +
        check.key + "\", expires " + expires_text + ", signature " + check.signature + ": " +
        (passed ? "the signature checked out, authenticated" : "rejected (" + check.error + ")"));

    // authenticated_at keeps the first success, and a later failed attempt records its error
    // without clearing authenticated.
    change(connection.id(), [&](State& state) {
        ExchangeRecord& record = state.record;
        record.auth_expires = check.expires;
        if (passed) {
            if (!record.authenticated)
                record.authenticated_at = Clock::now();
            record.authenticated = true;
        } else {
            record.auth_error = check.error;
        }
    });

    if (!passed)
        return send_error(connection, check.status, check.error, &request);
    Json success{{"success", true}};
    connection.send(echo(success, request).dump());
}

void Exchange::Impl::subscribe(Connection& connection, const Json& request)
{
    // Every item of an array must be a topic (a lone string has size 1).
    const auto topics = string_topics(request);
    if (topics.empty() || topics.size() != request.at("args").size())
        return send_error(connection, 400, "Invalid args: topics are expected.", &request);

    // Each topic gets its own answer; for example, args ["instrument", "instrument"] with that
    // configured topic subscribes once and then answers "already subscribed".
    for (const std::string& topic : topics) {
        bool already = false;
        change(connection.id(), [&](State& state) {
            const auto& subscribed = state.record.subscriptions;
            already = std::find(subscribed.begin(), subscribed.end(), topic) != subscribed.end();
        });

        // An unknown topic is refused even if already is set.
        if (topic != options.topic) {
            send_error(connection, 400, "Unknown table: " + topic, &request);
            continue;
        }
        if (already) {
            send_error(connection, 400, "You are already subscribed to this topic: " + topic,
                       &request);
            continue;
        }

        change(connection.id(), [&](State& state) {
            // subscribed_at marks the first subscription only.
            if (state.record.subscriptions.empty())
                state.record.subscribed_at = Clock::now();
            state.record.subscriptions.push_back(topic);
            state.record.last_table_at = Clock::now();
        });
        log("connection " + std::to_string(connection.id()) + " subscribed to " + topic +
            " (an update every second)");
        Json success{{"success", true}, {"subscribe", topic}};
        connection.send(echo(success, request).dump());

        // The snapshot follows the success message; later rows come from the timer thread's
        // updates.
        const Json partial{
            {"table", "instrument"},
            {"action", "partial"},
            {"keys", {"symbol"}},
            {"types", {{"symbol", "symbol"}, {"lastPrice", "float"}, {"timestamp", "timestamp"}}},
            {"foreignKeys", Json::object()},
            {"attributes", {{"symbol", "unique"}, {"timestamp", "sorted"}}},
            {"filter", {{"symbol", bxbt}}},
            {"data", {instrument_row()}}};
        connection.send(partial.dump());
    }
}

// nth starts at 1 for each op and counts across all connections; for example, a refusal of
// subscribe with nth 2 refuses the second subscribe the exchange receives, whichever connection
// sends it.
std::optional<int> Exchange::Impl::refusal(const std::string& op)
{
    int nth = 0;
    {
        const std::lock_guard lock(mutex);
        nth = ++requests_seen[op];
    }
    for (const auto& r : options.refusals)
        if (r.op == op && r.nth == nth)
            return r.status;
    return std::nullopt;
}

void Exchange::Impl::send_error(Connection& connection, int status, const std::string& message,
                                const Json* request, Json meta)
{
    log("connection " + std::to_string(connection.id()) + ": answered error " +
        std::to_string(status) + " " + message);
    // Every error counts toward errors_sent, refusals included.
    change(connection.id(), [](State& state) { ++state.record.errors_sent; });
    connection.send(error_object(status, message, request, std::move(meta)).dump());
}

// Each pass sleeps until the earliest of the next update, any open connection's scheduled close
// and the switch deadline. The wait releases mutex so the hooks can run. A new connection wakes it
// early, since that connection's close may be due first.
void Exchange::Impl::run_timer()
{
    auto next_update = Clock::now() + update_period;
    std::unique_lock lock(mutex);
    while (!stopping) {
        auto wake = next_update;
        if (options.close_every.count() > 0)
            for (const auto& [id, state] : states)
                if (!state.closed_on_schedule && !state.ended)
                    wake = std::min(wake, state.opened + options.close_every);
        if (dead_mans_switch.deadline)
            wake = std::min(wake, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     *dead_mans_switch.deadline - now()));
        const std::uint64_t seen = opened_count;
        timer_wakeup.wait_until(lock, wake, [&] { return stopping || opened_count != seen; });
        if (stopping)
            break;

        const auto now = Clock::now();
        if (now >= next_update) {
            send_updates();
            next_update += update_period;
            // Waking 2.5 s late after next_update was T+1 s sends one update, then sets
            // next_update to now + 1 s instead of T+2 s.
            if (next_update <= now) // fell behind: skip rather than burst
                next_update = now + update_period;
        }
        // Scheduled closes and the switch are checked on every wake, not only when an update was
        // due.
        close_due(now);
        cancel_due();
    }
}

// Whether the connection's feed goes on: a subscription (always to the one topic) not yet
// through its updates.
bool Exchange::Impl::fed(const State& state) const
{
    // With updates_per_connection 3, a connection gets nothing from its fourth tick on.
    return !state.ended && !state.closed_on_schedule && !state.record.subscriptions.empty() &&
           (!options.updates_per_connection ||
            state.record.updates_sent < *options.updates_per_connection);
}

// Under `mutex`.
void Exchange::Impl::send_updates()
{
    // The row is built only when some connection is fed, and once per tick, so every fed
    // connection gets the same text and timestamp.
    if (std::none_of(states.begin(), states.end(),
                     [this](const auto& entry) { return fed(entry.second); }))
        return;

    const Json update{{"table", "instrument"}, {"action", "update"}, {"data", {instrument_row()}}};
    const std::string text = update.dump();
    const auto now = Clock::now();
    for (auto& [id, state] : states) {
        if (!fed(state))
            continue;
        state.connection.send(text);
        ++state.record.updates_sent;
        state.record.last_table_at = now;
    }
}

// Under `mutex`.
void Exchange::Impl::close_due(Clock::time_point now)
{
    // A close_every of zero or less turns scheduled closes off. Each connection is closed at most
    // once, at the first wake at or after opened + close_every.
    if (options.close_every.count() <= 0)
        return;
    for (auto& [id, state] : states) {
        if (state.closed_on_schedule || state.ended || now < state.opened + options.close_every)
            continue;
        state.closed_on_schedule = true;
        log("connection " + std::to_string(id) + ": closing it on schedule after " +
            std::to_string(options.close_every.count()) + " ms");
        state.connection.close(1000, scheduled_close_reason);
    }
}

// Checks authentication (401), then permission (403), then args as a non-negative integer (400). A
// zero timeout disarms the one exchange-wide switch; a positive one replaces any earlier deadline
// and is appended to confirmed.
void Exchange::Impl::cancel_all_after(Connection& connection, const Json& request)
{
    bool authenticated = false;
    change(connection.id(), [&](State& state) { authenticated = state.record.authenticated; });
    if (!authenticated)
        return send_error(connection, 401, "Not authenticated.", &request);
    if (!options.key_may_cancel)
        return send_error(connection, 403,
                          "This key does not have the permission to cancel orders.", &request);
    const auto args = request.find("args");
    if (args == request.end() || !args->is_number_integer() || args->get<std::int64_t>() < 0)
        return send_error(connection, 400, "Invalid args: a timeout in milliseconds is expected.",
                          &request);
    const auto timeout = std::chrono::milliseconds(args->get<std::int64_t>());
    // One instant serves as both "now" in the answer and the base of the deadline.
    const auto now_here = now();
    // As the exchange confirms it: no "success" member, and cancelTime 0 when turned off.
    Json answer{{"now", iso(now_here)}, {"cancelTime", 0}};
    {
        const std::lock_guard lock(mutex);
        if (timeout.count() == 0) {
            dead_mans_switch.deadline.reset();
        } else {
            dead_mans_switch.deadline = now_here + timeout;
            dead_mans_switch.confirmed.push_back(*dead_mans_switch.deadline);
            answer["cancelTime"] = iso(*dead_mans_switch.deadline);
        }
        if (auto found = states.find(connection.id()); found != states.end())
            ++found->second.record.cancel_all_after;
    }
    // Echoing after cancelTime is set puts request last in the ordered JSON.
    echo(answer, request);
    timer_wakeup.notify_all();
    log("connection " + std::to_string(connection.id()) + ": cancelAllAfter " +
        std::to_string(timeout.count()) + " ms" +
        (timeout.count() == 0 ? " (switch off)"
                              : ", cancelTime " + answer["cancelTime"].get<std::string>()));
    connection.send(answer.dump());
}

// Under `mutex`.
void Exchange::Impl::cancel_due()
{
    // Compared on the exchange's clock. The cancellation is recorded at the deadline rather than
    // when noticed, and disarming means one cancellation per arming.
    if (!dead_mans_switch.deadline || now() < *dead_mans_switch.deadline)
        return;
    log("the dead man's switch ran out at " + iso(*dead_mans_switch.deadline) +
        ": cancelled all orders");
    dead_mans_switch.cancelled_at.push_back(*dead_mans_switch.deadline);
    dead_mans_switch.deadline.reset();
}

//------------------------------------------------------------------------------

Exchange::Exchange(const TestPki& pki, Options options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
    Impl* impl = impl_.get();
    Server::Hooks hooks;
    // The hooks hold a raw Impl pointer, which stays valid because the destructor stops the server
    // before impl_ is freed.
    hooks.on_open = [impl](Connection& connection) { impl->on_open(connection); };
    hooks.on_message = [impl](Connection& connection, const std::string& text) {
        impl->on_message(connection, text);
    };
    hooks.on_end = [impl](const ConnectionRecord& record) { impl->on_end(record); };
    Server::Options server_options = impl_->options.server;
    // The Date header goes out only when both the server options and tell_time allow it.
    server_options.date_header = server_options.date_header && impl_->options.tell_time;
    impl_->server = std::make_unique<Server>(pki, server_options, std::move(hooks));
    // The timer starts last, once the server it reads from exists.
    impl_->timer = std::thread([impl] { impl->run_timer(); });
}

Exchange::~Exchange()
{
    {
        const std::lock_guard lock(impl_->mutex);
        // The timer is stopped and joined before the server, so neither thread touches state that
        // is being torn down.
        impl_->stopping = true;
    }
    impl_->timer_wakeup.notify_all();
    if (impl_->timer.joinable())
        impl_->timer.join();
    // The hooks use the exchange's state: stop the server while it still exists.
    impl_->server.reset();
}

Exchange::Switch Exchange::dead_mans_switch() const
{
    const std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under mutex.
    return impl_->dead_mans_switch;
}

Server& Exchange::server()
{
    return *impl_->server;
}

std::string Exchange::url() const
{
    return impl_->server->url();
}

std::vector<ExchangeRecord> Exchange::records() const
{
    // The server's list is fetched before locking mutex, so this never takes the server's lock
    // inside mutex. A connection without a State gets a default ExchangeRecord.
    const auto connections = impl_->server->connections();
    std::vector<ExchangeRecord> records;
    records.reserve(connections.size());
    const std::lock_guard lock(impl_->mutex);
    for (const ConnectionRecord& connection : connections) {
        const auto found = impl_->states.find(connection.id);
        ExchangeRecord record =
            found != impl_->states.end() ? found->second.record : ExchangeRecord{};
        record.connection = connection;
        records.push_back(std::move(record));
    }
    return records;
}

bool Exchange::wait_for(const std::function<bool(const std::vector<ExchangeRecord>&)>& pred,
                        std::chrono::milliseconds timeout) const
{
    // The server wakes on its record changes, each published after the hook that made
    // the exchange's part of it; slices catch the timer thread's changes as well.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Each slice is clamped between 0 and 50 ms; once the deadline passes, the predicate gets
        // one last check and its result is returned.
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), wait_slice);
        if (impl_->server->wait_for([&](const auto&) { return pred(records()); }, slice))
            return true;
        if (Clock::now() >= deadline)
            return pred(records());
    }
}

std::string Exchange::expected_signature(const std::string& secret, std::int64_t expires)
{
    // HMAC-SHA256 with the secret over "GET/realtime" plus the decimal expires, for example
    // "GET/realtime42", given as lower-case hex.
    const std::string message = "GET/realtime" + std::to_string(expires);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
         &size);
    return commons::hexify({reinterpret_cast<const char*>(digest.data()), size},
                           commons::hex_case::lower);
}

} // namespace nuvrel::standin
