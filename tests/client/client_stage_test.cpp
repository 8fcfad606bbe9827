#include <new>
#include <system_error>

#include "standin/blackhole.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/http_client.hpp"

using namespace nuvrel::testing;
using nuvrel::ipn::Proxy;
using nuvrel::standin::BlackholePort;
using nuvrel::standin::Fault;
using nuvrel::standin::Server;
using nuvrel::standin::TestPki;

// Where an attempt goes: the URL, and whatever answers there for as long as the attempt runs;
// the proxy it goes through, and the addresses it takes for the URL's host.
struct Target {
    std::string url;
    std::shared_ptr<void> keep;
    std::optional<nuvrel::ipn::Proxy> proxy = {};
    std::vector<std::string> addresses = {};
    // Starts the client's I/O thread; empty: the client's own way.
    std::function<std::thread(std::function<void()>)> starter = {};
};

using Setup = std::function<Target(const TestPki&)>;

// A stand-in server that serves every connection with `fault`.
Setup served_with(Fault fault)
{
    return [fault](const TestPki& pki) {
        auto server = std::make_shared<Server>(pki, Server::Options{.fault = fault});
        return Target{server->url(), server};
    };
}

// A server that would serve the attempt, and a client whose I/O thread cannot start: its
// creation throws `failure`, as std::thread does at the task limit or out of memory.
template <typename Failure>
Setup unstartable(Failure failure)
{
    return [failure](const TestPki& pki) {
        auto target = served_with(Fault::none)(pki);
        target.starter = [failure](std::function<void()>) -> std::thread { throw failure; };
        return target;
    };
}

// A connection that fails at one stage gives exactly one error block with that
// stage's title and the reason, then DISCONNECTED, the "is down" line and one
// close_handler call with the same reason.
struct StageCase {
    const char* name;
    Setup setup;
    const char* stage;
    const char* ended; // how the attempt ended, as describe() puts it
    bool slow;
    const char* reason = nullptr; // the reason reported, where it is known in advance
};

void PrintTo(const StageCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailingStage : public ClientTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(FailingStage, ReportsOnceAndEnds)
{
    const auto& param = GetParam();
    const Target target = param.setup(pki());

    StdoutCapture capture;
    Events events;
    WebSocketClient client(target.url);
    client.set_proxy(target.proxy);
    client.set_resolved_addresses(target.addresses);
    client.io_thread_starter = target.starter;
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
    if (param.reason) {
        EXPECT_EQ(reason, param.reason);
    }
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
// The connect stage races the host's addresses: its error names each with its own error, and
// a dead first address (its SYNs dropped) costs a connection one stagger of 250 ms.
TEST_F(ClientTest, TheConnectStageRacesEveryAddress)
{
    const auto port = std::to_string(free_loopback_port());
    Events events;
    WebSocketClient refused("wss://localhost:" + port + "/realtime");
    refused.verbose = false;
    refused.set_resolved_addresses({"::1", "127.0.0.1"});
    events.attach(refused);
    {
        StdoutCapture quiet;
        refused.connect();
        ASSERT_TRUE(events.wait_closed(1, 5s));
    }
    EXPECT_EQ(events.reasons.at(0),
              "[::1]:" + port + " connection refused; 127.0.0.1:" + port + " connection refused");

    BlackholePort dead("::1");
    const auto live_port = dead.url().substr(dead.url().rfind(':') + 1, 5);
    Server server(pki(),
                  Server::Options{.port = static_cast<unsigned short>(std::stoi(live_port))});
    WebSocketClient client("wss://localhost:" + std::to_string(server.port()) + "/realtime");
    client.verbose = false;
    client.set_resolved_addresses({"::1", "127.0.0.1"});
    events.attach(client);
    const auto started = std::chrono::steady_clock::now();
    client.connect();
    ASSERT_TRUE(events.wait_opened(1, 5s));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LE(took, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Fast, FailingStage,
    ::testing::Values(
        StageCase{"unresolvable host",
                  [](const TestPki&) {
                      return Target{"wss://" + std::string(64, 'a') + ".invalid/realtime", nullptr};
                  },
                  "on_resolve", "stage_failure in resolve", false},
        StageCase{"refused connection",
                  [](const TestPki&) {
                      return Target{"wss://127.0.0.1:" + std::to_string(free_loopback_port()) +
                                        "/realtime",
                                    nullptr};
                  },
                  "on_connect", "stage_failure in connect", false},
        StageCase{"every address refused",
                  [](const TestPki&) {
                      const auto port = std::to_string(free_loopback_port());
                      return Target{"wss://localhost:" + port + "/realtime",
                                    nullptr,
                                    std::nullopt,
                                    {"::1", "127.0.0.1"}};
                  },
                  "on_connect", "stage_failure in connect", false},
        StageCase{"refused proxy",
                  [](const TestPki&) {
                      return Target{"wss://127.0.0.1:1/realtime", nullptr,
                                    Proxy{Proxy::Scheme::http, "127.0.0.1",
                                          std::to_string(free_loopback_port()), "", "", "P"}};
                  },
                  "on_connect", "stage_failure in connect", false},
        // The server's address that a socks5:// proxy is given is resolved within this stage,
        // before the proxy is connected to (which would be refused here).
        StageCase{"unresolvable host through a socks5 proxy",
                  [](const TestPki&) {
                      return Target{"wss://" + std::string(64, 'a') + ".invalid/realtime", nullptr,
                                    Proxy{Proxy::Scheme::socks5, "127.0.0.1",
                                          std::to_string(free_loopback_port()), "", "", "P"}};
                  },
                  "on_resolve", "stage_failure in resolve", false},
        StageCase{"untrusted certificate", served_with(Fault::untrusted_certificate),
                  "on_ssl_handshake", "stage_failure in tls", false},
        StageCase{"wrong name", served_with(Fault::wrong_name), "on_ssl_handshake",
                  "stage_failure in tls", false},
        StageCase{"TLS 1.2 only", served_with(Fault::tls12_only), "on_ssl_handshake",
                  "stage_failure in tls", false},
        StageCase{"refused upgrade", served_with(Fault::refuse_upgrade), "on_websocket_handshake",
                  "stage_failure in websocket", false},
        StageCase{"extension that was not offered", served_with(Fault::unoffered_extension),
                  "on_websocket_handshake", "stage_failure in websocket", false,
                  "The server answered with an extension that was not offered: "
                  "permessage-deflate"},
        StageCase{"thread that cannot start",
                  unstartable(std::system_error(EAGAIN, std::generic_category())), "connect",
                  "stage_failure in start", false,
                  "Could not start the I/O thread: Resource temporarily unavailable"},
        StageCase{"no memory for the thread", unstartable(std::bad_alloc()), "connect",
                  "stage_failure in start", false,
                  "Could not start the I/O thread: std::bad_alloc"}),
    case_name);
#else
INSTANTIATE_TEST_SUITE_P(
    Slow, FailingStage,
    ::testing::Values(StageCase{"TCP stall",
                                [](const TestPki&) {
                                    auto blackhole = std::make_shared<BlackholePort>();
                                    return Target{blackhole->url(), blackhole};
                                },
                                "on_connect", "stage_failure in connect", true},
                      StageCase{"stalled TLS handshake", served_with(Fault::stall_before_tls),
                                "on_ssl_handshake", "stage_failure in tls", true},
                      StageCase{"proxy that never answers",
                                [](const TestPki& pki) {
                                    auto silent = std::make_shared<Server>(
                                        pki, Server::Options{.fault = Fault::stall_before_tls});
                                    return Target{"wss://127.0.0.1:1/realtime", silent,
                                                  Proxy{Proxy::Scheme::http, "127.0.0.1",
                                                        std::to_string(silent->port()), "", "",
                                                        "P"}};
                                },
                                "on_proxy_handshake", "stage_failure in proxy", true},
                      StageCase{"stalled WebSocket handshake",
                                served_with(Fault::stall_before_websocket),
                                "on_websocket_handshake", "stage_failure in websocket", true}),
    case_name);
#endif
