// Differential fuzzer of hmac_hash::SHA256, hmac_hash::SHA512 and nuvrel::hmac against libcrypto,
// once with the fastest transforms the processor offers and once with the portable ones.
//
// Input layout (FuzzedDataProvider takes numbers from the end, bytes from the front):
//   last byte                  misalignment of every piece, modulo 16
//   two bytes before it        key length, 0..300 (block sizes are 64 and 128)
//   then, until input is used  piece length, two bytes, 0..2000
//   front                      the key bytes, then the bytes of each piece in order
//
// The message is the concatenation of the pieces. Each piece lives in a heap block of its own,
// ending exactly where the piece ends, so that any read past it is caught; zero-length pieces
// are passed with a valid pointer. Checked, on both transform paths:
//   - SHA-256 and SHA-512 fed piece by piece, then the same object initialised again and fed
//     the whole message in one update, against EVP_Digest;
//   - hmac_hash::sha256 / sha512 hex text and nuvrel::hmac::get_hash against the same;
//   - nuvrel::hmac::get_hmac for both digests, raw, lower-case hex and upper-case hex, against
//     HMAC(), and the empty result for a digest type that does not exist.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "digest/hmac.hpp"
#include "digest/sha2.hpp"
#include "digest/sha2_detail.hpp"

namespace {

namespace hmac = nuvrel::hmac;

struct Piece {
    std::unique_ptr<std::uint8_t[]> block;
    const std::uint8_t* data;
    std::size_t size;
};

struct Case {
    std::string key;
    std::string message;
    std::vector<Piece> pieces;
};

Case decode(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Case c;
    const auto misalign = in.ConsumeIntegralInRange<std::size_t>(0, 15);
    c.key = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 300));
    while (in.remaining_bytes() > 0) {
        const std::string bytes =
            in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 2000));
        Piece p;
        p.block.reset(new std::uint8_t[misalign + bytes.size()]);
        p.data = p.block.get() + misalign;
        p.size = bytes.size();
        std::copy(bytes.begin(), bytes.end(), p.block.get() + misalign);
        c.pieces.push_back(std::move(p));
        c.message += bytes;
    }
    return c;
}

std::string hex_of(const std::string& bytes, bool uppercase)
{
    const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (const unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

const char* path_name(bool portable)
{
    return portable ? "portable transforms" : "accelerated transforms";
}

[[noreturn]] void mismatch(const Case& c, bool portable, const std::string& what,
                           const std::string& ours, const std::string& reference)
{
    std::string sizes;
    for (const auto& p : c.pieces)
        sizes += " " + std::to_string(p.size);
    std::fprintf(stderr,
                 "\n==== digest mismatch (%s, sha256 %s, sha512 %s) ====\n%s\n"
                 "ours:      %s (%zu bytes)\nlibcrypto: %s (%zu bytes)\n"
                 "key (%zu bytes): %s\nmessage (%zu bytes) in pieces of:%s\n",
                 path_name(portable), hmac_hash::detail::sha256_path(),
                 hmac_hash::detail::sha512_path(), what.c_str(), hex_of(ours, false).c_str(),
                 ours.size(), hex_of(reference, false).c_str(), reference.size(), c.key.size(),
                 hex_of(c.key.substr(0, 512), false).c_str(), c.message.size(), sizes.c_str());
    std::abort();
}

void expect_equal(const Case& c, bool portable, const std::string& what, const std::string& ours,
                  const std::string& reference)
{
    if (ours != reference)
        mismatch(c, portable, what, ours, reference);
}

std::string reference_digest(const EVP_MD* md, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1)
        std::abort();
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string reference_hmac(const EVP_MD* md, const std::string& key, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) == nullptr)
        std::abort();
    return std::string(reinterpret_cast<const char*>(out), n);
}

// Digest of the pieces fed one by one, then of the whole message in one update after a
// fresh init of the same (now spent) object.
template <class Digest, std::size_t L>
void check_incremental(const Case& c, bool portable, const char* name, const std::string& reference)
{
    Digest h{};
    h.init();
    for (const auto& p : c.pieces)
        h.update(p.data, p.size);
    std::uint8_t digest[L] = {};
    h.final(digest);
    expect_equal(c, portable, std::string(name) + " fed piece by piece",
                 std::string(reinterpret_cast<const char*>(digest), L), reference);

    h.init();
    h.update(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size());
    std::uint8_t again[L] = {};
    h.final(again);
    expect_equal(c, portable, std::string(name) + " in one update after init on a used object",
                 std::string(reinterpret_cast<const char*>(again), L), reference);
}

void check_hmac(const Case& c, bool portable, hmac::TypeHash type, const char* name,
                const std::string& reference)
{
    const std::string what = std::string("get_hmac ") + name;
    expect_equal(c, portable, what + " raw", hmac::get_hmac(c.key, c.message, type, false, false),
                 reference);
    expect_equal(c, portable, what + " raw (uppercase ignored)",
                 hmac::get_hmac(c.key, c.message, type, false, true), reference);
    expect_equal(c, portable, what + " lower-case hex",
                 hmac::get_hmac(c.key, c.message, type, true, false), hex_of(reference, false));
    expect_equal(c, portable, what + " upper-case hex",
                 hmac::get_hmac(c.key, c.message, type, true, true), hex_of(reference, true));
}

void check_all(const Case& c, bool portable)
{
    hmac_hash::detail::force_portable(portable);

    const std::string sha256 = reference_digest(EVP_sha256(), c.message);
    const std::string sha512 = reference_digest(EVP_sha512(), c.message);
    check_incremental<hmac_hash::SHA256, 32>(c, portable, "SHA256", sha256);
    check_incremental<hmac_hash::SHA512, 64>(c, portable, "SHA512", sha512);

    expect_equal(c, portable, "hmac_hash::sha256", hmac_hash::sha256(c.message),
                 hex_of(sha256, false));
    expect_equal(c, portable, "hmac_hash::sha512", hmac_hash::sha512(c.message),
                 hex_of(sha512, false));
    expect_equal(c, portable, "get_hash SHA256", hmac::get_hash(c.message, hmac::SHA256), sha256);
    expect_equal(c, portable, "get_hash SHA512", hmac::get_hash(c.message, hmac::SHA512), sha512);

    check_hmac(c, portable, hmac::SHA256, "SHA256", reference_hmac(EVP_sha256(), c.key, c.message));
    check_hmac(c, portable, hmac::SHA512, "SHA512", reference_hmac(EVP_sha512(), c.key, c.message));

    const auto unknown = static_cast<hmac::TypeHash>(2);
    expect_equal(c, portable, "get_hash of an unknown type", hmac::get_hash(c.message, unknown),
                 "");
    expect_equal(c, portable, "get_hmac of an unknown type",
                 hmac::get_hmac(c.key, c.message, unknown, true, true), "");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    hmac_hash::detail::force_portable(false);
    std::fprintf(stderr, "fuzz_digest: accelerated transforms are sha256 %s, sha512 %s\n",
                 hmac_hash::detail::sha256_path(), hmac_hash::detail::sha512_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Case c = decode(data, size);
    check_all(c, false);
    check_all(c, true);
    return 0;
}
