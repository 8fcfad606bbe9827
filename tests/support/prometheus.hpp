#pragma once

// Checking a Prometheus text exposition with promtool, and a real Prometheus server that
// scrapes one target every second, for the tests of the program's /metrics.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/temporary_directory.hpp"

namespace nuvrel::testing {

// What `promtool check metrics` said about a text. It exits with 1 when the text does
// not parse and with 3 when it parses but breaks a naming or help rule; either fails.
struct PromtoolVerdict {
    ExitStatus status;  // exited(0) when the text passed
    std::string output; // promtool's messages, standard output then standard error
    bool passed() const { return status == exited(0); }
};

// Runs `promtool check metrics` with `exposition` on its standard input. Throws
// std::runtime_error when promtool cannot start or does not finish within 10 s.
PromtoolVerdict promtool_check_metrics(const std::string& exposition);

// The value of the sample `series` (`name` or `name{labels}`, as the text writes it) in a
// text exposition; nothing when the text has no such sample.
std::optional<double> sample(const std::string& exposition, const std::string& series);

// A Prometheus server on 127.0.0.1:<free port> with its configuration and storage in a
// private temporary folder. It scrapes http://<target>/metrics every second under the job
// name "target"; `target` is "127.0.0.1:9464" or "[::1]:9464", and an empty one names
// the server itself. The destructor stops it (SIGTERM, then SIGKILL after 5 s) and
// removes the folder.
class PrometheusServer {
public:
    explicit PrometheusServer(const std::string& target = "");
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    unsigned short port() const { return port_; }
    std::string address() const; // "127.0.0.1:<port>"
    const std::string& target() const { return target_; }

    // True once GET /-/ready answers 200 within `timeout`; false when the time runs out or
    // the server ends first (log() then says why).
    bool wait_ready(std::chrono::milliseconds timeout);

    // The value of the first sample of the instant query `promql` ("1", "0.25", "NaN"),
    // nothing when the result is empty. Throws std::runtime_error when the server cannot
    // be asked or refuses the query (the message holds its error).
    std::optional<std::string> query_value(const std::string& promql);

    // Asks `promql` until its value is `expected` or `timeout` has passed; returns the last
    // value seen, so a check against `expected` prints what it was instead.
    std::optional<std::string> wait_value(const std::string& promql, const std::string& expected,
                                          std::chrono::milliseconds timeout);

    // One line per scrape target: "<url> <health> <last error>", for failure messages.
    std::string target_health();

    // What the server has written to standard error (its log) so far, for failure messages.
    std::string log() const;

private:
    TemporaryDirectory directory_; // outlives the process that uses it
    unsigned short port_;
    std::string target_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace nuvrel::testing
