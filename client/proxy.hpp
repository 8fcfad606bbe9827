#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::ipn {

// A proxy that the client reaches the server through: it opens a tunnel to the server's host
// and port (HTTP CONNECT, inside TLS to the proxy for `https`, or SOCKS5), and everything after
// the tunnel (TLS with the server, the WebSocket upgrade) runs as it does without one.
struct Proxy {
    enum class Scheme {
        http,    // HTTP CONNECT with the server's host name
        https,   // the same inside TLS to the proxy, its certificate and name verified
        socks5,  // SOCKS5 with the server's address, resolved by the client
        socks5h, // SOCKS5 with the server's host name, resolved by the proxy
    };
    Scheme scheme = Scheme::http;
    std::string host; // a name or an IP address (IPv6 without brackets)
    std::string port;
    // Both empty: no authentication. Secrets: never shown.
    std::string user;
    std::string password;
    // The setting that named the proxy, for the hints of a refusal ("BITMEX_PROXY").
    std::string origin;

    bool has_credentials() const { return !user.empty() || !password.empty(); }
    // "http://127.0.0.1:3128", "socks5h://[::1]:1080": never the user or the password.
    std::string shown() const;
    // "127.0.0.1:3128", "[::1]:1080".
    std::string address() const;

    friend bool operator==(const Proxy&, const Proxy&) = default;
};

const char* scheme_name(Proxy::Scheme scheme);

// "host:port" with an IPv6 address in brackets.
std::string host_and_port(const std::string& host, const std::string& port);

// Whether the no_proxy list `list` excepts `host` from the proxy, as curl reads the list: its
// entries are separated by commas; "*" matches every host. For a host name, an entry is a
// name that stands for itself and every name under it ("bitmex.com" and ".bitmex.com" both
// match "ws.bitmex.com"), in any case, a trailing dot ignored on either side. For an IP
// address, an entry is an address ("127.0.0.1", "::1", "[::1]") that matches only itself, or
// a range ("10.0.0.0/8", "fd00::/8").
bool no_proxy_matches(const std::string& list, const std::string& host);

// The Proxy-Authorization value for HTTP Basic authentication: "Basic " and base64 of
// "user:password".
std::string basic_authorization(const std::string& user, const std::string& password);

// The stage's error for an HTTP proxy that answered CONNECT to `target` with something other
// than 2xx: the status and reason phrase, and for 407 (or 401) where to check the user and
// password.
std::string connect_refusal(const Proxy& proxy, const std::string& target, int status,
                            const std::string& reason);

// The messages of SOCKS5 (RFC 1928) with user and password authentication (RFC 1929).
namespace socks5 {

using Bytes = std::vector<std::uint8_t>;

// The methods offered: none, and user/password when the proxy has credentials.
Bytes greeting(const Proxy& proxy);
// The proxy's choice of method ({version, method}); an error text when it chose none that
// was offered or did not answer as SOCKS5.
std::optional<std::string> method_problem(const Proxy& proxy, const Bytes& choice);
// Whether the proxy chose user and password authentication.
bool password_chosen(const Bytes& choice);
// RFC 1929's request: user and password, each at most 255 bytes.
Bytes password_request(const Proxy& proxy);
// The answer to it ({version, status}); an error text when the proxy refused.
std::optional<std::string> password_problem(const Proxy& proxy, const Bytes& answer);

// CONNECT to a host name (socks5h) or to an IP address of 4 or 16 bytes (socks5).
Bytes connect_to_name(const std::string& host, std::uint16_t port);
Bytes connect_to_address(const Bytes& address, std::uint16_t port);

// The reply's length is known from its first 5 bytes: how many bytes follow them; nothing
// when they are not a SOCKS5 reply.
constexpr std::size_t REPLY_HEAD = 5;
std::optional<std::size_t> reply_rest(const Bytes& head);
// An error text when the reply (at least its head) says the proxy did not connect to `target`.
std::optional<std::string> reply_problem(const Proxy& proxy, const std::string& target,
                                         const Bytes& head);
// The reply codes of RFC 1928 in words: "connection refused" for 5.
std::string reply_text(std::uint8_t code);

// The client's side of the handshake, one exchange at a time: write request() when it is not
// empty, read exactly answer().size() bytes into answer(), and judge() them, until done().
class Handshake {
public:
    // `connect` is the CONNECT request (connect_to_name or connect_to_address) to `target`,
    // "host:port" as the errors show it.
    Handshake(Proxy proxy, std::string target, Bytes connect);

    const Bytes& request() const { return request_; }
    Bytes& answer() { return answer_; }
    // The error that ends the handshake, if the answer just read is one; otherwise the next
    // exchange is ready, or the handshake is done.
    std::optional<std::string> judge();
    bool done() const { return step_ == Step::done; }

private:
    enum class Step { method, password, reply, bound, done };
    void expect(Step step, Bytes request, std::size_t answer);

    Proxy proxy_;
    std::string target_;
    Bytes connect_;
    Step step_ = Step::method;
    Bytes request_;
    Bytes answer_;
};

} // namespace socks5

} // namespace nuvrel::ipn
