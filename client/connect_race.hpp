#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace nuvrel::ipn {

// The race completes with an error text and a socket: no error and the connected socket, or
// the error that names every address tried with its own error ("[::1]:443 timed out;
// 127.0.0.1:443 connection refused") and a socket that is not open.
using ConnectRaceSignature = void(std::string error, boost::asio::ip::tcp::socket socket);
using ConnectRaceHandler = boost::asio::any_completion_handler<ConnectRaceSignature>;

void start_connect_race(boost::asio::any_io_executor executor,
                        std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                        std::chrono::steady_clock::duration limit, ConnectRaceHandler handler);

// The connect stage over the addresses of one host (Happy Eyeballs, RFC 8305), as AddressRace
// decides it: the families alternate, an attempt starts at once and the next one 250 ms later
// while the earlier ones still run (or at once when one fails), and the first to connect wins;
// the others are closed. It fails when every address has failed or `limit` has passed.
//
// The operation owns its sockets and its timer, all made on `executor`, where every step runs.
// A cancellation through the handler's cancellation slot (any type) closes every attempt and
// completes with the error "Operation canceled".
template <class CompletionToken>
auto async_connect_race(boost::asio::any_io_executor executor,
                        std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                        std::chrono::steady_clock::duration limit, CompletionToken&& token)
{
    return boost::asio::async_initiate<CompletionToken, ConnectRaceSignature>(
        [](ConnectRaceHandler handler, boost::asio::any_io_executor executor,
           std::vector<boost::asio::ip::tcp::endpoint> endpoints,
           std::chrono::steady_clock::duration limit) {
            start_connect_race(std::move(executor), std::move(endpoints), limit,
                               std::move(handler));
        },
        token, std::move(executor), std::move(endpoints), limit);
}

} // namespace nuvrel::ipn
