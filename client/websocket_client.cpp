#include "client/websocket_client.hpp"

#include <future>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/smart_ptr/enable_shared_from_this.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/url/url.hpp>

#include "commons/commons.hpp"
#include "commons/exception.hpp"
#include "console/console.hpp"

namespace nuvrel::ipn {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto STAGE_TIMEOUT = std::chrono::seconds(10);
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(5);
// Beast restarts its idle timer (IDLE_TIMEOUT / 2 ahead with keep-alive pings) at every read of
// a frame piece. While that timer is the earliest of the event loop, each restart reprograms
// the kernel's timer with a system call: a fifth more CPU per 100-byte message, two fifths
// more per 16 KiB one. A timer that always expires sooner keeps it from being the earliest;
// it does nothing else and wakes the I/O thread once per period.
constexpr auto EARLIER_TIMER_PERIOD = std::chrono::seconds(1);
static_assert(EARLIER_TIMER_PERIOD < IDLE_TIMEOUT / 2);
// How often the I/O thread shows it is alive through io_heartbeat(), from the start of
// each attempt.
constexpr auto HEARTBEAT_PERIOD = std::chrono::seconds(1);
constexpr auto READY_POLL = std::chrono::milliseconds(100);
constexpr auto SHUTDOWN_POLL = std::chrono::milliseconds(5);
// Rounds of polling that let the operations of an ended connection complete.
constexpr int DRAIN_ROUNDS = 64;

const std::string IOC_THREAD = "nuvrel::ipn::WebSocketClient::ioc_thread()";

// Names of the close codes a server may send (RFC 6455, section 7.4.1, and the IANA registry).
const char* close_code_name(std::uint16_t code)
{
    switch (code) {
    case 1001:
        return "going away";
    case 1002:
        return "protocol error";
    case 1003:
        return "unsupported data";
    case 1007:
        return "invalid payload data";
    case 1008:
        return "policy violation";
    case 1009:
        return "message too big";
    case 1010:
        return "mandatory extension";
    case 1011:
        return "internal error";
    case 1012:
        return "service restart";
    case 1013:
        return "try again later";
    case 1014:
        return "bad gateway";
    default:
        return nullptr;
    }
}

// Why the server closed: its code (and the code's name) and its own reason text.
std::string server_close_reason(const websocket::close_reason& cr)
{
    if (cr.code == websocket::close_code::normal || cr.code == websocket::close_code::none)
        return "Normally closed by server";
    std::string text = "Closed by server with code " + std::to_string(cr.code);
    if (const char* name = close_code_name(cr.code))
        text += std::string(" (") + name + ")";
    if (!cr.reason.empty())
        text += ": " + commons::printable(std::string(cr.reason.data(), cr.reason.size()));
    return text;
}

std::string error_title(const char* function)
{
    return std::string("ERROR nuvrel::ipn::WebSocketClient::") + function + "()";
}

// The server's host as it stands before a port: an IPv6 address in brackets. The Host header
// and every progress line that names the server write the host this way.
std::string shown_host(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

// TLS over TCP whose WebSocket teardown completes without an error of its own. The
// teardown follows a close frame: whatever started the close (a close from the server, a
// protocol error found by the read) is the outcome worth reporting, and a TLS shutdown that
// fails on the peer's late data would hide it.
class QuietTeardownStream : public ssl::stream<beast::tcp_stream> {
public:
    using ssl::stream<beast::tcp_stream>::stream;
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, QuietTeardownStream& stream, TeardownHandler&& handler)
{
    auto executor = net::get_associated_executor(handler, stream.get_executor());
    beast::async_teardown(role, static_cast<ssl::stream<beast::tcp_stream>&>(stream),
                          net::bind_executor(executor, [handler = std::forward<TeardownHandler>(
                                                            handler)](beast::error_code) mutable {
                              handler(beast::error_code{});
                          }));
}

// One connection attempt: resolve, TCP connect, TLS handshake, WebSocket
// handshake, then the read loop and the write queue. Every handler runs on the
// client's I/O thread. Once the connection has ended the session is retired:
// its socket is closed and every handler that still arrives returns at once,
// so nothing of it can touch a later connection.
class WebSocketClient::Session : public boost::enable_shared_from_this<Session> {
public:
    // The resolver and the stream each run on a strand of their own over the client's
    // event loop.
    explicit Session(WebSocketClient* client)
        : client(client)
        , resolver(net::make_strand(client->ioc))
        , ws(net::make_strand(client->ioc), client->ssl_ctx)
        , earlier_timer(ws.get_executor())
        , heartbeat_timer(ws.get_executor())
    {}

    void run();
    void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results);
    void on_connect(beast::error_code ec, const tcp::endpoint& endpoint);
    void on_ssl_handshake(beast::error_code ec);
    void on_websocket_handshake(beast::error_code ec);
    void on_read(beast::error_code ec, std::size_t bytes);
    void on_write(beast::error_code ec, std::size_t bytes);
    void on_close(beast::error_code ec);
    void on_earlier_timer(beast::error_code ec);
    void on_heartbeat_timer(beast::error_code ec);
    void on_send(const std::shared_ptr<const std::string>& message);
    void on_disconnect(const std::string& new_reason);
    void do_write();

    // Ends this session for good; called on the I/O thread once its loop has stopped.
    void retire();

    template <typename F>
    void post(F&& f)
    {
        net::post(ws.get_executor(), std::forward<F>(f));
    }

private:
    void do_read();
    void arm_earlier_timer();
    void arm_heartbeat_timer();
    void fail_stage(beast::error_code ec, ConnectionEnd::Stage stage, const char* function);
    void fail_stage(const std::string& message, ConnectionEnd::Stage stage, const char* function);
    void report_upgrade();
    void fail_transfer(beast::error_code ec, ConnectionEnd::Stage stage, const char* function);
    void ended_by(ConnectionEnd::Cause cause,
                  ConnectionEnd::Stage stage = ConnectionEnd::Stage::none);
    void end();
    std::string host_header() const;

    WebSocketClient* client;
    tcp::resolver resolver;
    // No permessage-deflate: the client never offers it, so an answer that turns it on is refused.
    websocket::stream<QuietTeardownStream, false> ws;
    websocket::response_type upgrade_response;
    net::steady_timer earlier_timer;
    net::steady_timer heartbeat_timer;
    beast::flat_buffer read_buffer;
    std::string host;
    std::string path;
    std::string port;
    std::vector<std::shared_ptr<const std::string>> write_queue;
    std::mutex queue_mutex;
    bool opened = false;
    bool closing = false;
    bool retired = false;
};

void WebSocketClient::Session::run()
{
    host = client->host;
    path = client->path;
    port = client->port;
    client->log("[WebSocketClient] Connecting to WebSocket Server <" + shown_host(host) + ":" +
                port + path + ">...");

    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
        const beast::error_code ec(static_cast<int>(::ERR_get_error()),
                                   net::error::get_ssl_category());
        return fail_stage(ec, ConnectionEnd::Stage::tls, "run");
    }
    // The certificate must name the server we asked for (DNS name or IP address).
    ws.next_layer().set_verify_callback(ssl::host_name_verification(host));

    arm_heartbeat_timer();
    client->log("[WebSocketClient] Resolving hostname...");
    resolver.async_resolve(host, port,
                           beast::bind_front_handler(&Session::on_resolve, shared_from_this()));
}

void WebSocketClient::Session::on_resolve(beast::error_code ec,
                                          const tcp::resolver::results_type& results)
{
    if (retired)
        return;
    if (ec)
        return fail_stage(ec, ConnectionEnd::Stage::resolve, "on_resolve");

    client->log("[WebSocketClient] Hostname resolved");
    beast::get_lowest_layer(ws).expires_after(STAGE_TIMEOUT);
    client->log("[WebSocketClient] Connecting to server...");
    beast::get_lowest_layer(ws).async_connect(
        results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
}

void WebSocketClient::Session::on_connect(beast::error_code ec, const tcp::endpoint&)
{
    if (retired)
        return;
    if (ec)
        return fail_stage(ec, ConnectionEnd::Stage::connect, "on_connect");

    client->log("[WebSocketClient] Connected to server");
    beast::get_lowest_layer(ws).expires_after(STAGE_TIMEOUT);
    client->log("[WebSocketClient] Performing SSL handshake...");
    ws.next_layer().async_handshake(
        ssl::stream_base::client,
        beast::bind_front_handler(&Session::on_ssl_handshake, shared_from_this()));
}

void WebSocketClient::Session::on_ssl_handshake(beast::error_code ec)
{
    if (retired)
        return;
    if (ec)
        return fail_stage(ec, ConnectionEnd::Stage::tls, "on_ssl_handshake");

    client->log("[WebSocketClient] SSL Handshake is done");
    // From here on the WebSocket layer keeps its own time.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = STAGE_TIMEOUT;
    timeouts.idle_timeout = IDLE_TIMEOUT;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);

    client->log("[WebSocketClient] Performing WebSocket handshake...");
    // An empty request target is not valid HTTP; the root stands for it.
    ws.async_handshake(
        upgrade_response, host_header(), path.empty() ? "/" : path,
        beast::bind_front_handler(&Session::on_websocket_handshake, shared_from_this()));
}

void WebSocketClient::Session::on_websocket_handshake(beast::error_code ec)
{
    if (retired)
        return;
    // A declined upgrade has an answer too, which the owner may want to read (Retry-After).
    if (upgrade_response.result_int() != 0)
        report_upgrade();
    if (ec)
        return fail_stage(ec, ConnectionEnd::Stage::websocket, "on_websocket_handshake");
    if (const auto extensions = upgrade_response[beast::http::field::sec_websocket_extensions];
        !extensions.empty())
        return fail_stage("The server answered with an extension that was not offered: " +
                              commons::printable(std::string(extensions)),
                          ConnectionEnd::Stage::websocket, "on_websocket_handshake");

    opened = true;
    int expected = CONNECTING;
    if (!client->status.compare_exchange_strong(expected, CONNECTED)) {
        // disconnect() came during the handshake: close at once, never report it open.
        closing = true;
        ws.async_close(websocket::close_code::normal,
                       beast::bind_front_handler(&Session::on_close, shared_from_this()));
        return;
    }
    client->log("[WebSocketClient] Connection to WebSocket Server <" + shown_host(client->host) +
                client->path + "> at port <" + client->port + "> established successfully");
    if (client->open_handler)
        client->open_handler(client);
    arm_earlier_timer();
    do_read();
}

void WebSocketClient::Session::arm_earlier_timer()
{
    earlier_timer.expires_after(EARLIER_TIMER_PERIOD);
    earlier_timer.async_wait(
        beast::bind_front_handler(&Session::on_earlier_timer, shared_from_this()));
}

void WebSocketClient::Session::on_earlier_timer(beast::error_code ec)
{
    if (retired || ec || !ws.is_open())
        return;
    arm_earlier_timer();
}

void WebSocketClient::Session::arm_heartbeat_timer()
{
    heartbeat_timer.expires_after(HEARTBEAT_PERIOD);
    heartbeat_timer.async_wait(
        beast::bind_front_handler(&Session::on_heartbeat_timer, shared_from_this()));
}

void WebSocketClient::Session::on_heartbeat_timer(beast::error_code ec)
{
    if (retired || ec)
        return;
    client->beat();
    arm_heartbeat_timer();
}

void WebSocketClient::Session::do_read()
{
    ws.async_read(read_buffer, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void WebSocketClient::Session::on_read(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec) {
        // During our own close the read ends as part of it; on_close reports.
        if (closing)
            return;
        if (ec == websocket::error::closed && client->reason.empty()) {
            client->reason = server_close_reason(ws.reason());
            client->log(
                client->reason == "Normally closed by server"
                    ? "[WebSocketClient] Reading failed: connection is normally closed by server"
                    : "[WebSocketClient] Reading failed: " + client->reason);
            ended_by(ConnectionEnd::Cause::server_close);
            return end();
        }
        if (ec == websocket::error::closed)
            ended_by(ConnectionEnd::Cause::server_close);
        return fail_transfer(ec, ConnectionEnd::Stage::read, "on_read");
    }

    // async_read completes with one whole message.
    client->notify_message(beast::buffers_to_string(read_buffer.data()));
    read_buffer.clear();
    do_read();
}

void WebSocketClient::Session::on_send(const std::shared_ptr<const std::string>& message)
{
    if (retired)
        return;
    std::size_t queued = 0;
    {
        const std::lock_guard lock(queue_mutex);
        write_queue.push_back(message);
        queued = write_queue.size();
    }
    // Only the first message starts a write; on_write chains the rest.
    if (queued <= 1)
        do_write();
}

void WebSocketClient::Session::do_write()
{
    const std::lock_guard lock(queue_mutex);
    if (write_queue.empty())
        return;
    ws.text(true);
    ws.async_write(net::buffer(*write_queue.front()),
                   beast::bind_front_handler(&Session::on_write, shared_from_this()));
}

void WebSocketClient::Session::on_write(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec) {
        if (closing)
            return;
        return fail_transfer(ec, ConnectionEnd::Stage::write, "on_write");
    }
    {
        const std::lock_guard lock(queue_mutex);
        write_queue.erase(write_queue.begin());
    }
    do_write();
}

void WebSocketClient::Session::on_disconnect(const std::string& new_reason)
{
    if (retired)
        return;
    if (!new_reason.empty())
        client->reason = new_reason;
    if (client->status != DISCONNECTING || closing)
        return;
    // Still connecting: abandon the attempt; the handshakes have nothing to close yet.
    if (!opened) {
        if (client->reason.empty())
            client->reason = "Normally closed by client";
        ended_by(ConnectionEnd::Cause::client_stop);
        return end();
    }
    if (!ws.is_open())
        return;
    closing = true;
    ws.async_close(websocket::close_code::normal,
                   beast::bind_front_handler(&Session::on_close, shared_from_this()));
}

void WebSocketClient::Session::on_close(beast::error_code ec)
{
    if (retired)
        return;
    if (ec) {
        if (client->reason.empty())
            client->reason = ec.message();
        console::error(ec.message(), error_title("on_close"));
        ended_by(ConnectionEnd::Cause::client_stop, ConnectionEnd::Stage::close);
    } else {
        if (client->reason.empty())
            client->reason = "Normally closed by client";
        client->log("[WebSocketClient] WebSocket connection is closed gracefully");
        ended_by(ConnectionEnd::Cause::client_stop);
    }
    end();
}

void WebSocketClient::Session::fail_stage(beast::error_code ec, ConnectionEnd::Stage stage,
                                          const char* function)
{
    fail_stage(ec.message(), stage, function);
}

void WebSocketClient::Session::fail_stage(const std::string& message, ConnectionEnd::Stage stage,
                                          const char* function)
{
    console::error(message, error_title(function));
    client->reason = message;
    ended_by(ConnectionEnd::Cause::stage_failure, stage);
    end();
}

void WebSocketClient::Session::report_upgrade()
{
    if (!client->upgrade_handler)
        return;
    UpgradeResponse answer;
    answer.status = static_cast<int>(upgrade_response.result_int());
    for (const auto& field : upgrade_response)
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    client->upgrade_handler(client, answer);
}

void WebSocketClient::Session::fail_transfer(beast::error_code ec, ConnectionEnd::Stage stage,
                                             const char* function)
{
    console::error(ec.message(), error_title(function));
    if (client->reason.empty())
        client->reason = ec.message();
    // Beast's idle timer ends a read when the keep-alive pings went unanswered.
    ended_by(ec == beast::error::timeout ? ConnectionEnd::Cause::dead_peer
                                         : ConnectionEnd::Cause::io_error,
             stage);
    end();
}

void WebSocketClient::Session::ended_by(ConnectionEnd::Cause cause, ConnectionEnd::Stage stage)
{
    if (!client->ending)
        client->ending = ConnectionEnd{cause, stage};
}

// The connection is over: let the I/O thread finish now rather than when the
// last timer of the stream runs out.
void WebSocketClient::Session::end()
{
    client->ioc.stop();
}

void WebSocketClient::Session::retire()
{
    retired = true;
    resolver.cancel();
    earlier_timer.cancel();
    heartbeat_timer.cancel();
    beast::get_lowest_layer(ws).close();
}

std::string WebSocketClient::Session::host_header() const
{
    return shown_host(host) + ":" + port;
}

// ---------------------------------------------------------------------------

std::string UpgradeResponse::header(const std::string& name) const
{
    for (const auto& [field, value] : headers)
        if (beast::iequals(field, name))
            return value;
    return {};
}

WebSocketClient::WebSocketClient(const std::string& address) : ssl_ctx(ssl::context::tlsv13_client)
{
    ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::no_tlsv1_2);
    ssl_ctx.set_default_verify_paths();
    ssl_ctx.set_verify_mode(ssl::verify_peer);
    set_server_address(address);
}

WebSocketClient::~WebSocketClient()
{
    destroying = true;
    do {
        shutdown();
        while (reconnect_threads > 0)
            std::this_thread::sleep_for(SHUTDOWN_POLL);
    } while (!is_ready() || !is_disconnected());
}

void WebSocketClient::set_server_address(const std::string& address)
{
    const boost::urls::url url(address);
    // An IP address is a host as well: the name getter leaves those out.
    host = url.encoded_host_address();
    path = url.encoded_path();
    port = url.port().empty() ? "443" : std::string(url.port());
}

void WebSocketClient::connect()
{
    int expected = DISCONNECTED;
    if (destroying || !status.compare_exchange_strong(expected, CONNECTING))
        return;
    log("[WebSocketClient] Connect procedure initiated");
    wait_for_ready();
    if (destroying) {
        status = DISCONNECTED;
        return;
    }
    reason.clear();
    ending.reset();

    auto fresh = boost::make_shared<Session>(this);
    {
        const std::lock_guard lock(session_mutex);
        session = fresh;
    }
    fresh->run();
    // A disconnect() that came before the session existed still ends this attempt.
    if (status == DISCONNECTING) {
        std::string pending;
        {
            const std::lock_guard lock(session_mutex);
            pending.swap(pending_reason);
        }
        fresh->post([fresh, pending] { fresh->on_disconnect(pending); });
    }

    // Return only once the I/O thread holds the run lock, so is_ready() turns
    // false together with the connection starting.
    std::promise<void> started;
    auto running = started.get_future();
    ioc_thread = std::thread([this, fresh, started = std::move(started)]() mutable {
        const std::lock_guard run_lock(ioc_mutex);
        beat();
        started.set_value();
        ioc_thread_main(std::move(fresh));
        heartbeat = NO_HEARTBEAT;
    });
    ioc_thread.detach();
    running.wait();
}

void WebSocketClient::beat()
{
    heartbeat = std::chrono::steady_clock::now().time_since_epoch().count();
}

std::optional<std::chrono::steady_clock::time_point> WebSocketClient::io_heartbeat() const
{
    const auto ticks = heartbeat.load();
    if (ticks == NO_HEARTBEAT)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void WebSocketClient::ioc_thread_main(boost::shared_ptr<Session> current)
{
    try {
        ioc.restart();
        ioc.run();
    } catch (nuvrel::exception& e) {
        e.stacktrace.push_back(IOC_THREAD);
        console::exception(e, "");
    } catch (const std::exception& e) {
        console::exception(nuvrel::exception(e.what(), IOC_THREAD), "");
    }
    finish_session(current);
    current.reset();
    // Stream timers cancelled by the session's destruction complete here.
    ioc.restart();
    ioc.poll();

    status = DISCONNECTED;
    report_down();
}

// Closes the socket of an ended session and lets its outstanding operations
// complete, so that none of them can run during a later connection.
void WebSocketClient::finish_session(const boost::shared_ptr<Session>& finished)
{
    finished->retire();
    ioc.restart();
    for (int round = 0; round < DRAIN_ROUNDS && ioc.poll() > 0; ++round) {
    }
    const std::lock_guard lock(session_mutex);
    if (session == finished)
        session.reset();
}

void WebSocketClient::report_down()
{
    log("[WebSocketClient] Connection to WebSocket Server <" + shown_host(host) + path + ":" +
        port + "> is down: " + (reason.empty() ? std::string("Normally closed") : reason));
    try {
        if (end_handler)
            end_handler(this, ending.value_or(ConnectionEnd{}));
        if (close_handler)
            close_handler(this, reason);
    } catch (const std::exception& e) {
        console::exception(nuvrel::exception(e.what(), IOC_THREAD), "");
    }
}

void WebSocketClient::disconnect(const std::string& new_reason)
{
    // Never overwrite the DISCONNECTED that an ending I/O thread may store meanwhile.
    int current = status;
    do {
        if (current == DISCONNECTED || current == DISCONNECTING)
            return;
    } while (!status.compare_exchange_weak(current, DISCONNECTING));
    log("[WebSocketClient] Disconnect procedure initiated");
    // The stream and the reason belong to the I/O thread.
    boost::shared_ptr<Session> target;
    {
        const std::lock_guard lock(session_mutex);
        target = session;
        if (!target)
            pending_reason = new_reason;
    }
    if (target)
        target->post([target, new_reason] { target->on_disconnect(new_reason); });
}

void WebSocketClient::reconnect(const std::chrono::nanoseconds& delay,
                                const std::string& new_reason)
{
    ++reconnect_threads;
    std::thread([this, delay, new_reason] {
        log("[WebSocketClient] Reconnect sequence started...");
        disconnect(new_reason);
        const auto deadline = std::chrono::steady_clock::now() + delay;
        log("[WebSocketClient] Awaiting for WebSocket client to be ready for connect...");
        while (!is_ready() && !destroying)
            std::this_thread::sleep_for(READY_POLL);
        if (const auto now = std::chrono::steady_clock::now(); now < deadline) {
            // The wait runs on the steady clock; the wall clock only names its end.
            const auto until = std::chrono::system_clock::now() + (deadline - now);
            log("[WebSocketClient] Reconnect is delayed until <" +
                commons::time_point_to_gmt_timestamp(
                    std::chrono::time_point_cast<std::chrono::nanoseconds>(until)) +
                ">...");
            while (std::chrono::steady_clock::now() < deadline && !destroying)
                std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
                    READY_POLL, deadline - std::chrono::steady_clock::now()));
        }
        if (!destroying) {
            log("[WebSocketClient] Reconnect sequence finished");
            connect();
        }
        --reconnect_threads;
    }).detach();
}

void WebSocketClient::shutdown(std::chrono::milliseconds grace)
{
    // Only an open connection has a close handshake worth waiting for.
    const bool open = status == CONNECTED;
    disconnect("");
    const auto deadline = std::chrono::steady_clock::now() + (open ? grace : grace.zero());
    while (!is_ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(SHUTDOWN_POLL);
    // The peer did not finish the close in time: end the loop ourselves.
    while (!is_ready()) {
        ioc.stop();
        std::this_thread::sleep_for(SHUTDOWN_POLL);
    }
}

bool WebSocketClient::is_disconnected() const
{
    return status == DISCONNECTED;
}

bool WebSocketClient::is_ready()
{
    if (!ioc_mutex.try_lock())
        return false;
    ioc_mutex.unlock();
    return true;
}

void WebSocketClient::wait_for_ready()
{
    while (!is_ready())
        std::this_thread::sleep_for(READY_POLL);
}

void WebSocketClient::send(const std::string& message)
{
    send(std::make_shared<const std::string>(message));
}

void WebSocketClient::send(const std::shared_ptr<const std::string>& message)
{
    if (status != CONNECTED)
        return;
    if (auto target = current_session())
        target->post([target, message] { target->on_send(message); });
}

void WebSocketClient::notify_message(const std::string& message)
{
    if (message_handler)
        message_handler(this, message);
}

boost::shared_ptr<WebSocketClient::Session> WebSocketClient::current_session()
{
    const std::lock_guard lock(session_mutex);
    return session;
}

void WebSocketClient::log(const std::string& line) const
{
    if (verbose)
        console::log(line);
}

} // namespace nuvrel::ipn
