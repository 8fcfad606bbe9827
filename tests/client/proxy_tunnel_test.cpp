#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "client/proxy_tunnel.hpp"
#include "standin/certificates.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using nuvrel::ipn::Proxy;
using nuvrel::ipn::TunnelTarget;
using Stream = nuvrel::ipn::BasicTunnelStream<beast::test::stream>;

const Proxy HTTP{Proxy::Scheme::http, "127.0.0.1", "3128", "", "", "https_proxy"};
const Proxy HTTP_WITH_USER{Proxy::Scheme::http, "127.0.0.1",   "3128",
                           "Aladdin",           "open sesame", "https_proxy"};
const Proxy SOCKS5H{Proxy::Scheme::socks5h, "127.0.0.1", "1080", "", "", "all_proxy"};
const Proxy SOCKS5H_WITH_USER{Proxy::Scheme::socks5h, "127.0.0.1", "1080", "ab", "cd", "all_proxy"};
const Proxy SOCKS5{Proxy::Scheme::socks5, "::1", "1080", "", "", "BITMEX_PROXY"};

const TunnelTarget EXCHANGE{"ws.bitmex.com", 443, std::nullopt};
const TunnelTarget RESOLVED_V4{"ws.bitmex.com", 443, net::ip::make_address("104.16.0.1")};
const TunnelTarget RESOLVED_V6{"ws.bitmex.com", 8443, net::ip::make_address("2606:4700::1")};

std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (const int value : values)
        text.push_back(static_cast<char>(value));
    return text;
}

const std::string CONNECT = "CONNECT ws.bitmex.com:443 HTTP/1.1\r\nHost: ws.bitmex.com:443\r\n\r\n";
const std::string OK = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string GREETING = bytes({5, 1, 0});
const std::string CONNECT_TO_NAME =
    bytes({5, 1, 0, 3, 13}) + "ws.bitmex.com" + bytes({1, 187}); // port 443
const std::string NO_AUTHENTICATION = bytes({5, 0});
const std::string SUCCEEDED_V4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
// What the server sends first once the tunnel is open; no part of the proxy's answer.
const std::string SERVER = "\x16\x03\x03 from the server";

// A proxy's scripted answer, and how the tunnel then ends.
struct TunnelCase {
    const char* name;
    Proxy proxy;
    TunnelTarget target;
    std::string answer;        // everything the proxy sends, in order
    std::string error;         // empty: the tunnel opens, and the server's bytes are left
    std::string sent;          // everything the client sends
    std::size_t read_size = 0; // the most that one read takes; 0: no limit
    bool proxy_closes = false; // the proxy closes the connection after its answer
};

void PrintTo(const TunnelCase& c, std::ostream* os)
{
    *os << c.name;
}

// The client's end of a connection to a scripted proxy, and what the tunnel did.
struct TunnelRun {
    // `fail` makes the client's end fail at its given read or write; by default at none.
    explicit TunnelRun(const TunnelCase& c,
                       beast::test::fail_count fail = beast::test::fail_count(SIZE_MAX))
        : fail(std::move(fail))
        , tls(ssl::context::tlsv13_client)
        , stream(ioc, this->fail)
        , proxy(ioc)
    {
        stream.next_layer().connect(proxy);
        stream.next_layer().append(c.answer);
        if (c.read_size)
            stream.next_layer().read_size(c.read_size);
        if (c.proxy_closes)
            proxy.close();
        nuvrel::ipn::async_open_tunnel(stream, tls, c.proxy, c.target, 10s,
                                       [this](std::string error) { outcome = std::move(error); });
        ioc.run_for(5s);
    }

    std::string left_unread()
    {
        return beast::buffers_to_string(stream.next_layer().buffer().data());
    }

    net::io_context ioc;
    beast::test::fail_count fail;
    ssl::context tls;
    Stream stream;
    beast::test::stream proxy;
    std::optional<std::string> outcome;
};

class Tunnel : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(Tunnel, SendsWhatTheProxyExpectsAndJudgesItsAnswer)
{
    const auto& c = GetParam();
    TunnelRun run(c);
    ASSERT_TRUE(run.outcome) << "the tunnel did not complete";
    EXPECT_EQ(*run.outcome, c.error);
    EXPECT_EQ(run.proxy.str(), c.sent);
    // Once open, the tunnel has taken nothing of what the server sent after the proxy's answer.
    if (c.error.empty()) {
        EXPECT_EQ(run.left_unread(), c.answer.ends_with(SERVER) ? SERVER : "");
    }
}

// A failure at any read or write ends the tunnel with that step's error, never a hang or an
// open tunnel.
TEST_P(Tunnel, AFailureAtEachStepEndsItWithThatStep)
{
    const auto& c = GetParam();
    const std::string failed = " the proxy " + c.proxy.shown() + " failed: " +
                               beast::error_code(beast::test::error::test_failure).message();
    std::size_t step = 0;
    for (; step < 100; ++step) {
        TunnelRun run(c, beast::test::fail_count(step));
        ASSERT_TRUE(run.outcome) << "failure at step " << step;
        if (*run.outcome == c.error)
            break;
        // The first step writes to the proxy.
        if (step == 0) {
            EXPECT_EQ(*run.outcome, "Writing to" + failed);
        } else {
            EXPECT_TRUE(*run.outcome == "Writing to" + failed ||
                        *run.outcome == "Reading the answer of" + failed)
                << "failure at step " << step << ": " << *run.outcome;
        }
    }
    EXPECT_GE(step, 2u);
    EXPECT_LT(step, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, Tunnel,
    ::testing::Values(
        TunnelCase{"connect_200", HTTP, EXCHANGE, OK, "", CONNECT},
        TunnelCase{"connect_with_basic_authorization", HTTP_WITH_USER, EXCHANGE, OK, "",
                   "CONNECT ws.bitmex.com:443 HTTP/1.1\r\nHost: ws.bitmex.com:443\r\n"
                   "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        TunnelCase{"connect_answer_split_over_many_reads", HTTP, EXCHANGE,
                   "HTTP/1.1 200 OK\r\nVia: 1.1 proxy\r\nProxy-Agent: x\r\n\r\n", "", CONNECT, 3},
        TunnelCase{"connect_407", HTTP, EXCHANGE,
                   "HTTP/1.1 407 Proxy Authentication Required\r\n"
                   "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n",
                   "The proxy http://127.0.0.1:3128 refused the tunnel to ws.bitmex.com:443: 407 "
                   "Proxy Authentication Required. Check the user and password in https_proxy",
                   CONNECT},
        TunnelCase{"connect_401", HTTP_WITH_USER, EXCHANGE, "HTTP/1.0 401 Unauthorized\r\n\r\n",
                   "The proxy http://127.0.0.1:3128 refused the tunnel to ws.bitmex.com:443: 401 "
                   "Unauthorized. Check the user and password in https_proxy",
                   "CONNECT ws.bitmex.com:443 HTTP/1.1\r\nHost: ws.bitmex.com:443\r\n"
                   "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        TunnelCase{"connect_500", HTTP, EXCHANGE, "HTTP/1.1 500 Internal Server Error\r\n\r\n",
                   "The proxy http://127.0.0.1:3128 refused the tunnel to ws.bitmex.com:443: 500 "
                   "Internal Server Error",
                   CONNECT},
        TunnelCase{"bytes_after_the_200", HTTP, EXCHANGE, OK + "early",
                   "The proxy http://127.0.0.1:3128 sent data before the tunnel was open", CONNECT},
        TunnelCase{"connect_answer_cut_short", HTTP, EXCHANGE, "HTTP/1.1 200 Conn",
                   "Reading the answer of the proxy http://127.0.0.1:3128 failed: partial message",
                   CONNECT, 0, true},
        TunnelCase{"socks5h_reply_with_an_ipv4_address", SOCKS5H, EXCHANGE,
                   NO_AUTHENTICATION + SUCCEEDED_V4 + SERVER, "", GREETING + CONNECT_TO_NAME},
        TunnelCase{"socks5h_reply_with_a_name", SOCKS5H, EXCHANGE,
                   NO_AUTHENTICATION + bytes({5, 0, 0, 3, 5}) + "proxy" + bytes({0, 80}) + SERVER,
                   "", GREETING + CONNECT_TO_NAME},
        TunnelCase{"socks5h_reply_with_an_ipv6_address", SOCKS5H, EXCHANGE,
                   NO_AUTHENTICATION + bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1}) +
                       bytes({0, 80}) + SERVER,
                   "", GREETING + CONNECT_TO_NAME},
        TunnelCase{"socks5_sends_the_resolved_ipv4_address", SOCKS5, RESOLVED_V4,
                   NO_AUTHENTICATION + SUCCEEDED_V4 + SERVER, "",
                   GREETING + bytes({5, 1, 0, 1, 104, 16, 0, 1, 1, 187})},
        TunnelCase{"socks5_sends_the_resolved_ipv6_address", SOCKS5, RESOLVED_V6,
                   NO_AUTHENTICATION + SUCCEEDED_V4 + SERVER, "",
                   GREETING + bytes({5, 1, 0, 4, 0x26, 0x06, 0x47, 0}) + std::string(11, '\0') +
                       bytes({1, 0x20, 0xfb})},
        TunnelCase{"socks5_user_and_password_accepted", SOCKS5H_WITH_USER, EXCHANGE,
                   bytes({5, 2, 1, 0}) + SUCCEEDED_V4 + SERVER, "",
                   bytes({5, 2, 0, 2, 1, 2, 'a', 'b', 2, 'c', 'd'}) + CONNECT_TO_NAME},
        TunnelCase{"socks5_user_and_password_refused", SOCKS5H_WITH_USER, EXCHANGE,
                   bytes({5, 2, 1, 1}),
                   "The proxy socks5h://127.0.0.1:1080 refused the user and password. Check the "
                   "user and password in all_proxy",
                   bytes({5, 2, 0, 2, 1, 2, 'a', 'b', 2, 'c', 'd'})},
        TunnelCase{"socks5_no_method_without_a_user", SOCKS5H, EXCHANGE, bytes({5, 0xff}),
                   "The proxy socks5h://127.0.0.1:1080 wants a user and password: set them in "
                   "all_proxy as socks5h://user:password@127.0.0.1:1080",
                   GREETING},
        TunnelCase{"socks5_method_that_was_not_offered", SOCKS5H, EXCHANGE, bytes({5, 2}),
                   "The proxy socks5h://127.0.0.1:1080 accepts none of the offered "
                   "authentication methods",
                   GREETING},
        TunnelCase{"socks5_connection_refused", SOCKS5H, EXCHANGE,
                   NO_AUTHENTICATION + bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
                   "The proxy socks5h://127.0.0.1:1080 did not connect to ws.bitmex.com:443: "
                   "connection refused (SOCKS reply 5)",
                   GREETING + CONNECT_TO_NAME},
        TunnelCase{"socks5_reply_cut_short", SOCKS5H, EXCHANGE,
                   NO_AUTHENTICATION + bytes({5, 0, 0, 1, 10, 0}),
                   "Reading the answer of the proxy socks5h://127.0.0.1:1080 failed: End of file",
                   GREETING + CONNECT_TO_NAME, 0, true},
        TunnelCase{"socks5_reply_of_an_unknown_address_type", SOCKS5H, EXCHANGE,
                   NO_AUTHENTICATION + bytes({5, 0, 0, 9, 0}),
                   "The proxy socks5h://127.0.0.1:1080 does not answer as a SOCKS5 proxy",
                   GREETING + CONNECT_TO_NAME},
        TunnelCase{"socks5_to_an_http_proxy", SOCKS5H, EXCHANGE, "HTTP/1.1 400 Bad Request\r\n\r\n",
                   "The proxy socks5h://127.0.0.1:1080 does not answer as a SOCKS5 proxy",
                   GREETING},
        TunnelCase{"socks5_answers_split_over_many_reads", SOCKS5H, EXCHANGE,
                   NO_AUTHENTICATION + SUCCEEDED_V4 + SERVER, "", GREETING + CONNECT_TO_NAME, 1}),
    [](const ::testing::TestParamInfo<TunnelCase>& info) { return std::string(info.param.name); });

// The stream's timeout, which the caller sets, is named in the error with the limit given.
TEST(TunnelTimeout, NamesTheStagesLimit)
{
    for (const auto& proxy : {HTTP, SOCKS5H}) {
        TunnelRun run({"timeout", proxy, EXCHANGE, "", "", ""},
                      beast::test::fail_count(0, beast::error::timeout));
        ASSERT_TRUE(run.outcome);
        EXPECT_EQ(*run.outcome,
                  "The proxy " + proxy.shown() + " did not open the tunnel within 10 s");
    }
}

// An https:// proxy: TLS with it first, its certificate and name verified, then CONNECT
// inside that TLS.
class HttpsTunnel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = nuvrel::standin::make_test_pki(); }

    // Opens a tunnel through a TLS proxy that presents `certificate`, and answers `answer`.
    std::optional<std::string> open(const nuvrel::standin::Pem& certificate,
                                    const std::string& answer)
    {
        net::io_context ioc;
        ssl::context client_tls(ssl::context::tlsv13_client);
        client_tls.add_certificate_authority(net::buffer(pki.ca_certificate));
        client_tls.set_verify_mode(ssl::verify_peer);
        ssl::context server_tls(ssl::context::tlsv13_server);
        server_tls.use_certificate_chain(net::buffer(certificate.certificate));
        server_tls.use_private_key(net::buffer(certificate.private_key), ssl::context::pem);

        Stream stream(ioc);
        beast::test::stream remote(ioc);
        stream.next_layer().connect(remote);
        ssl::stream<beast::test::stream&> proxy(remote, server_tls);
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        proxy.async_handshake(ssl::stream_base::server, [&](beast::error_code ec) {
            if (ec)
                return remote.close();
            http::async_read(proxy, buffer, request, [&](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                received =
                    std::string(request.method_string()) + " " + std::string(request.target());
                net::async_write(proxy, net::buffer(answer), [](beast::error_code, std::size_t) {});
            });
        });

        const Proxy https{Proxy::Scheme::https, "127.0.0.1", "3129", "", "", "https_proxy"};
        std::optional<std::string> outcome;
        nuvrel::ipn::async_open_tunnel(stream, client_tls, https, EXCHANGE, 10s,
                                       [&](std::string error) { outcome = std::move(error); });
        ioc.run_for(5s);
        return outcome;
    }

    static inline nuvrel::standin::TestPki pki;
    std::string received;
};

TEST_F(HttpsTunnel, SendsConnectInsideTlsWithTheProxy)
{
    EXPECT_EQ(open(pki.server, OK), "");
    EXPECT_EQ(received, "CONNECT ws.bitmex.com:443");
}

TEST_F(HttpsTunnel, AProxyCertificateForAnotherNameFailsTheTls)
{
    const auto outcome = open(pki.other_name, OK);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->rfind("TLS with the proxy https://127.0.0.1:3129 failed: certificate verify "
                             "failed",
                             0),
              0u)
        << *outcome;
    EXPECT_EQ(received, "");
}

TEST_F(HttpsTunnel, ARefusalInsideTlsIsQuoted)
{
    EXPECT_EQ(open(pki.server, "HTTP/1.1 403 Forbidden\r\n\r\n"),
              "The proxy https://127.0.0.1:3129 refused the tunnel to ws.bitmex.com:443: 403 "
              "Forbidden");
}

} // namespace
