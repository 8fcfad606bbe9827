#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "commons/commons.hpp"

// The exchange's timestamps, "2026-01-26T08:17:40.000Z" (fraction optional, UTC only).
std::optional<nuvrel::commons::wall_time> parse_iso8601_utc(std::string_view text);

// An HTTP date (RFC 9110 IMF-fixdate), "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<nuvrel::commons::wall_time> parse_http_date(std::string_view text);

// A Retry-After header: whole seconds, or an HTTP date (how long from `now` until then).
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view text,
                                                           nuvrel::commons::wall_time now);
