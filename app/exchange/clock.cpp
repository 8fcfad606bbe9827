/*
 * Keeps the offset from the local wall clock to the exchange's clock, learnt from two sources of
 * different precision. A Date header gives a coarse offset, centred by half a second. A welcome
 * timestamp gives a fine one, which later Date headers replace only when they differ from it by
 * more than a second. Every observation first passes believed(), which drops offsets of more than
 * a day and keeps the first one dropped for a single warning.
 */
#include "app/exchange/clock.hpp"

#include <cstdio>

#include "commons/time_formats.hpp"

namespace {

using namespace std::chrono_literals;

// Offsets below this are not warned about, and a warned offset is warned about again only after it
// moves by more than this.
constexpr auto WARNING_THRESHOLD = 5s;
// A Date header is truncated to the second: on average the exchange's time is half a
// second later, and it is never more than a second off.
constexpr std::chrono::milliseconds DATE_RESOLUTION = 1s;

std::chrono::nanoseconds magnitude(std::chrono::nanoseconds d)
{
    return d < d.zero() ? -d : d;
}

std::string days_text(std::chrono::nanoseconds d)
{
    char text[32];
    // For example, 36 hours gives "1.5 days".
    std::snprintf(text, sizeof text, "%.1f days",
                  std::chrono::duration<double, std::ratio<86400>>(d).count());
    return text;
}

} // namespace

bool ExchangeClock::believed(std::chrono::nanoseconds offset)
{
    if (magnitude(offset) <= BELIEVABLE)
        return true;
    // Only the first disbelieved offset is kept, so the warning names that one even if later ones
    // differ.
    if (!disbelieved_)
        disbelieved_ = offset;
    return false;
}

void ExchangeClock::observe_date(const std::string& date_header, wall_time local)
{
    const auto date = nuvrel::commons::parse_http_date(date_header);
    if (!date)
        return;
    const std::lock_guard lock(mutex);
    // Example: a header of 12:00:00 received at local 12:00:03.2 gives 12:00:00.5 − 12:00:03.2 =
    // −2.7 s.
    const auto coarse = (*date + DATE_RESOLUTION / 2) - local;
    if (!believed(coarse))
        return;
    // A fine offset within a second of this one stays; a larger gap replaces it and marks the
    // offset coarse again.
    if (fine_ && offset_ && magnitude(*offset_ - coarse) <= DATE_RESOLUTION)
        return;
    offset_ = coarse;
    fine_ = false;
}

void ExchangeClock::observe_timestamp(wall_time exchange, wall_time local)
{
    const std::lock_guard lock(mutex);
    if (!believed(exchange - local))
        return;
    offset_ = exchange - local;
    fine_ = true;
}

std::optional<std::chrono::nanoseconds> ExchangeClock::offset() const
{
    const std::lock_guard lock(mutex);
    return offset_;
}

ExchangeClock::wall_time ExchangeClock::now(wall_time local) const
{
    const std::lock_guard lock(mutex);
    return offset_ ? local + *offset_ : local;
}

std::optional<std::chrono::milliseconds>
ExchangeClock::retry_after(const std::string& retry_after_header, const std::string& date_header,
                           wall_time local) const
{
    const auto date = nuvrel::commons::parse_http_date(date_header);
    // Without a parsable Date header, an HTTP date is measured against the local time corrected by
    // the offset.
    return nuvrel::commons::parse_retry_after(retry_after_header, date ? *date : now(local));
}

std::string ExchangeClock::take_warning()
{
    const std::lock_guard lock(mutex);
    if (disbelieved_ && !warned_disbelief_) {
        warned_disbelief_ = true;
        // Offsets are exchange minus local, so a positive one means the exchange is ahead.
        const bool behind = *disbelieved_ > disbelieved_->zero();
        return "The exchange's clock reads " + days_text(magnitude(*disbelieved_)) +
               (behind ? " ahead of" : " behind") +
               " the local clock. A difference of more than a day is not believed: requests are "
               "signed on the local clock; check it (NTP).";
    }
    if (!offset_ || magnitude(*offset_) < WARNING_THRESHOLD)
        return {};
    if (warned_ && magnitude(*offset_ - *warned_) <= WARNING_THRESHOLD)
        return {};
    warned_ = offset_;
    const bool behind = *offset_ > offset_->zero();
    return "The local clock is " + nuvrel::commons::seconds_text(magnitude(*offset_)) +
           (behind ? " behind" : " ahead of") +
           " the exchange's clock. Requests are signed on the exchange's time; synchronise the "
           "local clock (NTP).";
}
