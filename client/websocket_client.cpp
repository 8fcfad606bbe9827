#include "client/websocket_client.hpp"

#include <charconv>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

#include "client/close_reason.hpp"
#include "client/connect_race.hpp"
#include "client/proxy_tunnel.hpp"
#include "client/resolver.hpp"
#include "client/tunnel_stream.hpp"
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
// Each stage keeps its own time; the session's backstop ends a stage that has not ended this
// long after its limit, whatever became of the operation's handler.
constexpr auto BACKSTOP_GRACE = std::chrono::seconds(1);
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

// A lookup that ran out of time says so in the stage's terms; other failures in the resolver's.
std::string resolve_error_text(beast::error_code ec)
{
    const auto within = " within " + std::to_string(STAGE_TIMEOUT.count()) + " s";
    if (ec == net::error::timed_out)
        return "No answer from the name servers" + within;
    if (ec.category() == unanswered_query_category())
        return ec.message() + within;
    return ec.message();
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

// A port's text as its number, from 1 to 65535; std::invalid_argument naming `whose` port
// otherwise.
std::uint16_t parse_port(std::string_view text, const std::string& whose)
{
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 1 || value > 65535)
        throw std::invalid_argument("The port of " + whose + " must be a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

} // namespace

// One connection attempt, as in Beast's asynchronous SSL WebSocket client with one more step:
// resolve, TCP connect (a race over the addresses), the tunnel through the proxy when there is
// one, TLS handshake, WebSocket handshake, then the read loop and the write queue. Every
// handler runs on the client's I/O thread. Once the connection has ended the session is
// retired: its sockets are closed and every completion that still arrives is dropped, so
// nothing of it can touch a later connection.
class WebSocketClient::Session : public boost::enable_shared_from_this<Session> {
    WebSocketClient* client;
    // The stream's strand, kept apart for post() from other threads: the stream's own
    // executor belongs to its socket, which the winner of the connect stage replaces.
    const net::any_io_executor strand;
    Resolver resolver;
    // No permessage-deflate: the client never offers it, so an answer that turns it on is refused.
    websocket::stream<QuietTeardownStream, false> ws;
    websocket::response_type upgrade_response;
    net::steady_timer earlier_timer;
    net::steady_timer heartbeat_timer;
    // Ends the stage in progress should it outlive its limit; the stage and its title.
    net::steady_timer backstop;
    ConnectionEnd::Stage stage = ConnectionEnd::Stage::none;
    const char* stage_function = "";
    beast::flat_buffer read_buffer;
    std::string host;
    std::string path;
    std::string port;
    std::optional<Proxy> proxy;
    std::uint16_t proxy_port = 0;
    std::vector<std::string> resolved_addresses;
    // The resolve stage's end, shared by its lookups (two through a socks5:// proxy).
    std::chrono::steady_clock::time_point resolve_deadline;
    // The server as the tunnel through the proxy leads to it.
    TunnelTarget target;
    // Ends the connect stage's race early, when the session is retired during it.
    net::cancellation_signal race_cancel;
    std::vector<std::shared_ptr<const std::string>> write_queue;
    std::mutex queue_mutex;
    bool opened = false;
    bool closing = false;
    bool retired = false;

public:
    // The resolver and the stream each run on a strand of their own over the client's
    // event loop.
    explicit Session(WebSocketClient* client)
        : client(client)
        , strand(net::make_strand(client->ioc))
        , resolver(net::make_strand(client->ioc))
        , ws(strand, client->ssl_ctx)
        , earlier_timer(strand)
        , heartbeat_timer(strand)
        , backstop(strand)
    {}

    // `f`, run only while the session has not been retired: the one place that decides
    // whether a completion still counts.
    template <typename F>
    auto guarded(F&& f)
    {
        return [self = shared_from_this(), f = std::forward<F>(f)](auto&&... args) mutable {
            if (!self->retired)
                f(std::forward<decltype(args)>(args)...);
        };
    }

    // The completion handler that goes on with `step`.
    template <typename... Args>
    auto next(void (Session::*step)(Args...))
    {
        return guarded(
            [this, step](auto&&... args) { (this->*step)(std::forward<decltype(args)>(args)...); });
    }

    template <typename F>
    void post(F&& f)
    {
        net::post(strand, guarded(std::forward<F>(f)));
    }

    beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(ws); }

    void run()
    {
        host = client->host;
        path = client->path;
        port = client->port;
        proxy = client->proxy;
        proxy_port = client->proxy_port;
        resolved_addresses = client->resolved_addresses;
        target.host = host;
        target.port = client->port_number;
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
        resolve_deadline = std::chrono::steady_clock::now() + STAGE_TIMEOUT;
        begin_stage(ConnectionEnd::Stage::resolve, "on_resolve");
        resolve_next();
    }

    // The resolve stage: the host to connect to, the server's or the proxy's; through a
    // socks5:// proxy the server's host first, as the proxy is given its address.
    void resolve_next()
    {
        if (proxy && !server_address_needed())
            resolve(proxy->host, proxy_port);
        else
            resolve(host, target.port);
    }

    bool server_address_needed() const
    {
        return proxy && proxy->scheme == Proxy::Scheme::socks5 && !target.address;
    }

    // The resolve stage's one lookup, completing in on_resolve: `name`, or the addresses given
    // for the server's host instead.
    void resolve(const std::string& name, std::uint16_t port_number)
    {
        if (name != host || resolved_addresses.empty())
            return resolver.async_resolve(
                name, std::to_string(port_number),
                std::max(resolve_deadline - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero()),
                next(&Session::on_resolve));
        std::vector<tcp::endpoint> endpoints;
        beast::error_code ec;
        for (const auto& address : resolved_addresses) {
            const auto ip = net::ip::make_address(address, ec);
            if (ec)
                break;
            endpoints.emplace_back(ip, port_number);
        }
        const auto results =
            ec ? tcp::resolver::results_type{}
               : tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), name,
                                                     std::to_string(port_number));
        post([this, ec, results] { on_resolve(ec, results); });
    }

    void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results)
    {
        if (ec)
            return fail_stage(resolve_error_text(ec), ConnectionEnd::Stage::resolve, "on_resolve");
        if (server_address_needed()) {
            target.address = results.begin()->endpoint().address();
            return resolve_next();
        }

        client->log("[WebSocketClient] Hostname resolved");
        client->log("[WebSocketClient] Connecting to server...");
        begin_stage(ConnectionEnd::Stage::connect, "on_connect");
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results)
            endpoints.push_back(entry.endpoint());
        async_connect_race(
            strand, std::move(endpoints), STAGE_TIMEOUT,
            net::bind_cancellation_slot(race_cancel.slot(), next(&Session::on_connect)));
    }

    void on_connect(const std::string& error, tcp::socket socket)
    {
        if (!error.empty())
            return fail_stage(error, ConnectionEnd::Stage::connect, "on_connect");

        client->log("[WebSocketClient] Connected to server");
        tcp_layer().socket() = std::move(socket);
        tcp_layer().expires_after(STAGE_TIMEOUT);
        if (!proxy)
            return start_tls();
        client->log("[WebSocketClient] Opening a tunnel through proxy <" + proxy->shown() + ">...");
        begin_stage(ConnectionEnd::Stage::proxy, "on_proxy_handshake");
        async_open_tunnel(ws.next_layer().next_layer(), client->ssl_ctx, *proxy, target,
                          STAGE_TIMEOUT, next(&Session::on_tunnel));
    }

    void on_tunnel(const std::string& error)
    {
        // The proxy stage's failures are titled as its handshake.
        if (!error.empty())
            return fail_stage(error, ConnectionEnd::Stage::proxy, "on_proxy_handshake");

        client->log("[WebSocketClient] Tunnel through proxy is open");
        tcp_layer().expires_after(STAGE_TIMEOUT);
        start_tls();
    }

    void start_tls()
    {
        client->log("[WebSocketClient] Performing SSL handshake...");
        begin_stage(ConnectionEnd::Stage::tls, "on_ssl_handshake");
        ws.next_layer().async_handshake(ssl::stream_base::client, next(&Session::on_ssl_handshake));
    }

    void on_ssl_handshake(beast::error_code ec)
    {
        if (ec)
            return fail_stage(ec, ConnectionEnd::Stage::tls, "on_ssl_handshake");

        client->log("[WebSocketClient] SSL Handshake is done");
        // From here on the WebSocket layer keeps its own time.
        tcp_layer().expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = STAGE_TIMEOUT;
        timeouts.idle_timeout = IDLE_TIMEOUT;
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);

        client->log("[WebSocketClient] Performing WebSocket handshake...");
        begin_stage(ConnectionEnd::Stage::websocket, "on_websocket_handshake");
        // An empty request target is not valid HTTP; the root stands for it.
        ws.async_handshake(upgrade_response, host_header(), path.empty() ? "/" : path,
                           next(&Session::on_websocket_handshake));
    }

    void on_websocket_handshake(beast::error_code ec)
    {
        backstop.cancel();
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
            // Its own call may not have reached this loop yet; its reason has.
            client->take_disconnect_reason();
            closing = true;
            ws.async_close(websocket::close_code::normal, next(&Session::on_close));
            return;
        }
        client->log("[WebSocketClient] Connection to WebSocket Server <" +
                    shown_host(client->host) + client->path + "> at port <" + client->port +
                    "> established successfully");
        if (client->open_handler)
            client->open_handler(client);
        arm_earlier_timer();
        do_read();
    }

    void do_read() { ws.async_read(read_buffer, next(&Session::on_read)); }

    void on_read(beast::error_code ec, std::size_t)
    {
        if (ec) {
            // During our own close the read ends as part of it; on_close reports.
            if (closing)
                return;
            if (ec == websocket::error::closed && client->reason.empty()) {
                client->reason = server_close_reason(
                    ws.reason().code, {ws.reason().reason.data(), ws.reason().reason.size()});
                client->log(client->reason == "Normally closed by server"
                                ? "[WebSocketClient] Reading failed: connection is normally closed "
                                  "by server"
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

    void on_send(const std::shared_ptr<const std::string>& message)
    {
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

    void do_write()
    {
        const std::lock_guard lock(queue_mutex);
        if (write_queue.empty())
            return;
        ws.text(true);
        ws.async_write(net::buffer(*write_queue.front()), next(&Session::on_write));
    }

    void on_write(beast::error_code ec, std::size_t)
    {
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

    void on_disconnect(const std::string& new_reason)
    {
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
        ws.async_close(websocket::close_code::normal, next(&Session::on_close));
    }

    void on_close(beast::error_code ec)
    {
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

    void arm_earlier_timer()
    {
        earlier_timer.expires_after(EARLIER_TIMER_PERIOD);
        earlier_timer.async_wait(next(&Session::on_earlier_timer));
    }

    void on_earlier_timer(beast::error_code ec)
    {
        if (ec || !ws.is_open())
            return;
        arm_earlier_timer();
    }

    // A stage starts: its backstop runs from now.
    void begin_stage(ConnectionEnd::Stage next_stage, const char* function)
    {
        stage = next_stage;
        stage_function = function;
        backstop.expires_after(STAGE_TIMEOUT + BACKSTOP_GRACE);
        backstop.async_wait(next(&Session::on_backstop));
    }

    void on_backstop(beast::error_code ec)
    {
        if (ec || opened)
            return;
        const auto within = " within " + std::to_string(STAGE_TIMEOUT.count()) + " s";
        fail_stage(stage == ConnectionEnd::Stage::resolve
                       ? resolve_error_text(net::error::timed_out)
                       : std::string("The stage did not end") + within,
                   stage, stage_function);
    }

    void arm_heartbeat_timer()
    {
        heartbeat_timer.expires_after(HEARTBEAT_PERIOD);
        heartbeat_timer.async_wait(next(&Session::on_heartbeat_timer));
    }

    void on_heartbeat_timer(beast::error_code ec)
    {
        if (ec)
            return;
        client->beat();
        arm_heartbeat_timer();
    }

    void fail_stage(beast::error_code ec, ConnectionEnd::Stage stage, const char* function)
    {
        fail_stage(ec.message(), stage, function);
    }

    void fail_stage(const std::string& message, ConnectionEnd::Stage stage, const char* function)
    {
        console::error(message, error_title(function));
        client->reason = message;
        ended_by(ConnectionEnd::Cause::stage_failure, stage);
        end();
    }

    void fail_transfer(beast::error_code ec, ConnectionEnd::Stage stage, const char* function)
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

    void report_upgrade()
    {
        if (!client->upgrade_handler)
            return;
        UpgradeResponse answer;
        answer.status = static_cast<int>(upgrade_response.result_int());
        for (const auto& field : upgrade_response)
            answer.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        client->upgrade_handler(client, answer);
    }

    void ended_by(ConnectionEnd::Cause cause,
                  ConnectionEnd::Stage stage = ConnectionEnd::Stage::none)
    {
        if (!client->ending)
            client->ending = ConnectionEnd{cause, stage};
    }

    // The connection is over: let the I/O thread finish now rather than when the
    // last timer of the stream runs out.
    void end() { client->ioc.stop(); }

    std::string host_header() const { return shown_host(host) + ":" + port; }

    // Ends this session for good; called on the I/O thread once its loop has stopped.
    void retire()
    {
        retired = true;
        resolver.cancel();
        earlier_timer.cancel();
        heartbeat_timer.cancel();
        backstop.cancel();
        race_cancel.emit(net::cancellation_type::terminal);
        tcp_layer().close();
    }
};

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
    std::string new_port = url.port().empty() ? "443" : std::string(url.port());
    port_number = parse_port(new_port, "the server address");
    port = std::move(new_port);
    // An IP address is a host as well: the name getter leaves those out.
    host = url.encoded_host_address();
    path = url.encoded_path();
}

void WebSocketClient::set_proxy(std::optional<Proxy> new_proxy)
{
    if (new_proxy)
        proxy_port = parse_port(new_proxy->port, "the proxy");
    proxy = std::move(new_proxy);
}

void WebSocketClient::set_resolved_addresses(std::vector<std::string> addresses)
{
    resolved_addresses = std::move(addresses);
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

    boost::shared_ptr<Session> fresh;
    std::future<void> running;
    const char* starting = "set up the connection";
    try {
        fresh = boost::make_shared<Session>(this);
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
        auto started = std::make_shared<std::promise<void>>();
        running = started->get_future();
        std::function<void()> routine = [this, fresh, started]() mutable {
            const std::lock_guard run_lock(ioc_mutex);
            beat();
            started->set_value();
            ioc_thread_main(std::move(fresh));
            heartbeat = NO_HEARTBEAT;
        };
        starting = "start the I/O thread";
        ioc_thread = io_thread_starter ? io_thread_starter(std::move(routine))
                                       : std::thread(std::move(routine));
        if (!ioc_thread.joinable())
            throw std::logic_error("no thread was started");
        ioc_thread.detach();
    } catch (const std::exception& e) {
        return fail_start(fresh, std::string("Could not ") + starting + ": " + e.what());
    } catch (...) {
        return fail_start(fresh, std::string("Could not ") + starting + ": unknown error");
    }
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
    std::optional<std::string> thrown;
    try {
        ioc.restart();
        ioc.run();
    } catch (nuvrel::exception& e) {
        e.stacktrace.push_back(IOC_THREAD);
        console::exception(e, "");
        thrown = e.what();
    } catch (const std::exception& e) {
        console::exception(nuvrel::exception(e.what(), IOC_THREAD), "");
        thrown = e.what();
    }
    // Nothing else had ended the attempt: the exception did, and the reason says so.
    if (thrown && !ending) {
        reason = "Ended by an unhandled exception: " + commons::printable(*thrown);
        ending = ConnectionEnd{ConnectionEnd::Cause::exception};
    }
    // shutdown() stopped the loop before the session heard of the disconnect: the attempt
    // was abandoned all the same.
    if (!ending && status == DISCONNECTING) {
        take_disconnect_reason();
        if (reason.empty())
            reason = "Normally closed by client";
        ending = ConnectionEnd{ConnectionEnd::Cause::client_stop};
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

// The attempt could not start (no thread, no memory): it ends here, on the caller's thread,
// as its I/O thread would have ended it after a failed stage.
void WebSocketClient::fail_start(const boost::shared_ptr<Session>& unstarted,
                                 const std::string& message)
{
    const std::lock_guard run_lock(ioc_mutex);
    if (unstarted)
        finish_session(unstarted);
    {
        const std::lock_guard lock(session_mutex);
        pending_reason.clear();
    }
    console::error(message, error_title("connect"));
    if (!ending) {
        reason = message;
        ending = ConnectionEnd{ConnectionEnd::Cause::stage_failure, ConnectionEnd::Stage::start};
    }
    status = DISCONNECTED;
    report_down();
}

void WebSocketClient::disconnect(const std::string& new_reason)
{
    // The stream and the reason belong to the I/O thread. The reason is left for it
    // under the same lock as the change of status, so that an I/O thread that sees
    // DISCONNECTING before on_disconnect runs (its own close done first) finds it.
    boost::shared_ptr<Session> target;
    {
        const std::lock_guard lock(session_mutex);
        // Never overwrite the DISCONNECTED that an ending I/O thread may store meanwhile.
        int current = status;
        do {
            if (current == DISCONNECTED || current == DISCONNECTING)
                return;
        } while (!status.compare_exchange_weak(current, DISCONNECTING));
        pending_reason = new_reason;
        target = session;
    }
    log("[WebSocketClient] Disconnect procedure initiated");
    if (target)
        target->post([target, new_reason] { target->on_disconnect(new_reason); });
}

void WebSocketClient::reconnect(const std::chrono::nanoseconds& delay,
                                const std::string& new_reason)
{
    // Counted before it starts, so that the destructor waits for it; uncounted when it cannot.
    ++reconnect_threads;
    std::thread sequence;
    try {
        sequence = std::thread([this, delay, new_reason] {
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
        });
    } catch (...) {
        --reconnect_threads;
        throw;
    }
    sequence.detach();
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

// Called on the I/O thread once it has seen DISCONNECTING: the reason given to that
// disconnect(), when there was one (an empty one leaves the stored text alone).
void WebSocketClient::take_disconnect_reason()
{
    const std::lock_guard lock(session_mutex);
    if (!pending_reason.empty())
        reason = pending_reason;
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
