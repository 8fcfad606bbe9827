/*
 * Drives AddressRace on a clock the tests move by hand, and checks interleaved_order. The race is
 * polled with due(now), which gives at most one index to start per call. wake_at() says when to
 * poll next, and failed() and connected() report how attempts ended. over(), winner() and
 * error_text() read the result. The cases pin the rules: a 250 ms stagger between starts, a
 * failure starting the next address at once, the first success winning, and the time limit ending
 * the race with running attempts reported as timed out.
 */
#include <gtest/gtest.h>

#include "client/address_race.hpp"

using namespace std::chrono_literals;
using nuvrel::ipn::AddressRace;
using nuvrel::ipn::interleaved_order;
using Index = std::optional<std::size_t>;

// Each case lists the family of each answer in resolver order. The expected order starts with
// answer 0's family, then alternates, and each family keeps its own order. For example {v4, v6,
// v6, v6, v4} gives 0 (v4), 1 (v6), 4 (v4); the v4 answers are then used up, so 2 and 3 follow.
TEST(InterleavedOrder, AlternatesFamiliesFromTheFirstAnswerKeepingEachFamilysOrder)
{
    const struct {
        std::vector<bool> is_v6;
        std::vector<std::size_t> order;
    } cases[] = {
        {{}, {}},
        {{false}, {0}},
        {{true, true, false, false}, {0, 2, 1, 3}},
        {{false, false, true}, {0, 2, 1}},
        {{false, true, true, true, false}, {0, 1, 4, 2, 3}},
        {{true, true, true}, {0, 1, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interleaved_order(c.is_v6), c.order);
}

// A fake time line: every race starts at t0 and is driven by hand.
class Race : public ::testing::Test {
protected:
    const AddressRace::clock::time_point t0{};
    AddressRace race3{{"[::1]:443", "127.0.0.1:443", "[::2]:443"}, t0, 10s};
};

TEST_F(Race, StartsTheFirstAtOnceAndEachNextAStaggerLater)
{
    EXPECT_EQ(race3.due(t0), Index(0));
    // Polling again at the same instant starts nothing, so only one attempt starts per stagger.
    EXPECT_EQ(race3.due(t0), Index());
    EXPECT_EQ(race3.wake_at(), t0 + 250ms);
    EXPECT_EQ(race3.due(t0 + 249ms), Index());
    EXPECT_EQ(race3.due(t0 + 250ms), Index(1));
    EXPECT_EQ(race3.wake_at(), t0 + 500ms);
    EXPECT_EQ(race3.due(t0 + 500ms), Index(2));
    // Nothing left to start: the next wake is the time limit.
    EXPECT_EQ(race3.wake_at(), t0 + 10s);
    EXPECT_EQ(race3.running(), (std::vector<std::size_t>{0, 1, 2}));
    // Still not over a millisecond before the 10 s limit, because all three attempts are running
    // and none has failed or connected.
    EXPECT_FALSE(race3.over(t0 + 9999ms));
}

TEST_F(Race, AFailureStartsTheNextAtOnce)
{
    ASSERT_EQ(race3.due(t0), Index(0));
    race3.failed(0, "Connection refused");
    EXPECT_EQ(race3.due(t0 + 3ms), Index(1));
    // The stagger counts from the start the failure caused: 3 ms + 250 ms gives 253 ms, not the
    // 500 ms the first start would have set.
    EXPECT_EQ(race3.wake_at(), t0 + 253ms);
}

TEST_F(Race, TheFirstToConnectWinsAndTheOthersAreToBeCancelled)
{
    race3.due(t0);
    race3.due(t0 + 250ms);
    race3.due(t0 + 500ms);
    race3.connected(1);
    EXPECT_TRUE(race3.over(t0 + 600ms));
    EXPECT_EQ(race3.winner(), Index(1));
    // running() keeps the losers 0 and 2 so that the caller can cancel them; the winner is not
    // listed.
    EXPECT_EQ(race3.running(), (std::vector<std::size_t>{0, 2}));
    // A second success comes too late.
    race3.connected(2);
    EXPECT_EQ(race3.winner(), Index(1));
    // After a win, due() gives nothing more.
    EXPECT_EQ(race3.due(t0 + 1s), Index());
}

TEST_F(Race, ADeadFirstAddressDelaysTheConnectionByOneStagger)
{
    AddressRace race({"127.0.0.2:443", "127.0.0.1:443"}, t0, 10s);
    ASSERT_EQ(race.due(t0), Index(0)); // its SYN is dropped: it never completes
    // wake_at() is t0 + 250 ms here, so the live second address starts one stagger after the dead
    // first one and wins at 251 ms.
    ASSERT_EQ(race.due(race.wake_at()), Index(1));
    race.connected(1);
    EXPECT_TRUE(race.over(t0 + 251ms));
    EXPECT_EQ(race.winner(), Index(1));
}

TEST_F(Race, FailsWhenEveryAddressHasFailedNamingEachWithItsError)
{
    AddressRace::clock::time_point now = t0;
    std::vector<std::string> errors{"Connection refused", "Network is unreachable",
                                    "No route to host"};
    // Each attempt fails 1 ms after it starts, so each next start comes at once from the failure
    // rule rather than after a stagger; the loop ends when due() has nothing left.
    while (auto index = race3.due(now)) {
        EXPECT_FALSE(race3.over(now));
        race3.failed(*index, errors[*index]);
        now += 1ms;
    }
    EXPECT_TRUE(race3.over(now));
    EXPECT_FALSE(race3.winner());
    // The addresses appear in their given order, each followed by its error starting in lower
    // case, joined by "; ".
    EXPECT_EQ(race3.error_text(), "[::1]:443 connection refused; 127.0.0.1:443 network is "
                                  "unreachable; [::2]:443 no route to host");
}

TEST_F(Race, FailsAtTheTimeLimitCountingTheAttemptsStillRunningAsTimedOut)
{
    AddressRace race({"127.0.0.1:443", "[::1]:443"}, t0, 10s);
    race.due(t0);
    race.due(t0 + 250ms);
    race.failed(1, "Connection refused");
    // With address 0 still running and nothing left to start, the next wake is the limit.
    EXPECT_EQ(race.wake_at(), t0 + 10s);
    EXPECT_FALSE(race.over(t0 + 9999ms));
    EXPECT_TRUE(race.over(t0 + 10s));
    EXPECT_EQ(race.due(t0 + 10s), Index());
    // Address 0 was still running at the limit, so it is reported as timed out, in address order
    // before the refused one.
    EXPECT_EQ(race.error_text(), "127.0.0.1:443 timed out; [::1]:443 connection refused");
}

TEST_F(Race, AddressesNeverStartedBeforeTheLimitAreNotNamed)
{
    // The 400 ms limit comes before c's turn at 500 ms, so c never starts and error_text leaves it
    // out.
    AddressRace race({"a:1", "b:1", "c:1"}, t0, 400ms);
    race.due(t0);
    race.due(t0 + 250ms);
    EXPECT_EQ(race.wake_at(), t0 + 400ms);
    EXPECT_TRUE(race.over(t0 + 400ms));
    EXPECT_EQ(race.error_text(), "a:1 timed out; b:1 timed out");
}

TEST_F(Race, NoAddressIsOverAtOnce)
{
    // With no addresses the race is over at once, with its own message.
    AddressRace race({}, t0, 10s);
    EXPECT_EQ(race.due(t0), Index());
    EXPECT_TRUE(race.over(t0));
    EXPECT_EQ(race.error_text(), "no address to connect to");
}

TEST_F(Race, LateNewsOfAnAttemptThatIsOverChangesNothing)
{
    race3.due(t0);
    race3.failed(0, "Connection refused");
    // Both this second failure and the connect below concern attempt 0, which already failed.
    // Index 2 was never started. All three calls are ignored: the first error stays and no winner
    // appears.
    race3.failed(0, "Operation canceled");
    race3.connected(0);
    race3.failed(2, "never started");
    EXPECT_FALSE(race3.winner());
    EXPECT_EQ(race3.error_text(), "[::1]:443 connection refused");
}
