/*
 * Parses the fixed-layout times that arrive from outside, ISO 8601 in UTC and the HTTP date, into
 * wall_time, and turns a Retry-After value into a wait. Each field is read by digits at a fixed
 * offset, and make_time builds the result and checks its ranges. Malformed text, out-of-range
 * fields and years outside the allowed span all yield nullopt rather than a wrong time.
 */
#include "commons/time_formats.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace nuvrel::commons {

namespace {

using namespace std::chrono;

// Reads exactly `width` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width)
{
    // A field running past the end fails here instead of reading out of bounds.
    if (at + width > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<wall_time> make_time(int y, int mo, int d, int h, int mi, int s, nanoseconds fraction)
{
    // Outside these years a time from the exchange or a server is wrong, and far enough out it
    // would not fit the clock's nanoseconds.
    if (y < FIRST_YEAR || y > LAST_YEAR)
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // date.ok() rejects days such as 30 February; s may be 60 to admit a leap second, which then
    // lands on the first second of the next minute.
    if (!date.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    return sys_days{date} + hours{h} + minutes{mi} + seconds{s} + fraction;
}

} // namespace

std::optional<wall_time> parse_iso8601_utc(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS[.fff...]Z
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text.back() != 'Z')
        return std::nullopt;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2),
               h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s)
        return std::nullopt;
    nanoseconds fraction{0};
    // rest is what lies between the seconds and the final Z: either empty, or a dot followed by
    // one to nine digits.
    const auto rest = text.substr(19, text.size() - 20);
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10)
            return std::nullopt;
        const auto part = digits(rest, 1, rest.size() - 1);
        if (!part)
            return std::nullopt;
        long long scaled = *part;
        // Scales the fraction to nine digits of nanoseconds: ".5" is multiplied eight times by
        // ten, giving 500000000 ns, and ".123" gives 123000000.
        for (std::size_t i = rest.size() - 1; i < 9; ++i)
            scaled *= 10;
        fraction = nanoseconds{scaled};
    }
    return make_time(*y, *mo, *d, *h, *mi, *s, fraction);
}

std::optional<wall_time> parse_http_date(std::string_view text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    int month_number = 0;
    // A name matching no month leaves month_number at 0, which fails below; the comparison is
    // case-sensitive.
    for (std::size_t i = 0; i < months.size(); ++i)
        if (text.substr(8, 3) == months[i])
            month_number = static_cast<int>(i) + 1;
    const auto d = digits(text, 5, 2), y = digits(text, 12, 4), h = digits(text, 17, 2),
               mi = digits(text, 20, 2), s = digits(text, 23, 2);
    if (month_number == 0 || !d || !y || !h || !mi || !s)
        return std::nullopt;
    return make_time(*y, month_number, *d, *h, *mi, *s, nanoseconds{0});
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view text, wall_time now)
{
    if (text.empty())
        return std::nullopt;
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        // Any number of digits is a wait; one beyond a million seconds reads as a million, which
        // is far past any limit its user applies and still fits the clock's milliseconds.
        constexpr std::int64_t longest = 1'000'000;
        std::int64_t value = longest;
        // Up to seven digits are parsed; 9999999 fits the int64 and is then capped by min, while
        // longer text is not parsed and keeps value at the cap.
        if (text.size() <= 7)
            std::from_chars(text.data(), text.data() + text.size(), value);
        return std::chrono::seconds(std::min(value, longest));
    }
    const auto date = parse_http_date(text);
    if (!date)
        return std::nullopt;
    // A date already past means retry now: zero milliseconds, never a negative wait.
    return *date > now ? std::chrono::duration_cast<std::chrono::milliseconds>(*date - now)
                       : std::chrono::milliseconds(0);
}

std::string seconds_text(std::chrono::duration<double> duration)
{
    char text[32];
    // Rounds to one decimal, so 15.96 s prints as "16.0 s".
    std::snprintf(text, sizeof text, "%.1f s", duration.count());
    return text;
}

std::string minutes_text(std::chrono::duration<double> duration)
{
    // Negative durations count as zero and the fraction is dropped: 3598.7 s becomes 3598, printed
    // as "59 min 58 s".
    const auto seconds = static_cast<long long>(std::floor(std::max(duration.count(), 0.0)));
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

} // namespace nuvrel::commons
