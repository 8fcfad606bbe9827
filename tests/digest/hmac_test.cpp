/*
 * Checks the HMAC and hash functions against published test vectors and against libcrypto, on both
 * transform paths. get_hmac takes a key, data, a hash type and two flags, hex output and
 * uppercase, and the tests compare its raw, lowercase hex and uppercase hex results. They also
 * cover keys around the block size, random inputs, and empty results for unrecognised hash types.
 * to_hex is checked on its own against fixed strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include "digest/hmac.hpp"
#include "tests/digest/digest_test_support.hpp"

using namespace std::string_literals;
using nuvrel::hmac::get_hash;
using nuvrel::hmac::get_hmac;
using nuvrel::hmac::to_hex;
using nuvrel::hmac::TypeHash;

namespace {

// Block and digest sizes in bytes for each algorithm, with the libcrypto digest used as the
// reference.
const struct Algorithm {
    TypeHash type;
    std::size_t block, size;
    const EVP_MD* (*md)();
} algorithms[] = {
    {TypeHash::SHA256, 64, 32, EVP_sha256},
    {TypeHash::SHA512, 128, 64, EVP_sha512},
};

std::string upper(std::string s)
{
    // Converts through unsigned char because std::toupper on a negative char value is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

class Hmac : public OnEachCodePath {};
INSTANTIATE_ON_EACH_CODE_PATH(Hmac);

TEST_P(Hmac, Rfc4231TestCases)
{
    const struct {
        std::string key, data, sha256, sha512;
        bool truncated; // only the leading 16 bytes are given
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854",
         false},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
         false},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
         "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb",
         false},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
         "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd",
         false},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6", true},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598",
         false},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
         "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58",
         false},
    };
    int number = 0;
    for (const auto& c : cases) {
        ++number;
        for (const auto& [type, expected] :
             {std::pair{TypeHash::SHA256, c.sha256}, std::pair{TypeHash::SHA512, c.sha512}}) {
            const std::string raw = get_hmac(c.key, c.data, type, false, false);
            const std::string hex = get_hmac(c.key, c.data, type, true, false);
            const std::string hex_upper = get_hmac(c.key, c.data, type, true, true);
            // For truncated cases the expected hex covers only the leading bytes, so n is half its
            // length: 32 hex digits give 16 bytes. Otherwise the whole raw result is compared.
            const std::size_t n = c.truncated ? expected.size() / 2 : raw.size();
            EXPECT_EQ(raw.substr(0, n), unhex(expected)) << "case " << number << ", type " << type;
            EXPECT_EQ(hex.substr(0, 2 * n), expected) << "case " << number << ", type " << type;
            // Uppercase hex must equal the lowercase vector uppercased, over the same 2 * n
            // digits.
            EXPECT_EQ(hex_upper.substr(0, 2 * n), upper(expected)) << "case " << number;
        }
    }
}

TEST_P(Hmac, ResultSizesAndCase)
{
    for (const auto& a : algorithms) {
        const std::string raw = get_hmac("key", "message", a.type, false, false);
        EXPECT_EQ(raw.size(), a.size);
        EXPECT_EQ(get_hmac("key", "message", a.type, false, true), raw); // case is for hex only
        EXPECT_EQ(get_hmac("key", "message", a.type, true, false), to_hex(raw, false));
        EXPECT_EQ(get_hmac("key", "message", a.type, true, true), to_hex(raw, true));
        // Two hex digits per byte: 64 for SHA-256 and 128 for SHA-512.
        EXPECT_EQ(to_hex(raw, false).size(), 2 * a.size);
    }
}

// Keys of B bytes are used as they are, longer ones are digested first, shorter ones and the
// empty key are padded with zeros; NUL bytes in keys and messages are ordinary bytes.
TEST_P(Hmac, KeysAroundTheBlockSizeMatchLibcrypto)
{
    std::mt19937 rng(5);
    for (const auto& a : algorithms) {
        const std::size_t B = a.block;
        for (const std::size_t key_len :
             {std::size_t{0}, std::size_t{1}, B - 1, B, B + 1, 2 * B + 3}) {
            for (const std::size_t message_len : {std::size_t{0}, std::size_t{22}, B, 3 * B + 1}) {
                const std::string key = random_bytes(rng, key_len);
                // The leading NUL makes every message at least one byte long and checks that an
                // embedded zero byte is hashed like any other byte.
                const std::string message = "\0"s + random_bytes(rng, message_len);
                EXPECT_EQ(get_hmac(key, message, a.type, false, false),
                          reference_hmac(a.md(), key, message))
                    << "block " << B << ", key " << key_len << ", message " << message_len;
            }
        }
        const std::string long_key = random_bytes(rng, B + 1);
        // A key one byte longer than the block must give the same result as using its digest as
        // the key.
        EXPECT_EQ(get_hmac(long_key, "m", a.type, false, false),
                  get_hmac(get_hash(long_key, a.type), "m", a.type, false, false));
        // The empty key must act like B zero bytes.
        EXPECT_EQ(get_hmac("", "m", a.type, false, false),
                  get_hmac(std::string(B, '\0'), "m", a.type, false, false));
    }
}

TEST_P(Hmac, MatchesLibcryptoForRandomKeysAndMessages)
{
    std::mt19937 rng(6);
    // Key lengths reach past both block sizes, and message lengths span several blocks.
    std::uniform_int_distribution<std::size_t> key_len(0, 300), message_len(0, 1000);
    for (int i = 0; i < 100; ++i) {
        const std::string key = random_bytes(rng, key_len(rng));
        const std::string message = random_bytes(rng, message_len(rng));
        for (const auto& a : algorithms)
            EXPECT_EQ(get_hmac(key, message, a.type, false, false),
                      reference_hmac(a.md(), key, message))
                << "key " << key.size() << ", message " << message.size();
    }
}

TEST_P(Hmac, GetHashGivesTheRawDigest)
{
    // The s suffix keeps the NUL bytes in "\0\0\0"; a plain literal would become an empty string.
    for (const std::string& data : {""s, "abc"s, "\0\0\0"s, std::string(1000, 'z')}) {
        for (const auto& a : algorithms) {
            const std::string digest = get_hash(data, a.type);
            EXPECT_EQ(digest.size(), a.size);
            EXPECT_EQ(digest, reference_digest(a.md(), data)) << data.size();
        }
    }
}

TEST(HmacTypes, UnknownTypeGivesEmptyResults)
{
    // Values cast into TypeHash that the test expects to be unrecognised; both functions must then
    // return the empty string for every flag combination.
    for (const int value : {2, -1, 255}) {
        const auto type = static_cast<TypeHash>(value);
        EXPECT_EQ(get_hash("data", type), "");
        for (const bool as_hex : {false, true})
            for (const bool uppercase : {false, true})
                EXPECT_EQ(get_hmac("key", "message", type, as_hex, uppercase), "") << value;
    }
}

TEST(ToHex, TwoDigitsPerByteInEitherCase)
{
    const struct {
        std::string bytes;
        bool uppercase;
        std::string hex;
    } cases[] = {
        {"", false, ""},
        {"", true, ""},
        {"\x00\xab\xff"s, false, "00abff"},
        {"\x00\xab\xff"s, true, "00ABFF"},
        {"\x01\x23\x45\x67\x89\xab\xcd\xef", false, "0123456789abcdef"},
        {"\x01\x23\x45\x67\x89\xab\xcd\xef", true, "0123456789ABCDEF"},
        {"abc", true, "616263"},
    };
    // Each byte becomes exactly two digits, so leading zeros are kept ("\x00" gives "00"), and
    // "abc" gives its character codes, 616263.
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(c.bytes, c.uppercase), c.hex);
}

} // namespace
