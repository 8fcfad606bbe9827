// bitmex-keepalive: holds one authenticated connection to the BitMEX realtime
// API and keeps it alive. The main thread supervises the client in passes of
// 250 ms: it connects whenever the client is disconnected and otherwise sends
// "ping" every 5 s. Every new connection is authenticated and subscribed by the
// on-open handler, on the client's I/O thread.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.hpp"
#include "app/signing.hpp"
#include "client/websocket_client.hpp"
#include "commons/exception.hpp"
#include "console/console.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto BITMEX_PING_INTERVAL = 5s;
constexpr auto BITMEX_PASS_INTERVAL = 250ms;
constexpr auto BITMEX_AUTH_EXPIRY = 60s;
// How long a stop waits for the close handshake before it ends the loop itself.
constexpr auto BITMEX_CLOSE_GRACE = 1000ms;
constexpr int EXIT_BAD_SETTINGS = 2;

// Read once from the environment at start-up, never modified afterwards.
std::string BITMEX_API_ENDPOINT;
std::string BITMEX_API_KEY;
std::string BITMEX_API_SECRET;

} // namespace

nuvrel::ipn::WebSocketClient bitmex_client("");
nuvrel::commons::wall_time next_bitmex_ping_ts =
    std::chrono::system_clock::now() + BITMEX_PING_INTERVAL;

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");
std::atomic<bool> terminated{false};

void signal_callback_handler(int)
{
    terminated = true;
}

namespace {

// Authenticates the new connection and subscribes to the index; both requests
// are written after the handler returns, in this order.
const auto on_open = [](nuvrel::ipn::WebSocketClient* client) {
    nuvrel::console::log("WebSocket connection to Bitmex API server is opened");
    const nuvrel::commons::wall_time expires = std::chrono::system_clock::now() + BITMEX_AUTH_EXPIRY;
    const auto signature = bitmex_get_sign(BITMEX_API_SECRET, "GET", "/realtime", expires, "");

    const nlohmann::json auth = {
        {"op", "authKeyExpires"},
        {"args", nlohmann::json::array({BITMEX_API_KEY, bitmex_expiry_seconds(expires), signature})},
    };
    client->send(auth.dump());

    const nlohmann::json subscribe = {
        {"op", "subscribe"},
        {"args", nlohmann::json::array({"instrument:.BXBT"})},
    };
    client->send(subscribe.dump());
};

// The program acts on nothing the exchange sends.
const auto on_message = [](nuvrel::ipn::WebSocketClient*, const std::string&) {};

const auto on_close = [](nuvrel::ipn::WebSocketClient*, const std::string& reason) {
    nuvrel::console::log("WebSocket connection to Bitmex API server is closed with reason: " +
                         reason);
};

bool load_settings()
{
    std::vector<SettingError> errors;
    const auto settings = read_settings([](const char* name) { return std::getenv(name); }, errors);
    for (const auto& e : errors)
        nuvrel::console::error(e.problem, "ERROR invalid setting " + e.name);
    if (!errors.empty())
        return false;
    BITMEX_API_ENDPOINT = settings.endpoint;
    BITMEX_API_KEY = settings.api_key;
    BITMEX_API_SECRET = settings.api_secret;
    return true;
}

void supervise_once()
{
    if (bitmex_client.is_disconnected()) {
        bitmex_client.connect();
        return;
    }
    if (std::chrono::system_clock::now() >= next_bitmex_ping_ts) {
        bitmex_client.send(std::string("ping"));
        next_bitmex_ping_ts = std::chrono::system_clock::now() + BITMEX_PING_INTERVAL;
    }
}

} // namespace

int main(int, char**)
{
    std::signal(SIGINT, signal_callback_handler);
    std::signal(SIGTERM, signal_callback_handler);

    if (!load_settings())
        return EXIT_BAD_SETTINGS;

    bitmex_client.verbose = false;
    bitmex_client.set_server_address(BITMEX_API_ENDPOINT);
    bitmex_client.open_handler = on_open;
    bitmex_client.message_handler = on_message;
    bitmex_client.close_handler = on_close;

    while (!terminated) {
        try {
            supervise_once();
        } catch (const std::exception& e) {
            nuvrel::console::exception(nuvrel::exception(e.what(), "main()"), "");
        }
        std::this_thread::sleep_for(BITMEX_PASS_INTERVAL);
    }

    // Close the connection normally and let the I/O thread finish before the
    // client is destroyed with the other globals.
    bitmex_client.shutdown(BITMEX_CLOSE_GRACE);
    return 0;
}
