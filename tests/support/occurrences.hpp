#pragma once

#include <cstddef>
#include <regex>
#include <string>

namespace nuvrel::testing {

// How many times `what` occurs in `text`, overlapping occurrences included.
inline std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The console's `text` with the breaks of its word-wrapping taken out: a line that goes on
// continues, after its indentation, where it broke, so a long line reads as it was written.
inline std::string unwrapped(const std::string& text)
{
    return std::regex_replace(text, std::regex("\n +"), "");
}

} // namespace nuvrel::testing
