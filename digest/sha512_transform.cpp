#include <utility>

#include "digest/bytes.hpp"
#include "digest/sha2.hpp"
#include "digest/sha2_detail.hpp"
#include "digest/sha2_rounds.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace hmac_hash::detail {

namespace {

// Blocks one by one, the schedule computed along with the rounds.
[[gnu::always_inline]] inline void compress_blocks(std::uint64_t* state, const std::uint8_t* blocks,
                                                   std::uint64_t count)
{
    for (; count > 0; --count, blocks += 128) {
        std::uint64_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be64(blocks + 8 * i);
        sha2_compress<80>(state, w, SHA512::sha512_k);
    }
}

} // namespace

void sha512_portable(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    compress_blocks(state, blocks, count);
}

#if defined(__x86_64__)

namespace {

#define AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))

// Words 2i and 2i+1 of two blocks: the first block in the low half, the second in the high one.
AVX2_TARGET inline __m256i load_word_pair(const std::uint8_t* first, const std::uint8_t* second,
                                          int i)
{
    const __m256i swap_bytes = _mm256_set_epi64x(0x08090a0b0c0d0e0f, 0x0001020304050607,
                                                 0x08090a0b0c0d0e0f, 0x0001020304050607);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * i));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                               swap_bytes);
}

template <int n>
AVX2_TARGET inline __m256i rotr(__m256i x)
{
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

AVX2_TARGET inline __m256i small_sigma0(__m256i x)
{
    const __m256i rotate_byte = _mm256_set_epi64x(0x080f0e0d0c0b0a09, 0x0007060504030201,
                                                  0x080f0e0d0c0b0a09, 0x0007060504030201);
    return _mm256_xor_si256(_mm256_xor_si256(rotr<1>(x), _mm256_shuffle_epi8(x, rotate_byte)),
                            _mm256_srli_epi64(x, 7));
}

AVX2_TARGET inline __m256i small_sigma1(__m256i x)
{
    return _mm256_xor_si256(_mm256_xor_si256(rotr<19>(x), rotr<61>(x)), _mm256_srli_epi64(x, 6));
}

// The schedule of two blocks, round constants added: wk[0] for the first, wk[1] for the second.
using pair_schedule = std::uint64_t[2][80];

// Stores words t and t+1 of both blocks, round constants added.
AVX2_TARGET inline void store_wk(pair_schedule& wk, __m256i w, int t)
{
    const __m256i k = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA512::sha512_k + t)));
    const __m256i sum = _mm256_add_epi64(w, k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk[0] + t), _mm256_castsi256_si128(sum));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk[1] + t), _mm256_extracti128_si256(sum, 1));
}

// Schedule words t, t+1 of both blocks from the previous sixteen: w16 holds words t-16, t-15,
// w14 t-14, t-13, w8 t-8, t-7, w6 t-6, t-5 and w2 t-2, t-1.
AVX2_TARGET inline __m256i next_word_pair(__m256i w16, __m256i w14, __m256i w8, __m256i w6,
                                          __m256i w2)
{
    const __m256i w15 = _mm256_alignr_epi8(w14, w16, 8); // words t-15, t-14
    const __m256i w7 = _mm256_alignr_epi8(w6, w8, 8);    // words t-7, t-6
    // sigma1 of the previous step's words comes last: it is the only part that waits for them.
    return _mm256_add_epi64(_mm256_add_epi64(_mm256_add_epi64(w16, small_sigma0(w15)), w7),
                            small_sigma1(w2));
}

struct schedule_input {
    const std::uint8_t* first;
    const std::uint8_t* second;
};

// The first sixteen schedule words of both blocks, straight from the message. Afterwards x[j]
// holds words 2j, 2j+1: the window of the last sixteen.
AVX2_TARGET inline void start_schedule(__m256i (&x)[8], pair_schedule& wk, schedule_input in)
{
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        x[i] = load_word_pair(in.first, in.second, i);
        store_wk(wk, x[i], 2 * i);
    }
}

// Words t to t+3 (half 0) or t+4 to t+7 (half 1) of both blocks. After half 1 the window is
// turned so that x[0] again holds its oldest words.
template <int half>
AVX2_TARGET inline void extend_schedule(__m256i (&x)[8], pair_schedule& wk, int t)
{
    if constexpr (half == 0) {
        x[0] = next_word_pair(x[0], x[1], x[4], x[5], x[7]);
        store_wk(wk, x[0], t);
        x[1] = next_word_pair(x[1], x[2], x[5], x[6], x[0]);
        store_wk(wk, x[1], t + 2);
    } else {
        x[2] = next_word_pair(x[2], x[3], x[6], x[7], x[1]);
        store_wk(wk, x[2], t + 4);
        x[3] = next_word_pair(x[3], x[4], x[7], x[0], x[2]);
        store_wk(wk, x[3], t + 6);
        for (int i = 0; i < 4; ++i)
            std::swap(x[i], x[i + 4]);
    }
}

AVX2_TARGET inline void schedule_pair(pair_schedule& wk, schedule_input in)
{
    __m256i x[8];
    start_schedule(x, wk, in);
#pragma GCC unroll 1
    for (int t = 16; t < 80; t += 8) {
        extend_schedule<0>(x, wk, t);
        extend_schedule<1>(x, wk, t);
    }
}

// One block from its finished schedule `wk`, in chunks of sixteen rounds. In the first four,
// the vector units extend the next pair's schedule `next` by eight words from word `t` on,
// two of them after every eight rounds: spread that thinly, they run alongside the rounds.
[[gnu::always_inline]] AVX2_TARGET inline void compress_scheduling(std::uint64_t* state,
                                                                   const std::uint64_t* wk,
                                                                   __m256i (&x)[8],
                                                                   pair_schedule& next, int& t)
{
    using eight = std::make_index_sequence<8>;
    std::uint64_t v[8];
    load_state(v, state);
    std::uint64_t bc = v[1] ^ v[2];
#pragma GCC unroll 1
    for (int chunk = 0; chunk < 4; ++chunk, t += 8) {
        sha2_rounds(v, bc, wk + 16 * chunk, eight{});
        extend_schedule<0>(x, next, t);
        sha2_rounds(v, bc, wk + 16 * chunk + 8, eight{});
        extend_schedule<1>(x, next, t);
    }
    sha2_rounds(v, bc, wk + 64, std::make_index_sequence<16>{});
    add_state(state, v);
}

// A pair of blocks from its finished schedule `wk`, while the next pair's is computed.
AVX2_TARGET inline void compress_pair(std::uint64_t* state, const pair_schedule& wk,
                                      pair_schedule& next, schedule_input in)
{
    __m256i x[8];
    start_schedule(x, next, in);
    int t = 16;
    compress_scheduling(state, wk[0], x, next, t);
    compress_scheduling(state, wk[1], x, next, t);
}

// One block from its finished schedule `wk`.
AVX2_TARGET inline void compress_scheduled(std::uint64_t* state, const std::uint64_t* wk)
{
    std::uint64_t v[8];
    load_state(v, state);
    std::uint64_t bc = v[1] ^ v[2];
#pragma GCC unroll 1
    for (int t = 0; t < 80; t += 16)
        sha2_rounds(v, bc, wk + t, std::make_index_sequence<16>{});
    add_state(state, v);
}

// Below this many blocks the scalar schedule is faster (measured in the digest benchmark).
constexpr std::uint64_t pipeline_min_blocks = 3;
static_assert(pipeline_min_blocks >= 2, "the pipeline starts with a whole pair");

} // namespace

// The message schedule runs on the AVX2 units, two blocks at a time and one pair ahead of the
// rounds, which leaves the scalar units to the rounds; those use the BMI2 rotations, which
// need no extra moves. The rounds read their schedule words from memory: moving them from
// vector to general registers one by one costs more.
AVX2_TARGET void sha512_avx2(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    // Filling the pipeline costs one pair's schedule without rounds to hide it behind, which
    // few blocks do not repay: they compute their schedule along with the rounds.
    if (count < pipeline_min_blocks) {
        compress_blocks(state, blocks, count);
        return;
    }
    alignas(32) pair_schedule wk[2];
    int current = 0;
    schedule_pair(wk[current], {blocks, blocks + 128});
    for (; count >= 2; count -= 2, blocks += 256, current ^= 1) {
        // Past the end, the current pair is scheduled again rather than reading out of bounds.
        const std::uint8_t* next_first = count >= 3 ? blocks + 256 : blocks;
        const std::uint8_t* next_second = count >= 4 ? blocks + 384 : next_first;
        compress_pair(state, wk[current], wk[current ^ 1], {next_first, next_second});
    }
    if (count == 1)
        compress_scheduled(state, wk[current][0]);
}

#undef AVX2_TARGET

#endif

} // namespace hmac_hash::detail
