// The real program against the stand-in exchange, in tests that wait on real time for
// ten seconds or more.

#include <memory>
#include <regex>
#include <thread>

#include "tests/app/app_runs.hpp"
#include "tests/support/udp_socket.hpp"

TEST_F(Program, PingsFiveSecondsAfterStartThenEveryFiveSeconds)
{
    auto exchange = start_exchange();
    auto& program = start_program(exchange->url());
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return !r.empty() && pings_received(r[0]).size() >= 3; }, 20s));

    const auto pings = pings_received(exchange->records()[0]);
    ASSERT_GE(pings.size(), 3u);
    EXPECT_GE(pings[0] - program.started(), 5000ms);
    EXPECT_LE(pings[0] - program.started(), 5800ms);
    for (std::size_t i = 1; i < pings.size(); ++i) {
        EXPECT_GE(pings[i] - pings[i - 1], 4950ms) << "ping " << i;
        EXPECT_LE(pings[i] - pings[i - 1], 5650ms) << "ping " << i;
    }
}

TEST_F(Program, WithheldPongsReplaceTheConnection)
{
    auto options = exchange_options();
    options.answer_pings = false;
    auto exchange = start_exchange(options);
    MetricsEndpoint metrics;
    auto& program = start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", metrics.address()}});
    ASSERT_TRUE(exchange->wait_for([](const Records& r) { return r.size() >= 2; }, 15s))
        << program.output();
    const auto first = exchange->records()[0];
    const auto pings = sent(first, "ping");
    ASSERT_FALSE(pings.empty());
    const auto replaced = first.connection.ended - pings.front();
    EXPECT_GE(replaced, 5s);
    EXPECT_LE(replaced, 10500ms);
    EXPECT_EQ(first.connection.close_code, 1000);
    EXPECT_NE(program.output().find("closed with reason: No pong from the exchange"),
              std::string::npos)
        << program.output();

    const auto scrape = metrics.wait(at_least("disconnects_total{reason=\"no_pong\"}", 1), 2s);
    expect_valid(scrape, "after withheld pongs");
    EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"no_pong\"}"), 1) << scrape;
    EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"client_stop\"}"), 0);
    EXPECT_EQ(metric(scrape, "pong_rtt_seconds_count"), 0);
}

TEST_F(Program, ARealPrometheusSeesTheConnectionComeAndGo)
{
    auto exchange = start_exchange();
    MetricsEndpoint metrics;
    auto& program = start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", metrics.address()}});
    nuvrel::testing::PrometheusServer prometheus(metrics.address());
    ASSERT_TRUE(prometheus.wait_ready(20s)) << prometheus.log();

    // Prometheus takes up new targets every 5 s: the first scrape comes within about 6 s.
    EXPECT_EQ(prometheus.wait_value("bitmex_keepalive_connected", "1", 20s), "1")
        << prometheus.target_health() << prometheus.log() << program.output();
    exchange.reset();
    EXPECT_EQ(prometheus.wait_value("bitmex_keepalive_connected", "0", 10s), "0")
        << prometheus.target_health() << prometheus.log() << program.output();
    EXPECT_EQ(prometheus.query_value("bitmex_keepalive_build_info"), "1");
}

// After the k-th failure in a row the program waits 0.25 s * 2^(k-1), give or take a fifth
// (jitter), before the next attempt. Each wait is measured at the exchange from a connection's
// end to the next one's accept, which leaves out the connection's own life (the handshakes and
// the second it is kept open). A busy machine only lengthens a wait, so the waits are held to
// their shortest, and the lengths the program decided on are read from what it announces.
TEST_F(Program, FailuresInARowSpreadTheAttemptsOut)
{
    // Each connection is closed a second after it opened.
    auto exchange = start_exchange(1000ms);
    auto& program = start_program(exchange->url());
    constexpr std::size_t FAILURES = 4;
    ASSERT_TRUE(exchange->wait_for([](const Records& r) { return r.size() > FAILURES; }, 30s))
        << program.output();
    const auto records = exchange->records();
    // The exchange notes a connection's end just after closing its socket; this is room for
    // its thread being held up in between.
    constexpr auto NOTED_LATE = 50ms;
    for (std::size_t k = 1; k <= FAILURES; ++k) {
        const auto base = 250ms * (1 << (k - 1));
        const auto waited = records[k].connection.accepted - records[k - 1].connection.ended;
        // Without backoff the next attempt would start within a pass (0.25 s).
        EXPECT_GE(waited, base * 4 / 5 - NOTED_LATE) << "after failure " << k;
    }

    // A wait longer than a pass is announced with its length, to a tenth of a second.
    EXPECT_TRUE(wait_output(program, "(4 failed attempts in a row)", 1, 5s)) << program.output();
    const auto out = unwrapped(program.output());
    const std::regex announced("Next connection attempt in ([0-9.]+) s \\(([0-9]+) failed attempts "
                               "in a row\\)");
    std::size_t checked = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), announced), end; it != end; ++it) {
        const double wait = std::stod((*it)[1]);
        const int k = std::stoi((*it)[2]);
        const double base = 0.25 * (1 << (k - 1));
        EXPECT_GE(wait, base * 0.8 - 0.05) << it->str();
        EXPECT_LE(wait, base * 1.2 + 0.05) << it->str();
        ++checked;
    }
    // The waits after the 2nd to the 4th failures are longer than a pass.
    EXPECT_GE(checked, FAILURES - 1) << out;
}

TEST_F(Program, AConnectionThatLivedAMinuteIsReplacedAtOnce)
{
    // Kept open 65 s by the exchange: the program counts a life from its own end of the
    // handshakes, which a busy machine can put a second or more after the exchange's.
    auto exchange = start_exchange(65000ms);
    MetricsEndpoint metrics;
    auto& program = start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", metrics.address()}});
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() >= 2 && authenticated_and_subscribed(r[1]); }, 75s));
    const auto records = exchange->records();
    // The wait that the program decided on: none, where a failure would have cost 0.2 to 0.3 s,
    // less than a busy machine adds to the time measured below.
    const auto scrape = metrics.wait(at_least("connection_attempts_total", 2), 2s);
    EXPECT_EQ(metric(scrape, "connection_attempts_total"), 2) << scrape;
    EXPECT_EQ(metric(scrape, "next_attempt_delay_seconds"), 0) << scrape;
    // A pass (0.25 s), the handshakes, the authentication and the subscription, on a machine
    // that may be running another test and more beside it.
    EXPECT_LE(records[1].subscribed_at - records[0].connection.ended, 1s);
    EXPECT_EQ(program.output().find("Next connection attempt"), std::string::npos)
        << program.output();
}

// Unset, a quiet feed is tolerated for a minute; 0 turns the check off.
TEST_F(Program, AQuietFeedIsReplacedAfterAMinuteByDefaultAndNeverWithZero)
{
    auto options = exchange_options();
    options.updates_per_connection = 0;
    auto by_default = start_exchange(options);
    auto turned_off = start_exchange(options);
    auto& checked = start_program(by_default->url());
    auto& unchecked = start_program(turned_off->url(), {{"BITMEX_STALE_AFTER", "0"}});
    ASSERT_TRUE(by_default->wait_for(
        [](const Records& r) { return !r.empty() && r[0].connection.ended_flag; }, 75s))
        << checked.output();
    ASSERT_TRUE(wait_output(checked, "closed with reason: ", 1, 5s)) << checked.output();
    const auto first = by_default->records()[0];
    const auto silence = first.connection.ended - first.last_table_at;
    EXPECT_GE(silence, 60s);
    EXPECT_LE(silence, 61500ms);
    EXPECT_NE(unwrapped(checked.output()).find("No data on instrument:.BXBT for 60 seconds"),
              std::string::npos)
        << checked.output();

    const auto records = turned_off->records();
    ASSERT_EQ(records.size(), 1u) << unchecked.output();
    EXPECT_FALSE(records[0].connection.ended_flag);
    EXPECT_GE(records[0].pings, 10);
    EXPECT_EQ(count(unchecked.output(), BANNER), 0u) << unchecked.output();
}

namespace {

// When the program sent its first request `op`; epoch when it did not.
Clock::time_point request_sent(const ExchangeRecord& r, const std::string& op)
{
    for (const auto& m : r.connection.messages)
        if (m.data.find("\"op\":\"" + op + "\"") != std::string::npos)
            return m.at;
    return {};
}

} // namespace

// A request that the exchange leaves unanswered: an error block after 10 s, and the connection
// is replaced.
TEST_F(ProgramRuns, AnUnansweredRequestReplacesTheConnectionAfterTenSeconds)
{
    const struct {
        std::string op;
        std::map<std::string, std::string> settings;
    } cases[] = {
        {"authKeyExpires", {}},
        {"subscribe", {}},
        {"cancelAllAfter", {{"BITMEX_CANCEL_ALL_AFTER", "60"}}},
    };
    for (const auto& c : cases) {
        auto options = exchange_options();
        options.unanswered = c.op;
        start_run(options, c.settings);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& op = cases[i].op;
        auto& run = runs[i];
        ASSERT_TRUE(run.exchange->wait_for(
            [](const Records& r) { return r.size() >= 2 && !r[1].connection.messages.empty(); },
            20s))
            << op << run.program->output();
        const auto first = run.exchange->records()[0];
        EXPECT_EQ(first.unanswered, 1) << op;
        const auto sent = request_sent(first, op);
        ASSERT_NE(sent, Clock::time_point{}) << op;
        const auto waited = first.connection.ended - sent;
        EXPECT_GE(waited, 10s) << op;
        EXPECT_LE(waited, 11500ms) << op;
        EXPECT_EQ(first.connection.close_code, 1000) << op;

        const auto out = unwrapped(run.program->output());
        EXPECT_NE(out.find(BANNER + "ERROR no answer to " + op + " within 10 s "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("closed with reason: No answer to " + op + " within 10 seconds"),
                  std::string::npos)
            << out;
        const auto scrape =
            run.metrics.wait(at_least("disconnects_total{reason=\"no_answer\"}", 1), 2s);
        expect_valid(scrape, op);
        EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"no_answer\"}"), 1) << scrape;
        EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"client_stop\"}"), 0) << scrape;
    }
}

// An exchange that leaves the echoed request out of its successes: the answers are known by their
// own members, and the connection lives on past the 10 s an answer may take.
TEST_F(ProgramRuns, ASuccessWithoutItsEchoIsStillAnAnswer)
{
    const struct {
        std::string op;
        std::map<std::string, std::string> settings;
    } cases[] = {
        {"subscribe", {}},
        {"cancelAllAfter", {{"BITMEX_CANCEL_ALL_AFTER", "60"}}},
    };
    for (const auto& c : cases) {
        auto options = exchange_options();
        options.unechoed = c.op;
        start_run(options, c.settings);
    }
    std::this_thread::sleep_for(12s);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& op = cases[i].op;
        auto& run = runs[i];
        const auto records = run.exchange->records();
        ASSERT_EQ(records.size(), 1u) << op << run.program->output();
        EXPECT_FALSE(records[0].connection.ended_flag) << op;
        EXPECT_TRUE(authenticated_and_subscribed(records[0])) << op;
        EXPECT_EQ(count(run.program->output(), BANNER), 0u) << op << run.program->output();
        const auto scrape = run.metrics.wait(at_least("subscribed", 1), 2s);
        expect_valid(scrape, op);
        EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"no_answer\"}"), 0) << scrape;
    }
}

// With a name server that never answers, every name that the program resolves fails the
// resolve stage after its 10 s: the exchange's host, a proxy's host, and the exchange's host
// that the program resolves for a socks5:// proxy. The program tries again after the usual
// backoff, and a stop while the next lookup hangs takes the usual time.
TEST_F(Program, ANameServerThatNeverAnswersFailsTheResolveStage)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a private /etc/resolv.conf and a name server on port 53";
    nuvrel::testing::UdpSocket silent("127.53.0.2", 53);
    // Any TCP listener will do for a socks5:// proxy that is never asked anything.
    auto listener = start_exchange();
    const struct {
        const char* name;
        const char* proxy;
    } cases[] = {
        {"exchange", ""},
        {"proxy", "http://proxy.invalid:3128"},
        {"exchange through socks5", "socks5://127.0.0.1:PORT"},
    };
    struct Run {
        ChildProcess* program;
        std::unique_ptr<MetricsEndpoint> metrics;
    };
    std::vector<Run> runs;
    for (const auto& c : cases) {
        auto metrics = std::make_unique<MetricsEndpoint>();
        std::string proxy = c.proxy;
        if (const auto at = proxy.find("PORT"); at != std::string::npos)
            proxy.replace(at, 4, std::to_string(listener->server().port()));
        auto& program =
            start_program_with_files("wss://exchange.invalid/realtime",
                                     {{"/etc/resolv.conf", patient_resolv_conf(silent.address())}},
                                     {{"BITMEX_METRICS_ADDRESS", metrics->address()},
                                      {"BITMEX_PROXY", proxy.empty() ? "direct" : proxy}});
        runs.push_back({&program, std::move(metrics)});
    }

    const std::string title = "ERROR nuvrel::ipn::WebSocketClient::on_resolve()";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& name = cases[i].name;
        auto& program = *runs[i].program;
        ASSERT_TRUE(wait_output(program, title, 1, 20s)) << name << program.output();
        const auto failed_after = Clock::now() - program.started();
        EXPECT_GE(failed_after, 9500ms) << name;
        EXPECT_LE(failed_after, 13s) << name;
        const auto out = program.output();
        EXPECT_EQ(count(out, BANNER), 1u) << name << out;
        EXPECT_EQ(count(out, "\033[0mNo answer from the name servers within 10 s\033[0m\n"), 1u)
            << name << out;
        const auto scrape = runs[i].metrics->wait(at_least("connection_attempts_total", 2), 3s);
        EXPECT_EQ(metric(scrape, "stage_failures_total{stage=\"resolve\"}"), 1) << name << scrape;
        EXPECT_EQ(metric(scrape, "connection_attempts_total"), 2) << name << scrape;
    }

    // Each program is in its second lookup by now, well before its 10 s.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto& program = *runs[i].program;
        const auto signalled = Clock::now();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(5s), exited(0)) << cases[i].name << program.output();
        EXPECT_LE(Clock::now() - signalled, 1500ms) << cases[i].name;
        EXPECT_EQ(count(program.output(), BANNER), 1u) << cases[i].name << program.output();
    }
}
