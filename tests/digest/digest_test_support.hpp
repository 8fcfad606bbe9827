/*
 * Shared helpers for the digest tests: a parameterised fixture that forces the portable transforms
 * for one run and restores the default afterwards, a macro that instantiates a suite on both code
 * paths with readable names, and byte helpers for building inputs and checking results against
 * libcrypto.
 */
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

#include "digest/sha2_detail.hpp"
#include "tests/support/hmac_reference.hpp"

// Every digest test runs once on the fastest transforms the processor allows and once on the
// portable ones.
enum class CodePath { accelerated, portable };

class OnEachCodePath : public ::testing::TestWithParam<CodePath> {
protected:
    // Portable is forced only for the portable parameter, so the accelerated run uses whatever the
    // processor selects.
    void SetUp() override { hmac_hash::detail::force_portable(GetParam() == CodePath::portable); }
    // Resetting after every test keeps a portable run from carrying over into later tests,
    // including unparameterised ones.
    void TearDown() override { hmac_hash::detail::force_portable(false); }
};

inline std::string code_path_name(const ::testing::TestParamInfo<CodePath>& info)
{
    return info.param == CodePath::portable ? "portable" : "accelerated";
}

#define INSTANTIATE_ON_EACH_CODE_PATH(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(CodePaths, suite,                                                     \
                             ::testing::Values(CodePath::accelerated, CodePath::portable),         \
                             code_path_name)

inline const std::uint8_t* bytes_of(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

inline std::string unhex(const std::string& hex)
{
    std::string bytes;
    // Reads two hex digits at a time, and a trailing odd digit is dropped: "abc" yields the single
    // byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

inline std::string random_bytes(std::mt19937& rng, std::size_t n)
{
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(byte(rng));
    return s;
}

// libcrypto's digest of `data`, raw.
inline std::string reference_digest(const EVP_MD* md, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed call is recorded as a test failure without stopping the test.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    return std::string(reinterpret_cast<char*>(out), len);
}

using nuvrel::testing::reference_hmac;
