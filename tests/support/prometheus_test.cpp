/*
 * Tests the Prometheus test support: a table of expositions run through promtool_check_metrics,
 * http_get's failures against a refused port, a silent listener and a host name, and a real
 * PrometheusServer that scrapes itself or fails to start. The promtool cases form one
 * parameterized suite named after each case, so a failure names its exposition. The server tests
 * wait for readiness first, then query the server, then fetch and check its own /metrics.
 */
#include "tests/support/http_client.hpp"
#include "tests/support/prometheus.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace nuvrel::testing {
namespace {

using namespace std::chrono_literals;

// Bounds readiness in both server tests and the wait for up; the failed-start test also checks
// that it is not waited out, against a 10 s limit.
constexpr auto prometheus_bound = 20s; // start-up, and the first scrapes at 1 s intervals

// One promtool run. The expected status is 0 for a passing text, 3 for a rule breach and 1 for a
// parse failure. `says` must occur in the output, and an empty `says` always matches because
// find("") returns 0.
struct PromtoolCase {
    const char* name;
    const char* exposition;
    ExitStatus status;
    const char* says; // part of promtool's output
};

// Each failing case breaks one rule: a counter without _total, a metric with only TYPE, an
// unclosed label brace, and a HELP line repeated after its samples. The valid case covers a gauge,
// a labelled counter and a histogram whose +Inf bucket equals its count, 2.
const PromtoolCase promtool_cases[] = {
    {"valid",
     "# HELP bitmex_keepalive_connected Whether the WebSocket is open.\n"
     "# TYPE bitmex_keepalive_connected gauge\n"
     "bitmex_keepalive_connected 1\n"
     "# HELP bitmex_keepalive_disconnects_total Connections that ended.\n"
     "# TYPE bitmex_keepalive_disconnects_total counter\n"
     "bitmex_keepalive_disconnects_total{reason=\"io_error\"} 0\n"
     "bitmex_keepalive_disconnects_total{reason=\"dead_peer\"} 2\n"
     "# HELP bitmex_keepalive_pong_rtt_seconds Ping to pong.\n"
     "# TYPE bitmex_keepalive_pong_rtt_seconds histogram\n"
     "bitmex_keepalive_pong_rtt_seconds_bucket{le=\"0.1\"} 1\n"
     "bitmex_keepalive_pong_rtt_seconds_bucket{le=\"+Inf\"} 2\n"
     "bitmex_keepalive_pong_rtt_seconds_sum 0.35\n"
     "bitmex_keepalive_pong_rtt_seconds_count 2\n",
     exited(0), ""},
    {"counter_without_total",
     "# HELP bitmex_keepalive_disconnects Connections that ended.\n"
     "# TYPE bitmex_keepalive_disconnects counter\n"
     "bitmex_keepalive_disconnects 3\n",
     exited(3), "should have \"_total\" suffix"},
    {"no_help",
     "# TYPE bitmex_keepalive_connected gauge\n"
     "bitmex_keepalive_connected 1\n",
     exited(3), "no help text"},
    {"malformed_line",
     "# HELP bitmex_keepalive_connected Whether the WebSocket is open.\n"
     "# TYPE bitmex_keepalive_connected gauge\n"
     "bitmex_keepalive_connected{ 1\n",
     exited(1), "parsing error"},
    {"second_help",
     "# HELP bitmex_keepalive_connected Open.\n"
     "# TYPE bitmex_keepalive_connected gauge\n"
     "bitmex_keepalive_connected 1\n"
     "# HELP bitmex_keepalive_connected Open.\n",
     exited(1), "second HELP line"},
};

// GoogleTest prints parameters through PrintTo; without it a failure would dump the struct's
// bytes, so only the case name is printed.
void PrintTo(const PromtoolCase& c, std::ostream* os)
{
    *os << c.name;
}

class PromtoolTest : public ::testing::TestWithParam<PromtoolCase> {};

TEST_P(PromtoolTest, GivesItsVerdict)
{
    const auto& c = GetParam();
    const auto verdict = promtool_check_metrics(c.exposition);
    EXPECT_EQ(verdict.status, c.status) << verdict.output;
    // passed() must agree with the status, so cases expecting 1 or 3 also check that the verdict
    // reports failure.
    EXPECT_EQ(verdict.passed(), c.status == exited(0));
    EXPECT_NE(verdict.output.find(c.says), std::string::npos) << verdict.output;
}

// Names each generated test after its case, e.g. Expositions/PromtoolTest.GivesItsVerdict/no_help.
INSTANTIATE_TEST_SUITE_P(Expositions, PromtoolTest, ::testing::ValuesIn(promtool_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// http_get reports an address nobody listens on, in either family, and gives up on a
// server that never answers.
TEST(HttpGetTest, ConnectionRefusedNamesTheUrl)
{
    // Each const char* becomes a std::string per pass, so the same checks run once for IPv4 and
    // once for IPv6.
    for (const std::string host : {"127.0.0.1", "::1"}) {
        const auto port = free_loopback_port(host);
        EXPECT_NE(port, 0);
        try {
            http_get(host, port, "/metrics", 2s);
            ADD_FAILURE() << "no error from " << host;
        } catch (const std::runtime_error& e) {
            // The message must hold the URL exactly as host_and_port writes it for that family,
            // followed by the connect error.
            EXPECT_EQ(std::string(e.what()), "GET http://" + host_and_port(host, port) +
                                                 "/metrics: connect: Connection refused");
        }
    }
}

TEST(HttpGetTest, SilentServerTimesOut)
{
    // A listening socket that accepts in the kernel and never says a word.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Port 0 in the zeroed address lets the kernel pick one; getsockname then reads the chosen
    // port back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // With a backlog the kernel completes the TCP handshake without accept, so connecting succeeds
    // and only waiting for the answer can time out.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(http_get("127.0.0.1", ntohs(address.sin_port), "/metrics", 300ms),
                 std::runtime_error);
    const auto took = std::chrono::steady_clock::now() - started;
    // The call must wait out its 300 ms and then give up soon after, well under 3 s.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    ::close(listener);
}

TEST(HttpGetTest, RejectsAHostName)
{
    // A host name is expected to throw rather than be resolved.
    EXPECT_THROW(http_get("localhost", 80, "/"), std::runtime_error);
}

// A real Prometheus scraping its own /metrics: it gets ready, the scrape succeeds, the
// query API answers, and its exposition passes promtool like the program's must.
TEST(PrometheusServerTest, ScrapesItself)
{
    // With no target the server scrapes itself, so target() equals address().
    PrometheusServer prometheus;
    ASSERT_TRUE(prometheus.wait_ready(prometheus_bound)) << prometheus.log();
    EXPECT_EQ(prometheus.target(), prometheus.address());

    // wait_value returns the last value seen, so a failure prints it along with target health and
    // the log.
    EXPECT_EQ(prometheus.wait_value("up", "1", prometheus_bound), "1")
        << prometheus.target_health() << prometheus.log();
    // The scrape's instance label is the configured target, here the server's own address.
    EXPECT_EQ(
        prometheus.query_value("up{job=\"target\",instance=\"" + prometheus.address() + "\"}"),
        "1");
    // A constant expression checks the query path apart from any scrape; a metric no target
    // exposes gives an empty result, not an error.
    EXPECT_EQ(prometheus.query_value("1 + 1"), "2");
    EXPECT_EQ(prometheus.query_value("bitmex_keepalive_connected"), std::nullopt);
    // An unclosed brace is refused by the server, and query_value turns that into an exception.
    EXPECT_THROW(prometheus.query_value("up{"), std::runtime_error);
    // Lines read "<url> <health> <last error>", so " up " with spaces matches only the health
    // field.
    EXPECT_NE(prometheus.target_health().find(" up "), std::string::npos)
        << prometheus.target_health();

    const auto scrape = http_get("127.0.0.1", prometheus.port(), "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("# TYPE prometheus_build_info gauge"), std::string::npos);
    const auto verdict = promtool_check_metrics(scrape.body);
    EXPECT_TRUE(verdict.passed()) << verdict.status << "\n" << verdict.output;
}

// A target given as a URL instead of host:port makes the configuration invalid: the
// server ends at once, is never ready, and its log says why.
TEST(PrometheusServerTest, FailedStartShowsInTheLog)
{
    // A URL instead of host:port makes the server reject its configuration at start-up.
    PrometheusServer prometheus("http://127.0.0.1:9464");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(prometheus.wait_ready(prometheus_bound));
    // wait_ready must return as soon as the process ends, not after the full bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(prometheus.log().find("is not a valid hostname"), std::string::npos)
        << prometheus.log();
}

} // namespace
} // namespace nuvrel::testing
