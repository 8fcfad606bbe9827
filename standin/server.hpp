#pragma once

// A TLS WebSocket server on loopback that tests and the demo use in place of a real
// exchange. It runs in-process on an I/O thread of its own, records everything that
// happens on each connection, and can be told to misbehave in the ways a client must
// survive. No Boost header is included here: the implementation lives in server.cpp.

#include "standin/certificates.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::standin {

// How the server treats connections accepted while the fault is set.
enum class Fault {
    none,                   // TLS 1.3 + WebSocket; reads everything and answers pings
    stall_before_tls,       // accepts TCP, never does the TLS handshake (holds the socket open)
    stall_before_websocket, // TLS done, never answers the HTTP upgrade (holds the socket open)
    refuse_upgrade,         // answers the upgrade with HTTP 403 Forbidden and closes
    tls12_only,             // this connection's TLS context allows TLS 1.2 only
    untrusted_certificate,  // presents pki.untrusted (signed by a CA nobody trusts)
    wrong_name,             // presents pki.other_name (only DNS:other.invalid)
    rate_limited, // answers the upgrade with HTTP 429 (Retry-After: Options::retry_after) and
                  // closes
    unoffered_extension, // accepts the upgrade, but its answer turns on permessage-deflate unasked
};

using Clock = std::chrono::steady_clock;

// One data message from the client.
struct Received {
    Clock::time_point at;
    std::string data;
    bool binary = false;
};

// Everything the server saw of one accepted TCP connection. Time points stay at their
// default (epoch) value until the event has happened.
struct ConnectionRecord {
    int id = 0; // 0, 1, 2... in accept order
    Clock::time_point accepted{}, ended{};
    bool tls_ok = false;            // TLS handshake completed
    bool websocket_ok = false;      // WebSocket handshake completed
    bool ended_flag = false;        // the connection is over (its socket is closed)
    std::string tls_version;        // e.g. "TLSv1.3" once the TLS handshake is done
    std::string sni;                // SNI host name the client sent ("" if none)
    std::string target;             // request target of the HTTP upgrade, e.g. "/realtime"
    std::string host_header;        // Host header of the HTTP upgrade
    std::vector<Received> messages; // every data message, in arrival order
    std::optional<int> close_code;  // code of the close frame the client sent, if any
    std::string close_reason;       // reason text of that close frame
    int pings_received = 0;         // WebSocket pings from the client
    std::string error;              // what ended the connection; "" after a close handshake
};

namespace detail {
class Session;
} // namespace detail

// A handle on one connection, given to the hooks. It may be copied and kept, and used
// from any thread: every action is posted to the server's I/O thread and returns at once.
// Once the connection is over, actions do nothing.
class Connection {
public:
    int id() const { return id_; }
    // Snapshot of this connection's record (only the id once the server is gone).
    ConnectionRecord record() const;
    void send(std::string text);                          // one text message
    void close(int code = 1000, std::string reason = {}); // close handshake

private:
    friend class detail::Session;
    Connection(std::weak_ptr<detail::Session> session, int id);

    std::weak_ptr<detail::Session> session_;
    int id_ = -1;
};

class Server {
public:
    struct Options {
        std::string address = "127.0.0.1"; // or "::1"
        unsigned short port = 0;           // 0 = an ephemeral port, see port()
        Fault fault = Fault::none;
        // Retry-After of the rate_limited answer; none when empty.
        std::string retry_after = "30";
        // How far this server's clock is ahead of the machine's (negative: behind). The
        // Date header of every upgrade answer shows it, unless `date_header` is false.
        std::chrono::seconds clock_offset{0};
        bool date_header = true;
    };

    // Called on the server's I/O thread; given to the constructor, so they are in place
    // before any client connects. Each hook runs before its event shows in the records,
    // so a wait_for that sees the event also sees what the hook did. An exception thrown
    // by a hook is reported on standard error and otherwise ignored.
    struct Hooks {
        std::function<void(Connection&)> on_open; // after the WebSocket handshake
        std::function<void(Connection&, const std::string& data)> on_message; // each data message
        std::function<void(const ConnectionRecord&)> on_end; // once, when a connection is over
    };

    // Starts listening and its own I/O thread. Throws std::runtime_error when the
    // address cannot be bound or the certificates cannot be loaded.
    explicit Server(const TestPki& pki);
    Server(const TestPki& pki, Options options);
    Server(const TestPki& pki, Options options, Hooks hooks);
    // Stops promptly whatever the connections are doing: closes every socket, joins the thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const;
    // "wss://127.0.0.1:PORT/realtime", or "wss://[::1]:PORT/realtime" for an IPv6 address.
    std::string url() const;
    // Applies to connections accepted afterwards.
    void set_fault(Fault fault);

    // Actions on every open WebSocket connection: not on those still in a handshake,
    // already closing, or silent (drop_all excepted). Thread-safe; they return at once
    // and take effect on the I/O thread in the order they were called. A connection
    // whose handshake the client may already have seen succeed, while the server is
    // still finishing it, gets the action right after it opens; so an action issued once
    // the client's handshake has completed always reaches that connection.
    void close_all(int code = 1000, std::string reason = {}); // close frame, then the handshake
    // Abrupt end of every connection that is not over, whatever its stage (stalled ones
    // too): no close frame, no TLS close_notify, a TCP reset.
    void drop_all();
    void go_silent(); // stop reading and answering pings, send nothing more; the socket stays open
    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    // Bytes written as they are to the TLS stream of every open connection, bypassing the
    // WebSocket layer: for frames a correct server never sends (masked, malformed).
    void send_raw(const std::string& bytes);
    // One text message of 16 MiB + 1 bytes, one byte over Beast's default read limit.
    void send_oversized();
    // `count` text messages of `size` bytes each, written back to back with one write
    // outstanding at a time. Message i is `prefix`, the decimal number i, then 'x' up to
    // `size` bytes (cut to `size` when longer). Messages are made as they are written, so
    // a large count costs no memory.
    void flood(std::size_t count, std::size_t size, const std::string& prefix = {});

    // Snapshot of every connection accepted so far, indexed by id.
    std::vector<ConnectionRecord> connections() const;
    // Blocks until pred(connections()) is true or the timeout passes, re-evaluating it on
    // every change of the records. Returns pred's last result.
    // pred runs on the calling thread without any lock of the server held.
    bool wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& pred,
                  std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace nuvrel::standin
