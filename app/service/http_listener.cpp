#include "app/service/http_listener.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
constexpr std::size_t MAX_CONNECTIONS = 16;
constexpr std::uint32_t HEADER_LIMIT = 8192;

// "127.0.0.1:9464" or "[::1]:9464" as an endpoint; the settings have checked its form.
tcp::endpoint endpoint_of(const std::string& address)
{
    const auto authority = boost::urls::parse_authority(address);
    if (!authority)
        throw std::runtime_error("not an IP address and a port");
    net::ip::address ip;
    if (authority->host_type() == boost::urls::host_type::ipv4)
        ip = net::ip::make_address_v4(authority->host_ipv4_address().to_bytes());
    else if (authority->host_type() == boost::urls::host_type::ipv6)
        ip = net::ip::make_address_v6(authority->host_ipv6_address().to_bytes());
    else
        throw std::runtime_error("not an IP address and a port");
    return {ip, authority->port_number()};
}

} // namespace

class HttpListener::Server {
public:
    Server(const tcp::endpoint& endpoint, Document document);
    ~Server();

private:
    class Connection;

    void do_accept();
    void on_accept(beast::error_code ec, tcp::socket socket);

    // The connections outlive neither the count nor the document: they go with the event loop.
    std::size_t connections = 0; // on the listener's thread only
    Document document;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
};

// One client's connection: requests read one at a time, each answered before the next is read.
class HttpListener::Server::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, tcp::socket socket) : server(server), stream(std::move(socket))
    {
        ++server.connections;
    }
    ~Connection() { --server.connections; }

    void do_read()
    {
        parser.emplace();
        parser->header_limit(HEADER_LIMIT);
        parser->body_limit(0);
        stream.expires_after(REQUEST_TIMEOUT);
        http::async_read(stream, buffer, *parser,
                         beast::bind_front_handler(&Connection::on_read, shared_from_this()));
    }

private:
    void on_read(beast::error_code ec, std::size_t)
    {
        // A client that went away, sent garbage or took too long: nothing to answer.
        if (ec)
            return close();
        const auto& request = parser->get();
        response = {};
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        if (request.method() != http::verb::get) {
            response.result(http::status::method_not_allowed);
            response.set(http::field::allow, "GET");
        } else if (request.target() != server.document.path) {
            response.result(http::status::not_found);
        } else {
            response.result(http::status::ok);
            response.set(http::field::content_type, server.document.content_type);
            response.body() = server.document.body();
        }
        response.prepare_payload();
        http::async_write(stream, response,
                          beast::bind_front_handler(&Connection::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t)
    {
        if (ec || !response.keep_alive())
            return close();
        do_read();
    }

    void close()
    {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    Server& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> response;
};

HttpListener::Server::Server(const tcp::endpoint& endpoint, Document document)
    : document(std::move(document))
{
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error(ec.message());
    do_accept();
    thread = std::thread([this] { ioc.run(); });
}

HttpListener::Server::~Server()
{
    // The pending operations and their connections go with the event loop.
    ioc.stop();
    thread.join();
}

void HttpListener::Server::do_accept()
{
    acceptor.async_accept(beast::bind_front_handler(&Server::on_accept, this));
}

void HttpListener::Server::on_accept(beast::error_code ec, tcp::socket socket)
{
    if (ec == net::error::operation_aborted)
        return;
    // Beyond the limit a connection is closed unanswered: a scraper needs one or two.
    if (!ec && connections < MAX_CONNECTIONS)
        std::make_shared<Connection>(*this, std::move(socket))->do_read();
    do_accept();
}

HttpListener::HttpListener(const std::string& address, Document document)
    : server(std::make_unique<Server>(endpoint_of(address), std::move(document)))
{}

HttpListener::~HttpListener() = default;
