#include "client/connect_race.hpp"

#include <memory>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/address_race.hpp"
#include "client/proxy.hpp"

namespace nuvrel::ipn {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// One race: its attempts, its decisions and one timer for its next start or its time limit.
// Every handler holds it; it ends when the last of them has run.
class Race : public std::enable_shared_from_this<Race> {
public:
    Race(net::any_io_executor executor, const std::vector<tcp::endpoint>& endpoints,
         AddressRace::clock::duration limit, ConnectRaceHandler handler)
        : executor(executor)
        , timer(executor)
        , handler(std::move(handler))
        , work(net::prefer(net::get_associated_executor(this->handler, executor),
                           net::execution::outstanding_work.tracked))
    {
        std::vector<bool> is_v6;
        for (const auto& endpoint : endpoints)
            is_v6.push_back(endpoint.address().is_v6());
        std::vector<std::string> shown;
        for (const auto index : interleaved_order(is_v6)) {
            candidates.push_back(endpoints[index]);
            shown.push_back(host_and_port(endpoints[index].address().to_string(),
                                          std::to_string(endpoints[index].port())));
        }
        attempts.resize(candidates.size());
        race.emplace(std::move(shown), AddressRace::clock::now(), limit);
    }

    // The first step runs on the executor, never within the initiating function.
    void start()
    {
        if (auto slot = net::get_associated_cancellation_slot(handler); slot.is_connected())
            slot.assign([weak = weak_from_this()](net::cancellation_type) {
                if (auto self = weak.lock())
                    self->cancel();
            });
        net::post(executor, [self = shared_from_this()] { self->on_timer({}); });
    }

private:
    // Starts the attempts that are due, and ends the race once it is decided.
    void advance()
    {
        const auto now = AddressRace::clock::now();
        while (const auto index = race->due(now)) {
            auto& socket = attempts[*index].emplace(executor);
            socket.async_connect(candidates[*index],
                                 [self = shared_from_this(), index = *index](error_code ec) {
                                     self->on_attempt(index, ec);
                                 });
        }
        if (race->over(now))
            return finish();
        timer.expires_at(race->wake_at());
        timer.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
    }

    // Also the end of a wait that advance() replaced by a new one: that one comes later.
    void on_timer(error_code ec)
    {
        if (decided)
            return;
        if (cancelled)
            return finish();
        if (!ec)
            advance();
    }

    void on_attempt(std::size_t index, error_code ec)
    {
        if (decided)
            return;
        if (cancelled)
            return finish();
        if (ec) {
            race->failed(index, ec.message());
            attempts[index].reset();
            return advance();
        }
        race->connected(index);
        finish();
    }

    // Closes every attempt; the handlers still pending finish the race.
    void cancel()
    {
        cancelled = true;
        timer.cancel();
        for (auto& attempt : attempts)
            if (attempt) {
                error_code ignored;
                attempt->close(ignored);
            }
    }

    // The losers are closed; the winner's socket goes to the handler.
    void finish()
    {
        decided = true;
        timer.cancel();
        for (const auto index : race->running()) {
            error_code ignored;
            attempts[index]->close(ignored);
        }
        if (cancelled)
            return complete(error_code(net::error::operation_aborted).message(),
                            tcp::socket(executor));
        if (const auto winner = race->winner())
            return complete({}, std::move(*attempts[*winner]));
        complete(race->error_text(), tcp::socket(executor));
    }

    void complete(std::string error, tcp::socket socket)
    {
        if (auto slot = net::get_associated_cancellation_slot(handler); slot.is_connected())
            slot.clear();
        const auto handler_executor = net::get_associated_executor(handler, executor);
        net::dispatch(handler_executor, [handler = std::move(handler), error = std::move(error),
                                         socket = std::move(socket)]() mutable {
            std::move(handler)(std::move(error), std::move(socket));
        });
        work = {};
    }

    net::any_io_executor executor;
    std::vector<tcp::endpoint> candidates;
    std::vector<std::optional<tcp::socket>> attempts;
    std::optional<AddressRace> race;
    net::steady_timer timer;
    ConnectRaceHandler handler;
    // The handler's executor has work until the handler runs.
    net::any_completion_executor work;
    bool decided = false;
    bool cancelled = false;
};

} // namespace

void start_connect_race(net::any_io_executor executor, std::vector<tcp::endpoint> endpoints,
                        std::chrono::steady_clock::duration limit, ConnectRaceHandler handler)
{
    std::make_shared<Race>(std::move(executor), endpoints, limit, std::move(handler))->start();
}

} // namespace nuvrel::ipn
