#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace nuvrel {

// The system's exception: a runtime error that records the places it passed
// through, innermost first, so a thread's outer level can print where it came from.
class exception : public std::runtime_error {
public:
    exception(const std::string& message, const std::string& location) : std::runtime_error(message)
    {
        if (!location.empty())
            stacktrace.push_back(location);
    }

    std::vector<std::string> stacktrace;
    std::string original_message;
};

} // namespace nuvrel
