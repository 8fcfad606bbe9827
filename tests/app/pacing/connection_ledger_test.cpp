#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/pacing/connection_ledger.hpp"
#include "app/pacing/reconnect_policy.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Stamp = ConnectionLedger::Stamp;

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

    nuvrel::testing::TemporaryDirectory folder{"ledger-test"};
    std::string path = folder.file("connections");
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
        EXPECT_TRUE((i % 2 == 0 ? first : second).record_within(6)) << i;
        fake.pass(1min);
    }
    // Whichever asks, the hour's six attempts are taken.
    EXPECT_FALSE(first.record_within(6));
    EXPECT_FALSE(second.record_within(6));
    EXPECT_EQ(lines(text_of(path)), 6u);
    const auto ages = second.ages();
    EXPECT_EQ(ages, (std::vector<milliseconds>{6min, 5min, 4min, 3min, 2min, 1min}));

    // An hour after the first, its slot is free again, and the next write leaves it out.
    fake.pass(54min);
    EXPECT_TRUE(second.record_within(6));
    EXPECT_FALSE(first.record_within(6));
    EXPECT_EQ(lines(text_of(path)), 6u);
    fake.pass(2h);
    EXPECT_TRUE(first.record_within(6));
    EXPECT_EQ(text_of(path), line(BOOT, fake.now.since_boot, fake.now.wall));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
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
            EXPECT_TRUE(ledger.record_within(3));
        fake.pass(10min);
        fake.step_wall(step);
        EXPECT_EQ(ledger.ages(), (std::vector<milliseconds>(3, 10min))) << step.count();
        EXPECT_FALSE(ledger.record_within(3)) << step.count();
        fake.pass(50min);
        EXPECT_TRUE(ledger.ages().empty()) << step.count();
        EXPECT_TRUE(ledger.record_within(3)) << step.count();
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
    EXPECT_TRUE(ledger.record_within(40));
    EXPECT_EQ(lines(text_of(path)), 3u);
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Ledger, AFailedWriteWarnsOnceAndKeepsTheBudgetInMemoryUntilItWorksAgain)
{
    const std::string inner = folder.file("state");
    std::filesystem::create_directory(inner);
    const std::string ledger_path = inner + "/connections";
    auto ledger = make(ledger_path);
    auto other = make(ledger_path);
    ASSERT_EQ(ledger.open(), "");
    EXPECT_TRUE(other.record_within(5));
    EXPECT_TRUE(ledger.record_within(5));

    // The folder goes away, and a file takes its name: nothing can be written, even by root.
    std::filesystem::rename(inner, inner + ".away");
    write_text(inner, "");
    fake.pass(10min);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ledger.record_within(5)) << i;
    // The two attempts last read and the three in memory fill the budget.
    EXPECT_FALSE(ledger.record_within(5));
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
    EXPECT_TRUE(ledger.record_within(5));
    EXPECT_EQ(lines(text_of(ledger_path)), 4u);
    EXPECT_EQ(other.ages().size(), 4u);
    EXPECT_EQ(logs, std::vector<std::string>{"The connection ledger \"" + ledger_path +
                                             "\" is written again"});
    EXPECT_EQ(warnings.size(), 1u);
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
    EXPECT_TRUE(policy.try_attempt(start));
    for (int i = 0; i < 3; ++i) {
        fake.pass(1min);
        EXPECT_TRUE(other.record_within(4));
    }
    // The other process took the last slot: the policy waits for the oldest to leave the hour.
    const auto now = start + 3min;
    EXPECT_FALSE(policy.try_attempt(now));
    const auto decision = policy.next(now);
    EXPECT_EQ(decision.when, start + 1h);
    EXPECT_EQ(decision.why, "4 connection attempts from this host in the last hour");

    // Without a ledger the reason reads as it always has.
    ReconnectPolicy alone(2, [] { return 0.5; });
    EXPECT_TRUE(alone.try_attempt(start));
    EXPECT_TRUE(alone.try_attempt(start + 1s));
    EXPECT_EQ(alone.next(start + 2s).why, "2 connection attempts in the last hour");
}
