#include <gtest/gtest.h>

#include "client/proxy.hpp"

using nuvrel::ipn::Proxy;
namespace socks5 = nuvrel::ipn::socks5;
using Bytes = socks5::Bytes;

namespace {

Proxy proxy(Proxy::Scheme scheme, std::string user = {}, std::string password = {})
{
    return Proxy{scheme, "127.0.0.1", "1080", std::move(user), std::move(password), "all_proxy"};
}

} // namespace

TEST(Proxy, IsShownAsSchemeHostAndPortNeverWithItsCredentials)
{
    EXPECT_EQ(proxy(Proxy::Scheme::socks5h, "user", "secret").shown(), "socks5h://127.0.0.1:1080");
    EXPECT_EQ((Proxy{Proxy::Scheme::https, "::1", "443", "u", "p", "BITMEX_PROXY"}.shown()),
              "https://[::1]:443");
    EXPECT_EQ((Proxy{Proxy::Scheme::http, "proxy.example", "3128", "", "", "V"}.address()),
              "proxy.example:3128");
}

TEST(Proxy, BasicAuthorizationIsBase64OfUserColonPassword)
{
    EXPECT_EQ(nuvrel::ipn::basic_authorization("Aladdin", "open sesame"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(nuvrel::ipn::basic_authorization("a", ""), "Basic YTo=");
}

TEST(Proxy, ARefusedConnectQuotesTheAnswerWithAHintFor407)
{
    const auto http = Proxy{Proxy::Scheme::http, "127.0.0.1", "3128", "u", "p", "https_proxy"};
    EXPECT_EQ(nuvrel::ipn::connect_refusal(http, "ws.bitmex.com:443", 407,
                                           "Proxy Authentication Required"),
              "The proxy http://127.0.0.1:3128 refused the tunnel to ws.bitmex.com:443: 407 Proxy "
              "Authentication Required. Check the user and password in https_proxy");
    EXPECT_EQ(nuvrel::ipn::connect_refusal(http, "h:1", 401, "Unauthorized"),
              "The proxy http://127.0.0.1:3128 refused the tunnel to h:1: 401 Unauthorized. Check "
              "the user and password in https_proxy");
    EXPECT_EQ(nuvrel::ipn::connect_refusal(http, "ws.bitmex.com:443", 502, "Bad Gateway"),
              "The proxy http://127.0.0.1:3128 refused the tunnel to ws.bitmex.com:443: 502 Bad "
              "Gateway");
}

TEST(Socks5, OffersUserAndPasswordOnlyWhenTheProxyHasThem)
{
    EXPECT_EQ(socks5::greeting(proxy(Proxy::Scheme::socks5)), (Bytes{5, 1, 0}));
    EXPECT_EQ(socks5::greeting(proxy(Proxy::Scheme::socks5, "u", "p")), (Bytes{5, 2, 0, 2}));
}

TEST(Socks5, JudgesTheChosenMethod)
{
    const auto plain = proxy(Proxy::Scheme::socks5h);
    const auto with_password = proxy(Proxy::Scheme::socks5h, "u", "p");
    EXPECT_FALSE(socks5::method_problem(plain, {5, 0}));
    EXPECT_FALSE(socks5::method_problem(with_password, {5, 2}));
    EXPECT_FALSE(socks5::method_problem(with_password, {5, 0}));
    EXPECT_EQ(socks5::method_problem(plain, {5, 0xff}),
              "The proxy socks5h://127.0.0.1:1080 wants a user and password: set them in "
              "all_proxy as socks5h://user:password@127.0.0.1:1080");
    EXPECT_EQ(socks5::method_problem(with_password, {5, 0xff}),
              "The proxy socks5h://127.0.0.1:1080 accepts none of the offered authentication "
              "methods");
    EXPECT_EQ(socks5::method_problem(plain, {5, 2}),
              "The proxy socks5h://127.0.0.1:1080 accepts none of the offered authentication "
              "methods");
    EXPECT_EQ(socks5::method_problem(plain, {'H', 'T'}),
              "The proxy socks5h://127.0.0.1:1080 does not answer as a SOCKS5 proxy");
}

TEST(Socks5, SendsUserAndPasswordAsRfc1929Has)
{
    EXPECT_EQ(socks5::password_request(proxy(Proxy::Scheme::socks5, "ab", "c@d")),
              (Bytes{1, 2, 'a', 'b', 3, 'c', '@', 'd'}));
    const auto with_password = proxy(Proxy::Scheme::socks5, "ab", "cd");
    EXPECT_FALSE(socks5::password_problem(with_password, {1, 0}));
    EXPECT_EQ(socks5::password_problem(with_password, {1, 1}),
              "The proxy socks5://127.0.0.1:1080 refused the user and password. Check the user "
              "and password in all_proxy");
}

TEST(Socks5, ConnectsToANameOrAnAddress)
{
    EXPECT_EQ(socks5::connect_to_name("ws.bitmex.com", 443),
              (Bytes{5,   1,   0,   3,   13,  'w', 's', '.', 'b', 'i',
                     't', 'm', 'e', 'x', '.', 'c', 'o', 'm', 1,   187}));
    EXPECT_EQ(socks5::connect_to_address({127, 0, 0, 1}, 8443),
              (Bytes{5, 1, 0, 1, 127, 0, 0, 1, 0x20, 0xfb}));
    Bytes v6(16, 0);
    v6[15] = 1;
    Bytes expected{5, 1, 0, 4};
    expected.insert(expected.end(), v6.begin(), v6.end());
    expected.insert(expected.end(), {0, 80});
    EXPECT_EQ(socks5::connect_to_address(v6, 80), expected);
}

TEST(Socks5, ReadsTheReplysLengthAndVerdict)
{
    EXPECT_EQ(socks5::reply_rest({5, 0, 0, 1, 127}), 5u);
    EXPECT_EQ(socks5::reply_rest({5, 0, 0, 4, 0}), 17u);
    EXPECT_EQ(socks5::reply_rest({5, 0, 0, 3, 9}), 11u);
    EXPECT_FALSE(socks5::reply_rest({5, 0, 0, 9, 0}));
    EXPECT_FALSE(socks5::reply_rest({4, 0, 0, 1, 0}));

    const auto p = proxy(Proxy::Scheme::socks5h);
    EXPECT_FALSE(socks5::reply_problem(p, "localhost:443", {5, 0, 0, 1, 127}));
    EXPECT_EQ(socks5::reply_problem(p, "localhost:443", {5, 5, 0, 1, 0}),
              "The proxy socks5h://127.0.0.1:1080 did not connect to localhost:443: connection "
              "refused (SOCKS reply 5)");
    EXPECT_EQ(socks5::reply_text(4), "host unreachable");
    EXPECT_EQ(socks5::reply_text(1), "general SOCKS server failure");
    EXPECT_EQ(socks5::reply_text(42), "unassigned reply code");
}

TEST(NoProxy, MatchesNamesSuffixesAddressesRangesAndStar)
{
    const struct {
        std::string list, host;
        bool matches;
    } cases[] = {
        {"ws.bitmex.com", "ws.bitmex.com", true},
        {"bitmex.com", "ws.bitmex.com", true},
        {".bitmex.com", "ws.bitmex.com", true},
        {".bitmex.com", "bitmex.com", true},
        {"BitMEX.com", "ws.bitmex.com", true},
        {"mex.com", "ws.bitmex.com", false},
        {"other.example, bitmex.com", "ws.bitmex.com", true},
        {"localhost,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"*", "ws.bitmex.com", true},
        {"*", "10.0.0.1", true},
        {"", "ws.bitmex.com", false},
        {" , ,", "ws.bitmex.com", false},
        {"ws.bitmex.com.evil", "ws.bitmex.com", false},
        // A trailing dot, on the entry or on the host, changes nothing.
        {"localhost.", "localhost", true},
        {"localhost", "localhost.", true},
        {".bitmex.com.", "ws.bitmex.com.", true},
        {"bitmex.com.", "ws.bitmex.com", true},
        {".", "ws.bitmex.com", false},
        // An address matches itself only, however it is written, and never a name.
        {"0.0.1", "10.0.0.1", false},
        {"0.0.1", "127.0.0.1", false},
        {"0.1", "127.0.0.1", false},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"1::1", "2001::1", false},
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
        // Ranges of either family, the prefix in whole bits.
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.100", true},
        {"192.168.1.0/25", "192.168.1.200", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"[fd00::]/7", "fc00::1", true},
        {"::1/128", "::1", true},
        {"::/0", "127.0.0.1", false},
        {"0.0.0.0/0", "::1", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        {"10.0.0.0/", "10.0.0.1", false},
        {"10.0.0.0/8", "ws.bitmex.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nuvrel::ipn::no_proxy_matches(c.list, c.host), c.matches)
            << "\"" << c.list << "\" / " << c.host;
}
