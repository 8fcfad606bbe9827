#pragma once

// Scraping the program's /metrics in the end-to-end tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/support/prometheus.hpp"

// The program's metrics on a loopback port of their own.
class MetricsEndpoint {
public:
    explicit MetricsEndpoint(std::string host = "127.0.0.1")
        : host(std::move(host))
        , port(nuvrel::testing::free_loopback_port(this->host))
    {}

    // The value of BITMEX_METRICS_ADDRESS.
    std::string address() const { return nuvrel::testing::host_and_port(host, port); }

    // One scrape; empty while nothing listens yet.
    std::string scrape() const
    {
        try {
            const auto answer = nuvrel::testing::http_get(host, port, "/metrics");
            return answer.status == 200 ? answer.body : std::string();
        } catch (const std::runtime_error&) {
            return {};
        }
    }

    // Scrapes until `holds` is true of a scrape, for at most `timeout`; returns the last one.
    std::string wait(const std::function<bool(const std::string&)>& holds,
                     std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text = scrape();
        while (!holds(text) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            text = scrape();
        }
        return text;
    }

    std::string host;
    unsigned short port;
};

// The value of bitmex_keepalive_<series> in a scrape, or nothing.
inline std::optional<double> metric(const std::string& scrape, const std::string& series)
{
    return nuvrel::testing::sample(scrape, "bitmex_keepalive_" + series);
}

// A predicate for MetricsEndpoint::wait: bitmex_keepalive_<series> is at least `value`.
inline std::function<bool(const std::string&)> at_least(std::string series, double value)
{
    return [series = std::move(series), value](const std::string& scrape) {
        return metric(scrape, series).value_or(-1) >= value;
    };
}

// The scrape passes promtool's checks.
inline void expect_valid(const std::string& scrape, const std::string& when)
{
    ASSERT_FALSE(scrape.empty()) << when;
    const auto verdict = nuvrel::testing::promtool_check_metrics(scrape);
    EXPECT_TRUE(verdict.passed()) << when << ": " << verdict.output << scrape;
}
