/*
 * Tracks, for the current connection, the requests still unanswered and when the subscription's
 * table last sent data, and turns these into at most one verdict per connection. The I/O thread
 * calls sent() and received(), the supervision pass calls check(), and reset() begins each
 * attempt. The tolerance in current survives reset(), so stale connections in a row keep doubling
 * it. Data after a partial restores the setting. describe() turns a verdict into the texts the
 * program prints.
 */
#include "app/exchange/feed_watch.hpp"

#include <algorithm>

#include "commons/time_formats.hpp"

// table is the topic up to its first ':'; a topic without one is its own table, since find gives
// npos and substr then takes the whole string.
FeedWatch::FeedWatch(std::chrono::seconds stale_after, std::string topic)
    : setting(stale_after)
    , subscription(std::move(topic))
    , table(subscription.substr(0, subscription.find(':')))
    , current(stale_after)
{}

void FeedWatch::reset()
{
    const std::lock_guard lock(mutex);
    // current is left alone so that a doubled tolerance carries over to the next connection.
    unanswered.clear();
    subscribed_at.reset();
    last_table.reset();
    partial_seen = false;
    judged = false;
}

void FeedWatch::sent(Operation op, clock::time_point now)
{
    const std::lock_guard lock(mutex);
    unanswered.push_back({op, now});
}

void FeedWatch::received(const ExchangeMessage& message, clock::time_point now)
{
    const std::lock_guard lock(mutex);
    switch (message.kind) {
    case MessageKind::success:
    case MessageKind::error: {
        // Answers come in the order of their requests; each answers the oldest of its op.
        const auto answered = std::find_if(unanswered.begin(), unanswered.end(),
                                           [&](const Request& r) { return r.op == message.op; });
        // An answer whose op matches no pending request is ignored.
        if (answered != unanswered.end())
            unanswered.erase(answered);
        // Only the first matching success sets subscribed_at, so the silence is counted from the
        // first confirmation.
        if (message.kind == MessageKind::success && message.subscribed == subscription &&
            !subscribed_at)
            subscribed_at = now;
        break;
    }
    case MessageKind::table:
        if (message.table != table)
            break;
        last_table = now;
        // Any table action counts as data; only data after a partial resets the tolerance, so the
        // partial alone leaves a doubled one in place.
        if (message.action == "partial")
            partial_seen = true;
        else if (partial_seen)
            current = setting;
        break;
    default:
        break;
    }
}

std::optional<FeedWatch::Verdict> FeedWatch::check(clock::time_point now)
{
    const std::lock_guard lock(mutex);
    if (judged)
        return std::nullopt;
    // Only the oldest request is checked, since it has waited longest.
    if (!unanswered.empty() && now - unanswered.front().sent >= ANSWER_TIMEOUT) {
        judged = true;
        Verdict verdict;
        verdict.reason = ProgramDrop::no_answer;
        verdict.op = unanswered.front().op;
        verdict.waited = now - unanswered.front().sent;
        return verdict;
    }
    // With a setting of 0 the feed is not watched; otherwise watching starts once the subscription
    // is confirmed.
    if (setting.count() == 0 || !subscribed_at)
        return std::nullopt;
    // Example: subscribed at 0 s, no data, tolerance 30 s; a check at 31 s gives a stale verdict
    // with waited 31 s.
    const auto quiet_since = std::max(*subscribed_at, last_table.value_or(*subscribed_at));
    if (now - quiet_since < current)
        return std::nullopt;
    judged = true;
    Verdict verdict;
    verdict.reason = ProgramDrop::stale_feed;
    verdict.waited = now - quiet_since;
    verdict.tolerance = current;
    // With a setting of 30 s, stale connections in a row get 30, 60, 120 s and so on, held at
    // 3600.
    current = std::min<std::chrono::seconds>(current * 2, TOLERANCE_CAP);
    verdict.next_tolerance = current;
    return verdict;
}

std::chrono::seconds FeedWatch::tolerance() const
{
    const std::lock_guard lock(mutex);
    return current;
}

FeedWatch::Report FeedWatch::describe(const Verdict& verdict) const
{
    // No lock is taken: only the verdict and members fixed at construction are read.
    if (verdict.reason == ProgramDrop::no_answer) {
        const std::string op(operation_name(verdict.op));
        const auto timeout = std::to_string(ANSWER_TIMEOUT.count());
        return {"ERROR no answer to " + op + " within " + timeout + " s",
                "The exchange has answered the request " + op +
                    " with neither a success nor an error: the connection is replaced.",
                "No answer to " + op + " within " + timeout + " seconds"};
    }
    const auto tolerance = verdict.tolerance.count();
    return {"WARNING no data on " + subscription,
            "The exchange has sent no data on " + subscription + " for " +
                nuvrel::commons::seconds_text(verdict.waited) +
                " although the connection is subscribed: it is replaced. The next connection's "
                "feed may stay silent for " +
                std::to_string(verdict.next_tolerance.count()) + " s.",
            "No data on " + subscription + " for " + std::to_string(tolerance) +
                (tolerance == 1 ? " second" : " seconds")};
}
