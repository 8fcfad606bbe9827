/*
 * Records, under one mutex, what one connection has heard: the welcome, the authentication, the
 * topics, the times of the last table and pong, the round trip, and upgrade rate limits. reset and
 * opened clear everything, and opened also stamps the opening time. received updates the state by
 * message kind, and state hands out a copy to other threads. Only the oldest unanswered ping time
 * is kept; a pong clears it, and pong_overdue compares it with PONG_TIMEOUT.
 */
#include "app/exchange/monitor.hpp"

void ExchangeMonitor::reset()
{
    const std::lock_guard lock(mutex);
    // Clears rate limits and topics too, so nothing carries over to the next attempt.
    current = State{};
    unanswered_ping.reset();
}

void ExchangeMonitor::opened(clock::time_point now)
{
    const std::lock_guard lock(mutex);
    current = State{};
    current.opened_at = now;
    unanswered_ping.reset();
}

void ExchangeMonitor::received(const ExchangeMessage& message, clock::time_point now)
{
    const std::lock_guard lock(mutex);
    switch (message.kind) {
    case MessageKind::pong:
        current.last_pong = now;
        // A pong with no ping noted leaves the round trip empty instead of keeping the previous
        // one.
        current.last_round_trip.reset();
        if (unanswered_ping)
            current.last_round_trip = now - *unanswered_ping;
        unanswered_ping.reset();
        break;
    case MessageKind::welcome:
        current.welcomed = true;
        break;
    case MessageKind::success:
        if (message.op == ExchangeMessage::Operation::authKeyExpires)
            current.authenticated = true;
        if (!message.subscribed.empty())
            current.topics.insert(message.subscribed);
        break;
    // A 429 answer to a request paces requests, not connections.
    case MessageKind::error:
        break;
    case MessageKind::table:
        current.last_table = now;
        break;
    case MessageKind::other:
        break;
    }
}

void ExchangeMonitor::ping_sent(clock::time_point now)
{
    const std::lock_guard lock(mutex);
    // Later pings leave the time alone, so the wait is measured from the oldest ping.
    if (!unanswered_ping)
        unanswered_ping = now;
}

void ExchangeMonitor::upgrade_rate_limited(std::optional<std::chrono::milliseconds> retry_after)
{
    const std::lock_guard lock(mutex);
    current.rate_limited = true;
    current.retry_after = retry_after;
}

bool ExchangeMonitor::pong_overdue(clock::time_point now) const
{
    const std::lock_guard lock(mutex);
    return unanswered_ping && now - *unanswered_ping >= PONG_TIMEOUT;
}

ExchangeMonitor::State ExchangeMonitor::state() const
{
    const std::lock_guard lock(mutex);
    // A copy taken under the lock, so the caller reads it without holding the mutex.
    return current;
}
