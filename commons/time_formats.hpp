#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commons/commons.hpp"

// Times as the exchange and HTTP write them, read back; the UTC formatter that writes them is
// time_point_to_gmt_timestamp in commons.hpp.
namespace nuvrel::commons {

// The years a time read from outside may fall in; any other is no time at all.
inline constexpr int FIRST_YEAR = 2000;
inline constexpr int LAST_YEAR = 2200;

// The exchange's timestamps, "2026-01-26T08:17:40.000Z" (fraction optional, UTC only).
std::optional<wall_time> parse_iso8601_utc(std::string_view text);

// An HTTP date (RFC 9110 IMF-fixdate), "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<wall_time> parse_http_date(std::string_view text);

// A Retry-After header: whole seconds, or an HTTP date (how long from `now` until then).
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view text, wall_time now);

// A duration as people read it in a log line: seconds with one decimal, "16.0 s".
std::string seconds_text(std::chrono::duration<double> duration);

// A long wait as people read it: whole minutes and seconds, the fraction left out, "59 min 58 s".
std::string minutes_text(std::chrono::duration<double> duration);

} // namespace nuvrel::commons
