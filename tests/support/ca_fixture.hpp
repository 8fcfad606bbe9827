#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/temporary_ca.hpp"

namespace nuvrel::testing {

// One throwaway PKI per test program, its CA trusted through SSL_CERT_FILE by this
// process and the programs it starts.
class CaTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        if (!ca) {
            ca = std::make_unique<TemporaryCa>();
            ca->trust();
        }
    }

    static const standin::TestPki& pki() { return ca->pki(); }
    static const std::string& ca_file() { return ca->ca_file(); }

private:
    // Kept for the whole program: suites share it, and the folder goes at exit.
    static inline std::unique_ptr<TemporaryCa> ca;
};

} // namespace nuvrel::testing
