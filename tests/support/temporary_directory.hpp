/*
 * Makes a uniquely named folder under /tmp with mkdtemp and deletes it recursively in the
 * destructor, ignoring errors. Copying is deleted, so only one object removes a given folder.
 */
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace nuvrel::testing {

// A private folder under /tmp, removed with everything in it when the object goes.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "nuvrel-test")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string that
        // then holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder like " + pattern);
        path_ = pattern;
    }

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    ~TemporaryDirectory()
    {
        std::error_code ignored;
        // Errors are swallowed, so a destructor never throws over a folder already gone.
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace nuvrel::testing
