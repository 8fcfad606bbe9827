// The I/O thread's heartbeat, which the program's systemd watchdog depends on.

#include "tests/support/client_harness.hpp"

#include <atomic>
#include <thread>

using namespace nuvrel::testing;
using Clock = std::chrono::steady_clock;

namespace {

// How old the heartbeat is now; a huge age when there is none.
Clock::duration age(const WebSocketClient& client)
{
    const auto beat = client.io_heartbeat();
    return beat ? Clock::now() - *beat : Clock::duration::max();
}

} // namespace

TEST_F(ClientTest, HeartbeatAgesOnlyWhileAHandlerBlocksTheIoThread)
{
    Rig rig(pki());
    auto& [server, events, client] = rig;
    EXPECT_EQ(client.io_heartbeat(), std::nullopt); // no I/O thread yet

    std::atomic<bool> blocking{false};
    client.message_handler = [&](WebSocketClient*, const std::string& text) {
        if (text == "block")
            while (blocking)
                std::this_thread::sleep_for(10ms);
        events.update([&] { events.messages.push_back(text); });
    };
    client.connect();
    ASSERT_TRUE(events.wait_opened());

    // Running freely, it beats every second.
    for (int sample = 0; sample < 10; ++sample) {
        EXPECT_LT(age(client), 1500ms);
        std::this_thread::sleep_for(200ms);
    }

    blocking = true;
    server.send_text("block");
    std::this_thread::sleep_for(2500ms);
    EXPECT_GE(age(client), 1500ms);
    blocking = false;
    ASSERT_TRUE(events.wait([&] { return events.messages.size() == 1; }));
    const auto deadline = Clock::now() + 2s;
    while (age(client) >= 1s && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_LT(age(client), 1s);

    client.shutdown();
    EXPECT_EQ(client.io_heartbeat(), std::nullopt);
}

// The attempt beats from its start, before the connection opens.
TEST_F(ClientTest, HeartbeatRunsWhileConnecting)
{
    Rig rig(pki(), {.fault = nuvrel::standin::Fault::stall_before_tls});
    auto& [server, events, client] = rig;
    client.connect();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(client.get_status(), WebSocketClient::CONNECTING);
    EXPECT_LT(age(client), 1500ms);
    client.shutdown();
}
