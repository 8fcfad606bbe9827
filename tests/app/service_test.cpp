// The program as systemd runs it: the test plays systemd's side of the notification socket,
// runs the real executable against the stand-in exchange and reads what it is told. Also
// the command line and NO_COLOR, end to end.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "console/console.hpp"
#include "standin/exchange.hpp"
#include "tests/support/program_fixture.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace std::chrono_literals;
using nuvrel::standin::Exchange;
using nuvrel::standin::ExchangeRecord;
using nuvrel::testing::mask_timestamps;
using Records = std::vector<ExchangeRecord>;
using Clock = std::chrono::steady_clock;

namespace {

const std::string SUBSCRIBED = "STATUS=connected, authenticated, subscribed to instrument:.BXBT";

// systemd's end of NOTIFY_SOCKET: a datagram socket whose every message a thread records.
class NotifySocket {
public:
    struct Message {
        Clock::time_point at;
        std::string text;
    };

    explicit NotifySocket(const std::string& path)
        : path_(path)
        , fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
        reader_ = std::thread([this] { read(); });
    }

    ~NotifySocket()
    {
        stop_ = true;
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // Waits until `done` holds for the messages so far (bounded).
    bool wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                  std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
    }
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout)
    {
        return wait_for([&](const auto& all) { return index_of(all, text).has_value(); }, timeout);
    }

    std::vector<Message> messages()
    {
        const std::lock_guard lock(mutex_);
        return messages_;
    }

    static std::optional<std::size_t> index_of(const std::vector<Message>& all,
                                               const std::string& text, std::size_t from = 0)
    {
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].text == text)
                return i;
        return std::nullopt;
    }

private:
    void read()
    {
        while (!stop_) {
            pollfd in{fd_, POLLIN, 0};
            if (::poll(&in, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            {
                const std::lock_guard lock(mutex_);
                messages_.push_back(
                    {Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
            }
            changed_.notify_all();
        }
    }

    std::string path_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::thread reader_;
};

std::vector<Clock::time_point> watchdog_times(const std::vector<NotifySocket::Message>& all)
{
    std::vector<Clock::time_point> times;
    for (const auto& m : all)
        if (m.text == "WATCHDOG=1")
            times.push_back(m.at);
    return times;
}

// "host:port" of a "wss://host:port/path" URL.
std::string server_of(const std::string& url)
{
    const auto start = url.find("//") + 2;
    return url.substr(start, url.find('/', start) - start);
}

// The subject hash under which OpenSSL looks a CA up in SSL_CERT_DIR: "<8 hex digits>.0".
std::string hashed_name(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    return name;
}

// A run of the program with arguments: its exit status and what it wrote.
struct Outcome {
    std::optional<int> status;
    std::string out, err;
};

class Service : public nuvrel::testing::ProgramTest {
public:
    static void SetUpTestSuite()
    {
        ProgramTest::SetUpTestSuite();
        scratch = std::make_unique<nuvrel::testing::TemporaryDirectory>("service-test");
        dir = scratch->path();
    }
    static void TearDownTestSuite() { scratch.reset(); }

protected:
    Outcome run_program(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& all)
    {
        auto& program = start_program_with(all, arguments);
        Outcome run;
        if (const auto status = program.wait_exit(5s); status && status->signal == 0)
            run.status = status->code;
        run.out = program.output();
        run.err = program.errors();
        return run;
    }

    static inline std::unique_ptr<nuvrel::testing::TemporaryDirectory> scratch;
    static inline std::string dir;
};

} // namespace

// READY at once, a STATUS line for each state through a reconnect, WATCHDOG=1 every half of
// WATCHDOG_USEC, and STOPPING=1 when SIGTERM comes; the console output stays as it was.
TEST_F(Service, TellsSystemdItsReadinessStateAndLifeThroughAReconnectAndAStop)
{
    auto exchange = start_exchange();
    NotifySocket systemd(dir + "/notify");
    auto environment = settings(exchange->url());
    environment["NOTIFY_SOCKET"] = dir + "/notify";
    environment["WATCHDOG_USEC"] = "1000000";
    auto& program = start_program_with(environment);

    ASSERT_TRUE(systemd.wait_for([](const auto& all) { return !all.empty(); }, 2s));
    const auto first = systemd.messages().front();
    EXPECT_EQ(first.text, "READY=1");
    EXPECT_LE(first.at - program.started(), 1s);

    ASSERT_TRUE(systemd.wait_for_text(SUBSCRIBED, 5s)) << program.output();
    exchange->server().close_all();
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() == 2 && !r[1].subscriptions.empty(); }, 5s));
    ASSERT_TRUE(systemd.wait_for(
        [](const auto& all) {
            const auto once = NotifySocket::index_of(all, SUBSCRIBED);
            return once && NotifySocket::index_of(all, SUBSCRIBED, *once + 1);
        },
        5s));
    std::this_thread::sleep_for(1200ms); // a few more watchdog periods on the new connection

    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(3s), nuvrel::testing::exited(0));
    ASSERT_TRUE(systemd.wait_for_text("STOPPING=1\nSTATUS=stopping", 1s));

    // Each state in order; "connected", "connected, authenticated" and "disconnected" may show
    // between, and a wait before the second attempt when its jitter takes it past one pass.
    const std::string connecting = "connecting to " + server_of(exchange->url());
    const std::string subscribed = SUBSCRIBED.substr(7);
    std::vector<std::string> statuses, main_line;
    for (const auto& m : systemd.messages()) {
        if (m.text.rfind("STATUS=", 0) == 0)
            statuses.push_back(m.text.substr(7));
        else if (m.text == "STOPPING=1\nSTATUS=stopping")
            statuses.push_back("stopping");
    }
    for (const auto& s : statuses)
        if (s == connecting || s == subscribed || s == "stopping")
            main_line.push_back(s);
        else if (s.rfind("waiting ", 0) == 0)
            main_line.push_back("waiting");
        else
            EXPECT_TRUE(s == "connected" || s == "connected, authenticated" || s == "disconnected")
                << s;
    const std::vector<std::string> plain = {connecting, subscribed, connecting, subscribed,
                                            "stopping"};
    const std::vector<std::string> waited = {connecting, subscribed, "waiting",
                                             connecting, subscribed, "stopping"};
    EXPECT_TRUE(main_line == plain || main_line == waited) << ::testing::PrintToString(statuses);
    for (const auto& s : statuses)
        EXPECT_LE(s.size(), 80u) << s;

    // Every half second while it ran, and none after STOPPING.
    const auto all = systemd.messages();
    const auto stopping = *NotifySocket::index_of(all, "STOPPING=1\nSTATUS=stopping");
    const auto pings =
        watchdog_times(std::vector(all.begin(), all.begin() + static_cast<long>(stopping)));
    ASSERT_GE(pings.size(), 5u);
    EXPECT_LE(pings.front() - first.at, 300ms);
    for (std::size_t i = 1; i < pings.size(); ++i) {
        EXPECT_GE(pings[i] - pings[i - 1], 450ms) << "ping " << i;
        EXPECT_LE(pings[i] - pings[i - 1], 1000ms) << "ping " << i;
    }
    EXPECT_TRUE(
        watchdog_times(std::vector(all.begin() + static_cast<long>(stopping), all.end())).empty());
}

// A topic that the exchange confirms goes into the status line as one printable line: the
// newlines in it cannot add notifications of their own.
TEST_F(Service, TextFromTheExchangeCannotAddNotifications)
{
    auto exchange = start_exchange();
    NotifySocket systemd(dir + "/notify");
    auto environment = settings(exchange->url());
    environment["NOTIFY_SOCKET"] = dir + "/notify";
    auto& program = start_program_with(environment);
    ASSERT_TRUE(systemd.wait_for_text(SUBSCRIBED, 5s)) << program.output();

    const std::string topic = R"(instrument:.BXBT\nSTOPPING=1\nWATCHDOG=trigger\nSTATUS=fooled)";
    exchange->server().send_text(R"({"success":true,"subscribe":")" + topic +
                                 R"(","request":{"op":"subscribe","args":[")" + topic + R"("]}})");
    EXPECT_TRUE(systemd.wait_for_text(
        SUBSCRIBED + ", instrument:.BXBT?STOPPING=1?WATCHDOG=trigger?STATUS=fooled", 5s));

    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(3s), nuvrel::testing::exited(0));
    ASSERT_TRUE(systemd.wait_for_text("STOPPING=1\nSTATUS=stopping", 1s));
    for (const auto& m : systemd.messages()) {
        if (m.text != "STOPPING=1\nSTATUS=stopping") {
            EXPECT_EQ(m.text.find('\n'), std::string::npos) << m.text;
        }
    }
}

// An I/O thread stuck in a handler holds the watchdog back while the supervision loop runs on.
// It is stuck honestly: the trust store is a directory whose CA file is a FIFO, as a hung
// file system would hold it, so the TLS handshake blocks in OpenSSL's lookup until the test
// writes the certificate into the FIFO.
TEST_F(Service, WatchdogStopsWhileTheIoThreadIsStuckAndResumesAfterwards)
{
    auto exchange = start_exchange();
    const std::string store = dir + "/store";
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    const std::string fifo = store + "/" + hashed_name(pki().ca_certificate);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    NotifySocket systemd(dir + "/notify");
    auto environment = settings(exchange->url());
    environment["SSL_CERT_FILE"] = store + "/none.pem";
    environment["SSL_CERT_DIR"] = store;
    environment["NOTIFY_SOCKET"] = dir + "/notify";
    environment["WATCHDOG_USEC"] = "1000000";
    auto& program = start_program_with(environment);

    // A writer can open the FIFO once the handshake waits in its open() for reading.
    int writer = -1;
    const auto deadline = Clock::now() + 5s;
    while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(writer, 0) << program.output();
    const auto stuck = Clock::now();
    // Now it waits in read(). Later look-ups find a plain file.
    nuvrel::standin::write_file(store + "/ca.tmp", pki().ca_certificate);
    ASSERT_EQ(::rename((store + "/ca.tmp").c_str(), fifo.c_str()), 0);

    std::this_thread::sleep_for(5s);
    const auto released = Clock::now();
    ASSERT_EQ(::write(writer, pki().ca_certificate.data(), pki().ca_certificate.size()),
              static_cast<ssize_t>(pki().ca_certificate.size()));
    ::close(writer);
    ASSERT_TRUE(systemd.wait_for_text(SUBSCRIBED, 5s)) << program.output();
    std::this_thread::sleep_for(1s);

    const auto pings = watchdog_times(systemd.messages());
    std::vector<Clock::time_point> before, held, after;
    for (const auto at : pings)
        (at < stuck + 2s       ? before
         : at < stuck + 3300ms ? held
         : at < released       ? held
                               : after)
            .push_back(at);
    // While fresh it fed the watchdog; from IO_STALL_LIMIT (3 s) on, not once until released.
    EXPECT_GE(before.size(), 3u);
    for (const auto at : held)
        EXPECT_LT(at - stuck, 3300ms);
    ASSERT_FALSE(after.empty());
    EXPECT_LE(after.front() - released, 1000ms);
    EXPECT_GE(after.size(), 2u);
    // The loop itself never stopped: it said where it was stuck the whole time.
    const auto statuses = systemd.messages();
    const auto connecting =
        NotifySocket::index_of(statuses, "STATUS=connecting to " + server_of(exchange->url()));
    ASSERT_TRUE(connecting.has_value());
    EXPECT_LT(statuses[*connecting].at, stuck);
    for (auto i = *connecting + 1; i < statuses.size(); ++i) {
        if (statuses[i].text.rfind("STATUS=", 0) == 0) {
            EXPECT_GT(statuses[i].at, released) << statuses[i].text;
        }
    }

    std::remove(fifo.c_str());
    ::rmdir(store.c_str());
}

// NO_COLOR changes nothing but the escape sequences: the same runs, coloured and not, give
// the same bytes once the sequences are taken out of the coloured output.
TEST_F(Service, NoColorOutputIsTheColouredOutputWithoutEscapes)
{
    auto exchange = start_exchange();
    const auto run = [&](std::map<std::string, std::string> extra) {
        // A bad setting (an error block), then a rejected request, a log line and a stop.
        auto bad = settings(exchange->url());
        bad["BITMEX_API_ENDPOINT"] = "https://127.0.0.1:1/realtime";
        bad.erase("BITMEX_API_KEY");
        for (const auto& [name, value] : extra)
            bad[name] = value;
        auto& refused = start_program_with(bad);
        EXPECT_EQ(refused.wait_exit(5s), nuvrel::testing::exited(2));

        auto wrong = settings(exchange->url());
        wrong["BITMEX_API_KEY"] = "WrongKey";
        for (const auto& [name, value] : extra)
            wrong[name] = value;
        const auto before = exchange->records().size();
        auto& rejected = start_program_with(wrong);
        EXPECT_TRUE(exchange->wait_for(
            [&](const Records& r) { return r.size() == before + 1 && r.back().errors_sent > 0; },
            5s));
        std::this_thread::sleep_for(300ms);
        rejected.signal(SIGTERM);
        EXPECT_EQ(rejected.wait_exit(3s), nuvrel::testing::exited(0)) << rejected.errors();
        return mask_timestamps(refused.output() + rejected.output());
    };
    const auto coloured = run({});
    const auto plain = run({{"NO_COLOR", "1"}});
    const auto empty_is_unset = run({{"NO_COLOR", ""}});

    EXPECT_NE(coloured.find('\033'), std::string::npos);
    EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
    EXPECT_EQ(plain, nuvrel::console::without_styles(coloured));
    EXPECT_EQ(empty_is_unset, coloured);
    EXPECT_NE(plain.find("ERROR invalid setting BITMEX_API_KEY"), std::string::npos) << plain;
    EXPECT_NE(plain.find("rejected authKeyExpires"), std::string::npos) << plain;
}

TEST_F(Service, HelpVersionAndBadArgumentsNeverConnect)
{
    auto exchange = start_exchange();
    const auto environment = settings(exchange->url());

    const auto help = run_program({"--help"}, environment);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty()) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: bitmex-keepalive [--help | --version | --check]\n", 0), 0u)
        << help.out;
    for (const char* shown : {"BITMEX_API_KEY ",
                              "BITMEX_API_SECRET ",
                              "BITMEX_API_KEY_FILE",
                              "BITMEX_API_SECRET_FILE",
                              "BITMEX_API_ENDPOINT",
                              "BITMEX_MAX_CONNECTIONS_PER_HOUR",
                              "BITMEX_RECONNECT",
                              "BITMEX_CANCEL_ALL_AFTER",
                              "BITMEX_CANCEL_ALL_AFTER_ON_STOP",
                              "BITMEX_HEARTBEAT_FILE",
                              "BITMEX_HEARTBEAT_MAX_AGE",
                              "BITMEX_STALE_AFTER",
                              "BITMEX_METRICS_ADDRESS",
                              "BITMEX_CONNECTION_LEDGER",
                              "BITMEX_PROXY",
                              "https_proxy",
                              "no_proxy",
                              "NO_COLOR",
                              "SSL_CERT_FILE",
                              "--check",
                              "/healthz",
                              "Exit status:",
                              "  0  ",
                              "  1  ",
                              "  2  "})
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
    EXPECT_EQ(help.out.find('\033'), std::string::npos);

    const auto version = run_program({"--version"}, environment);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "bitmex-keepalive " PROJECT_VERSION "\nbuilt with " OPENSSL_VERSION_TEXT
                           " and Boost " +
                               std::string(BOOST_VERSION_TEXT) + "\n");

    const struct {
        std::vector<std::string> arguments;
        std::string unknown;
    } bad[] = {
        {{"-h"}, "-h"},
        {{"help"}, "help"},
        {{"--verbose"}, "--verbose"},
        {{""}, ""},
        {{"--help", "--version"}, "--version"},
        {{"--version", "extra"}, "extra"},
        {{"--check", "--check"}, "--check"},
    };
    for (const auto& c : bad) {
        const auto run = run_program(c.arguments, environment);
        EXPECT_EQ(run.status, 2) << c.unknown;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(run.err, "bitmex-keepalive: unknown argument \"" + c.unknown +
                               "\"\nUsage: bitmex-keepalive [--help | --version | --check]\n");
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(exchange->records().empty());
}

// Through a proxy the status line names it by host and port, never with its password. The
// proxy here accepts and never answers, so the attempt stays connecting.
TEST_F(Service, TheStatusLineNamesTheProxyButNotItsPassword)
{
    auto exchange = start_exchange();
    nuvrel::standin::Server silent(pki(), {.fault = nuvrel::standin::Fault::stall_before_tls});
    NotifySocket systemd(dir + "/notify-proxy");
    auto environment = settings(exchange->url());
    environment["NOTIFY_SOCKET"] = dir + "/notify-proxy";
    const std::string password = "Proxy-Password-1";
    environment["https_proxy"] =
        "http://keeper:" + password + "@127.0.0.1:" + std::to_string(silent.port());
    auto& program = start_program_with(environment);

    EXPECT_TRUE(
        systemd.wait_for_text("STATUS=connecting to " + server_of(exchange->url()) +
                                  " through proxy 127.0.0.1:" + std::to_string(silent.port()),
                              3s))
        << program.output();
    for (const auto& m : systemd.messages())
        EXPECT_EQ(m.text.find(password), std::string::npos) << m.text;
    EXPECT_EQ(program.output().find(password), std::string::npos);
}
