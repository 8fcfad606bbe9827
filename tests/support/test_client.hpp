#pragma once

// A small single-threaded TLS WebSocket client for testing the stand-in server. Every
// operation runs the client's own event loop until it completes or its time runs out.
// No Boost header is included here, so test files that use it compile fast.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace nuvrel::testing {

enum class TlsVersions { v13_only, v12_only, any };

struct ClientOptions {
    std::string address = "127.0.0.1"; // where to connect
    unsigned short port = 0;
    std::string host; // Host header, SNI and name check; default: address
    std::string target = "/realtime";
    bool verify = true; // chain against OpenSSL's default paths (SSL_CERT_FILE) and the name
    TlsVersions tls = TlsVersions::v13_only;
    std::chrono::milliseconds stage_timeout{3000}; // bound of each connection stage
};

struct Message {
    std::string data;
    bool binary = false;
};

class TestClient {
public:
    explicit TestClient(ClientOptions options);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // TCP connect, TLS handshake, WebSocket handshake. Returns "" once the WebSocket is
    // open, else "<stage>: <error text>" with stage tcp, tls or websocket.
    std::string connect();
    int http_status() const { return http_status_; } // of the answer to the upgrade
    std::string tls_version() const { return tls_version_; }

    // After connect(): a read loop keeps running while any operation below waits.
    std::string send(const std::string& data, bool binary = false); // "" or the error
    std::string ping();                                             // "" or the error
    // Next received message, or nothing when the read failed or the time ran out.
    std::optional<Message> next_message(std::chrono::milliseconds timeout);
    // True when a pong arrives within the timeout (counting from the previous pong count).
    bool wait_for_pong(int previous_pongs, std::chrono::milliseconds timeout);
    // Waits until the read loop ends; returns its error text ("" if still running).
    std::string wait_for_read_end(std::chrono::milliseconds timeout);
    // Close handshake with the given code; "" or the error.
    std::string close(int code, const std::string& reason);

    int pongs() const { return pongs_; }
    std::string read_error() const { return read_error_; } // "" while the read loop runs
    bool read_closed() const { return closed_; } // the read loop ended with a close handshake
    std::optional<int> close_code() const { return close_code_; } // from the server's close frame
    std::size_t read_limit() const;                               // the stream's read_message_max

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int http_status_ = 0;
    std::string tls_version_;
    int pongs_ = 0;
    std::string read_error_;
    bool closed_ = false;
    std::optional<int> close_code_;
    std::deque<Message> inbox_;
};

} // namespace nuvrel::testing
