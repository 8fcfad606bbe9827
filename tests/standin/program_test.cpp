#include "standin/exchange.hpp"
#include "tests/standin/test_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nuvrel::standin::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string key = "ProgramKey0123456789abcd";
const std::string secret = "ProgramSecret0123456789abcdefghijklmnopqrstuvwxyz";

// A running standin-server with pipes on its standard output and error.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_env)
    {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> argv_text{STANDIN_SERVER_PATH};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e)
            env_text.emplace_back(*e);
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const int spawned =
            posix_spawn(&pid_, STANDIN_SERVER_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0)
            throw std::runtime_error("posix_spawn failed");
    }

    ~Child()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The first line of standard output, or "" if none comes in time.
    std::string first_line(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_text_.find('\n') == std::string::npos) {
            if (!drain(out_, out_text_, deadline))
                break;
        }
        const auto end = out_text_.find('\n');
        return end == std::string::npos ? std::string() : out_text_.substr(0, end);
    }

    // Exit status after the child ends (-1 if it does not end in time).
    int wait_exit(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(10ms);
        }
        // Whatever it wrote is complete now.
        while (drain(out_, out_text_, std::chrono::steady_clock::now() + 200ms)) {
        }
        while (drain(err_, err_text_, std::chrono::steady_clock::now() + 200ms)) {
        }
        return *status_;
    }

    void signal(int number) { ::kill(pid_, number); }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    // Reads what is there before the deadline; false at end of file or time.
    static bool drain(int fd, std::string& into, std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
    std::optional<int> status_;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/standin-program-XXXXXX";
        directory_ = mkdtemp(pattern);
        ca_file_ = directory_ + "/ca.pem";
    }

    void TearDown() override
    {
        std::remove(ca_file_.c_str());
        ::rmdir(directory_.c_str());
    }

    // The port in "listening on wss://127.0.0.1:PORT/realtime", or 0.
    static unsigned short port_of(const std::string& line)
    {
        const std::string prefix = "listening on wss://127.0.0.1:";
        const std::string suffix = "/realtime";
        if (line.rfind(prefix, 0) != 0 || line.size() <= prefix.size() + suffix.size() ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
            return 0;
        return static_cast<unsigned short>(
            std::stoul(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size())));
    }

    std::string directory_;
    std::string ca_file_;
};

TEST_F(ProgramTest, ExchangeModeServesAuthenticatedConnectionsUntilSigterm)
{
    Child child({"--address", "127.0.0.1", "--port", "0", "--ca-out", ca_file_, "--exchange",
                 "--api-key", key, "--api-secret-env", "STANDIN_TEST_SECRET", "--close-every",
                 "30"},
                {"STANDIN_TEST_SECRET=" + secret});
    const std::string line = child.first_line(10s);
    const unsigned short port = port_of(line);
    ASSERT_NE(port, 0) << line << child.err();

    struct stat info {};
    ASSERT_EQ(::stat(ca_file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    unsetenv("SSL_CERT_DIR");

    {
        ClientOptions options;
        options.port = port;
        options.host = "localhost";
        TestClient client(options);
        ASSERT_EQ(client.connect(), "");
        const auto welcome = client.next_message(5s);
        ASSERT_TRUE(welcome.has_value());
        EXPECT_EQ(Json::parse(welcome->data)["info"], "Welcome to the BitMEX Realtime API.");

        const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             60;
        const std::string signature = Exchange::expected_signature(secret, expires);
        ASSERT_EQ(
            client.send(Json{{"args", {key, expires, signature}}, {"op", "authKeyExpires"}}.dump()),
            "");
        const auto answer = client.next_message(5s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(Json::parse(answer->data)["success"], true) << answer->data;
        ASSERT_EQ(client.close(1000, ""), "");
    }

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(3s), 0);
    EXPECT_EQ(child.out(), line + "\n"); // one line on standard output, nothing else
    EXPECT_NE(child.err().find("[stand-in exchange] connection 0 opened"), std::string::npos)
        << child.err();
    EXPECT_NE(child.err().find("the signature checked out"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find(secret), std::string::npos);
}

TEST_F(ProgramTest, PlainModeStopsOnSigint)
{
    Child child({"--ca-out", ca_file_}, {});
    const std::string line = child.first_line(10s);
    ASSERT_NE(port_of(line), 0) << line << child.err();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait_exit(3s), 0);
}

TEST_F(ProgramTest, HelpGoesToStandardOutput)
{
    Child child({"--help"}, {});
    EXPECT_EQ(child.wait_exit(5s), 0);
    EXPECT_EQ(child.out().rfind("Usage: standin-server", 0), 0u) << child.out();
}

struct BadArguments {
    const char* label;
    std::vector<std::string> arguments; // --ca-out is added unless `no_ca_out`
    std::string message;                // part of the error on standard error
    bool no_ca_out = false;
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
    if (!c.no_ca_out) {
        arguments.push_back("--ca-out");
        arguments.push_back(ca_file_);
    }
    Child child(arguments, {"STANDIN_TEST_SECRET=" + secret});
    EXPECT_EQ(child.wait_exit(5s), 2);
    EXPECT_EQ(child.out(), "");
    EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find(secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramArguments,
    ::testing::Values(
        BadArguments{"unknown_argument", {"--frobnicate"}, "unknown argument \"--frobnicate\""},
        BadArguments{"port_not_a_number", {"--port", "abc"}, "--port needs a number"},
        BadArguments{"port_too_large", {"--port", "70000"}, "--port needs a number"},
        BadArguments{"missing_value", {"--ca-out", "x", "--port"}, "--port needs a value", true},
        BadArguments{"unknown_fault", {"--fault", "bogus"}, "unknown fault \"bogus\""},
        BadArguments{"no_ca_out", {}, "--ca-out is required", true},
        BadArguments{"exchange_without_key", {"--exchange"}, "--exchange needs --api-key"},
        BadArguments{"key_without_exchange", {"--api-key", "k"}, "need --exchange"},
        BadArguments{"negative_close_every",
                     {"--exchange", "--api-key", "k", "--api-secret-env", "STANDIN_TEST_SECRET",
                      "--close-every", "-1"},
                     "--close-every needs a number of seconds"},
        BadArguments{"secret_not_in_environment",
                     {"--exchange", "--api-key", "k", "--api-secret-env", "STANDIN_NO_SUCH_VAR"},
                     "STANDIN_NO_SUCH_VAR (the API secret) is not set"}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace nuvrel::standin::testing
