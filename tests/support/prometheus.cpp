/*
 * Runs Prometheus tooling for the tests. promtool_check_metrics feeds an exposition to promtool
 * through a temporary file. PrometheusServer writes a one-job config that scrapes its target every
 * second and starts Prometheus on a free loopback port. Its wait_ready, query_value, wait_value
 * and target_health then poll and read Prometheus's HTTP API with http_get. `sample` reads one
 * unlabelled series' value straight from exposition text.
 */
#include "tests/support/prometheus.hpp"

#include "tests/support/http_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace nuvrel::testing {

using namespace std::chrono_literals;

namespace {

constexpr auto poll_pause = 100ms;

// Keeps letters, digits and "-_.~". Every other byte becomes %XX in uppercase hex, so a space
// gives "%20" and "{" gives "%7B". Each byte of a multi-byte character is encoded on its own.
std::string percent_encoded(const std::string& text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain)
            encoded += static_cast<char>(c);
        else
            encoded += {'%', digits[c >> 4], digits[c & 15]};
    }
    return encoded;
}

} // namespace

PromtoolVerdict promtool_check_metrics(const std::string& exposition)
{
    // A file rather than a pipe as standard input: promtool reads it at its own pace and
    // this process never blocks writing.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> input(std::tmpfile(), &std::fclose);
    // The flush and the rewind are both needed: promtool reads through the same descriptor, so it
    // must find all the data written and the position at the start.
    if (!input ||
        std::fwrite(exposition.data(), 1, exposition.size(), input.get()) != exposition.size() ||
        std::fflush(input.get()) != 0 || std::fseek(input.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot write promtool's input to a temporary file");

    // No environment, variables or standard output descriptor are passed, only the temporary
    // file's descriptor as promtool's input.
    ChildProcess promtool(PROMTOOL, {}, {}, {"check", "metrics"}, -1, ::fileno(input.get()));
    const auto status = promtool.wait_exit(10s);
    if (!status)
        throw std::runtime_error("promtool check metrics did not finish within 10 s");
    // promtool's exit status decides `passed()`. Both of its streams are kept together so a
    // failure shows promtool's own explanation.
    return {*status, promtool.output() + promtool.errors()};
}

PrometheusServer::PrometheusServer(const std::string& target)
    : directory_("nuvrel-prometheus")
    , port_(free_loopback_port("127.0.0.1"))
    , target_(target.empty() ? address() : target)
{
    std::ofstream config(directory_.file("prometheus.yml"));
    // scrape_timeout may not exceed scrape_interval, and its default (10 s) would.
    config << "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: target\n"
              "    metrics_path: /metrics\n"
              "    static_configs:\n"
              "      - targets: ['"
           << target_ << "']\n";
    config.close();
    if (!config)
        throw std::runtime_error("cannot write " + directory_.file("prometheus.yml"));

    process_ = std::make_unique<ChildProcess>(
        PROMETHEUS, std::map<std::string, std::string>{}, std::vector<std::string>{},
        std::vector<std::string>{"--config.file=" + directory_.file("prometheus.yml"),
                                 "--storage.tsdb.path=" + directory_.file("data"),
                                 "--web.listen-address=" + address()});
}

PrometheusServer::~PrometheusServer()
{
    // A zero wait only checks for an exit without blocking.
    if (process_->wait_exit(0ms))
        return; // already ended (and reaped): its pid may belong to another process now
    process_->signal(SIGTERM);
    process_->wait_exit(5s); // ChildProcess's own destructor kills what is left
}

std::string PrometheusServer::address() const
{
    return host_and_port("127.0.0.1", port_);
}

bool PrometheusServer::wait_ready(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A Prometheus that has exited will never be ready, so this returns false at once rather
        // than waiting out the timeout.
        if (process_->wait_exit(0ms))
            return false;
        try {
            // Each probe has its own 1 s limit, so the loop can overrun the deadline by up to one
            // probe plus one pause.
            if (http_get("127.0.0.1", port_, "/-/ready", 1s).status == 200)
                return true;
        } catch (const std::runtime_error&) {
            // not listening yet
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_pause);
    }
}

std::optional<std::string> PrometheusServer::query_value(const std::string& promql)
{
    const auto answer =
        http_get("127.0.0.1", port_, "/api/v1/query?query=" + percent_encoded(promql));
    if (answer.status != 200)
        throw std::runtime_error("query " + promql + ": HTTP " + std::to_string(answer.status) +
                                 ": " + answer.body);
    const auto json = nlohmann::json::parse(answer.body);
    const auto& data = json.at("data");
    const auto& result = data.at("result");
    const auto type = data.at("resultType").get<std::string>();
    // Scalar and string results are a bare [time, "value"] pair, with no series around it.
    if (type == "scalar" || type == "string") // [time, "value"]
        return result.at(1).get<std::string>();
    if (type != "vector")
        throw std::runtime_error("query " + promql + ": a " + type + ", not an instant value");
    // An empty vector means no series matched yet, such as before the first scrape. Otherwise only
    // the first series' value is returned.
    if (result.empty())
        return std::nullopt;
    return result.at(0).at("value").at(1).get<std::string>();
}

std::optional<std::string> PrometheusServer::wait_value(const std::string& promql,
                                                        const std::string& expected,
                                                        std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto value = query_value(promql);
        // An empty optional never equals `expected`. At the deadline the last value is returned,
        // which may be empty. A failing query throws out of the loop.
        if (value == expected || std::chrono::steady_clock::now() >= deadline)
            return value;
        std::this_thread::sleep_for(poll_pause);
    }
}

std::string PrometheusServer::target_health()
{
    const auto answer = http_get("127.0.0.1", port_, "/api/v1/targets?state=active");
    if (answer.status != 200)
        return "targets: HTTP " + std::to_string(answer.status) + ": " + answer.body;
    const auto json = nlohmann::json::parse(answer.body); // must outlive the loop
    std::string lines;
    // Writes one line per active target: the scrape URL, its health and its last error, with "?"
    // for a missing URL or health.
    for (const auto& t : json.at("data").at("activeTargets"))
        lines += t.value("scrapeUrl", "?") + " " + t.value("health", "?") + " " +
                 t.value("lastError", "") + "\n";
    return lines;
}

std::string PrometheusServer::log() const
{
    return process_->errors();
}

std::optional<double> sample(const std::string& exposition, const std::string& series)
{
    // The trailing space means "x" matches neither "x_total" nor a labelled "x{...}". For the line
    // "bitmex_keepalive_up 1" and series "bitmex_keepalive_up", the result is 1. std::stod throws
    // if the rest of the line is not a number.
    const std::string start = series + " ";
    for (std::size_t at = 0; at < exposition.size();) {
        // A last line with no newline ends at the end of the text.
        const auto end = std::min(exposition.find('\n', at), exposition.size());
        if (exposition.compare(at, start.size(), start) == 0)
            return std::stod(exposition.substr(at + start.size(), end - at - start.size()));
        // Steps past the newline. After the last line `at` passes the size and the loop ends.
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace nuvrel::testing
