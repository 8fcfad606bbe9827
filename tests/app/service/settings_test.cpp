#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "app/service/settings.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace std::chrono_literals;

namespace {

const std::string SECRET = "s3cr3t-Secret_0123456789abcdefghijklmnopqrstuvwx";

} // namespace

class Settings : public ::testing::Test {
protected:
    BitmexSettings read(std::map<std::string, std::string> env)
    {
        errors.clear();
        environment = std::move(env);
        return read_settings(
            [this](const char* name) -> const char* {
                const auto found = environment.find(name);
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            errors);
    }

    std::map<std::string, std::string> environment;
    std::vector<SettingError> errors;
};

TEST_F(Settings, AcceptsCredentialsAndDefaultsTheEndpoint)
{
    const auto settings = read({{"BITMEX_API_KEY", "Key_-123"}, {"BITMEX_API_SECRET", SECRET}});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(settings.endpoint, "wss://ws.bitmex.com/realtime");
    EXPECT_EQ(settings.api_key, "Key_-123");
    EXPECT_EQ(settings.api_secret, SECRET);

    const auto testnet = read({{"BITMEX_API_KEY", "k"},
                               {"BITMEX_API_SECRET", "s"},
                               {"BITMEX_API_ENDPOINT", "wss://ws.testnet.bitmex.com/realtime"}});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(testnet.endpoint, "wss://ws.testnet.bitmex.com/realtime");

    // An empty port stands for the scheme's.
    for (const char* endpoint :
         {"wss://127.0.0.1:1/realtime", "wss://[::1]:65535/realtime", "wss://h:/realtime"}) {
        read({{"BITMEX_API_KEY", "k"},
              {"BITMEX_API_SECRET", "s"},
              {"BITMEX_API_ENDPOINT", endpoint}});
        EXPECT_TRUE(errors.empty()) << endpoint;
    }
}

TEST_F(Settings, NamesEachBadSettingWithoutShowingTheSecret)
{
    const std::string bad_secret = "very_secret\tvalue";
    const struct {
        std::map<std::string, std::string> env;
        std::string name, says;
    } cases[] = {
        {{{"BITMEX_API_SECRET", SECRET}}, "BITMEX_API_KEY", "is not set"},
        {{{"BITMEX_API_KEY", ""}, {"BITMEX_API_SECRET", SECRET}}, "BITMEX_API_KEY", "is empty"},
        {{{"BITMEX_API_KEY", "key"}}, "BITMEX_API_SECRET", "is not set"},
        {{{"BITMEX_API_KEY", "key"}, {"BITMEX_API_SECRET", bad_secret}},
         "BITMEX_API_SECRET",
         "character 12 of 17 is not"},
        {{{"BITMEX_API_KEY", "k\xc3\xa9y"}, {"BITMEX_API_SECRET", SECRET}},
         "BITMEX_API_KEY",
         "printable ASCII"},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", "s"},
          {"BITMEX_API_ENDPOINT", "https://ws.bitmex.com/realtime"}},
         "BITMEX_API_ENDPOINT",
         "must use the scheme wss"},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", "s"},
          {"BITMEX_API_ENDPOINT", "wss:///realtime"}},
         "BITMEX_API_ENDPOINT",
         "has no host"},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", "s"},
          {"BITMEX_API_ENDPOINT", "ws.bitmex.com/realtime"}},
         "BITMEX_API_ENDPOINT",
         "is not a URL"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {"BITMEX_API_ENDPOINT", ""}},
         "BITMEX_API_ENDPOINT",
         "is not a URL"},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", "s"},
          {"BITMEX_API_ENDPOINT", "wss://ws.bitmex.com:70000/realtime"}},
         "BITMEX_API_ENDPOINT",
         "has the port \"70000\", which must be a whole number from 1 to 65535"},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", "s"},
          {"BITMEX_API_ENDPOINT", "wss://ws.bitmex.com:0/realtime"}},
         "BITMEX_API_ENDPOINT",
         "has the port \"0\""},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", "s"},
          {"BITMEX_API_ENDPOINT", "wss://[::1]:4294967297/realtime"}},
         "BITMEX_API_ENDPOINT",
         "has the port \"4294967297\""},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", "s"},
          {"BITMEX_API_ENDPOINT", "wss://ws.bitmex.com:44x/realtime"}},
         "BITMEX_API_ENDPOINT",
         "has the port \"44x\""},
    };
    for (const auto& c : cases) {
        read(c.env);
        ASSERT_EQ(errors.size(), 1u) << c.name << " " << c.says;
        EXPECT_EQ(errors[0].name, c.name);
        EXPECT_NE(errors[0].problem.find(c.name), std::string::npos) << errors[0].problem;
        EXPECT_NE(errors[0].problem.find(c.says), std::string::npos) << errors[0].problem;
        EXPECT_EQ(errors[0].problem.find("secret\t"), std::string::npos) << errors[0].problem;
        EXPECT_EQ(errors[0].problem.find(SECRET), std::string::npos) << errors[0].problem;
    }

    read({});
    EXPECT_EQ(errors.size(), 2u);
}

TEST_F(Settings, MetricsAddressIsAnIpAddressAndAPort)
{
    const struct {
        std::string address;
        bool accepted;
    } cases[] = {
        {"127.0.0.1:9464", true},
        {"[::1]:9464", true},
        {"0.0.0.0:1", true},
        {"[::]:65535", true},
        {"localhost:9464", false},
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:94a", false},
        {"::1:9464", false},
        {"[::1]", false},
        {"user@127.0.0.1:9464", false},
        {"http://127.0.0.1:9464", false},
        {"", false},
        {"127.0.0.1:009464", false},
    };
    for (const auto& c : cases) {
        const auto settings = read({{"BITMEX_API_KEY", "k"},
                                    {"BITMEX_API_SECRET", "s"},
                                    {"BITMEX_METRICS_ADDRESS", c.address}});
        if (c.accepted) {
            EXPECT_TRUE(errors.empty()) << c.address;
            EXPECT_EQ(settings.metrics_address, c.address);
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.address;
        EXPECT_EQ(errors[0].name, "BITMEX_METRICS_ADDRESS");
        EXPECT_EQ(errors[0].problem,
                  "BITMEX_METRICS_ADDRESS \"" + c.address +
                      "\" must be an IP address and a port from 1 to 65535, such as "
                      "127.0.0.1:9464 or [::1]:9464");
    }
    EXPECT_FALSE(read({{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}}).metrics_address);
}

TEST_F(Settings, StaleAfterIsWholeSecondsUpToAnHourOrZeroForOff)
{
    const struct {
        std::string value;
        std::optional<std::chrono::seconds> read;
    } cases[] = {
        {"0", 0s},   {"1", 1s},   {"60", 60s}, {"3600", 3600s}, {"3601", {}},        {"-1", {}},
        {"60s", {}}, {"1e3", {}}, {" 60", {}}, {"", {}},        {"99999999999", {}},
    };
    for (const auto& c : cases) {
        const auto settings = read(
            {{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {"BITMEX_STALE_AFTER", c.value}});
        if (c.read) {
            EXPECT_TRUE(errors.empty()) << c.value;
            EXPECT_EQ(settings.stale_after, *c.read) << c.value;
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.value;
        EXPECT_EQ(errors[0].name, "BITMEX_STALE_AFTER");
        EXPECT_EQ(errors[0].problem, "BITMEX_STALE_AFTER \"" + c.value +
                                         "\" must be a whole number of seconds from 1 to 3600, "
                                         "or 0 to turn the check off");
    }
    EXPECT_EQ(read({{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}}).stale_after, 60s);
}

// An absolute path; whether the file can be used is found out when it is opened.
TEST_F(Settings, ConnectionLedgerIsAnAbsolutePath)
{
    const std::map<std::string, std::string> credentials = {{"BITMEX_API_KEY", "k"},
                                                            {"BITMEX_API_SECRET", "s"}};
    EXPECT_FALSE(read(credentials).connection_ledger);
    auto environment = credentials;
    environment["BITMEX_CONNECTION_LEDGER"] = "/var/lib/bitmex-keepalive/connections";
    EXPECT_EQ(read(environment).connection_ledger, "/var/lib/bitmex-keepalive/connections");
    EXPECT_TRUE(errors.empty());
    const struct {
        std::string path, says;
    } wrong[] = {
        {"", "BITMEX_CONNECTION_LEDGER is empty: set it to the path"},
        {"connections", "BITMEX_CONNECTION_LEDGER \"connections\" must be an absolute path"},
        {"./state/connections",
         "BITMEX_CONNECTION_LEDGER \"./state/connections\" must be an absolute path"},
    };
    for (const auto& w : wrong) {
        environment["BITMEX_CONNECTION_LEDGER"] = w.path;
        EXPECT_FALSE(read(environment).connection_ledger) << w.path;
        ASSERT_EQ(errors.size(), 1u) << w.path;
        EXPECT_EQ(errors[0].name, "BITMEX_CONNECTION_LEDGER");
        EXPECT_EQ(errors[0].problem.rfind(w.says, 0), 0u) << errors[0].problem;
    }
}

// The key and the secret from files, as systemd credentials and container secrets hand them over.
class FileSettings : public Settings {
protected:
    BitmexSettings read(std::map<std::string, std::string> env)
    {
        errors.clear();
        environment = std::move(env);
        return read_settings(
            [this](const char* name) -> const char* {
                const auto found = environment.find(name);
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            errors,
            [this](const std::string& path, std::size_t limit,
                   std::string& problem) -> std::optional<std::string> {
                const auto found = files.find(path);
                if (found == files.end()) {
                    problem = "No such file or directory";
                    return std::nullopt;
                }
                return found->second.substr(0, limit);
            });
    }

    std::map<std::string, std::string> files = {
        {"/run/key", "Key_-123\n"},
        {"/run/secret", SECRET + "\n"},
        {"/run/bare", SECRET},
        {"/run/two-newlines", SECRET + "\n\n"},
        {"/run/crlf", SECRET + "\r\n"},
        {"/run/empty", ""},
        {"/run/newline", "\n"},
        {"/run/inner-space", "very_secret value\n"},
        {"/run/huge", std::string(CREDENTIAL_FILE_LIMIT + 1, 'x')},
        {"/run/limit", std::string(CREDENTIAL_FILE_LIMIT, 'x')},
    };
};

TEST_F(FileSettings, TakesEachCredentialFromItsFileWithoutTheTrailingNewline)
{
    const struct {
        std::string secret_file;
        std::string secret;
    } cases[] = {
        {"/run/secret", SECRET},
        {"/run/bare", SECRET},
        {"/run/limit", std::string(CREDENTIAL_FILE_LIMIT, 'x')},
    };
    for (const auto& c : cases) {
        const auto settings =
            read({{"BITMEX_API_KEY_FILE", "/run/key"}, {"BITMEX_API_SECRET_FILE", c.secret_file}});
        EXPECT_TRUE(errors.empty()) << c.secret_file << ": " << errors[0].problem;
        EXPECT_EQ(settings.api_key, "Key_-123");
        EXPECT_EQ(settings.api_secret, c.secret) << c.secret_file;
    }
    // Either credential may come from the environment and the other from a file.
    const auto mixed = read({{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/secret"}});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(mixed.api_key, "k");
    EXPECT_EQ(mixed.api_secret, SECRET);
}

TEST_F(FileSettings, NamesTheVariableOfABadFileWithoutShowingItsContents)
{
    const struct {
        std::map<std::string, std::string> env;
        std::string name, says;
    } cases[] = {
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_KEY_FILE", "/run/key"}, {"BITMEX_API_SECRET", "s"}},
         "BITMEX_API_KEY",
         "BITMEX_API_KEY and BITMEX_API_KEY_FILE are both set"},
        {{{"BITMEX_API_KEY", "k"},
          {"BITMEX_API_SECRET", ""},
          {"BITMEX_API_SECRET_FILE", "/run/secret"}},
         "BITMEX_API_SECRET",
         "BITMEX_API_SECRET and BITMEX_API_SECRET_FILE are both set"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/missing"}},
         "BITMEX_API_SECRET_FILE",
         "\"/run/missing\" cannot be read: No such file or directory"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", ""}},
         "BITMEX_API_SECRET_FILE",
         "is empty: set it to the path of a file"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/empty"}},
         "BITMEX_API_SECRET_FILE",
         "\"/run/empty\" is empty"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/newline"}},
         "BITMEX_API_SECRET_FILE",
         "\"/run/newline\" is empty"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/two-newlines"}},
         "BITMEX_API_SECRET_FILE",
         "character 49 of 49 is not"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/crlf"}},
         "BITMEX_API_SECRET_FILE",
         "character 49 of 49 is not"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/inner-space"}},
         "BITMEX_API_SECRET_FILE",
         "character 12 of 17 is not"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET_FILE", "/run/huge"}},
         "BITMEX_API_SECRET_FILE",
         "is longer than 4096 bytes"},
        {{{"BITMEX_API_KEY_FILE", "/run/inner-space"}, {"BITMEX_API_SECRET", "s"}},
         "BITMEX_API_KEY_FILE",
         "character 12 of 17 is not"},
    };
    for (const auto& c : cases) {
        read(c.env);
        ASSERT_EQ(errors.size(), 1u) << c.name << " " << c.says;
        EXPECT_EQ(errors[0].name, c.name);
        EXPECT_NE(errors[0].problem.find(c.says), std::string::npos) << errors[0].problem;
        for (const char* shown : {"very_secret", "xxxx", "s3cr3t"})
            EXPECT_EQ(errors[0].problem.find(shown), std::string::npos) << errors[0].problem;
    }
}

// The program's own reader: a whole file, a bounded part of an endless one, and the system's
// reason when there is nothing to read.
TEST(ReadFile, ReadsUpToTheLimitOrSaysWhyNot)
{
    char dir[] = "/tmp/settings-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/secret";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("line one\nline two\n", file);
    std::fclose(file);

    std::string problem;
    EXPECT_EQ(read_file(path, 100, problem), "line one\nline two\n");
    EXPECT_EQ(read_file(path, 4, problem), "line");
    EXPECT_EQ(read_file("/dev/zero", 5000, problem), std::string(5000, '\0'));
    EXPECT_EQ(read_file(std::string(dir) + "/missing", 100, problem), std::nullopt);
    EXPECT_EQ(problem, "No such file or directory");
    EXPECT_EQ(read_file(dir, 100, problem), std::nullopt);
    EXPECT_EQ(problem, "Is a directory");

    std::remove(path.c_str());
    ::rmdir(dir);
}

namespace {

using nuvrel::ipn::Proxy;
using Scheme = Proxy::Scheme;

} // namespace

TEST(ProxyUrl, ReadsSchemeHostPortAndPercentDecodedCredentials)
{
    const struct {
        std::string url;
        Proxy proxy;
    } cases[] = {
        {"http://127.0.0.1:3128", {Scheme::http, "127.0.0.1", "3128", "", "", "V"}},
        {"127.0.0.1:3128", {Scheme::http, "127.0.0.1", "3128", "", "", "V"}},
        {"proxy.example", {Scheme::http, "proxy.example", "80", "", "", "V"}},
        {"http://proxy.example/", {Scheme::http, "proxy.example", "80", "", "", "V"}},
        {"HTTPS://proxy.example", {Scheme::https, "proxy.example", "443", "", "", "V"}},
        {"socks5://[::1]", {Scheme::socks5, "::1", "1080", "", "", "V"}},
        {"socks5h://u:p@[::1]:9050", {Scheme::socks5h, "::1", "9050", "u", "p", "V"}},
        {"http://us%40er:p%3Aa%25ss%20w@h:8080",
         {Scheme::http, "h", "8080", "us@er", "p:a%ss w", "V"}},
        {"user@h:1", {Scheme::http, "h", "1", "user", "", "V"}},
        {"socks5://h:65535", {Scheme::socks5, "h", "65535", "", "", "V"}},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto proxy = parse_proxy("V", c.url, problem);
        ASSERT_TRUE(proxy) << c.url << ": " << problem;
        EXPECT_EQ(*proxy, c.proxy) << c.url;
    }
}

TEST(ProxyUrl, NamesTheVariableOfABadUrlWithoutQuotingIt)
{
    const struct {
        std::string url, says;
    } cases[] = {
        {"ftp://h:21", "V must use the scheme http, https, socks5 or socks5h"},
        {"socks4://h", "V must use the scheme http, https, socks5 or socks5h"},
        {"http://", "V has no host"},
        {"http://user:secret@:8080", "V has no host"},
        {"http://h:0", "V has a port that is not a whole number from 1 to 65535"},
        {"http://user:secret@h:65536", "V has a port that is not a whole number from 1 to 65535"},
        {"http://h:", "V has a port that is not a whole number from 1 to 65535"},
        {"http://h:8080/path", "V must be scheme://[user:password@]host[:port], with no path"},
        {"http://h:8080?x=1", "V must be scheme://[user:password@]host[:port], with no path"},
        {"http://h:80x", "V has a port that is not a whole number from 1 to 65535"},
        {"http://keeper:p@ss@h",
         "V must be scheme://[user:password@]host[:port], with no path, query or fragment (in "
         "the user and password, / ? # @ and spaces must be percent-encoded"},
        {"http://us er:secret@h", "V is not a URL"},
        {"socks5://" + std::string(256, 'u') + ":secret@h",
         "V: a SOCKS5 proxy takes a user and a password of at most 255 bytes each"},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(parse_proxy("V", c.url, problem)) << c.url;
        EXPECT_EQ(problem.rfind(c.says, 0), 0u) << c.url << ": " << problem;
        EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
    }
}

TEST_F(Settings, TheFirstProxySettingThatIsSetAndNotEmptyDecides)
{
    const std::map<std::string, std::string> base{{"BITMEX_API_KEY", "k"},
                                                  {"BITMEX_API_SECRET", "s"}};
    const struct {
        std::map<std::string, std::string> env;
        std::optional<std::string> proxy; // shown, and where from
    } cases[] = {
        {{}, std::nullopt},
        {{{"BITMEX_PROXY", "http://b:1"}, {"https_proxy", "http://e:1"}},
         "http://b:1 BITMEX_PROXY"},
        {{{"BITMEX_PROXY", "direct"}, {"https_proxy", "http://e:1"}}, std::nullopt},
        {{{"BITMEX_PROXY", ""}, {"https_proxy", "http://e:1"}}, "http://e:1 https_proxy"},
        {{{"BITMEX_PROXY", "http://b:1"}, {"no_proxy", "*"}}, "http://b:1 BITMEX_PROXY"},
        {{{"wss_proxy", "http://w:1"}, {"https_proxy", "http://e:1"}}, "http://w:1 wss_proxy"},
        {{{"WSS_PROXY", "http://W:1"}, {"https_proxy", "http://e:1"}}, "http://W:1 WSS_PROXY"},
        {{{"wss_proxy", "http://w:1"}, {"WSS_PROXY", "http://W:1"}}, "http://w:1 wss_proxy"},
        {{{"wss_proxy", ""}, {"WSS_PROXY", "http://W:1"}}, "http://W:1 WSS_PROXY"},
        {{{"https_proxy", "http://e:1"}, {"HTTPS_PROXY", "http://E:1"}}, "http://e:1 https_proxy"},
        {{{"HTTPS_PROXY", "http://E:1"}, {"all_proxy", "socks5h://a:1"}}, "http://E:1 HTTPS_PROXY"},
        {{{"all_proxy", "socks5h://a:1"}, {"ALL_PROXY", "socks5://A:1"}},
         "socks5h://a:1 all_proxy"},
        {{{"ALL_PROXY", "socks5://A:1"}}, "socks5://A:1 ALL_PROXY"},
        {{{"https_proxy", "http://e:1"}, {"no_proxy", ".bitmex.com"}}, std::nullopt},
        {{{"https_proxy", "http://e:1"}, {"NO_PROXY", "ws.bitmex.com"}}, std::nullopt},
        {{{"https_proxy", "http://e:1"}, {"no_proxy", "example.org"}, {"NO_PROXY", "*"}},
         "http://e:1 https_proxy"},
        {{{"https_proxy", "http://e:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, std::nullopt},
        // An excepted host needs no valid proxy.
        {{{"https_proxy", "ftp://e:1"}, {"no_proxy", "*"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto env = base;
        env.insert(c.env.begin(), c.env.end());
        const auto settings = read(env);
        EXPECT_TRUE(errors.empty()) << errors.front().problem;
        ASSERT_EQ(settings.proxy.has_value(), c.proxy.has_value()) << testing::PrintToString(c.env);
        if (c.proxy) {
            EXPECT_EQ(settings.proxy->shown() + " " + settings.proxy->origin, *c.proxy);
        }
    }
}

TEST_F(Settings, ABadProxyIsAnErrorOfItsVariable)
{
    for (const char* name : {"BITMEX_PROXY", "wss_proxy", "HTTPS_PROXY", "all_proxy"}) {
        read({{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {name, "gopher://u:pw@h"}});
        ASSERT_EQ(errors.size(), 1u) << name;
        EXPECT_EQ(errors[0].name, name);
        EXPECT_EQ(errors[0].problem,
                  std::string(name) + " must use the scheme http, https, socks5 or socks5h");
    }
}

// A password with a reserved character written as it is makes the URL parser read part of it
// as the port, or the user as the scheme: the error says what is wrong, and quotes neither.
TEST_F(Settings, AProxyErrorQuotesNoPartOfTheUrl)
{
    const struct {
        std::string name, url, hidden, says;
    } cases[] = {
        {"BITMEX_PROXY", "http://keeper:20240614/Pw@proxy.example:3128", "20240614",
         "has a port that is not a whole number from 1 to 65535 (in the user and password, / ? "
         "# @ and spaces must be percent-encoded"},
        {"wss_proxy", "socks5h://keeper:99999#Pw@proxy.example", "99999", "has a port"},
        {"WSS_PROXY", "keeper:70000?Pw@proxy.example", "70000", "has a port"},
        {"https_proxy", "https://keeper:123456/Pw@proxy.example", "123456", "has a port"},
        {"HTTPS_PROXY", "http://keeper:4a5b6c/Pw@proxy.example", "4a5b6c", "has a port"},
        {"all_proxy", "socks5://keeper:31415926535#Pw@proxy.example", "31415926535", "has a port"},
        {"ALL_PROXY", "keeper:7070://Pw@proxy.example", "7070",
         "must use the scheme http, https, socks5 or socks5h"},
        {"BITMEX_PROXY", "http://keeper:8080/Pw@proxy.example", "8080",
         "must be scheme://[user:password@]host[:port], with no path, query or fragment (in the "
         "user and password"},
    };
    for (const auto& c : cases) {
        read({{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {c.name, c.url}});
        ASSERT_EQ(errors.size(), 1u) << c.url;
        EXPECT_EQ(errors[0].name, c.name);
        EXPECT_EQ(errors[0].problem.rfind(c.name + " " + c.says, 0), 0u) << errors[0].problem;
        for (const std::string& part : {c.hidden, std::string("keeper"), std::string("Pw@")})
            EXPECT_EQ(errors[0].problem.find(part), std::string::npos) << errors[0].problem;
    }
}

// A credential file that its group or others may read is told, as ssh tells of a private key:
// the variable, the path and the mode, never what the file holds.
TEST(CredentialFiles, ReadableByGroupOrOthersIsAWarning)
{
    nuvrel::testing::TemporaryDirectory folder("settings");
    const struct {
        mode_t mode;
        std::string says; // empty: no warning
    } cases[] = {
        {0600, ""},
        {0400, ""},
        {0700, ""},
        {0640, "has the mode 0640: its group can read the secret"},
        {0604, "has the mode 0604: other users can read the secret"},
        {0644, "has the mode 0644: its group and other users can read the secret"},
    };
    for (const auto& c : cases) {
        const auto secret = folder.file("secret");
        std::ofstream(secret) << SECRET << "\n";
        ASSERT_EQ(::chmod(secret.c_str(), c.mode), 0);
        const std::map<std::string, std::string> environment = {{"BITMEX_API_SECRET_FILE", secret},
                                                                {"BITMEX_API_KEY", "k"}};
        const auto warnings = credential_file_warnings([&](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        });
        if (c.says.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.mode;
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << c.mode;
        EXPECT_EQ(warnings[0].name, "BITMEX_API_SECRET_FILE");
        EXPECT_EQ(warnings[0].problem, "BITMEX_API_SECRET_FILE \"" + secret + "\" " + c.says +
                                           ". Let its owner alone read it: chmod 600 " + secret);
        EXPECT_EQ(warnings[0].problem.find(SECRET), std::string::npos);
    }
    // A missing file is for read_settings() to report.
    EXPECT_TRUE(credential_file_warnings([&](const char* name) -> const char* {
                    return std::string(name) == "BITMEX_API_KEY_FILE" ? "/nonexistent/key"
                                                                      : nullptr;
                }).empty());
}
