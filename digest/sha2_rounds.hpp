#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

// The SHA-2 round and message-schedule steps shared by the transforms, for 32-bit (SHA-256)
// and 64-bit (SHA-512) words.
//
// Rounds are instantiated per round number so that a whole block unrolls into straight code:
// instead of moving the eight working variables each round, round R finds variable j (a = 0 ..
// h = 7) in slot (j - R) mod 8, which keeps them all in registers.
namespace hmac_hash::detail {

template <class Word>
struct sha2_functions;

template <>
struct sha2_functions<std::uint32_t> {
    using W = std::uint32_t;
    static W big_sigma0(W x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
    static W big_sigma1(W x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
    static W small_sigma0(W x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
    static W small_sigma1(W x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
};

template <>
struct sha2_functions<std::uint64_t> {
    using W = std::uint64_t;
    static W big_sigma0(W x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
    static W big_sigma1(W x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
    static W small_sigma0(W x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
    static W small_sigma1(W x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }
};

// Ch and Maj written with one operation less than in the standard; same values.
template <class Word>
[[gnu::always_inline]] inline Word choose(Word x, Word y, Word z)
{
    return z ^ (x & (y ^ z));
}

template <class Word>
[[gnu::always_inline]] inline Word majority(Word x, Word y, Word z)
{
    return (x & y) | (z & (x | y));
}

// One round; `wk` is the schedule word plus the round constant.
template <int R, class Word>
[[gnu::always_inline]] inline void sha2_round(Word (&v)[8], Word wk)
{
    using f = sha2_functions<Word>;
    const Word a = v[(0 - R) & 7], b = v[(1 - R) & 7], c = v[(2 - R) & 7];
    const Word e = v[(4 - R) & 7], f_ = v[(5 - R) & 7], g = v[(6 - R) & 7];
    Word& d = v[(3 - R) & 7];
    Word& h = v[(7 - R) & 7];

    const Word t1 = h + f::big_sigma1(e) + choose(e, f_, g) + wk;
    const Word t2 = f::big_sigma0(a) + majority(a, b, c);
    d += t1;
    h = t1 + t2;
}

// Schedule word R (16 or more) computed in place in a window of the last sixteen words.
template <int R, class Word>
[[gnu::always_inline]] inline Word sha2_schedule(Word (&w)[16])
{
    using f = sha2_functions<Word>;
    w[R & 15] +=
        f::small_sigma1(w[(R - 2) & 15]) + w[(R - 7) & 15] + f::small_sigma0(w[(R - 15) & 15]);
    return w[R & 15];
}

template <int R, class Word>
[[gnu::always_inline]] inline void sha2_step(Word (&v)[8], Word (&w)[16], const Word* k)
{
    if constexpr (R < 16)
        sha2_round<R>(v, w[R] + k[R]);
    else
        sha2_round<R>(v, sha2_schedule<R>(w) + k[R]);
}

// All rounds of one block whose first sixteen schedule words are in `w`.
template <class Word, std::size_t... R>
[[gnu::always_inline]] inline void sha2_rounds(Word (&v)[8], Word (&w)[16], const Word* k,
                                               std::index_sequence<R...>)
{
    (sha2_step<static_cast<int>(R)>(v, w, k), ...);
}

// All rounds of one block whose schedule words, constants added, are precomputed in `wk`.
template <class Word, std::size_t... R>
[[gnu::always_inline]] inline void sha2_rounds_precomputed(Word (&v)[8], const Word* wk,
                                                           std::index_sequence<R...>)
{
    (sha2_round<static_cast<int>(R)>(v, wk[R]), ...);
}

} // namespace hmac_hash::detail
