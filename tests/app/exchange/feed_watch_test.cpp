/*
 * Exercises FeedWatch by feeding it sent requests, classified received messages and check calls at
 * chosen times; check reports at most one Verdict per connection. Two deadlines are tested. A
 * subscribed feed silent past its tolerance gives stale_feed, and a request unanswered for 10 s
 * gives no_answer; when both are due, the request wins. reset starts a new connection and drops
 * the old one's requests. The tolerance carries across connections: it doubles after quiet feeds,
 * up to an hour, and returns to the configured value once data flows. describe turns a verdict
 * into the title, message and close reason the program reports.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exchange/feed_watch.hpp"
#include "tests/support/exchange_shapes.hpp"

using namespace std::chrono_literals;
using clock_type = FeedWatch::clock;
using Operation = ExchangeMessage::Operation;
namespace shapes = nuvrel::testing::shapes;

namespace {

// Zero time point of the watch's clock. stale_at also returns it to mean "no stale verdict", which
// cannot clash here because no test expects staleness at t0 itself.
const clock_type::time_point t0{};

void hear(FeedWatch& watch, const std::string& text, clock_type::time_point at)
{
    // Text goes through classify_exchange_message first, so the watch judges each shape by the
    // kind the classifier gives it, not by the raw text.
    watch.received(classify_exchange_message(text), at);
}

// A new connection at `at`, authenticated and subscribed 10 ms later, its partial 20 ms later.
void subscribe(FeedWatch& watch, clock_type::time_point at)
{
    // Resetting first drops any previous connection's pending requests and silence before this
    // connection's are recorded.
    watch.reset();
    // Both requests are recorded before their answers arrive at +10 ms, which settle them, so this
    // helper never leaves a request to time out.
    watch.sent(Operation::authKeyExpires, at);
    watch.sent(Operation::subscribe, at);
    hear(watch, shapes::WELCOME, at);
    hear(watch, shapes::AUTH_ACCEPTED, at + 10ms);
    hear(watch, shapes::SUBSCRIBED, at + 10ms);
    // The partial is the last message fed here, so callers take at + 20 ms as the feed's last data
    // unless they send an update later.
    hear(watch, shapes::TABLE_PARTIAL, at + 20ms);
}

// When the watch first finds the feed stale, checking every 250 ms from `from` on; t0 when it
// does not within `within`.
clock_type::time_point stale_at(FeedWatch& watch, clock_type::time_point from,
                                clock_type::duration within)
{
    // Steps in 250 ms strides, so the result is the first stride from `from` at which check
    // reports. All tolerances in these tests are multiples of 250 ms, so the checks land exactly
    // on the deadline: 60 s is the 240th stride. A no_answer verdict also yields t0. The verdict
    // consumed here is the connection's only one.
    for (auto now = from; now < from + within; now += 250ms)
        if (const auto verdict = watch.check(now))
            return verdict->reason == ProgramDrop::stale_feed ? now : t0;
    return t0;
}

} // namespace

// Five updates put the last data at 5 s, so the deadline is 5 s + 60 s = 65 s, whatever else
// arrives in between.
TEST(FeedWatch, ASubscribedFeedSilentForTheToleranceIsStale)
{
    FeedWatch watch(60s, "instrument:.BXBT");
    subscribe(watch, t0);
    for (int second = 1; second <= 5; ++second)
        hear(watch, shapes::TABLE_UPDATE, t0 + second * 1s);
    const auto last_data = t0 + 5s;
    // Pongs, answers and a welcome are not the feed.
    hear(watch, shapes::PONG, last_data + 30s);
    hear(watch, shapes::CANCEL_ALL_AFTER_ARMED, last_data + 40s);
    hear(watch, shapes::WELCOME, last_data + 50s);
    // A row from the trade table is table data but not the watched topic, so it does not count as
    // the feed either.
    hear(watch, R"({"table":"trade","action":"insert","data":[]})", last_data + 55s);

    // One millisecond short of the tolerance is not stale, so the deadline is reached at exactly
    // 60 s of silence.
    EXPECT_FALSE(watch.check(last_data + 59999ms));
    const auto verdict = watch.check(last_data + 60s);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->reason, ProgramDrop::stale_feed);
    // waited runs from the last instrument row, not from the later pong or welcome. next_tolerance
    // already reports the doubled value.
    EXPECT_EQ(verdict->waited, 60s);
    EXPECT_EQ(verdict->tolerance, 60s);
    EXPECT_EQ(verdict->next_tolerance, 120s);
    // One verdict per connection, which the program then closes.
    EXPECT_FALSE(watch.check(last_data + 2h));
    // The doubling takes effect at the verdict itself, before any reset for the next connection.
    EXPECT_EQ(watch.tolerance(), 120s);
}

TEST(FeedWatch, OnlyASubscribedConnectionsFeedIsWatched)
{
    // Confirmed but never a row: the silence runs from the confirmation.
    FeedWatch confirmed(60s, "instrument:.BXBT");
    confirmed.reset();
    confirmed.sent(Operation::subscribe, t0);
    hear(confirmed, shapes::SUBSCRIBED, t0 + 1s);
    // With no partial or row, the silence starts at the confirmation at 1 s. So t0 + 60 s is only
    // 59 s of silence, and t0 + 61 s is exactly 60 s.
    EXPECT_FALSE(confirmed.check(t0 + 60s));
    EXPECT_TRUE(confirmed.check(t0 + 61s));

    // Refused, or subscribed to another topic: nothing to watch, however long.
    for (
        const auto& answer :
        {shapes::UNKNOWN_TABLE,
         std::string(
             R"({"success":true,"subscribe":"trade:XBTUSD","request":{"op":"subscribe","args":["trade:XBTUSD"]}})")}) {
        // Each answer gets a fresh watch, so one case's verdict cannot hide the other's.
        FeedWatch watch(60s, "instrument:.BXBT");
        watch.reset();
        watch.sent(Operation::subscribe, t0);
        hear(watch, answer, t0 + 1s);
        // The subscribe request was answered, so no_answer cannot apply. No watched topic was
        // confirmed, so stale_feed cannot apply either, even a day later.
        EXPECT_FALSE(watch.check(t0 + 24h)) << answer;
    }

    // 0: no feed is watched, but every request still is.
    FeedWatch off(0s, "instrument:.BXBT");
    subscribe(off, t0);
    EXPECT_EQ(off.tolerance(), 0s);
    EXPECT_FALSE(off.check(t0 + 24h));
    // A request sent after a day of feed silence still gets its 10 s deadline: the request check
    // does not depend on the tolerance.
    off.sent(Operation::cancelAllAfter, t0 + 24h);
    EXPECT_TRUE(off.check(t0 + 24h + 10s));
}

// Connections in a row, each subscribed: those whose feed stays quiet after the partial
// double the next one's tolerance, up to an hour; one whose data moves after its partial
// brings the setting back, and one that never subscribes changes nothing.
TEST(FeedWatch, TheToleranceDoublesWhileFeedsStayQuietAndReturnsOnceDataFlows)
{
    // Every row runs on the same watch, with `now` moving forward, so what is tested is the
    // tolerance each connection inherits from the ones before it.
    const struct {
        const char* connection;
        // data_after_partial adds an update 1 s after the connection starts; the partial alone
        // does not count as the feed moving.
        bool subscribes, data_after_partial;
        clock_type::duration tolerated; // the silence it gets, after its last table data
    } rows[] = {
        {"quiet", true, false, 60s},
        {"quiet again", true, false, 120s},
        {"not subscribed", false, false, 0s},
        {"quiet a third time", true, false, 240s},
        {"moving, then quiet", true, true, 60s},
        {"quiet", true, false, 120s},
        {"quiet", true, false, 240s},
        {"quiet", true, false, 480s},
        {"quiet", true, false, 960s},
        {"quiet", true, false, 1920s},
        {"quiet", true, false, 3600s},
        {"quiet", true, false, 3600s},
        {"moving, then quiet", true, true, 60s},
    };
    // Expected sequence: 60 s then 120 s. The unsubscribed row leaves 120 s, so the next quiet row
    // gets 240 s. A moving feed restores 60 s. Doubling through 1920 s would next give 3840 s,
    // which is capped at 3600 s and stays there.
    FeedWatch watch(60s, "instrument:.BXBT");
    auto now = t0;
    for (const auto& row : rows) {
        if (!row.subscribes) {
            // This connection authenticates but never subscribes. The test expects no verdict
            // within an hour and an unchanged tolerance.
            watch.reset();
            watch.sent(Operation::authKeyExpires, now);
            hear(watch, shapes::AUTH_ACCEPTED, now + 10ms);
            EXPECT_FALSE(watch.check(now + 1h)) << row.connection;
            now += 1h;
            continue;
        }
        subscribe(watch, now);
        // Without a later update, the partial at +20 ms is the last data the silence is measured
        // from.
        auto last_data = now + 20ms;
        if (row.data_after_partial) {
            last_data = now + 1s;
            hear(watch, shapes::TABLE_UPDATE, last_data);
        }
        // stale_at searches up to two hours past the last data, beyond the one-hour cap, so a
        // missed verdict shows as t0.
        EXPECT_EQ(stale_at(watch, last_data, 2h), last_data + row.tolerated) << row.connection;
        // The next connection starts one stride after this one's verdict, so the rows never
        // overlap in time.
        now = last_data + row.tolerated + 250ms;
    }
}

TEST(FeedWatch, EveryRequestIsAnsweredWithinTenSeconds)
{
    const struct {
        const char* label;
        Operation op;
        std::string answer; // "" for none
        // ends says whether check is expected to return a no_answer verdict at 11 s.
        bool ends;
    } rows[] = {
        {"authentication accepted", Operation::authKeyExpires, shapes::AUTH_ACCEPTED, false},
        {"authentication refused", Operation::authKeyExpires, shapes::SIGNATURE_NOT_VALID, false},
        {"subscription refused", Operation::subscribe, shapes::UNKNOWN_TABLE, false},
        {"subscription rate-limited", Operation::subscribe, shapes::RATE_LIMITED, false},
        {"switch confirmed", Operation::cancelAllAfter, shapes::CANCEL_ALL_AFTER_ARMED, false},
        {"switch turned off", Operation::cancelAllAfter, shapes::CANCEL_ALL_AFTER_OFF, false},
        {"subscription without its echo", Operation::subscribe,
         R"({"success":true,"subscribe":"instrument:.BXBT"})", false},
        {"switch without its echo", Operation::cancelAllAfter,
         R"({"now":"2026-01-26T08:17:40.000Z","cancelTime":"2026-01-26T08:18:40.000Z"})", false},
        {"authentication unanswered", Operation::authKeyExpires, "", true},
        {"subscription unanswered", Operation::subscribe, "", true},
        {"switch unanswered", Operation::cancelAllAfter, "", true},
        {"subscription answered as authentication", Operation::subscribe, shapes::AUTH_ACCEPTED,
         true},
        {"switch answered by table data", Operation::cancelAllAfter, shapes::TABLE_UPDATE, true},
    };
    // Refusals settle a request just as successes do. Answers without the echoed request still
    // settle it when their own members name the operation. An answer for a different operation,
    // such as authentication to a subscribe or table data to a switch, leaves the request pending.
    for (const auto& row : rows) {
        FeedWatch watch(60s, "instrument:.BXBT");
        watch.reset();
        // Sent at 1 s, so the deadline is 11 s and an answer at 9 s arrives in time.
        watch.sent(row.op, t0 + 1s);
        if (!row.answer.empty())
            hear(watch, row.answer, t0 + 9s);
        // 10999 ms is 9.999 s after the send and still within the limit; 11 s is exactly 10 s and
        // overdue.
        EXPECT_FALSE(watch.check(t0 + 10999ms)) << row.label;
        const auto verdict = watch.check(t0 + 11s);
        ASSERT_EQ(verdict.has_value(), row.ends) << row.label;
        if (verdict) {
            EXPECT_EQ(verdict->reason, ProgramDrop::no_answer) << row.label;
            EXPECT_EQ(verdict->op, row.op) << row.label;
            EXPECT_EQ(verdict->waited, 10s) << row.label;
        }
    }
}

TEST(FeedWatch, TheOldestUnansweredRequestCountsAndANewConnectionForgetsTheOld)
{
    FeedWatch watch(60s, "instrument:.BXBT");
    watch.reset();
    // Two identical requests and one answer: answers settle the oldest pending request, so the
    // answer at 6 s settles the one sent at 0 s and leaves the one sent at 5 s.
    watch.sent(Operation::cancelAllAfter, t0);
    watch.sent(Operation::cancelAllAfter, t0 + 5s);
    hear(watch, shapes::CANCEL_ALL_AFTER_ARMED, t0 + 6s);
    // The first answer is the first request's: the second has waited only since 5 s.
    EXPECT_FALSE(watch.check(t0 + 14s));
    const auto verdict = watch.check(t0 + 15s);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->op, Operation::cancelAllAfter);

    // A new connection forgets the old one's requests. When a request and the feed are both
    // overdue, the request is the verdict.
    subscribe(watch, t0 + 20s);
    // The partial at 20.02 s makes the feed overdue from 80.02 s, and this request falls due at 85
    // s. Checked at 85 s, both are overdue.
    watch.sent(Operation::cancelAllAfter, t0 + 75s);
    const auto both = watch.check(t0 + 85s);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->reason, ProgramDrop::no_answer);
    // A no_answer verdict leaves the tolerance untouched, unlike a stale one.
    EXPECT_EQ(watch.tolerance(), 60s);

    // After reset nothing is pending and nothing is subscribed, so even an hour later there is
    // nothing to time out.
    watch.reset();
    EXPECT_FALSE(watch.check(t0 + 1h));
}

TEST(FeedWatch, SaysWhatWentUnheard)
{
    FeedWatch watch(60s, "instrument:.BXBT");
    FeedWatch::Verdict stale;
    stale.reason = ProgramDrop::stale_feed;
    // 60200 ms shows as 60.2 s in the message. The close reason shows the tolerance in whole
    // seconds, not the wait.
    stale.waited = 60200ms;
    stale.tolerance = 60s;
    stale.next_tolerance = 120s;
    const auto quiet = watch.describe(stale);
    EXPECT_EQ(quiet.title, "WARNING no data on instrument:.BXBT");
    EXPECT_EQ(quiet.message,
              "The exchange has sent no data on instrument:.BXBT for 60.2 s although the "
              "connection is subscribed: it is replaced. The next connection's feed may stay "
              "silent for 120 s.");
    EXPECT_EQ(quiet.close_reason, "No data on instrument:.BXBT for 60 seconds");

    // For no_answer only reason, op and waited are set, and the operation's name appears in the
    // title, message and close reason.
    FeedWatch::Verdict unanswered;
    unanswered.reason = ProgramDrop::no_answer;
    unanswered.op = Operation::subscribe;
    unanswered.waited = 10s;
    const auto silent = watch.describe(unanswered);
    EXPECT_EQ(silent.title, "ERROR no answer to subscribe within 10 s");
    EXPECT_EQ(silent.message, "The exchange has answered the request subscribe with neither a "
                              "success nor an error: the connection is replaced.");
    EXPECT_EQ(silent.close_reason, "No answer to subscribe within 10 seconds");
}
