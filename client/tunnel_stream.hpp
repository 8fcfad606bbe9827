#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace nuvrel::ipn {

// What the server's TLS runs over: the transport itself (the TCP stream), or TLS to an HTTPS
// proxy over it once a tunnel through such a proxy needs one. Reads and writes go to whichever
// is in use; next_layer() is the transport either way, so that timeouts and closing reach the
// socket.
template <class NextLayer>
class BasicTunnelStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;
    using lowest_layer_type = boost::beast::lowest_layer_type<NextLayer>; // ssl::stream asks for it
    using proxy_tls_type = boost::asio::ssl::stream<NextLayer&>;

    template <class... Args>
    requires std::is_constructible_v<NextLayer, Args&&...>
    explicit BasicTunnelStream(Args&&... args) : transport(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return transport.get_executor(); }
    next_layer_type& next_layer() noexcept { return transport; }
    lowest_layer_type& lowest_layer() noexcept { return boost::beast::get_lowest_layer(transport); }

    // From here on reads and writes go through TLS with the proxy.
    proxy_tls_type& use_proxy_tls(boost::asio::ssl::context& context)
    {
        proxy_tls.emplace(transport, context);
        return *proxy_tls;
    }
    proxy_tls_type* tls() noexcept { return proxy_tls ? &*proxy_tls : nullptr; }

    // Straight to the transport, or, through the proxy's TLS, with the handler's type erased:
    // the proxy's TLS is then made once rather than once for every operation that reads or
    // writes, and a direct connection pays nothing for it.
    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler)
    {
        return boost::asio::async_initiate<ReadHandler,
                                           void(boost::beast::error_code, std::size_t)>(
            [this](auto&& h, const MutableBufferSequence& b) {
                if (proxy_tls)
                    proxy_tls->async_read_some(first_buffer<boost::asio::mutable_buffer>(b),
                                               erased(std::forward<decltype(h)>(h)));
                else
                    transport.async_read_some(b, std::forward<decltype(h)>(h));
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler)
    {
        return boost::asio::async_initiate<WriteHandler,
                                           void(boost::beast::error_code, std::size_t)>(
            [this](auto&& h, const ConstBufferSequence& b) {
                if (proxy_tls)
                    proxy_tls->async_write_some(first_buffer<boost::asio::const_buffer>(b),
                                                erased(std::forward<decltype(h)>(h)));
                else
                    transport.async_write_some(b, std::forward<decltype(h)>(h));
            },
            handler, buffers);
    }

private:
    // The handler, type-erased, completes on the stream's executor (the session's strand,
    // where every handler of the session runs).
    template <class Handler>
    auto erased(Handler&& handler)
    {
        return boost::asio::bind_executor(
            transport.get_executor(),
            boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>(
                std::forward<Handler>(handler)));
    }

    // A read or write may take fewer bytes than offered: the first buffer that is not empty
    // is enough.
    template <class Buffer, class BufferSequence>
    static Buffer first_buffer(const BufferSequence& buffers)
    {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (Buffer buffer(*it); buffer.size() != 0)
                return buffer;
        return Buffer();
    }

    NextLayer transport;
    std::optional<proxy_tls_type> proxy_tls;
};

// The client's: over TCP.
using TunnelStream = BasicTunnelStream<boost::beast::tcp_stream>;

// The WebSocket teardown under the server's TLS: TLS with the proxy ends too, where there is one.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, BasicTunnelStream<NextLayer>& stream,
                    TeardownHandler&& handler)
{
    if (auto* tls = stream.tls())
        return boost::beast::async_teardown(role, *tls, std::forward<TeardownHandler>(handler));
    boost::beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

// The server's TLS over the tunnel, whose WebSocket teardown completes without an error of its
// own. The teardown follows a close frame: whatever started the close (a close from the
// server, a protocol error found by the read) is the outcome worth reporting, and a TLS
// shutdown that fails on the peer's late data would hide it.
class QuietTeardownStream : public boost::asio::ssl::stream<TunnelStream> {
public:
    using boost::asio::ssl::stream<TunnelStream>::stream;
};

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, QuietTeardownStream& stream,
                    TeardownHandler&& handler)
{
    auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
    boost::beast::async_teardown(
        role, static_cast<boost::asio::ssl::stream<TunnelStream>&>(stream),
        boost::asio::bind_executor(executor, [handler = std::forward<TeardownHandler>(handler)](
                                                 boost::beast::error_code) mutable {
            handler(boost::beast::error_code{});
        }));
}

} // namespace nuvrel::ipn
