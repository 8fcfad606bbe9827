// How connections end: the server's close codes and reasons, failed reads, a disconnect
// during each stage of connecting, and the owner's view of the upgrade answer.

#include "standin/blackhole.hpp"
#include "tests/support/client_harness.hpp"

using namespace nuvrel::testing;
using nuvrel::standin::BlackholePort;
using nuvrel::standin::Fault;
using nuvrel::standin::Server;
using Records = std::vector<nuvrel::standin::ConnectionRecord>;

// Each case opens a fresh rig, has the server close with a code and reason, and checks the single
// reason given to close_handler. The cases show several rules. Code 1000 gives a fixed text and
// drops the reason. Known codes get a name in parentheses, while 4000 gets none. An empty reason
// adds no colon. Control characters in the reason come out as question marks.
TEST_F(ClientTest, ServerCloseCodesAndReasonsAreReported)
{
    const struct {
        int code;
        std::string reason, reported;
    } cases[] = {
        {1000, "", "Normally closed by server"},
        {1000, "bye", "Normally closed by server"},
        {1001, "going down for maintenance",
         "Closed by server with code 1001 (going away): going down for maintenance"},
        {1011, "internal", "Closed by server with code 1011 (internal error): internal"},
        {1011, "", "Closed by server with code 1011 (internal error)"},
        {1013, "later", "Closed by server with code 1013 (try again later): later"},
        {4000, "custom", "Closed by server with code 4000: custom"},
        // The server's text never reaches the terminal as control sequences.
        {4001, "\033[31mred\r\n", "Closed by server with code 4001: ?[31mred??"},
    };
    for (const auto& c : cases) {
        StdoutCapture capture;
        Rig rig(pki());
        auto& [server, events, client] = rig;
        client.connect();
        ASSERT_TRUE(events.wait_opened()) << c.code;
        server.close_all(c.code, c.reason);
        ASSERT_TRUE(events.wait_closed()) << c.code;
        EXPECT_EQ(events.reasons[0], c.reported);
        // A server close is recorded outside any connecting stage, and a clean close prints no
        // error banner.
        EXPECT_EQ(describe(events.ends), std::vector<std::string>{"server_close in none"});
        EXPECT_EQ(count(capture.text(), BANNER), 0u) << capture.text();
    }
}

// A failed read ends the connection with one error block that gives its cause once.
TEST_F(ClientTest, ReadFailuresReportTheirCauseOnce)
{
    const struct {
        const char* name;
        std::function<void(Server&)> act;
        std::optional<int> close_code; // of the client's close frame, when it can send one
        const char* reported;          // the reason, where it is known in advance
    } cases[] = {
        {"dropped TCP", [](Server& s) { s.drop_all(); }, std::nullopt, nullptr},
        {"invalid UTF-8", [](Server& s) { s.send_text("caf\xc3\x28"); }, 1007,
         "The WebSocket frame payload was not valid utf8"},
        // A server must not mask its frames: FIN + text, mask bit + length 2, key, payload.
        {"masked frame",
         [](Server& s) { s.send_raw(std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8)); }, 1002,
         "The WebSocket frame was masked"},
        {"reserved opcode", [](Server& s) { s.send_raw(std::string("\x83\x00", 2)); }, 1002,
         "The WebSocket frame contained an illegal opcode"},
        {"oversized message", [](Server& s) { s.send_oversized(); }, 1009,
         "The WebSocket message exceeded the locally configured limit"},
    };
    for (const auto& c : cases) {
        StdoutCapture capture;
        Rig rig(pki());
        auto& [server, events, client] = rig;
        ASSERT_TRUE(rig.open()) << c.name;
        c.act(server);
        ASSERT_TRUE(events.wait_closed(1, 10s)) << c.name;
        const auto out = capture.text();
        const auto reason = events.reasons[0];
        ASSERT_FALSE(reason.empty()) << c.name;
        if (c.reported) {
            EXPECT_EQ(reason, c.reported) << c.name;
        }
        // Every read failure ends as an I/O error in the read stage and prints one banner, under
        // the on_read title.
        EXPECT_EQ(describe(events.ends), std::vector<std::string>{"io_error in read"}) << c.name;
        EXPECT_EQ(count(out, BANNER), 1u) << c.name << out;
        EXPECT_NE(out.find("ERROR nuvrel::ipn::WebSocketClient::on_read()"), std::string::npos)
            << c.name << out;
        // The cause appears once in the whole output, and no OpenSSL error-stack text ("SSL
        // routines") may be printed.
        EXPECT_EQ(count(out, reason), 1u) << c.name << out;
        EXPECT_EQ(out.find("SSL routines"), std::string::npos) << c.name << out;
        // The server only fills in the record once the connection has ended. For dropped TCP the
        // client cannot send a close frame, so close_code stays empty.
        ASSERT_TRUE(
            server.wait_for([](const Records& r) { return r.size() == 1 && r[0].ended_flag; }, 5s))
            << c.name;
        EXPECT_EQ(server.connections()[0].close_code, c.close_code) << c.name;
    }
}

// Each case holds the attempt in one stage. The TCP case points the client at a port whose connect
// never completes. The others make the server stall before TLS or before the WebSocket upgrade.
TEST_F(ClientTest, DisconnectWinsInEveryStageOfConnecting)
{
    BlackholePort blackhole;
    const struct {
        const char* name;
        Fault fault;
        bool hang_tcp;
    } cases[] = {
        {"TCP connect", Fault::none, true},
        {"TLS handshake", Fault::stall_before_tls, false},
        {"WebSocket handshake", Fault::stall_before_websocket, false},
    };
    for (const auto& c : cases) {
        StdoutCapture capture;
        Server::Options options;
        options.fault = c.fault;
        Rig rig(pki(), options);
        auto& [server, events, client] = rig;
        if (c.hang_tcp)
            client.set_server_address(blackhole.url());
        client.connect();
        if (!c.hang_tcp) {
            // Waiting for the server's record of the connection makes the disconnect land in the
            // stalled stage rather than before TCP connects.
            ASSERT_TRUE(server.wait_for([](const Records& r) { return !r.empty(); }, 5s)) << c.name;
        }
        std::this_thread::sleep_for(200ms);
        const auto asked = std::chrono::steady_clock::now();
        client.disconnect("changed my mind");
        ASSERT_TRUE(events.wait_closed(1, 2s)) << c.name;
        // The disconnect must end the attempt within 1 s without waiting for a stage timeout. It
        // must end with the caller's reason, no opened event and no error banner.
        EXPECT_LE(std::chrono::steady_clock::now() - asked, 1s) << c.name;
        EXPECT_EQ(events.reasons[0], "changed my mind") << c.name;
        EXPECT_EQ(events.opened, 0) << c.name;
        EXPECT_TRUE(wait_status(client, WebSocketClient::DISCONNECTED)) << c.name;
        EXPECT_EQ(count(capture.text(), BANNER), 0u) << c.name << capture.text();
    }
}

// A disconnect() right after connect() ends the attempt with the reason given. Asked before
// the I/O thread runs, it wins over every stage of connecting: the attempt never opens. Asked
// once connect() has returned, the handshakes may already be done (the caller can be held
// that long on a busy machine, and loopback handshakes take a few milliseconds), so the
// attempt may open; it must then close all the same, as asked.
TEST_F(ClientTest, DisconnectRightAfterConnectEndsTheAttempt)
{
    // When true, io_thread_starter calls disconnect() inside connect(), before the I/O thread
    // exists; when false, disconnect() runs after connect() returns.
    for (const bool before_io_thread : {true, false}) {
        StdoutCapture capture;
        Rig rig(pki());
        auto& [server, events, client] = rig;
        int round = 0;
        // Odd rounds give the reason "now". Even rounds give an empty reason, which is reported as
        // "Normally closed by client".
        const auto reason_given = [&round] { return round % 2 ? "now" : ""; };
        if (before_io_thread)
            client.io_thread_starter = [&](std::function<void()> routine) {
                client.disconnect(reason_given());
                return std::thread(std::move(routine));
            };
        // Twenty rounds reuse one client, so each connect() follows a finished disconnect, and the
        // counts of closes and ends grow by exactly one per round.
        for (round = 1; round <= 20; ++round) {
            client.connect();
            if (!before_io_thread)
                client.disconnect(reason_given());
            ASSERT_TRUE(events.wait_closed(static_cast<std::size_t>(round)))
                << before_io_thread << round;
            ASSERT_TRUE(wait_status(client, WebSocketClient::DISCONNECTED))
                << before_io_thread << round;
            EXPECT_EQ(events.reasons.back(), round % 2 ? "now" : "Normally closed by client")
                << before_io_thread << round;
            ASSERT_EQ(events.ends.size(), static_cast<std::size_t>(round))
                << before_io_thread << round;
            EXPECT_EQ(describe(events.ends.back()), "client_stop in none")
                << before_io_thread << round;
            // After connect() returns, an attempt may already have opened, so opened can grow, but
            // never past the round count.
            EXPECT_LE(events.opened, round) << before_io_thread << round;
        }
        if (before_io_thread) {
            EXPECT_EQ(events.opened, 0);
        }
        EXPECT_EQ(count(capture.text(), BANNER), 0u) << before_io_thread << capture.text();
    }
}

// For an accepted upgrade and one declined with 429, upgrade_handler is called exactly once,
// before any opened event, with the status and headers.
TEST_F(ClientTest, TheOwnerSeesTheUpgradeAnswerAcceptedOrDeclined)
{
    for (const auto fault : {Fault::none, Fault::rate_limited}) {
        Server::Options options;
        options.fault = fault;
        Rig rig(pki(), options);
        auto& [server, events, client] = rig;
        std::vector<nuvrel::ipn::UpgradeResponse> answers;
        bool opened_first = false;
        // Recorded through events.update so that events.wait below sees it. opened_first notes
        // whether an opened event came before the answer.
        client.upgrade_handler = [&](WebSocketClient*, const nuvrel::ipn::UpgradeResponse& answer) {
            events.update([&] {
                answers.push_back(answer);
                opened_first = events.opened > 0;
            });
        };
        StdoutCapture capture;
        client.connect();
        ASSERT_TRUE(events.wait([&] { return !answers.empty(); }));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(opened_first);
        if (fault == Fault::none) {
            EXPECT_EQ(answers[0].status, 101);
            EXPECT_EQ(answers[0].header("upgrade"), "websocket");
            EXPECT_FALSE(answers[0].header("DATE").empty());
        } else {
            EXPECT_EQ(answers[0].status, 429);
            EXPECT_EQ(answers[0].header("Retry-After"), "30");
        }
        // A header the answer lacks reads as an empty string, in both the accepted and the
        // declined case.
        EXPECT_EQ(answers[0].header("X-Absent"), "");
    }
}
