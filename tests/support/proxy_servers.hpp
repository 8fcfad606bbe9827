#pragma once

// Real proxies from Debian's packages on 127.0.0.1, for the tests of the program's proxy stage:
// tinyproxy (HTTP CONNECT, optionally with Basic authentication), microsocks (SOCKS5, optionally
// with a user and password) and stunnel in front of tinyproxy (an HTTPS proxy). Each runs in the
// foreground on a free loopback port with its configuration in a private temporary folder;
// the destructor stops it (SIGTERM, then SIGKILL) and removes the folder.

#include <chrono>
#include <memory>
#include <string>

#include "standin/certificates.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temporary_directory.hpp"

namespace nuvrel::testing {

class ProxyServer {
public:
    enum class Kind { tinyproxy, microsocks, stunnel_tinyproxy };

    // `user` and `password` empty: no authentication. tinyproxy takes only letters, digits,
    // '-' and '_' in them; microsocks takes anything. stunnel_tinyproxy serves TLS with
    // `certificate` (the test PKI's `server`: DNS:localhost, IP:127.0.0.1, IP:::1). Throws
    // std::runtime_error when the proxy does not listen within 5 s.
    ProxyServer(Kind kind, const std::string& user = {}, const std::string& password = {},
                const standin::Pem* certificate = nullptr);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    unsigned short port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // What the proxy logged so far (tinyproxy's log file names every CONNECT request).
    std::string log() const;
    // Ends the proxy at once, and with it every tunnel through it.
    void kill();

private:
    std::unique_ptr<ChildProcess> start(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        unsigned short port);
    std::unique_ptr<ChildProcess> start_tinyproxy(unsigned short port, const std::string& user,
                                                  const std::string& password);

    TemporaryDirectory directory_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> inner_; // tinyproxy behind stunnel
    std::unique_ptr<ChildProcess> process_;
};

} // namespace nuvrel::testing
