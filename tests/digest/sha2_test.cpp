/*
 * Tests the SHA-256 and SHA-512 digest classes and their hex wrappers against published examples
 * and libcrypto, on both transform paths. Two small traits structs supply each algorithm's class,
 * its block and digest sizes, its libcrypto digest and its hex function. for_each_algorithm runs a
 * generic lambda with each of them, so one test body covers both algorithms. The classes are
 * driven as init, any number of update calls, then final. Several tests also read buffered_len and
 * processed_len to check that update compresses whole blocks and keeps only the remainder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "digest/sha2.hpp"
#include "digest/sha2_detail.hpp"
#include "tests/digest/digest_test_support.hpp"

using namespace std::string_literals;

namespace {

struct Sha256Algorithm {
    using Digest = hmac_hash::SHA256;
    static constexpr std::size_t block = 64, size = 32;
    static const EVP_MD* md() { return EVP_sha256(); }
    static std::string hex(const std::string& s) { return hmac_hash::sha256(s); }
};

struct Sha512Algorithm {
    using Digest = hmac_hash::SHA512;
    static constexpr std::size_t block = 128, size = 64;
    static const EVP_MD* md() { return EVP_sha512(); }
    static std::string hex(const std::string& s) { return hmac_hash::sha512(s); }
};

// Passes an empty traits object only so that the lambda's template parameter can be deduced.
template <class F>
void for_each_algorithm(F check)
{
    check(Sha256Algorithm{});
    check(Sha512Algorithm{});
}

template <class A>
std::string final_digest(typename A::Digest& h)
{
    // Sized from the traits so that final writes exactly the digest length.
    std::uint8_t out[A::size] = {};
    h.final(out);
    return std::string(reinterpret_cast<const char*>(out), A::size);
}

template <class A>
std::string digest_whole(const std::string& message)
{
    typename A::Digest h{};
    h.init();
    h.update(bytes_of(message), message.size());
    return final_digest<A>(h);
}

// Feeds the message in random pieces: a quarter of them empty, the others short or up to
// forty blocks long, so that transforms see every count of blocks from one up.
template <class A>
std::string digest_in_pieces(const std::string& message, std::mt19937& rng)
{
    // Weights of 1:2:1 make about a quarter of the pieces empty and half of them short.
    std::discrete_distribution<int> kind({1, 2, 1}); // empty, short, long
    std::uniform_int_distribution<std::size_t> short_length(1, 3 * A::block);
    std::uniform_int_distribution<std::size_t> long_length(3 * A::block, 40 * A::block);
    typename A::Digest h{};
    h.init();
    // Each piece is clipped to what remains, so the loop ends exactly at the message size; an
    // empty message skips the loop entirely.
    for (std::size_t at = 0; at < message.size();) {
        const int k = kind(rng);
        const std::size_t wanted = k == 0 ? 0 : k == 1 ? short_length(rng) : long_length(rng);
        const std::size_t n = std::min(wanted, message.size() - at);
        h.update(bytes_of(message) + at, n);
        at += n;
    }
    // A final zero-length update, with the pointer at the end of the data, must change nothing.
    h.update(bytes_of(message) + message.size(), 0);
    return final_digest<A>(h);
}

class Sha2 : public OnEachCodePath {};
INSTANTIATE_ON_EACH_CODE_PATH(Sha2);

TEST_P(Sha2, NistExamples)
{
    const struct {
        std::string message, sha256, sha512;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
         "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& c : cases) {
        // Labels each case by its first eight characters and its length, so the million-byte case
        // does not flood the output.
        const auto label = c.message.substr(0, 8) + " (" + std::to_string(c.message.size()) + ")";
        EXPECT_EQ(hmac_hash::sha256(c.message), c.sha256) << label;
        EXPECT_EQ(hmac_hash::sha512(c.message), c.sha512) << label;
        // The class returns raw bytes, so the hex vectors are unhexed for the comparison.
        EXPECT_EQ(digest_whole<Sha256Algorithm>(c.message), unhex(c.sha256)) << label;
        EXPECT_EQ(digest_whole<Sha512Algorithm>(c.message), unhex(c.sha512)) << label;
    }
}

TEST_P(Sha2, InitThenFinalDigestsTheEmptyMessage)
{
    for_each_algorithm([]<class A>(A) {
        typename A::Digest h{};
        h.init();
        EXPECT_EQ(final_digest<A>(h), reference_digest(A::md(), ""));
    });
}

TEST_P(Sha2, InitStartsANewDigest)
{
    for_each_algorithm([]<class A>(A) {
        typename A::Digest h{};
        h.init();
        // One and a half blocks, so the second init must clear both a non-empty buffer and a
        // non-zero processed count.
        const std::string noise(3 * A::block / 2, 'x');
        h.update(bytes_of(noise), noise.size());
        h.init();
        // The temporary string lives until the end of this statement, which covers the update
        // call.
        h.update(bytes_of("abc"s), 3);
        EXPECT_EQ(final_digest<A>(h), reference_digest(A::md(), "abc"));
    });
}

TEST_P(Sha2, MatchesLibcryptoForEveryShortLengthInPieces)
{
    std::mt19937 rng(1);
    // Every length from 0 to 300 covers the empty message and repeats each block boundary of both
    // algorithms more than once.
    for (std::size_t len = 0; len <= 300; ++len) {
        const std::string message = random_bytes(rng, len);
        for_each_algorithm([&]<class A>(A) {
            EXPECT_EQ(digest_in_pieces<A>(message, rng), reference_digest(A::md(), message))
                << "length " << len << ", block " << A::block;
        });
    }
}

TEST_P(Sha2, MatchesLibcryptoForRandomLongerMessagesInPieces)
{
    std::mt19937 rng(2);
    // Lengths run from just past the short test up to about 1094 SHA-256 blocks.
    std::uniform_int_distribution<std::size_t> length(301, 70000);
    for (int i = 0; i < 40; ++i) {
        const std::string message = random_bytes(rng, length(rng));
        for_each_algorithm([&]<class A>(A) {
            EXPECT_EQ(digest_in_pieces<A>(message, rng), reference_digest(A::md(), message))
                << "length " << message.size() << ", block " << A::block;
        });
    }
}

// Where the padding changes from one block to two: 55/56 buffered bytes for SHA-256, 111/112
// for SHA-512, and nothing buffered after whole blocks.
TEST_P(Sha2, PaddingBoundaries)
{
    std::mt19937 rng(3);
    for_each_algorithm([&]<class A>(A) {
        constexpr std::size_t B = A::block;
        // For SHA-256 (B = 64) the lengths are 55, 56, 64, 183, 184 and 192: the same boundary is
        // tested again after two whole blocks, along with lengths that are whole blocks.
        for (const std::size_t len : {B - 9, B - 8, B, 2 * B + B - 9, 2 * B + B - 8, 3 * B}) {
            const std::string message = random_bytes(rng, len);
            typename A::Digest h{};
            h.init();
            h.update(bytes_of(message), message.size());
            // After a single update, whole blocks are compressed and only len % B stays buffered;
            // 183 bytes leave 55 buffered and 128 processed.
            EXPECT_EQ(h.buffered_len, len % B) << len;
            EXPECT_EQ(h.processed_len, len - len % B) << len;
            EXPECT_EQ(final_digest<A>(h), reference_digest(A::md(), message)) << len;
        }
    });
}

TEST_P(Sha2, UpdateCompressesWholeBlocksAndBuffersOnlyTheRest)
{
    for_each_algorithm([]<class A>(A) {
        constexpr std::size_t B = A::block;
        const struct {
            std::vector<std::size_t> pieces;
            std::size_t buffered, processed;
        } cases[] = {
            {{B - 1}, B - 1, 0},          // nothing compressed yet
            {{10, B - 10}, 0, B},         // exactly fills the buffer
            {{3, 3 * B + 5}, 8, 3 * B},   // several blocks at once
            {{0, B, 0, 2 * B}, 0, 3 * B}, // whole blocks straight through
        };
        for (const auto& c : cases) {
            // Each piece reads from the start of the same 4 * B message, which is long enough for
            // the largest piece of 3 * B + 5 bytes. Only the counters are checked, so the content
            // does not matter.
            const std::string message(4 * B, 'q');
            typename A::Digest h{};
            h.init();
            for (const std::size_t n : c.pieces)
                h.update(bytes_of(message), n);
            EXPECT_EQ(h.buffered_len, c.buffered);
            EXPECT_EQ(h.processed_len, c.processed);
        }
    });
}

TEST_P(Sha2, HexFunctionsDigestNulBytes)
{
    const std::string message = "\0a\0b\0"s;
    for_each_algorithm([&]<class A>(A) {
        const std::string hex = A::hex(message);
        EXPECT_EQ(hex.size(), 2 * A::size);
        // Only lowercase digits may appear, two per byte.
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
        EXPECT_EQ(unhex(hex), reference_digest(A::md(), message));
        // The NUL bytes must not make the input behave as if it were empty.
        EXPECT_NE(hex, A::hex(""));
    });
}

// The bit length no longer fits in 32 bits. The message is never held whole: one buffer is fed
// over and over, in uneven pieces so that the buffered remainder keeps changing.
TEST_P(Sha2, MessageLongerThanTwoToThe29Bytes)
{
    // 2^29 bytes is exactly 2^32 bits. The extra 77 bytes end partway through a block for both
    // algorithms (13 bytes into a SHA-256 block), so final must also pad a partial block.
    constexpr std::uint64_t total = (std::uint64_t{1} << 29) + 77;
    std::mt19937 rng(4);
    const std::string chunk = random_bytes(rng, 1 << 20);
    // Piece sizes repeat in this cycle, and each fits within chunk, so every update reads from its
    // start.
    const std::size_t pieces[] = {chunk.size(), chunk.size() - 1, 12345, 1, chunk.size() - 63};

    for_each_algorithm([&]<class A>(A) {
        typename A::Digest ours{};
        ours.init();
        EVP_MD_CTX* theirs = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(theirs, A::md(), nullptr), 1);
        std::uint64_t fed = 0;
        for (std::size_t i = 0; fed < total; ++i) {
            // The last piece is clipped so that exactly total bytes reach both digests.
            const std::size_t n =
                std::min<std::uint64_t>(pieces[i % std::size(pieces)], total - fed);
            ours.update(bytes_of(chunk), n);
            // libcrypto receives the same bytes in the same pieces.
            EVP_DigestUpdate(theirs, chunk.data(), n);
            fed += n;
        }
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(theirs, expected, &len);
        EVP_MD_CTX_free(theirs);
        EXPECT_EQ(final_digest<A>(ours), std::string(reinterpret_cast<char*>(expected), len));
    });
}

TEST(Sha2Transforms, PortableCanBeForcedAndUndone)
{
    namespace detail = hmac_hash::detail;
    // Once portable is forced, both paths must report portable whatever the processor supports.
    detail::force_portable(true);
    EXPECT_STREQ(detail::sha256_path(), "portable");
    EXPECT_STREQ(detail::sha512_path(), "portable");
    detail::force_portable(false);
    // After forcing is undone, each path follows the processor's features: SHA-NI for SHA-256 and
    // AVX2 for SHA-512, otherwise portable.
    EXPECT_STREQ(detail::sha256_path(), detail::cpu_has_sha_ni() ? "sha-ni" : "portable");
    EXPECT_STREQ(detail::sha512_path(), detail::cpu_has_avx2() ? "avx2" : "portable");
    // Records the chosen paths in the test report of the machine that ran it.
    RecordProperty("sha256_path", detail::sha256_path());
    RecordProperty("sha512_path", detail::sha512_path());
}

} // namespace
