#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "standin/certificates.hpp"

namespace nuvrel::testing {

// A private folder under /tmp, removed with everything in it when the object goes.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "nuvrel-test")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder like " + pattern);
        path_ = pattern;
    }

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A throwaway PKI whose CA certificate is written to a private temporary file.
class TemporaryCa {
public:
    TemporaryCa()
        : pki_(standin::make_test_pki())
        , directory_("nuvrel-ca")
        , ca_file_(directory_.file("ca.pem"))
    {
        standin::write_file(ca_file_, pki_.ca_certificate);
    }

    const standin::TestPki& pki() const { return pki_; }
    const std::string& ca_file() const { return ca_file_; }

    // Makes OpenSSL's default verify paths, in this process and the children it starts
    // afterwards, trust this CA alone.
    void trust() const
    {
        ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }

private:
    standin::TestPki pki_;
    TemporaryDirectory directory_;
    std::string ca_file_;
};

} // namespace nuvrel::testing
