/*
 * Tests async_connect_race, which tries a list of TCP endpoints and completes exactly once. It
 * yields either an error string naming each address tried, or an empty error and the first socket
 * that connected. Each test passes loopback endpoints to the fixture's race(), which runs the
 * io_context until the handler fires and records the error, whether the socket is open, its peer
 * and the time taken. Refused ports come from free_loopback_port, a plain acceptor acts as a live
 * server, and BlackholePort gives a port whose connects hang.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/connect_race.hpp"
#include "standin/blackhole.hpp"
#include "tests/support/http_client.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using nuvrel::standin::BlackholePort;
using clock_type = std::chrono::steady_clock;

// The race over loopback addresses: ports that refuse, a listener, and a port whose connects
// hang (BlackholePort).
class ConnectRace : public ::testing::Test {
protected:
    struct Outcome {
        std::string error;
        bool open = false;
        tcp::endpoint peer;
        clock_type::duration took{};
    };

    // Runs a race over `endpoints` to its end, within a bound.
    Outcome race(std::vector<tcp::endpoint> endpoints, clock_type::duration limit = 10s,
                 net::cancellation_slot slot = {})
    {
        std::optional<Outcome> outcome;
        const auto start = clock_type::now();
        nuvrel::ipn::async_connect_race(
            ioc.get_executor(), std::move(endpoints), limit,
            net::bind_cancellation_slot(slot, [&](std::string error, tcp::socket socket) {
                // The error_code overload of remote_endpoint is used because the socket is closed
                // whenever the race fails.
                boost::system::error_code ignored;
                outcome = Outcome{std::move(error), socket.is_open(),
                                  socket.remote_endpoint(ignored), clock_type::now() - start};
            }));
        // Nothing completes within the initiating function.
        EXPECT_FALSE(outcome);
        // run_for caps a race that never ends. restart() lets the same io_context run again, as
        // the later poll() needs.
        ioc.run_for(15s);
        ioc.restart();
        EXPECT_TRUE(outcome) << "the race did not end";
        return outcome.value_or(Outcome{"did not end", false, {}, {}});
    }

    static tcp::endpoint endpoint(const std::string& address, unsigned short port)
    {
        return {net::ip::make_address(address), port};
    }

    // The port of a BlackholePort, from its URL "wss://127.0.0.1:PORT/realtime".
    static unsigned short port_of(const BlackholePort& blackhole)
    {
        const auto url = blackhole.url();
        const auto colon = url.rfind(':');
        return static_cast<unsigned short>(std::stoi(url.substr(colon + 1)));
    }

    net::io_context ioc;
};

TEST_F(ConnectRace, NamesEveryAddressWithItsOwnErrorInTheOrderTried)
{
    const auto port = nuvrel::testing::free_loopback_port();
    // IPv4 first, as the resolver gave it, then the families alternate.
    const auto outcome =
        race({endpoint("127.0.0.1", port), endpoint("127.0.0.2", port), endpoint("::1", port)});
    const auto p = std::to_string(port);
    EXPECT_EQ(outcome.error, "127.0.0.1:" + p + " connection refused; [::1]:" + p +
                                 " connection refused; 127.0.0.2:" + p + " connection refused");
    EXPECT_FALSE(outcome.open);
    EXPECT_LT(outcome.took, 2s);
}

TEST_F(ConnectRace, CompletesWithTheConnectedSocket)
{
    tcp::acceptor listener(ioc, endpoint("127.0.0.1", 0));
    const auto refused = nuvrel::testing::free_loopback_port("::1");
    // The refused ::1 address comes first; the IPv4 listener still wins and becomes the peer.
    const auto outcome = race({endpoint("::1", refused), listener.local_endpoint()});
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.open);
    EXPECT_EQ(outcome.peer, listener.local_endpoint());
}

// A dead first address (its SYNs dropped) costs one stagger of 250 ms, and loses.
TEST_F(ConnectRace, ADeadAddressCostsAStagger)
{
    BlackholePort dead("::1");
    tcp::acceptor listener(ioc, endpoint("127.0.0.1", 0));
    const auto outcome = race({endpoint("::1", port_of(dead)), listener.local_endpoint()});
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.peer, listener.local_endpoint());
    // The dead address costs at least one 250 ms stagger before the second attempt starts.
    EXPECT_GE(outcome.took, 250ms);
    EXPECT_LT(outcome.took, 2s);
}

TEST_F(ConnectRace, EndsAtItsLimitWithTheAttemptsStillRunningTimedOut)
{
    BlackholePort dead;
    const auto refused = nuvrel::testing::free_loopback_port("::1");
    const auto outcome =
        race({endpoint("127.0.0.1", port_of(dead)), endpoint("::1", refused)}, 500ms);
    EXPECT_EQ(outcome.error, "127.0.0.1:" + std::to_string(port_of(dead)) + " timed out; [::1]:" +
                                 std::to_string(refused) + " connection refused");
    EXPECT_FALSE(outcome.open);
    EXPECT_GE(outcome.took, 500ms);
    EXPECT_LT(outcome.took, 3s);
}

TEST_F(ConnectRace, WithoutAnAddressFailsAtOnce)
{
    const auto outcome = race({});
    EXPECT_EQ(outcome.error, "no address to connect to");
    EXPECT_FALSE(outcome.open);
}

// A cancellation ends the race at once and leaves nothing running.
TEST_F(ConnectRace, ACancellationClosesEveryAttempt)
{
    BlackholePort dead;
    net::cancellation_signal cancel;
    net::steady_timer soon(ioc, 100ms);
    soon.async_wait(
        [&](boost::system::error_code) { cancel.emit(net::cancellation_type::terminal); });
    const auto outcome = race({endpoint("127.0.0.1", port_of(dead))}, 10s, cancel.slot());
    EXPECT_EQ(outcome.error, "Operation canceled");
    EXPECT_FALSE(outcome.open);
    EXPECT_LT(outcome.took, 2s);
    // Nothing of the race is left to run.
    EXPECT_EQ(ioc.poll(), 0u);
}

} // namespace
