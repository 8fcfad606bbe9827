#include "standin/blackhole.hpp"
#include "standin/server.hpp"
#include "tests/support/standin_fixture.hpp"
#include "tests/support/test_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nuvrel::testing {
namespace {

using namespace std::chrono_literals;
using namespace standin;

// Waits that expect something to happen use this limit; waits that expect nothing, such as 200ms
// or 1000ms below, are shorter so those tests stay quick.
constexpr auto bound = 5000ms; // every wait in these tests ends by then

class ServerTest : public StandinTest {
protected:
    // A client of `server` whose WebSocket is open on both sides.
    static std::unique_ptr<TestClient> open_client(const Server& server)
    {
        // EXPECT rather than ASSERT here, because gtest's ASSERT macros only work in functions
        // returning void; the caller's ASSERT_TRUE on the result stops the test instead.
        auto client = std::make_unique<TestClient>(client_for(server));
        const std::string error = client->connect();
        EXPECT_EQ(error, "");
        // first_open looks only at the first record, so this helper suits a test's first
        // connection; it makes later server actions reach this client.
        EXPECT_TRUE(server.wait_for(first_open, bound));
        // A failed connect yields nullptr so the caller's ASSERT_TRUE(client) ends the test.
        return error.empty() ? std::move(client) : nullptr;
    }
};

sockaddr_in loopback(unsigned short port)
{
    // Zero-initialized so sin_zero and unset fields are clear; the port goes in network byte order
    // through htons.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

// A plain TCP connection that never speaks, made with the C API.
int raw_connect(unsigned short port)
{
    // If socket fails, connect on -1 fails too, so the result is still -1; on success the caller
    // owns the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The client names "localhost", which becomes both the SNI and the Host header the record is
// checked against.
TEST_F(ServerTest, RecordsAWholeConnection)
{
    Server server(pki());
    ClientOptions options = client_for(server);
    options.host = "localhost";
    TestClient client(options);
    ASSERT_EQ(client.connect(), "");
    EXPECT_EQ(client.tls_version(), "TLSv1.3");
    EXPECT_EQ(client.http_status(), 101);

    ASSERT_EQ(client.send("hello"), "");
    ASSERT_EQ(client.send(std::string("\0\1bin", 5), true), "");
    // The pong count is taken before the ping so wait_for_pong waits for one more than this, not
    // for any pong at all.
    const int pongs = client.pongs();
    ASSERT_EQ(client.ping(), "");
    EXPECT_TRUE(client.wait_for_pong(pongs, bound));
    ASSERT_EQ(client.close(1000, "bye"), "");
    // Records are filled on the server's thread; reading them before the end is recorded could see
    // a partial connection.
    ASSERT_TRUE(server.wait_for(first_ended, bound));

    const ConnectionRecord record = only_record(server);
    EXPECT_EQ(record.id, 0);
    EXPECT_TRUE(record.tls_ok);
    EXPECT_TRUE(record.websocket_ok);
    EXPECT_EQ(record.tls_version, "TLSv1.3");
    EXPECT_EQ(record.sni, "localhost");
    EXPECT_EQ(record.target, "/realtime");
    // The Host header carries the port, e.g. "localhost:41234" for a server on 41234.
    EXPECT_EQ(record.host_header, "localhost:" + std::to_string(server.port()));
    ASSERT_EQ(record.messages.size(), 2u);
    EXPECT_EQ(record.messages[0].data, "hello");
    EXPECT_FALSE(record.messages[0].binary);
    EXPECT_EQ(record.messages[1].data, std::string("\0\1bin", 5));
    EXPECT_TRUE(record.messages[1].binary);
    EXPECT_EQ(record.pings_received, 1);
    EXPECT_EQ(record.close_code, 1000);
    EXPECT_EQ(record.close_reason, "bye");
    EXPECT_EQ(record.error, "");
    // The timestamps must run in order: accept, first message, second message, end.
    EXPECT_LE(record.accepted, record.messages[0].at);
    EXPECT_LE(record.messages[0].at, record.messages[1].at);
    EXPECT_LE(record.messages[1].at, record.ended);
}

// One listen address and the name the client verifies; ipv4_by_name connects to an IP but checks
// "localhost", so the certificate must cover both.
struct AddressCase {
    const char* label;
    const char* address; // where the server listens and the client connects
    const char* host;    // the name the client checks
};

// Lets gtest print a case by its label in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const AddressCase& c)
{
    return out << c.label;
}

class VerifiedAddresses : public ServerTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(VerifiedAddresses, ServerCertificateVerifies)
{
    const AddressCase& c = GetParam();
    // The IPv6 case is skipped rather than failed on hosts without ::1.
    if (std::string(c.address) == "::1" && !ipv6_loopback_available())
        GTEST_SKIP() << "no IPv6 loopback here";
    Server::Options server_options;
    server_options.address = c.address;
    Server server(pki(), server_options);
    ClientOptions options = client_for(server, c.address);
    options.host = c.host;
    TestClient client(options);
    EXPECT_EQ(client.connect(), "");
    EXPECT_TRUE(server.wait_for(first_open, bound));
}

// The name generator uses each label, so a test reads as
// Loopback/VerifiedAddresses/ServerCertificateVerifies/ipv4_by_name.
INSTANTIATE_TEST_SUITE_P(Loopback, VerifiedAddresses,
                         ::testing::Values(AddressCase{"ipv4_by_ip", "127.0.0.1", "127.0.0.1"},
                                           AddressCase{"ipv4_by_name", "127.0.0.1", "localhost"},
                                           AddressCase{"ipv6_by_ip", "::1", "::1"}),
                         [](const auto& info) { return std::string(info.param.label); });

struct FailureCase {
    const char* label;
    Fault fault;
    std::string stage;  // prefix of the client's error: "tls: " or "websocket: "
    bool server_tls_ok; // whether the server saw a finished TLS handshake
    int http_status;    // the server's answer to the upgrade, as the client saw it
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c)
{
    return out << c.label;
}

class FailingConnections : public ServerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingConnections, FailAtTheirStage)
{
    const FailureCase& c = GetParam();
    Server::Options server_options;
    server_options.fault = c.fault;
    Server server(pki(), server_options);
    ClientOptions options = client_for(server);
    // Short stage timeout so the stall faults end the client's attempt well inside `bound`.
    options.stage_timeout = 700ms;
    {
        // The client lives only in this block; its destruction is what lets the server see the
        // connection end.
        TestClient client(options);
        const std::string error = client.connect();
        // rfind with position 0 is a starts-with test: "tls: timed out" gives 0, while "websocket:
        // ..." gives npos and fails.
        EXPECT_EQ(error.rfind(c.stage, 0), 0u) << error;
        // 0 means the client got no HTTP answer; only refuse_upgrade gets as far as a status, 403.
        EXPECT_EQ(client.http_status(), c.http_status);
    }
    // The client has gone; the server notices whatever the stage.
    ASSERT_TRUE(server.wait_for(first_ended, bound));
    const ConnectionRecord record = only_record(server);
    EXPECT_EQ(record.tls_ok, c.server_tls_ok);
    EXPECT_FALSE(record.websocket_ok);
    EXPECT_FALSE(record.error.empty());
}

// tls12_only fails at TLS with default client options, so those defaults do not accept TLS 1.2,
// unlike TlsVersions::any in Tls12OnlyServesTls12Clients. Certificate faults leave server_tls_ok
// false because the client aborts the handshake.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailingConnections,
    ::testing::Values(
        FailureCase{"stall_before_tls", Fault::stall_before_tls, "tls: ", false, 0},
        FailureCase{"stall_before_websocket", Fault::stall_before_websocket, "websocket: ", true,
                    0},
        FailureCase{"refuse_upgrade", Fault::refuse_upgrade, "websocket: ", true, 403},
        FailureCase{"tls12_only", Fault::tls12_only, "tls: ", false, 0},
        FailureCase{"untrusted_certificate", Fault::untrusted_certificate, "tls: ", false, 0},
        FailureCase{"wrong_name", Fault::wrong_name, "tls: ", false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerTest, CertificateFailuresAreTheClientsVerdict)
{
    Server server(pki());
    // set_fault between connections on one server; wrong_name is still set after the loop, which
    // the other.invalid connection below relies on.
    for (const Fault fault : {Fault::untrusted_certificate, Fault::wrong_name}) {
        server.set_fault(fault);
        TestClient client(client_for(server));
        EXPECT_NE(client.connect().find("certificate verify failed"), std::string::npos)
            << (fault == Fault::wrong_name ? "wrong name" : "untrusted certificate");
    }
    {
        // The same certificate is fine for the name it carries.
        ClientOptions options = client_for(server);
        options.host = "other.invalid";
        TestClient client(options);
        EXPECT_EQ(client.connect(), "");
    }
    ASSERT_TRUE(server.wait_for(
        [](const auto& records) {
            // Three records, with both rejected connections ended, before their tls_ok is read.
            return records.size() == 3 && records[0].ended_flag && records[1].ended_flag;
        },
        bound));
    const auto records = server.connections();
    // The client's rejection ends the TLS handshake on the server's side too.
    EXPECT_FALSE(records[0].tls_ok);
    EXPECT_FALSE(records[1].tls_ok);
    EXPECT_EQ(records[2].sni, "other.invalid");
}

TEST_F(ServerTest, Tls12OnlyServesTls12Clients)
{
    Server::Options server_options;
    server_options.fault = Fault::tls12_only;
    Server server(pki(), server_options);
    // Both a 1.2-only client and one accepting any version negotiate TLSv1.2 against this fault.
    for (const TlsVersions versions : {TlsVersions::v12_only, TlsVersions::any}) {
        ClientOptions options = client_for(server);
        options.tls = versions;
        TestClient client(options);
        EXPECT_EQ(client.connect(), "");
        EXPECT_EQ(client.tls_version(), "TLSv1.2");
    }
    ClientOptions options = client_for(server);
    options.tls = TlsVersions::v13_only;
    TestClient client(options);
    EXPECT_EQ(client.connect().rfind("tls: ", 0), 0u);
}

TEST_F(ServerTest, FaultChangesApplyToLaterConnectionsOnly)
{
    Server server(pki());
    TestClient first(client_for(server));
    ASSERT_EQ(first.connect(), "");
    // Changed after the first connection is open, so only the second one meets refuse_upgrade.
    server.set_fault(Fault::refuse_upgrade);
    TestClient second(client_for(server));
    EXPECT_EQ(second.connect().rfind("websocket: ", 0), 0u);
    EXPECT_EQ(second.http_status(), 403);

    // The first connection still carries messages, showing the fault change left it alone.
    ASSERT_EQ(first.send("still here"), "");
    EXPECT_TRUE(server.wait_for(
        [](const auto& records) { return !records.empty() && records[0].messages.size() == 1; },
        bound));
}

struct EndingCase {
    const char* label;
    // Run on the server once the client is open; it decides how the connection ends.
    std::function<void(Server&)> act;
    bool close_handshake;          // the client's read ends with a close handshake
    std::optional<int> close_code; // of the server's close frame, if one comes
    // Empty when the server records a clean close, as for close_all.
    std::string error;             // what the server records as the end
};

std::ostream& operator<<(std::ostream& out, const EndingCase& c)
{
    return out << c.label;
}

class ServerEndings : public ServerTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ServerEndings, ReachTheClient)
{
    const EndingCase& c = GetParam();
    Server server(pki());
    const auto client = open_client(server);
    ASSERT_TRUE(client);
    c.act(server);
    // wait_for_read_end returns non-empty text once the client's read has ended.
    EXPECT_FALSE(client->wait_for_read_end(bound).empty());
    EXPECT_EQ(client->read_closed(), c.close_handshake);
    // std::nullopt when no close frame arrived, as after drop_all.
    EXPECT_EQ(client->close_code(), c.close_code);
    ASSERT_TRUE(server.wait_for(first_ended, bound));
    EXPECT_EQ(only_record(server).error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ServerEndings,
    ::testing::Values(EndingCase{"close_all_sends_a_close_frame",
                                 [](Server& server) { server.close_all(4000, "go away"); }, true,
                                 4000, ""},
                      EndingCase{"drop_all_ends_without_a_close_frame",
                                 [](Server& server) { server.drop_all(); }, false, std::nullopt,
                                 "dropped by the server"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerTest, SilentServerAnswersNothingButNoticesTheEnd)
{
    Server server(pki());
    {
        const auto client = open_client(server);
        ASSERT_TRUE(client);
        // The server's one I/O thread runs go_silent before it reads anything the client
        // sends after this call, and before the send_text that follows.
        server.go_silent();
        // Queued behind go_silent, so it must never reach the client.
        server.send_text("never sent");
        const int pongs = client->pongs();
        ASSERT_EQ(client->ping(), "");
        // A shorter wait, since this checks that no pong arrives.
        EXPECT_FALSE(client->wait_for_pong(pongs, 1000ms));
        EXPECT_FALSE(client->next_message(200ms).has_value());
        EXPECT_EQ(client->read_error(), ""); // the connection itself is still up
        // Silence is not an end: the server still holds the connection open.
        EXPECT_FALSE(server.connections().front().ended_flag);
    }
    ASSERT_TRUE(server.wait_for(first_ended, bound));
    // The server counted no pings, so a silent connection does not take in pings at all.
    EXPECT_EQ(only_record(server).pings_received, 0);
}

TEST_F(ServerTest, APingTakenInBeforeGoSilentRunsIsNotAnswered)
{
    // The server's I/O thread is held in the open hook, before its first WebSocket read,
    // while go_silent is queued behind it and the client's ping lands. That read then
    // takes the ping in at once, and its completion runs after go_silent.
    std::promise<void> entered;
    // entered tells the test the I/O thread is inside on_open; released lets it go on.
    std::promise<void> released;
    auto release = released.get_future();
    Server::Hooks hooks;
    hooks.on_open = [&](Connection&) {
        entered.set_value();
        // Bounded, so a test that fails before set_value does not hold the I/O thread forever.
        release.wait_for(bound);
    };
    Server server(pki(), {}, std::move(hooks));
    {
        TestClient client(client_for(server));
        ASSERT_EQ(client.connect(), "");
        ASSERT_EQ(entered.get_future().wait_for(bound), std::future_status::ready);
        server.go_silent();
        const int pongs = client.pongs();
        ASSERT_EQ(client.ping(), "");
        // Released only after the ping is sent, so the ping is waiting when the first read starts.
        released.set_value();
        EXPECT_FALSE(client.wait_for_pong(pongs, 1000ms));
        EXPECT_EQ(client.read_error(), "");
    }
    ASSERT_TRUE(server.wait_for(first_ended, bound));
    EXPECT_EQ(only_record(server).pings_received, 0);
}

TEST_F(ServerTest, ActionsRightAfterTheClientsHandshakeReachTheConnection)
{
    Server server(pki());
    // Repeated 20 times because the race between the client's handshake and the server's side may
    // not show on every run.
    for (int i = 0; i < 20; ++i) {
        TestClient client(client_for(server));
        ASSERT_EQ(client.connect(), "");
        // No wait for the server's side of the handshake.
        server.send_text("round " + std::to_string(i));
        const auto message = client.next_message(bound);
        ASSERT_TRUE(message.has_value()) << "round " << i;
        EXPECT_EQ(message->data, "round " + std::to_string(i));
    }
}

TEST_F(ServerTest, SendsTextAndBinary)
{
    Server server(pki());
    const auto client = open_client(server);
    ASSERT_TRUE(client);
    server.send_text("text");
    // Explicit length 2, since the embedded \0 would end a C string and drop it.
    server.send_binary(std::string("\xff\0", 2));
    const auto text = client->next_message(bound);
    const auto binary = client->next_message(bound);
    ASSERT_TRUE(text && binary);
    EXPECT_EQ(text->data, "text");
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(binary->data, std::string("\xff\0", 2));
    EXPECT_TRUE(binary->binary);
}

TEST_F(ServerTest, OversizedMessageExceedsTheDefaultReadLimit)
{
    Server server(pki());
    const auto client = open_client(server);
    ASSERT_TRUE(client);
    // 16u * 1024 * 1024 = 16777216 bytes, the client's default read limit.
    ASSERT_EQ(client->read_limit(), 16u * 1024 * 1024);
    server.send_oversized();
    EXPECT_FALSE(client->next_message(bound).has_value());
    // Beast fails the connection (close code 1009, then the TLS shutdown at once); the
    // server's close reply then arrives after the client's close_notify, which OpenSSL 3
    // reports instead of the size error. Either way the read fails without a close handshake.
    EXPECT_FALSE(client->read_error().empty());
    EXPECT_FALSE(client->read_closed()) << client->read_error();
    ASSERT_TRUE(server.wait_for(first_ended, bound));
    // 1009 is the WebSocket close code for a message too big, as the server recorded it.
    EXPECT_EQ(only_record(server).close_code, 1009);
}

TEST_F(ServerTest, FloodDeliversEveryMessageInOrder)
{
    Server server(pki());
    const auto client = open_client(server);
    ASSERT_TRUE(client);
    // 2000 messages of 64 bytes each, to check ordering under load.
    constexpr std::size_t count = 2000;
    server.flood(count, 64);
    for (std::size_t i = 0; i < count; ++i) {
        const auto message = client->next_message(bound);
        ASSERT_TRUE(message.has_value()) << "message " << i << ": " << client->read_error();
        // Each payload is its index padded with 'x' to 64 bytes: message 7 is "7" followed by 63
        // x's.
        std::string expected = std::to_string(i);
        expected.resize(64, 'x');
        // ASSERT stops at the first mismatch rather than reporting up to 2000 failures.
        ASSERT_EQ(message->data, expected);
    }
}

TEST_F(ServerTest, HooksSeeOpenMessagesAndEnd)
{
    // Atomic because on_end runs on the server's thread while the test reads it.
    std::atomic<int> ends{0};
    Server::Hooks hooks;
    hooks.on_open = [](Connection& connection) {
        // The first connection's id is 0, so the client expects "welcome 0".
        connection.send("welcome " + std::to_string(connection.id()));
    };
    hooks.on_message = [](Connection& connection, const std::string& text) {
        connection.send("echo " + text);
    };
    hooks.on_end = [&ends](const ConnectionRecord& record) {
        EXPECT_TRUE(record.ended_flag);
        ++ends;
    };
    Server server(pki(), {}, std::move(hooks));
    {
        TestClient client(client_for(server));
        ASSERT_EQ(client.connect(), "");
        ASSERT_EQ(client.send("one"), "");
        const auto welcome = client.next_message(bound);
        const auto echo = client.next_message(bound);
        ASSERT_TRUE(welcome && echo);
        EXPECT_EQ(welcome->data, "welcome 0");
        EXPECT_EQ(echo->data, "echo one");
        ASSERT_EQ(client.close(1000, ""), "");
    }
    ASSERT_TRUE(server.wait_for(first_ended, bound));
    EXPECT_EQ(ends.load(), 1);
}

TEST_F(ServerTest, ThrowingHookDoesNotStopTheServer)
{
    Server::Hooks hooks;
    // Every message throws; both messages still being recorded shows the server kept reading.
    hooks.on_message = [](Connection&, const std::string&) { throw std::runtime_error("boom"); };
    Server server(pki(), {}, std::move(hooks));
    TestClient client(client_for(server));
    ASSERT_EQ(client.connect(), "");
    ASSERT_EQ(client.send("a"), "");
    ASSERT_EQ(client.send("b"), "");
    EXPECT_TRUE(server.wait_for(
        [](const auto& records) { return !records.empty() && records[0].messages.size() == 2; },
        bound));
}

TEST_F(ServerTest, DestructionIsPromptWhateverTheConnectionsDo)
{
    auto server = std::make_unique<Server>(pki());
    const auto silent = open_client(*server);
    ASSERT_TRUE(silent);
    server->go_silent();
    server->set_fault(Fault::stall_before_tls);
    // A TCP connection that never starts TLS, held open by the stall_before_tls fault.
    const int stalled = raw_connect(server->port());
    ASSERT_GE(stalled, 0);
    // Two records: the silent WebSocket connection and the stalled raw one.
    ASSERT_TRUE(server->wait_for([](const auto& records) { return records.size() == 2; }, bound));

    const auto start = std::chrono::steady_clock::now();
    server.reset();
    // Destruction must end both connections within a second, not wait for peers that never speak.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // The stalled peer sees its connection closed.
    pollfd closed{stalled, POLLIN, 0};
    // POLLIN is reported when the peer closes, since a read would then return end of file.
    EXPECT_EQ(::poll(&closed, 1, 1000), 1);
    ::close(stalled);
}

TEST_F(ServerTest, WaitForGivesUpAfterItsTimeout)
{
    Server server(pki());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.wait_for([](const auto& records) { return !records.empty(); }, 200ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The wait lasts at least its 200ms timeout and ends well within a second.
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 1s);
}

TEST_F(ServerTest, UrlNamesTheAddressAndPort)
{
    Server server(pki());
    const std::string port = std::to_string(server.port());
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.url(), "wss://127.0.0.1:" + port + "/realtime");
    if (ipv6_loopback_available()) {
        Server::Options options;
        options.address = "::1";
        Server v6(pki(), options);
        EXPECT_EQ(v6.url(), "wss://[::1]:" + std::to_string(v6.port()) + "/realtime");
    }
}

TEST(BlackholePortTest, ConnectsHang)
{
    BlackholePort blackhole;
    const std::string url = blackhole.url();
    const std::string prefix = "wss://127.0.0.1:", suffix = "/realtime";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    ASSERT_EQ(url.compare(url.size() - suffix.size(), suffix.size(), suffix), 0) << url;
    // stoul stops at the '/' after the digits: "41234/realtime" gives port 41234.
    const auto port = static_cast<unsigned short>(std::stoul(url.substr(prefix.size())));
    ASSERT_NE(port, 0);

    // Non-blocking, so connect returns at once with EINPROGRESS instead of hanging the test.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is read only when connect failed, as || skips it when the result is 0.
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS);
    EXPECT_NE(result, 0) << "the connect completed at once";

    // Neither connected nor refused within a second.
    pollfd pending{fd, POLLOUT, 0};
    // Zero ready descriptors after a second: a completed connect or a refusal would both have made
    // the socket report.
    EXPECT_EQ(::poll(&pending, 1, 1000), 0);
    ::close(fd);
}

} // namespace
} // namespace nuvrel::testing
