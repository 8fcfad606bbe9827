// The program's Prometheus metrics, scraped while it runs against the stand-in exchange.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "tests/support/metrics_scrape.hpp"
#include "tests/app/app_e2e.hpp"

namespace {

double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

TEST_F(Program, MetricsFollowTheConnectionThroughAServerClose)
{
    auto exchange = start_exchange();
    MetricsEndpoint metrics;
    auto& program = start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", metrics.address()}});

    // Open, authenticated, subscribed, and the first pong back (5 s after the start).
    auto scrape = metrics.wait(
        [](const std::string& s) {
            return metric(s, "subscribed") == 1 && metric(s, "authenticated") == 1 &&
                   metric(s, "pong_rtt_seconds_count").value_or(0) >= 1;
        },
        8s);
    expect_valid(scrape, "connected");
    EXPECT_EQ(metric(scrape, "connected"), 1) << scrape;
    EXPECT_EQ(metric(scrape, "connection_attempts_total"), 1);
    EXPECT_EQ(metric(scrape, "connections_opened_total"), 1);
    EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"server_close\"}"), 0);
    // The welcome, two answers, the table's first data and a pong at least.
    EXPECT_GE(metric(scrape, "messages_received_total").value_or(0), 5);
    EXPECT_GE(metric(scrape, "bytes_received_total").value_or(0), 100);
    EXPECT_NEAR(metric(scrape, "last_message_timestamp_seconds").value_or(0), unix_now(), 6);
    EXPECT_LT(std::abs(metric(scrape, "clock_offset_seconds").value_or(99)), 1.5);
    EXPECT_LT(metric(scrape, "pong_rtt_seconds_sum").value_or(99), 1);
    EXPECT_EQ(metric(scrape, "next_attempt_delay_seconds"), 0);
    EXPECT_EQ(metric(scrape, "build_info{version=\"" PROJECT_VERSION "\"}"), 1);

    exchange->server().close_all();
    scrape = metrics.wait(at_least("connections_opened_total", 2), 5s);
    expect_valid(scrape, "after a server close");
    EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"server_close\"}"), 1) << scrape;
    EXPECT_EQ(metric(scrape, "connection_attempts_total"), 2);
    EXPECT_EQ(metric(scrape, "stage_failures_total{stage=\"read\"}"), 0);

    // Metrics add nothing to the output of a healthy run.
    EXPECT_EQ(count(program.output(), BANNER), 0u) << program.output();
}

// The last table data, and the deadline of the dead man's switch as the exchange confirmed it:
// a minute ahead when armed, 0 when turned off.
TEST_F(Program, MetricsShowTheLastTableDataAndTheDeadMansSwitchsDeadline)
{
    auto exchange = start_exchange();
    MetricsEndpoint armed_metrics, off_metrics;
    start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", armed_metrics.address()},
                                    {"BITMEX_CANCEL_ALL_AFTER", "60"}});
    auto scrape = armed_metrics.wait(
        [](const std::string& s) {
            return metric(s, "dead_mans_switch_cancel_time_seconds").value_or(0) > 0 &&
                   metric(s, "last_table_message_timestamp_seconds").value_or(0) > 0;
        },
        5s);
    expect_valid(scrape, "armed");
    EXPECT_NEAR(metric(scrape, "dead_mans_switch_cancel_time_seconds").value_or(0), unix_now() + 60,
                3)
        << scrape;
    EXPECT_NEAR(metric(scrape, "last_table_message_timestamp_seconds").value_or(0), unix_now(), 3);

    start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", off_metrics.address()},
                                    {"BITMEX_CANCEL_ALL_AFTER", "0"}});
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() == 2 && r[1].cancel_all_after == 1; }, 5s));
    scrape = off_metrics.wait(at_least("last_table_message_timestamp_seconds", 1), 5s);
    expect_valid(scrape, "turned off");
    EXPECT_EQ(metric(scrape, "dead_mans_switch_cancel_time_seconds"), 0) << scrape;
}

TEST_F(Program, MetricsCountTheExchangesErrorsAndFailedStages)
{
    auto exchange = start_exchange();
    MetricsEndpoint metrics;
    start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", metrics.address()},
                                    {"BITMEX_API_SECRET", "NotTheSecret0123456789"}});
    auto scrape = metrics.wait(
        at_least("exchange_errors_total{op=\"authKeyExpires\",status=\"401\"}", 1), 5s);
    expect_valid(scrape, "after an authentication error");
    EXPECT_EQ(metric(scrape, "exchange_errors_total{op=\"authKeyExpires\",status=\"401\"}"), 1)
        << scrape;
    EXPECT_EQ(metric(scrape, "connected"), 1);
    EXPECT_EQ(metric(scrape, "authenticated"), 0);
    EXPECT_EQ(scrape.find("NotTheSecret"), std::string::npos);
    EXPECT_EQ(scrape.find(KEY), std::string::npos);

    // Nothing listens at the endpoint: every attempt fails to connect, and waits longer.
    MetricsEndpoint refused_metrics;
    start_program("wss://127.0.0.1:" + std::to_string(nuvrel::testing::free_loopback_port()) +
                      "/realtime",
                  {{"BITMEX_METRICS_ADDRESS", refused_metrics.address()}});
    scrape = refused_metrics.wait(at_least("next_attempt_delay_seconds", 0.4), 5s);
    expect_valid(scrape, "after refused connections");
    EXPECT_EQ(metric(scrape, "connected"), 0) << scrape;
    const auto attempts = metric(scrape, "connection_attempts_total").value_or(0);
    EXPECT_GE(attempts, 2);
    EXPECT_EQ(metric(scrape, "stage_failures_total{stage=\"connect\"}"), attempts);
    EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"stage_failure\"}"), attempts);
    EXPECT_EQ(metric(scrape, "connections_opened_total"), 0);
    EXPECT_LT(metric(scrape, "next_attempt_delay_seconds").value_or(0), 3);
}

// Only a malformed address stops the start. One that another program holds, or that is not (yet)
// on the host, is a warning: the program connects meanwhile, tries again every 5 s and serves once
// it can.
TEST_F(Program, AMetricsAddressThatCannotServeYetIsTriedAgain)
{
    // A port some other program listens on.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);
    const std::string in_use = "127.0.0.1:" + std::to_string(port);

    const struct {
        std::string address, says;
        bool runs;
    } cases[] = {
        {in_use, "\"" + in_use + "\" cannot be served now: Address already in use", true},
        {"192.0.2.1:9464",
         "\"192.0.2.1:9464\" cannot be served now: Cannot assign requested address", true},
        {"localhost:9464", "\"localhost:9464\" must be an IP address and a port", false},
    };
    auto exchange = start_exchange();
    for (const auto& c : cases) {
        const auto before = exchange->records().size();
        auto& program = start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", c.address}});
        if (!c.runs) {
            ASSERT_EQ(program.wait_exit(5s), exited(2)) << c.address;
            EXPECT_NE(program.output().find("ERROR invalid setting BITMEX_METRICS_ADDRESS"),
                      std::string::npos)
                << program.output();
            EXPECT_EQ(exchange->records().size(), before);
        } else {
            ASSERT_TRUE(exchange->wait_for(
                [&](const Records& r) {
                    return r.size() == before + 1 && authenticated_and_subscribed(r.back());
                },
                5s))
                << program.output();
            EXPECT_NE(program.output().find(" WARNING metrics address "), std::string::npos)
                << program.output();
            EXPECT_NE(program.output().find("tries again every 5 s"), std::string::npos);
        }
        EXPECT_NE(program.output().find(c.says), std::string::npos) << program.output();
    }

    // The port is freed: the next try listens, says so once, and the metrics are served.
    ::close(taken);
    auto& first = *programs.front();
    MetricsEndpoint metrics;
    metrics.port = port;
    const auto scrape = metrics.wait(at_least("subscribed", 1), 8s);
    expect_valid(scrape, "once the port is free");
    EXPECT_TRUE(wait_output(first, "Metrics are served at http://" + in_use + "/metrics", 1, 1s))
        << first.output();
    EXPECT_EQ(count(first.output(), "cannot be served now"), 1u) << first.output();
    EXPECT_EQ(count(first.output(), BANNER), 1u) << first.output();
    EXPECT_FALSE(first.wait_exit(0ms).has_value());
}

// Served on the IPv6 loopback too; the listener never holds a stop back. The stop is compared
// with one of the same program without metrics, in the same run: sanitizer builds take most of a
// second to exit either way.
TEST_F(Program, MetricsOnIpv6AndAPromptStop)
{
    const auto stop_time = [](ChildProcess& program) {
        const auto signalled = Clock::now();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(5s), exited(0)) << program.output();
        return Clock::now() - signalled;
    };

    auto exchange = start_exchange();
    auto& reference = start_program(exchange->url());
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() == 1 && authenticated_and_subscribed(r[0]); }, 5s))
        << reference.output();
    const auto without_metrics = stop_time(reference);

    MetricsEndpoint metrics("::1");
    auto& program = start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", metrics.address()}});
    const auto scrape = metrics.wait(at_least("subscribed", 1), 5s);
    expect_valid(scrape, "on [::1]");
    const auto with_metrics = stop_time(program);

    // The listener used to add 1.5 s to a stop; now it adds nothing worth measuring.
    EXPECT_LE(with_metrics - without_metrics, 300ms)
        << std::chrono::duration<double>(with_metrics).count() << " s with metrics, "
        << std::chrono::duration<double>(without_metrics).count() << " s without";
}

// GET /healthz on the metrics address: 200 while all is well, 503 with what is not: the exchange
// gone, the feed stale, the dead man's switch refused.
TEST_F(Program, HealthSaysWhetherTheConnectionCanBeReliedOn)
{
    enum class Break { nothing, exchange_gone, feed_stale, switch_refused, local_clock_fast };
    const struct {
        const char* name;
        Break what;
        std::map<std::string, std::string> settings;
        int status;
        std::string problem, body_holds;
    } cases[] = {
        {"healthy",
         Break::nothing,
         {{"BITMEX_CANCEL_ALL_AFTER", "60"}},
         200,
         "",
         R"("status":"ok","connected":true,"authenticated":true,"subscribed":true,"problems":[])"},
        {"exchange gone", Break::exchange_gone, {}, 503, "not connected", R"("connected":false)"},
        {"feed stale",
         Break::feed_stale,
         {{"BITMEX_STALE_AFTER", "1"}},
         503,
         "no table data for 1 s (BITMEX_STALE_AFTER is 1 s)",
         R"("subscribed":true)"},
        {"switch refused",
         Break::switch_refused,
         {{"BITMEX_CANCEL_ALL_AFTER", "60"}},
         503,
         "the dead man's switch has no confirmed deadline ahead",
         R"("authenticated":true)"},
        // The confirmed deadline is the exchange's time: 60 s ahead there, 60 s past here.
        {"local clock 2 min fast",
         Break::local_clock_fast,
         {{"BITMEX_CANCEL_ALL_AFTER", "60"}},
         200,
         "",
         R"("status":"ok")"},
    };
    for (const auto& c : cases) {
        auto options = exchange_options();
        options.updates_per_connection =
            c.what == Break::feed_stale ? std::optional<int>(0) : std::nullopt;
        options.key_may_cancel = c.what != Break::switch_refused;
        if (c.what == Break::local_clock_fast)
            options.server.clock_offset = -120s;
        auto exchange = start_exchange(options);
        MetricsEndpoint metrics;
        auto settings = c.settings;
        settings["BITMEX_METRICS_ADDRESS"] = metrics.address();
        auto& program = start_program(exchange->url(), settings);
        ASSERT_TRUE(exchange->wait_for(
            [](const Records& r) { return r.size() == 1 && authenticated_and_subscribed(r[0]); },
            5s))
            << c.name << program.output();
        if (c.what == Break::exchange_gone)
            exchange.reset();

        nuvrel::testing::HttpAnswer answer;
        const auto deadline = Clock::now() + 5s;
        do {
            std::this_thread::sleep_for(50ms);
            try {
                answer = nuvrel::testing::http_get(metrics.host, metrics.port, "/healthz");
            } catch (const std::runtime_error&) {
                answer = {};
            }
        } while ((answer.status != c.status || answer.body.find(c.problem) == std::string::npos) &&
                 Clock::now() < deadline);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_NE(answer.body.find(c.problem), std::string::npos) << c.name << ": " << answer.body;
        EXPECT_NE(answer.body.find(c.body_holds), std::string::npos)
            << c.name << ": " << answer.body;
        EXPECT_EQ(answer.body.find(SECRET), std::string::npos);
        EXPECT_EQ(answer.body.find(KEY), std::string::npos);
        // Metrics go on as before.
        EXPECT_FALSE(metrics.scrape().empty()) << c.name;
    }
}
