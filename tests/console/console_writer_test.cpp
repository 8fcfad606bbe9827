// The console against a standard output that stalls or fails: calls return in bounded time,
// entries are dropped whole and counted, and the program neither dies nor hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "console/console.hpp"
#include "tests/support/stdout_capture.hpp"

namespace console = nuvrel::console;
using nuvrel::testing::mask_timestamps;
using nuvrel::testing::StdoutCapture;
using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

constexpr auto CALL_BOUND = 1s; // the 100 ms hand-off limit with a wide margin for a busy machine

// A pipe in place of file descriptor 1 for the lifetime of the object, one page large and,
// after fill(), full: a reader that has stopped. Assertions wait until it is gone, since
// GoogleTest prints to standard output.
class PipeOnStdout {
public:
    PipeOnStdout()
    {
        std::fflush(stdout);
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe");
        read_ = ends[0];
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0)
            throw std::runtime_error("cannot redirect standard output");
        ::close(ends[1]);
    }

    PipeOnStdout(const PipeOnStdout&) = delete;
    PipeOnStdout& operator=(const PipeOnStdout&) = delete;

    ~PipeOnStdout()
    {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        close_reader();
    }

    // Writes filler bytes until the pipe takes no more; returns them.
    std::string fill()
    {
        // A descriptor of its own, so that O_NONBLOCK stays off the one the console writes to.
        const int own = ::open(("/proc/self/fd/" + std::to_string(STDOUT_FILENO)).c_str(),
                               O_WRONLY | O_NONBLOCK);
        std::string filler;
        const std::string chunk(512, 'f');
        for (;;) {
            const auto n = ::write(own, chunk.data(), chunk.size());
            if (n <= 0)
                break;
            filler.append(chunk, 0, static_cast<std::size_t>(n));
        }
        ::close(own);
        return filler;
    }

    // Reads until `done` holds for what was read so far, for `limit` at most; returns it all.
    template <typename Done>
    std::string read_until(Done done, steady::duration limit)
    {
        const auto deadline = steady::now() + limit;
        while (!done(read_so_far_) && steady::now() < deadline) {
            pollfd in{read_, POLLIN, 0};
            if (::poll(&in, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const auto n = ::read(read_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            read_so_far_.append(buffer, static_cast<std::size_t>(n));
        }
        return read_so_far_;
    }

    void close_reader()
    {
        if (read_ >= 0)
            ::close(read_);
        read_ = -1;
    }

private:
    int read_ = -1;
    int saved_ = -1;
    std::string read_so_far_;
};

// How long `call` took.
template <typename F>
steady::duration timed(F&& call)
{
    const auto start = steady::now();
    call();
    return steady::now() - start;
}

std::string masked_log(const std::string& message)
{
    return mask_timestamps(console::format_log(message, std::chrono::system_clock::now()));
}

std::string dropped_line(int count)
{
    return masked_log(count == 1
                          ? "1 console entry was dropped while standard output was blocked"
                          : std::to_string(count) +
                                " console entries were dropped while standard output was blocked");
}

// Threads of this process, and those of them named `name`.
struct Threads {
    std::size_t all = 0;
    std::size_t named = 0;
};

Threads threads(const std::string& name)
{
    Threads count;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            ++count.all;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            count.named += line == name;
        }
        ::closedir(tasks);
    }
    return count;
}

} // namespace

TEST(BlockedOutput, CallsGiveUpAndTheLossIsReportedOnceOutputFlows)
{
    constexpr int calls = 4;
    std::vector<steady::duration> took;
    std::string filler, out;
    {
        PipeOnStdout pipe;
        filler = pipe.fill();
        // The first entry is begun and stalls in the writer; the others wait behind it in vain.
        for (int i = 0; i < calls; ++i)
            took.push_back(timed([&] { console::log("entry " + std::to_string(i)); }));
        const auto reported = [](const std::string& text) {
            return text.find("dropped while standard output was blocked") != std::string::npos;
        };
        pipe.read_until(reported, 5s);
        took.push_back(timed([] { console::log("after"); }));
        out = pipe.read_until(
            [](const std::string& text) { return text.find("after") != std::string::npos; }, 5s);
    }

    for (const auto t : took)
        EXPECT_LT(t, CALL_BOUND);
    // The entries behind the stalled one were given the full 100 ms before being dropped.
    for (int i = 1; i < calls; ++i)
        EXPECT_GE(took[i], 100ms) << i;
    ASSERT_GT(filler.size(), 0u);
    ASSERT_EQ(out.substr(0, filler.size()), filler);
    const auto rest = mask_timestamps(out.substr(filler.size()));
    // Normally the writer has begun the first entry before its caller gives up, and finishes it;
    // on a machine too busy to run the writer within 100 ms that entry is dropped as well.
    const auto begun = masked_log("entry 0") + dropped_line(calls - 1) + masked_log("after");
    const auto none_begun = dropped_line(calls) + masked_log("after");
    EXPECT_TRUE(rest == begun || rest == none_begun) << rest;
}

TEST(BlockedOutput, NoEntryIsCutWhenItsCallerGivesUp)
{
    // An entry longer than the pipe: its caller returns while it is still being written, and the
    // writer finishes it before anything else.
    const std::string long_message(3 * 4096, 'L');
    steady::duration took{};
    std::string out;
    {
        PipeOnStdout pipe;
        took = timed([&] { console::log(long_message); });
        pipe.read_until(
            [&](const std::string& text) {
                return text.find(long_message + "\033[0m\n") != std::string::npos ||
                       text.find("dropped") != std::string::npos;
            },
            5s);
        console::log("next");
        out = pipe.read_until(
            [](const std::string& text) { return text.find("next") != std::string::npos; }, 5s);
    }
    EXPECT_LT(took, CALL_BOUND);
    // The long entry whole, or on a machine too busy to begin it within 100 ms, not at all.
    const auto masked = mask_timestamps(out);
    EXPECT_TRUE(masked == masked_log(long_message) + masked_log("next") ||
                masked == dropped_line(1) + masked_log("next"))
        << masked.size();
}

TEST(ClosedOutput, CallsReturnAndTheProgramLives)
{
    // SIGPIPE is left at its default: the writer must not raise it.
    std::vector<steady::duration> took;
    {
        PipeOnStdout pipe;
        pipe.close_reader();
        took.push_back(timed([] { console::log("lost"); }));
        took.push_back(timed([] { console::error("lost", "TITLE"); }));
        took.push_back(timed([] { console::exception(nuvrel::exception("lost", "here()"), ""); }));
        took.push_back(timed([] { console::println("lost", 1); }));
    }
    for (const auto t : took)
        EXPECT_LT(t, CALL_BOUND);

    StdoutCapture capture;
    console::log("still here");
    EXPECT_EQ(mask_timestamps(capture.text()), masked_log("still here"));
}

TEST(BlockedOutput, ExitDoesNotWaitForTheWriter)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(10); // a hang ends in SIGALRM, which fails the expectation
            static auto* pipe = new PipeOnStdout; // never restored: the writer stays stuck
            pipe->fill();
            console::log("stuck in the writer");
            console::log("dropped");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Writer, OneThreadForAllEntries)
{
    StdoutCapture capture;
    console::log("first");
    const auto started = threads("console-writer");
    EXPECT_EQ(started.named, 1u);
    for (int i = 0; i < 20; ++i) {
        console::log("line");
        console::error("message", "TITLE");
    }
    const auto later = threads("console-writer");
    EXPECT_EQ(later.named, 1u);
    EXPECT_EQ(later.all, started.all);
}
