// Our SHA-256, SHA-512 and HMAC-SHA-256 against libcrypto's, side by side in one run, followed by
// a table of throughput ratios (ours / libcrypto; above 1 means ours is faster).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "digest/hmac.hpp"
#include "digest/sha2.hpp"
#include "digest/sha2_detail.hpp"

namespace {

// Every benchmark runs this many times and reports only its aggregates. CollectingReporter takes
// the median from among them.
constexpr int repetitions = 5;

// The signing text of an authentication request and an API secret of the usual length.
const std::string signing_text = "GET/realtime1700000000";
// 48 characters long.
const std::string secret = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijkl";

// Digest must provide init(), update() and final(), and final() writes L bytes. L must therefore
// be the digest's output size: 32 for SHA-256, 64 for SHA-512. Because a fresh object is set up on
// each iteration, the cost of init() is part of the time measured.
template <class Digest, std::size_t L>
void ours_digest(benchmark::State& state, std::size_t size)
{
    const std::vector<std::uint8_t> data(size, 0x5a);
    std::uint8_t out[L];
    for (auto _ : state) {
        Digest h{};
        h.init();
        h.update(data.data(), data.size());
        h.final(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The one-shot EVP_Digest runs with the digest fetched in advance. The length it writes is not
// used.
void libcrypto_digest(benchmark::State& state, const EVP_MD* md, std::size_t size)
{
    const std::vector<std::uint8_t> data(size, 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Measures whole signatures rather than bytes, so the report gives items (signatures) per second.
void ours_hmac(benchmark::State& state)
{
    for (auto _ : state) {
        auto code = nuvrel::hmac::get_hmac(secret, signing_text, nuvrel::hmac::TypeHash::SHA256,
                                           false, false);
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same one-shot signature as ours_hmac(), made through libcrypto's HMAC() with the prefetched
// digest.
void libcrypto_hmac(benchmark::State& state, const EVP_MD* md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        HMAC(md, secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(signing_text.data()), signing_text.size(), out,
             &len);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// Whole units only: 16 << 10 gives "16KiB", 1 << 20 gives "1MiB" and 64 gives "64B". The sizes
// registered are exact multiples, so nothing is lost by rounding down.
std::string size_name(std::size_t size)
{
    if (size >= 1 << 20)
        return std::to_string(size >> 20) + "MiB";
    if (size >= 1 << 10)
        return std::to_string(size >> 10) + "KiB";
    return std::to_string(size) + "B";
}

// Names of the cases in the order they were registered, each one run as "<case>/ours" and
// then as "<case>/libcrypto".
std::vector<std::string> cases;

// Registers the pair in a fixed order, ours first, under "<name>/ours" and "<name>/libcrypto".
// print_ratios() looks the results up by exactly these names.
template <class Ours, class Theirs>
void add_case(const std::string& name, Ours ours, Theirs theirs)
{
    cases.push_back(name);
    benchmark::RegisterBenchmark((name + "/ours").c_str(), ours)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((name + "/libcrypto").c_str(), theirs)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

// The digests are fetched once, so that libcrypto's per-call lookup is not what we measure.
void register_all(const EVP_MD* sha256, const EVP_MD* sha512)
{
    // Four sizes for each digest, plus one HMAC case, make nine cases and eighteen benchmarks.
    const std::size_t sizes[] = {64, 1 << 10, 16 << 10, 1 << 20};
    for (const std::size_t size : sizes)
        add_case(
            "sha256/" + size_name(size),
            [=](benchmark::State& s) { ours_digest<hmac_hash::SHA256, 32>(s, size); },
            [=](benchmark::State& s) { libcrypto_digest(s, sha256, size); });
    for (const std::size_t size : sizes)
        add_case(
            "sha512/" + size_name(size),
            [=](benchmark::State& s) { ours_digest<hmac_hash::SHA512, 64>(s, size); },
            [=](benchmark::State& s) { libcrypto_digest(s, sha512, size); });
    add_case("hmac-sha256/sign", ours_hmac,
             [=](benchmark::State& s) { libcrypto_hmac(s, sha256); });
}

// Console output as usual, plus the median CPU time per iteration of every benchmark: CPU time
// is the less disturbed by other work on the machine.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    // Keeps the median aggregate and any plain iteration run, converting each CPU time to seconds
    // per iteration. If both appear under one name, the one reported last wins. The console output
    // is left unchanged.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const bool usable = !run.error_occurred && (run.run_type == Run::RT_Iteration ||
                                                        run.aggregate_name == "median");
            if (usable)
                seconds_[run.run_name.function_name] =
                    run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Both sides do the same work, so the inverse ratio of their times is the ratio of their
    // throughputs. For example, ours at 200 ns and libcrypto at 300 ns prints 1.50. A case with
    // either half missing, for instance because a filter excluded it, is skipped.
    void print_ratios() const
    {
        std::printf("\nThroughput ratio, ours / libcrypto (median CPU times of this run)\n");
        std::printf("%-20s %14s %14s %8s\n", "case", "ours ns", "libcrypto ns", "ratio");
        for (const std::string& name : cases) {
            const auto ours = seconds_.find(name + "/ours");
            const auto theirs = seconds_.find(name + "/libcrypto");
            if (ours == seconds_.end() || theirs == seconds_.end())
                continue; // filtered out
            std::printf("%-20s %14.1f %14.1f %8.2f\n", name.c_str(), ours->second * 1e9,
                        theirs->second * 1e9, theirs->second / ours->second);
        }
    }

private:
    // Seconds per iteration, keyed by the full benchmark name such as "sha256/64B/ours".
    std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char** argv)
{
    // Both digests must be available before anything is registered. If either fetch fails, the
    // program exits with status 1.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (sha256 == nullptr || sha512 == nullptr)
        return 1;
    // Registration comes before Initialize(). The command-line filters are applied only when the
    // benchmarks are run.
    register_all(sha256, sha512);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Prints which SHA-256 and SHA-512 transforms are in use, so the numbers that follow can be
    // read against them.
    std::printf("transforms: sha256 %s, sha512 %s\n", hmac_hash::detail::sha256_path(),
                hmac_hash::detail::sha512_path());

    // Colour is used only when standard output is a terminal, so piped or redirected output stays
    // plain.
    CollectingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();

    // The digests are freed only after every benchmark has finished, because the registered
    // lambdas hold these raw pointers.
    EVP_MD_free(sha512);
    EVP_MD_free(sha256);
    return 0;
}
