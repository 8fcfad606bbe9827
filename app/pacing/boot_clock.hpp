#pragma once

#include <chrono>
#include <ctime>

// CLOCK_BOOTTIME as a std::chrono clock: monotonic like steady_clock, but it goes on counting
// while the machine is suspended. The hourly budget and the backoff run on it, as the connection
// ledger does, so that the time a machine slept counts as time that passed.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        timespec since_boot{};
        ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
        return time_point(std::chrono::seconds(since_boot.tv_sec) +
                          std::chrono::nanoseconds(since_boot.tv_nsec));
    }
};
