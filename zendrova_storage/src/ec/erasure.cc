/*
 * Splits a stripe into data shards plus parity, and rebuilds lost data shards from the survivors,
 * using the Reed-Solomon coder for the arithmetic. A slot's position is its identity:
 * encode_stripe puts data shards first and parity behind them, and decode_stripe expects that same
 * order, with an empty optional for a lost shard. Both methods only read the two shard counts,
 * which create has checked to be non-zero. Failures come back as IoError values; only shard_size
 * asserts.
 */
#include "zendrova_storage/ec/erasure.h"

#include "ec/rs_coder.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/assert.h"

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>

namespace zendrova_storage {
namespace {

using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::OsErrorKind;
using zendrova_io::PooledBuffer;
using zendrova_io::Result;
using zendrova_io::unexpected;

auto codec_error(std::string text) {
    return unexpected(IoError::io_custom(OsErrorKind::Other, std::move(text)));
}

// A pooled buffer holding `unit` bytes, for the coder to fill.
PooledBuffer unit_buffer(size_t unit) {
    // The length is set before any byte is written, so the coder must fill the buffer before it is
    // frozen into a chunk.
    PooledBuffer buf = PooledBuffer::with_capacity(unit);
    buf.set_len(unit);
    return buf;
}

}  // namespace

Result<Erasure, IoError> Erasure::create(size_t data_shards, size_t parity_shards) {
    // A zero data count must never reach encode_stripe, which divides by it.
    if (data_shards == 0 || parity_shards == 0) {
        return codec_error(
            fmt::format("EC requires data_shards>=1 and parity_shards>=1 (got {}+{})", data_shards,
                        parity_shards));
    }
    return Erasure(data_shards, parity_shards);
}

Result<std::vector<Bytes>, IoError> Erasure::encode_stripe(const Bytes& stripe) const {
    const size_t d = data_shards_;
    const size_t p = parity_shards_;
    const size_t len = stripe.size();
    // Zero needs its own test because 0 % d is 0 and would pass the divisibility check.
    if (len == 0 || len % d != 0) {
        return codec_error(
            fmt::format("encode_stripe: stripe len {} not divisible by {} data shards", len, d));
    }
    const size_t unit = len / d;
    // The field's symbols are two bytes wide, so a shard must hold whole symbols. With 4 data
    // shards a 12-byte stripe divides evenly but gives a unit of 3, which is refused here.
    if (unit % 2 != 0) {
        return codec_error(fmt::format("encode_stripe: shard unit {} must be even", unit));
    }
    auto encoder = rs::Encoder::create(d, p, unit);
    if (!encoder) return codec_error("RS encoder new: " + encoder.error());

    std::vector<Bytes> out;
    out.reserve(d + p);
    for (size_t i = 0; i < d; ++i) {
        Bytes shard = stripe.slice(i * unit, unit);
        // The encoder takes its span before the shard is moved into the output, since the
        // moved-from object must not be read.
        if (auto r = encoder->add_original(shard.span()); !r) {
            return codec_error(fmt::format("RS add original {}: {}", i, r.error()));
        }
        out.push_back(std::move(shard));
    }

    // The coder writes the parity straight into the pooled buffers the chunks will own.
    std::vector<PooledBuffer> parity;
    std::vector<std::span<uint8_t>> parity_spans;
    // With room reserved for p buffers, push_back never relocates the earlier ones while
    // parity_spans already refers to them.
    parity.reserve(p);
    parity_spans.reserve(p);
    for (size_t j = 0; j < p; ++j) {
        parity.push_back(unit_buffer(unit));
        parity_spans.push_back(parity.back().span());
    }
    if (auto r = encoder->encode(parity_spans); !r) return codec_error("RS encode: " + r.error());
    // Freezing waits until encode has succeeded. Parity j lands at index d + j, the slot where
    // decode_stripe looks for it.
    for (PooledBuffer& buf : parity) out.push_back(std::move(buf).freeze());
    return out;
}

// Returns only the d data shards, in order; lost parity is not rebuilt. The shards are taken by
// value so that survivors can be moved to the result.
Result<std::vector<Bytes>, IoError> Erasure::decode_stripe(std::vector<std::optional<Bytes>> shards,
                                                           size_t unit) const {
    const size_t d = data_shards_;
    const size_t p = parity_shards_;
    // The loops below index slots up to d + p - 1, so the count is checked first.
    if (shards.size() != d + p) {
        return codec_error(
            fmt::format("decode_stripe: expected {} shard slots, got {}", d + p, shards.size()));
    }
    if (unit == 0 || unit % 2 != 0) {
        return codec_error(
            fmt::format("decode_stripe: shard unit {} must be non-zero and even", unit));
    }

    size_t data_present = 0;
    for (size_t i = 0; i < d; ++i) data_present += shards[i].has_value();
    if (data_present == d) {
        // The healthy read: the data shards as read, nothing computed.
        std::vector<Bytes> out;
        out.reserve(d);
        for (size_t i = 0; i < d; ++i) out.push_back(std::move(*shards[i]));
        return out;
    }

    auto decoder = rs::Decoder::create(d, p, unit);
    if (!decoder) return codec_error("RS decoder new: " + decoder.error());
    for (size_t i = 0; i < d; ++i) {
        if (!shards[i]) continue;
        const size_t len = shards[i]->size();
        if (len != unit) {
            return codec_error(
                fmt::format("decode_stripe: original shard {} len {} != unit {}", i, len, unit));
        }
        if (auto r = decoder->add_original(i, shards[i]->span()); !r) {
            return codec_error(fmt::format("RS add original {}: {}", i, r.error()));
        }
    }
    for (size_t s = d; s < d + p; ++s) {
        if (!shards[s]) continue;
        const size_t len = shards[s]->size();
        if (len != unit) {
            return codec_error(
                fmt::format("decode_stripe: recovery shard {} len {} != unit {}", s, len, unit));
        }
        // The decoder numbers recovery shards from zero: with 4 data and 2 parity shards, slot 5
        // is recovery shard 1.
        if (auto r = decoder->add_recovery(s - d, shards[s]->span()); !r) {
            return codec_error(fmt::format("RS add recovery {}: {}", s, r.error()));
        }
    }

    // The coder restores each missing data shard straight into a pooled buffer.
    std::vector<PooledBuffer> restored(d);
    std::vector<std::span<uint8_t>> restored_spans(d);
    for (size_t i = 0; i < d; ++i) {
        if (shards[i]) continue;
        restored[i] = unit_buffer(unit);
        restored_spans[i] = restored[i].span();
    }
    if (auto r = decoder->decode(restored_spans); !r) return codec_error("RS decode: " + r.error());

    std::vector<Bytes> out;
    out.reserve(d);
    for (size_t i = 0; i < d; ++i) {
        // Survivors are moved out only after decode, because the decoder was handed spans into
        // them.
        out.push_back(shards[i] ? std::move(*shards[i]) : std::move(restored[i]).freeze());
    }
    return out;
}

// Bytes per shard for an object of `size` bytes: the quotient rounded up, then rounded up to an
// even number. For 10 bytes over 4 shards, 2 + 1 gives 3, which becomes 4. Size 0 gives 0.
uint64_t shard_size(uint64_t size, size_t data_shards) {
    ZV_ASSERT(data_shards != 0, "shard_size with zero data shards");
    // Adding the remainder test after dividing avoids the overflow that size + data_shards - 1
    // could hit.
    const uint64_t per_shard = size / data_shards + (size % data_shards != 0);
    return per_shard + per_shard % 2;
}

}  // namespace zendrova_storage
