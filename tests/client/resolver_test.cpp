#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/resolver.hpp"
#include "tests/support/udp_socket.hpp"

using namespace std::chrono_literals;
using nuvrel::ipn::Resolver;
namespace net = boost::asio;
using boost::system::error_code;
using udp = net::ip::udp;
using nuvrel::testing::UdpSocket;

namespace {

udp::endpoint endpoint_of(const UdpSocket& socket)
{
    return {net::ip::make_address(socket.address()), socket.port()};
}

// A name server that never answers: it never reads what it is sent.
using SilentNameServer = UdpSocket;

// A name server on 127.0.0.1 that knows a few names (their IPv4 and IPv6 addresses) and
// answers every other question with `rcode` (3: the name does not exist, 2: it failed).
class NameServer {
public:
    // `unanswered`: the query types left without an answer (1: A, 28: AAAA), as by a middlebox
    // that drops them.
    explicit NameServer(std::map<std::string, std::vector<std::string>> names, int rcode = 3,
                        std::vector<int> unanswered = {})
        : names(std::move(names))
        , rcode(rcode)
        , unanswered(std::move(unanswered))
        , thread([this] { serve(); })
    {}
    ~NameServer()
    {
        stop = true;
        thread.join();
    }

    udp::endpoint endpoint() const { return endpoint_of(socket); }
    std::atomic<int> questions{0};

private:
    void serve()
    {
        pollfd watched{socket.fd(), POLLIN, 0};
        while (!stop) {
            if (::poll(&watched, 1, 20) != 1)
                continue;
            std::uint8_t query[512];
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const auto size = ::recvfrom(socket.fd(), query, sizeof query, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (size < 12)
                continue;
            ++questions;
            if (size > 12 &&
                std::find(unanswered.begin(), unanswered.end(),
                          type_of(query, static_cast<std::size_t>(size))) != unanswered.end())
                continue;
            const auto reply = answer(std::vector<std::uint8_t>(query, query + size));
            ::sendto(socket.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        }
    }

    // The type of the question of `query`, after its name.
    static int type_of(const std::uint8_t* query, std::size_t size)
    {
        std::size_t at = 12;
        while (at < size && query[at] != 0)
            at += 1 + query[at];
        return at + 2 < size ? query[at + 1] << 8 | query[at + 2] : -1;
    }

    // The question of `query` with its answers (RFC 1035, section 4.1).
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query) const
    {
        std::size_t at = 12;
        std::string name;
        while (at < query.size() && query[at] != 0) {
            if (!name.empty())
                name += '.';
            name.append(query.begin() + at + 1, query.begin() + at + 1 + query[at]);
            at += 1 + query[at];
        }
        const std::size_t question_end = at + 5;
        const int type = query[at + 1] << 8 | query[at + 2];
        std::vector<std::vector<std::uint8_t>> records;
        const auto known = names.find(name);
        if (known != names.end())
            for (const auto& text : known->second) {
                const auto address = net::ip::make_address(text);
                if (address.is_v4() && type == 1) {
                    const auto bytes = address.to_v4().to_bytes();
                    records.emplace_back(bytes.begin(), bytes.end());
                } else if (address.is_v6() && type == 28) {
                    const auto bytes = address.to_v6().to_bytes();
                    records.emplace_back(bytes.begin(), bytes.end());
                }
            }
        std::vector<std::uint8_t> reply(query.begin(), query.begin() + question_end);
        reply[2] = 0x80 | (query[2] & 0x01); // an answer to the query, recursion as asked
        reply[3] = 0x80 | (known != names.end() ? 0 : rcode);
        reply[6] = 0;
        reply[7] = static_cast<std::uint8_t>(records.size());
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        for (const auto& data : records) {
            // The question's name, its type, class IN, a minute to live, the address.
            const std::uint8_t head[] = {0xc0, 12, 0, static_cast<std::uint8_t>(type),
                                         0,    1,  0, 0,
                                         0,    60, 0, static_cast<std::uint8_t>(data.size())};
            reply.insert(reply.end(), std::begin(head), std::end(head));
            reply.insert(reply.end(), data.begin(), data.end());
        }
        return reply;
    }

    UdpSocket socket;
    std::map<std::string, std::vector<std::string>> names;
    int rcode;
    std::vector<int> unanswered;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// An executor of the test's event loop whose posts fail while `failing` is above zero, as they
// do when no memory can be had: a lookup that posts its answer from within c-ares's callback
// then cannot take it. Everything else runs as usual.
struct FailingPosts {
    net::io_context::executor_type inner;
    std::atomic<int>* failing;
    bool never = false; // a post: the function must not run within execute()

    net::execution_context& query(net::execution::context_t) const noexcept
    {
        return net::query(inner, net::execution::context);
    }
    FailingPosts require(net::execution::blocking_t::never_t) const
    {
        auto posting = *this;
        posting.never = true;
        return posting;
    }
    template <class F>
    void execute(F&& f) const
    {
        if (!never)
            return inner.execute(std::forward<F>(f));
        if (failing->load() > 0) {
            --*failing;
            throw std::bad_alloc();
        }
        net::require(inner, net::execution::blocking.never).execute(std::forward<F>(f));
    }
    friend bool operator==(const FailingPosts& a, const FailingPosts& b) noexcept
    {
        return a.inner == b.inner && a.never == b.never;
    }
    friend bool operator!=(const FailingPosts& a, const FailingPosts& b) noexcept
    {
        return !(a == b);
    }
};

// The threads of this process.
std::size_t thread_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

struct Outcome {
    error_code error;
    std::vector<std::string> endpoints; // "127.0.0.1:443", "[::1]:443"
    std::chrono::steady_clock::duration took{};
    int calls = 0;
};

// One event loop, run by the test's own thread, and what each lookup ended with.
class ResolverTest : public ::testing::Test {
protected:
    // Resolves `host` through `resolver` and runs the loop until nothing is left to do, for
    // at most `bound`.
    Outcome resolve(Resolver& resolver, const std::string& host, const std::string& service,
                    Resolver::duration limit, std::chrono::milliseconds bound = 5s)
    {
        auto outcome = std::make_shared<Outcome>();
        const auto started = std::chrono::steady_clock::now();
        resolver.async_resolve(host, service, limit,
                               [outcome, started](error_code ec, Resolver::results_type results) {
                                   outcome->error = ec;
                                   outcome->took = std::chrono::steady_clock::now() - started;
                                   ++outcome->calls;
                                   for (const auto& entry : results)
                                       outcome->endpoints.push_back(shown(entry.endpoint()));
                               });
        EXPECT_EQ(outcome->calls, 0) << "called from within async_resolve";
        run(bound);
        return *outcome;
    }

    void run(std::chrono::milliseconds bound)
    {
        ioc.restart();
        ioc.run_for(bound);
        EXPECT_TRUE(ioc.stopped()) << "work left after " << bound.count() << " ms";
    }

    static std::string shown(const net::ip::tcp::endpoint& endpoint)
    {
        const auto address = endpoint.address().to_string();
        return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
               std::to_string(endpoint.port());
    }

    net::io_context ioc;
};

} // namespace

// Addresses and names of the hosts file need no name server: they come at once even while the
// name server is silent.
TEST_F(ResolverTest, AddressesAndTheHostsFileNeedNoNameServer)
{
    SilentNameServer silent;
    Resolver resolver(ioc.get_executor(), {endpoint_of(silent)});
    const struct {
        const char* host;
        const char* service;
        const char* first;
    } cases[] = {
        {"127.0.0.1", "443", "127.0.0.1:443"},
        {"::1", "8443", "[::1]:8443"},
        {"localhost", "443", nullptr}, // 127.0.0.1, ::1 or both, as the hosts file says
    };
    for (const auto& c : cases) {
        const auto outcome = resolve(resolver, c.host, c.service, 10s);
        EXPECT_FALSE(outcome.error) << c.host << ": " << outcome.error.message();
        ASSERT_FALSE(outcome.endpoints.empty()) << c.host;
        if (c.first) {
            EXPECT_EQ(outcome.endpoints, std::vector<std::string>{c.first});
        } else {
            for (const auto& endpoint : outcome.endpoints)
                EXPECT_TRUE(endpoint == "127.0.0.1:443" || endpoint == "[::1]:443") << endpoint;
        }
        EXPECT_LT(outcome.took, 2s) << c.host;
    }
}

// A name's addresses of both families come in the resolver's order (RFC 6724), not in the
// order of the name server's answers: ::1 before 127.0.0.2.
TEST_F(ResolverTest, NamesResolveThroughTheNameServersInTheResolversOrder)
{
    NameServer server({{"exchange.test", {"127.0.0.2", "::1"}}});
    Resolver resolver(ioc.get_executor(), {server.endpoint()});
    const auto outcome = resolve(resolver, "exchange.test", "8443", 10s);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.endpoints, (std::vector<std::string>{"[::1]:8443", "127.0.0.2:8443"}));
    EXPECT_GT(server.questions, 0);
}

// Failures read as Asio's resolver (getaddrinfo) reports them, each well before the limit but
// the silence, which ends at the limit.
TEST_F(ResolverTest, FailuresEndTheLookupWithTheResolversErrors)
{
    NameServer unknown({}, 3);
    NameServer failing({}, 2);
    UdpSocket closed;
    const auto refusing = endpoint_of(closed);
    closed.close();
    SilentNameServer silent;
    const struct {
        const char* name;
        udp::endpoint server;
        error_code error;
        bool waits_for_the_limit;
    } cases[] = {
        {"name that does not exist", unknown.endpoint(), net::error::host_not_found, false},
        {"name server that fails", failing.endpoint(), net::error::host_not_found_try_again, false},
        {"name server that is not there", refusing, net::error::host_not_found_try_again, false},
        {"name server that never answers", endpoint_of(silent), net::error::timed_out, true},
    };
    for (const auto& c : cases) {
        Resolver resolver(ioc.get_executor(), {c.server});
        const auto outcome = resolve(resolver, "nowhere.test", "443", 1500ms);
        EXPECT_EQ(outcome.error, c.error) << c.name << ": " << outcome.error.message();
        EXPECT_TRUE(outcome.endpoints.empty()) << c.name;
        EXPECT_EQ(outcome.calls, 1) << c.name;
        if (c.waits_for_the_limit) {
            EXPECT_GE(outcome.took, 1500ms) << c.name;
            EXPECT_LT(outcome.took, 3500ms) << c.name;
        } else {
            EXPECT_LT(outcome.took, 1500ms) << c.name;
        }
    }
}

// A lookup that waits for a silent name server takes no thread, and cancel(), the handler's
// cancellation slot and the resolver's end each abandon it at once, with nothing left to run.
TEST_F(ResolverTest, ALookupEndsAtOnceWhenAbandonedAndTakesNoThread)
{
    SilentNameServer silent;
    enum class Way { cancel, slot, destroy };
    for (const auto way : {Way::cancel, Way::slot, Way::destroy}) {
        auto resolver = std::make_unique<Resolver>(ioc.get_executor(),
                                                   std::vector<udp::endpoint>{endpoint_of(silent)});
        net::cancellation_signal signal;
        Outcome outcome;
        const auto threads = thread_count();
        std::optional<std::size_t> threads_while_waiting;
        const auto started = std::chrono::steady_clock::now();
        resolver->async_resolve(
            "nowhere.test", "443", 30s,
            net::bind_cancellation_slot(signal.slot(), [&](error_code ec, auto results) {
                outcome.error = ec;
                outcome.took = std::chrono::steady_clock::now() - started;
                outcome.calls += 1;
                EXPECT_TRUE(results.empty());
            }));
        net::steady_timer later(ioc, 300ms);
        later.async_wait([&](error_code) {
            threads_while_waiting = thread_count();
            switch (way) {
            case Way::cancel:
                return resolver->cancel();
            case Way::slot:
                return signal.emit(net::cancellation_type::terminal);
            case Way::destroy:
                return resolver.reset();
            }
        });
        run(5s);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, net::error::operation_aborted) << outcome.error.message();
        EXPECT_LT(outcome.took, 2s);
        EXPECT_EQ(threads_while_waiting, threads);
    }
}

// Several lookups at once, and one after another on the same resolver, each get their own
// answer; cancelling ends those in progress only.
TEST_F(ResolverTest, LookupsAreIndependent)
{
    NameServer server({{"one.test", {"127.0.0.11"}}, {"two.test", {"127.0.0.12"}}});
    Resolver resolver(ioc.get_executor(), {server.endpoint()});
    std::map<std::string, std::vector<std::string>> answers;
    for (const auto* host : {"one.test", "two.test", "three.test"})
        resolver.async_resolve(host, "1", 10s,
                               [&answers, host](error_code ec, Resolver::results_type results) {
                                   auto& answer = answers[host];
                                   answer.push_back(ec.message());
                                   for (const auto& entry : results)
                                       answer.push_back(entry.endpoint().address().to_string());
                               });
    run(5s);
    EXPECT_EQ(answers["one.test"],
              (std::vector<std::string>{error_code().message(), "127.0.0.11"}));
    EXPECT_EQ(answers["two.test"],
              (std::vector<std::string>{error_code().message(), "127.0.0.12"}));
    EXPECT_EQ(answers["three.test"],
              std::vector<std::string>{error_code(net::error::host_not_found).message()});

    resolver.cancel();
    const auto again = resolve(resolver, "two.test", "2", 10s);
    EXPECT_EQ(again.endpoints, std::vector<std::string>{"127.0.0.12:2"});
}

// A name server that answers one family's query and drops the other's (RFC 8305, section 3):
// the addresses in hand go on RESOLUTION_DELAY after they came; with none in hand the lookup
// fails at its limit and names the query that went unanswered.
TEST_F(ResolverTest, AnUnansweredFamilyHoldsBackNoAddressInHand)
{
    const struct {
        const char* name;
        std::vector<std::string> addresses;
        std::vector<int> unanswered;
        std::vector<std::string> endpoints;
        std::string error; // "" for none
    } cases[] = {
        {"AAAA dropped", {"127.0.0.2", "::1"}, {28}, {"127.0.0.2:443"}, ""},
        {"A dropped", {"127.0.0.2", "::1"}, {1}, {"[::1]:443"}, ""},
        {"A dropped, no IPv6 address",
         {"127.0.0.2"},
         {1},
         {},
         "No answer to the A query from the name servers"},
        {"AAAA dropped, no IPv4 address",
         {"::1"},
         {28},
         {},
         "No answer to the AAAA query from the name servers"},
    };
    for (const auto& c : cases) {
        NameServer server({{"exchange.test", c.addresses}}, 3, c.unanswered);
        Resolver resolver(ioc.get_executor(), {server.endpoint()});
        const auto outcome = resolve(resolver, "exchange.test", "443", 1500ms);
        EXPECT_EQ(outcome.calls, 1) << c.name;
        EXPECT_EQ(outcome.endpoints, c.endpoints) << c.name;
        if (c.error.empty()) {
            EXPECT_FALSE(outcome.error) << c.name << ": " << outcome.error.message();
            EXPECT_GE(outcome.took, Resolver::RESOLUTION_DELAY) << c.name;
            EXPECT_LT(outcome.took, 1000ms) << c.name;
        } else {
            EXPECT_EQ(outcome.error.message(), c.error) << c.name;
            EXPECT_GE(outcome.took, 1500ms) << c.name;
            EXPECT_LT(outcome.took, 3500ms) << c.name;
        }
    }
}

// An answer that cannot be taken in c-ares's callback (its completion cannot be posted) is never
// lost: the lookup fails with it, or, when nothing can be posted, at its time limit.
TEST_F(ResolverTest, ALookupWhoseAnswerIsLostEndsAtItsLimit)
{
    NameServer server({{"exchange.test", std::vector<std::string>{"127.0.0.2"}}});
    const struct {
        int failing_posts;
        error_code error;
        bool waits_for_the_limit;
    } cases[] = {
        {1, net::error::no_memory, false}, {1000, net::error::timed_out, true}, // every post fails
    };
    for (const auto& c : cases) {
        std::atomic<int> failing{c.failing_posts};
        Resolver resolver(FailingPosts{ioc.get_executor(), &failing}, {server.endpoint()});
        const auto outcome = resolve(resolver, "exchange.test", "443", 1500ms);
        EXPECT_EQ(outcome.calls, 1) << c.failing_posts;
        EXPECT_EQ(outcome.error, c.error) << c.failing_posts << ": " << outcome.error.message();
        if (c.waits_for_the_limit) {
            EXPECT_GE(outcome.took, 1500ms) << c.failing_posts;
            EXPECT_LT(outcome.took, 3500ms) << c.failing_posts;
        } else {
            EXPECT_LT(outcome.took, 1000ms) << c.failing_posts;
        }
    }
}
