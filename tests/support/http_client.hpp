#pragma once

// A plain HTTP/1.1 GET for the tests that scrape /metrics or ask Prometheus. No Boost
// header is included here, so test files that use it compile fast.

#include <chrono>
#include <string>

namespace nuvrel::testing {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// GET http://<host>:<port><target> over one TCP connection, all of it (connect, request,
// answer) within `timeout`. `host` is an IPv4 or IPv6 literal ("127.0.0.1", "::1").
// Throws std::runtime_error naming the URL and the step that failed.
HttpAnswer http_get(const std::string& host, unsigned short port, const std::string& target,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A TCP port on the loopback `address` ("127.0.0.1" or "::1") that was free a moment
// ago: bound as port 0, read back and released, for handing to a child process.
unsigned short free_loopback_port(const std::string& address = "127.0.0.1");

// "127.0.0.1:9464" or "[::1]:9464", as a URL or a Prometheus target writes it.
std::string host_and_port(const std::string& host, unsigned short port);

} // namespace nuvrel::testing
