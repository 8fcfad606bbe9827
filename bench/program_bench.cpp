// The real bitmex-keepalive program as a child process against the in-process stand-in
// exchange, measured from the outside:
//
//   reconnect  the exchange closes the connection with a close frame, 50 times; each time the
//              latency runs from that close to the subscription of the next connection
//              arriving. Closes fall at a random moment of the program's 250 ms supervision
//              pass, so the figures cover every phase of it.
//   idle       a fresh program connected for 60 s while the exchange sends one instrument
//              update a second and answers the program's pings: the CPU time it used
//              (utime + stime from /proc/<pid>/stat) as a share of one core, and its private
//              resident memory (heap and stacks: RssAnon from /proc/<pid>/status), which is what
//              grows with the program; the pages mapped from files (the program and its shared
//              libraries, shared with other processes) and the peak resident total are shown
//              beside it.
//   first      from the program's start to its first subscription, 20 starts each: directly to
//              a host name, with a dead address first (the name's ::1 drops SYNs, its 127.0.0.1
//              serves; as root only, through a private /etc/hosts), and through tinyproxy
//              (HTTP CONNECT) on 127.0.0.1.
//
// BENCH_QUICK=1 runs 10 cycles, 10 s of idling and 5 starts each. Arguments are ignored.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "standin/blackhole.hpp"
#include "standin/exchange.hpp"
#include "tests/support/program_under_test.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/temporary_ca.hpp"

namespace {

using namespace std::chrono_literals;
using nuvrel::standin::Exchange;
using nuvrel::standin::ExchangeRecord;
using nuvrel::testing::ChildProcess;
using Records = std::vector<ExchangeRecord>;
using Clock = std::chrono::steady_clock;

constexpr auto PASS = 250ms;
constexpr auto STEP_TIMEOUT = 10s;

// The PKI the exchange serves and the CA file the program trusts.
using Context = nuvrel::testing::TemporaryCa;

std::unique_ptr<Exchange> start_exchange(const Context& context, unsigned short port = 0)
{
    auto options = nuvrel::testing::exchange_options();
    options.server.port = port;
    return std::make_unique<Exchange>(context.pki(), options);
}

std::unique_ptr<ChildProcess> start_program(const Context& context, const Exchange& exchange)
{
    auto settings = nuvrel::testing::program_settings(exchange.url(), context.ca_file());
    settings["BITMEX_RECONNECT"] = "immediate"; // many quick cycles, no pacing
    return nuvrel::testing::launch_program(settings);
}

bool subscribed(const Records& records, std::size_t index)
{
    return records.size() > index && !records[index].subscriptions.empty();
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces: the first
    // is field 3 (state); utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::stoull(field);
        if (n == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A value in kB from /proc/<pid>/status, e.g. "VmHWM".
double status_kib(pid_t pid, const std::string& name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stod(line.substr(name.size() + 1));
    throw std::runtime_error("no " + name + " in /proc/" + std::to_string(pid) + "/status");
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p)
{
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

bool reconnect(const Context& context, int cycles)
{
    auto exchange = start_exchange(context);
    auto program = start_program(context, *exchange);
    if (!exchange->wait_for([](const Records& r) { return subscribed(r, 0); }, STEP_TIMEOUT))
        throw std::runtime_error("the program did not subscribe\n" + program->output());

    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> phase(0, static_cast<int>(PASS.count()) - 1);
    std::vector<double> latencies;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
        const auto closed = Clock::now();
        exchange->server().close_all();
        const auto index = static_cast<std::size_t>(cycle);
        if (!exchange->wait_for([index](const Records& r) { return subscribed(r, index); },
                                STEP_TIMEOUT))
            throw std::runtime_error("cycle " + std::to_string(cycle) + ": no new subscription\n" +
                                     program->output());
        latencies.push_back(ms(exchange->records()[index].subscribed_at - closed));
    }

    std::sort(latencies.begin(), latencies.end());
    const double median = percentile(latencies, 0.5), p90 = percentile(latencies, 0.9),
                 max = latencies.back();
    std::printf("\nreconnect latency, close frame to next subscription, %d cycles\n", cycles);
    std::printf("%-10s %10s %10s %10s %10s\n", "", "min ms", "median ms", "p90 ms", "max ms");
    std::printf("%-10s %10.1f %10.1f %10.1f %10.1f\n", "measured", latencies.front(), median, p90,
                max);
    std::printf("%-10s %10s %10.1f %10s %10.1f\n", "target", "", 300.0, "", 550.0);
    return median <= 300 && max <= 550;
}

bool idle(const Context& context, std::chrono::seconds duration)
{
    auto exchange = start_exchange(context);
    auto program = start_program(context, *exchange);
    const pid_t pid = program->pid();
    if (!exchange->wait_for([](const Records& r) { return subscribed(r, 0); }, STEP_TIMEOUT))
        throw std::runtime_error("the program did not subscribe\n" + program->output());

    const double cpu_at_start = cpu_seconds(pid);
    const auto started = Clock::now();
    std::this_thread::sleep_for(duration);
    const double cpu_at_end = cpu_seconds(pid);
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    const double peak_mib = status_kib(pid, "VmHWM") / 1024;
    const double rss_mib = status_kib(pid, "VmRSS") / 1024;
    const double anon_mib = status_kib(pid, "RssAnon") / 1024;
    const double file_mib = status_kib(pid, "RssFile") / 1024;
    const auto records = exchange->records();

    const double share = (cpu_at_end - cpu_at_start) / elapsed.count() * 100;
    std::printf("\nidle cost, connected for %.0f s (one update a second, pings every 5 s)\n",
                elapsed.count());
    std::printf("%-10s %12s %12s %14s %12s %12s %12s\n", "", "CPU s", "CPU %", "private MiB",
                "files MiB", "RSS MiB", "peak RSS MiB");
    std::printf("%-10s %12.2f %12.3f %14.2f %12.2f %12.2f %12.2f\n", "measured",
                cpu_at_end - cpu_at_start, share, anon_mib, file_mib, rss_mib, peak_mib);
    std::printf("%-10s %12s %12.3f %14.2f %12s %12s %12s\n", "target", "", 0.5, 2.0, "", "", "");
    std::printf("CPU since start, connecting included: %.2f s; connections: %zu, updates sent: "
                "%d, pings answered: %d\n",
                cpu_at_end, records.size(), records.empty() ? 0 : records[0].updates_sent,
                records.empty() ? 0 : records[0].pings);
    std::printf("private: heap and stacks, the memory that grows with the program; files: pages "
                "of the program and its shared libraries, shared with other processes\n");

    program->signal(SIGTERM);
    program->wait_exit(3s);
    return share <= 0.5 && anon_mib <= 2 && records.size() == 1;
}

// One way to start: the program's settings beyond the exchange's, and its /etc/hosts (empty:
// the machine's own).
struct Start {
    std::map<std::string, std::string> extra;
    std::string hosts;
};

// Median time from the program's start to its first subscription, over `starts` starts.
double first_subscription(const Context& context, Exchange& exchange, const Start& how, int starts)
{
    nuvrel::testing::TemporaryDirectory directory("nuvrel-bench");
    const auto hosts = directory.file("hosts");
    if (!how.hosts.empty())
        nuvrel::standin::write_file(hosts, how.hosts);
    const auto endpoint =
        "wss://localhost:" + std::to_string(exchange.server().port()) + "/realtime";
    std::vector<double> times;
    for (int i = 0; i < starts; ++i) {
        auto settings = nuvrel::testing::program_settings(endpoint, context.ca_file());
        settings.insert(how.extra.begin(), how.extra.end());
        const auto before = exchange.records().size();
        auto program = how.hosts.empty()
                           ? nuvrel::testing::launch_program(settings)
                           : nuvrel::testing::launch_program_with_hosts(settings, hosts);
        if (!exchange.wait_for([before](const Records& r) { return subscribed(r, before); },
                               STEP_TIMEOUT))
            throw std::runtime_error("the program did not subscribe\n" + program->output());
        times.push_back(ms(exchange.records()[before].subscribed_at - program->started()));
        program->signal(SIGTERM);
        program->wait_exit(3s);
    }
    std::sort(times.begin(), times.end());
    return percentile(times, 0.5);
}

bool first(const Context& context, int starts)
{
    // ::1 drops SYNs on the port where 127.0.0.1 serves; glibc puts ::1 first (RFC 6724).
    const nuvrel::standin::BlackholePort dead("::1");
    const auto url = dead.url();
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
    auto exchange = start_exchange(context, port);
    nuvrel::testing::ProxyServer proxy(nuvrel::testing::ProxyServer::Kind::tinyproxy);

    const double direct = first_subscription(context, *exchange, {}, starts);
    const double proxied = first_subscription(
        context, *exchange, {{{"BITMEX_PROXY", "http://" + proxy.address()}}, ""}, starts);
    const bool root = ::geteuid() == 0;
    const double dead_first =
        root ? first_subscription(context, *exchange, {{}, "127.0.0.1 localhost\n::1 localhost\n"},
                                  starts)
             : 0;

    std::printf("\nfirst subscription, from the program's start, median of %d starts\n", starts);
    std::printf("%-28s %12s %12s\n", "", "measured ms", "target ms");
    std::printf("%-28s %12.1f %12s\n", "direct, one address", direct, "");
    if (root)
        std::printf("%-28s %12.1f %12.1f\n", "dead address first", dead_first, 600.0);
    else
        std::printf("%-28s %12s %12.1f  (skipped: needs root)\n", "dead address first", "-", 600.0);
    std::printf("%-28s %12.1f %12.1f  (direct + %.1f ms)\n", "through tinyproxy", proxied,
                direct + 5.0, proxied - direct);
    // On loopback a round trip is well under a millisecond; 5 ms leaves room for the noise of
    // starting a process.
    return (!root || dead_first <= 600) && proxied <= direct + 5.0;
}

} // namespace

int main()
{
    const bool quick = std::getenv("BENCH_QUICK") != nullptr;
    const Context context;

    std::printf("bitmex-keepalive against the stand-in exchange%s\n", quick ? " (quick)" : "");
    int status = 0;
    try {
        const bool fast = reconnect(context, quick ? 10 : 50);
        const bool light = idle(context, quick ? 10s : 60s);
        const bool starts = first(context, quick ? 5 : 20);
        std::printf("\ntargets met: reconnect %s, idle %s, first subscription %s\n",
                    fast ? "yes" : "no", light ? "yes" : "no", starts ? "yes" : "no");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "program_bench: %s\n", e.what());
        status = 1;
    }
    return status;
}
