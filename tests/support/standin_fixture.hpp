#pragma once

// Tests that talk TLS to the stand-in through the test client.

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "standin/blackhole.hpp"
#include "standin/server.hpp"
#include "tests/support/ca_fixture.hpp"
#include "tests/support/records.hpp"
#include "tests/support/test_client.hpp"

namespace nuvrel::testing {

class StandinTest : public CaTest {
protected:
    static ClientOptions client_for(const standin::Server& server,
                                    const std::string& address = "127.0.0.1")
    {
        ClientOptions options;
        options.address = address;
        options.port = server.port();
        return options;
    }
};

// Whether this machine has an IPv6 loopback to listen on.
inline bool ipv6_loopback_available()
{
    try {
        standin::BlackholePort probe("::1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace nuvrel::testing
