#pragma once

#include <cstdint>
#include <string>

// SHA-256 and SHA-512 (FIPS 180-4), computed by this program itself.
//
// Usage: `hmac_hash::SHA256 h{}; h.init(); h.update(p, n); ...; h.final(digest);`
// The objects own no heap memory; keep one on the stack per digest.
namespace hmac_hash {

namespace detail {

// The state that SHA-256 and SHA-512 share in shape: eight chaining words, the count of bytes
// compressed so far and the partial block. `buffer` has room for the two blocks that padding
// may take.
template <class Word, std::uint64_t BlockBytes>
struct sha2_state {
    std::uint64_t processed_len; // bytes compressed into state, whole blocks only
    std::uint64_t buffered_len;  // bytes waiting in buffer, less than one block between calls
    std::uint8_t buffer[2 * BlockBytes];
    Word state[8]; // H0..H7
};

} // namespace detail

class SHA256 : public detail::sha2_state<std::uint32_t, 64> {
public:
    void init();
    void update(const std::uint8_t* data, std::uint64_t len);
    // Pads and writes the 32-byte digest; the object is spent afterwards.
    void final(std::uint8_t* digest);

    alignas(64) static const std::uint32_t sha256_k[64];
};

class SHA512 : public detail::sha2_state<std::uint64_t, 128> {
public:
    void init();
    void update(const std::uint8_t* data, std::uint64_t len);
    // Pads and writes the 64-byte digest; the object is spent afterwards.
    void final(std::uint8_t* digest);

    alignas(64) static const std::uint64_t sha512_k[80];
};

// The raw digest of all bytes of `data`: 32 bytes for SHA256, 64 for SHA512.
template <class Digest>
std::string digest_of(const std::string& data)
{
    Digest h{};
    h.init();
    h.update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    std::uint8_t digest[sizeof h.state] = {};
    h.final(digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Digest of all bytes of `data` as lower-case hex: 64 characters.
std::string sha256(const std::string& data);
// Digest of all bytes of `data` as lower-case hex: 128 characters.
std::string sha512(const std::string& data);

} // namespace hmac_hash
