/*
 * Holds the non-template helpers of the proxy tunnel operation: the HTTP CONNECT request, the
 * judgment of the proxy's answer to it, the SOCKS5 CONNECT form, and the wording of failures. It
 * also compiles the operation once for the client's tcp_stream, which the header's extern template
 * declaration expects.
 */
#include "client/proxy_tunnel.hpp"

#include "commons/commons.hpp"

namespace nuvrel::ipn {

namespace http = boost::beast::http;

std::string TunnelTarget::shown() const
{
    return host_and_port(host, std::to_string(port));
}

namespace detail {

http::request<http::empty_body> connect_request(const Proxy& proxy, const TunnelTarget& target)
{
    // The request target is the authority form "host:port" (e.g. "ws.bitmex.com:443"), sent as
    // HTTP/1.1 (11) with the same value in Host.
    http::request<http::empty_body> request{http::verb::connect, target.shown(), 11};
    request.set(http::field::host, target.shown());
    if (proxy.has_credentials())
        request.set(http::field::proxy_authorization,
                    basic_authorization(proxy.user, proxy.password));
    return request;
}

std::optional<std::string> connect_problem(const Proxy& proxy, const TunnelTarget& target,
                                           const http::response_header<>& answer,
                                           std::size_t bytes_after)
{
    // Any status outside 200–299 is a refusal: 407 / 100 = 4, while 200 / 100 = 2 passes.
    if (answer.result_int() / 100 != 2)
        return connect_refusal(proxy, target.shown(), static_cast<int>(answer.result_int()),
                               commons::printable(std::string(answer.reason())));
    // Bytes already read past the header sit in the operation's buffer, so the layers after the
    // tunnel would never see them.
    if (bytes_after != 0)
        return "The proxy " + proxy.shown() + " sent data before the tunnel was open";
    return std::nullopt;
}

socks5::Handshake socks5_handshake(const Proxy& proxy, const TunnelTarget& target)
{
    // socks5h, or socks5 with no resolved address, sends the host name and lets the proxy resolve
    // it.
    if (proxy.scheme != Proxy::Scheme::socks5 || !target.address)
        return {proxy, target.shown(), socks5::connect_to_name(target.host, target.port)};
    socks5::Bytes address;
    if (target.address->is_v4()) {
        const auto bytes = target.address->to_v4().to_bytes();
        address.assign(bytes.begin(), bytes.end());
    } else {
        const auto bytes = target.address->to_v6().to_bytes();
        address.assign(bytes.begin(), bytes.end());
    }
    return {proxy, target.shown(), socks5::connect_to_address(address, target.port)};
}

std::string failure(const Proxy& proxy, const char* doing, boost::beast::error_code ec,
                    std::chrono::seconds limit)
{
    // A timeout names the stage's limit, e.g. "within 10 s", instead of the error code's message.
    if (ec == boost::beast::error::timeout)
        return "The proxy " + proxy.shown() + " did not open the tunnel within " +
               std::to_string(limit.count()) + " s";
    return std::string(doing) + " the proxy " + proxy.shown() + " failed: " + ec.message();
}

template void open_tunnel<boost::beast::tcp_stream>(TunnelStream&, boost::asio::ssl::context&,
                                                    const Proxy&, const TunnelTarget&,
                                                    std::chrono::seconds, TunnelHandler);

} // namespace detail

} // namespace nuvrel::ipn
