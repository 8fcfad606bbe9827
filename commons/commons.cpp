/*
 * Small text helpers shared across the program: trimming, masking of unprintable bytes, hex
 * encoding, and a UTC timestamp with milliseconds.
 */
#include "commons/commons.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace nuvrel::commons {

std::string rtrims(const std::string& text)
{
    auto end = text.size();
    // The cast to unsigned char keeps isspace defined for bytes above 0x7f.
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(0, end);
}

std::string printable(const std::string& text)
{
    std::string safe = text;
    for (char& c : safe)
        if (c < 0x20 || c > 0x7e)
            c = '?';
    return safe;
}

std::string hexify(std::string_view bytes, hex_case letters)
{
    static constexpr char lut[] = "0123456789abcdef0123456789ABCDEF";
    // The upper-case digits start 16 characters into the table.
    const char* digits = letters == hex_case::upper ? lut + 16 : lut;
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

std::string time_point_to_gmt_timestamp(const wall_time& tp)
{
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(tp);
    const auto millis = floor<milliseconds>(tp) - seconds;

    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);

    char text[25]{};
    std::strftime(text, sizeof text, "%FT%T.", &utc);
    char fraction[8]{};
    // millis lies in 0..999, so three digits and the Z always fit in the buffer.
    std::snprintf(fraction, sizeof fraction, "%03dZ", static_cast<int>(millis.count()));
    return std::string(text) + fraction;
}

} // namespace nuvrel::commons
