// Hundreds of connection cycles of the real program against the stand-in
// exchange, with every fault the stand-in can produce, and the program's
// resources compared between the first cycle and the last.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

#include "standin/exchange.hpp"
#include "tests/support/metrics_scrape.hpp"
#include "tests/support/occurrences.hpp"
#include "tests/support/program_fixture.hpp"

using namespace std::chrono_literals;
using nuvrel::standin::ExchangeRecord;
using nuvrel::standin::Fault;
using nuvrel::testing::count;
using nuvrel::testing::exited;
using Records = std::vector<ExchangeRecord>;

namespace {

// Snapshot of a process: its count of open descriptors, its thread count and its resident memory
// in KiB, all read from /proc.
struct Resources {
    int fds = 0;
    int threads = 0;
    long rss_kib = 0;
};

Resources resources_of(pid_t pid)
{
    Resources r;
    const auto proc = "/proc/" + std::to_string(pid);
    if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
        // Skips entries starting with '.', which here are "." and "..", so only descriptors are
        // counted.
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++r.fds;
        ::closedir(dir);
    }
    std::ifstream status(proc + "/status");
    // Each status line starts with a field name. Only Threads: and VmRSS: are read, and a field
    // that is missing stays zero.
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "Threads:")
            fields >> r.threads;
        else if (name == "VmRSS:")
            fields >> r.rss_kib;
    }
    return r;
}

// How each cycle's connection ends, or why it never opens.
enum class Ending { close_frame, dropped_tcp, silence, refused_upgrade, tls_failure, wrong_name };

// The checks run in order and the first match wins; cycle 7 is wrong_name even though 7 % 3 == 1
// would also make it dropped_tcp.
Ending ending_of(int cycle)
{
    if (cycle % 100 == 50)
        return Ending::silence;
    if (cycle % 13 == 5)
        return Ending::refused_upgrade;
    if (cycle % 11 == 3)
        return Ending::tls_failure;
    if (cycle % 17 == 7)
        return Ending::wrong_name;
    if (cycle % 3 == 1)
        return Ending::dropped_tcp;
    return Ending::close_frame;
}

// Only endings that keep the connection from opening map to a server fault; the other endings
// close an opened connection.
Fault fault_of(Ending ending)
{
    switch (ending) {
    case Ending::refused_upgrade:
        return Fault::refuse_upgrade;
    case Ending::tls_failure:
        return Fault::untrusted_certificate;
    case Ending::wrong_name:
        return Fault::wrong_name;
    default:
        return Fault::none;
    }
}

// A connection counts as opened once it has authenticated and holds at least one subscription.
bool opened(const ExchangeRecord& r)
{
    return r.authenticated && !r.subscriptions.empty();
}

// A record is settled once the test can act on it: the connection either opened or has already
// ended, as a faulted one does.
bool settled(const ExchangeRecord& r)
{
    return opened(r) || r.connection.ended_flag;
}

using Soak = nuvrel::testing::ProgramTest;

} // namespace

TEST_F(Soak, ManyCyclesWithEveryFaultLeaveResourcesFlat)
{
    // Runs 500 cycles by default. SOAK_CYCLES overrides this, and a value atoi cannot parse gives
    // 0.
    const int cycles = std::getenv("SOAK_CYCLES") ? std::atoi(std::getenv("SOAK_CYCLES")) : 500;
    const auto exchange = start_exchange();
    // Scraped once a cycle: the listener's connections must leave nothing behind either.
    MetricsEndpoint metrics;
    auto& program = start_program(exchange->url(), {{"BITMEX_METRICS_ADDRESS", metrics.address()},
                                                    // many quick cycles, no pacing
                                                    {"BITMEX_RECONNECT", "immediate"}});

    Resources after_first;
    int expected_error_blocks = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Each connection attempt adds one exchange record, so the record at index cycle belongs
        // to this cycle.
        ASSERT_TRUE(exchange->wait_for(
            [cycle](const Records& r) {
                return static_cast<int>(r.size()) > cycle && settled(r[cycle]);
            },
            15s))
            << "cycle " << cycle << " never settled\n"
            << program.output();
        const auto record = exchange->records()[cycle];
        const auto ending = ending_of(cycle);
        // The connection after the last cycle opens normally, to be measured.
        const auto next_fault = cycle + 1 < cycles ? fault_of(ending_of(cycle + 1)) : Fault::none;

        // Measured after cycle 1 rather than cycle 0, so one full cycle has come and gone; the
        // short pause lets the process finish reacting first.
        if (cycle == 1) {
            std::this_thread::sleep_for(100ms);
            after_first = resources_of(program.pid());
        }

        exchange->server().set_fault(next_fault);
        metrics.scrape();
        // A faulted cycle never opens, so there is nothing to end, and each one is expected to
        // print one error block.
        if (fault_of(ending) != Fault::none) {
            EXPECT_FALSE(record.connection.websocket_ok) << "cycle " << cycle;
            ++expected_error_blocks;
            continue;
        }
        ASSERT_TRUE(opened(record)) << "cycle " << cycle;
        switch (ending) {
        case Ending::close_frame:
            // A clean close frame adds no error, while a dropped TCP connection and silence each
            // add one error block.
            exchange->server().close_all();
            break;
        case Ending::dropped_tcp:
            exchange->server().drop_all();
            ++expected_error_blocks;
            break;
        case Ending::silence:
            exchange->server().go_silent();
            ++expected_error_blocks;
            break;
        default:
            break;
        }
    }
    // The last cycle's successor is open and settled: measure in the same state as after the first.
    ASSERT_TRUE(exchange->wait_for(
        [cycles](const Records& r) {
            return static_cast<int>(r.size()) > cycles && opened(r[cycles]);
        },
        15s));
    // One attempt per cycle plus the final open connection, so 500 cycles give 501 attempts.
    const auto scrape = metrics.wait(at_least("connection_attempts_total", cycles + 1), 2s);
    std::this_thread::sleep_for(100ms);
    const auto at_end = resources_of(program.pid());
    expect_valid(scrape, "after the cycles");
    EXPECT_EQ(metric(scrape, "connection_attempts_total"), cycles + 1) << scrape;
    EXPECT_EQ(metric(scrape, "connected"), 1);
    double ended = 0;
    for (const char* reason :
         {"server_close", "stage_failure", "io_error", "dead_peer", "no_pong", "client_stop"})
        ended +=
            metric(scrape, "disconnects_total{reason=\"" + std::string(reason) + "\"}").value_or(0);
    // The ended connections, summed over these reasons, must equal the number of cycles.
    EXPECT_EQ(ended, cycles);

    program.signal(SIGTERM);
    // SIGTERM must lead to a clean exit with status 0.
    EXPECT_EQ(program.wait_exit(5s), exited(0));

    const auto out = program.output();
    // Counts the red ERROR banner's escape sequence, which must match the errors tallied during
    // the loop.
    EXPECT_EQ(static_cast<int>(count(out, "\033[41;97m ERROR ")), expected_error_blocks);
    EXPECT_EQ(count(out, "UNHANDLED EXCEPTION"), 0u);
    // The fixture checks, when the test is over, that the secret never showed.

    std::cout << "after the first cycle: " << after_first.fds << " fds, " << after_first.threads
              << " threads, " << after_first.rss_kib << " KiB resident\n"
              << "after " << cycles << " cycles: " << at_end.fds << " fds, " << at_end.threads
              << " threads, " << at_end.rss_kib << " KiB resident\n";
    // Descriptors and threads must come back exactly to their counts after the first cycle, while
    // resident memory may grow by less than 1024 KiB.
    EXPECT_EQ(at_end.fds, after_first.fds);
    EXPECT_EQ(at_end.threads, after_first.threads);
#if !defined(PROGRAM_SANITIZE_ADDRESS) && !defined(PROGRAM_SANITIZE_THREAD)
    // Sanitizers hold freed memory back on purpose, so resident size says nothing there.
    EXPECT_LT(at_end.rss_kib - after_first.rss_kib, 1024);
#endif
}
