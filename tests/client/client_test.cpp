/*
 * Drives WebSocketClient end to end against a local TLS WebSocket Server. The areas covered are
 * address and proxy parsing, the status machine, message delivery and send order, close reasons,
 * keep-alive timeouts, callback exceptions, reconnects, bounded shutdown and failures to start the
 * I/O thread. Most tests attach an Events recorder (directly or through a Rig) to the client's
 * handlers. They then wait on those events or on the Server's ConnectionRecords instead of
 * sleeping, because the callbacks run on the client's own I/O thread. StdoutCapture collects the
 * verbose log so that, after mask_timestamps, it can be compared line for line with the expected
 * sequence.
 */
#include "tests/support/client_harness.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commons/commons.hpp"

using namespace nuvrel::testing;
using nuvrel::standin::ConnectionRecord;
using nuvrel::standin::Fault;
using nuvrel::standin::Server;
using Records = std::vector<ConnectionRecord>;

namespace {

// A quiet client of `url` whose callbacks feed `events`, once it is open; null when it
// does not open in time.
std::unique_ptr<WebSocketClient> open_client(const std::string& url, Events& events)
{
    auto client = std::make_unique<WebSocketClient>(url);
    client->verbose = false;
    // The handlers are attached before connect(), so an open that happens quickly on the I/O
    // thread cannot be missed.
    events.attach(*client);
    client->connect();
    // On a timeout the client goes out of scope here, and callers test the null return with
    // ASSERT_TRUE.
    if (!events.wait_opened())
        return nullptr;
    return client;
}

} // namespace

TEST(ServerAddress, TakesHostPortAndPath)
{
    // Each row gives an address and the host, port and path expected from it. The port is 443
    // whenever none is written, even for an http scheme and an empty address. Query, fragment and
    // user info are dropped, IPv6 brackets are stripped, percent escapes are kept and a missing
    // path stays empty.
    const struct {
        std::string address, host, port, path;
    } cases[] = {
        {"wss://ws.bitmex.com/realtime", "ws.bitmex.com", "443", "/realtime"},
        {"wss://ws.bitmex.com:8443/realtime", "ws.bitmex.com", "8443", "/realtime"},
        {"wss://ws.bitmex.com/realtime?heartbeat=1#top", "ws.bitmex.com", "443", "/realtime"},
        {"wss://ws.bitmex.com", "ws.bitmex.com", "443", ""},
        {"http://ws.bitmex.com/realtime", "ws.bitmex.com", "443", "/realtime"},
        {"wss://user@127.0.0.1:9000/a%20b", "127.0.0.1", "9000", "/a%20b"},
        {"wss://[::1]:9001/realtime", "::1", "9001", "/realtime"},
        {"", "", "443", ""},
    };
    for (const auto& c : cases) {
        WebSocketClient client(c.address);
        // Streaming the address names the failing row in the test output.
        EXPECT_EQ(client.get_host(), c.host) << c.address;
        EXPECT_EQ(client.get_port(), c.port) << c.address;
        EXPECT_EQ(client.get_path(), c.path) << c.address;
    }
}

TEST(ServerAddress, UnparsableAddressThrowsAndKeepsTheOldValues)
{
    WebSocketClient client("wss://example.org:1234/realtime");
    // The space makes the host unparsable; the checks below show that the throw comes before any
    // field is replaced.
    EXPECT_ANY_THROW(client.set_server_address("wss://exa mple.org/"));
    EXPECT_EQ(client.get_host(), "example.org");
    EXPECT_EQ(client.get_port(), "1234");
    EXPECT_EQ(client.get_path(), "/realtime");
    // The constructor refuses the same kind of address.
    EXPECT_ANY_THROW(WebSocketClient("wss://bad host/"));
}

// A port outside 1 to 65535 is refused where it is set, on the owner's thread, with an error
// that says so; the previous values stay. Before, 70000 was cut to 16 bits (port 4464) and ten
// digits threw std::out_of_range on the I/O thread.
TEST(ServerAddress, APortOutsideOneTo65535ThrowsAndKeepsTheOldValues)
{
    WebSocketClient client("wss://example.org:1234/realtime");
    // Each of these lies outside 1 to 65535: one well above it, the value just past it, zero, and
    // ten digits that also exceed a 32-bit int.
    for (const auto* address : {"wss://host:70000/realtime", "wss://host:65536/realtime",
                                "wss://host:0/realtime", "wss://host:9999999999/realtime"}) {
        try {
            client.set_server_address(address);
            // This line is reached only if the address was accepted.
            ADD_FAILURE() << address << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The port of the server address must be a number from 1 to 65535");
        }
        EXPECT_EQ(client.get_host(), "example.org");
        EXPECT_EQ(client.get_port(), "1234");
        EXPECT_EQ(client.get_path(), "/realtime");
    }
    EXPECT_THROW(WebSocketClient("wss://host:70000/realtime"), std::invalid_argument);

    // Both ends of the range are accepted, so the bounds are inclusive.
    client.set_server_address("wss://host:65535/a");
    EXPECT_EQ(client.get_port(), "65535");
    client.set_server_address("wss://host:1/b");
    EXPECT_EQ(client.get_port(), "1");
}

TEST(ProxySetting, APortThatIsNotANumberFrom1To65535ThrowsAndKeepsTheOldProxy)
{
    using nuvrel::ipn::Proxy;
    WebSocketClient client("wss://example.org/realtime");
    const Proxy good{Proxy::Scheme::socks5h, "127.0.0.1", "1080", "", "", "all_proxy"};
    // A known good proxy is set first, so each refusal can be checked against it.
    client.set_proxy(good);
    // The bad ports are, in order: too large, zero, empty, a trailing letter, negative, and too
    // large for an int.
    for (const auto* port : {"70000", "0", "", "80a", "-1", "9999999999"}) {
        auto bad = good;
        bad.port = port;
        EXPECT_THROW(client.set_proxy(bad), std::invalid_argument) << port;
        // The proxy is unchanged after each throw, so a refused proxy leaves no partial update.
        EXPECT_EQ(client.get_proxy(), good) << port;
    }
    // nullopt clears the proxy.
    client.set_proxy(std::nullopt);
    EXPECT_EQ(client.get_proxy(), std::nullopt);
}

TEST(ClientState, NewClientIsIdleAndDropsSends)
{
    // verbose is on by default (checked below), so an empty capture shows that these calls on an
    // idle client print nothing.
    StdoutCapture capture;
    WebSocketClient client("wss://127.0.0.1:1/realtime");
    EXPECT_TRUE(client.is_disconnected());
    // A fresh client reports both disconnected and ready.
    EXPECT_TRUE(client.is_ready());
    EXPECT_TRUE(client.verbose);
    EXPECT_FALSE(client.open_handler || client.message_handler || client.close_handler);
    // With no connection, send, disconnect and shutdown do nothing and do not throw.
    client.send("dropped");
    client.disconnect("nothing to close");
    client.shutdown();
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ClientTest, WholeConnectionProgressLines)
{
    Server server(pki());
    StdoutCapture capture;
    Events events;
    WebSocketClient client(server.url());
    events.attach(client);

    client.connect();
    client.connect(); // ignored while CONNECTING, silently
    ASSERT_TRUE(events.wait_opened());
    client.connect(); // ignored while CONNECTED
    // Closing every connection from the server side drives the normal "closed by server" path.
    server.close_all();
    ASSERT_TRUE(events.wait_closed());
    // The close event and the DISCONNECTED status are awaited separately, so neither is taken to
    // imply the other.
    ASSERT_TRUE(wait_status(client, WebSocketClient::DISCONNECTED));

    const auto port = std::to_string(server.port());
    // The log holds a single connect sequence, which shows that the two extra connect() calls
    // logged nothing. The final line puts the port after the path, unlike the "established" line.
    EXPECT_EQ(
        mask_timestamps(capture.text()),
        logged({
            "[WebSocketClient] Connect procedure initiated",
            "[WebSocketClient] Connecting to WebSocket Server <127.0.0.1:" + port + "/realtime>...",
            "[WebSocketClient] Resolving hostname...",
            "[WebSocketClient] Hostname resolved",
            "[WebSocketClient] Connecting to server...",
            "[WebSocketClient] Connected to server",
            "[WebSocketClient] Performing SSL handshake...",
            "[WebSocketClient] SSL Handshake is done",
            "[WebSocketClient] Performing WebSocket handshake...",
            "[WebSocketClient] Connection to WebSocket Server <127.0.0.1/realtime> at port <" +
                port + "> established successfully",
            "[WebSocketClient] Reading failed: connection is normally closed by server",
            "[WebSocketClient] Connection to WebSocket Server <127.0.0.1/realtime:" + port +
                "> is down: Normally closed by server",
        }));
    EXPECT_EQ(events.reasons, std::vector<std::string>{"Normally closed by server"});

    // The server's record shows TLS 1.3, SNI set to the host, and a Host header that carries the
    // port.
    const auto record = server.connections().at(0);
    EXPECT_EQ(record.tls_version, "TLSv1.3");
    EXPECT_EQ(record.sni, "127.0.0.1");
    EXPECT_EQ(record.target, "/realtime");
    EXPECT_EQ(record.host_header, "127.0.0.1:" + port);
}

TEST_F(ClientTest, ConnectsOverIpv6AndByName)
{
    // Setting the address to ::1 makes this server listen on IPv6 loopback only.
    Server ipv6(pki(), {.address = "::1"});
    Server ipv4(pki());
    // With "localhost" the client must resolve a name before it can reach the IPv4 server.
    const auto by_name = "wss://localhost:" + std::to_string(ipv4.port()) + "/realtime";
    for (const auto& url : {ipv6.url(), by_name}) {
        Events events;
        const auto client = open_client(url, events);
        ASSERT_TRUE(client) << url;
        client->shutdown();
    }
    ASSERT_EQ(ipv6.connections().size(), 1u);
    // An IPv6 literal is bracketed in the Host header, while the SNI check below shows that a name
    // is sent as written.
    EXPECT_EQ(ipv6.connections()[0].host_header, "[::1]:" + std::to_string(ipv6.port()));
    ASSERT_EQ(ipv4.connections().size(), 1u);
    EXPECT_EQ(ipv4.connections()[0].sni, "localhost");
}

TEST_F(ClientTest, TextAndBinaryMessagesArriveWhole)
{
    Rig rig(pki());
    auto& [server, events, client] = rig;
    ASSERT_TRUE(rig.open());

    // A 300000-byte text checks that a large message reaches message_handler as one string.
    const std::string big(300000, 'q');
    // The explicit length of 10 keeps the embedded zero bytes; construction from a plain C string
    // would stop at the first one.
    const std::string binary("\x00\x01\xff\x00 bytes", 10);
    server.send_text("hello");
    server.send_binary(binary);
    server.send_text(big);
    // The messages arrive in the order they were sent, binary included, each exactly as sent.
    ASSERT_TRUE(events.wait([&] { return events.messages.size() == 3; }));
    EXPECT_EQ(events.messages[0], "hello");
    EXPECT_EQ(events.messages[1], binary);
    EXPECT_EQ(events.messages[2], big);
}

TEST_F(ClientTest, OpenHandlerSendsGoFirstInOrder)
{
    Server server(pki());
    StdoutCapture capture;
    WebSocketClient client(server.url());
    client.verbose = false;
    // Sends made inside open_handler must reach the server first and in call order.
    client.open_handler = [](WebSocketClient* c) {
        c->send("first");
        c->send("second");
        c->send("third");
    };
    client.connect();
    // No Events is attached here, so the test waits on the server's record of three received
    // messages.
    ASSERT_TRUE(server.wait_for(
        [](const Records& r) { return !r.empty() && r[0].messages.size() == 3; }, 5s));
    const auto messages = server.connections()[0].messages;
    EXPECT_EQ(messages[0].data, "first");
    EXPECT_EQ(messages[1].data, "second");
    EXPECT_EQ(messages[2].data, "third");
    EXPECT_FALSE(messages[0].binary);
    client.shutdown();
    // With verbose off, a zero BANNER count means no error report was printed during the sends.
    EXPECT_EQ(count(capture.text(), BANNER), 0u);
}

TEST_F(ClientTest, SendsFromTwoThreadsKeepEachThreadsOrder)
{
    Rig rig(pki());
    auto& [server, events, client] = rig;
    ASSERT_TRUE(rig.open());

    constexpr int per_thread = 500;
    auto sender = [&](char tag) {
        for (int i = 0; i < per_thread; ++i)
            client.send(std::string(1, tag) + "-" + std::to_string(i) + "-" +
                        std::string(i % 97, tag));
    };
    std::thread a(sender, 'a'), b(sender, 'b');
    a.join();
    b.join();
    ASSERT_TRUE(server.wait_for(
        [](const Records& r) { return r[0].messages.size() == 2 * per_thread; }, 10s));

    // next counts messages per tag. Each message must be its tag's next index, so the two threads
    // may interleave, but a reorder within one thread fails.
    std::map<char, int> next;
    const auto received = server.connections()[0].messages;
    for (const auto& m : received) {
        ASSERT_FALSE(m.data.empty());
        const char tag = m.data[0];
        const int i = next[tag]++;
        ASSERT_EQ(m.data,
                  std::string(1, tag) + "-" + std::to_string(i) + "-" + std::string(i % 97, tag));
    }
    // Both counters reach 500, so no message was lost or duplicated.
    EXPECT_EQ(next, (std::map<char, int>{{'a', per_thread}, {'b', per_thread}}));
}

TEST_F(ClientTest, SendIsDroppedUnlessConnected)
{
    // The fault holds the WebSocket handshake, which keeps the client in CONNECTING.
    Server server(pki(), {.fault = Fault::stall_before_websocket});
    WebSocketClient client(server.url());
    client.verbose = false;
    client.connect();
    // tls_ok shows the client got past TLS and is now waiting on the stalled handshake.
    ASSERT_TRUE(server.wait_for([](const Records& r) { return !r.empty() && r[0].tls_ok; }, 5s));
    EXPECT_EQ(client.get_status(), WebSocketClient::CONNECTING);
    // A send while CONNECTING is dropped, and so is a send after shutdown.
    client.send("too early");
    client.shutdown();
    client.send("too late");

    // Clearing the fault lets the second attempt complete its handshake.
    server.set_fault(Fault::none);
    Events events;
    events.attach(client);
    client.connect();
    ASSERT_TRUE(events.wait_opened());
    client.send("on time");
    ASSERT_TRUE(server.wait_for(
        [](const Records& r) { return r.size() == 2 && !r[1].messages.empty(); }, 5s));
    client.shutdown();
    // Every message on every connection is "on time", so the two dropped sends never reached the
    // server, not even late.
    for (const auto& record : server.connections())
        for (const auto& message : record.messages)
            EXPECT_EQ(message.data, "on time");
}

TEST_F(ClientTest, ServerCloseAndDisconnectReasons)
{
    StdoutCapture capture;
    Rig rig(pki());
    auto& [server, events, client] = rig;

    // Our close with a reason: the server sees 1000, the reason is reported.
    ASSERT_TRUE(rig.open(1));
    client.disconnect("maintenance");
    // On loopback the whole close can be over before the status is read.
    const int status = client.get_status();
    EXPECT_TRUE(status == WebSocketClient::DISCONNECTING || status == WebSocketClient::DISCONNECTED)
        << status;
    ASSERT_TRUE(events.wait_closed(1));

    // Our close without a reason.
    ASSERT_TRUE(wait_status(client, WebSocketClient::DISCONNECTED));
    ASSERT_TRUE(rig.open(2));
    // An empty reason is reported as "Normally closed by client", as the reasons checked below
    // show.
    client.disconnect("");
    ASSERT_TRUE(events.wait_closed(2));

    // A disconnect while CONNECTING wins: the attempt never opens, its reason is reported.
    ASSERT_TRUE(wait_status(client, WebSocketClient::DISCONNECTED));
    client.connect();
    // The disconnect comes straight after connect, before the handshake can finish.
    client.disconnect("early");
    ASSERT_TRUE(events.wait_closed(3));
    // The count of opens stays at 2, so the third attempt never opened.
    EXPECT_EQ(events.opened, 2);
    EXPECT_TRUE(wait_status(client, WebSocketClient::DISCONNECTED));

    EXPECT_EQ(events.reasons,
              (std::vector<std::string>{"maintenance", "Normally closed by client", "early"}));
    // All three ends are classified as client stops.
    EXPECT_EQ(describe(events.ends), std::vector<std::string>(3, "client_stop in none"));
    // Every connection that got past its handshake has had its close recorded.
    ASSERT_TRUE(server.wait_for(
        [](const Records& r) {
            return r.size() >= 2 && std::all_of(r.begin(), r.end(), [](const auto& c) {
                       // A connection that never finished its WebSocket handshake has no close to
                       // record, so it does not need ended_flag.
                       return !c.websocket_ok || c.ended_flag;
                   });
        },
        5s));
    for (const auto& record : server.connections()) {
        if (record.websocket_ok) {
            // Code 1000 is the normal-closure close code.
            EXPECT_EQ(record.close_code, 1000) << "connection " << record.id;
        }
    }
    EXPECT_EQ(count(capture.text(), BANNER), 0u) << capture.text();
}

TEST_F(ClientTest, VerboseClientCloseLines)
{
    Rig rig(pki());
    auto& [server, events, client] = rig;
    ASSERT_TRUE(rig.open());

    // Capture starts after the open, so only the close lines are compared.
    StdoutCapture capture;
    client.verbose = true;
    client.disconnect("");
    ASSERT_TRUE(events.wait_closed());
    const auto port = std::to_string(server.port());
    EXPECT_EQ(mask_timestamps(capture.text()),
              logged({"[WebSocketClient] Disconnect procedure initiated",
                      "[WebSocketClient] WebSocket connection is closed gracefully",
                      "[WebSocketClient] Connection to WebSocket Server <127.0.0.1/realtime:" +
                          port + "> is down: Normally closed by client"}));
}

TEST_F(ClientTest, SilentPeerIsDetectedWithinTwoIdlePeriods)
{
    StdoutCapture capture;
    Rig rig(pki());
    auto& [server, events, client] = rig;
    ASSERT_TRUE(rig.open());
    // Let a keep-alive ping be answered, so the pong is the server's last frame.
    ASSERT_TRUE(server.wait_for([](const Records& r) { return r[0].pings_received >= 1; }, 4s));
    // The short pause lets the pong be handled before the server stops sending.
    std::this_thread::sleep_for(100ms);

    const auto silent_at = std::chrono::steady_clock::now();
    // From here on the server sends nothing at all, not even pongs.
    server.go_silent();
    ASSERT_TRUE(events.wait_closed(1, 8s));
    const auto detected = std::chrono::steady_clock::now() - silent_at;
    // The lower bound shows that silence is not flagged at once; the upper bound shows that it is
    // caught within the expected window.
    EXPECT_GE(detected, 2400ms);
    EXPECT_LE(detected, 5300ms);

    const auto out = capture.text();
    // The timeout is reported as an error raised from on_read().
    EXPECT_NE(out.find("ERROR nuvrel::ipn::WebSocketClient::on_read()"), std::string::npos);
    EXPECT_EQ(events.reasons[0], "The socket was closed due to a timeout");
    // The end is classified as a dead peer, found during a read.
    EXPECT_EQ(describe(events.ends), std::vector<std::string>{"dead_peer in read"});
}

TEST_F(ClientTest, ExceptionInCallbackIsReportedAndTheNextConnectionIsClean)
{
    StdoutCapture capture;
    Rig rig(pki());
    auto& [server, events, client] = rig;
    // The first message throws while many more of the first connection are in flight.
    std::atomic<bool> armed{true};
    client.message_handler = [&](WebSocketClient*, const std::string& m) {
        // exchange(false) lets exactly one call throw, even if other messages are already queued
        // behind it.
        if (armed.exchange(false))
            throw std::runtime_error("handler failed");
        events.update([&] { events.messages.push_back(m); });
    };
    ASSERT_TRUE(rig.open(1));
    // Verbose is on only for the failure, so the exception report is captured but the second
    // connection's lines are not.
    client.verbose = true;
    // The flood keeps many messages in flight when the handler throws.
    server.flood(2000, 100);
    ASSERT_TRUE(events.wait_closed(1));
    client.verbose = false;
    EXPECT_TRUE(client.is_disconnected());
    // Told as what it is, never as a normal close.
    const std::string ended = "Ended by an unhandled exception: handler failed";
    EXPECT_EQ(events.reasons[0], ended);
    // The exception end is kept apart from normal closes.
    EXPECT_EQ(describe(events.ends), std::vector<std::string>{"exception in none"});
    // The old socket is closed by the time the client reports itself down.
    EXPECT_TRUE(server.wait_for(first_ended, 2s));

    ASSERT_TRUE(rig.open(2));
    server.send_text("from the second connection");
    ASSERT_TRUE(events.wait([&] { return !events.messages.empty(); }));
    // The pause gives any leftover flood message time to arrive. The equality below then proves
    // that none reached the second connection.
    std::this_thread::sleep_for(200ms);
    client.shutdown();

    EXPECT_EQ(events.messages, std::vector<std::string>{"from the second connection"});
    EXPECT_EQ(events.reasons, (std::vector<std::string>{ended, "Normally closed by client"}));
    const auto out = mask_timestamps(capture.text());
    // Exactly one error banner is printed, for the single exception.
    EXPECT_EQ(count(out, BANNER), 1u) << out;
    const auto down =
        logged({"[WebSocketClient] Connection to WebSocket Server <127.0.0.1/realtime:" +
                std::to_string(server.port()) + "> is down: " + ended});
    EXPECT_NE(out.find(down), std::string::npos) << out;
    EXPECT_EQ(count(out, "> is down: Normally closed"), 0u) << out;
    // The report carries the exception text, and a stack trace that names ioc_thread(), wrapped in
    // ANSI colour codes.
    EXPECT_NE(out.find(" UNHANDLED EXCEPTION \033[0m on <ts>:\n  \033[97mhandler failed\033[0m\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "STACKTRACE:\033[0m\n  \033[0mnuvrel::ipn::WebSocketClient::ioc_thread()\033[0m\n\n"),
        std::string::npos)
        << out;
}

TEST_F(ClientTest, ReconnectWithAndWithoutDelay)
{
    Rig rig(pki());
    auto& [server, events, client] = rig;
    ASSERT_TRUE(rig.open(1));

    {
        StdoutCapture capture;
        client.verbose = true;
        // A zero delay reconnects at once. The close is reported with this reason, the sequence
        // finishes before the next connect starts, and no delay line is logged.
        client.reconnect(std::chrono::nanoseconds(0), "refresh");
        ASSERT_TRUE(events.wait_opened(2));
        const auto out = mask_timestamps(capture.text());
        EXPECT_NE(out.find("Reconnect sequence started..."), std::string::npos);
        EXPECT_NE(out.find("is down: refresh"), std::string::npos);
        EXPECT_LT(out.find("Reconnect sequence finished"), out.find("Connect procedure initiated"));
        EXPECT_EQ(out.find("Reconnect is delayed"), std::string::npos);
    }
    {
        StdoutCapture capture;
        const auto asked = std::chrono::steady_clock::now();
        // Here the new open must come no earlier than 1200 ms after the request. The log gives the
        // target time in UTC with milliseconds.
        client.reconnect(std::chrono::milliseconds(1200), "later");
        ASSERT_TRUE(events.wait_opened(3));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 1200ms);
        const auto out = capture.text();
        EXPECT_TRUE(std::regex_search(
            out,
            std::regex(
                R"(Reconnect is delayed until <\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z>\.\.\.)")))
            << out;
    }
    client.verbose = false;
    EXPECT_EQ(events.reasons, (std::vector<std::string>{"refresh", "later"}));
    // There are three connections: the first, plus one per reconnect.
    EXPECT_EQ(server.connections().size(), 3u);
}

TEST_F(ClientTest, ShutdownIsBoundedInEveryState)
{
    const struct {
        const char* name;
        Fault fault;
        bool wait_open;
    } cases[] = {
        {"connected", Fault::none, true},
        {"stalled TLS handshake", Fault::stall_before_tls, false},
        {"stalled WebSocket handshake", Fault::stall_before_websocket, false},
    };
    for (const auto& c : cases) {
        Rig rig(pki(), {.fault = c.fault});
        auto& [server, events, client] = rig;
        client.connect();
        // In the stalled cases the client never opens, so the test waits until the server has seen
        // the connection.
        const bool started_up =
            c.wait_open ? events.wait_opened()
                        : server.wait_for([](const Records& r) { return !r.empty(); }, 5s);
        ASSERT_TRUE(started_up) << c.name;

        const auto started = std::chrono::steady_clock::now();
        // Shutdown is bounded by 1000 ms; the check below allows 400 ms of slack.
        client.shutdown(std::chrono::milliseconds(1000));
        EXPECT_LE(std::chrono::steady_clock::now() - started, 1400ms) << c.name;
        EXPECT_TRUE(client.is_disconnected()) << c.name;
        EXPECT_TRUE(client.is_ready()) << c.name;
        // Exactly one close reason is reported, even for attempts that never opened.
        EXPECT_EQ(events.reasons.size(), 1u) << c.name;
        EXPECT_TRUE(server.wait_for(first_ended, 2s)) << c.name;
        // Only the connected case sent a close frame whose code can be checked.
        if (c.wait_open) {
            EXPECT_EQ(server.connections()[0].close_code, 1000);
        }
    }
}

// Creating the I/O thread throws (the task limit, no memory): the attempt ends before connect()
// returns, as a failed stage would end it; a stop finds the client idle, and once threads start
// again the next attempt connects.
TEST_F(ClientTest, AnAttemptWhoseThreadCannotStartEndsAndTheNextOneConnects)
{
    StdoutCapture capture;
    Rig rig(pki());
    auto& [server, events, client] = rig;
    std::atomic<bool> limited{true};
    // The starter replaces how the I/O thread is created. While limited is set it throws EAGAIN as
    // a system_error, whose message appears in the reason below.
    client.io_thread_starter = [&](std::function<void()> routine) {
        if (limited)
            throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(routine));
    };
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        client.connect();
        // The failure is handled inside connect(), so the client is already idle when connect()
        // returns.
        EXPECT_TRUE(client.is_disconnected()) << attempt;
        EXPECT_TRUE(client.is_ready()) << attempt;
        // The reasons grow by exactly one per failed attempt.
        EXPECT_EQ(events.reasons.size(), attempt);
        const auto asked = std::chrono::steady_clock::now();
        client.shutdown();
        // Shutting down an idle client returns almost at once.
        EXPECT_LE(std::chrono::steady_clock::now() - asked, 100ms) << attempt;
        EXPECT_TRUE(client.is_disconnected()) << attempt;
    }
    const std::string reason = "Could not start the I/O thread: Resource temporarily unavailable";
    EXPECT_EQ(events.reasons, (std::vector<std::string>{reason, reason}));
    EXPECT_EQ(describe(events.ends),
              (std::vector<std::string>{"stage_failure in start", "stage_failure in start"}));
    const auto out = capture.text();
    // Each failed attempt prints one banner and one error from connect().
    EXPECT_EQ(count(out, BANNER), 2u) << out;
    EXPECT_EQ(count(out, " ERROR nuvrel::ipn::WebSocketClient::connect() "), 2u) << out;
    // No attempt reached the server.
    EXPECT_TRUE(server.connections().empty());

    // limited is atomic because the starter reads it while the test thread writes it.
    limited = false;
    ASSERT_TRUE(rig.open());
    EXPECT_EQ(server.connections().size(), 1u);
    const auto asked = std::chrono::steady_clock::now();
    client.shutdown();
    EXPECT_LE(std::chrono::steady_clock::now() - asked, 1400ms);
    EXPECT_EQ(events.reasons.back(), "Normally closed by client");
}

// A starter that returns no thread, or throws what is no std::exception, fails the attempt
// all the same instead of leaving the client CONNECTING.
TEST_F(ClientTest, AStarterThatStartsNoThreadFailsTheAttempt)
{
    const struct {
        std::function<std::thread(std::function<void()>)> starter;
        std::string reason;
    } cases[] = {
        {[](std::function<void()>) { return std::thread(); },
         "Could not start the I/O thread: no thread was started"},
        {[](std::function<void()>) -> std::thread { throw 42; },
         "Could not start the I/O thread: unknown error"},
    };
    for (const auto& c : cases) {
        StdoutCapture capture;
        Rig rig(pki());
        auto& [server, events, client] = rig;
        client.io_thread_starter = c.starter;
        client.connect();
        EXPECT_TRUE(client.is_disconnected()) << c.reason;
        EXPECT_TRUE(client.is_ready()) << c.reason;
        EXPECT_EQ(events.reasons, std::vector<std::string>{c.reason});
        EXPECT_EQ(describe(events.ends), std::vector<std::string>{"stage_failure in start"});
    }
}

TEST_F(ClientTest, DestructionWhileConnectedOrReconnectingNeitherHangsNorCrashes)
{
    Server server(pki());
    {
        Events events;
        auto client = open_client(server.url(), events);
        ASSERT_TRUE(client);
        client->send("bye");
        // Destroying the client while it is connected must close the connection normally, as the
        // code 1000 below shows.
        client.reset();
    }
    ASSERT_TRUE(server.wait_for(first_ended, 2s));
    EXPECT_EQ(server.connections()[0].close_code, 1000);
    {
        Events events;
        auto client = open_client(server.url(), events);
        ASSERT_TRUE(client);
        // The 30-second delay leaves the reconnect waiting when the client is destroyed.
        client->reconnect(std::chrono::seconds(30), "far away");
        ASSERT_TRUE(events.wait_closed());
        // The reconnect thread is now waiting out its delay; destruction must not.
        const auto started = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LE(std::chrono::steady_clock::now() - started, 1s);
    }
    // The delayed reconnect never ran, so the server saw only two connections.
    EXPECT_EQ(server.connections().size(), 2u);
}
