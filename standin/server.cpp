#include "standin/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace nuvrel::standin {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// Generous: a stalled handshake is the client's to time out, not the server's.
constexpr auto handshake_time_limit = std::chrono::seconds(30);
// Large enough for every message a test sends.
constexpr std::size_t read_message_limit = 64 * 1024 * 1024;
// Beast's default read_message_max (stream_impl.hpp: rd_msg_max = 16 * 1024 * 1024).
constexpr std::size_t beast_default_read_limit = 16 * 1024 * 1024;
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);

void report(const std::string& text)
{
    std::cerr << "[stand-in server] " << text << std::endl;
}

// Hooks belong to the test or the exchange; a throwing hook must not take the server down.
template <class Hook, class... Args>
void call_hook(const Hook& hook, Args&&... args)
{
    if (!hook)
        return;
    try {
        hook(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        report(std::string("a hook threw: ") + e.what());
    } catch (...) {
        report("a hook threw a non-standard exception");
    }
}

// Message i of a flood: the prefix, the number i, then 'x' up to `size` bytes.
std::string flood_message(const std::string& prefix, std::size_t index, std::size_t size)
{
    std::string text = prefix + std::to_string(index);
    text.resize(size, 'x');
    return text;
}

void load_identity(ssl::context& context, const Pem& identity)
{
    context.set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
    context.use_certificate_chain(net::buffer(identity.certificate));
    context.use_private_key(net::buffer(identity.private_key), ssl::context::pem);
}

} // namespace

//------------------------------------------------------------------------------

struct Server::Impl {
    Impl(const TestPki& pki, const Options& options, Hooks hooks);

    void listen();
    void run_io();
    void do_accept();
    void on_accept(error_code ec, tcp::socket socket);
    ssl::context& context_for(Fault fault);

    // Runs `action` on the I/O thread for every connection that is not over yet.
    template <class Action>
    void for_each_session(Action action);

    // Record keeping, from the I/O thread; every change wakes wait_for.
    int add_record();
    template <class Change>
    void update(int id, Change&& change);
    void finish(int id, const std::string& error);

    const Options options;
    const Hooks hooks; // read on the I/O thread without a lock: fixed before it starts
    net::io_context ioc{1};
    ssl::context tls13{ssl::context::tlsv13_server};
    ssl::context tls12{ssl::context::tlsv12_server};
    ssl::context untrusted{ssl::context::tlsv13_server};
    ssl::context wrong_name{ssl::context::tlsv13_server};
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_retry{ioc};
    std::atomic<Fault> fault;
    unsigned short port = 0;

    // Every connection that is not over, by id; touched on the I/O thread only.
    std::map<int, std::shared_ptr<detail::Session>> live;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::uint64_t version = 0;             // guarded by mutex, bumped on every change
    std::vector<ConnectionRecord> records; // guarded by mutex, indexed by id

    std::thread thread;
};

//------------------------------------------------------------------------------

namespace detail {

// One accepted connection, from the TLS handshake to its end. Beast-style: each step
// is an on_* completion handler, and every failure goes to end().
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server::Impl& server, int id, Fault fault, tcp::socket&& socket, ssl::context& context)
        : server_(server)
        , id_(id)
        , fault_(fault)
        , ws_(std::move(socket), context)
    {}

    // Posts `action` to the I/O thread if the session still exists.
    template <class Action>
    static void post(const std::weak_ptr<Session>& weak, Action action)
    {
        if (auto session = weak.lock())
            net::post(session->ws_.get_executor(),
                      [session, action = std::move(action)]() mutable { action(*session); });
    }

    void run()
    {
        if (fault_ == Fault::stall_before_tls)
            return hold();

        beast::get_lowest_layer(ws_).expires_after(handshake_time_limit);
        ws_.next_layer().async_handshake(
            ssl::stream_base::server,
            beast::bind_front_handler(&Session::on_tls_handshake, shared_from_this()));
    }

    ConnectionRecord record() const
    {
        const std::lock_guard lock(server_.mutex);
        return server_.records.at(static_cast<std::size_t>(id_));
    }

    // Runs a server-wide action now, or right after the WebSocket handshake when the
    // server is still finishing it: the client may already have seen it succeed.
    void act(std::function<void(Session&)> action)
    {
        if (state_ == State::accepting)
            deferred_.push_back(std::move(action));
        else
            action(*this);
    }

    // Actions; they run on the I/O thread.

    void send(std::string data, bool binary)
    {
        if (state_ != State::open)
            return;
        queue_.push_back(Outgoing{std::move(data), binary, 0, 0, 0});
        do_write();
    }

    void send_raw(std::string bytes)
    {
        if (state_ != State::open || writing_)
            return;
        writing_ = true;
        outgoing_ = std::move(bytes);
        net::async_write(ws_.next_layer(), net::buffer(outgoing_),
                         beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void flood(std::size_t count, std::size_t size, const std::string& prefix)
    {
        if (state_ != State::open || count == 0)
            return;
        queue_.push_back(Outgoing{prefix, false, count, 0, size});
        do_write();
    }

    void close(int code, std::string reason)
    {
        if (state_ != State::open)
            return;
        state_ = State::closing;
        websocket::close_reason frame(static_cast<std::uint16_t>(code));
        // A close frame has room for 123 bytes of reason.
        frame.reason = reason.substr(0, frame.reason.max_size());
        ws_.async_close(frame, beast::bind_front_handler(&Session::on_close, shared_from_this()));
    }

    void drop()
    {
        if (state_ == State::ended)
            return;
        // Linger 0 makes close() send a reset instead of an orderly FIN.
        error_code ignored;
        socket().set_option(net::socket_base::linger(true, 0), ignored);
        end("dropped by the server");
    }

    void go_silent()
    {
        if (state_ != State::open)
            return;
        state_ = State::silent;
        queue_.clear();
        // Cancelling Beast's read is not enough: a read whose bytes are already in (its
        // completion queued behind this action) would still answer a ping in them. Taking
        // the socket away from the layers leaves them nothing to write to.
        hold();
    }

private:
    enum class State { handshaking, accepting, open, closing, silent, ended };

    // A message to write, or a flood of `count` generated messages when count > 0 (`data`
    // is then their prefix).
    struct Outgoing {
        std::string data;
        bool binary = false;
        std::size_t count = 0;
        std::size_t next = 0;
        std::size_t size = 0;
    };

    void on_tls_handshake(error_code ec)
    {
        SSL* tls = ws_.next_layer().native_handle();
        const char* sni = SSL_get_servername(tls, TLSEXT_NAMETYPE_host_name);
        server_.update(id_, [&](ConnectionRecord& record) {
            record.sni = sni != nullptr ? sni : "";
            if (ec)
                return;
            record.tls_ok = true;
            record.tls_version = SSL_get_version(tls);
        });
        if (ec)
            return end(ec);

        if (fault_ == Fault::stall_before_websocket)
            return hold();

        beast::get_lowest_layer(ws_).expires_after(handshake_time_limit);
        http::async_read(ws_.next_layer(), buffer_, request_,
                         beast::bind_front_handler(&Session::on_request, shared_from_this()));
    }

    void on_request(error_code ec, std::size_t)
    {
        if (ec)
            return end(ec);

        server_.update(id_, [&](ConnectionRecord& record) {
            record.target = std::string(request_.target());
            record.host_header = std::string(request_[http::field::host]);
        });

        if (fault_ == Fault::refuse_upgrade)
            return refuse(http::status::forbidden, "Forbidden\n");
        if (fault_ == Fault::rate_limited)
            return refuse(http::status::too_many_requests, "Rate limit exceeded\n");
        if (!websocket::is_upgrade(request_))
            return refuse(http::status::bad_request, "A WebSocket upgrade is expected here\n");

        // The WebSocket stream has its own timeouts; no keep-alive pings, so a silent
        // server really sends nothing.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout{handshake_time_limit,
                                                       websocket::stream_base::none(), false});
        ws_.set_option(websocket::permessage_deflate{});
        ws_.read_message_max(read_message_limit);
        ws_.set_option(
            websocket::stream_base::decorator([this](websocket::response_type& response) {
                response.set(http::field::server, "nuvrel stand-in");
                if (server_.options.date_header)
                    response.set(http::field::date, http_date(std::chrono::system_clock::now() +
                                                              server_.options.clock_offset));
                if (fault_ == Fault::unoffered_extension)
                    response.set(http::field::sec_websocket_extensions, "permessage-deflate");
            }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            // Frames a read decodes after go_silent were never heard: the server reads no more.
            if (state_ == State::silent)
                return;
            if (kind == websocket::frame_type::ping)
                server_.update(id_, [](ConnectionRecord& record) { ++record.pings_received; });
            else if (kind == websocket::frame_type::close)
                note_close_frame();
        });
        state_ = State::accepting;
        ws_.async_accept(request_,
                         beast::bind_front_handler(&Session::on_accept, shared_from_this()));
    }

    void refuse(http::status status, const char* body)
    {
        response_ = http::response<http::string_body>(status, request_.version());
        response_.set(http::field::server, "nuvrel stand-in");
        if (server_.options.date_header)
            response_.set(http::field::date, http_date(std::chrono::system_clock::now() +
                                                       server_.options.clock_offset));
        response_.set(http::field::content_type, "text/plain");
        response_.keep_alive(false);
        if (status == http::status::too_many_requests && !server_.options.retry_after.empty())
            response_.set(http::field::retry_after, server_.options.retry_after);
        response_.body() = body;
        response_.prepare_payload();
        http::async_write(ws_.next_layer(), response_,
                          beast::bind_front_handler(&Session::on_refused, shared_from_this()));
    }

    void on_refused(error_code ec, std::size_t)
    {
        if (ec)
            return end(ec);
        end("upgrade refused with HTTP " + std::to_string(response_.result_int()));
    }

    void on_accept(error_code ec)
    {
        if (ec)
            return end(ec);

        state_ = State::open;
        // The hook runs before the record shows the event, so whoever waits for the
        // event also sees what the hook did.
        Connection connection(weak_from_this(), id_);
        call_hook(server_.hooks.on_open, connection);
        server_.update(id_, [](ConnectionRecord& record) { record.websocket_ok = true; });

        for (auto& action : std::exchange(deferred_, {}))
            action(*this);
        // A deferred go_silent has taken the socket for the drain already.
        if (state_ != State::ended && state_ != State::silent)
            do_read();
    }

    void do_read()
    {
        ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(error_code ec, std::size_t)
    {
        // After go_silent the read lands here with an error; the drain reads from now on.
        if (state_ == State::silent)
            return;
        if (ec == websocket::error::closed)
            return end(std::string());
        if (ec)
            return end(ec);

        Received received{Clock::now(), beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
        buffer_.consume(buffer_.size());
        Connection connection(weak_from_this(), id_);
        call_hook(server_.hooks.on_message, connection, received.data);
        server_.update(id_, [&](ConnectionRecord& record) { record.messages.push_back(received); });

        do_read();
    }

    void do_write()
    {
        if (writing_ || state_ != State::open || queue_.empty())
            return;

        Outgoing& next = queue_.front();
        bool binary = false;
        if (next.count > 0) {
            outgoing_ = flood_message(next.data, next.next++, next.size);
            if (next.next == next.count)
                queue_.pop_front();
        } else {
            outgoing_ = std::move(next.data);
            binary = next.binary;
            queue_.pop_front();
        }

        writing_ = true;
        ws_.binary(binary);
        ws_.async_write(net::buffer(outgoing_),
                        beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(error_code ec, std::size_t)
    {
        writing_ = false;
        if (state_ == State::silent || state_ == State::ended)
            return;
        if (ec)
            return end(ec);
        do_write();
    }

    void on_close(error_code ec)
    {
        note_close_frame();
        if (ec)
            return end(ec);
        end(std::string());
    }

    // Reads raw bytes and throws them away until the peer goes, so a stalled or silent
    // connection still notices its end without ever answering. The socket leaves the TLS
    // and WebSocket layers first: their operations under way end with an error, and what
    // they would still write (a pong to a ping they have read already) has nowhere to go.
    void hold()
    {
        tcp::socket& layered = beast::get_lowest_layer(ws_).socket();
        error_code ec;
        const tcp protocol = layered.local_endpoint(ec).protocol();
        if (!ec) {
            const tcp::socket::native_handle_type handle = layered.release(ec);
            if (!ec) {
                raw_.assign(protocol, handle, ec);
                if (ec)
                    ::close(handle);
            }
        }
        if (ec)
            return end(ec);
        drain();
    }

    void drain()
    {
        raw_.async_read_some(net::buffer(discard_),
                             beast::bind_front_handler(&Session::on_drain, shared_from_this()));
    }

    void on_drain(error_code ec, std::size_t)
    {
        if (ec)
            return end(ec);
        drain();
    }

    // The connection's socket: inside the layers, or the drain's once held.
    tcp::socket& socket() { return raw_.is_open() ? raw_ : beast::get_lowest_layer(ws_).socket(); }

    void note_close_frame()
    {
        const websocket::close_reason& reason = ws_.reason();
        if (reason.code == websocket::close_code::none)
            return;
        server_.update(id_, [&](ConnectionRecord& record) {
            record.close_code = reason.code;
            record.close_reason = std::string(reason.reason.data(), reason.reason.size());
        });
    }

    void end(error_code ec) { end(ec.message()); }

    // The one place a connection ends: close the socket and record why.
    void end(const std::string& error)
    {
        if (state_ == State::ended)
            return;
        state_ = State::ended;
        const auto self = shared_from_this();
        queue_.clear();
        deferred_.clear();
        beast::get_lowest_layer(ws_).close();
        error_code ignored;
        raw_.close(ignored);
        server_.finish(id_, error);
    }

    Server::Impl& server_;
    const int id_;
    const Fault fault_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
    tcp::socket raw_{server_.ioc}; // the socket once held (go_silent, the stalling faults)
    std::array<char, 4096> discard_{};
    std::deque<Outgoing> queue_;
    std::vector<std::function<void(Session&)>> deferred_; // actions awaiting the handshake
    std::string outgoing_;                                // the message being written
    bool writing_ = false;
    State state_ = State::handshaking;
};

} // namespace detail

//------------------------------------------------------------------------------

Server::Impl::Impl(const TestPki& pki, const Options& options_, Hooks hooks_)
    : options(options_)
    , hooks(std::move(hooks_))
    , fault(options_.fault)
{
    load_identity(tls13, pki.server);
    load_identity(tls12, pki.server);
    load_identity(untrusted, pki.untrusted);
    load_identity(wrong_name, pki.other_name);
    listen();
}

void Server::Impl::listen()
{
    try {
        const tcp::endpoint endpoint(net::ip::make_address(options.address), options.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(net::socket_base::max_listen_connections);
        port = acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        throw std::runtime_error("stand-in server cannot listen on " + options.address + " port " +
                                 std::to_string(options.port) + ": " + e.what());
    }
}

void Server::Impl::run_io()
{
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            report(std::string("I/O thread caught: ") + e.what());
        }
    }
}

void Server::Impl::do_accept()
{
    acceptor.async_accept(
        ioc, [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Server::Impl::on_accept(error_code ec, tcp::socket socket)
{
    if (ec == net::error::operation_aborted)
        return;
    if (ec) {
        // Out of descriptors and the like: try again a little later instead of spinning.
        accept_retry.expires_after(accept_retry_delay);
        accept_retry.async_wait([this](error_code wait_error) {
            if (!wait_error)
                do_accept();
        });
        return;
    }

    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const Fault current = fault.load();
    const int id = add_record();
    auto session = std::make_shared<detail::Session>(*this, id, current, std::move(socket),
                                                     context_for(current));
    live.emplace(id, session);
    session->run();
    do_accept();
}

ssl::context& Server::Impl::context_for(Fault current)
{
    switch (current) {
    case Fault::tls12_only:
        return tls12;
    case Fault::untrusted_certificate:
        return untrusted;
    case Fault::wrong_name:
        return wrong_name;
    default:
        return tls13;
    }
}

template <class Action>
void Server::Impl::for_each_session(Action action)
{
    net::post(ioc, [this, action = std::move(action)]() mutable {
        // A copy: an action may end a session, which removes it from `live`.
        const auto sessions = live;
        for (const auto& [id, session] : sessions)
            session->act(action);
    });
}

int Server::Impl::add_record()
{
    int id = 0;
    {
        const std::lock_guard lock(mutex);
        id = static_cast<int>(records.size());
        ConnectionRecord record;
        record.id = id;
        record.accepted = Clock::now();
        records.push_back(std::move(record));
        ++version;
    }
    changed.notify_all();
    return id;
}

template <class Change>
void Server::Impl::update(int id, Change&& change)
{
    {
        const std::lock_guard lock(mutex);
        change(records.at(static_cast<std::size_t>(id)));
        ++version;
    }
    changed.notify_all();
}

void Server::Impl::finish(int id, const std::string& error)
{
    ConnectionRecord ended;
    {
        const std::lock_guard lock(mutex);
        ended = records.at(static_cast<std::size_t>(id));
    }
    ended.ended_flag = true;
    ended.ended = Clock::now();
    ended.error = error;
    // As with the other hooks, on_end runs before the record shows the end.
    call_hook(hooks.on_end, ended);
    update(id, [&](ConnectionRecord& record) {
        record.ended_flag = true;
        record.ended = ended.ended;
        record.error = error;
    });
    live.erase(id);
}

//------------------------------------------------------------------------------

Connection::Connection(std::weak_ptr<detail::Session> session, int id)
    : session_(std::move(session))
    , id_(id)
{}

ConnectionRecord Connection::record() const
{
    if (const auto session = session_.lock())
        return session->record();
    ConnectionRecord record;
    record.id = id_;
    return record;
}

void Connection::send(std::string text)
{
    detail::Session::post(session_, [text = std::move(text)](detail::Session& session) mutable {
        session.send(std::move(text), false);
    });
}

void Connection::close(int code, std::string reason)
{
    detail::Session::post(session_,
                          [code, reason = std::move(reason)](detail::Session& session) mutable {
                              session.close(code, std::move(reason));
                          });
}

//------------------------------------------------------------------------------

Server::Server(const TestPki& pki) : Server(pki, Options{}) {}

Server::Server(const TestPki& pki, Options options) : Server(pki, std::move(options), Hooks{}) {}

Server::Server(const TestPki& pki, Options options, Hooks hooks)
    : impl_(std::make_unique<Impl>(pki, options, std::move(hooks)))
{
    impl_->do_accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->run_io(); });
}

Server::~Server()
{
    // Stopping the loop abandons every pending operation, stalled ones included;
    // the sockets close as their sessions are destroyed.
    impl_->ioc.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->live.clear();
}

unsigned short Server::port() const
{
    return impl_->port;
}

std::string Server::url() const
{
    const std::string& address = impl_->options.address;
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "wss://" + host + ":" + std::to_string(port()) + "/realtime";
}

void Server::set_fault(Fault fault)
{
    impl_->fault.store(fault);
}

void Server::close_all(int code, std::string reason)
{
    impl_->for_each_session(
        [code, reason](detail::Session& session) { session.close(code, reason); });
}

void Server::drop_all()
{
    net::post(impl_->ioc, [impl = impl_.get()] {
        const auto sessions = impl->live;
        for (const auto& [id, session] : sessions)
            session->drop();
    });
}

void Server::go_silent()
{
    impl_->for_each_session([](detail::Session& session) { session.go_silent(); });
}

void Server::send_text(const std::string& text)
{
    impl_->for_each_session([text](detail::Session& session) { session.send(text, false); });
}

void Server::send_binary(const std::string& data)
{
    impl_->for_each_session([data](detail::Session& session) { session.send(data, true); });
}

void Server::send_raw(const std::string& bytes)
{
    impl_->for_each_session([bytes](detail::Session& session) { session.send_raw(bytes); });
}

void Server::send_oversized()
{
    impl_->for_each_session([](detail::Session& session) {
        session.send(std::string(beast_default_read_limit + 1, 'x'), false);
    });
}

void Server::flood(std::size_t count, std::size_t size, const std::string& prefix)
{
    impl_->for_each_session(
        [count, size, prefix](detail::Session& session) { session.flood(count, size, prefix); });
}

std::vector<ConnectionRecord> Server::connections() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

bool Server::wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& pred,
                      std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::uint64_t seen = 0;
        std::vector<ConnectionRecord> snapshot;
        {
            const std::lock_guard lock(impl_->mutex);
            seen = impl_->version;
            snapshot = impl_->records;
        }
        if (pred(snapshot))
            return true;

        std::unique_lock lock(impl_->mutex);
        if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->version != seen; })) {
            lock.unlock();
            return pred(connections());
        }
    }
}

} // namespace nuvrel::standin
