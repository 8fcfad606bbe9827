/*
 * Wraps Beast's asynchronous WebSocket-over-TLS stream in blocking calls: each call starts one
 * operation and drives a private io_context until it completes or a deadline passes. connect must
 * come first: it configures TLS, builds the stream, runs TCP connect, TLS handshake and WebSocket
 * upgrade, each bounded by stage_timeout, and then starts a read loop that fills inbox_. Every
 * later call runs the same loop, so messages, pongs and the read error are recorded only while one
 * of them is running.
 */
#include "tests/support/test_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace nuvrel::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {
// Extra time for a stage's own timeout to be delivered before the client gives up on it.
constexpr auto grace = std::chrono::milliseconds(1000);
// Bounds send, ping and close, which have no stage timeout of their own.
constexpr auto operation_timeout = std::chrono::milliseconds(5000);
} // namespace

struct TestClient::Impl {
    Impl(TestClient& owner_, ClientOptions options_) : owner(owner_), options(std::move(options_))
    {
        // With no host given, SNI, name verification and the Host header all use the numeric
        // address.
        if (options.host.empty())
            options.host = options.address;
    }

    // Runs the event loop until `done` holds or the time is up; returns done().
    template <class Done>
    bool run_until(Done done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // run_one_for runs at most one handler, so done() is checked after each. A context that
        // stopped for lack of work must be restarted before it can run again.
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            if (ioc.stopped())
                ioc.restart();
            // A return of 0 without stopping means the slice ran out, and the loop checks the
            // deadline again.
            if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped())
                return done(); // no work left: nothing can change any more
        }
        return true;
    }

    // Starts an operation whose handler stores its error, waits for it, and turns a
    // missing completion into an abandoned connection.
    template <class Start>
    std::string await(Start start, std::chrono::milliseconds timeout)
    {
        bool done = false;
        error_code result;
        // The handler ignores extra completion arguments such as a byte count and keeps only the
        // error. done and result live in this frame and are written from inside run_until.
        start([&done, &result](error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        if (!run_until([&] { return done; }, timeout)) {
            // Closing the socket cancels the pending operation; its handler then runs with an
            // error within grace, before this frame that it writes to by reference is left.
            beast::get_lowest_layer(*ws).close();
            run_until([&] { return done; }, grace);
            return "no completion in time";
        }
        // An empty string means success; callers test error.empty().
        return result ? result.message() : std::string();
    }

    void configure_tls()
    {
        SSL_CTX* handle = context.native_handle();
        // `any` sets only a floor, so TLS 1.2 or 1.3 is negotiated; the other two pin one version
        // at both ends.
        switch (options.tls) {
        case TlsVersions::v13_only:
            SSL_CTX_set_min_proto_version(handle, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION);
            break;
        case TlsVersions::v12_only:
            SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(handle, TLS1_2_VERSION);
            break;
        case TlsVersions::any:
            SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
            break;
        }
        if (options.verify) {
            // Trust comes from OpenSSL's default paths, which TemporaryCa::trust points at the
            // test CA through SSL_CERT_FILE.
            context.set_default_verify_paths();
            context.set_verify_mode(ssl::verify_peer);
        } else {
            context.set_verify_mode(ssl::verify_none);
        }
    }

    void do_read()
    {
        // Each completed read queues one message and re-arms the read, so reading continues as
        // long as the loop runs; the first error ends the chain and records why.
        ws->async_read(buffer, [this](error_code ec, std::size_t) {
            if (ec) {
                owner.read_error_ = ec.message();
                // `closed` means the close handshake finished normally, as opposed to a reset or
                // timeout.
                owner.closed_ = ec == websocket::error::closed;
                note_close_frame();
                return;
            }
            owner.inbox_.push_back(
                Message{beast::buffers_to_string(buffer.data()), ws->got_binary()});
            // The buffer is emptied before the next read, or the next message would be appended to
            // this one.
            buffer.consume(buffer.size());
            do_read();
        });
    }

    void note_close_frame()
    {
        // Only a close frame carrying a code overwrites close_code_, so a later codeless close
        // keeps the earlier value.
        if (ws->reason().code != websocket::close_code::none)
            owner.close_code_ = ws->reason().code;
    }

    TestClient& owner;
    ClientOptions options;
    net::io_context ioc;
    ssl::context context{ssl::context::tls_client};
    std::optional<Stream> ws; // made once the context is configured
    beast::flat_buffer buffer;
    // Holds the payload of the current async_write, which needs its buffer until the handler runs.
    std::string outgoing;
};

TestClient::TestClient(ClientOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options)))
{}

TestClient::~TestClient()
{
    // Closing the socket and running up to grace lets pending handlers such as the read loop
    // finish before Impl goes; without connect there is no stream to drain.
    if (impl_->ws) {
        beast::get_lowest_layer(*impl_->ws).close();
        impl_->ioc.restart();
        impl_->ioc.run_for(grace);
    }
}

std::string TestClient::connect()
{
    Impl& impl = *impl_;
    const ClientOptions& options = impl.options;
    impl.configure_tls();
    impl.ws.emplace(impl.ioc, impl.context);
    Stream& ws = *impl.ws;
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(ws);

    // Name verification and SNI both use options.host, so a certificate for localhost needs host
    // "localhost" even when the address is 127.0.0.1.
    if (options.verify)
        ws.next_layer().set_verify_callback(ssl::host_name_verification(options.host));
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), options.host.c_str());

    const tcp::endpoint endpoint(net::ip::make_address(options.address), options.port);
    // tcp_stream's own timer bounds the stage; await gets an extra grace so that this timer's
    // error, not the client's fallback, is what gets reported.
    tcp_layer.expires_after(options.stage_timeout);
    std::string error =
        impl.await([&](auto handler) { tcp_layer.async_connect(endpoint, std::move(handler)); },
                   options.stage_timeout + grace);
    if (!error.empty())
        return "tcp: " + error;

    tcp_layer.expires_after(options.stage_timeout);
    error = impl.await(
        [&](auto handler) {
            ws.next_layer().async_handshake(ssl::stream_base::client, std::move(handler));
        },
        options.stage_timeout + grace);
    if (!error.empty())
        return "tls: " + error;
    tls_version_ = SSL_get_version(ws.next_layer().native_handle());

    // The TCP timer is switched off once the WebSocket layer takes over with its own handshake
    // timeout; idle timeout none and keep-alive pings off mean the client never closes or pings an
    // idle connection by itself.
    tcp_layer.expires_never();
    ws.set_option(websocket::stream_base::timeout{options.stage_timeout,
                                                  websocket::stream_base::none(), false});
    // Pongs are counted for wait_for_pong; close frames record their code as they arrive, before
    // the read ends.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong)
            ++pongs_;
        else if (kind == websocket::frame_type::close)
            impl_->note_close_frame();
    });
    websocket::response_type response;
    const std::string host_header = options.host + ":" + std::to_string(options.port);
    error = impl.await(
        [&](auto handler) {
            ws.async_handshake(response, host_header, options.target, std::move(handler));
        },
        options.stage_timeout + grace);
    // Beast fills in 500 when no answer was parsed at all.
    const bool answered =
        error.empty() || error == error_code(websocket::error::upgrade_declined).message();
    // upgrade_declined means a response was parsed but was not 101, so its status is still worth
    // keeping.
    if (answered)
        http_status_ = static_cast<int>(response.result_int());
    if (!error.empty())
        return "websocket: " + error;

    // Reading starts only after the upgrade, and from here on every run of the loop can deliver
    // messages.
    impl.do_read();
    return {};
}

std::string TestClient::send(const std::string& data, bool binary)
{
    // The payload is copied into Impl, so the buffer outlives the caller's string for as long as
    // the write may run.
    impl_->outgoing = data;
    impl_->ws->binary(binary);
    return impl_->await(
        [&](auto handler) {
            impl_->ws->async_write(net::buffer(impl_->outgoing), std::move(handler));
        },
        operation_timeout);
}

std::string TestClient::ping()
{
    return impl_->await([&](auto handler) { impl_->ws->async_ping({}, std::move(handler)); },
                        operation_timeout);
}

std::optional<Message> TestClient::next_message(std::chrono::milliseconds timeout)
{
    // Stops on a message or on the end of reading. A queued message is still returned after
    // reading ended; nullopt means nothing was queued in time.
    impl_->run_until([&] { return !inbox_.empty() || !read_error_.empty(); }, timeout);
    if (inbox_.empty())
        return std::nullopt;
    Message message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
}

// The caller passes the pong count seen before pinging, so any pong after it satisfies the wait.
bool TestClient::wait_for_pong(int previous_pongs, std::chrono::milliseconds timeout)
{
    return impl_->run_until([&] { return pongs_ > previous_pongs; }, timeout);
}

// Empty when reading has not ended within timeout.
std::string TestClient::wait_for_read_end(std::chrono::milliseconds timeout)
{
    impl_->run_until([&] { return !read_error_.empty(); }, timeout);
    return read_error_;
}

std::string TestClient::close(int code, const std::string& reason)
{
    // The code is narrowed to 16 bits, e.g. 1000 with reason "bye".
    websocket::close_reason frame(static_cast<std::uint16_t>(code));
    frame.reason = reason;
    return impl_->await([&](auto handler) { impl_->ws->async_close(frame, std::move(handler)); },
                        operation_timeout);
}

std::size_t TestClient::read_limit() const
{
    // Beast's limit on incoming message size; it needs the stream that only connect creates.
    return impl_->ws->read_message_max();
}

} // namespace nuvrel::testing
