#pragma once

#include <chrono>

// When the next "ping" is due. It runs on the steady clock, so a step of the wall
// clock (NTP, a manual change) neither stops the pings nor bunches them up.
class PingSchedule {
public:
    using clock = std::chrono::steady_clock;

    PingSchedule(clock::duration interval, clock::time_point start)
        : interval(interval)
        , next(start + interval)
    {}

    bool due(clock::time_point now) const { return now >= next; }
    // A ping went out at `now`: the next one is due a whole interval later.
    void sent(clock::time_point now) { next = now + interval; }
    clock::time_point next_due() const { return next; }

private:
    clock::duration interval;
    clock::time_point next;
};
