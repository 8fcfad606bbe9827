#include <cstring>
#include <utility>

#include "digest/bytes.hpp"
#include "digest/sha2.hpp"
#include "digest/sha2_detail.hpp"
#include "digest/sha2_rounds.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace hmac_hash::detail {

void sha512_portable(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    for (; count > 0; --count, blocks += 128) {
        std::uint64_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be64(blocks + 8 * i);
        std::uint64_t v[8];
        std::memcpy(v, state, sizeof v);
        sha2_rounds(v, w, SHA512::sha512_k, std::make_index_sequence<80>{});
        for (int i = 0; i < 8; ++i)
            state[i] += v[i];
    }
}

#if defined(__x86_64__)

void sha512_avx2(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    sha512_portable(state, blocks, count);
}

#endif

} // namespace hmac_hash::detail
