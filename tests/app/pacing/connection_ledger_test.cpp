#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/pacing/connection_ledger.hpp"
#include "app/pacing/reconnect_policy.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Stamp = ConnectionLedger::Stamp;
using Record = ConnectionLedger::Record;
using Admission = ReconnectPolicy::Admission;

namespace {

const std::string BOOT = "6a1f0c52-0d3e-4a55-9a8e-1e4b2f7c9d10";
const std::string EARLIER_BOOT = "0b7e8a3c-5f21-4c6d-8e90-2a3b4c5d6e7f";

// The clocks of a machine that a test moves: CLOCK_BOOTTIME and the wall clock, each on its own.
struct FakeClock {
    Stamp now{BOOT, 5h, milliseconds(1'700'000'000'000)};

    void pass(milliseconds d)
    {
        now.since_boot += d;
        now.wall += d;
    }
    void step_wall(milliseconds d) { now.wall += d; }
    ConnectionLedger::Clock clock()
    {
        return [this] { return now; };
    }
};

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

std::size_t lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string line(const std::string& boot, milliseconds since_boot, milliseconds wall)
{
    return boot + " " + std::to_string(since_boot.count()) + " " + std::to_string(wall.count()) +
           "\n";
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// Another process's hold on the ledger's lock: a descriptor of its own, locked until it goes.
class OtherHolder {
public:
    explicit OtherHolder(const std::string& ledger)
        : fd(::open((ledger + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644))
    {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~OtherHolder() { ::close(fd); }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;

private:
    int fd;
};

// Runs `check` in a child process, as nobody when this one runs as root (whom no permission
// stops); its exit status, or -1 when it did not end within 10 s.
int status_of_unprivileged(const std::function<int()>& check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Ledger : public ::testing::Test {
protected:
    ConnectionLedger make(const std::string& path)
    {
        return ConnectionLedger(path, fake.clock(),
                                {[this](const std::string& message, const std::string& title) {
                                     warnings.push_back(title + ": " + message);
                                 },
                                 [this](const std::string& text) { logs.push_back(text); }});
    }

    // A ledger in a folder of its own, `inner`, which a test can take away and bring back.
    std::string ledger_in_inner_folder()
    {
        std::filesystem::create_directory(inner);
        return inner + "/connections";
    }

    nuvrel::testing::TemporaryDirectory folder{"ledger-test"};
    std::string path = folder.file("connections");
    std::string inner = folder.file("state");
    FakeClock fake;
    std::vector<std::string> warnings;
    std::vector<std::string> logs;
};

} // namespace

TEST_F(Ledger, TwoWritersShareOneBudgetAndTheFileKeepsOnlyTheLastHour)
{
    auto first = make(path);
    auto second = make(path);
    ASSERT_EQ(first.open(), "");
    ASSERT_EQ(second.open(), "");
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ((i % 2 == 0 ? first : second).record_within(6), Record::recorded) << i;
        fake.pass(1min);
    }
    // Whichever asks, the hour's six attempts are taken.
    EXPECT_EQ(first.record_within(6), Record::full);
    EXPECT_EQ(second.record_within(6), Record::full);
    EXPECT_EQ(lines(text_of(path)), 6u);
    const auto ages = second.ages();
    EXPECT_EQ(ages, (std::vector<milliseconds>{6min, 5min, 4min, 3min, 2min, 1min}));

    // An hour after the first, its slot is free again, and the next write leaves it out.
    fake.pass(54min);
    EXPECT_EQ(second.record_within(6), Record::recorded);
    EXPECT_EQ(first.record_within(6), Record::full);
    EXPECT_EQ(lines(text_of(path)), 6u);
    fake.pass(2h);
    EXPECT_EQ(first.record_within(6), Record::recorded);
    EXPECT_EQ(text_of(path), line(BOOT, fake.now.since_boot, fake.now.wall));
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"connections", "connections.lock"}));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Ledger, StepsOfTheWallClockChangeNoAgeWithinABoot)
{
    const milliseconds steps[] = {-2h, -30min, 30min, 2h, 48h};
    for (const auto step : steps) {
        std::filesystem::remove(path);
        auto ledger = make(path);
        ASSERT_EQ(ledger.open(), "");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ledger.record_within(3), Record::recorded);
        fake.pass(10min);
        fake.step_wall(step);
        EXPECT_EQ(ledger.ages(), (std::vector<milliseconds>(3, 10min))) << step.count();
        EXPECT_EQ(ledger.record_within(3), Record::full) << step.count();
        fake.pass(50min);
        EXPECT_TRUE(ledger.ages().empty()) << step.count();
        EXPECT_EQ(ledger.record_within(3), Record::recorded) << step.count();
    }
}

TEST_F(Ledger, AnEarlierBootsAttemptIsAtLeastAsOldAsThisBoot)
{
    fake.now.since_boot = 5min;
    const auto wall = fake.now.wall;
    const struct {
        const char* name;
        milliseconds recorded_at; // on the wall clock, from now
        std::vector<milliseconds> ages_now;
        std::vector<milliseconds> ages_an_hour_into_the_boot;
    } cases[] = {
        {"20 min before now", -20min, {20min}, {}},
        {"2 h before now", -2h, {}, {}},
        // The wall clock was stepped back at the reboot: the attempt seems to lie ahead.
        {"2 h after now", 2h, {5min}, {}},
        {"1 min after now", 1min, {5min}, {}},
    };
    for (const auto& c : cases) {
        fake.now.since_boot = 5min;
        fake.now.wall = wall;
        write_text(path, line(EARLIER_BOOT, 3h, wall + c.recorded_at));
        auto ledger = make(path);
        EXPECT_EQ(ledger.ages(), c.ages_now) << c.name;
        fake.pass(55min);
        EXPECT_EQ(ledger.ages(), c.ages_an_hour_into_the_boot) << c.name;
    }
}

TEST_F(Ledger, AttemptsOfThisBootThatLieAheadAreDropped)
{
    const auto now = fake.now;
    write_text(path, line(BOOT, now.since_boot + 10min, now.wall - 50min) +
                         line(BOOT, now.since_boot - 10min, now.wall + 3h));
    auto ledger = make(path);
    ASSERT_EQ(ledger.open(), "");
    EXPECT_EQ(ledger.ages(), (std::vector<milliseconds>{10min}));
    EXPECT_EQ(text_of(path), line(BOOT, now.since_boot - 10min, now.wall + 3h));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Ledger, MalformedLinesAreSkippedWithOneWarning)
{
    const auto good = line(BOOT, fake.now.since_boot - 1min, fake.now.wall - 1min);
    write_text(path, good + "garbage\n" + "\n" + BOOT + " 12 x\n" + BOOT + " -5 7\n" + good);
    auto ledger = make(path);
    EXPECT_EQ(ledger.ages().size(), 2u);
    EXPECT_EQ(ledger.ages().size(), 2u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("WARNING connection ledger: The connection ledger \"" + path +
                               "\" holds 4 malformed lines (the first is line 2)"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(ledger.record_within(40), Record::recorded);
    EXPECT_EQ(lines(text_of(path)), 3u);
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Ledger, AFailedWriteWarnsOnceAndKeepsTheBudgetInMemoryUntilItWorksAgain)
{
    const std::string ledger_path = ledger_in_inner_folder();
    auto ledger = make(ledger_path);
    auto other = make(ledger_path);
    ASSERT_EQ(ledger.open(), "");
    EXPECT_EQ(other.record_within(5), Record::recorded);
    EXPECT_EQ(ledger.record_within(5), Record::recorded);

    // The folder goes away, and a file takes its name: nothing can be written, even by root.
    std::filesystem::rename(inner, inner + ".away");
    write_text(inner, "");
    fake.pass(10min);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ledger.record_within(5), Record::recorded) << i;
    // The two attempts last read and the three in memory fill the budget.
    EXPECT_EQ(ledger.record_within(5), Record::full);
    EXPECT_EQ(ledger.ages().size(), 5u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("cannot be used: cannot open " + ledger_path +
                               ".lock: Not a "
                               "directory. Until it can be written again, this process keeps"),
              std::string::npos)
        << warnings[0];

    // Back again: the next write puts the attempts kept in memory in the file.
    std::filesystem::remove(inner);
    std::filesystem::rename(inner + ".away", inner);
    // The first two are an hour old now; the three kept in memory are not.
    fake.pass(50min + 1s);
    EXPECT_EQ(ledger.ages().size(), 3u);
    EXPECT_EQ(ledger.record_within(5), Record::recorded);
    EXPECT_EQ(lines(text_of(ledger_path)), 4u);
    EXPECT_EQ(other.ages().size(), 4u);
    EXPECT_EQ(logs, std::vector<std::string>{"The connection ledger \"" + ledger_path +
                                             "\" is written again"});
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Ledger, ALockHeldByAnotherProcessIsWaitedForAndNothingIsCountedMeanwhile)
{
    auto ledger = make(path);
    ASSERT_EQ(ledger.open(), "");
    ASSERT_EQ(ledger.record_within(2), Record::recorded);
    ReconnectPolicy policy(
        2, [] { return 0.5; }, &ledger);
    {
        // Another process holds the lock through a slow write that takes the last slot: what
        // this one read before is stale, and it must not count on it.
        OtherHolder other(path);
        write_text(path, text_of(path) + line(BOOT, fake.now.since_boot, fake.now.wall));
        fake.pass(1s);
        EXPECT_EQ(ledger.record_within(2), Record::busy);
        EXPECT_EQ(policy.try_attempt(ReconnectPolicy::clock::time_point{}), Admission::ledger_busy);
        EXPECT_EQ(lines(text_of(path)), 2u);
        // A start while the lock is held is no error.
        auto starting = make(path);
        EXPECT_EQ(starting.open(), "");
        EXPECT_EQ(starting.ages().size(), 2u);
        EXPECT_TRUE(warnings.empty());

        // Held for long, it is worth one warning.
        fake.pass(ConnectionLedger::LOCK_HELD_WARNING);
        EXPECT_EQ(ledger.record_within(2), Record::busy);
        EXPECT_EQ(ledger.record_within(2), Record::busy);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("WARNING connection ledger: The lock of the connection ledger "
                                   "\"" +
                                   path +
                                   ".lock\" has been held by another process for 10 s. No "
                                   "connection attempt starts until it is released."),
                  std::string::npos)
            << warnings[0];
    }
    // Released, the lock shows the budget spent.
    EXPECT_EQ(ledger.record_within(2), Record::full);
    EXPECT_EQ(lines(text_of(path)), 2u);
    EXPECT_EQ(logs, std::vector<std::string>{"The lock of the connection ledger \"" + path +
                                             ".lock\" is free again"});
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Ledger, AttemptsKeptInMemoryAreWrittenAtTheNextLockWhetherOrNotItAttempts)
{
    const std::string ledger_path = ledger_in_inner_folder();
    auto ledger = make(ledger_path);
    auto other = make(ledger_path);
    ASSERT_EQ(ledger.open(), "");
    std::filesystem::rename(inner, inner + ".away");
    EXPECT_EQ(ledger.record_within(5), Record::recorded);
    EXPECT_EQ(ledger.record_within(5), Record::recorded);
    std::filesystem::rename(inner + ".away", inner);
    EXPECT_TRUE(other.ages().empty());

    // Nothing to write while another process holds the lock; then the next pass writes them.
    {
        OtherHolder holder(ledger_path);
        ledger.flush();
        EXPECT_TRUE(other.ages().empty());
    }
    ledger.flush();
    EXPECT_EQ(other.ages().size(), 2u);
    EXPECT_EQ(logs, std::vector<std::string>{"The connection ledger \"" + ledger_path +
                                             "\" is written again"});
    // Nothing left in memory: they are not written twice.
    ledger.flush();
    EXPECT_EQ(other.record_within(5), Record::recorded);
    EXPECT_EQ(lines(text_of(ledger_path)), 3u);
}

TEST_F(Ledger, ASymbolicLinkPlantedAtTheTemporaryNameIsNeverWrittenThrough)
{
    const auto precious = folder.file("precious");
    write_text(precious, "keep me\n");
    std::filesystem::create_symlink(precious, path + ".tmp");
    auto ledger = make(path);
    ASSERT_EQ(ledger.open(), "");
    EXPECT_EQ(ledger.record_within(5), Record::recorded);
    EXPECT_EQ(ledger.record_within(5), Record::recorded);
    EXPECT_EQ(text_of(precious), "keep me\n");
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp"));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(lines(text_of(path)), 2u);
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"connections", "connections.lock",
                                                              "connections.tmp", "precious"}));
    EXPECT_TRUE(warnings.empty());
}

// A lock file that this user cannot write, as a run as root leaves it, stops nothing: the lock
// needs only read access, and the folder is writable.
TEST_F(Ledger, ALockFileOfAnotherUserServesAsWellWhenTheFolderIsWritable)
{
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    write_text(path, line(BOOT, fake.now.since_boot - 1min, fake.now.wall - 1min));
    write_text(path + ".lock", "");
    std::filesystem::permissions(path + ".lock", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    const int status = status_of_unprivileged([&] {
        auto ledger = make(path);
        if (!ledger.open().empty())
            return 1;
        if (ledger.record_within(5) != Record::recorded)
            return 2;
        if (!warnings.empty())
            return 3;
        return lines(text_of(path)) == 2u ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Ledger, OpenSaysWhyTheFileCannotBeUsed)
{
    write_text(folder.file("plain-file"), "");
    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {folder.file("missing/connections"),
         "cannot open " + folder.file("missing/connections") + ".lock: No such file or directory"},
        {folder.file("plain-file/connections"),
         "cannot open " + folder.file("plain-file/connections") + ".lock: Not a directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(make(c.path).open(), c.says);
}

TEST_F(Ledger, TheSystemStampCarriesTheBootIdAndBothClocks)
{
    const auto first = ConnectionLedger::system_stamp();
    const auto second = ConnectionLedger::system_stamp();
    EXPECT_EQ(first.boot_id, second.boot_id);
    EXPECT_FALSE(first.boot_id.empty());
    EXPECT_GT(first.since_boot, 0ms);
    EXPECT_GE(second.since_boot, first.since_boot);
    EXPECT_GT(first.wall, milliseconds(1'600'000'000'000));
}

TEST_F(Ledger, ThePolicyCountsEveryProcesssAttemptsAndLosesARace)
{
    auto shared = make(path);
    auto other = make(path);
    ASSERT_EQ(shared.open(), "");
    ReconnectPolicy policy(
        4, [] { return 0.5; }, &shared);
    const ReconnectPolicy::clock::time_point start{};
    EXPECT_EQ(policy.try_attempt(start), Admission::granted);
    for (int i = 0; i < 3; ++i) {
        fake.pass(1min);
        EXPECT_EQ(other.record_within(4), Record::recorded);
    }
    // The other process took the last slot: the policy waits for the oldest to leave the hour.
    const auto now = start + 3min;
    EXPECT_EQ(policy.try_attempt(now), Admission::budget_spent);
    const auto decision = policy.next(now);
    EXPECT_EQ(decision.when, start + 1h);
    EXPECT_EQ(decision.why, "4 connection attempts from this host in the last hour");

    // Without a ledger the reason reads as it always has.
    ReconnectPolicy alone(2, [] { return 0.5; });
    EXPECT_EQ(alone.try_attempt(start), Admission::granted);
    EXPECT_EQ(alone.try_attempt(start + 1s), Admission::granted);
    EXPECT_EQ(alone.next(start + 2s).why, "2 connection attempts in the last hour");
}
