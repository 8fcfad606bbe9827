/*
 * Wraps a websocketpp TLS client behind a pimpl so that the header needs none of websocketpp. The
 * constructor turns off logging, sets up the TLS context and the message callback, and queues one
 * connection. It then runs the endpoint on a thread of its own. The destructor closes that
 * connection through the stored handle and joins the thread. run() returns once the endpoint has
 * no work left.
 */
#include "bench/websocketpp_reader.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace nuvrel::bench {

namespace ssl = boost::asio::ssl;
using Client = websocketpp::client<websocketpp::config::asio_tls_client>;

struct WebsocketppReader::Impl {
    Client client;
    websocketpp::connection_hdl handle;
    std::thread thread;
};

WebsocketppReader::WebsocketppReader(const std::string& ca, const std::string& url,
                                     std::function<void(const std::string&)> on_message)
    : impl_(std::make_unique<Impl>())
{
    auto& client = impl_->client;
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();

    // wss://HOST:PORT/PATH
    const auto host_start = url.find("//") + 2;
    const std::string host = url.substr(host_start, url.rfind(':') - host_start);
    client.set_tls_init_handler([ca, host](websocketpp::connection_hdl) {
        // Each connection gets a new context that allows TLS 1.3 only and trusts just `ca`.
        auto context = std::make_shared<ssl::context>(ssl::context::tlsv13_client);
        context->add_certificate_authority(boost::asio::buffer(ca));
        context->set_verify_mode(ssl::verify_peer);
        context->set_verify_callback(ssl::host_name_verification(host));
        return context;
    });
    client.set_message_handler([on_message = std::move(on_message)](websocketpp::connection_hdl,
                                                                    Client::message_ptr message) {
        on_message(message->get_payload());
    });

    websocketpp::lib::error_code ec;
    auto connection = client.get_connection(url, ec);
    if (ec)
        throw std::runtime_error("websocketpp: " + ec.message());
    impl_->handle = connection->get_handle();
    client.connect(connection);
    // The thread starts last, after connect() has queued the connection, so run() has work and
    // does not return at once.
    impl_->thread = std::thread([this] { impl_->client.run(); });
}

WebsocketppReader::~WebsocketppReader()
{
    websocketpp::lib::error_code ignored;
    impl_->client.close(impl_->handle, websocketpp::close::status::normal, "", ignored);
    impl_->thread.join();
}

} // namespace nuvrel::bench
