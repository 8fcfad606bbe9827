// One run's state and handlers (Keepalive) in this process, against the stand-in exchange, with
// the supervision passes driven by the test as main() drives them; the client's handlers can be
// slowed down to widen the windows between its threads.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/keepalive.hpp"
#include "client/websocket_client.hpp"
#include "standin/exchange.hpp"
#include "tests/support/ca_fixture.hpp"
#include "tests/support/metrics_scrape.hpp"
#include "tests/support/occurrences.hpp"
#include "tests/support/stdout_capture.hpp"

using namespace std::chrono_literals;
using nuvrel::testing::count;
using nuvrel::testing::unwrapped;
using Clock = std::chrono::steady_clock;

namespace {

const std::string KEY = "KeepaliveKey0123456789ab";
const std::string SECRET = "KeepaliveSecret-0123456789_abcdefghijklmnopqrstu";

constexpr char OPENED[] = "WebSocket connection to Bitmex API server is opened";
constexpr char CLOSED[] = "WebSocket connection to Bitmex API server is closed with reason: ";
constexpr char ANNOUNCED[] = "Next connection attempt in ";

class KeepaliveRun : public nuvrel::testing::CaTest {};

} // namespace

// The client shows DISCONNECTED before it runs the ended attempt's handlers. A pass in that
// window must neither start the next attempt (which forgets why the program ended the last one)
// nor announce it before the end is told. The end handler here takes 600 ms, longer than two
// passes and than the first backoffs.
TEST_F(KeepaliveRun, AnEndIsCountedAndToldBeforeTheNextAttemptIsAnnounced)
{
    // Every feed stops after its partial: the program ends each connection as stale, after 1 s,
    // then 2 s.
    nuvrel::standin::Exchange::Options options;
    options.api_key = KEY;
    options.api_secret = SECRET;
    options.close_every = 0ms;
    options.log = false;
    options.updates_per_connection = 0;
    nuvrel::standin::Exchange exchange(pki(), options);
    MetricsEndpoint metrics;
    BitmexSettings settings;
    settings.endpoint = exchange.url();
    settings.stale_after = 1s;
    settings.metrics_address = metrics.address();

    nuvrel::testing::StdoutCapture output;
    nuvrel::ipn::WebSocketClient client(settings.endpoint);
    client.verbose = false;
    PingSchedule pings(5s, PingSchedule::clock::now());
    Keepalive keepalive(settings, {KEY, SECRET}, pings);
    ASSERT_EQ(keepalive.serve_metrics(), "");
    keepalive.attach(client);
    client.end_handler = [told = client.end_handler](nuvrel::ipn::WebSocketClient* ended,
                                                     const nuvrel::ipn::ConnectionEnd& end) {
        std::this_thread::sleep_for(600ms);
        told(ended, end);
    };

    const auto deadline = Clock::now() + 20s;
    while ((count(output.text(), CLOSED) < 2 || count(output.text(), ANNOUNCED) < 1) &&
           Clock::now() < deadline) {
        keepalive.pass();
        std::this_thread::sleep_for(Keepalive::PASS_INTERVAL);
    }
    const auto scrape = metrics.scrape();
    keepalive.stop();

    const auto text = unwrapped(output.text());
    ASSERT_GE(count(text, CLOSED), 2u) << text;
    EXPECT_NE(text.find(std::string(CLOSED) + "No data on instrument:.BXBT for 1 second\033"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(CLOSED) + "No data on instrument:.BXBT for 2 seconds\033"),
              std::string::npos)
        << text;
    // The second end waits 0.4 s or more: it is announced, after its closed line.
    EXPECT_GE(count(text, ANNOUNCED), 1u) << text;
    std::istringstream lines(text);
    bool open = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(OPENED) != std::string::npos)
            open = true;
        else if (line.find(CLOSED) != std::string::npos)
            open = false;
        else if (line.find(ANNOUNCED) != std::string::npos) {
            EXPECT_FALSE(open) << "announced before the closed line: " << text;
        }
    }

    expect_valid(scrape, "after two stale feeds");
    EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"stale_feed\"}"), 2) << scrape;
    EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"client_stop\"}"), 0) << scrape;
}
