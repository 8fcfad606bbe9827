#include "client/resolver.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nuvrel::ipn {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

namespace {

// c-ares is set up once, when the program is loaded: its set-up must not run while other
// threads use the library.
[[maybe_unused]] const int LIBRARY_READY = ::ares_library_init(ARES_LIB_INIT_ALL);

const char* ares_category_name = "c-ares";

// The errors that c-ares reports beyond those that Asio's resolver names.
class AresCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return ares_category_name; }
    std::string message(int status) const override { return ::ares_strerror(status); }
};

const AresCategory ares_category;

// A lookup that ran out of time with one family's query answered and the other's not.
class UnansweredQueryCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "unanswered query"; }
    std::string message(int query) const override
    {
        return std::string("No answer to the ") + (query == 1 ? "A" : "AAAA") +
               " query from the name servers";
    }
};

// A failed lookup as Asio's resolver reports it (getaddrinfo's errors), so that a name that
// does not exist reads the same whichever resolver looked for it.
error_code lookup_error(int status)
{
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
        return net::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_EOF:
        return net::error::host_not_found_try_again;
    case ARES_ESERVICE:
        return net::error::service_not_found;
    case ARES_EBADFAMILY:
        return net::error::address_family_not_supported;
    case ARES_ENOMEM:
        return net::error::no_memory;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
        return net::error::operation_aborted;
    default:
        return {status, ares_category};
    }
}

// "127.0.0.1:53,[::1]:5353", as ares_set_servers_ports_csv takes them.
std::string server_list(const std::vector<net::ip::udp::endpoint>& servers)
{
    std::string list;
    for (const auto& server : servers) {
        if (!list.empty())
            list += ',';
        const auto address = server.address().to_string();
        list += server.address().is_v6() ? "[" + address + "]" : address;
        list += ':' + std::to_string(server.port());
    }
    return list;
}

} // namespace

const boost::system::error_category& unanswered_query_category()
{
    static const UnansweredQueryCategory category;
    return category;
}

// One lookup on a c-ares channel of its own, so that cancelling it ends nothing else. The
// channel's sockets are watched through descriptors on the executor that do not own them
// (c-ares opens and closes them), and one timer wakes c-ares for its retransmissions.
//
// The lookup is kept alive by its pending waits: the time limit's wait lasts until the answer
// is in, and then the posted completion takes over.
class Resolver::Lookup : public std::enable_shared_from_this<Lookup> {
public:
    Lookup(executor_type executor, net::any_completion_handler<signature> handler)
        : executor(executor)
        , handler(std::move(handler))
        , work(net::prefer(net::get_associated_executor(this->handler, executor),
                           net::execution::outstanding_work.tracked))
        , deadline(executor)
        , retry_timer(executor)
        , resolution_delay(executor)
    {}

    ~Lookup()
    {
        // Only when the event loop is destroyed with the lookup in progress: c-ares then
        // reports the destruction, which nobody is left to hear.
        destroyed = true;
        close_channel();
    }

    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    void start(const std::string& host, const std::string& service, duration time_limit,
               const std::vector<net::ip::udp::endpoint>& name_servers)
    {
        if (auto the_slot = net::get_associated_cancellation_slot(handler);
            the_slot.is_connected()) {
            slot = the_slot;
            slot.assign([weak = weak_from_this()](net::cancellation_type) {
                if (auto self = weak.lock())
                    self->cancel(net::error::operation_aborted);
            });
        }

        ares_options options{};
        options.sock_state_cb = &Lookup::on_socket_state;
        options.sock_state_cb_data = this;
        ares_channel opened = nullptr;
        int status = ::ares_init_options(&opened, &options, ARES_OPT_SOCK_STATE_CB);
        if (status == ARES_SUCCESS) {
            channel = opened;
            if (!name_servers.empty())
                status = ::ares_set_servers_ports_csv(channel, server_list(name_servers).c_str());
        }
        if (status != ARES_SUCCESS)
            return answered(lookup_error(status), {});

        deadline.expires_after(time_limit);
        deadline.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec)
                self->expire();
        });

        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // A port number needs no look-up in the services database.
        if (!service.empty() && std::all_of(service.begin(), service.end(),
                                            [](char c) { return c >= '0' && c <= '9'; }))
            hints.ai_flags |= ARES_AI_NUMERICSERV;
        // An address stands for itself. Asked for either family, c-ares would look an IPv4
        // address up in the hosts file and with the name servers first.
        error_code not_an_address;
        if (const auto address = net::ip::make_address(host, not_an_address); !not_an_address) {
            hints.ai_family = address.is_v6() ? AF_INET6 : AF_INET;
            hints.ai_flags |= ARES_AI_NUMERICHOST;
        }
        this->host = host;
        this->service = service;
        // A name's two families are asked apart, so that one that goes unanswered does not
        // hold back the other's addresses; a name of the hosts file is answered from it, with
        // the families it lists there.
        queries[0].family = hints.ai_family;
        if (hints.ai_family == AF_UNSPEC && !in_hosts_file(host)) {
            queries[0].family = AF_INET6;
            queries[1].family = AF_INET;
            queries[1].asked = true;
        }
        queries[0].asked = true;
        for (auto& query : queries) {
            query.owner = this;
            query.pending = query.asked;
        }
        for (auto& query : queries) {
            if (!query.pending || done)
                continue;
            hints.ai_family = query.family;
            // May answer at once: from /etc/hosts, or for an address.
            ::ares_getaddrinfo(channel, host.c_str(), service.empty() ? nullptr : service.c_str(),
                               &hints, &Lookup::on_addrinfo, &query);
        }
        arm_retry_timer();
    }

    // Ends the lookup, unless it has its answer already, with `why` for its error: at the time
    // limit with the addresses in hand, if any. Whatever c-ares still owes is given up, so the
    // handler is called even when an answer was lost on its way.
    void cancel(error_code why)
    {
        if (done || !channel)
            return;
        cancelled_with = why;
        ::ares_cancel(channel); // answers ARES_ECANCELLED at once for each query in progress
        // An end that cannot be posted now is left to the time limit.
        try {
            settle(true);
        } catch (...) {
        }
    }

private:
    // The time limit: the lookup ends now, whatever became of its answers.
    void expire()
    {
        if (!cancelled_with)
            cancel(net::error::timed_out);
        if (done)
            return;
        // Not even the end could be posted: outside c-ares, the handler may be called from here.
        done = true;
        result_error = cancelled_with ? cancelled_with : net::error::timed_out;
        retry_timer.cancel();
        resolution_delay.cancel();
        complete();
    }

    struct Socket {
        explicit Socket(const executor_type& executor) : descriptor(executor) {}
        net::posix::stream_descriptor descriptor;
        bool readable = false; // what c-ares wants to hear of
        bool writable = false;
        bool reading = false; // the waits in progress
        bool writing = false;
        bool closed = false; // c-ares has closed it
    };
    using Wait = net::posix::stream_descriptor::wait_type;

    // The lookup of one family's addresses.
    struct Query {
        Lookup* owner = nullptr;
        bool asked = false;
        int family = AF_UNSPEC;
        bool pending = false;
        int status = ARES_SUCCESS;
        std::vector<tcp::endpoint> endpoints;
    };

    // c-ares calls back from its C code, which an exception must not cross: an answer that
    // cannot be taken (no memory) counts as that query's failure, and the time limit ends the
    // lookup should even that fail.
    static void on_addrinfo(void* arg, int status, int, ares_addrinfo* result) noexcept
    {
        const std::unique_ptr<ares_addrinfo, decltype(&::ares_freeaddrinfo)> owned(
            result, &::ares_freeaddrinfo);
        auto& query = *static_cast<Query*>(arg);
        try {
            query.owner->take_answer(query, status, owned.get());
        } catch (...) {
            query.pending = false;
            query.status = ARES_ENOMEM;
            query.endpoints.clear();
            try {
                query.owner->settle(false);
            } catch (...) {
            }
        }
    }

    void take_answer(Query& query, int status, const ares_addrinfo* result)
    {
        query.pending = false;
        query.status = status;
        if (status == ARES_SUCCESS)
            for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
                if (node->ai_family != AF_INET && node->ai_family != AF_INET6)
                    continue;
                tcp::endpoint endpoint;
                std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
                endpoint.resize(node->ai_addrlen);
                query.endpoints.push_back(endpoint);
            }
        settle(false);
    }

    bool in_hosts_file(const std::string& name) const
    {
        for (const int family : {AF_INET, AF_INET6}) {
            hostent* found = nullptr;
            if (::ares_gethostbyname_file(channel, name.c_str(), family, &found) == ARES_SUCCESS) {
                ::ares_free_hostent(found);
                return true;
            }
        }
        return false;
    }

    bool in_hand() const
    {
        return std::any_of(std::begin(queries), std::end(queries),
                           [](const Query& q) { return !q.endpoints.empty(); });
    }

    // Decides what the answers so far come to (RFC 8305, section 3): every query over, or
    // `now` (the time limit, the resolution delay): the addresses in hand, or the failure. One
    // family's addresses wait RESOLUTION_DELAY for the other's.
    void settle(bool now)
    {
        if (done || destroyed)
            return;
        const bool over = std::none_of(std::begin(queries), std::end(queries),
                                       [](const Query& q) { return q.pending; });
        if (!over && !now) {
            if (in_hand() && !delaying) {
                delaying = true;
                resolution_delay.expires_after(RESOLUTION_DELAY);
                resolution_delay.async_wait([self = shared_from_this()](error_code ec) {
                    if (ec)
                        return;
                    // An end that cannot be posted now is left to the time limit.
                    try {
                        self->settle(true);
                    } catch (...) {
                    }
                });
            }
            return;
        }
        if (in_hand() && cancelled_with != net::error::operation_aborted) {
            std::vector<tcp::endpoint> endpoints;
            for (const auto& query : queries)
                endpoints.insert(endpoints.end(), query.endpoints.begin(), query.endpoints.end());
            order(endpoints);
            return answered(
                {}, results_type::create(endpoints.begin(), endpoints.end(), host, service));
        }
        answered(failure(), {});
    }

    // Why no address came: cancelled, a query that went unanswered, or the name servers' word.
    error_code failure() const
    {
        if (cancelled_with == net::error::operation_aborted)
            return cancelled_with;
        const Query* unanswered = nullptr;
        int unanswered_count = 0;
        for (const auto& query : queries)
            if (query.asked && (query.pending || query.status == ARES_ECANCELLED ||
                                query.status == ARES_ETIMEOUT)) {
                unanswered = &query;
                ++unanswered_count;
            }
        if (cancelled_with && unanswered_count == 1 && queries[1].asked)
            return {unanswered->family == AF_INET ? 1 : 2, unanswered_query_category()};
        if (cancelled_with)
            return cancelled_with;
        // The one that says most: a failure of the name servers before "no such name".
        error_code worst = net::error::host_not_found;
        for (const auto& query : queries)
            if (query.asked && query.status != ARES_SUCCESS &&
                lookup_error(query.status) != net::error::host_not_found)
                worst = lookup_error(query.status);
        return worst;
    }

    // The addresses in the order c-ares gives them for one family; of two families, the one
    // this host can reach first, IPv6 when it can (RFC 6724's precedence).
    static void order(std::vector<tcp::endpoint>& endpoints)
    {
        if (endpoints.empty() || !endpoints.front().address().is_v6() ||
            std::all_of(endpoints.begin(), endpoints.end(),
                        [](const tcp::endpoint& e) { return e.address().is_v6(); }))
            return;
        if (!reachable(endpoints.front()))
            std::stable_partition(endpoints.begin(), endpoints.end(),
                                  [](const tcp::endpoint& e) { return e.address().is_v4(); });
    }

    // Whether this host has a route to `endpoint`: a UDP socket can be connected to it, which
    // sends nothing.
    static bool reachable(const tcp::endpoint& endpoint)
    {
        const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return false;
        const bool connected = ::connect(probe, endpoint.data(), endpoint.size()) == 0;
        ::close(probe);
        return connected;
    }

    // The answer is in (or the lookup has ended): the channel is closed and the handler
    // called once the c-ares call that gave it has returned.
    void answered(error_code ec, results_type results)
    {
        if (done)
            return;
        // Posted first: should that fail, nothing has changed and the time limit still runs.
        if (!destroyed)
            net::post(executor, [self = shared_from_this()] { self->complete(); });
        done = true;
        result_error = ec;
        if (!result_error)
            this->results = std::move(results);
        deadline.cancel();
        retry_timer.cancel();
        resolution_delay.cancel();
    }

    void complete()
    {
        close_channel();
        if (slot.is_connected())
            slot.clear();
        net::dispatch(work, [handler = std::move(handler), ec = result_error,
                             results = std::move(results)]() mutable {
            std::move(handler)(ec, std::move(results));
        });
        work = {};
    }

    void close_channel()
    {
        if (auto* closing = std::exchange(channel, nullptr))
            ::ares_destroy(closing); // closes its sockets, each through on_socket_state
    }

    // c-ares opens, watches and closes its sockets through this.
    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) noexcept
    {
        // A socket that cannot be watched (no memory) leaves the lookup to its time limit.
        try {
            static_cast<Lookup*>(data)->socket_state(fd, readable, writable);
        } catch (...) {
        }
    }

    void socket_state(ares_socket_t fd, int readable, int writable)
    {
        auto found = sockets.find(fd);
        if (!readable && !writable) {
            // Closing: the descriptor lets go of the socket, and its waits end.
            if (found != sockets.end()) {
                found->second->closed = true;
                found->second->descriptor.release();
                sockets.erase(found);
            }
            return;
        }
        if (found == sockets.end()) {
            auto socket = std::make_shared<Socket>(executor);
            error_code ec;
            socket->descriptor.assign(fd, ec);
            // A socket the event loop cannot watch leaves the lookup to its time limit.
            if (ec)
                return;
            found = sockets.emplace(fd, std::move(socket)).first;
        }
        found->second->readable = readable != 0;
        found->second->writable = writable != 0;
        watch(found->second);
    }

    void watch(const std::shared_ptr<Socket>& socket)
    {
        if (socket->readable && !socket->reading)
            wait(socket, Wait::wait_read);
        if (socket->writable && !socket->writing)
            wait(socket, Wait::wait_write);
    }

    void wait(const std::shared_ptr<Socket>& socket, Wait what)
    {
        (what == Wait::wait_read ? socket->reading : socket->writing) = true;
        socket->descriptor.async_wait(what,
                                      [self = shared_from_this(), socket, what](error_code ec) {
                                          self->on_ready(socket, what, ec);
                                      });
    }

    void on_ready(const std::shared_ptr<Socket>& socket, Wait what, error_code ec)
    {
        const bool reading = what == Wait::wait_read;
        (reading ? socket->reading : socket->writing) = false;
        if (ec || socket->closed || done)
            return;
        if (reading ? socket->readable : socket->writable) {
            const auto fd = socket->descriptor.native_handle();
            ::ares_process_fd(channel, reading ? fd : ARES_SOCKET_BAD,
                              reading ? ARES_SOCKET_BAD : fd);
        }
        if (done)
            return;
        if (!socket->closed)
            watch(socket);
        arm_retry_timer();
    }

    // Wakes c-ares when its next query times out, to send it again or to the next server.
    void arm_retry_timer()
    {
        timeval next{};
        if (done || ::ares_timeout(channel, nullptr, &next) == nullptr)
            return;
        retry_timer.expires_after(std::chrono::seconds(next.tv_sec) +
                                  std::chrono::microseconds(next.tv_usec));
        retry_timer.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->done)
                return;
            ::ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->arm_retry_timer();
        });
    }

    executor_type executor;
    net::any_completion_handler<signature> handler;
    // Keeps the handler's executor busy until the handler has run.
    net::any_completion_executor work;
    net::cancellation_slot slot;
    net::steady_timer deadline;
    net::steady_timer retry_timer;
    net::steady_timer resolution_delay;
    bool delaying = false;
    Query queries[2];
    ares_channel channel = nullptr;
    std::map<ares_socket_t, std::shared_ptr<Socket>> sockets;
    std::string host;
    std::string service;
    error_code cancelled_with;
    bool done = false;
    bool destroyed = false;
    error_code result_error;
    results_type results;
};

Resolver::Resolver(executor_type executor, std::vector<net::ip::udp::endpoint> name_servers)
    : executor(std::move(executor))
    , name_servers(std::move(name_servers))
{}

Resolver::~Resolver()
{
    cancel();
}

void Resolver::cancel()
{
    for (const auto& lookup : lookups)
        if (auto running = lookup.lock())
            running->cancel(net::error::operation_aborted);
    lookups.clear();
}

void Resolver::start(std::string host, std::string service, duration time_limit,
                     net::any_completion_handler<signature> handler)
{
    std::erase_if(lookups, [](const auto& lookup) { return lookup.expired(); });
    auto lookup = std::make_shared<Lookup>(executor, std::move(handler));
    lookups.push_back(lookup);
    lookup->start(host, service, time_limit, name_servers);
}

} // namespace nuvrel::ipn
