#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "client/connection_end.hpp"
#include "client/proxy.hpp"

namespace nuvrel::ipn {

// The server's HTTP answer to the WebSocket upgrade: 101 when it was accepted, or
// the status with which it was declined (403, 429, 503, ...).
struct UpgradeResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in the order received

    // Value of the first header named `name` (case-insensitive); empty when absent.
    std::string header(const std::string& name) const;
};

// One secure WebSocket connection (WebSocket over TLS 1.3 over TCP) at a time.
//
// The owner sets the server address, installs the callbacks and calls
// `connect()`; the connection then runs on an I/O thread of its own, which
// also runs every callback. When the connection ends for any reason the I/O
// thread records why, marks the client disconnected and calls `close_handler`.
// An attempt whose I/O thread cannot start ends within `connect()`, whose
// thread then calls `end_handler` and `close_handler`.
// Reconnecting is the owner's decision (`connect()` again, or `reconnect()`).
//
// The server's certificate chain is verified against OpenSSL's default trust
// store (SSL_CERT_FILE and SSL_CERT_DIR honoured) and its name against the host.
//
// The TCP stage races the host's addresses (Happy Eyeballs, RFC 8305): IPv6 and IPv4
// alternate, a next attempt starts every 250 ms while the earlier ones still run, and the
// first to connect wins. With a proxy set, the client connects to the proxy that way and
// opens a tunnel to the server through it before TLS.
class WebSocketClient {
public:
    static constexpr int DISCONNECTED = 1;
    static constexpr int CONNECTING = 2;
    static constexpr int CONNECTED = 3;
    static constexpr int DISCONNECTING = 4;

    using open_callback = std::function<void(WebSocketClient*)>;
    using text_callback = std::function<void(WebSocketClient*, const std::string&)>;
    using upgrade_callback = std::function<void(WebSocketClient*, const UpgradeResponse&)>;
    using end_callback = std::function<void(WebSocketClient*, const ConnectionEnd&)>;

    // Throws the URL library's error when `address` cannot be parsed.
    explicit WebSocketClient(const std::string& address);
    // Closes a live connection (bounded wait) and waits for the client's threads.
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Takes host, port (443 when absent) and path from a URL. The scheme, user
    // information, query and fragment are not used. On a parse error the URL
    // library's error is thrown, and on a port outside 1 to 65535 std::invalid_argument;
    // either way the previous values stay.
    void set_server_address(const std::string& address);

    // The proxy that the next attempts go through; std::nullopt: straight to the server.
    // Set while DISCONNECTED, like the server address. A port that is not a number from 1 to
    // 65535 throws std::invalid_argument, and the previous proxy stays.
    void set_proxy(std::optional<Proxy> proxy);
    const std::optional<Proxy>& get_proxy() const { return proxy; }

    // IP addresses that the next attempts use for the server's host instead of resolving it,
    // in the order a resolver would give them (as curl's --resolve does); empty: resolve.
    // Not used where a proxy resolves the host. Set while DISCONNECTED.
    void set_resolved_addresses(std::vector<std::string> addresses);

    // Starts a connection in the background when DISCONNECTED; otherwise does
    // nothing. Waits while the previous connection's I/O thread is finishing.
    // Must not be called from the callbacks.
    void connect();

    // Requests a normal close (code 1000). A non-empty `reason` becomes the
    // reason reported to `close_handler`. An attempt still connecting is abandoned,
    // or closed right after its handshake; it never reports itself open.
    void disconnect(const std::string& reason);

    // Returns at once; a detached thread disconnects, waits for the I/O thread
    // and for `delay`, and connects again.
    void reconnect(const std::chrono::nanoseconds& delay, const std::string& reason);

    // Disconnects and waits up to `grace` for an open connection to close, then stops
    // the event loop and waits for the I/O thread. Must not be called from the
    // callbacks. The client can connect again afterwards.
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(1));

    bool is_disconnected() const;
    // True when no I/O thread runs.
    bool is_ready();
    void wait_for_ready();

    // Queues one text message while CONNECTED; drops it silently otherwise.
    // Safe from any thread, the callbacks included.
    void send(const std::string& message);
    void send(const std::shared_ptr<const std::string>& message);

    void notify_message(const std::string& message);

    // When the I/O thread last showed that it makes progress: it beats once a second
    // while it runs, so a handler that blocks (or a thread that stopped) lets the time age.
    // std::nullopt while no I/O thread runs. Safe from any thread.
    std::optional<std::chrono::steady_clock::time_point> io_heartbeat() const;

    int get_status() const { return status; }
    const std::string& get_host() const { return host; }
    const std::string& get_path() const { return path; }
    const std::string& get_port() const { return port; }

    bool verbose = true;
    open_callback open_handler;
    text_callback close_handler;
    text_callback message_handler;
    // Called with the server's answer to the upgrade whenever one arrived, accepted or
    // declined; before open_handler.
    upgrade_callback upgrade_handler;
    // Called with how the attempt ended whenever one ends, just before close_handler.
    end_callback end_handler;
    // Starts each attempt's I/O thread running `routine`; empty: a plain std::thread. A
    // replacement may name the thread or size its stack. What it throws (std::system_error
    // at the task limit, std::bad_alloc) fails the attempt like a stage. It returns the thread
    // it started, or throws.
    std::function<std::thread(std::function<void()> routine)> io_thread_starter;

private:
    class Session;
    friend class Session;

    void ioc_thread_main(boost::shared_ptr<Session> current);
    void finish_session(const boost::shared_ptr<Session>& finished);
    void report_down();
    void fail_start(const boost::shared_ptr<Session>& unstarted, const std::string& message);
    boost::shared_ptr<Session> current_session();
    void take_disconnect_reason();
    void log(const std::string& line) const;

    boost::asio::io_context ioc;
    boost::asio::ssl::context ssl_ctx;
    boost::shared_ptr<Session> session;
    std::thread ioc_thread;
    std::mutex ioc_mutex;
    std::string reason;
    // How the current attempt ended; the first cause recorded wins, as for `reason`.
    std::optional<ConnectionEnd> ending;
    std::string host;
    std::string path;
    std::string port;
    // The ports as numbers, converted once when they are set.
    std::uint16_t port_number = 443;
    std::optional<Proxy> proxy;
    std::uint16_t proxy_port = 0;
    std::vector<std::string> resolved_addresses;
    std::atomic<int> status{DISCONNECTED};
    // io_heartbeat() in steady-clock ticks; NO_HEARTBEAT while no I/O thread runs.
    static constexpr std::chrono::steady_clock::rep NO_HEARTBEAT = 0;
    std::atomic<std::chrono::steady_clock::rep> heartbeat{NO_HEARTBEAT};
    void beat();

    // Guards `session`, which `send` and `disconnect` read from any thread, and
    // `pending_reason`: the reason of the last disconnect(), stored together with its
    // change of `status`, for the I/O thread to find whenever it sees DISCONNECTING.
    std::mutex session_mutex;
    std::string pending_reason;
    // Reconnect threads still running; the destructor waits for them.
    std::atomic<int> reconnect_threads{0};
    std::atomic<bool> destroying{false};
};

} // namespace nuvrel::ipn
