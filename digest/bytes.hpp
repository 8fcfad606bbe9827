/*
 * Converts between byte arrays and 32- or 64-bit integers with the most significant byte first,
 * whatever the host byte order; each function copies through memcpy and swaps bytes only on
 * little-endian hosts, where the branch is resolved at compile time.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Big-endian loads and stores of the words that SHA-2 reads and writes.
namespace hmac_hash::detail {

inline std::uint32_t load_be32(const std::uint8_t* p)
{
    std::uint32_t v;
    // memcpy reads from any address, so p needs no alignment; bytes 01 02 03 04 load as
    // 0x01020304.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

inline std::uint64_t load_be64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

inline void store_be32(std::uint8_t* p, std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_be64(std::uint8_t* p, std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

} // namespace hmac_hash::detail
