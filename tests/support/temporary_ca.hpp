#pragma once

#include <cstdlib>
#include <string>

#include "standin/certificates.hpp"
#include "tests/support/temporary_directory.hpp"

namespace nuvrel::testing {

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
