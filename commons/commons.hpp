#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nuvrel::commons {

// Wall-clock time with nanosecond resolution: what timestamps and request expiries are made
// of. Schedules and timeouts belong on std::chrono::steady_clock instead.
using wall_time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Copy of `text` without its trailing whitespace (isspace in the "C" locale).
std::string rtrims(const std::string& text);

// Copy of `text` that is safe to print: every byte outside printable ASCII (control
// characters, escape sequences, bytes of other encodings) becomes '?'.
std::string printable(const std::string& text);

enum class hex_case { lower, upper };

// Hexadecimal text of the bytes, two digits per byte, high four bits first; upper case unless
// asked otherwise. The one hex encoder of the program: signatures, digests and the stand-in.
std::string hexify(std::string_view bytes, hex_case letters = hex_case::upper);

// UTC text of a time point with milliseconds, e.g. "2024-01-02T03:04:05.007Z".
std::string time_point_to_gmt_timestamp(const wall_time& tp);

} // namespace nuvrel::commons
