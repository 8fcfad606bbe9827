/*
 * Chooses which SHA-256 and SHA-512 block transforms run, probing the processor with cpuid and
 * xgetbv on x86-64 and using the portable transforms elsewhere. Each digest has an atomic function
 * pointer that starts at a resolver; sha256_transform and sha512_transform call through it, and
 * the resolver's first call stores the best transform and then runs it. force_portable and the
 * path queries rewrite the same pointers, and the path queries resolve first if no transform has
 * run yet.
 */
#include <atomic>

#include "digest/sha2_detail.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace hmac_hash::detail {

namespace {

#if defined(__x86_64__)
struct cpuid_regs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

cpuid_regs cpuid(unsigned leaf)
{
    cpuid_regs r;
    // __get_cpuid_count fails for a leaf above the highest one the processor reports; the
    // registers are then all zero, so every feature bit tests false.
    if (!__get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx))
        r = {};
    return r;
}

bool bit(unsigned reg, int n)
{
    return (reg >> n) & 1u;
}

// The processor may support AVX while the kernel does not save the YMM registers.
bool os_saves_ymm()
{
    if (!bit(cpuid(1).ecx, 27)) // OSXSAVE
        return false;
    unsigned lo = 0, hi = 0;
    // Reading XCR0 with xgetbv is only allowed once OSXSAVE is set, which is why that bit is
    // checked first.
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6) == 0x6; // XMM and YMM state
}
#endif

sha256_blocks best_sha256()
{
#if defined(__x86_64__)
    if (cpu_has_sha_ni())
        return sha256_shani;
#endif
    return sha256_portable;
}

sha512_blocks best_sha512()
{
#if defined(__x86_64__)
    if (cpu_has_avx2())
        return sha512_avx2;
#endif
    return sha512_portable;
}

// The active transforms start as these resolvers, which pick the best one on the first call
// and replace themselves, so that later calls cost one indirect call and no checks.
void sha256_first(std::uint32_t* state, const std::uint8_t* blocks, std::uint64_t count);
void sha512_first(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count);

std::atomic<sha256_blocks> sha256_active{sha256_first};
std::atomic<sha512_blocks> sha512_active{sha512_first};

void sha256_first(std::uint32_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    const sha256_blocks best = best_sha256();
    // Relaxed order is enough: only a function pointer is published, and two threads resolving at
    // once store the same value.
    sha256_active.store(best, std::memory_order_relaxed);
    best(state, blocks, count);
}

void sha512_first(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    const sha512_blocks best = best_sha512();
    sha512_active.store(best, std::memory_order_relaxed);
    best(state, blocks, count);
}

} // namespace

bool cpu_has_sha_ni()
{
#if defined(__x86_64__)
    const cpuid_regs leaf1 = cpuid(1);
    return bit(leaf1.ecx, 9) && bit(leaf1.ecx, 19) // SSSE3, SSE4.1
           && bit(cpuid(7).ebx, 29);               // SHA
#else
    return false;
#endif
}

bool cpu_has_avx2()
{
#if defined(__x86_64__)
    const cpuid_regs leaf7 = cpuid(7);
    return os_saves_ymm() && bit(leaf7.ebx, 5)        // AVX2
           && bit(leaf7.ebx, 3) && bit(leaf7.ebx, 8); // BMI1, BMI2
#else
    return false;
#endif
}

void sha256_transform(std::uint32_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    sha256_active.load(std::memory_order_relaxed)(state, blocks, count);
}

void sha512_transform(std::uint64_t* state, const std::uint8_t* blocks, std::uint64_t count)
{
    sha512_active.load(std::memory_order_relaxed)(state, blocks, count);
}

void force_portable(bool portable)
{
    sha256_active.store(portable ? sha256_portable : best_sha256(), std::memory_order_relaxed);
    sha512_active.store(portable ? sha512_portable : best_sha512(), std::memory_order_relaxed);
}

const char* sha256_path()
{
    // Resolving here makes the name match the transform that will actually run rather than the
    // resolver.
    if (sha256_active.load(std::memory_order_relaxed) == sha256_first)
        sha256_active.store(best_sha256(), std::memory_order_relaxed);
    return sha256_active.load(std::memory_order_relaxed) == sha256_portable ? "portable" : "sha-ni";
}

const char* sha512_path()
{
    if (sha512_active.load(std::memory_order_relaxed) == sha512_first)
        sha512_active.store(best_sha512(), std::memory_order_relaxed);
    return sha512_active.load(std::memory_order_relaxed) == sha512_portable ? "portable" : "avx2";
}

} // namespace hmac_hash::detail
