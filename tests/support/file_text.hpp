#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace nuvrel::testing {

// Everything written to `file` so far, read from the start without moving the
// file's own position, so the writer can go on appending.
inline std::string file_text(std::FILE* file)
{
    std::string text;
    char chunk[65536];
    off_t offset = 0;
    for (;;) {
        const auto n = ::pread(::fileno(file), chunk, sizeof chunk, offset);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

} // namespace nuvrel::testing
