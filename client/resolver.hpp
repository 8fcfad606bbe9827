#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace nuvrel::ipn {

// Resolves host names to TCP endpoints without a thread: c-ares asks the name servers over
// sockets that wait on the executor, as any other socket of the event loop does. Unlike
// getaddrinfo, which Asio's own resolver runs on a thread of its own, a lookup can therefore
// always be abandoned: at its time limit, by cancel() or by the handler's cancellation slot,
// and when the resolver is destroyed. Nothing of it outlives the operation.
//
// Names are looked up in /etc/hosts and with the name servers of /etc/resolv.conf (its search
// domains and options included), in the order that the "hosts" line of /etc/nsswitch.conf
// gives; other NSS sources are not asked. The endpoints come in the resolver's order (RFC
// 6724: the addresses that this host can best reach first, IPv6 and IPv4 together).
//
// A name's IPv6 and IPv4 addresses are asked for apart (RFC 8305, section 3): once one family
// has its addresses, the other gets RESOLUTION_DELAY more, and the lookup goes on with what is in
// hand; at the time limit it goes on with any address in hand.
//
// A lookup fails with the errors of Asio's resolver: host_not_found for a name that does not
// exist, host_not_found_try_again when the name servers cannot be reached or fail,
// operation_aborted when cancelled, and timed_out when its time limit has passed with neither
// query answered. When one family's query was answered without an address and the other's went
// unanswered, the error, of unanswered_query_category(), names the unanswered query.
//
// Like Asio's I/O objects, a resolver is used from its executor, which must not run two of
// its handlers at once (a strand, or an event loop run by one thread).
const boost::system::error_category& unanswered_query_category();

class Resolver {
public:
    static constexpr auto RESOLUTION_DELAY = std::chrono::milliseconds(50);

    using executor_type = boost::asio::any_io_executor;
    using results_type = boost::asio::ip::tcp::resolver::results_type;
    using signature = void(boost::system::error_code, results_type);
    using duration = std::chrono::steady_clock::duration;

    // `name_servers`, when not empty, are asked instead of those of /etc/resolv.conf.
    explicit Resolver(executor_type executor,
                      std::vector<boost::asio::ip::udp::endpoint> name_servers = {});
    // Cancels the lookups in progress: their handlers get operation_aborted.
    ~Resolver();

    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    executor_type get_executor() const noexcept { return executor; }

    // Resolves `host` (a name, or an IPv4 or IPv6 address) and `service` (a port number or a
    // service name; empty: port 0) within `time_limit`. The handler is never called from
    // within this function.
    template <class ResolveToken>
    auto async_resolve(std::string host, std::string service, duration time_limit,
                       ResolveToken&& token)
    {
        return boost::asio::async_initiate<ResolveToken, signature>(
            [this](auto handler, std::string host, std::string service, duration limit) {
                start(std::move(host), std::move(service), limit, std::move(handler));
            },
            token, std::move(host), std::move(service), time_limit);
    }

    // Ends every lookup in progress with operation_aborted.
    void cancel();

private:
    class Lookup;

    void start(std::string host, std::string service, duration time_limit,
               boost::asio::any_completion_handler<signature> handler);

    executor_type executor;
    std::vector<boost::asio::ip::udp::endpoint> name_servers;
    std::vector<std::weak_ptr<Lookup>> lookups;
};

} // namespace nuvrel::ipn
