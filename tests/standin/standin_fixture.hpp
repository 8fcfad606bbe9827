#pragma once

// Shared set-up for tests that talk TLS to the stand-in: a fresh PKI per test program,
// its CA written to a private temporary file that OpenSSL trusts through SSL_CERT_FILE.

#include "standin/certificates.hpp"
#include "standin/server.hpp"
#include "tests/standin/test_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace nuvrel::standin::testing {

class StandinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki = make_test_pki();
        char pattern[] = "/tmp/standin-test-XXXXXX";
        directory = mkdtemp(pattern);
        ca_file = directory + "/ca.pem";
        write_file(ca_file, pki.ca_certificate);
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }

    static void TearDownTestSuite()
    {
        std::remove(ca_file.c_str());
        ::rmdir(directory.c_str());
    }

    static ClientOptions client_for(const Server& server, const std::string& address = "127.0.0.1")
    {
        ClientOptions options;
        options.address = address;
        options.port = server.port();
        return options;
    }

    static bool ipv6_loopback_available()
    {
        try {
            BlackholePort probe("::1");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    static inline TestPki pki;
    static inline std::string directory;
    static inline std::string ca_file;
};

// The one record a test expects, once the server has it.
inline ConnectionRecord only_record(const Server& server)
{
    const auto records = server.connections();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? ConnectionRecord{} : records.front();
}

// Server actions reach only connections whose WebSocket handshake the server has
// finished, which can be a moment after the client sees it done.
inline bool first_open(const std::vector<ConnectionRecord>& records)
{
    return !records.empty() && records.front().websocket_ok;
}

inline bool first_ended(const std::vector<ConnectionRecord>& records)
{
    return !records.empty() && records.front().ended_flag;
}

} // namespace nuvrel::standin::testing
