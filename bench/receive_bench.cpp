// Receive throughput over TLS 1.3 on loopback: the stand-in server floods text messages and
// the clients below take them, one after the other, in the same run:
//
//   ours        nuvrel::ipn::WebSocketClient (verbose off); message_handler gets each message
//               as the std::string the client copies out of its read buffer.
//   beast       the ceiling: websocket::stream<ssl::stream<beast::tcp_stream>> with one
//               async_read loop into a flat_buffer on one I/O thread; each message is copied
//               into a std::string (buffers_to_string) and handed to the same counter.
//   ours+prog   ours with the program's own message handler (each message classified and
//               booked) before the count: what the program's handling costs.
//   ours+metrics ours+prog that also updates the program's Prometheus metrics for each
//               message, as the program does with BITMEX_METRICS_ADDRESS set: what metrics cost.
//   websocketpp websocketpp::config::asio_tls_client on one I/O thread (endpoint::run); its
//               parser copies each payload into the message's std::string, which the handler
//               hands to the same counter by reference (no second copy).
//
// Each client makes one std::string per message and runs its handlers on one I/O thread of
// its own, while the server writes from its own thread. A run connects, waits until the
// server has the connection open, asks for the flood and measures from that request to the
// last message delivered. Runs are interleaved, client after client, and the medians are
// reported. Besides messages per second the table gives the CPU time that the receiving
// thread spent per message (thread CPU clock, first to last message), and what the rest of
// the process, almost all of it the server's writing thread, spent meanwhile: the flood rate
// is set by the slower of the two threads, the client's CPU time is its own.
//
// BENCH_QUICK=1 runs fewer messages and repetitions; RECEIVE_ONLY=ours (or beast, websocketpp)
// runs one client alone, for profiling; RECEIVE_BREAKDOWN=1 adds the minimal loop with what
// ours adds to it, one thing at a time: a strand over the io_context ("+strand"), Beast's idle
// timeout with keep-alive pings ("+idle"), plus the earlier timer that keeps the idle timer's
// restarts cheap ("+idle+early"), and all of them together ("+all", the stack ours runs).
// Arguments are ignored.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/exchange/messages.hpp"
#include "app/exchange/monitor.hpp"
#include "app/service/metrics.hpp"
#include "bench/websocketpp_reader.hpp"
#include "client/websocket_client.hpp"
#include "standin/certificates.hpp"
#include "standin/server.hpp"
#include "tests/support/temporary_ca.hpp"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace standin = nuvrel::standin;

constexpr auto RUN_TIMEOUT = 120s;
constexpr auto CONNECT_TIMEOUT = 10s;

double cpu_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_seconds()
{
    return cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}

// Counts the messages of one run on the receiving thread and tells the main thread when the
// last one has arrived.
class Tally {
public:
    Tally(std::size_t expected, std::size_t size) : expected_(expected), size_(size) {}

    void on_message(const std::string& message)
    {
        if (count_ == 0)
            first_cpu_ = thread_cpu_seconds();
        bytes_ += message.size();
        // Touch the payload so that no client can skip making it.
        checksum_ += static_cast<unsigned char>(message.back());
        if (++count_ != expected_)
            return;
        last_cpu_ = thread_cpu_seconds();
        const std::lock_guard lock(mutex_);
        done_at_ = Clock::now();
        done_ = true;
        cv_.notify_all();
    }

    bool wait(std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return done_; });
    }

    // Valid once wait() has returned true.
    Clock::time_point done_at() const { return done_at_; }
    double cpu_seconds() const { return last_cpu_ - first_cpu_; }
    bool intact() const { return bytes_ == expected_ * size_ && checksum_ == expected_ * 'x'; }

private:
    const std::size_t expected_;
    const std::size_t size_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::size_t checksum_ = 0;
    double first_cpu_ = 0;
    double last_cpu_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    Clock::time_point done_at_{};
};

struct Sample {
    double messages_per_second = 0;
    double cpu_ns_per_message = 0;  // the receiving thread
    double rest_ns_per_message = 0; // the rest of the process: the server
};

// What every client does around the flood: `open` connects and returns once the client can
// receive, `close` ends the connection and the client's thread.
struct Contender {
    const char* name;
    std::function<void(const std::string& url, Tally& tally)> open;
    std::function<void()> close;
};

// Runs one flood through an opened client.
Sample run_once(standin::Server& server, Contender& contender, std::size_t count, std::size_t size)
{
    const auto before = server.connections().size();
    Tally tally(count, size);
    contender.open(server.url(), tally);
    const bool open = server.wait_for(
        [before](const std::vector<standin::ConnectionRecord>& records) {
            return records.size() == before + 1 && records.back().websocket_ok;
        },
        CONNECT_TIMEOUT);
    if (!open)
        throw std::runtime_error(std::string(contender.name) + ": the connection did not open");

    const auto start = Clock::now();
    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Shaped as the exchange's table data opens, which the program's handler looks at.
    server.flood(count, size, R"({"table":"instrument","action":"update","data":[)");
    const bool done = tally.wait(RUN_TIMEOUT);
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    contender.close();
    if (!done)
        throw std::runtime_error(std::string(contender.name) +
                                 ": the flood did not arrive in time");
    if (!tally.intact())
        throw std::runtime_error(std::string(contender.name) + ": messages were damaged");
    // The next flood must reach the next connection only.
    server.wait_for(
        [](const std::vector<standin::ConnectionRecord>& records) {
            return std::all_of(records.begin(), records.end(),
                               [](const auto& r) { return r.ended_flag; });
        },
        CONNECT_TIMEOUT);

    const std::chrono::duration<double> took = tally.done_at() - start;
    Sample sample;
    sample.messages_per_second = static_cast<double>(count) / took.count();
    sample.cpu_ns_per_message = tally.cpu_seconds() * 1e9 / static_cast<double>(count - 1);
    sample.rest_ns_per_message =
        (process_cpu - tally.cpu_seconds()) * 1e9 / static_cast<double>(count);
    return sample;
}

// ---------------------------------------------------------------------------
// ours

// `program_handler`: the program's own message handler runs before the count, classifying each
// message and keeping the connection's books; `metrics`: it also updates the metrics.
Contender make_ours(bool program_handler = false, bool metrics = false)
{
    auto client = std::make_shared<std::unique_ptr<nuvrel::ipn::WebSocketClient>>();
    Contender c;
    c.name = metrics ? "ours+metrics" : program_handler ? "ours+prog" : "ours";
    auto monitor = std::make_shared<ExchangeMonitor>();
    auto counted = metrics ? std::make_shared<Metrics>("bench") : nullptr;
    c.open = [client, program_handler, monitor, counted](const std::string& url, Tally& tally) {
        *client = std::make_unique<nuvrel::ipn::WebSocketClient>(url);
        auto& ws = **client;
        ws.verbose = false;
        if (program_handler)
            ws.message_handler = [&tally, monitor, counted](nuvrel::ipn::WebSocketClient*,
                                                            const std::string& message) {
                monitor->received(classify_exchange_message(message), Clock::now());
                if (counted)
                    counted->received(message.size());
                tally.on_message(message);
            };
        else
            ws.message_handler = [&tally](nuvrel::ipn::WebSocketClient*,
                                          const std::string& message) {
                tally.on_message(message);
            };
        ws.connect();
    };
    c.close = [client] {
        (*client)->shutdown();
        client->reset();
    };
    return c;
}

// ---------------------------------------------------------------------------
// beast: the minimal read loop

// What the minimal loop leaves out and our client has; the breakdown adds each one alone.
struct BeastExtras {
    bool strand = false;        // the stream runs on a strand over the io_context
    bool idle_timeout = false;  // Beast's timeout option with keep-alive pings, as ours sets it
    bool earlier_timer = false; // a timer that always expires before the idle timer, as ours has
};

class BeastReader {
public:
    BeastReader(const std::string& ca, const std::string& url, Tally& tally, BeastExtras extras)
        : ssl_ctx_(ssl::context::tlsv13_client)
        , ws_(extras.strand ? net::any_io_executor(net::make_strand(ioc_))
                            : net::any_io_executor(ioc_.get_executor()),
              ssl_ctx_)
        , tally_(tally)
    {
        ssl_ctx_.add_certificate_authority(net::buffer(ca));
        ssl_ctx_.set_verify_mode(ssl::verify_peer);

        // wss://127.0.0.1:PORT/realtime
        const auto host_start = url.find("//") + 2;
        const auto port_start = url.rfind(':') + 1;
        const auto path_start = url.find('/', port_start);
        const std::string host = url.substr(host_start, port_start - 1 - host_start);
        const std::string port = url.substr(port_start, path_start - port_start);
        const std::string path = url.substr(path_start);

        SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
        tcp::resolver resolver(ioc_);
        beast::get_lowest_layer(ws_).connect(resolver.resolve(host, port));
        ws_.next_layer().handshake(ssl::stream_base::client);
        ws_.handshake(host + ":" + port, path);
        if (extras.idle_timeout) {
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = 10s;
            timeouts.idle_timeout = 5s;
            timeouts.keep_alive_pings = true;
            ws_.set_option(timeouts);
        }

        if (extras.earlier_timer)
            arm_earlier_timer();
        read();
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~BeastReader()
    {
        net::post(ioc_, [this] {
            earlier_timer_.cancel();
            if (ws_.is_open())
                ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
        });
        thread_.join();
    }

private:
    void arm_earlier_timer()
    {
        earlier_timer_.expires_after(1s);
        earlier_timer_.async_wait([this](beast::error_code ec) {
            if (!ec && ws_.is_open())
                arm_earlier_timer();
        });
    }

    void read()
    {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            tally_.on_message(beast::buffers_to_string(buffer_.data()));
            buffer_.clear();
            read();
        });
    }

    net::io_context ioc_;
    ssl::context ssl_ctx_;
    websocket::stream<ssl::stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    Tally& tally_;
    net::steady_timer earlier_timer_{ioc_};
    std::thread thread_;
};

Contender make_beast(const std::string& ca, const char* name, BeastExtras extras)
{
    auto reader = std::make_shared<std::unique_ptr<BeastReader>>();
    Contender c;
    c.name = name;
    c.open = [reader, ca, extras](const std::string& url, Tally& tally) {
        *reader = std::make_unique<BeastReader>(ca, url, tally, extras);
    };
    c.close = [reader] { reader->reset(); };
    return c;
}

// ---------------------------------------------------------------------------
// websocketpp

Contender make_websocketpp(const std::string& ca)
{
    auto reader = std::make_shared<std::unique_ptr<nuvrel::bench::WebsocketppReader>>();
    Contender c;
    c.name = "websocketpp";
    c.open = [reader, ca](const std::string& url, Tally& tally) {
        *reader = std::make_unique<nuvrel::bench::WebsocketppReader>(
            ca, url, [&tally](const std::string& message) { tally.on_message(message); });
    };
    c.close = [reader] { reader->reset(); };
    return c;
}

// ---------------------------------------------------------------------------

double median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string size_name(std::size_t size)
{
    return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

} // namespace

int main()
{
    const bool quick = std::getenv("BENCH_QUICK") != nullptr;
    const bool breakdown = std::getenv("RECEIVE_BREAKDOWN") != nullptr;
    const char* only = std::getenv("RECEIVE_ONLY");
    const int repetitions = quick ? 3 : 9;
    struct Case {
        std::size_t size;
        std::size_t count;
    };
    const std::vector<Case> cases = quick ? std::vector<Case>{{100, 30000}, {16384, 1500}}
                                          : std::vector<Case>{{100, 300000}, {16384, 30000}};

    const nuvrel::testing::TemporaryCa temporary_ca;
    // Our client trusts what OpenSSL's default paths name.
    temporary_ca.trust();

    standin::Server server(temporary_ca.pki());
    const auto& ca = temporary_ca.pki().ca_certificate;
    std::vector<Contender> contenders = {make_ours(), make_beast(ca, "beast", {}),
                                         make_websocketpp(ca), make_ours(true),
                                         make_ours(true, true)};
    if (breakdown) {
        contenders.push_back(make_beast(ca, "+strand", {true, false, false}));
        contenders.push_back(make_beast(ca, "+idle", {false, true, false}));
        contenders.push_back(make_beast(ca, "+idle+early", {false, true, true}));
        contenders.push_back(make_beast(ca, "+all", {true, true, true}));
    }
    const std::size_t n = contenders.size();

    std::printf("receive throughput, TLS 1.3 on loopback, %d repetitions%s\n", repetitions,
                quick ? " (quick)" : "");
    int status = 0;
    struct Row {
        Case c;
        std::vector<std::vector<double>> rate, cpu;
        std::vector<double> rest;
    };
    std::vector<Row> rows;
    try {
        for (const auto& c : cases) {
            Row row{
                c, std::vector<std::vector<double>>(n), std::vector<std::vector<double>>(n), {}};
            for (int rep = 0; rep < repetitions; ++rep) {
                // Each repetition starts with another client, so drift hits them alike.
                for (std::size_t k = 0; k < n; ++k) {
                    const auto i = (k + static_cast<std::size_t>(rep)) % n;
                    if (only != nullptr && std::string(only) != contenders[i].name)
                        continue;
                    const auto s = run_once(server, contenders[i], c.count, c.size);
                    row.rate[i].push_back(s.messages_per_second);
                    row.cpu[i].push_back(s.cpu_ns_per_message);
                    row.rest.push_back(s.rest_ns_per_message);
                    std::printf("  %-7s x %-7zu %-12s %10.0f msg/s %9.0f ns/msg, server %9.0f "
                                "ns/msg\n",
                                size_name(c.size).c_str(), c.count, contenders[i].name,
                                s.messages_per_second, s.cpu_ns_per_message, s.rest_ns_per_message);
                    std::fflush(stdout);
                }
            }
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receive_bench: %s\n", e.what());
        status = 1;
    }

    std::printf("\nmessages per second delivered to the handler (medians of this run)\n");
    std::printf("%-8s %9s %12s %12s %12s %11s %11s\n", "size", "messages", "ours", "beast",
                "websocketpp", "ours/beast", "ours/wspp");
    for (const auto& row : rows) {
        const double ours = median(row.rate[0]), beast = median(row.rate[1]),
                     wspp = median(row.rate[2]);
        std::printf("%-8s %9zu %12.0f %12.0f %12.0f %11.2f %11.2f\n", size_name(row.c.size).c_str(),
                    row.c.count, ours, beast, wspp, ours / beast, ours / wspp);
    }
    std::printf("targets: ours/beast >= 0.90, ours/wspp >= 1.00\n");

    std::printf("\nthe program's message handler (classification and bookkeeping) against an empty "
                "one (medians of this run)\n");
    std::printf("%-8s %9s %12s %12s %11s\n", "size", "messages", "ours+prog", "ours", "prog/empty");
    for (const auto& row : rows) {
        const double with = median(row.rate[3]), without = median(row.rate[0]);
        std::printf("%-8s %9zu %12.0f %12.0f %11.2f\n", size_name(row.c.size).c_str(), row.c.count,
                    with, without, with / without);
    }
    std::printf("target: prog/empty >= 0.95\n");

    // The two run next to each other in every repetition: the median of their ratio per
    // repetition leaves out the machine's drift between repetitions.
    std::printf("\nthe program's handler with its metrics updated against without (medians of "
                "this run; on/off is the median of the ratios of each repetition)\n");
    std::printf("%-8s %9s %12s %12s %11s\n", "size", "messages", "ours+metrics", "ours+prog",
                "on/off");
    for (const auto& row : rows) {
        const auto& on = row.rate[4];
        const auto& off = row.rate[3];
        std::vector<double> ratios;
        for (std::size_t rep = 0; rep < std::min(on.size(), off.size()); ++rep)
            ratios.push_back(on[rep] / off[rep]);
        std::printf("%-8s %9zu %12.0f %12.0f %11.2f\n", size_name(row.c.size).c_str(), row.c.count,
                    median(on), median(off), median(ratios));
    }
    std::printf("target: on/off >= 0.97\n");

    std::printf("\nCPU time per message of the receiving thread, and of the server over all "
                "runs, ns (medians of this run)\n");
    std::printf("%-8s %9s %12s %12s %12s %11s %11s %10s\n", "size", "messages", "ours", "beast",
                "websocketpp", "beast/ours", "wspp/ours", "server");
    for (const auto& row : rows) {
        const double ours = median(row.cpu[0]), beast = median(row.cpu[1]),
                     wspp = median(row.cpu[2]);
        std::printf("%-8s %9zu %12.0f %12.0f %12.0f %11.2f %11.2f %10.0f\n",
                    size_name(row.c.size).c_str(), row.c.count, ours, beast, wspp, beast / ours,
                    wspp / ours, median(row.rest));
    }

    if (breakdown) {
        std::printf("\nbreakdown: the minimal loop with what ours adds (medians: msg/s, ns/msg)\n");
        std::printf("%-8s", "size");
        for (std::size_t i = 0; i < n; ++i)
            std::printf(" %21s", contenders[i].name);
        std::printf("\n");
        for (const auto& row : rows) {
            std::printf("%-8s", size_name(row.c.size).c_str());
            for (std::size_t i = 0; i < n; ++i)
                std::printf(" %11.0f %9.0f", median(row.rate[i]), median(row.cpu[i]));
            std::printf("\n");
        }
    }

    return status;
}
