#pragma once

// A websocketpp TLS client (websocketpp::config::asio_tls_client) that only reads, for the
// receive benchmark. websocketpp's headers do not compile as C++20, so they stay inside
// websocketpp_reader.cpp, which is built as C++17; this header includes none of them.

#include <functional>
#include <memory>
#include <string>

namespace nuvrel::bench {

class WebsocketppReader {
public:
    // Connects to `url` (wss://HOST:PORT/PATH) trusting the PEM certificate `ca` and checking
    // the host name, then runs the endpoint on an I/O thread of its own, which calls
    // `on_message` with each text message's payload (the std::string that websocketpp
    // builds while it reads).
    WebsocketppReader(const std::string& ca, const std::string& url,
                      std::function<void(const std::string&)> on_message);
    // Closes the connection (code 1000) and waits for the I/O thread.
    ~WebsocketppReader();
    WebsocketppReader(const WebsocketppReader&) = delete;
    WebsocketppReader& operator=(const WebsocketppReader&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nuvrel::bench
