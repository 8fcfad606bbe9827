#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/service/metrics.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/prometheus.hpp"

using namespace std::chrono_literals;
using nuvrel::ipn::ConnectionEnd;
using nuvrel::testing::promtool_check_metrics;
using nuvrel::testing::sample;
using Cause = ConnectionEnd::Cause;
using Stage = ConnectionEnd::Stage;

TEST(Metrics, EachEndCountsOneDisconnectAndItsFailedStage)
{
    const struct {
        ConnectionEnd end;
        ProgramDrop dropped;
        std::string reason, stage;
    } cases[] = {
        {{Cause::server_close, Stage::none}, ProgramDrop::none, "server_close", ""},
        {{Cause::stage_failure, Stage::resolve}, ProgramDrop::none, "stage_failure", "resolve"},
        {{Cause::stage_failure, Stage::connect}, ProgramDrop::none, "stage_failure", "connect"},
        {{Cause::stage_failure, Stage::tls}, ProgramDrop::none, "stage_failure", "tls"},
        {{Cause::stage_failure, Stage::websocket}, ProgramDrop::none, "stage_failure", "websocket"},
        {{Cause::stage_failure, Stage::proxy}, ProgramDrop::none, "stage_failure", "proxy"},
        {{Cause::io_error, Stage::read}, ProgramDrop::none, "io_error", "read"},
        {{Cause::io_error, Stage::write}, ProgramDrop::none, "io_error", "write"},
        {{Cause::dead_peer, Stage::read}, ProgramDrop::none, "dead_peer", "read"},
        {{Cause::client_stop, Stage::none}, ProgramDrop::none, "client_stop", ""},
        {{Cause::client_stop, Stage::close}, ProgramDrop::none, "client_stop", "close"},
        {{Cause::client_stop, Stage::none}, ProgramDrop::no_pong, "no_pong", ""},
        {{Cause::client_stop, Stage::none}, ProgramDrop::stale_feed, "stale_feed", ""},
        {{Cause::client_stop, Stage::close}, ProgramDrop::no_answer, "no_answer", "close"},
        // The server's close came first: that is what ended it.
        {{Cause::server_close, Stage::none}, ProgramDrop::no_pong, "server_close", ""},
        {{Cause::io_error, Stage::read}, ProgramDrop::stale_feed, "io_error", "read"},
        {{Cause::stage_failure, Stage::start}, ProgramDrop::none, "stage_failure", "start"},
        // An exception ended it before the program's own close did.
        {{Cause::exception, Stage::none}, ProgramDrop::none, "exception", ""},
        {{Cause::exception, Stage::none}, ProgramDrop::no_pong, "exception", ""},
    };
    for (const auto& c : cases) {
        Metrics metrics("1.0");
        metrics.opened();
        metrics.authenticated();
        metrics.subscribed();
        metrics.ended(c.end, c.dropped);
        const auto text = metrics.text();
        for (const char* reason :
             {"server_close", "stage_failure", "io_error", "dead_peer", "no_pong", "stale_feed",
              "no_answer", "client_stop", "exception"})
            EXPECT_EQ(sample(text, "bitmex_keepalive_disconnects_total{reason=\"" +
                                       std::string(reason) + "\"}"),
                      reason == c.reason ? 1 : 0)
                << c.reason << " " << reason;
        for (const char* stage :
             {"resolve", "connect", "proxy", "tls", "websocket", "read", "write", "close", "start"})
            EXPECT_EQ(sample(text, "bitmex_keepalive_stage_failures_total{stage=\"" +
                                       std::string(stage) + "\"}"),
                      stage == c.stage ? 1 : 0)
                << c.reason << " " << stage;
        for (const char* gauge : {"connected", "authenticated", "subscribed"})
            EXPECT_EQ(sample(text, std::string("bitmex_keepalive_") + gauge), 0) << gauge;
    }
}

TEST(Metrics, ShowWhatTheConnectionHeardInValidTextFormat)
{
    Metrics metrics("1.0");
    metrics.attempt_started();
    metrics.opened();
    metrics.authenticated();
    metrics.subscribed();
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(sample(metrics.text(), "bitmex_keepalive_last_table_message_timestamp_seconds"), 0);
    EXPECT_EQ(sample(metrics.text(), "bitmex_keepalive_dead_mans_switch_cancel_time_seconds"), 0);
    metrics.received(100);
    metrics.received(16384);
    metrics.table_received();
    metrics.cancel_time(nuvrel::commons::wall_time(1441203583536ms));
    metrics.pong(20ms);
    metrics.pong(7s);
    metrics.clock_offset(-120500ms);
    metrics.next_attempt_delay(16s);
    // Whatever the exchange echoes, the labels stay within a small set.
    for (
        const char* answer :
        {R"({"status":401,"error":"Invalid API Key.","meta":{},"request":{"op":"authKeyExpires"}})",
         R"({"status":401,"error":"Invalid API Key.","meta":{},"request":{"op":"authKeyExpires"}})",
         R"({"status":99999,"error":"x","meta":{},"request":{"op":"\"}\nfake_metric 1"}})",
         R"({"status":429,"error":"Rate limit exceeded","meta":{}})"}) {
        const auto error = classify_exchange_message(answer);
        metrics.exchange_error(error.op, error.status);
    }

    const auto text = metrics.text();
    const auto verdict = promtool_check_metrics(text);
    EXPECT_TRUE(verdict.passed()) << verdict.output << text;
    const auto value = [&](const std::string& series) {
        return sample(text, "bitmex_keepalive_" + series);
    };
    EXPECT_EQ(value("connection_attempts_total"), 1);
    EXPECT_EQ(value("connections_opened_total"), 1);
    EXPECT_EQ(value("connected"), 1);
    EXPECT_EQ(value("authenticated"), 1);
    EXPECT_EQ(value("subscribed"), 1);
    EXPECT_EQ(value("messages_received_total"), 2);
    EXPECT_EQ(value("bytes_received_total"), 16484);
    const auto last = value("last_message_timestamp_seconds").value_or(0);
    EXPECT_GE(last, std::chrono::duration<double>(before.time_since_epoch()).count() - 0.001);
    EXPECT_LE(
        last,
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto last_table = value("last_table_message_timestamp_seconds").value_or(0);
    EXPECT_GE(last_table, last);
    EXPECT_LE(
        last_table,
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_DOUBLE_EQ(value("dead_mans_switch_cancel_time_seconds").value_or(0), 1441203583.536);
    EXPECT_EQ(value("pong_rtt_seconds_count"), 2);
    EXPECT_EQ(value("pong_rtt_seconds_bucket{le=\"0.025\"}"), 1);
    EXPECT_EQ(value("pong_rtt_seconds_bucket{le=\"5\"}"), 1);
    EXPECT_EQ(value("pong_rtt_seconds_bucket{le=\"+Inf\"}"), 2);
    EXPECT_DOUBLE_EQ(value("clock_offset_seconds").value_or(0), -120.5);
    EXPECT_EQ(value("next_attempt_delay_seconds"), 16);
    EXPECT_EQ(value("exchange_errors_total{op=\"authKeyExpires\",status=\"401\"}"), 2);
    EXPECT_EQ(value("exchange_errors_total{op=\"other\",status=\"other\"}"), 1);
    EXPECT_EQ(value("exchange_errors_total{op=\"other\",status=\"429\"}"), 1);
    EXPECT_EQ(text.find("fake_metric"), std::string::npos) << text;
    EXPECT_EQ(value("build_info{version=\"1.0\"}"), 1);

    metrics.attempt_started();
    EXPECT_EQ(sample(metrics.text(), "bitmex_keepalive_next_attempt_delay_seconds"), 0);
    // The switch turned off by the exchange's answer.
    metrics.cancel_time(std::nullopt);
    EXPECT_EQ(sample(metrics.text(), "bitmex_keepalive_dead_mans_switch_cancel_time_seconds"), 0);
}

TEST(Metrics, ServedOverHttpOrTheReasonWhyNot)
{
    Metrics served("1.0");
    const auto port = nuvrel::testing::free_loopback_port();
    served.serve("127.0.0.1:" + std::to_string(port));
    const auto answer = nuvrel::testing::http_get("127.0.0.1", port, "/metrics");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(sample(answer.body, "bitmex_keepalive_build_info{version=\"1.0\"}"), 1);
    EXPECT_EQ(nuvrel::testing::http_get("127.0.0.1", port, "/").status, 404);

    const auto reason = [](const std::string& address) -> std::string {
        Metrics metrics("1.0");
        try {
            metrics.serve(address);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "served";
    };
    EXPECT_EQ(reason("127.0.0.1:" + std::to_string(port)), "Address already in use");
    EXPECT_EQ(reason("192.0.2.1:9464"), "Cannot assign requested address");
}

TEST(Metrics, ServedOnTheIpv6Loopback)
{
    Metrics served("1.0");
    const auto port = nuvrel::testing::free_loopback_port("::1");
    served.serve("[::1]:" + std::to_string(port));
    const auto answer = nuvrel::testing::http_get("::1", port, "/metrics");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(sample(answer.body, "bitmex_keepalive_build_info{version=\"1.0\"}"), 1);
}
