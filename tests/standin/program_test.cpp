/*
 * Runs the standin-server executable as a child process and checks what the program adds around
 * the exchange: argument handling, the CA file it writes, its one line of standard output, its
 * logging to standard error and its exit on SIGTERM. ProgramTest gives each test a temporary
 * directory for the CA file. It also reads the listening port from the program's first output
 * line. The main test points OpenSSL's default certificate file at the written CA and
 * authenticates with a secret passed through the environment. A table of bad arguments checks for
 * exit status 2, empty standard output and no echo of the secret.
 */
#include "standin/exchange.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temporary_ca.hpp"
#include "tests/support/test_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace nuvrel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string key = "ProgramKey0123456789abcd";
const std::string secret = "ProgramSecret0123456789abcdefghijklmnopqrstuvwxyz";
// The secret reaches the program only through this variable, named by --api-secret-env, and never
// on the command line.
const std::map<std::string, std::string> secret_environment{{"STANDIN_TEST_SECRET", secret}};

// The standin-server program with these arguments.
ChildProcess standin_server(const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment = {})
{
    return ChildProcess(STANDIN_SERVER_PATH, environment, {}, arguments);
}

class ProgramTest : public ::testing::Test {
protected:
    // The port in "listening on wss://127.0.0.1:PORT/realtime", or 0.
    static unsigned short port_of(const std::string& line)
    {
        const std::string prefix = "listening on wss://127.0.0.1:";
        const std::string suffix = "/realtime";
        // The size check requires at least one character between the prefix and the suffix.
        if (line.rfind(prefix, 0) != 0 || line.size() <= prefix.size() + suffix.size() ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
            return 0;
        return static_cast<unsigned short>(
            std::stoul(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size())));
    }

    // Declared before ca_file, whose initializer needs it; members are initialized in declaration
    // order.
    TemporaryDirectory directory{"standin-program"};
    const std::string ca_file = directory.file("ca.pem");
};

// The exchange's own behaviour is tested in-process; here only what the program adds:
// its arguments, the CA file, its one line of output and its stop on a signal.
TEST_F(ProgramTest, ServesWithTheKeyAndSecretItWasGivenUntilSigterm)
{
    // Port 0 lets the system pick a free port, which the program reports on its first line.
    auto child =
        standin_server({"--address", "127.0.0.1", "--port", "0", "--ca-out", ca_file, "--api-key",
                        key, "--api-secret-env", "STANDIN_TEST_SECRET", "--close-every", "30"},
                       secret_environment);
    // Waits up to ten seconds for the program to print that line.
    const std::string line = child.first_line(10s);
    const unsigned short port = port_of(line);
    ASSERT_NE(port, 0) << line << child.errors();

    struct stat info {};
    ASSERT_EQ(::stat(ca_file.c_str(), &info), 0);
    // The CA file must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");

    {
        ClientOptions options;
        options.port = port;
        // Uses "localhost" as the host, a DNS name that the server certificate carries.
        options.host = "localhost";
        TestClient client(options);
        ASSERT_EQ(client.connect(), "");
        // One request signed with the secret from the environment shows both arrived.
        const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             60;
        // Signs with the exchange's own function; the in-process tests check that function against
        // libcrypto.
        const std::string signature = standin::Exchange::expected_signature(secret, expires);
        ASSERT_EQ(
            client.send(Json{{"args", {key, expires, signature}}, {"op", "authKeyExpires"}}.dump()),
            "");
        // The welcome arrives before the answer, so it is read and dropped first.
        ASSERT_TRUE(client.next_message(5s).has_value()); // the welcome
        const auto answer = client.next_message(5s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(Json::parse(answer->data)["success"], true) << answer->data;
        ASSERT_EQ(client.close(1000, ""), "");
    }

    // The program must stop on SIGTERM with exit status 0.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(3s), exited(0));
    // Standard output holds only the listening line, with its newline.
    EXPECT_EQ(child.output(), line + "\n"); // one line on standard output, nothing else
    EXPECT_NE(child.errors().find("[stand-in exchange] connection 0 opened"), std::string::npos)
        << child.errors();
    EXPECT_EQ(child.errors().find(secret), std::string::npos);
}

TEST_F(ProgramTest, HelpGoesToStandardOutput)
{
    auto child = standin_server({"--help"});
    EXPECT_EQ(child.wait_exit(5s), exited(0));
    EXPECT_EQ(child.output().rfind("Usage: standin-server", 0), 0u) << child.output();
}

struct BadArguments {
    const char* label;
    // With bare set, the arguments are used as given, so the required flags themselves can be
    // missing.
    std::vector<std::string> arguments; // --ca-out and --api-key are added unless `bare`
    std::string message;                // part of the error on standard error
    bool bare = false;
};

std::ostream& operator<<(std::ostream& out, const BadArguments& c)
{
    return out << c.label;
}

class ProgramArguments : public ProgramTest, public ::testing::WithParamInterface<BadArguments> {};

TEST_P(ProgramArguments, AreRejectedWithStatus2)
{
    const BadArguments& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    // Prepends the required flags, so the only thing wrong is the argument under test.
    if (!c.bare)
        arguments.insert(arguments.begin(), {"--ca-out", ca_file, "--api-key", key});
    auto child = standin_server(arguments, secret_environment);
    EXPECT_EQ(child.wait_exit(5s), exited(2));
    EXPECT_EQ(child.output(), "");
    EXPECT_NE(child.errors().find(c.message), std::string::npos) << child.errors();
    EXPECT_EQ(child.errors().find(secret), std::string::npos);
}

// 70000 is beyond the 16-bit port range; in missing_value, --port comes last with nothing after
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramArguments,
    ::testing::Values(
        BadArguments{"unknown_argument", {"--frobnicate"}, "unknown argument \"--frobnicate\""},
        BadArguments{"port_not_a_number", {"--port", "abc"}, "--port needs a number"},
        BadArguments{"port_too_large", {"--port", "70000"}, "--port needs a number"},
        BadArguments{"missing_value", {"--ca-out", "x", "--port"}, "--port needs a value", true},
        BadArguments{"no_ca_out", {"--api-key", "k"}, "--ca-out is required", true},
        BadArguments{"no_api_key", {"--ca-out", "x"}, "--api-key is required", true},
        BadArguments{"negative_close_every",
                     {"--api-secret-env", "STANDIN_TEST_SECRET", "--close-every", "-1"},
                     "--close-every needs a number of seconds"},
        BadArguments{"secret_not_in_environment",
                     {"--api-secret-env", "STANDIN_NO_SUCH_VAR"},
                     "STANDIN_NO_SUCH_VAR (the API secret) is not set"}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace nuvrel::testing
