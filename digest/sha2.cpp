/*
 * Implements SHA256 and SHA512 on one shared template that buffers input, pads it and writes out
 * the state, handing block compression to the dispatched transforms. init loads the initial
 * chaining words and zeroes both counters, update may follow any number of times, and final pads
 * and writes the digest, so the calls must come in that order. The round constant tables defined
 * here are read by the transforms, and sha256 and sha512 return digest_of in lower-case hex.
 */
#include "digest/sha2.hpp"

#include <cstring>

#include "commons/commons.hpp"
#include "digest/bytes.hpp"
#include "digest/sha2_detail.hpp"

namespace hmac_hash {

namespace {

// Everything of a SHA-2 digest but its compression: buffering the byte stream, padding it with
// its big-endian bit length and writing out the state. SHA-256 and SHA-512 differ here only in
// word type, block size, width of the length field and block transform.
template <class Word, std::uint64_t B, std::uint64_t length_bytes,
          void (*transform)(Word*, const std::uint8_t*, std::uint64_t)>
struct sha2_stream {
    using state_type = detail::sha2_state<Word, B>;

    static void init(state_type& d, const Word (&initial)[8])
    {
        std::memcpy(d.state, initial, sizeof d.state);
        d.processed_len = 0;
        d.buffered_len = 0;
    }

    // Tops up the partial block in `buffer`, compresses whole blocks straight from the caller's
    // memory and keeps the remainder for the next call.
    static void update(state_type& d, const std::uint8_t* data, std::uint64_t len)
    {
        const std::uint64_t room = B - d.buffered_len;
        const std::uint64_t take = len < room ? len : room;
        if (take > 0)
            std::memcpy(d.buffer + d.buffered_len, data, take);
        // The test uses len rather than take, so a call that exactly fills the block goes on to
        // compress it; buffered_len therefore stays below B between calls.
        if (d.buffered_len + len < B) {
            d.buffered_len += len;
            return;
        }

        // Example for SHA-256 (B = 64): 60 bytes buffered and len 200 give room 4, take 4, rest
        // 196, full 3 blocks read from the caller's memory and tail 4 kept; processed_len grows by
        // 256.
        const std::uint64_t rest = len - take;
        const std::uint64_t full = rest / B;
        // The buffer now holds a whole block: the earlier bytes topped up by take new ones.
        transform(d.state, d.buffer, 1);
        if (full > 0)
            transform(d.state, data + take, full);

        const std::uint64_t tail = rest % B;
        if (tail > 0)
            std::memcpy(d.buffer, data + take + full * B, tail);
        d.buffered_len = tail;
        d.processed_len += (full + 1) * B;
    }

    // Appends 0x80, zeros and the bit length behind the buffered bytes, compresses the one or
    // two blocks this takes and writes the state big-endian: sizeof(state) bytes of digest.
    static void final(state_type& d, std::uint8_t* digest)
    {
        // One block suffices while 0x80 and the length field fit behind the data: for SHA-256 up
        // to 55 buffered bytes (64 - 8 - 1), while 56 need a second block, which buffer has room
        // for at 2 * B bytes.
        const std::uint64_t blocks = d.buffered_len > B - length_bytes - 1 ? 2 : 1;
        const std::uint64_t end = blocks * B;
        const std::uint64_t total = d.processed_len + d.buffered_len;

        // Zeroes everything from the end of the data to the last block's end, so stale buffer
        // bytes cannot leak into the padding; 0x80 then overwrites the first of them.
        std::memset(d.buffer + d.buffered_len, 0, end - d.buffered_len);
        d.buffer[d.buffered_len] = 0x80;
        // The length field counts bits: total << 3 keeps the low 64 bits, and for SHA-512's
        // 16-byte field the top three bits of the byte count, total >> 61, go into the word before
        // it.
        detail::store_be64(d.buffer + end - 8, total << 3);
        if constexpr (length_bytes == 16)
            detail::store_be64(d.buffer + end - 16, total >> 61);
        transform(d.state, d.buffer, blocks);

        // Writes H0..H7 most significant byte first: 32 bytes for SHA-256, 64 for SHA-512.
        for (int i = 0; i < 8; ++i) {
            if constexpr (sizeof(Word) == 4)
                detail::store_be32(digest + 4 * i, d.state[i]);
            else
                detail::store_be64(digest + 8 * i, d.state[i]);
        }
    }
};

using sha256_stream = sha2_stream<std::uint32_t, 64, 8, detail::sha256_transform>;
using sha512_stream = sha2_stream<std::uint64_t, 128, 16, detail::sha512_transform>;

} // namespace

// One constant per round, indexed by round number; the SHA-NI transform loads them four at a time.
alignas(64) const std::uint32_t SHA256::sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One constant for each of the 80 SHA-512 rounds.
alignas(64) const std::uint64_t SHA512::sha512_k[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

void SHA256::init()
{
    // The eight chaining words that init copies into state before any input.
    static constexpr std::uint32_t initial[8] = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    };
    sha256_stream::init(*this, initial);
}

void SHA256::update(const std::uint8_t* data, std::uint64_t len)
{
    sha256_stream::update(*this, data, len);
}

void SHA256::final(std::uint8_t* digest)
{
    sha256_stream::final(*this, digest);
}

void SHA512::init()
{
    static constexpr std::uint64_t initial[8] = {
        0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
        0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
    };
    sha512_stream::init(*this, initial);
}

void SHA512::update(const std::uint8_t* data, std::uint64_t len)
{
    sha512_stream::update(*this, data, len);
}

void SHA512::final(std::uint8_t* digest)
{
    sha512_stream::final(*this, digest);
}

std::string sha256(const std::string& data)
{
    // digest_of yields 32 raw bytes, which hexify turns into 64 characters.
    return nuvrel::commons::hexify(digest_of<SHA256>(data), nuvrel::commons::hex_case::lower);
}

std::string sha512(const std::string& data)
{
    return nuvrel::commons::hexify(digest_of<SHA512>(data), nuvrel::commons::hex_case::lower);
}

} // namespace hmac_hash
