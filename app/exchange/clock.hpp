#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "commons/commons.hpp"

// The exchange's clock as seen from here: the offset to add to the local wall clock.
// The upgrade's Date header gives it to the second, the welcome's timestamp to the
// millisecond; requests are signed on the exchange's time once it is known. An offset of more
// than a day is not believed (one warning says so) and leaves the clock as it was. The client's
// I/O thread observes it and signs with it; the metrics read it. Thread-safe.
class ExchangeClock {
public:
    using wall_time = nuvrel::commons::wall_time;

    // The Date header of an upgrade answer, received at `local`. A finer offset learnt
    // earlier stays while it agrees with this one.
    void observe_date(const std::string& date_header, wall_time local);
    // The welcome's timestamp, received at `local`.
    void observe_timestamp(wall_time exchange, wall_time local);

    std::optional<std::chrono::nanoseconds> offset() const;
    // Local time corrected by the offset, when it is known.
    wall_time now(wall_time local) const;

    // How long a Retry-After header asks to wait: whole seconds, or an HTTP date measured
    // against the Date header of the same answer (against this clock at `local` when that has
    // none), on the exchange's clock either way.
    std::optional<std::chrono::milliseconds> retry_after(const std::string& retry_after_header,
                                                         const std::string& date_header,
                                                         wall_time local) const;

    // The text of a warning when the offset is 5 s or more and has not been warned about,
    // or has moved by more than 5 s since the last warning; once in a run, when an offset was
    // not believed; empty otherwise.
    std::string take_warning();

    // The largest offset believed.
    static constexpr auto BELIEVABLE = std::chrono::hours(24);

    static constexpr char WARNING_TITLE[] = "WARNING local clock";

private:
    bool believed(std::chrono::nanoseconds offset);

    mutable std::mutex mutex;
    std::optional<std::chrono::nanoseconds> offset_;
    bool fine_ = false; // offset_ came from a timestamp, not from a Date header
    std::optional<std::chrono::nanoseconds> warned_;
    // The first offset not believed, and whether the warning about it went out.
    std::optional<std::chrono::nanoseconds> disbelieved_;
    bool warned_disbelief_ = false;
};
