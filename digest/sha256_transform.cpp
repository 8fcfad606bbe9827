#include "digest/bytes.hpp"
#include "digest/sha2.hpp"
#include "digest/sha2_detail.hpp"
#include "digest/sha2_rounds.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace hmac_hash::detail {

void sha256_portable(std::uint32_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(blocks + 4 * i);
        sha2_compress<64>(state, w, SHA256::sha256_k);
    }
}

#if defined(__x86_64__)

namespace {

#define SHA_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four big-endian schedule words of a block, as lanes 0..3.
SHA_NI_TARGET inline __m128i load_words(const std::uint8_t* p)
{
    const __m128i swap_bytes = _mm_set_epi64x(0x0c0d0e0f08090a0b, 0x0405060700010203);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap_bytes);
}

// Four rounds: sha256rnds2 does two, taking W+K from the low two lanes. `abef` and `cdgh`
// swap roles after two rounds and swap back after four.
SHA_NI_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, int t)
{
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256::sha256_k + t));
    const __m128i wk = _mm_add_epi32(w, k);
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// Schedule words t..t+3 from the four previous groups w0 = W[t-16..t-13] .. w3 = W[t-4..t-1].
SHA_NI_TARGET inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    const __m128i partial =
        _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)); // + W[t-7..t-4]
    return _mm_sha256msg2_epu32(partial, w3);
}

} // namespace

// Compiled for the SHA extensions alone, so that the rest of the program runs anywhere; called
// only where the processor has them.
SHA_NI_TARGET void sha256_shani(std::uint32_t* state, const std::uint8_t* blocks,
                                std::uint64_t count)
{
    // The instructions want the state as (A,B,E,F) and (C,D,G,H), A and C in the top lane.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;

        __m128i w0 = load_words(blocks);
        __m128i w1 = load_words(blocks + 16);
        __m128i w2 = load_words(blocks + 32);
        __m128i w3 = load_words(blocks + 48);
        four_rounds(abef, cdgh, w0, 0);
        four_rounds(abef, cdgh, w1, 4);
        four_rounds(abef, cdgh, w2, 8);
        four_rounds(abef, cdgh, w3, 12);
        for (int t = 16; t < 64; t += 16) {
            w0 = next_words(w0, w1, w2, w3);
            four_rounds(abef, cdgh, w0, t);
            w1 = next_words(w1, w2, w3, w0);
            four_rounds(abef, cdgh, w1, t + 4);
            w2 = next_words(w2, w3, w0, w1);
            four_rounds(abef, cdgh, w2, t + 8);
            w3 = next_words(w3, w0, w1, w2);
            four_rounds(abef, cdgh, w3, t + 12);
        }

        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef SHA_NI_TARGET

#endif

} // namespace hmac_hash::detail
