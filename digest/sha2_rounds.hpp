#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

// The SHA-2 round and message-schedule steps shared by the transforms, for 32-bit (SHA-256)
// and 64-bit (SHA-512) words.
//
// Rounds are instantiated per round number and unrolled sixteen at a time: instead of moving
// the eight working variables each round, round R finds variable j (a = 0 .. h = 7) in slot
// (j - R) mod 8, which keeps them all in registers. Sixteen rounds bring every variable back
// to its slot, so chunks of sixteen can run in a loop with no per-round branches; a fully
// unrolled block would be faster on paper but overflows the processor's cache of decoded
// instructions and is slower in practice.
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

// Hides how `x` was computed, so that the compiler keeps the grouping of the sums around it
// instead of reassociating them into a longer dependency chain. Emits no instruction.
template <class Word>
[[gnu::always_inline]] inline Word pinned(Word x)
{
    __asm__("" : "+r"(x));
    return x;
}

// One round; `wk` is the schedule word plus the round constant.
//
// The speed is bound by two dependency chains, through e and through a, and the sums are
// grouped for them. The new e is d + h + wk, which are known early, plus the parts that wait
// for e: Ch(e, f, g) as its two disjoint halves (e & f) + (~e & g), and Sigma1(e) last. The
// new a takes T1 as new e - d, and adds Sigma0(a) last; Maj(a, b, c) is (a & (b ^ c)) ^ (b & c),
// where b ^ c is the a ^ b of the previous round, carried in `bc`, and b & c does not wait
// for a.
template <int R, class Word>
[[gnu::always_inline]] inline void sha2_round(Word (&v)[8], Word wk, Word& bc)
{
    using f = sha2_functions<Word>;
    const Word a = v[(0 - R) & 7], b = v[(1 - R) & 7], c = v[(2 - R) & 7];
    const Word e = v[(4 - R) & 7], f_ = v[(5 - R) & 7], g = v[(6 - R) & 7];
    Word& d = v[(3 - R) & 7];
    Word& h = v[(7 - R) & 7];

    const Word early = pinned(d + h + wk);
    const Word new_e = pinned(pinned(early + (e & f_) + (~e & g)) + f::big_sigma1(e));
    const Word maj = (a & bc) ^ (b & c);
    bc = a ^ b;
    h = pinned(pinned(new_e - d) + maj) + f::big_sigma0(a);
    d = new_e;
}

// The working variables start from the chaining value and are added back into it, word by
// word in general registers: paired up in vector registers they would stall on forwarding
// between the vector and scalar stores and loads around the rounds.
template <class Word>
[[gnu::always_inline]] inline void load_state(Word (&v)[8], const Word* state)
{
    for (int i = 0; i < 8; ++i)
        v[i] = pinned(state[i]);
}

template <class Word>
[[gnu::always_inline]] inline void add_state(Word* state, const Word (&v)[8])
{
    for (int i = 0; i < 8; ++i)
        state[i] = pinned(state[i] + v[i]);
}

// Schedule word t + R, for a chunk starting at a multiple t of 16, computed in place in the
// window of the last sixteen words.
template <int R, class Word>
[[gnu::always_inline]] inline Word sha2_schedule(Word (&w)[16])
{
    using f = sha2_functions<Word>;
    w[R] += f::small_sigma1(w[(R - 2) & 15]) + w[(R - 7) & 15] + f::small_sigma0(w[(R - 15) & 15]);
    return w[R];
}

template <bool extend, int R, class Word>
[[gnu::always_inline]] inline void sha2_step(Word (&v)[8], Word& bc, Word (&w)[16], const Word* k)
{
    if constexpr (extend)
        sha2_round<R>(v, sha2_schedule<R>(w) + k[R], bc);
    else
        sha2_round<R>(v, w[R] + k[R], bc);
}

// Rounds R... of a chunk with the schedule words in `w` and their constants in `k`; if
// `extend`, the words are first computed from the sixteen before them.
template <bool extend, class Word, std::size_t... R>
[[gnu::always_inline]] inline void sha2_rounds(Word (&v)[8], Word& bc, Word (&w)[16], const Word* k,
                                               std::index_sequence<R...>)
{
    (sha2_step<extend, static_cast<int>(R)>(v, bc, w, k), ...);
}

// Rounds R... of a chunk whose schedule words, constants added, are precomputed in `wk`.
template <class Word, std::size_t... R>
[[gnu::always_inline]] inline void sha2_rounds(Word (&v)[8], Word& bc, const Word* wk,
                                               std::index_sequence<R...>)
{
    (sha2_round<static_cast<int>(R)>(v, wk[R], bc), ...);
}

// All `rounds` rounds of one block into `state`, with the schedule computed as they go.
template <int rounds, class Word>
[[gnu::always_inline]] inline void sha2_compress(Word* state, Word (&w)[16], const Word* k)
{
    Word v[8];
    load_state(v, state);
    Word bc = v[1] ^ v[2];
    sha2_rounds<false>(v, bc, w, k, std::make_index_sequence<16>{});
#pragma GCC unroll 1
    for (int t = 16; t < rounds; t += 16)
        sha2_rounds<true>(v, bc, w, k + t, std::make_index_sequence<16>{});
    add_state(state, v);
}

} // namespace hmac_hash::detail
