#include "ec/rs_coder.h"

#include "ec/gf16.h"
#include "ec/kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zendrova_storage::rs {
namespace {

using zendrova_io::Result;
using zendrova_io::unexpected;

constexpr size_t kChunk = 64;
// Work slots are processed in column blocks so that all slots of one block stay in the
// L2 cache while every butterfly runs over them; every operation acts on each symbol
// position alone, so blocking changes no byte of the result.
constexpr size_t kWorkBudget = 64 * 1024;
constexpr size_t kMaxBlock = 16 * 1024;

size_t pow2_ceil(size_t x) { return std::bit_ceil(x); }

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// `count` work slots of `block` bytes each, 64-byte aligned.
class Scratch {
public:
    Scratch(size_t count, size_t block) : block_(block) {
        const size_t bytes = std::max<size_t>(count * block, kChunk);
        mem_.reset(static_cast<uint8_t*>(std::aligned_alloc(kChunk, bytes)));
        ZV_ASSERT(mem_ != nullptr, "out of memory for erasure work slots");
    }
    uint8_t* slot(size_t i) const { return mem_.get() + i * block_; }

private:
    size_t block_;
    std::unique_ptr<uint8_t, FreeDeleter> mem_;
};

size_t block_size_for(size_t slots, size_t full_len) {
    size_t block = kWorkBudget / std::max<size_t>(slots, 1) / kChunk * kChunk;
    block = std::clamp(block, kChunk, kMaxBlock);
    return std::min(block, full_len);
}

// The inverse transform on W[pos .. pos + n): W[pos + trunc ..) must be zero on entry; the
// result is exact over all n slots.
void ifft(const Kernels& k, const FieldTables& t, uint8_t* const* w, size_t n, size_t trunc,
          size_t delta, size_t len) {
    for (size_t dist = 1; dist < n; dist <<= 1) {
        for (size_t r = 0; r < trunc; r += 2 * dist) {
            const uint16_t e = t.skew[r + dist - 1 + delta];
            for (size_t i = r; i < r + dist; ++i) {
                if (e == kSkewZero) {
                    k.xor_into(w[i + dist], w[i], len);
                } else {
                    k.ifft_butterfly(w[i], w[i + dist], len, e);
                }
            }
        }
    }
}

// The forward transform on W[pos .. pos + n): only outputs [pos, pos + trunc) are right;
// later slots hold garbage that is never read.
void fft(const Kernels& k, const FieldTables& t, uint8_t* const* w, size_t n, size_t trunc,
         size_t delta, size_t len) {
    for (size_t dist = n >> 1; dist > 0; dist >>= 1) {
        for (size_t r = 0; r < trunc; r += 2 * dist) {
            const uint16_t e = t.skew[r + dist - 1 + delta];
            for (size_t i = r; i < r + dist; ++i) {
                if (e == kSkewZero) {
                    k.xor_into(w[i + dist], w[i], len);
                } else {
                    k.fft_butterfly(w[i], w[i + dist], len, e);
                }
            }
        }
    }
}

// Formal derivative of the polynomial held in the novel basis in W[0 .. n).
void formal_derivative(const Kernels& k, uint8_t* const* w, size_t n, size_t len) {
    for (size_t i = 1; i < n; ++i) {
        const size_t low_bit = i & (~i + 1);
        for (size_t j = 0; j < low_bit; ++j) k.xor_into(w[i - low_bit + j], w[i + j], len);
    }
}

// A short final chunk (unit mod 64 = t bytes: t/2 low bytes, then t/2 high bytes) widened
// to a full chunk with the low bytes at 0 and the high bytes at 32, and back.
void widen_tail(const uint8_t* tail, size_t t, uint8_t* chunk) {
    std::memset(chunk, 0, kChunk);
    std::memcpy(chunk, tail, t / 2);
    std::memcpy(chunk + kChunk / 2, tail + t / 2, t / 2);
}

void narrow_tail(const uint8_t* chunk, size_t t, uint8_t* tail) {
    std::memcpy(tail, chunk, t / 2);
    std::memcpy(tail + t / 2, chunk + kChunk / 2, t / 2);
}

// Runs `block_fn(in, out, len)` over the unit column block by column block. `in` and `out`
// hold the shards' pointers at the block's offset; the short tail, if any, goes through
// widened copies.
template <class BlockFn>
void for_each_column_block(size_t unit, size_t block, std::span<const uint8_t* const> inputs,
                           std::span<uint8_t* const> outputs, BlockFn&& block_fn) {
    const size_t tail = unit % kChunk;
    const size_t full = unit - tail;
    std::vector<const uint8_t*> in(inputs.size());
    std::vector<uint8_t*> out(outputs.size());
    for (size_t off = 0; off < full; off += block) {
        const size_t len = std::min(block, full - off);
        for (size_t i = 0; i < inputs.size(); ++i) in[i] = inputs[i] ? inputs[i] + off : nullptr;
        for (size_t i = 0; i < outputs.size(); ++i)
            out[i] = outputs[i] ? outputs[i] + off : nullptr;
        block_fn(in.data(), out.data(), len);
    }
    if (tail == 0) return;
    Scratch staging(inputs.size() + outputs.size(), kChunk);
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] == nullptr) {
            in[i] = nullptr;
            continue;
        }
        widen_tail(inputs[i] + full, tail, staging.slot(i));
        in[i] = staging.slot(i);
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        out[i] = outputs[i] ? staging.slot(inputs.size() + i) : nullptr;
    }
    block_fn(in.data(), out.data(), kChunk);
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i] != nullptr) narrow_tail(out[i], tail, outputs[i] + full);
    }
}

// ---- Encoding ------------------------------------------------------------------------

size_t encode_work_slots(const Geometry& g) {
    if (g.high_rate) {
        // The accumulator, a chunk's work slots when there are several, and a zero slot.
        const size_t big_p = g.recoveries_pow2;
        return (g.originals > big_p ? 2 * big_p : big_p) + 1;
    }
    return (g.recoveries + g.originals_pow2 - 1) / g.originals_pow2 * g.originals_pow2;
}

// The inverse transform of one chunk of n inputs src[0 .. trunc) (the rest zero) at skew
// offset delta, computed into the work slots w. Its first layer reads the inputs where they
// lie, so they are never copied; when `acc` is given, its last layer XORs the result into
// acc[0 .. n) instead of storing it. `zero` is a slot of zeros.
void ifft_chunk(const Kernels& k, const FieldTables& t, uint8_t* const* w, size_t n, size_t trunc,
                size_t delta, size_t len, const uint8_t* const* src, const uint8_t* zero,
                uint8_t* const* acc) {
    if (n == 1) {
        if (acc != nullptr) {
            k.xor_into(acc[0], src[0], len);
        } else {
            std::memcpy(w[0], src[0], len);
        }
        return;
    }
    for (size_t dist = 1; dist < n; dist <<= 1) {
        const bool first = dist == 1;
        const bool into_acc = acc != nullptr && 2 * dist == n;
        uint8_t* const* out = into_acc ? acc : w;
        for (size_t r = 0; r < trunc; r += 2 * dist) {
            const uint16_t e = t.skew[r + dist - 1 + delta];
            for (size_t i = r; i < r + dist; ++i) {
                const uint8_t* a = first ? (i < trunc ? src[i] : zero) : w[i];
                const uint8_t* b = first ? (i + dist < trunc ? src[i + dist] : zero) : w[i + dist];
                k.ifft_butterfly_from(a, b, out[i], out[i + dist], len, e, into_acc);
            }
        }
        if (first && !into_acc) {
            // Pairs wholly past the inputs stay zero; later layers read them.
            for (size_t x = (trunc + 1) / 2 * 2; x < n; ++x) std::memset(w[x], 0, len);
        }
    }
}

// High rate on one column block: originals in chunks of P, original i evaluated at
// w(P + i), parity j at w(j). Each chunk is interpolated on its own coset and the chunks'
// coefficients summed; one forward transform evaluates the sum at the parity points.
void encode_block_high_rate(const Geometry& g, const Kernels& k, const Scratch& scratch,
                            const uint8_t* const* in, uint8_t* const* out, size_t len) {
    const FieldTables& t = field_tables();
    const size_t d = g.originals;
    const size_t p = g.recoveries;
    const size_t big_p = g.recoveries_pow2;
    const uint8_t* zero = scratch.slot(encode_work_slots(g) - 1);
    // Accumulator slots: parity j is computed in place in its output.
    std::vector<uint8_t*> acc(big_p);
    std::vector<uint8_t*> tmp(d > big_p ? big_p : 0);
    for (size_t j = 0; j < big_p; ++j) acc[j] = j < p ? out[j] : scratch.slot(j);
    for (size_t j = 0; j < tmp.size(); ++j) tmp[j] = scratch.slot(big_p + j);

    ifft_chunk(k, t, acc.data(), big_p, std::min(d, big_p), big_p, len, in, zero, nullptr);
    for (size_t s = big_p; s < d; s += big_p) {
        ifft_chunk(k, t, tmp.data(), big_p, std::min(big_p, d - s), s + big_p, len, in + s, zero,
                   acc.data());
    }
    fft(k, t, acc.data(), big_p, p, 0, len);
}

// Low rate on one column block: one chunk of D originals at w(i), parity j at w(D + j),
// evaluated chunk by chunk of D points.
void encode_block_low_rate(const Geometry& g, const Kernels& k, const Scratch& scratch,
                           const uint8_t* const* in, uint8_t* const* out, size_t len) {
    const FieldTables& t = field_tables();
    const size_t d = g.originals;
    const size_t p = g.recoveries;
    const size_t big_d = g.originals_pow2;
    const size_t slots = encode_work_slots(g);
    std::vector<uint8_t*> w(slots);
    for (size_t j = 0; j < slots; ++j) w[j] = j < p ? out[j] : scratch.slot(j);
    for (size_t i = 0; i < big_d; ++i) {
        if (i < d) {
            std::memcpy(w[i], in[i], len);
        } else {
            std::memset(w[i], 0, len);
        }
    }
    ifft(k, t, w.data(), big_d, d, 0, len);
    for (size_t s = big_d; s < p; s += big_d) {
        for (size_t i = 0; i < big_d; ++i) std::memcpy(w[s + i], w[i], len);
    }
    // Chunk 0 last: the copies above read its coefficients.
    for (size_t s = slots - big_d;; s -= big_d) {
        fft(k, t, w.data() + s, big_d, std::min(big_d, p - s), s + big_d, len);
        if (s == 0) break;
    }
}

void encode_block(const Geometry& g, const Kernels& k, const Scratch& scratch,
                  const uint8_t* const* in, uint8_t* const* out, size_t len) {
    if (g.high_rate) {
        encode_block_high_rate(g, k, scratch, in, out, len);
    } else {
        encode_block_low_rate(g, k, scratch, in, out, len);
    }
}

// ---- Decoding ------------------------------------------------------------------------

struct DecodeLayout {
    size_t original_base;  // position of original 0
    size_t recovery_base;  // position of recovery 0
    size_t end;            // positions from here on hold nothing to read
    size_t work;           // pow2(end) work slots
};

DecodeLayout decode_layout(const Geometry& g) {
    DecodeLayout l{};
    if (g.high_rate) {
        l.original_base = g.recoveries_pow2;
        l.recovery_base = 0;
        l.end = g.recoveries_pow2 + g.originals;
    } else {
        l.original_base = 0;
        l.recovery_base = g.originals_pow2;
        l.end = g.originals_pow2 + g.recoveries;
    }
    l.work = pow2_ceil(l.end);
    return l;
}

// The transform decoder on one column block. in[x] is the shard at position x (nullptr
// when erased or a known zero); res[i] receives missing original i (nullptr otherwise).
void decode_block(const Geometry& g, const DecodeLayout& l, std::span<const uint16_t> locator,
                  const Kernels& k, const Scratch& scratch, const uint8_t* const* in,
                  uint8_t* const* res, size_t len) {
    const FieldTables& t = field_tables();
    std::vector<uint8_t*> w(l.work);
    for (size_t x = 0; x < l.work; ++x) w[x] = scratch.slot(x);
    // Scale every shard by the locator (without its own factor) at its position.
    for (size_t x = 0; x < l.work; ++x) {
        if (x < l.end && in[x] != nullptr) {
            k.mul(w[x], in[x], len, locator[x]);
        } else {
            std::memset(w[x], 0, len);
        }
    }
    ifft(k, t, w.data(), l.work, l.end, 0, len);
    formal_derivative(k, w.data(), l.work, len);
    fft(k, t, w.data(), l.work, l.end, 0, len);
    // Divide by the locator's derivative at each missing original's point.
    for (size_t i = 0; i < g.originals; ++i) {
        if (res[i] == nullptr) continue;
        const size_t x = l.original_base + i;
        k.mul(res[i], w[x], len, static_cast<uint16_t>(kModulus - locator[x]));
    }
}

// The locator logs of an erasure pattern. The read path decodes stripe after stripe with
// the same disks missing, so each thread keeps the last pattern's result: the two
// transforms over 65536 residues then run once per pattern instead of once per stripe.
// The reference stays valid until the next call on the same thread.
const std::vector<uint16_t>& locator_for(const Geometry& g, const DecodeLayout& l,
                                         const std::vector<size_t>& erased) {
    struct Last {
        size_t originals = 0;
        size_t recoveries = 0;
        std::vector<size_t> erased;
        std::vector<uint16_t> locator;
    };
    thread_local Last last;
    if (last.originals != g.originals || last.recoveries != g.recoveries || last.erased != erased) {
        last.locator = erasure_locator_logs(erased, l.end, !g.high_rate);
        last.originals = g.originals;
        last.recoveries = g.recoveries;
        last.erased = erased;
    }
    return last.locator;
}

// ---- Direct form ---------------------------------------------------------------------
//
// Every restored shard is a fixed linear combination of the shards given. When few are
// missing, computing those combinations once (by running the decoder's block function on
// unit impulses, so they come from the transforms themselves) and then one dot product
// per missing shard costs far less than the decoder's transform passes over every byte.
// The bytes are the same either way. (Encoding stays with the transforms: measured, they
// beat the dot products even at 4+2.)

std::atomic<Strategy> g_strategy{Strategy::Auto};

// Relative cost of one decoder pass over a slot (two slots loaded and stored) against one
// term of a dot product, which stays in registers; measured on 4+2 to 16+16.
constexpr double kPassCost = 1.5;

size_t log2_of(size_t pow2) { return static_cast<size_t>(std::countr_zero(pow2)); }

double decode_transform_passes(const DecodeLayout& l, size_t inputs, size_t missing) {
    const double layer = static_cast<double>(l.work / 2 * log2_of(l.work));
    return static_cast<double>(inputs + missing) + 3 * layer;
}

// The impulse run behind the coefficients needs inputs x ceil(inputs / 32) x 64 bytes for
// the impulses and pow2(end) x that width of work slots; past this many inputs it would
// cost more memory than the transform decoder ever does.
constexpr size_t kMaxDirectInputs = 256;

bool use_direct(size_t inputs, double dot_terms, double transform_passes) {
    if (inputs > kMaxDirectInputs) return false;
    switch (g_strategy.load(std::memory_order_relaxed)) {
        case Strategy::Auto:
            return dot_terms <= kPassCost * transform_passes;
        case Strategy::Transform:
            return false;
        case Strategy::Direct:
            return true;
    }
    return false;
}

// Impulse shards for `count` inputs: input u holds the symbol 1 at symbol index u and zero
// elsewhere, so lane u of every output is that output's coefficient of input u.
struct Impulses {
    size_t len;
    Scratch in;
    Scratch out;
    std::vector<const uint8_t*> in_ptrs;
    std::vector<uint8_t*> out_ptrs;

    Impulses(size_t count, size_t outputs)
        : len((count + 31) / 32 * kChunk), in(count, len), out(outputs, len) {
        for (size_t u = 0; u < count; ++u) {
            std::memset(in.slot(u), 0, len);
            in.slot(u)[u / 32 * kChunk + u % 32] = 1;  // low byte of symbol u
            in_ptrs.push_back(in.slot(u));
        }
        for (size_t o = 0; o < outputs; ++o) out_ptrs.push_back(out.slot(o));
    }

    // coef[o * count + u]: symbol u of output o.
    std::vector<uint16_t> coefficients() const {
        const size_t count = in_ptrs.size();
        std::vector<uint16_t> coef(out_ptrs.size() * count);
        for (size_t o = 0; o < out_ptrs.size(); ++o) {
            for (size_t u = 0; u < count; ++u) {
                const uint8_t* chunk = out_ptrs[o] + u / 32 * kChunk;
                coef[o * count + u] =
                    static_cast<uint16_t>(chunk[u % 32] | (chunk[32 + u % 32] << 8));
            }
        }
        return coef;
    }
};

// out[o] = sum over u of coef[o * nin + u] * in[u], over the whole unit.
void run_dot(const Kernels& k, size_t unit, std::span<const uint8_t* const> in,
             std::span<uint8_t* const> out, const std::vector<uint16_t>& coef) {
    const size_t full = unit - unit % kChunk;
    for_each_column_block(unit, std::max(full, kChunk), in, out,
                          [&](const uint8_t* const* i, uint8_t* const* o, size_t len) {
                              k.dot(o, out.size(), i, in.size(), coef.data(), len);
                          });
}

}  // namespace

std::vector<uint16_t> erasure_locator_logs(std::span<const size_t> erased, size_t end,
                                           bool erase_from_end) {
    // E[x] = sum over erased y != x of log(w(x) + w(y)) = (H (LW . H e))[x], where e flags
    // the erased positions, H is the Walsh-Hadamard transform over all 65536 positions and
    // LW = H log (with log 0 counted as 0). Only E[x] for x < end is ever needed, which
    // keeps both transforms cheap:
    //  - e is non-zero only below `end`, or, with the tail erased, e = 1 - u where u is
    //    non-zero only below `end`; H 1 = 65536 at 0, i.e. 1 (mod 65535);
    //  - the outputs below W = pow2(end) of H equal a size-W transform of the input folded
    //    modulo W.
    const FieldTables& t = field_tables();
    std::vector<uint16_t> v(kFieldSize, 0);
    if (erase_from_end) {
        for (size_t x = 0; x < end; ++x) v[x] = 1;
        for (size_t y : erased) v[y] = 0;
    } else {
        for (size_t y : erased) v[y] = 1;
    }
    fwht(v.data(), kFieldSize, end);
    if (erase_from_end) {
        for (size_t x = 0; x < kFieldSize; ++x) v[x] = sub_mod(0, v[x]);
        v[0] = add_mod(v[0], 1);
    }
    for (size_t x = 0; x < kFieldSize; ++x) {
        const uint32_t prod = static_cast<uint32_t>(v[x]) * t.log_walsh[x];
        v[x] = add_mod(prod & 0xFFFF, prod >> 16);
    }
    const size_t width = pow2_ceil(end);
    std::vector<uint16_t> folded(v.begin(), v.begin() + width);
    for (size_t base = width; base < kFieldSize; base += width) {
        for (size_t i = 0; i < width; ++i) folded[i] = add_mod(folded[i], v[base + i]);
    }
    fwht(folded.data(), width, width);
    folded.resize(end);
    return folded;
}

Result<Geometry, std::string> Geometry::make(size_t originals, size_t recoveries, size_t unit) {
    if (originals == 0 || recoveries == 0 || originals > kFieldSize || recoveries > kFieldSize) {
        return unexpected(std::string("unsupported shard count"));
    }
    Geometry g;
    g.originals = originals;
    g.recoveries = recoveries;
    g.unit = unit;
    g.originals_pow2 = pow2_ceil(originals);
    g.recoveries_pow2 = pow2_ceil(recoveries);
    if (std::min(g.originals_pow2, g.recoveries_pow2) + std::max(originals, recoveries) >
        kFieldSize) {
        return unexpected(std::string("unsupported shard count"));
    }
    if (unit == 0 || unit % 2 != 0) return unexpected(std::string("invalid shard size"));
    g.high_rate = g.originals_pow2 > g.recoveries_pow2 ||
                  (g.originals_pow2 == g.recoveries_pow2 && originals <= recoveries);
    return g;
}

Result<Encoder, std::string> Encoder::create(size_t originals, size_t recoveries, size_t unit) {
    ZV_TRY(Geometry g, Geometry::make(originals, recoveries, unit));
    Encoder e(g);
    e.originals_.reserve(originals);
    return e;
}

Result<void, std::string> Encoder::add_original(std::span<const uint8_t> shard) {
    if (originals_.size() == geometry_.originals) {
        return unexpected(std::string("too many originals"));
    }
    if (shard.size() != geometry_.unit) return unexpected(std::string("wrong shard size"));
    originals_.push_back(shard.data());
    return {};
}

Result<void, std::string> Encoder::encode(std::span<const std::span<uint8_t>> out) const {
    if (originals_.size() < geometry_.originals) {
        return unexpected(std::string("too few originals"));
    }
    ZV_ASSERT(out.size() == geometry_.recoveries, "encoder output count mismatch");
    std::vector<uint8_t*> parity(out.size());
    for (size_t j = 0; j < out.size(); ++j) {
        ZV_ASSERT(out[j].size() == geometry_.unit, "encoder output size mismatch");
        parity[j] = out[j].data();
    }
    const Geometry& g = geometry_;
    const Kernels& k = active_kernels();
    const size_t unit_full = std::max(g.unit - g.unit % kChunk, kChunk);
    const size_t slots = encode_work_slots(g);
    const size_t block = block_size_for(slots, unit_full);
    const Scratch scratch(slots, block);
    if (g.high_rate) std::memset(scratch.slot(slots - 1), 0, block);  // the zero slot
    for_each_column_block(g.unit, block, originals_, parity,
                          [&](const uint8_t* const* in, uint8_t* const* out, size_t len) {
                              encode_block(g, k, scratch, in, out, len);
                          });
    return {};
}

Result<Decoder, std::string> Decoder::create(size_t originals, size_t recoveries, size_t unit) {
    ZV_TRY(Geometry g, Geometry::make(originals, recoveries, unit));
    return Decoder(g);
}

Result<void, std::string> Decoder::add_original(size_t index, std::span<const uint8_t> shard) {
    if (index >= geometry_.originals) return unexpected(std::string("original index out of range"));
    if (originals_[index] != nullptr) return unexpected(std::string("duplicate original shard"));
    if (shard.size() != geometry_.unit) return unexpected(std::string("wrong shard size"));
    originals_[index] = shard.data();
    return {};
}

Result<void, std::string> Decoder::add_recovery(size_t index, std::span<const uint8_t> shard) {
    if (index >= geometry_.recoveries)
        return unexpected(std::string("recovery index out of range"));
    if (recoveries_[index] != nullptr) return unexpected(std::string("duplicate recovery shard"));
    if (shard.size() != geometry_.unit) return unexpected(std::string("wrong shard size"));
    recoveries_[index] = shard.data();
    return {};
}

Result<void, std::string> Decoder::decode(std::span<const std::span<uint8_t>> out) const {
    const Geometry& g = geometry_;
    const auto given = [](const std::vector<const uint8_t*>& v) {
        return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](auto* p) { return p; }));
    };
    const size_t originals_given = given(originals_);
    if (originals_given + given(recoveries_) < g.originals) {
        return unexpected(std::string("not enough shards"));
    }
    if (originals_given == g.originals) return {};
    ZV_ASSERT(out.size() == g.originals, "decoder output count mismatch");

    const DecodeLayout l = decode_layout(g);
    // Exactly d shards take part: every original given, then recoveries in order. Any d
    // shards determine the stripe; the shards left out count as erased.
    std::vector<const uint8_t*> inputs(l.end, nullptr);  // by position; nullptr: not used
    std::vector<size_t> used;                            // positions, in input order
    for (size_t i = 0; i < g.originals; ++i) {
        if (originals_[i] != nullptr) used.push_back(l.original_base + i);
    }
    for (size_t j = 0; j < g.recoveries && used.size() < g.originals; ++j) {
        if (recoveries_[j] != nullptr) used.push_back(l.recovery_base + j);
    }
    std::vector<size_t> erased;
    for (size_t i = 0; i < g.originals; ++i) {
        inputs[l.original_base + i] = originals_[i];
        if (originals_[i] == nullptr) erased.push_back(l.original_base + i);
    }
    for (size_t j = 0; j < g.recoveries; ++j) {
        const size_t x = l.recovery_base + j;
        if (std::find(used.begin(), used.end(), x) != used.end()) {
            inputs[x] = recoveries_[j];
        } else {
            erased.push_back(x);
        }
    }
    if (g.high_rate) {
        // Parity points p .. P - 1 were never stored.
        for (size_t x = g.recoveries; x < g.recoveries_pow2; ++x) erased.push_back(x);
    }
    const std::vector<uint16_t>& locator = locator_for(g, l, erased);

    std::vector<uint8_t*> restored(g.originals, nullptr);  // by original index
    std::vector<uint8_t*> missing_out;                     // the same, missing ones only
    for (size_t i = 0; i < g.originals; ++i) {
        if (originals_[i] != nullptr) continue;
        ZV_ASSERT(out[i].size() == g.unit, "decoder output size mismatch");
        restored[i] = out[i].data();
        missing_out.push_back(out[i].data());
    }

    const Kernels& k = active_kernels();
    const size_t missing = missing_out.size();
    if (use_direct(g.originals, static_cast<double>(g.originals * missing),
                   decode_transform_passes(l, g.originals, missing))) {
        Impulses imp(used.size(), missing);
        std::vector<const uint8_t*> imp_inputs(l.end, nullptr);
        for (size_t u = 0; u < used.size(); ++u) imp_inputs[used[u]] = imp.in_ptrs[u];
        std::vector<uint8_t*> imp_restored(g.originals, nullptr);
        for (size_t i = 0, o = 0; i < g.originals; ++i) {
            if (originals_[i] == nullptr) imp_restored[i] = imp.out_ptrs[o++];
        }
        decode_block(g, l, locator, k, Scratch(l.work, imp.len), imp_inputs.data(),
                     imp_restored.data(), imp.len);
        std::vector<const uint8_t*> sources;
        for (size_t x : used) sources.push_back(inputs[x]);
        run_dot(k, g.unit, sources, missing_out, imp.coefficients());
        return {};
    }

    const size_t unit_full = std::max(g.unit - g.unit % kChunk, kChunk);
    const size_t block = block_size_for(l.work, unit_full);
    const Scratch scratch(l.work, block);
    for_each_column_block(g.unit, block, inputs, restored,
                          [&](const uint8_t* const* in, uint8_t* const* res, size_t len) {
                              decode_block(g, l, locator, k, scratch, in, res, len);
                          });
    return {};
}

void set_strategy_for_testing(Strategy strategy) {
    g_strategy.store(strategy, std::memory_order_relaxed);
}

}  // namespace zendrova_storage::rs
