// Several keep-alives on one host: the connection ledger that gives them one hourly budget, the
// priorities of the lines they write to the journal, and what keeps each one's secret from the
// other processes of its user.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/pacing/connection_ledger.hpp"
#include "tests/app/app_e2e.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/temporary_directory.hpp"

using nuvrel::testing::TemporaryDirectory;

namespace {

const std::string LEDGER_WARNING = "WARNING connection ledger";

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::size_t lines_of(const std::string& path)
{
    const auto text = text_of(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// `n` attempts made just now, as another process would have recorded them.
std::string recent_attempts(int n)
{
    const auto now = ConnectionLedger::system_stamp();
    std::string text;
    for (int i = 0; i < n; ++i)
        text += now.boot_id + " " + std::to_string(now.since_boot.count()) + " " +
                std::to_string(now.wall.count()) + "\n";
    return text;
}

std::regex budget_wait(int attempts)
{
    return std::regex("Next connection attempt in 59 min [0-9]+ s \\(" + std::to_string(attempts) +
                      " connection attempts from this host in the last hour\\)");
}

bool wait_match(const ChildProcess& program, const std::regex& pattern,
                std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!std::regex_search(program.output(), pattern)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace

TEST_F(Program, ThreeProcessesSharingALedgerMakeNoMoreThanItsBudgetAndARestartStillWaits)
{
    TemporaryDirectory folder("ledger-e2e");
    const std::map<std::string, std::string> settings = {
        {"BITMEX_CONNECTION_LEDGER", folder.file("connections")},
        {"BITMEX_MAX_CONNECTIONS_PER_HOUR", "6"},
    };
    auto exchange = start_exchange(0ms, Fault::refuse_upgrade);
    const auto started = Clock::now();
    for (int i = 0; i < 3; ++i)
        start_program(exchange->url(), settings);
    for (auto& program : programs)
        ASSERT_TRUE(wait_match(*program, budget_wait(6), 10s)) << program->output();
    const auto all_waiting = Clock::now() - started;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exchange->records().size(), 6u);
    EXPECT_EQ(lines_of(folder.file("connections")), 6u);
    std::size_t announcements[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        announcements[i] = count(programs[i]->output(), "Next connection attempt");
        EXPECT_EQ(programs[i]->output().find(LEDGER_WARNING), std::string::npos);
    }
    std::printf("3 processes, budget 6: %zu attempts in all, all waiting after %.2f s; "
                "announcements per process: %zu %zu %zu\n",
                exchange->records().size(), std::chrono::duration<double>(all_waiting).count(),
                announcements[0], announcements[1], announcements[2]);

    // A restart with the same ledger goes on waiting.
    programs[0]->signal(SIGTERM);
    ASSERT_EQ(programs[0]->wait_exit(3s), exited(0));
    auto& again = start_program(exchange->url(), settings);
    ASSERT_TRUE(wait_match(again, budget_wait(6), 5s)) << again.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(exchange->records().size(), 6u);
    EXPECT_EQ(count(again.output(), "Next connection attempt"), 1u) << again.output();
}

// Another process holds the ledger's lock for 3 s, through a slow write that takes the last
// slots of the hour: the program waits for the lock instead of counting on what it read before,
// and makes no attempt beyond the budget.
TEST_F(Program, ALedgerLockedByAnotherProcessIsWaitedForAndItsBudgetHolds)
{
    TemporaryDirectory folder("ledger-e2e");
    const auto ledger = folder.file("connections");
    constexpr std::size_t BUDGET = 5;
    auto exchange = start_exchange(0ms, Fault::refuse_upgrade);
    auto& program = start_program(exchange->url(),
                                  {{"BITMEX_CONNECTION_LEDGER", ledger},
                                   {"BITMEX_MAX_CONNECTIONS_PER_HOUR", std::to_string(BUDGET)}});
    // Failed attempts in a row come 0.25 s, 0.5 s, 1 s, 2 s apart: the lock is taken between
    // the first few.
    ASSERT_TRUE(exchange->wait_for([](const Records& r) { return !r.empty(); }, 5s))
        << program.output();
    const int lock = ::open((ledger + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    const auto deadline = Clock::now() + 5s;
    bool locked = false;
    while (!(locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(locked);
    const auto held_from = Clock::now();
    const auto taken = lines_of(ledger);
    ASSERT_GE(taken, 1u);
    ASSERT_LT(taken, BUDGET);
    std::this_thread::sleep_for(3s);
    std::ofstream(ledger + ".other") << text_of(ledger) << recent_attempts(BUDGET - taken);
    std::filesystem::rename(ledger + ".other", ledger);
    ::close(lock);
    const auto held = Clock::now() - held_from;

    ASSERT_TRUE(wait_match(program, budget_wait(BUDGET), 5s)) << program.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(exchange->records().size(), taken) << program.output();
    EXPECT_EQ(lines_of(ledger), BUDGET);
    const auto out = program.output();
    EXPECT_EQ(out.find(LEDGER_WARNING), std::string::npos) << out;
    EXPECT_FALSE(program.wait_exit(0ms).has_value());
    std::printf("lock held for %.2f s after %zu attempts of the program; budget %zu\n",
                std::chrono::duration<double>(held).count(), taken, BUDGET);
}

TEST_F(Program, ALedgerThatCannotBeUsedAtStartIsABadSetting)
{
    TemporaryDirectory folder("ledger-e2e");
    std::ofstream(folder.file("plain-file")) << "";
    struct Case {
        std::string path;
        std::string says;
    };
    std::vector<Case> cases = {
        {folder.file("missing/connections"), "No such file or directory"},
        {folder.file("plain-file/connections"), "Not a directory"},
        {"", "BITMEX_CONNECTION_LEDGER is empty"},
        {"connections", "BITMEX_CONNECTION_LEDGER \"connections\" must be an absolute path"},
    };
    // Permissions stop everyone but root.
    if (::geteuid() != 0) {
        std::filesystem::create_directory(folder.file("read-only"));
        std::filesystem::permissions(folder.file("read-only"),
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_exec);
        cases.push_back({folder.file("read-only/connections"), "Permission denied"});
    }
    auto exchange = start_exchange();
    for (const auto& c : cases) {
        auto& program = start_program(exchange->url(), {{"BITMEX_CONNECTION_LEDGER", c.path}});
        ASSERT_EQ(program.wait_exit(5s), exited(2)) << c.path;
        const auto out = program.output();
        EXPECT_NE(out.find(" ERROR invalid setting BITMEX_CONNECTION_LEDGER "), std::string::npos)
            << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        if (c.path.front() == '/') {
            EXPECT_NE(out.find("BITMEX_CONNECTION_LEDGER \"" + c.path + "\" cannot be used"),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_TRUE(exchange->records().empty());
}

// A full disk may pass: at start it is the warning that it is at run time, the program connects,
// and the ledger is written once there is room.
TEST_F(Program, ALedgerOnAFullFileSystemAtStartIsAWarningAndIsWrittenOnceThereIsRoom)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a private mount namespace and a tmpfs";
    TemporaryDirectory folder("ledger-e2e");
    const auto state = folder.file("state");
    std::filesystem::create_directory(state);
    const auto ledger = state + "/connections";
    auto exchange = start_exchange();
    // 64 KiB filled to its last page: files can be made, not written.
    auto& program = start_program_after(exchange->url(),
                                        "mount -t tmpfs -o size=64k tmpfs '" + state +
                                            "' && { dd if=/dev/zero of='" + state +
                                            "/filler' bs=4096 2>/dev/null; true; }",
                                        {{"BITMEX_CONNECTION_LEDGER", ledger}});
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() == 1 && authenticated_and_subscribed(r[0]); }, 5s))
        << program.output();
    auto out = program.output();
    EXPECT_EQ(count(out, LEDGER_WARNING), 1u) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_NE(out.find("this process keeps its connection attempts in memory"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("invalid setting"), std::string::npos) << out;

    // Room again, in the program's own view of the folder.
    const auto seen = "/proc/" + std::to_string(program.pid()) + "/root" + state;
    ASSERT_TRUE(std::filesystem::remove(seen + "/filler"));
    ASSERT_TRUE(
        wait_output(program, "The connection ledger \"" + ledger + "\" is written again", 1, 3s))
        << program.output();
    EXPECT_EQ(lines_of(seen + "/connections"), 1u);
    EXPECT_FALSE(program.wait_exit(0ms).has_value());
}

TEST_F(Program, ALedgerThatFailsWhileRunningIsOneWarningAndTheBudgetHoldsInMemory)
{
    TemporaryDirectory folder("ledger-e2e");
    const auto state = folder.file("state");
    std::filesystem::create_directory(state);
    // Three attempts of another process, just now.
    std::ofstream(state + "/connections") << recent_attempts(3);
    auto options = exchange_options(0ms, Fault::rate_limited);
    options.server.retry_after = "1";
    auto exchange = start_exchange(options);
    auto& program =
        start_program(exchange->url(), {{"BITMEX_CONNECTION_LEDGER", state + "/connections"},
                                        {"BITMEX_MAX_CONNECTIONS_PER_HOUR", "6"}});
    ASSERT_TRUE(wait_output(program, "the exchange answered HTTP 429", 1, 5s)) << program.output();
    EXPECT_EQ(lines_of(state + "/connections"), 4u);

    // The folder goes away and a file takes its name: not even root can write the ledger now.
    std::filesystem::rename(state, state + ".away");
    std::ofstream(state) << "";
    ASSERT_TRUE(wait_match(program, budget_wait(6), 8s)) << program.output();
    std::this_thread::sleep_for(300ms);
    const auto out = program.output();
    EXPECT_EQ(count(out, LEDGER_WARNING), 1u) << out;
    EXPECT_NE(out.find("this process keeps its connection attempts in memory"), std::string::npos)
        << out;
    EXPECT_EQ(exchange->records().size(), 3u);
    EXPECT_FALSE(program.wait_exit(0ms).has_value());
}

TEST_F(Program, AMalformedLedgerIsOneWarningAndTheProgramGoesOn)
{
    TemporaryDirectory folder("ledger-e2e");
    std::ofstream(folder.file("connections")) << "garbage\n" << recent_attempts(1) << "1 2\n";
    auto exchange = start_exchange();
    auto& program =
        start_program(exchange->url(), {{"BITMEX_CONNECTION_LEDGER", folder.file("connections")}});
    // It connects, and again once the exchange closes the connection.
    for (std::size_t connection = 0; connection < 2; ++connection) {
        ASSERT_TRUE(exchange->wait_for(
            [&](const Records& r) {
                return r.size() > connection && authenticated_and_subscribed(r[connection]);
            },
            5s))
            << program.output();
        if (connection == 0)
            exchange->server().close_all();
    }
    const auto out = program.output();
    EXPECT_EQ(count(out, LEDGER_WARNING), 1u) << out;
    EXPECT_NE(out.find("holds 2 malformed lines (the first is"), std::string::npos) << out;
    EXPECT_EQ(lines_of(folder.file("connections")), 3u);
}

// A secret file that others may read is told, and the program runs.
TEST_F(Program, ASecretFileOthersCanReadIsAWarningAndTheProgramRuns)
{
    TemporaryDirectory folder("secret-e2e");
    const auto secret = folder.file("secret");
    std::ofstream(secret) << SECRET << "\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
    auto exchange = start_exchange();
    auto environment = settings(exchange->url());
    environment.erase("BITMEX_API_SECRET");
    environment["BITMEX_API_SECRET_FILE"] = secret;
    auto& program = start_program_with(environment);
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() == 1 && authenticated_and_subscribed(r[0]); }, 5s))
        << program.output();
    const auto out = program.output();
    EXPECT_NE(out.find(" WARNING unprotected BITMEX_API_SECRET_FILE "), std::string::npos) << out;
    EXPECT_NE(out.find("BITMEX_API_SECRET_FILE \"" + secret + "\" has the mode 0644"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, BANNER), 1u) << out;
}

// With JOURNAL_STREAM naming its standard output, every entry of the journal is a whole message:
// no line is wrapped, none is empty, and each starts with its block's priority. Naming anything
// else, it changes nothing.
TEST_F(Program, TheJournalGetsWholeMessagesEachWithItsPriority)
{
    auto options = exchange_options();
    options.server.clock_offset = 120s; // a warning block
    auto exchange = start_exchange(options);
    const auto run = [&](bool matching) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        struct stat status {};
        ::fstat(ends[1], &status);
        const auto stream = std::to_string(status.st_dev) + ":" +
                            std::to_string(status.st_ino + (matching ? 0 : 1));
        const auto before = exchange->records().size();
        // A wrong key: an error block for the rejected authentication.
        auto& program = start_program(
            exchange->url(), {{"BITMEX_API_KEY", "WrongKey"}, {"JOURNAL_STREAM", stream}}, ends[1]);
        ::close(ends[1]);
        EXPECT_TRUE(exchange->wait_for(
            [&](const Records& r) { return r.size() == before + 1 && r.back().errors_sent > 0; },
            5s));
        std::this_thread::sleep_for(300ms);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(3s), exited(0));
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(ends[0]);
        return nuvrel::testing::mask_timestamps(text);
    };
    const auto journal = run(true);
    const auto elsewhere = run(false);

    // A block is its banner and its text, at the block's priority; a log line starts with its
    // timestamp.
    std::vector<std::string> lines;
    std::istringstream stream(journal);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    std::optional<std::string> block;
    std::string without_prefixes;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_search(line, std::regex("^<[0-7]>"))) << line << "\n" << journal;
        const auto text = line.substr(3);
        EXPECT_NE(
            std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), "").find_first_not_of(' '),
            std::string::npos)
            << "an empty entry:\n"
            << journal;
        if (text.rfind(" " + BANNER, 0) == 0)
            block = text.find("WARNING") != std::string::npos ? "<4>" : "<3>";
        else if (text.rfind("\033[0m<ts>", 0) == 0)
            block.reset();
        ASSERT_TRUE(block || text.rfind("\033[0m<ts>", 0) == 0) << line << "\n" << journal;
        EXPECT_EQ(line.substr(0, 3), block.value_or("<6>")) << line << "\n" << journal;
        without_prefixes += text + "\n";
    }
    EXPECT_NE(journal.find("<4> \033[41;97m WARNING local clock"), std::string::npos) << journal;
    EXPECT_NE(journal.find("<3> \033[41;97m ERROR Bitmex API rejected authKeyExpires"),
              std::string::npos)
        << journal;
    EXPECT_NE(
        journal.find("<6>\033[0m<ts>\033[0m \033[97mWebSocket connection to Bitmex API server "
                     "is opened"),
        std::string::npos)
        << journal;
    // The rejection and its hint, longer than the console's 96 columns, on one line.
    const std::string rejection =
        "401 Invalid API Key. Check BITMEX_API_KEY: the key must exist, be enabled and belong to "
        "this endpoint's network (live or testnet).";
    EXPECT_NE(journal.find("<3>  \033[0m" + rejection + "\033[0m\n"), std::string::npos) << journal;

    // The terminal's output is as it always was: wrapped at 96, with the empty lines of the
    // blocks. The same words either way, up to the end of the rejection: the clock's offset is
    // measured anew by each run, and the line of the stop may give way to a count of dropped
    // entries on a loaded machine.
    EXPECT_EQ(elsewhere.find(rejection), std::string::npos) << elsewhere;
    EXPECT_NE(nuvrel::testing::unwrapped(elsewhere).find(rejection), std::string::npos)
        << elsewhere;
    EXPECT_NE(elsewhere.find("\n\n \033[41;97m ERROR Bitmex API rejected"), std::string::npos)
        << elsewhere;
    EXPECT_EQ(elsewhere.find("\n<"), std::string::npos) << elsewhere;
    const auto words = [](std::string text) {
        text.erase(
            std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
            text.end());
        text = text.substr(0, text.find("(liveortestnet)."));
        return std::regex_replace(text, std::regex("[0-9]+\\.[0-9]sbehind"), "Nsbehind");
    };
    EXPECT_EQ(words(without_prefixes), words(elsewhere));
}

// A process that is not dumpable has its /proc files owned by root, whoever runs it: another
// process of the same user can read neither its environment nor its memory. Checked as root,
// with the program run as nobody.
TEST_F(Program, OtherProcessesOfTheSameUserCannotReadTheEnvironment)
{
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    ChildProcess program("/usr/bin/setpriv",
                         {{"BITMEX_API_KEY", KEY},
                          {"BITMEX_API_SECRET", SECRET},
                          {"BITMEX_API_ENDPOINT", "wss://127.0.0.1:1/realtime"}},
                         {},
                         {"--reuid=65534", "--regid=65534", "--clear-groups", BITMEX_KEEPALIVE});
    const auto proc = "/proc/" + std::to_string(program.pid());
    // Once setpriv has become the program, as nobody, and its main() has run far enough to
    // report the refused connection (a sanitizer's start alone can take longer than a guess).
    ASSERT_TRUE(wait_output(program, "connection refused", 1, 5s)) << program.output();
    EXPECT_TRUE(std::regex_search(text_of(proc + "/status"), std::regex("\nUid:\t65534\t")));
    struct stat status {};
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(3s), exited(0)) << program.output();
}
