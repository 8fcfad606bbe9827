#include "client/websocket_client.hpp"

#include <future>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/smart_ptr/enable_shared_from_this.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/url/url.hpp>

#include "client/address_race.hpp"
#include "client/resolver.hpp"
#include "commons/commons.hpp"
#include "commons/exception.hpp"
#include "console/console.hpp"

namespace nuvrel::ipn {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = beast::http;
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

// A lookup that ran out of time says so in the stage's terms; other failures in the resolver's.
std::string resolve_error_text(beast::error_code ec)
{
    if (ec == net::error::timed_out)
        return "No answer from the name servers within " + std::to_string(STAGE_TIMEOUT.count()) +
               " s";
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

} // namespace

// What the server's TLS runs over: the TCP stream itself, or TLS to an HTTPS proxy over it
// once a tunnel through such a proxy needs one. Reads and writes go to whichever is in use;
// next_layer() is the TCP stream either way, so that timeouts and closing reach the socket.
class TunnelStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;
    using lowest_layer_type = beast::tcp_stream::socket_type; // ssl::stream asks for it
    using proxy_tls_type = ssl::stream<beast::tcp_stream&>;

    template <class Executor>
    explicit TunnelStream(Executor&& executor) : tcp(std::forward<Executor>(executor))
    {}

    executor_type get_executor() noexcept { return tcp.get_executor(); }
    next_layer_type& next_layer() noexcept { return tcp; }
    lowest_layer_type& lowest_layer() noexcept { return tcp.socket(); }

    // From here on reads and writes go through TLS with the proxy.
    proxy_tls_type& use_proxy_tls(ssl::context& context)
    {
        proxy_tls.emplace(tcp, context);
        return *proxy_tls;
    }
    proxy_tls_type* tls() noexcept { return proxy_tls ? &*proxy_tls : nullptr; }

    // Straight to the TCP stream, or, through the proxy's TLS, with the handler's type erased:
    // the proxy's TLS is then made once rather than once for every operation that reads or
    // writes, and a direct connection pays nothing for it.
    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler)
    {
        return net::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
            [this](auto&& h, const MutableBufferSequence& b) {
                if (proxy_tls)
                    proxy_tls->async_read_some(first_buffer<net::mutable_buffer>(b),
                                               erased(std::forward<decltype(h)>(h)));
                else
                    tcp.async_read_some(b, std::forward<decltype(h)>(h));
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler)
    {
        return net::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
            [this](auto&& h, const ConstBufferSequence& b) {
                if (proxy_tls)
                    proxy_tls->async_write_some(first_buffer<net::const_buffer>(b),
                                                erased(std::forward<decltype(h)>(h)));
                else
                    tcp.async_write_some(b, std::forward<decltype(h)>(h));
            },
            handler, buffers);
    }

private:
    // The handler, type-erased, completes on the stream's executor (the session's strand,
    // where every handler of the session runs).
    template <class Handler>
    auto erased(Handler&& handler)
    {
        return net::bind_executor(tcp.get_executor(),
                                  net::any_completion_handler<void(beast::error_code, std::size_t)>(
                                      std::forward<Handler>(handler)));
    }

    // A read or write may take fewer bytes than offered: the first buffer that is not empty
    // is enough.
    template <class Buffer, class BufferSequence>
    static Buffer first_buffer(const BufferSequence& buffers)
    {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it)
            if (Buffer buffer(*it); buffer.size() != 0)
                return buffer;
        return Buffer();
    }

    beast::tcp_stream tcp;
    std::optional<proxy_tls_type> proxy_tls;
};

// The WebSocket teardown under the server's TLS: TLS with the proxy ends too, where there is one.
template <class TeardownHandler>
void async_teardown(beast::role_type role, TunnelStream& stream, TeardownHandler&& handler)
{
    if (auto* tls = stream.tls())
        return beast::async_teardown(role, *tls, std::forward<TeardownHandler>(handler));
    beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

// TLS over TCP whose WebSocket teardown completes without an error of its own. The
// teardown follows a close frame: whatever started the close (a close from the server, a
// protocol error found by the read) is the outcome worth reporting, and a TLS shutdown that
// fails on the peer's late data would hide it.
class QuietTeardownStream : public ssl::stream<TunnelStream> {
public:
    using ssl::stream<TunnelStream>::stream;
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, QuietTeardownStream& stream, TeardownHandler&& handler)
{
    auto executor = net::get_associated_executor(handler, stream.get_executor());
    beast::async_teardown(role, static_cast<ssl::stream<TunnelStream>&>(stream),
                          net::bind_executor(executor, [handler = std::forward<TeardownHandler>(
                                                            handler)](beast::error_code) mutable {
                              handler(beast::error_code{});
                          }));
}

// One connection attempt: resolve, TCP connect (a race over the addresses), the tunnel
// through the proxy when there is one, TLS handshake, WebSocket handshake, then the read
// loop and the write queue. Every handler runs on the client's I/O thread. Once the
// connection has ended the session is retired: its sockets are closed and every handler
// that still arrives returns at once, so nothing of it can touch a later connection.
class WebSocketClient::Session : public boost::enable_shared_from_this<Session> {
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
        , race_timer(strand)
    {}

    void run();
    void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results);
    void on_race_timer(beast::error_code ec);
    void on_attempt_connect(std::size_t index, beast::error_code ec);
    void on_connect(const std::string& error);
    void on_proxy_tls_handshake(beast::error_code ec);
    void on_proxy_request_written(beast::error_code ec, std::size_t bytes);
    void on_proxy_handshake(beast::error_code ec, std::size_t bytes);
    void on_socks_resolve(beast::error_code ec, const tcp::resolver::results_type& results);
    void on_socks_method(beast::error_code ec, std::size_t bytes);
    void on_socks_password(beast::error_code ec, std::size_t bytes);
    void on_socks_reply(beast::error_code ec, std::size_t bytes);
    void on_socks_bound(beast::error_code ec, std::size_t bytes);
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
        net::post(strand, std::forward<F>(f));
    }

private:
    using Step = void (Session::*)(beast::error_code, std::size_t);

    void resolve(const std::string& name, const std::string& service,
                 void (Session::*next)(beast::error_code, const tcp::resolver::results_type&));
    void start_race(const std::vector<tcp::endpoint>& endpoints);
    void advance_race();
    void finish_race();
    void open_tunnel();
    void request_tunnel();
    void socks_step(socks5::Bytes request, std::size_t answer, Step next);
    void socks_connect();
    void fail_proxy(beast::error_code ec, const std::string& doing);
    void fail_proxy(const std::string& message);
    void tunnel_open();
    void start_tls();
    TunnelStream& tunnel() { return ws.next_layer().next_layer(); }
    std::string target() const { return host_and_port(host, port); }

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
    // The stream's strand, kept apart for post() from other threads: the stream's own
    // executor belongs to its socket, which the winner of the connect stage replaces.
    const net::any_io_executor strand;
    Resolver resolver;
    // No permessage-deflate: the client never offers it, so an answer that turns it on is refused.
    websocket::stream<QuietTeardownStream, false> ws;
    websocket::response_type upgrade_response;
    net::steady_timer earlier_timer;
    net::steady_timer heartbeat_timer;
    beast::flat_buffer read_buffer;
    std::string host;
    std::string path;
    std::string port;
    std::optional<Proxy> proxy;
    std::vector<std::string> resolved_addresses;
    // The connect stage: one socket per address tried, the race's decisions, and one timer
    // for its next start or its time limit.
    std::vector<tcp::endpoint> candidates;
    std::vector<std::optional<tcp::socket>> attempts;
    std::optional<AddressRace> race;
    bool race_decided = false;
    net::steady_timer race_timer;
    // The proxy stage: HTTP CONNECT's request and answer, or SOCKS5's messages.
    http::request<http::empty_body> proxy_request;
    std::optional<http::response_parser<http::empty_body>> proxy_answer;
    beast::flat_buffer proxy_buffer;
    socks5::Bytes socks_address; // socks5: the server's address, as the client resolved it
    socks5::Bytes socks_out;
    socks5::Bytes socks_in;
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
    proxy = client->proxy;
    resolved_addresses = client->resolved_addresses;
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
    if (proxy)
        resolve(proxy->host, proxy->port, &Session::on_resolve);
    else
        resolve(host, port, &Session::on_resolve);
}

// Resolves `name`, or takes the addresses given for the server's host instead.
void WebSocketClient::Session::resolve(const std::string& name, const std::string& service,
                                       void (Session::*next)(beast::error_code,
                                                             const tcp::resolver::results_type&))
{
    if (name != host || resolved_addresses.empty())
        return resolver.async_resolve(name, service, STAGE_TIMEOUT,
                                      beast::bind_front_handler(next, shared_from_this()));
    std::vector<tcp::endpoint> endpoints;
    beast::error_code ec;
    for (const auto& address : resolved_addresses) {
        const auto ip = net::ip::make_address(address, ec);
        if (ec)
            break;
        endpoints.emplace_back(ip, static_cast<unsigned short>(std::stoi(service)));
    }
    const auto results =
        ec ? tcp::resolver::results_type{}
           : tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), name, service);
    post([self = shared_from_this(), next, ec, results] { ((*self).*next)(ec, results); });
}

void WebSocketClient::Session::on_resolve(beast::error_code ec,
                                          const tcp::resolver::results_type& results)
{
    if (retired)
        return;
    if (ec)
        return fail_stage(resolve_error_text(ec), ConnectionEnd::Stage::resolve, "on_resolve");

    client->log("[WebSocketClient] Hostname resolved");
    client->log("[WebSocketClient] Connecting to server...");
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    start_race(endpoints);
}

void WebSocketClient::Session::start_race(const std::vector<tcp::endpoint>& endpoints)
{
    std::vector<bool> is_v6;
    for (const auto& endpoint : endpoints)
        is_v6.push_back(endpoint.address().is_v6());
    std::vector<std::string> shown;
    for (const auto index : interleaved_order(is_v6)) {
        const auto& endpoint = endpoints[index];
        candidates.push_back(endpoint);
        shown.push_back(
            host_and_port(endpoint.address().to_string(), std::to_string(endpoint.port())));
    }
    attempts.resize(candidates.size());
    race.emplace(std::move(shown), AddressRace::clock::now(), STAGE_TIMEOUT);
    advance_race();
}

// Starts the attempts that are due, and ends the race once it is decided.
void WebSocketClient::Session::advance_race()
{
    const auto now = AddressRace::clock::now();
    while (const auto index = race->due(now)) {
        auto& socket = attempts[*index].emplace(strand);
        socket.async_connect(
            candidates[*index],
            beast::bind_front_handler(&Session::on_attempt_connect, shared_from_this(), *index));
    }
    if (race->over(now))
        return finish_race();
    race_timer.expires_at(race->wake_at());
    race_timer.async_wait(beast::bind_front_handler(&Session::on_race_timer, shared_from_this()));
}

void WebSocketClient::Session::on_race_timer(beast::error_code ec)
{
    if (retired || race_decided || ec)
        return;
    advance_race();
}

void WebSocketClient::Session::on_attempt_connect(std::size_t index, beast::error_code ec)
{
    if (retired || race_decided)
        return;
    if (ec) {
        race->failed(index, ec.message());
        attempts[index].reset();
        return advance_race();
    }
    race->connected(index);
    finish_race();
}

// The losers are closed; the winner's socket becomes the stream's.
void WebSocketClient::Session::finish_race()
{
    race_decided = true;
    race_timer.cancel();
    for (const auto index : race->running()) {
        beast::error_code ignored;
        attempts[index]->close(ignored);
    }
    const auto winner = race->winner();
    if (!winner)
        return on_connect(race->error_text());
    beast::get_lowest_layer(ws).socket() = std::move(*attempts[*winner]);
    on_connect({});
}

void WebSocketClient::Session::on_connect(const std::string& error)
{
    if (!error.empty())
        return fail_stage(error, ConnectionEnd::Stage::connect, "on_connect");

    client->log("[WebSocketClient] Connected to server");
    beast::get_lowest_layer(ws).expires_after(STAGE_TIMEOUT);
    if (proxy)
        return open_tunnel();
    start_tls();
}

// ---- The tunnel through a proxy ----

void WebSocketClient::Session::open_tunnel()
{
    client->log("[WebSocketClient] Opening a tunnel through proxy <" + proxy->shown() + ">...");
    if (proxy->scheme != Proxy::Scheme::https)
        return request_tunnel();
    // The proxy's certificate and name are checked as the server's are.
    auto& tls = tunnel().use_proxy_tls(client->ssl_ctx);
    if (!SSL_set_tlsext_host_name(tls.native_handle(), proxy->host.c_str())) {
        const beast::error_code ec(static_cast<int>(::ERR_get_error()),
                                   net::error::get_ssl_category());
        return fail_proxy(ec, "TLS with");
    }
    tls.set_verify_callback(ssl::host_name_verification(proxy->host));
    tls.async_handshake(
        ssl::stream_base::client,
        beast::bind_front_handler(&Session::on_proxy_tls_handshake, shared_from_this()));
}

void WebSocketClient::Session::on_proxy_tls_handshake(beast::error_code ec)
{
    if (retired)
        return;
    if (ec)
        return fail_proxy(ec, "TLS with");
    request_tunnel();
}

void WebSocketClient::Session::request_tunnel()
{
    switch (proxy->scheme) {
    case Proxy::Scheme::http:
    case Proxy::Scheme::https:
        // The server's name, so that the proxy resolves it.
        proxy_request.method(http::verb::connect);
        proxy_request.target(target());
        proxy_request.version(11);
        proxy_request.set(http::field::host, target());
        if (proxy->has_credentials())
            proxy_request.set(http::field::proxy_authorization,
                              basic_authorization(proxy->user, proxy->password));
        return http::async_write(
            tunnel(), proxy_request,
            beast::bind_front_handler(&Session::on_proxy_request_written, shared_from_this()));
    case Proxy::Scheme::socks5:
        // The client resolves the server's name and sends its first address.
        return resolve(host, port, &Session::on_socks_resolve);
    case Proxy::Scheme::socks5h:
        return socks_step(socks5::greeting(*proxy), 2, &Session::on_socks_method);
    }
}

void WebSocketClient::Session::on_proxy_request_written(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec)
        return fail_proxy(ec, "Writing to");
    // An answer to CONNECT has no body: the tunnel starts right after its header.
    proxy_answer.emplace();
    proxy_answer->skip(true);
    http::async_read(tunnel(), proxy_buffer, *proxy_answer,
                     beast::bind_front_handler(&Session::on_proxy_handshake, shared_from_this()));
}

void WebSocketClient::Session::on_proxy_handshake(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec)
        return fail_proxy(ec, "Reading the answer of");
    const auto& answer = proxy_answer->get();
    if (answer.result_int() / 100 != 2)
        return fail_proxy(connect_refusal(*proxy, target(), static_cast<int>(answer.result_int()),
                                          commons::printable(std::string(answer.reason()))));
    if (proxy_buffer.size() != 0)
        return fail_proxy("The proxy " + proxy->shown() + " sent data before the tunnel was open");
    tunnel_open();
}

void WebSocketClient::Session::on_socks_resolve(beast::error_code ec,
                                                const tcp::resolver::results_type& results)
{
    if (retired)
        return;
    if (ec)
        return fail_stage(resolve_error_text(ec), ConnectionEnd::Stage::resolve, "on_resolve");
    const auto address = results.begin()->endpoint().address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        socks_address.assign(bytes.begin(), bytes.end());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        socks_address.assign(bytes.begin(), bytes.end());
    }
    socks_step(socks5::greeting(*proxy), 2, &Session::on_socks_method);
}

// Writes `request` (unless empty), then reads `answer` bytes into socks_in, then `next`.
void WebSocketClient::Session::socks_step(socks5::Bytes request, std::size_t answer, Step next)
{
    auto read = [self = shared_from_this(), answer, next](beast::error_code ec, std::size_t) {
        if (self->retired)
            return;
        if (ec)
            return self->fail_proxy(ec, "Writing to");
        self->socks_in.assign(answer, 0);
        net::async_read(self->tunnel(), net::buffer(self->socks_in),
                        beast::bind_front_handler(next, self));
    };
    if (request.empty())
        return read({}, 0);
    socks_out = std::move(request);
    net::async_write(tunnel(), net::buffer(socks_out), std::move(read));
}

void WebSocketClient::Session::on_socks_method(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec)
        return fail_proxy(ec, "Reading the answer of");
    if (const auto problem = socks5::method_problem(*proxy, socks_in))
        return fail_proxy(*problem);
    if (socks5::password_chosen(socks_in))
        return socks_step(socks5::password_request(*proxy), 2, &Session::on_socks_password);
    socks_connect();
}

void WebSocketClient::Session::on_socks_password(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec)
        return fail_proxy(ec, "Reading the answer of");
    if (const auto problem = socks5::password_problem(*proxy, socks_in))
        return fail_proxy(*problem);
    socks_connect();
}

void WebSocketClient::Session::socks_connect()
{
    const auto number = static_cast<std::uint16_t>(std::stoi(port));
    socks_step(proxy->scheme == Proxy::Scheme::socks5h
                   ? socks5::connect_to_name(host, number)
                   : socks5::connect_to_address(socks_address, number),
               socks5::REPLY_HEAD, &Session::on_socks_reply);
}

void WebSocketClient::Session::on_socks_reply(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec)
        return fail_proxy(ec, "Reading the answer of");
    if (const auto problem = socks5::reply_problem(*proxy, target(), socks_in))
        return fail_proxy(*problem);
    const auto rest = socks5::reply_rest(socks_in);
    if (!rest)
        return fail_proxy("The proxy " + proxy->shown() + " does not answer as a SOCKS5 proxy");
    socks_step({}, *rest, &Session::on_socks_bound);
}

// The rest of the reply: the address that the proxy bound, which is not needed.
void WebSocketClient::Session::on_socks_bound(beast::error_code ec, std::size_t)
{
    if (retired)
        return;
    if (ec)
        return fail_proxy(ec, "Reading the answer of");
    tunnel_open();
}

void WebSocketClient::Session::fail_proxy(beast::error_code ec, const std::string& doing)
{
    if (ec == beast::error::timeout)
        return fail_proxy("The proxy " + proxy->shown() + " did not open the tunnel within " +
                          std::to_string(STAGE_TIMEOUT.count()) + " s");
    fail_proxy(doing + " the proxy " + proxy->shown() + " failed: " + ec.message());
}

void WebSocketClient::Session::fail_proxy(const std::string& message)
{
    fail_stage(message, ConnectionEnd::Stage::proxy, "on_proxy_handshake");
}

void WebSocketClient::Session::tunnel_open()
{
    client->log("[WebSocketClient] Tunnel through proxy is open");
    beast::get_lowest_layer(ws).expires_after(STAGE_TIMEOUT);
    start_tls();
}

// ---- TLS and the WebSocket upgrade with the server ----

void WebSocketClient::Session::start_tls()
{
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
    race_timer.cancel();
    for (auto& attempt : attempts)
        if (attempt) {
            beast::error_code ignored;
            attempt->close(ignored);
        }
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

void WebSocketClient::set_proxy(std::optional<Proxy> new_proxy)
{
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
    // shutdown() stopped the loop before the session heard of the disconnect: the attempt
    // was abandoned all the same.
    if (!ending && status == DISCONNECTING) {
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
