/*
 * Sends one blocking HTTP GET, built from Beast's asynchronous calls, each run to its end by
 * `step` on a private io_context so that the stream's single deadline bounds the whole exchange.
 * It also picks a free loopback port by binding port 0 and formats host and port as a URL writes
 * them. Every failure becomes a std::runtime_error that names the URL or address.
 */
#include "tests/support/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace nuvrel::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

net::ip::address parse_address(const std::string& host, const std::string& context)
{
    error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (ec)
        throw std::runtime_error(context + ": not an IP address: " + host);
    return address;
}

// Runs one asynchronous step to its end. tcp_stream's expiry only bounds asynchronous
// operations, so every step goes through the event loop.
template <class Start>
error_code step(net::io_context& ioc, Start start)
{
    // Starts as a failure, so a step whose handler never runs reports operation_aborted rather
    // than success.
    error_code result = net::error::operation_aborted;
    start([&result](error_code ec, auto&&...) { result = ec; });
    // run() leaves the context stopped once it runs out of work. Without restart() the second and
    // third steps would return at once with their handlers unrun.
    ioc.restart();
    ioc.run();
    return result;
}

} // namespace

std::string host_and_port(const std::string& host, unsigned short port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

HttpAnswer http_get(const std::string& host, unsigned short port, const std::string& target,
                    std::chrono::milliseconds timeout)
{
    const std::string where = "GET http://" + host_and_port(host, port) + target;
    const tcp::endpoint endpoint(parse_address(host, where), port);

    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    // Set once, not per step, so connect, write and read share the timeout between them.
    stream.expires_after(timeout); // one deadline for the whole exchange
    const auto fail = [&where](const char* what, error_code ec) {
        throw std::runtime_error(where + ": " + what + ": " + ec.message());
    };

    if (auto ec = step(ioc, [&](auto handler) { stream.async_connect(endpoint, handler); }))
        fail("connect", ec);

    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host_and_port(host, port));
    // Version 11 is HTTP/1.1. "close" asks the server to end the connection after its answer.
    request.set(http::field::connection, "close");
    if (auto ec = step(ioc, [&](auto handler) { http::async_write(stream, request, handler); }))
        fail("request", ec);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (auto ec =
            step(ioc, [&](auto handler) { http::async_read(stream, buffer, response, handler); }))
        fail("answer", ec);

    // Errors from shutting down are ignored, since the answer is already in hand.
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return {static_cast<int>(response.result_int()), std::move(response.body())};
}

unsigned short free_loopback_port(const std::string& address)
{
    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    // Port 0 lets the system choose. The acceptor closes when the function returns, so the port is
    // free again, and another process could take it before the child binds it.
    const tcp::endpoint endpoint(parse_address(address, "free_loopback_port"), 0);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (ec)
        throw std::runtime_error("cannot bind a port on " + address + ": " + ec.message());
    return acceptor.local_endpoint().port();
}

} // namespace nuvrel::testing
