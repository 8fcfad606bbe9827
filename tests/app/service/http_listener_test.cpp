// The small HTTP server behind the metrics when clients or the system misbehave: idle clients
// at the limit, a handler that throws, no descriptor left to accept with.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "app/service/http_listener.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/stdout_capture.hpp"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t MAX_CONNECTIONS = 16; // as the listener serves them

HttpListener::Document document(std::function<std::string()> body = [] { return "up 1\n"; })
{
    return {"/metrics", "text/plain; version=0.0.4; charset=utf-8", std::move(body)};
}

// A TCP socket of this process, not yet connected.
class Client {
public:
    Client() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (fd < 0)
            throw std::runtime_error("cannot make a socket");
    }
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void connect(unsigned short port) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }

    void send(const std::string& text) const
    {
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot send");
    }

    // What arrives within `timeout`, up to the server's end of the connection; empty when
    // nothing does.
    std::string receive(std::chrono::milliseconds timeout) const
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd in{fd, POLLIN, 0};
            if (left <= 0ms || ::poll(&in, 1, static_cast<int>(left.count())) <= 0)
                return text;
            char buffer[4096];
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Whether the server has ended the connection within `timeout`.
    bool ended_within(std::chrono::milliseconds timeout) const
    {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        char byte;
        return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
    }

private:
    int fd;
};

std::chrono::microseconds cpu_time()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto microseconds = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
}

// While it lives, this process can open no descriptor: its limit is its lowest free one.
class NoDescriptorLeft {
public:
    NoDescriptorLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowest_free = ::dup(STDIN_FILENO);
        ::close(lowest_free);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (lowest_free < 0 || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            throw std::runtime_error("cannot lower the descriptor limit");
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit saved{};
};

const std::string REQUEST = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

} // namespace

// Clients that connect and send nothing hold every slot: a scrape takes the place of the one
// that has waited longest, and is answered at once instead of refused.
TEST(HttpListener, AClientThatSendsNothingMakesRoomForAScrape)
{
    const auto port = nuvrel::testing::free_loopback_port();
    HttpListener listener("127.0.0.1:" + std::to_string(port), document());
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        idle.push_back(std::make_unique<Client>());
        idle.back()->connect(port);
    }

    nuvrel::testing::HttpAnswer answer;
    ASSERT_NO_THROW(answer = nuvrel::testing::http_get("127.0.0.1", port, "/metrics", 3s));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "up 1\n");
    EXPECT_TRUE(idle.front()->ended_within(2s));
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(idle[i]->ended_within(0ms)) << "client " << i;
}

// std::bad_alloc under a memory limit, or an error that Beast throws: the connection goes,
// one warning block says so, and the listener answers the next scrape.
TEST(HttpListener, AnExceptionInAHandlerIsShownOnceAndTheListenerGoesOn)
{
    std::atomic<int> calls = 0;
    const auto body = [&calls]() -> std::string {
        switch (++calls) {
        case 1:
            throw std::bad_alloc();
        case 2:
            throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
        default:
            return "up 1\n";
        }
    };
    nuvrel::testing::StdoutCapture output;
    const auto port = nuvrel::testing::free_loopback_port();
    HttpListener listener("127.0.0.1:" + std::to_string(port), document(body));

    for (int failed = 0; failed < 2; ++failed)
        EXPECT_THROW(nuvrel::testing::http_get("127.0.0.1", port, "/metrics", 3s),
                     std::runtime_error);
    nuvrel::testing::HttpAnswer answer;
    ASSERT_NO_THROW(answer = nuvrel::testing::http_get("127.0.0.1", port, "/metrics", 3s));
    EXPECT_EQ(answer.status, 200);

    const auto text = output.text();
    EXPECT_NE(text.find("WARNING HTTP listener"), std::string::npos) << text;
    EXPECT_NE(text.find("Serving http://127.0.0.1:" + std::to_string(port) +
                        "/metrics failed with an unexpected exception: std::bad_alloc. The "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("WARNING HTTP listener", text.find("WARNING HTTP listener") + 1),
              std::string::npos)
        << text;
}

// Out of descriptors with a client waiting, every accept fails at once: the listener waits
// between tries instead of spinning, and answers the client once descriptors are free again.
// The bound on its CPU time separates waiting from spinning (which takes most of a core); it
// is no measure of speed.
TEST(HttpListener, OutOfDescriptorsItWaitsBetweenAcceptsAndRecovers)
{
    const auto port = nuvrel::testing::free_loopback_port();
    HttpListener listener("127.0.0.1:" + std::to_string(port), document());
    Client waiting; // made while descriptors are left; it connects without one
    std::chrono::microseconds used{};
    const auto interval = 1500ms;
    {
        const NoDescriptorLeft exhausted;
        waiting.connect(port);
        waiting.send(REQUEST);
        std::this_thread::sleep_for(100ms); // the first failed accepts
        const auto cpu_before = cpu_time();
        std::this_thread::sleep_for(interval);
        used = cpu_time() - cpu_before;
    }
    EXPECT_LT(used, interval / 5) << used.count() << " us of CPU time in " << interval.count()
                                  << " ms";
    const auto answer = waiting.receive(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}
