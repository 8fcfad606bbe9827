#include "app/service/http_listener.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "console/console.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
constexpr std::size_t MAX_CONNECTIONS = 16;
constexpr std::uint32_t HEADER_LIMIT = 8192;
// After a failed accept (out of descriptors or memory) the waiting client stays in the
// backlog: accepting again at once would spin. The pause doubles up to its longest.
constexpr auto FIRST_PAUSE = std::chrono::milliseconds(100);
constexpr auto LONGEST_PAUSE = std::chrono::milliseconds(1000);
constexpr char WARNING_TITLE[] = "WARNING HTTP listener";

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
    Server(const std::string& address, std::vector<Document> documents);
    ~Server();

private:
    class Connection;

    const Document* find(std::string_view path) const
    {
        for (const auto& document : documents)
            if (document.path == path)
                return &document;
        return nullptr;
    }
    void run();
    void report(const std::string& what);
    void do_accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
    void pause_accepting();
    void on_pause(beast::error_code ec);
    bool make_room();

    // The connections outlive neither these nor the document: they go with the event loop.
    // All of it is used on the listener's thread only.
    std::size_t connections = 0;
    std::list<Connection*> idle; // waiting for a request, the one idle longest first
    bool accept_armed = false;   // an accept, or the pause before one, is pending
    std::chrono::milliseconds pause{0};
    bool warned = false;
    std::string url; // "http://127.0.0.1:9464/metrics", for the warning
    std::vector<Document> documents;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer pause_timer{ioc};
    std::thread thread;
};

// One client's connection: requests read one at a time, each answered before the next is read.
class HttpListener::Server::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, tcp::socket socket) : server(server), stream(std::move(socket))
    {
        ++server.connections;
    }
    ~Connection()
    {
        leave_idle();
        --server.connections;
    }

    void do_read()
    {
        parser.emplace();
        parser->header_limit(HEADER_LIMIT);
        parser->body_limit(0);
        stream.expires_after(REQUEST_TIMEOUT);
        http::async_read(stream, buffer, *parser,
                         beast::bind_front_handler(&Connection::on_read, shared_from_this()));
        idle_at = server.idle.insert(server.idle.end(), this);
    }

    // Makes room for a new client: the read ends with operation_aborted and takes the
    // connection with it.
    void evict()
    {
        leave_idle();
        stream.close();
    }

private:
    void on_read(beast::error_code ec, std::size_t)
    {
        leave_idle();
        // A client that went away, sent garbage or took too long, or one evicted after its
        // request came in: nothing to answer.
        if (ec || !stream.socket().is_open())
            return close();
        const auto& request = parser->get();
        response = {};
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        if (request.method() != http::verb::get) {
            response.result(http::status::method_not_allowed);
            response.set(http::field::allow, "GET");
        } else if (const auto* document = server.find(request.target()); !document) {
            response.result(http::status::not_found);
        } else {
            auto answer = document->answer ? document->answer() : Answer{200, document->body()};
            response.result(answer.status);
            response.set(http::field::content_type, document->content_type);
            response.body() = std::move(answer.body);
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

    void leave_idle()
    {
        if (idle_at)
            server.idle.erase(*idle_at);
        idle_at.reset();
    }

    Server& server;
    std::optional<std::list<Connection*>::iterator> idle_at;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> response;
};

HttpListener::Server::Server(const std::string& address, std::vector<Document> documents)
    : url("http://" + address + (documents.empty() ? "" : documents.front().path))
    , documents(std::move(documents))
{
    const auto endpoint = endpoint_of(address);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::system_error(ec.value(), std::system_category());
    do_accept();
    thread = std::thread([this] { run(); });
}

HttpListener::Server::~Server()
{
    // The pending operations and their connections go with the event loop.
    ioc.stop();
    thread.join();
}

// A handler that throws (std::bad_alloc under a memory limit, an error that Beast throws)
// takes its connection with it; the listener says so once and goes on, accepting again after
// a pause when the accept was lost too.
void HttpListener::Server::run()
{
    for (;;) {
        try {
            if (!accept_armed)
                pause_accepting();
            ioc.run();
            return;
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("an exception of an unknown type");
        }
    }
}

void HttpListener::Server::report(const std::string& what)
{
    if (std::exchange(warned, true))
        return;
    nuvrel::console::warning("Serving " + url + " failed with an unexpected exception: " + what +
                                 ". The listener goes on; the request it was answering is "
                                 "dropped. Further exceptions of the listener are not shown.",
                             WARNING_TITLE);
}

void HttpListener::Server::do_accept()
{
    acceptor.async_accept(beast::bind_front_handler(&Server::on_accept, this));
    accept_armed = true;
}

void HttpListener::Server::on_accept(beast::error_code ec, tcp::socket socket)
{
    accept_armed = false;
    if (ec == net::error::operation_aborted)
        return;
    if (ec)
        return pause_accepting();
    pause = {};
    // Beyond the limit a connection is closed unanswered (a scraper needs one or two), unless
    // an idle one makes room: clients that send nothing cannot keep a scrape out.
    if (connections < MAX_CONNECTIONS || make_room())
        std::make_shared<Connection>(*this, std::move(socket))->do_read();
    do_accept();
}

void HttpListener::Server::pause_accepting()
{
    pause = std::clamp(pause * 2, FIRST_PAUSE, LONGEST_PAUSE);
    pause_timer.expires_after(pause);
    pause_timer.async_wait(beast::bind_front_handler(&Server::on_pause, this));
    accept_armed = true;
}

void HttpListener::Server::on_pause(beast::error_code ec)
{
    accept_armed = false;
    if (ec != net::error::operation_aborted)
        do_accept();
}

// Closes the connection that has waited longest for a request; false when none waits.
bool HttpListener::Server::make_room()
{
    if (idle.empty())
        return false;
    idle.front()->evict();
    return true;
}

HttpListener::HttpListener(const std::string& address, Document document)
    : HttpListener(address, std::vector<Document>{std::move(document)})
{}

HttpListener::HttpListener(const std::string& address, std::vector<Document> documents)
    : server(std::make_unique<Server>(address, std::move(documents)))
{}

HttpListener::~HttpListener() = default;
