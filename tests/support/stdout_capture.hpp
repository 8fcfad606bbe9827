#pragma once

#include <cstdio>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/file_text.hpp"

namespace nuvrel::testing {

// Redirects file descriptor 1 into an unlinked temporary file for the
// lifetime of the object, so a test can compare exactly what was printed.
// GoogleTest reports failures on standard output too: when the test has failed,
// everything captured is copied to standard error so that nothing is lost.
class StdoutCapture {
public:
    StdoutCapture()
    {
        flush();
        file_ = std::tmpfile();
        saved_ = ::dup(STDOUT_FILENO);
        if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0)
            throw std::runtime_error("cannot redirect standard output");
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    ~StdoutCapture()
    {
        flush();
        if (::testing::Test::HasFailure()) {
            const auto captured = text();
            std::fwrite(captured.data(), 1, captured.size(), stderr);
        }
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }

    // Everything written so far.
    std::string text() const
    {
        flush();
        return file_text(file_);
    }

private:
    static void flush()
    {
        std::cout.flush();
        std::fflush(stdout);
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Replaces every console timestamp ("dd.mm.yy HH:MM:SS.mmm") with "<ts>".
inline std::string mask_timestamps(const std::string& text)
{
    static const std::regex stamp(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d)");
    return std::regex_replace(text, stamp, "<ts>");
}

} // namespace nuvrel::testing
