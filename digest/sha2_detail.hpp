#pragma once

#include <cstdint>

// Block transforms behind hmac_hash::SHA256 and hmac_hash::SHA512, and the choice between them.
//
// Each digest has a portable transform and, on x86-64, one that uses processor extensions
// (SHA-NI for SHA-256, AVX2 for the SHA-512 message schedule). The fastest one the processor
// supports is chosen at the first transform and kept for the life of the process.
namespace hmac_hash::detail {

using sha256_blocks = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                               std::uint64_t count);
using sha512_blocks = void (*)(std::uint64_t* state, const std::uint8_t* blocks,
                               std::uint64_t count);

void sha256_portable(std::uint32_t* state, const std::uint8_t* blocks, std::uint64_t count);
void sha512_portable(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count);

#if defined(__x86_64__)
// Callable only where the processor has the extensions (see cpu_has_* below).
void sha256_shani(std::uint32_t* state, const std::uint8_t* blocks, std::uint64_t count);
void sha512_avx2(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count);
#endif

// SHA-NI with the SSSE3 and SSE4.1 it needs; AVX2 with BMI1 and BMI2, and the YMM registers
// saved by the operating system.
bool cpu_has_sha_ni();
bool cpu_has_avx2();

// The transforms that the digest classes call, chosen once at first use.
void sha256_transform(std::uint32_t* state, const std::uint8_t* blocks, std::uint64_t count);
void sha512_transform(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count);

// Test hook: true switches both digests to their portable transforms, false back to the fastest
// ones available. Not meant to be flipped while another thread is digesting.
void force_portable(bool portable);

// Name of the transform in use: "sha-ni" or "portable"; "avx2" or "portable".
const char* sha256_path();
const char* sha512_path();

} // namespace hmac_hash::detail
