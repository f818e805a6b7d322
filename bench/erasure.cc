// Erasure coding throughput: our GF(2^16) codec (Erasure::encode_stripe / decode_stripe)
// against ISA-L's GF(2^8) Cauchy Reed-Solomon on the same buffers, for 4+2, 8+4, 12+4
// and 16+16 with 1 MiB shard units.
//
// Throughput is stripe payload bytes (d x 1 MiB) per second. Each measurement is one
// stateless call per stripe on both sides: ours builds its coder per call (as the engine
// does); ISA-L builds its tables per call (ec_init_tables; for decoding also the inversion
// of the surviving rows with gf_invert_matrix). Ours and ISA-L alternate over several
// rounds and the best round of each counts, so a busy neighbour hurts both alike.
//
// Prints, per configuration: ratio encode_<d>p<p>_vs_isal, ratio decode1_<d>p<p>_vs_isal
// (one data shard lost) and ratio decodep_<d>p<p>_vs_isal (min(p, d) data shards lost);
// above 1 means ours is faster.
#include "zendrova_storage/ec/erasure.h"

#include "zendrova_io/alloc/bytes.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

using zendrova_io::Bytes;
using zendrova_storage::Erasure;
using Clock = std::chrono::steady_clock;

constexpr size_t kUnit = 1048576;
constexpr int kRounds = 4;
constexpr double kRoundSeconds = 0.12;

struct Config {
    size_t d;
    size_t p;
};

// Bytes per second of `fn`, each call processing `bytes`; runs for about kRoundSeconds.
template <class Fn>
double throughput(size_t bytes, Fn&& fn) {
    fn();  // warm-up: tables, pool buffers, page faults
    size_t calls = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        fn();
        ++calls;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < kRoundSeconds);
    return static_cast<double>(bytes) * static_cast<double>(calls) / elapsed.count();
}

// ISA-L's code for d + p: the Cauchy matrix of n rows (identity on top) and its tables.
struct IsalCode {
    size_t d, p;
    std::vector<uint8_t> matrix;  // n x d

    IsalCode(size_t d_, size_t p_) : d(d_), p(p_), matrix((d_ + p_) * d_) {
        gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(d + p), static_cast<int>(d));
    }

    void encode(std::vector<uint8_t*>& data, std::vector<uint8_t*>& parity) const {
        std::vector<uint8_t> tables(32 * d * p);
        ec_init_tables(static_cast<int>(d), static_cast<int>(p),
                       const_cast<uint8_t*>(matrix.data() + d * d), tables.data());
        ec_encode_data(static_cast<int>(kUnit), static_cast<int>(d), static_cast<int>(p),
                       tables.data(), data.data(), parity.data());
    }

    // Restores the data slots in `lost` from the first d surviving slots.
    void decode(const std::vector<uint8_t*>& slots, const std::vector<size_t>& lost,
                std::vector<uint8_t*>& out) const {
        std::vector<size_t> survivors;
        for (size_t s = 0; s < d + p && survivors.size() < d; ++s) {
            if (std::find(lost.begin(), lost.end(), s) == lost.end()) survivors.push_back(s);
        }
        std::vector<uint8_t> sub(d * d), inverse(d * d), rows(lost.size() * d);
        std::vector<uint8_t*> sources(d);
        for (size_t r = 0; r < d; ++r) {
            std::memcpy(&sub[r * d], &matrix[survivors[r] * d], d);
            sources[r] = slots[survivors[r]];
        }
        if (gf_invert_matrix(sub.data(), inverse.data(), static_cast<int>(d)) != 0) std::abort();
        for (size_t k = 0; k < lost.size(); ++k) {
            std::memcpy(&rows[k * d], &inverse[lost[k] * d], d);  // lost[k] < d: data rows
        }
        std::vector<uint8_t> tables(32 * d * lost.size());
        ec_init_tables(static_cast<int>(d), static_cast<int>(lost.size()), rows.data(),
                       tables.data());
        ec_encode_data(static_cast<int>(kUnit), static_cast<int>(d), static_cast<int>(lost.size()),
                       tables.data(), sources.data(), out.data());
    }
};

struct Pair {
    double ours = 0;
    double isal = 0;
    double ratio() const { return ours / isal; }
};

void run(const Config& c) {
    const size_t d = c.d, p = c.p, n = d + p;
    const size_t stripe_bytes = d * kUnit;
    std::mt19937_64 rng(d * 100 + p);
    std::vector<uint8_t> payload(stripe_bytes);
    for (size_t i = 0; i < stripe_bytes; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&payload[i], &v, 8);
    }
    const Bytes stripe = Bytes::copy_from(payload);
    const Erasure erasure = *Erasure::create(d, p);

    // Our shards (data slices + parity) and ISA-L's, over the same data bytes.
    const std::vector<Bytes> ours_shards = *erasure.encode_stripe(stripe);
    const IsalCode isal(d, p);
    std::vector<std::vector<uint8_t>> isal_parity(p, std::vector<uint8_t>(kUnit));
    std::vector<uint8_t*> data_ptrs(d), parity_ptrs(p), isal_slots(n);
    for (size_t i = 0; i < d; ++i) data_ptrs[i] = isal_slots[i] = payload.data() + i * kUnit;
    for (size_t j = 0; j < p; ++j) parity_ptrs[j] = isal_slots[d + j] = isal_parity[j].data();
    isal.encode(data_ptrs, parity_ptrs);

    std::vector<size_t> lost1 = {0};
    std::vector<size_t> lostp;
    for (size_t i = 0; i < std::min(p, d); ++i) lostp.push_back(i);

    auto our_decode = [&](const std::vector<size_t>& lost) {
        std::vector<std::optional<Bytes>> slots(ours_shards.begin(), ours_shards.end());
        for (size_t s : lost) slots[s].reset();
        auto out = erasure.decode_stripe(std::move(slots), kUnit);
        if (!out) std::abort();
        return std::move(*out);
    };
    std::vector<std::vector<uint8_t>> isal_out(p, std::vector<uint8_t>(kUnit));
    std::vector<uint8_t*> isal_out_ptrs(p);
    for (size_t j = 0; j < p; ++j) isal_out_ptrs[j] = isal_out[j].data();

    // Both sides must restore the right bytes before their speed means anything.
    for (const auto* lost : {&lost1, &lostp}) {
        const std::vector<Bytes> got = our_decode(*lost);
        isal.decode(isal_slots, *lost, isal_out_ptrs);
        for (size_t k = 0; k < lost->size(); ++k) {
            const size_t s = (*lost)[k];
            if (std::memcmp(got[s].data(), payload.data() + s * kUnit, kUnit) != 0 ||
                std::memcmp(isal_out[k].data(), payload.data() + s * kUnit, kUnit) != 0) {
                std::fprintf(stderr, "decode mismatch %zu+%zu slot %zu\n", d, p, s);
                std::abort();
            }
        }
    }

    Pair enc, dec1, decp;
    for (int round = 0; round < kRounds; ++round) {
        enc.ours = std::max(enc.ours, throughput(stripe_bytes, [&] {
                                if (!erasure.encode_stripe(stripe)) std::abort();
                            }));
        enc.isal = std::max(enc.isal,
                            throughput(stripe_bytes, [&] { isal.encode(data_ptrs, parity_ptrs); }));
        dec1.ours = std::max(dec1.ours, throughput(stripe_bytes, [&] { our_decode(lost1); }));
        dec1.isal = std::max(dec1.isal, throughput(stripe_bytes, [&] {
                                 isal.decode(isal_slots, lost1, isal_out_ptrs);
                             }));
        decp.ours = std::max(decp.ours, throughput(stripe_bytes, [&] { our_decode(lostp); }));
        decp.isal = std::max(decp.isal, throughput(stripe_bytes, [&] {
                                 isal.decode(isal_slots, lostp, isal_out_ptrs);
                             }));
    }

    const double mib = 1048576.0;
    std::printf("# %zu+%zu unit 1 MiB (MiB/s of stripe payload, ours / ISA-L)\n", d, p);
    std::printf("#   encode            %9.0f / %9.0f\n", enc.ours / mib, enc.isal / mib);
    std::printf("#   decode, 1 lost    %9.0f / %9.0f\n", dec1.ours / mib, dec1.isal / mib);
    std::printf("#   decode, %zu lost   %9.0f / %9.0f\n", lostp.size(), decp.ours / mib,
                decp.isal / mib);
    std::printf("ratio encode_%zup%zu_vs_isal %.3f\n", d, p, enc.ratio());
    std::printf("ratio decode1_%zup%zu_vs_isal %.3f\n", d, p, dec1.ratio());
    std::printf("ratio decodep_%zup%zu_vs_isal %.3f\n", d, p, decp.ratio());
    std::fflush(stdout);
}

}  // namespace

int main() {
    for (const Config& c : {Config{4, 2}, Config{8, 4}, Config{12, 4}, Config{16, 16}}) run(c);
    return 0;
}
