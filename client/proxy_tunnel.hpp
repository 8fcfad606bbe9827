#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "client/proxy.hpp"
#include "client/tunnel_stream.hpp"

namespace nuvrel::ipn {

// Where a tunnel leads: the server's host name and port, and the address that the client
// resolved for it, which a socks5:// proxy is given instead of the name.
struct TunnelTarget {
    std::string host;
    std::uint16_t port = 0;
    std::optional<boost::asio::ip::address> address;

    // "ws.bitmex.com:443", "[::1]:443", as the errors show it.
    std::string shown() const;
};

// The tunnel completes with an error text, empty once the tunnel is open.
using TunnelSignature = void(std::string error);
// The handler with its type erased, bound to the executor it runs on: the operation is then
// compiled once.
using TunnelHandler =
    boost::asio::executor_binder<boost::asio::any_completion_handler<TunnelSignature>,
                                 boost::asio::any_io_executor>;

namespace detail {

// CONNECT with the target's name, so that the proxy resolves it.
boost::beast::http::request<boost::beast::http::empty_body>
connect_request(const Proxy& proxy, const TunnelTarget& target);
// The proxy's answer to CONNECT, when it does not open the tunnel: its status, or bytes that
// came after its header before anything was sent through the tunnel.
std::optional<std::string> connect_problem(const Proxy& proxy, const TunnelTarget& target,
                                           const boost::beast::http::response_header<>& answer,
                                           std::size_t bytes_after);
// SOCKS5 to the target's address when the client resolved one (socks5://), else to its name.
socks5::Handshake socks5_handshake(const Proxy& proxy, const TunnelTarget& target);
// `doing` ("Writing to") the proxy failed with `ec`, or the stream's `limit` ran out.
std::string failure(const Proxy& proxy, const char* doing, boost::beast::error_code ec,
                    std::chrono::seconds limit);

// The operation: TLS with an https:// proxy, then HTTP CONNECT, or SOCKS5.
template <class NextLayer>
using TunnelOpBase =
    boost::beast::stable_async_base<TunnelHandler,
                                    typename BasicTunnelStream<NextLayer>::executor_type>;

template <class NextLayer>
class TunnelOp : public TunnelOpBase<NextLayer>, public boost::asio::coroutine {
public:
    TunnelOp(BasicTunnelStream<NextLayer>& stream, boost::asio::ssl::context& tls,
             const Proxy& proxy, const TunnelTarget& target, std::chrono::seconds limit,
             TunnelHandler handler)
        : TunnelOpBase<NextLayer>(std::move(handler), stream.get_executor())
        , stream(stream)
        , tls(tls)
        , state(boost::beast::allocate_stable<State>(*this, proxy, target, limit))
    {
        (*this)({}, 0, false);
    }

    void operator()(boost::beast::error_code ec = {}, std::size_t = 0, bool cont = true)
    {
        namespace http = boost::beast::http;
        namespace net = boost::asio;
        BOOST_ASIO_CORO_REENTER(*this)
        {
            if (state.proxy.scheme == Proxy::Scheme::https) {
                if (!start_proxy_tls(ec))
                    return fail(cont, "TLS with", ec);
                BOOST_ASIO_CORO_YIELD stream.tls()->async_handshake(net::ssl::stream_base::client,
                                                                    std::move(*this));
                if (ec)
                    return fail(cont, "TLS with", ec);
            }

            if (state.proxy.scheme == Proxy::Scheme::http ||
                state.proxy.scheme == Proxy::Scheme::https) {
                state.request = connect_request(state.proxy, state.target);
                BOOST_ASIO_CORO_YIELD http::async_write(stream, state.request, std::move(*this));
                if (ec)
                    return fail(cont, "Writing to", ec);
                // An answer to CONNECT has no body: the tunnel starts right after its header.
                state.answer.skip(true);
                BOOST_ASIO_CORO_YIELD http::async_read(stream, state.buffer, state.answer,
                                                       std::move(*this));
                if (ec)
                    return fail(cont, "Reading the answer of", ec);
                return this->complete(cont, connect_problem(state.proxy, state.target,
                                                            state.answer.get(), state.buffer.size())
                                                .value_or(std::string()));
            }

            state.socks.emplace(socks5_handshake(state.proxy, state.target));
            while (!state.socks->done()) {
                if (!state.socks->request().empty()) {
                    BOOST_ASIO_CORO_YIELD net::async_write(
                        stream, net::buffer(state.socks->request()), std::move(*this));
                    if (ec)
                        return fail(cont, "Writing to", ec);
                }
                BOOST_ASIO_CORO_YIELD net::async_read(stream, net::buffer(state.socks->answer()),
                                                      std::move(*this));
                if (ec)
                    return fail(cont, "Reading the answer of", ec);
                if (auto problem = state.socks->judge())
                    return this->complete(cont, std::move(*problem));
            }
            this->complete(cont, std::string());
        }
    }

private:
    struct State {
        State(const Proxy& proxy, const TunnelTarget& target, std::chrono::seconds limit)
            : proxy(proxy)
            , target(target)
            , limit(limit)
        {}

        Proxy proxy;
        TunnelTarget target;
        std::chrono::seconds limit;
        boost::beast::http::request<boost::beast::http::empty_body> request;
        boost::beast::http::response_parser<boost::beast::http::empty_body> answer;
        boost::beast::flat_buffer buffer;
        std::optional<socks5::Handshake> socks;
    };

    // The proxy's certificate and name are checked as the server's are.
    bool start_proxy_tls(boost::beast::error_code& ec)
    {
        auto& proxy_tls = stream.use_proxy_tls(tls);
        if (!SSL_set_tlsext_host_name(proxy_tls.native_handle(), state.proxy.host.c_str())) {
            ec = {static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()};
            return false;
        }
        proxy_tls.set_verify_callback(boost::asio::ssl::host_name_verification(state.proxy.host));
        return true;
    }

    void fail(bool cont, const char* doing, boost::beast::error_code ec)
    {
        this->complete(cont, failure(state.proxy, doing, ec, state.limit));
    }

    BasicTunnelStream<NextLayer>& stream;
    boost::asio::ssl::context& tls;
    State& state;
};

template <class NextLayer>
void open_tunnel(BasicTunnelStream<NextLayer>& stream, boost::asio::ssl::context& tls,
                 const Proxy& proxy, const TunnelTarget& target, std::chrono::seconds limit,
                 TunnelHandler handler)
{
    TunnelOp<NextLayer>(stream, tls, proxy, target, limit, std::move(handler));
}

// The client's own stream has its operation compiled once, in proxy_tunnel.cpp.
extern template void open_tunnel<boost::beast::tcp_stream>(TunnelStream&,
                                                           boost::asio::ssl::context&, const Proxy&,
                                                           const TunnelTarget&,
                                                           std::chrono::seconds, TunnelHandler);

} // namespace detail

// Opens a tunnel to `target` through `proxy` over `stream`, which is connected to the proxy:
// TLS with the proxy for https:// (its certificate and name verified with `tls`), then HTTP
// CONNECT; or SOCKS5, with user and password when the proxy has them. Completes with the
// refusal or the failure as the proxy stage reports it, or with no error once the tunnel is
// open and the next byte on `stream` is the server's. `limit` is the time that the stream's
// timeout, set by the caller, gives the stage; its error names it.
template <class NextLayer, class CompletionToken>
auto async_open_tunnel(BasicTunnelStream<NextLayer>& stream, boost::asio::ssl::context& tls,
                       const Proxy& proxy, const TunnelTarget& target, std::chrono::seconds limit,
                       CompletionToken&& token)
{
    return boost::asio::async_initiate<CompletionToken, TunnelSignature>(
        [&stream, &tls](auto handler, const Proxy& proxy, const TunnelTarget& target,
                        std::chrono::seconds limit) {
            const boost::asio::any_io_executor executor =
                boost::asio::get_associated_executor(handler, stream.get_executor());
            detail::open_tunnel(stream, tls, proxy, target, limit,
                                boost::asio::bind_executor(
                                    executor, boost::asio::any_completion_handler<TunnelSignature>(
                                                  std::move(handler))));
        },
        token, proxy, target, limit);
}

} // namespace nuvrel::ipn
