// The program through real proxies (tinyproxy, microsocks, stunnel in front of tinyproxy) on
// 127.0.0.1, against a host name with several addresses, and with a name server that never
// answers.

#include <gtest/gtest.h>

#include <thread>

#include "standin/blackhole.hpp"
#include "tests/app/app_e2e.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/metrics_scrape.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/udp_socket.hpp"

using nuvrel::standin::BlackholePort;
using nuvrel::testing::ProxyServer;
using Kind = ProxyServer::Kind;
using nuvrel::testing::UdpSocket;

namespace {

const std::string PROXY_TITLE = "ERROR nuvrel::ipn::WebSocketClient::on_proxy_handshake()";

bool subscribed(const Records& r)
{
    return !r.empty() && authenticated_and_subscribed(r.back());
}

// "wss://localhost:PORT/realtime" for the exchange: a host name, which the proxy resolves.
std::string by_name(Exchange& exchange)
{
    return "wss://localhost:" + std::to_string(exchange.server().port()) + "/realtime";
}

std::unique_ptr<ProxyServer>
start_proxy(Kind kind, const std::string& user = {}, const std::string& password = {},
            const nuvrel::standin::Pem& certificate = Program::pki().server)
{
    return std::make_unique<ProxyServer>(kind, user, password, &certificate);
}

// The output as plain text: no escape sequences, and every run of whitespace (the wrapping of
// long lines among them) one space.
std::string flattened(const std::string& out)
{
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\033') {
            i = out.find('m', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        const bool space = std::isspace(static_cast<unsigned char>(out[i])) != 0;
        if (!space)
            text += out[i];
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    return text;
}

std::string replaced(std::string text, const std::string& word, const std::string& by)
{
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size()))
        text.replace(at, word.size(), by);
    return text;
}

} // namespace

// Every kind of proxy carries the connection: authentication and subscription arrive, and a
// proxy that dies takes the connection with it. No password shows in the output.
struct RouteCase {
    const char* name;
    Kind kind;
    const char* scheme;
    const char* user;
    const char* password;         // as the proxy takes it
    const char* encoded_password; // as the URL writes it
    const char* variable;
};

void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyRoute : public Program, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ProxyRoute, CarriesTheConnection)
{
    const auto& c = GetParam();
    auto exchange = start_exchange();
    auto proxy = start_proxy(c.kind, c.user, c.password);
    std::string credentials;
    if (*c.user != '\0')
        credentials = std::string(c.user) + ":" + c.encoded_password + "@";
    auto& program = start_program(
        by_name(*exchange), {{c.variable, std::string(c.scheme) + "://" + credentials +
                                              (c.kind == Kind::stunnel_tinyproxy
                                                   ? "localhost:" + std::to_string(proxy->port())
                                                   : proxy->address())}});
    ASSERT_TRUE(exchange->wait_for(subscribed, 5s)) << program.output() << proxy->log();
    EXPECT_EQ(count(program.output(), BANNER), 0u) << program.output();

    // Through the proxy: without it the connection ends.
    proxy->kill();
    EXPECT_TRUE(
        exchange->wait_for([](const Records& r) { return r[0].connection.ended_flag; }, 5s));
    // tinyproxy was asked for the exchange's name; microsocks tells what it connected to: the
    // name for socks5h, the address that the program resolved for socks5.
    const auto port = std::to_string(exchange->server().port());
    const std::map<std::string, std::string> asked{{"http", "CONNECT localhost:" + port},
                                                   {"https", "CONNECT localhost:" + port},
                                                   {"socks5h", "connected to localhost:" + port},
                                                   {"socks5", "connected to 127.0.0.1:" + port}};
    EXPECT_NE(proxy->log().find(asked.at(c.scheme)), std::string::npos) << proxy->log();
    const auto out = program.output();
    if (*c.password != '\0') {
        EXPECT_EQ(out.find(c.password), std::string::npos) << out;
        EXPECT_EQ(out.find(c.encoded_password), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProxyRoute,
    ::testing::Values(RouteCase{"http", Kind::tinyproxy, "http", "", "", "", "BITMEX_PROXY"},
                      RouteCase{"http_basic_auth", Kind::tinyproxy, "http", "keeper", "Pass_word-1",
                                "Pass_word-1", "https_proxy"},
                      RouteCase{"https", Kind::stunnel_tinyproxy, "https", "", "", "",
                                "HTTPS_PROXY"},
                      RouteCase{"https_basic_auth", Kind::stunnel_tinyproxy, "https", "keeper",
                                "Pass_word-2", "Pass_word-2", "wss_proxy"},
                      RouteCase{"socks5h", Kind::microsocks, "socks5h", "", "", "", "all_proxy"},
                      RouteCase{"socks5", Kind::microsocks, "socks5", "", "", "", "ALL_PROXY"},
                      // microsocks takes any password: the URL's percent-encoding must be undone.
                      RouteCase{"socks5h_user_password", Kind::microsocks, "socks5h", "keeper",
                                "p@ss:w/rd %", "p%40ss%3Aw%2Frd%20%25", "BITMEX_PROXY"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first setting that is set and not empty decides; no_proxy excepts the exchange's host
// from the environment's proxies but not from BITMEX_PROXY. A proxy that nothing serves stands
// for one that must not be used: through it, no connection would open.
TEST_F(Program, ProxySettingsTakePrecedenceInTheirOrder)
{
    auto exchange = start_exchange();
    auto proxy = start_proxy(Kind::tinyproxy);
    const auto live = "http://" + proxy->address();
    const auto dead = "http://127.0.0.1:" + std::to_string(nuvrel::testing::free_loopback_port());
    const struct {
        std::map<std::string, std::string> settings;
        bool proxied;
    } cases[] = {
        {{{"BITMEX_PROXY", "direct"}, {"https_proxy", dead}}, false},
        {{{"BITMEX_PROXY", live}, {"no_proxy", "*"}}, true},
        {{{"BITMEX_PROXY", ""}, {"https_proxy", live}}, true},
        {{{"wss_proxy", live}, {"https_proxy", dead}}, true},
        {{{"https_proxy", live}, {"all_proxy", dead}}, true},
        {{{"ALL_PROXY", live}}, true},
        {{{"https_proxy", dead}, {"no_proxy", "localhost"}}, false},
        {{{"https_proxy", dead}, {"NO_PROXY", "example.org, .localhost"}}, false},
        {{{"all_proxy", dead}, {"no_proxy", "*"}}, false},
    };
    for (const auto& c : cases) {
        const auto before = count(proxy->log(), "CONNECT localhost:");
        const auto connections = exchange->records().size();
        auto& program = start_program(by_name(*exchange), c.settings);
        ASSERT_TRUE(exchange->wait_for(
            [connections](const Records& r) { return r.size() > connections && subscribed(r); },
            5s))
            << testing::PrintToString(c.settings) << program.output();
        EXPECT_EQ(count(proxy->log(), "CONNECT localhost:") > before, c.proxied)
            << testing::PrintToString(c.settings);
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait_exit(3s), exited(0)) << program.errors();
    }
    // An IP address in no_proxy matches the endpoint's address.
    const auto connections = exchange->records().size();
    auto& program =
        start_program(exchange->url(), {{"https_proxy", dead}, {"no_proxy", "::1,127.0.0.1"}});
    EXPECT_TRUE(exchange->wait_for(
        [connections](const Records& r) { return r.size() > connections && subscribed(r); }, 5s))
        << program.output();
}

// A proxy that refuses the tunnel fails the proxy stage: one red block quoting its answer, a
// backoff, stage="proxy" in the metrics, and never a password.
struct RefusalCase {
    const char* name;
    Kind kind;
    const char* user;     // the proxy's
    const char* password; // the proxy's
    const char* url_credentials;
    bool exchange_up;
    const char* says;
    bool wrong_name = false; // the HTTPS proxy's certificate names another host
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyRefusal : public Program, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProxyRefusal, FailsTheProxyStage)
{
    const auto& c = GetParam();
    auto exchange = start_exchange();
    auto proxy =
        start_proxy(c.kind, c.user, c.password, c.wrong_name ? pki().other_name : pki().server);
    const auto port =
        c.exchange_up ? exchange->server().port() : nuvrel::testing::free_loopback_port();
    const std::map<Kind, std::string> schemes{{Kind::tinyproxy, "http://"},
                                              {Kind::stunnel_tinyproxy, "https://"},
                                              {Kind::microsocks, "socks5h://"}};
    const auto& scheme = schemes.at(c.kind);
    MetricsEndpoint metrics;
    auto& program =
        start_program("wss://localhost:" + std::to_string(port) + "/realtime",
                      {{"BITMEX_PROXY", scheme + std::string(c.url_credentials) + proxy->address()},
                       {"BITMEX_METRICS_ADDRESS", metrics.address()}});
    const auto says = replaced(replaced(c.says, "PORT", std::to_string(proxy->port())), "EXCHANGE",
                               std::to_string(port));
    // Until the second attempt's end is written: its block comes a moment before that line.
    const auto deadline = Clock::now() + 5s;
    while (count(flattened(program.output()), "closed with reason: " + says) < 2 &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const auto out = program.output();
    const auto text = flattened(out);
    // Each attempt: the red block, then the line of its end.
    EXPECT_GE(count(text, PROXY_TITLE), 2u) << text;
    EXPECT_GE(count(text, says), 4u) << text;
    EXPECT_GE(count(text, "closed with reason: " + says), 2u) << text;
    const auto scrape = metrics.wait(at_least("stage_failures_total{stage=\"proxy\"}", 2), 2s);
    EXPECT_GE(metric(scrape, "stage_failures_total{stage=\"proxy\"}"), 2) << scrape;
    EXPECT_EQ(metric(scrape, "connections_opened_total"), 0);
    for (const auto& text : {out, scrape})
        EXPECT_EQ(text.find("Wrong"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyRefusal,
    ::testing::Values(
        RefusalCase{"http_407", Kind::tinyproxy, "keeper", "Right_1", "", true,
                    "The proxy http://127.0.0.1:PORT refused the tunnel to localhost:EXCHANGE: "
                    "407 Proxy Authentication Required. Check the user and password in "
                    "BITMEX_PROXY"},
        // tinyproxy answers a wrong password with 401.
        RefusalCase{"http_401", Kind::tinyproxy, "keeper", "Right_1", "keeper:Wrong_1@", true,
                    "The proxy http://127.0.0.1:PORT refused the tunnel to localhost:EXCHANGE: "
                    "401 Unauthorized. Check the user and password in BITMEX_PROXY"},
        RefusalCase{"http_500", Kind::tinyproxy, "", "", "", false,
                    "The proxy http://127.0.0.1:PORT refused the tunnel to localhost:EXCHANGE: "
                    "500 Unable to connect"},
        // The proxy's certificate is checked like the exchange's.
        RefusalCase{"https_wrong_name", Kind::stunnel_tinyproxy, "", "", "", true,
                    "TLS with the proxy https://127.0.0.1:PORT failed: certificate verify failed",
                    true},
        RefusalCase{"socks_password", Kind::microsocks, "keeper", "Right_2", "keeper:Wrong_2@",
                    true,
                    "The proxy socks5h://127.0.0.1:PORT refused the user and password. Check the "
                    "user and password in BITMEX_PROXY"},
        RefusalCase{"socks_no_password", Kind::microsocks, "keeper", "Right_3", "", true,
                    "The proxy socks5h://127.0.0.1:PORT wants a user and password: set them in "
                    "BITMEX_PROXY as socks5h://user:password@127.0.0.1:PORT"},
        RefusalCase{"socks_refused", Kind::microsocks, "", "", "", false,
                    "The proxy socks5h://127.0.0.1:PORT did not connect to localhost:EXCHANGE: "
                    "connection refused (SOCKS reply 5)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host name whose first address is dead (its SYNs dropped, as behind a broken IPv6 route)
// costs a connection about one stagger of the race, 250 ms, not the stage's 10 s.
TEST_F(Program, ADeadFirstAddressDelaysTheConnectionByAStagger)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a private /etc/hosts (unshare --mount)";
    // glibc sorts ::1 before 127.0.0.1 (RFC 6724), whatever the order of the file's lines.
    BlackholePort dead("::1");
    const auto port =
        static_cast<unsigned short>(std::stoi(dead.url().substr(dead.url().rfind(':') + 1)));
    auto options = exchange_options();
    options.server.port = port;
    auto exchange = start_exchange(options);
    auto& program =
        start_program_with_hosts("wss://localhost:" + std::to_string(port) + "/realtime",
                                 "127.0.0.1 localhost\n::1 localhost\n");
    ASSERT_TRUE(exchange->wait_for(subscribed, 5s)) << program.output();
    const auto took = exchange->records()[0].subscribed_at - program.started();
    EXPECT_LE(took, 1500ms);
    EXPECT_EQ(count(program.output(), BANNER), 0u) << program.output();
}

// HTTP CONNECT and socks5h hand the exchange's name to the proxy, which resolves it as its own
// host does; socks5 resolves it in the program. The program's own hosts file points the name
// at an address where nothing listens.
TEST_F(Program, TheProxyResolvesTheNameExceptForSocks5)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a private /etc/hosts (unshare --mount)";
    auto exchange = start_exchange();
    const struct {
        Kind kind;
        const char* scheme;
        bool connects;
    } cases[] = {
        {Kind::tinyproxy, "http", true},
        {Kind::microsocks, "socks5h", true},
        {Kind::microsocks, "socks5", false},
    };
    for (const auto& c : cases) {
        auto proxy = start_proxy(c.kind);
        const auto before = exchange->records().size();
        auto& program = start_program_with_hosts(
            by_name(*exchange), "::1 localhost\n",
            {{"BITMEX_PROXY", std::string(c.scheme) + "://" + proxy->address()}});
        if (c.connects) {
            EXPECT_TRUE(exchange->wait_for(
                [before](const Records& r) {
                    return r.size() > before && authenticated_and_subscribed(r.back());
                },
                5s))
                << c.scheme << program.output();
        } else {
            EXPECT_TRUE(wait_output(program, "connection refused (SOCKS reply 5)", 1, 5s))
                << program.output();
            EXPECT_EQ(exchange->records().size(), before);
        }
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait_exit(3s), exited(0));
    }
}

// A stop while a lookup hangs (a name server that never answers) takes the usual time: the
// lookup is abandoned with the attempt, and nothing waits for it.
TEST_F(Program, AStopWhileALookupHangsTakesTheUsualTime)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a private /etc/resolv.conf and a name server on port 53";
    UdpSocket silent("127.53.0.1", 53);
    MetricsEndpoint metrics;
    auto& program =
        start_program_with_files("wss://exchange.invalid/realtime",
                                 {{"/etc/resolv.conf", patient_resolv_conf("127.53.0.1")}},
                                 {{"BITMEX_METRICS_ADDRESS", metrics.address()}});
    ASSERT_EQ(metric(metrics.wait(at_least("connection_attempts_total", 1), 10s),
                     "connection_attempts_total"),
              1)
        << program.output();
    std::this_thread::sleep_for(300ms);

    const auto signalled = Clock::now();
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(5s), exited(0)) << program.output();
    EXPECT_LE(Clock::now() - signalled, 1500ms);
    const auto out = program.output();
    EXPECT_EQ(count(out, BANNER), 0u) << out;
    EXPECT_EQ(count(out, "closed with reason: Normally closed by client"), 1u) << out;
}
