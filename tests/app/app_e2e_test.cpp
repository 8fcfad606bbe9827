// The real program as a child process against the stand-in exchange.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/app/app_e2e.hpp"

namespace {

// A loopback port on which nothing listens: connections to it are refused.
unsigned short refused_port()
{
    // Binding to port 0 on the loopback lets the kernel pick a free port, and getsockname reads
    // back which one it chose. The socket is closed without ever listening, so connections to that
    // port are refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer size passed in and writes the real size back, so length starts
    // at sizeof address.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // sin_port is in network byte order, so ntohs turns it into the host's number.
    return ntohs(address.sin_port);
}

} // namespace

// One connection at start, then two closes by the server. Each new connection must authenticate
// and subscribe again, and all three are checked message by message at the end.
TEST_F(Program, AuthenticatesThenSubscribesOnEveryConnection)
{
    auto exchange = start_exchange();
    auto& program = start_program(exchange->url());

    // The predicate is run over the exchange's records until it holds or 5 s pass. The program's
    // output is printed only when the wait fails.
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() == 1 && authenticated_and_subscribed(r[0]); }, 5s))
        << program.output();
    // The first pass connects at once.
    EXPECT_LE(exchange->records()[0].connection.accepted - program.started(), 1s);

    // After cycle n there are n + 1 records, and r[cycle] is the connection that replaced the one
    // just closed. For example, cycle 1 expects two records and checks r[1].
    for (int cycle = 1; cycle <= 2; ++cycle) {
        exchange->server().close_all();
        ASSERT_TRUE(exchange->wait_for(
            [cycle](const Records& r) {
                return static_cast<int>(r.size()) == cycle + 1 &&
                       authenticated_and_subscribed(r[cycle]);
            },
            5s));
    }

    // This covers all three connections: the first and the two replacements.
    for (const auto& record : exchange->records()) {
        const auto& messages = record.connection.messages;
        ASSERT_GE(messages.size(), 2u);
        // The expected request is rebuilt from the expiry that the exchange recorded. The
        // signature therefore has to match the number that was actually sent, not one computed
        // here.
        const auto expires = record.auth_expires.value();
        // Signed with the secret over the very number that the request carries.
        const auto signature = upper(Exchange::expected_signature(SECRET, expires));
        // An exact match: the key, the expiry in decimal, the upper-cased signature, and the op
        // field last.
        EXPECT_EQ(messages[0].data, R"({"args":[")" + KEY + "\"," + std::to_string(expires) +
                                        ",\"" + signature + R"("],"op":"authKeyExpires"})");
        EXPECT_EQ(messages[1].data, SUBSCRIBE);
        EXPECT_FALSE(messages[0].binary);
        // Sixty seconds ahead of the moment of signing, whole seconds.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The expiry is set when signing, which happens before now is taken here, so it is at most
        // now + 60. The lower bound allows up to 5 s between signing and this check. For example,
        // signing at 1000 gives 1060, and a check at 1003 accepts 1058 to 1063.
        EXPECT_LE(expires, now + 60);
        EXPECT_GE(expires, now + 55);
    }

    const auto out = program.output();
    // The opened line and the server-close line must both be in the program's log.
    EXPECT_NE(out.find("WebSocket connection to Bitmex API server is opened"), std::string::npos);
    EXPECT_NE(out.find("WebSocket connection to Bitmex API server is closed with reason: Normally "
                       "closed by server"),
              std::string::npos)
        << out;
}

// With BITMEX_RECONNECT=immediate, five server closes in a row must each be followed by a new
// subscribed connection within 600 ms.
TEST_F(Program, ImmediateModeReplacesEveryClosedConnectionWithinAFewHundredMilliseconds)
{
    auto exchange = start_exchange();
    start_program(exchange->url(), {{"BITMEX_RECONNECT", "immediate"}});
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() == 1 && !r[0].subscriptions.empty(); }, 5s));

    for (int cycle = 1; cycle <= 5; ++cycle) {
        // The time is taken before close_all, so the measured span covers the whole close,
        // reconnect, authentication and subscription.
        const auto closed = Clock::now();
        exchange->server().close_all();
        ASSERT_TRUE(exchange->wait_for(
            [cycle](const Records& r) {
                return static_cast<int>(r.size()) == cycle + 1 &&
                       authenticated_and_subscribed(r[cycle]);
            },
            5s));
        // r[cycle] is the connection that replaced the one closed in this cycle.
        const auto replaced = exchange->records()[cycle].subscribed_at - closed;
        EXPECT_LE(replaced, 600ms) << "cycle " << cycle;
    }
}

struct StopCase {
    const char* name;
    int signal;
    Fault fault;
    bool reachable;
};

// Lets gtest print the case by its name in failure messages.
void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class Stop : public Program, public ::testing::WithParamInterface<StopCase> {};

// For each state, a stop signal must end the program with status 0 within 1.5 s.
TEST_P(Stop, EndsWithStatusZeroInTime)
{
    const auto& c = GetParam();
    auto exchange = start_exchange(0ms, c.fault);
    auto& program = start_program(c.reachable ? exchange->url() : "wss://127.0.0.1:1/realtime");
    // The wait depends on the state. A healthy run waits for the subscription, a stalled one for
    // the accepted connection, and an unreachable one for a logged refusal.
    if (c.reachable && c.fault == Fault::none)
        ASSERT_TRUE(exchange->wait_for(
            [](const Records& r) { return !r.empty() && !r[0].subscriptions.empty(); }, 5s));
    else if (c.reachable)
        ASSERT_TRUE(exchange->wait_for([](const Records& r) { return !r.empty(); }, 5s));
    else // between attempts; a signal before the program is up would end it as any other
        ASSERT_TRUE(wait_output(program, "connection refused", 1, 5s)) << program.output();

    // Timing starts before the first signal, so the bound covers both signals and the exit.
    const auto signalled = Clock::now();
    program.signal(c.signal);
    std::this_thread::sleep_for(20ms);
    program.signal(c.signal); // a second signal changes nothing
    const auto status = program.wait_exit(3s);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_EQ(*status, exited(0)) << program.output() << program.errors();
    // The 3 s wait only guarantees an exit, while 1.5 s is the stop time being checked.
    EXPECT_LE(took, 1500ms);
    // An attempt still connecting is abandoned: its end is logged once, as a close by the client.
    if (c.reachable) {
        const auto out = program.output();
        // A single close line, reported as a close by the client, even when the handshake never
        // finished.
        EXPECT_EQ(count(out, "closed with reason: "), 1u) << out;
        EXPECT_EQ(count(out, "closed with reason: Normally closed by client"), 1u) << out;
    }
    // Only a healthy connection gets through the WebSocket handshake and can therefore close with
    // code 1000, the normal closure.
    if (c.reachable && c.fault == Fault::none) {
        ASSERT_TRUE(
            exchange->wait_for([](const Records& r) { return r[0].connection.ended_flag; }, 2s));
        EXPECT_EQ(exchange->records()[0].connection.close_code, 1000);
    }
}

// Each case's name becomes the test's name, for example
// States/Stop.EndsWithStatusZeroInTime/connected_SIGHUP.
INSTANTIATE_TEST_SUITE_P(
    States, Stop,
    ::testing::Values(StopCase{"connected_SIGINT", SIGINT, Fault::none, true},
                      StopCase{"connected_SIGTERM", SIGTERM, Fault::none, true},
                      StopCase{"connected_SIGHUP", SIGHUP, Fault::none, true},
                      StopCase{"stalled_TLS_handshake", SIGINT, Fault::stall_before_tls, true},
                      StopCase{"stalled_WebSocket_handshake", SIGTERM,
                               Fault::stall_before_websocket, true},
                      StopCase{"disconnected", SIGINT, Fault::none, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each invalid environment must end the program with status 2, print a red error block naming the
// setting, echo neither the secret nor the other test text, and make no connection.
TEST_F(Program, BadSettingsExitWithStatusTwoAndNoConnection)
{
    auto exchange = start_exchange();
    // settings overrides entries of the base environment, and removed deletes names from it. says
    // is a substring that the output must contain.
    const struct {
        std::map<std::string, std::string> settings;
        std::vector<std::string> removed;
        std::string says;
    } cases[] = {
        {{}, {"BITMEX_API_KEY"}, "BITMEX_API_KEY is not set"},
        {{}, {"BITMEX_API_SECRET"}, "BITMEX_API_SECRET is not set"},
        {{{"BITMEX_API_KEY", ""}}, {}, "BITMEX_API_KEY is empty"},
        {{{"BITMEX_API_SECRET", SECRET + " x"}}, {}, "BITMEX_API_SECRET must be printable ASCII"},
        {{{"BITMEX_API_ENDPOINT", "https://127.0.0.1:1/realtime"}}, {}, "must use the scheme wss"},
        {{{"BITMEX_API_ENDPOINT", "not a url"}},
         {},
         "BITMEX_API_ENDPOINT \"not a url\" is not a URL"},
        {{{"BITMEX_MAX_CONNECTIONS_PER_HOUR", "0"}}, {}, "must be a whole number from 1 to 60"},
        {{{"BITMEX_MAX_CONNECTIONS_PER_HOUR", "61"}}, {}, "must be a whole number from 1 to 60"},
        {{{"BITMEX_MAX_CONNECTIONS_PER_HOUR", "ten"}}, {}, "must be a whole number from 1 to 60"},
        {{{"BITMEX_RECONNECT", "fast"}},
         {},
         "BITMEX_RECONNECT \"fast\" must be \"paced\" or \"immediate\""},
        {{{"BITMEX_CANCEL_ALL_AFTER", "-1"}}, {}, "must be a whole number of seconds from 0"},
        {{{"BITMEX_CANCEL_ALL_AFTER", "86401"}}, {}, "must be a whole number of seconds from 0"},
        {{{"BITMEX_CANCEL_ALL_AFTER", "60s"}}, {}, "must be a whole number of seconds from 0"},
        {{{"BITMEX_CANCEL_ALL_AFTER", ""}}, {}, "BITMEX_CANCEL_ALL_AFTER \"\" must be"},
        {{{"BITMEX_CANCEL_ALL_AFTER_ON_STOP", "cancel"}},
         {},
         "BITMEX_CANCEL_ALL_AFTER_ON_STOP \"cancel\" must be \"keep\" or \"disarm\""},
        {{{"BITMEX_HEARTBEAT_FILE", "/run/bot/alive"}},
         {},
         "BITMEX_HEARTBEAT_FILE needs the dead man's switch"},
        {{{"BITMEX_HEARTBEAT_FILE", "/run/bot/alive"}, {"BITMEX_CANCEL_ALL_AFTER", "0"}},
         {},
         "BITMEX_HEARTBEAT_FILE needs the dead man's switch"},
        {{{"BITMEX_HEARTBEAT_FILE", "bot/alive"}, {"BITMEX_CANCEL_ALL_AFTER", "60"}},
         {},
         "BITMEX_HEARTBEAT_FILE \"bot/alive\" must be an absolute path"},
        {{{"BITMEX_HEARTBEAT_FILE", "/run/bot/alive"},
          {"BITMEX_CANCEL_ALL_AFTER", "60"},
          {"BITMEX_HEARTBEAT_MAX_AGE", "0"}},
         {},
         "BITMEX_HEARTBEAT_MAX_AGE \"0\" must be a whole number of seconds from 1 to 86400"},
        {{{"BITMEX_HEARTBEAT_MAX_AGE", "5"}, {"BITMEX_CANCEL_ALL_AFTER", "60"}},
         {},
         "BITMEX_HEARTBEAT_MAX_AGE is set without BITMEX_HEARTBEAT_FILE"},
        {{{"BITMEX_API_ENDPOINT", "wss://127.0.0.1:70000/realtime"}},
         {},
         "BITMEX_API_ENDPOINT \"wss://127.0.0.1:70000/realtime\" has the port \"70000\""},
        {{{"BITMEX_API_ENDPOINT", "wss://127.0.0.1:4294967297/realtime"}},
         {},
         "BITMEX_API_ENDPOINT \"wss://127.0.0.1:4294967297/realtime\" has the port \"4294967297\""},
        {{{"BITMEX_STALE_AFTER", "-1"}},
         {},
         "BITMEX_STALE_AFTER \"-1\" must be a whole number of seconds from 1 to 3600, or 0"},
        {{{"BITMEX_STALE_AFTER", "3601"}}, {}, "BITMEX_STALE_AFTER \"3601\" must be"},
        {{{"BITMEX_STALE_AFTER", "1m"}}, {}, "BITMEX_STALE_AFTER \"1m\" must be"},
        {{{"BITMEX_STALE_AFTER", ""}}, {}, "BITMEX_STALE_AFTER \"\" must be"},
        {{{"BITMEX_PROXY", "ftp://keeper:" + SECRET + "@127.0.0.1:21"}},
         {},
         "BITMEX_PROXY must use the scheme http, https, socks5 or socks5h"},
        {{{"https_proxy", "http://keeper:" + SECRET + "@:3128"}}, {}, "https_proxy has no host"},
        {{{"ALL_PROXY", "socks5h://keeper:" + SECRET + "@127.0.0.1:65536"}},
         {},
         "ALL_PROXY has a port that is not a whole number from 1 to 65535"},
        {{{"https_proxy", "http://keeper:20240614/" + SECRET + "@127.0.0.1:3128"}},
         {},
         "https_proxy has a port that is not a whole number from 1 to 65535"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh base environment, so no override carries over into the
        // next case.
        auto environment = settings(exchange->url());
        for (const auto& [name, value] : c.settings)
            environment[name] = value;
        for (const auto& name : c.removed)
            environment.erase(name);
        auto& program = start_program_with(environment);
        // Status 2 is the one used for a bad setting.
        ASSERT_EQ(program.wait_exit(5s), exited(2)) << c.says;
        const auto out = program.output();
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(out.find("\033[41;97m ERROR invalid setting "), std::string::npos) << out;
        // The secret is put into values such as proxy passwords, and it must not be echoed back in
        // the message about them.
        EXPECT_EQ(out.find(SECRET), std::string::npos) << out;
        // The digits that the last proxy case places after "keeper:" must not be echoed either.
        EXPECT_EQ(out.find("20240614"), std::string::npos) << out;
    }
    // No case may have reached the exchange.
    EXPECT_TRUE(exchange->records().empty());
}

// --check proves the settings, the route and the key with one connection, and never retries: 0
// when every step passed, 1 after the failing step's block, 2 for a bad setting. It never sends
// cancelAllAfter, even with the switch set.
TEST_F(Program, CheckProvesTheSettingsAndTheKeyWithOneConnection)
{
    auto exchange = start_exchange();
    // The port is chosen once, before the cases, so the refusing proxy case names a port with no
    // listener.
    const auto refusing = refused_port();
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        int status;
        std::vector<std::string> says;
        // connections is the number of new records this case should add to the exchange.
        std::size_t connections;
    } cases[] = {
        {"good key",
         {{"BITMEX_CANCEL_ALL_AFTER", "60"}},
         0,
         {"Connecting to 127.0.0.1:", "WebSocket connection to Bitmex API server is opened",
          "Authenticated", "Subscribed to instrument:.BXBT",
          "Received the partial of instrument:.BXBT",
          "Closed normally: the settings and the key work"},
         1},
        {"wrong secret",
         {{"BITMEX_API_SECRET", "NotTheSecret0123456789"}},
         1,
         {" ERROR Bitmex API rejected authKeyExpires ", "Check BITMEX_API_SECRET"},
         1},
        {"refusing proxy",
         {{"BITMEX_PROXY", "http://127.0.0.1:" + std::to_string(refusing)}},
         1,
         {" through proxy 127.0.0.1:" + std::to_string(refusing),
          "WebSocket connection to Bitmex API server is closed with reason: "},
         0},
        {"bad setting",
         {{"BITMEX_MAX_CONNECTIONS_PER_HOUR", "0"}},
         2,
         {"ERROR invalid setting BITMEX_MAX_CONNECTIONS_PER_HOUR"},
         0},
        // As at start: a ledger whose folder does not exist can never work.
        {"ledger folder missing",
         {{"BITMEX_CONNECTION_LEDGER", "/nonexistent-bitmex-folder/connections"}},
         2,
         {"ERROR invalid setting BITMEX_CONNECTION_LEDGER"},
         0},
    };
    for (const auto& c : cases) {
        // Records from earlier cases stay on the shared exchange, so each case only looks at what
        // comes after this count.
        const auto before = exchange->records().size();
        auto environment = settings(exchange->url());
        for (const auto& [name, value] : c.settings)
            environment[name] = value;
        // --check does one pass and exits with 0, 1 or 2 instead of running on.
        auto& program = start_program_with(environment, {"--check"});
        EXPECT_EQ(program.wait_exit(10s), exited(c.status)) << c.name << "\n" << program.output();
        // unwrapped lets the expected lines match even where the program wraps long lines.
        const auto out = unwrapped(program.output());
        for (const auto& line : c.says)
            EXPECT_NE(out.find(line), std::string::npos) << c.name << ": " << line << "\n" << out;
        // A passing check prints no red error block, while a failing one prints at least one.
        if (c.status == 0)
            EXPECT_EQ(count(out, BANNER), 0u) << out;
        else
            EXPECT_GE(count(out, BANNER), 1u) << out;
        // Once, and never again.
        std::this_thread::sleep_for(300ms);
        const auto records = exchange->records();
        // A refused proxy or a bad setting never reaches the exchange, so it adds no record.
        ASSERT_EQ(records.size(), before + c.connections) << c.name;
        // Only this case's records are checked. before is cast because iterator arithmetic takes a
        // signed difference.
        for (auto r = records.begin() + static_cast<std::ptrdiff_t>(before); r != records.end();
             ++r) {
            // Even the good key case, which sets BITMEX_CANCEL_ALL_AFTER to 60, must never arm the
            // switch.
            EXPECT_EQ(r->cancel_all_after, 0) << c.name;
            for (const auto& m : r->connection.messages)
                EXPECT_EQ(m.data.find("cancelAllAfter"), std::string::npos) << c.name;
        }
        if (c.status == 0) {
            // In a passing case the one new connection is the last record, and it must have closed
            // with the normal code 1000.
            EXPECT_EQ(records.back().connection.close_code, 1000) << c.name;
        }
    }
}
