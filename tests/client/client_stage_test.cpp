#include "tests/support/client_harness.hpp"
#include "tests/support/http_client.hpp"

using namespace nuvrel::testing;
using nuvrel::standin::BlackholePort;
using nuvrel::standin::ConnectionRecord;
using nuvrel::standin::Fault;
using nuvrel::standin::Server;

// A connection that fails at one stage gives exactly one error block with that
// stage's title and the reason, then DISCONNECTED, the "is down" line and one
// close_handler call with the same reason.
struct StageCase {
    const char* name;
    Fault fault;
    const char* stage;
    const char* ended; // how the attempt ended, as describe() puts it
    bool slow;
};

void PrintTo(const StageCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailingStage : public ClientTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(FailingStage, ReportsOnceAndEnds)
{
    const auto& param = GetParam();
    std::unique_ptr<Server> server;
    std::unique_ptr<BlackholePort> blackhole;
    std::string url;
    const std::string name = param.name;
    if (name == "unresolvable host")
        url = "wss://" + std::string(64, 'a') + ".invalid/realtime";
    else if (name == "refused connection")
        url = "wss://127.0.0.1:" + std::to_string(free_loopback_port()) + "/realtime";
    else if (name == "TCP stall") {
        blackhole = std::make_unique<BlackholePort>();
        url = blackhole->url();
    } else {
        server = std::make_unique<Server>(pki(), Server::Options{.fault = param.fault});
        url = server->url();
    }

    StdoutCapture capture;
    Events events;
    WebSocketClient client(url);
    events.attach(client);
    const auto started = std::chrono::steady_clock::now();
    client.connect();
    ASSERT_TRUE(events.wait_closed(1, 15s));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(wait_status(client, WebSocketClient::DISCONNECTED));
    if (param.slow) {
        EXPECT_GE(took, 9500ms);
        EXPECT_LE(took, 11500ms);
    } else {
        EXPECT_LE(took, 3s);
    }

    const auto out = capture.text();
    const std::string title =
        std::string("ERROR nuvrel::ipn::WebSocketClient::") + param.stage + "()";
    const auto& reason = events.reasons.at(0);
    EXPECT_EQ(count(out, BANNER), 1u) << out;
    EXPECT_EQ(count(out, " " + title + " "), 1u) << out;
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(out.find("  \033[0m" + reason + "\033[0m\n"), std::string::npos) << out;
    const auto down =
        logged({"[WebSocketClient] Connection to WebSocket Server <" + client.get_host() +
                client.get_path() + ":" + client.get_port() + "> is down: " + reason});
    EXPECT_NE(mask_timestamps(out).find(down), std::string::npos) << out;
    // Nothing arrives later.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.reasons.size(), 1u);
    EXPECT_EQ(events.opened, 0);
    EXPECT_EQ(describe(events.ends), std::vector<std::string>{param.ended});
}

std::string case_name(const ::testing::TestParamInfo<StageCase>& info)
{
    std::string name = info.param.name;
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

// Built twice: the cases that wait out a 10 s timeout go into their own program.
#ifndef SLOW_STAGES
INSTANTIATE_TEST_SUITE_P(
    Fast, FailingStage,
    ::testing::Values(StageCase{"unresolvable host", Fault::none, "on_resolve",
                                "stage_failure in resolve", false},
                      StageCase{"refused connection", Fault::none, "on_connect",
                                "stage_failure in connect", false},
                      StageCase{"untrusted certificate", Fault::untrusted_certificate,
                                "on_ssl_handshake", "stage_failure in tls", false},
                      StageCase{"wrong name", Fault::wrong_name, "on_ssl_handshake",
                                "stage_failure in tls", false},
                      StageCase{"TLS 1.2 only", Fault::tls12_only, "on_ssl_handshake",
                                "stage_failure in tls", false},
                      StageCase{"refused upgrade", Fault::refuse_upgrade, "on_websocket_handshake",
                                "stage_failure in websocket", false}),
    case_name);
#else
INSTANTIATE_TEST_SUITE_P(
    Slow, FailingStage,
    ::testing::Values(StageCase{"TCP stall", Fault::none, "on_connect", "stage_failure in connect",
                                true},
                      StageCase{"stalled TLS handshake", Fault::stall_before_tls,
                                "on_ssl_handshake", "stage_failure in tls", true},
                      StageCase{"stalled WebSocket handshake", Fault::stall_before_websocket,
                                "on_websocket_handshake", "stage_failure in websocket", true}),
    case_name);
#endif
