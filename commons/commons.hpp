#pragma once

#include <chrono>
#include <string>

namespace nuvrel::commons {

// Wall-clock time with nanosecond resolution: what timestamps and request expiries are made
// of. Schedules and timeouts belong on std::chrono::steady_clock instead.
using wall_time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Copy of `text` without its trailing whitespace (isspace in the "C" locale).
std::string rtrims(const std::string& text);

// Copy of `text` that is safe to print: every byte outside printable ASCII (control
// characters, escape sequences, bytes of other encodings) becomes '?'.
std::string printable(const std::string& text);

// Upper-case hexadecimal text of the bytes, two digits per byte.
std::string hexify(const std::string& bytes);

// UTC text of a time point with milliseconds, e.g. "2024-01-02T03:04:05.007Z".
std::string time_point_to_gmt_timestamp(const wall_time& tp);

} // namespace nuvrel::commons
