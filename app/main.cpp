// bitmex-keepalive: holds one authenticated connection to the BitMEX realtime
// API and keeps it alive. The main thread supervises the client in passes of
// 250 ms: it connects whenever the client is disconnected and the reconnect policy
// allows, and otherwise sends "ping" every 5 s (ending a connection whose pong is
// overdue) and refreshes the dead man's switch when it is on. Every new connection
// is authenticated and subscribed by the on-open handler, on the client's I/O
// thread, which also hears and reports what the exchange answers. What one run keeps
// between the two, and the handlers themselves, belong to Keepalive (app/keepalive.hpp).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#include "app/check.hpp"
#include "app/keepalive.hpp"
#include "app/pacing/ping_schedule.hpp"
#include "app/service/command_line.hpp"
#include "app/service/settings.hpp"
#include "client/websocket_client.hpp"
#include "commons/exception.hpp"
#include "console/console.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto BITMEX_PING_INTERVAL = 5s;
constexpr int EXIT_BAD_SETTINGS = 2;

// Read once from the environment at start-up, never modified afterwards.
std::string BITMEX_API_ENDPOINT;
std::string BITMEX_API_KEY;
std::string BITMEX_API_SECRET;

} // namespace

nuvrel::ipn::WebSocketClient bitmex_client("");
PingSchedule bitmex_pings(BITMEX_PING_INTERVAL, PingSchedule::clock::now());

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");
std::atomic<bool> terminated{false};

void signal_callback_handler(int)
{
    terminated = true;
}

namespace {

// The settings from the environment, or std::nullopt after an error block for each bad one.
std::optional<BitmexSettings> load_settings()
{
    std::vector<SettingError> errors;
    auto settings = read_settings([](const char* name) { return std::getenv(name); }, errors);
    for (const auto& e : errors)
        nuvrel::console::error(e.problem, "ERROR invalid setting " + e.name);
    if (!errors.empty())
        return std::nullopt;
    for (const auto& w :
         credential_file_warnings([](const char* name) { return std::getenv(name); }))
        nuvrel::console::warning(w.problem, "WARNING unprotected " + w.name);
    return settings;
}

} // namespace

int main(int argc, char** argv)
{
    // The secret stays out of core dumps, and other processes of the same user cannot read it
    // through /proc/<pid>/environ or /proc/<pid>/mem.
    ::prctl(PR_SET_DUMPABLE, 0);

    const auto line = parse_command_line(argc, argv);
    if (line.action != CommandLine::run && line.action != CommandLine::check)
        return answer_command_line(line);

    std::signal(SIGINT, signal_callback_handler);
    std::signal(SIGTERM, signal_callback_handler);
    // A closed terminal stops the program like Ctrl-C: the exchange still gets a close frame.
    std::signal(SIGHUP, signal_callback_handler);
    // A reader of standard output that goes away must not end the program: the console
    // drops what it cannot write.
    std::signal(SIGPIPE, SIG_IGN);

    auto settings = load_settings();
    if (!settings)
        return EXIT_BAD_SETTINGS;
    if (line.action == CommandLine::check)
        return run_check(*settings, bitmex_client);
    BITMEX_API_ENDPOINT = settings->endpoint;
    BITMEX_API_KEY = settings->api_key;
    BITMEX_API_SECRET = std::move(settings->api_secret);

    Keepalive keepalive(*settings, {BITMEX_API_KEY, BITMEX_API_SECRET}, bitmex_pings);
    if (const auto problem = keepalive.open_ledger(); !problem.empty()) {
        nuvrel::console::error("BITMEX_CONNECTION_LEDGER \"" + *settings->connection_ledger +
                                   "\" cannot be used: " + problem,
                               "ERROR invalid setting BITMEX_CONNECTION_LEDGER");
        return EXIT_BAD_SETTINGS;
    }
    if (const auto problem = keepalive.serve_metrics(); !problem.empty()) {
        nuvrel::console::error("BITMEX_METRICS_ADDRESS \"" + *settings->metrics_address +
                                   "\" cannot be served: " + problem,
                               "ERROR invalid setting BITMEX_METRICS_ADDRESS");
        return EXIT_BAD_SETTINGS;
    }

    bitmex_client.verbose = false;
    bitmex_client.set_server_address(BITMEX_API_ENDPOINT);
    bitmex_client.set_proxy(settings->proxy);
    keepalive.attach(bitmex_client);

    // Ready as soon as the loop runs: a start never waits for the exchange.
    keepalive.ready();
    while (!terminated) {
        try {
            keepalive.pass();
        } catch (const std::exception& e) {
            nuvrel::console::exception(nuvrel::exception(e.what(), "main()"), "");
        }
        keepalive.report();
        std::this_thread::sleep_for(Keepalive::PASS_INTERVAL);
    }

    // Close the connection normally and let the I/O thread finish before the
    // client is destroyed with the other globals.
    keepalive.stop();
    return 0;
}
