#include "engine/stripe_write.h"

#include "engine/md5.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/ec/block_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace zendrova_storage {

using zendrova_io::Bytes;
using zendrova_io::ByteSinkPtr;
using zendrova_io::IoError;
using zendrova_io::PooledBuffer;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

// Body bytes hashed between two turns of the event loop.
constexpr size_t kHashSlice = size_t{1} << 20;

// The codec reports its failures as Io errors carrying its own text.
std::string codec_text(const IoError& e) {
    const zendrova_io::OsError* os = e.os_error();
    return os != nullptr ? os->message() : e.message();
}

// Finishes one writer and drops it at once, so its file descriptor and buffers go before
// the slowest disk's finish returns.
Task<Result<void, IoError>> finish_and_drop(ByteSinkPtr writer) {
    Task<Result<void, IoError>> finish = writer->finish();
    Result<void, IoError> r = co_await std::move(finish);
    writer.reset();
    co_return r;
}

// Feeds `bytes` to the digest on the loop thread, one shard unit at a time, then takes
// the check value of every shard block of the stripe (when `checks` is given), while the
// stripe's shard writes run in the kernel's workers. Each slice is preceded by a no-op
// round trip through the ring: it hands the writes queued so far to the kernel (and
// takes in finished ones) without sleeping, and lets other tasks of this thread run
// between slices. Hashing here instead of on the blocking worker saves two thread
// wake-ups per stripe (worker and loop) and keeps the loop thread on its CPU while the
// writes complete, which on a busy machine is most of the stripe's wait.
// REQUIRES: the digest, the check list and the bytes outlive the call, and no other step
// uses the digest or the list meanwhile.
Task<void> hash_alongside(Md5* md5, Bytes bytes, std::vector<Bytes> shards,
                          std::vector<uint8_t>* checks) {
    for (size_t at = 0; at < bytes.size(); at += kHashSlice) {
        Task<Result<void, zendrova_io::SysError>> turn = zendrova_io::nop();
        // A failed no-op (the ring refusing it) changes nothing for the digest.
        (void)co_await std::move(turn);
        md5->update(bytes.span().subspan(at, std::min(kHashSlice, bytes.size() - at)));
    }
    if (checks == nullptr) co_return;
    for (const Bytes& shard : shards) {
        Task<Result<void, zendrova_io::SysError>> turn = zendrova_io::nop();
        (void)co_await std::move(turn);
        append_block_check(*checks, block_check(shard.span()));
    }
}

// Writes shard i to writers[i], all at once; the error of the lowest failing position.
Task<Result<void, IoError>> write_shards(std::vector<ByteSinkPtr>& writers,
                                         std::vector<Bytes> shards) {
    std::vector<Task<Result<void, IoError>>> writes;
    writes.reserve(writers.size());
    for (size_t i = 0; i < writers.size(); ++i) {
        writes.push_back(writers[i]->write_all(std::move(shards[i])));
    }
    Task<std::vector<Result<void, IoError>>> all = zendrova_io::when_all(std::move(writes));
    std::vector<Result<void, IoError>> done = co_await std::move(all);
    for (Result<void, IoError>& r : done) {
        if (!r) co_return unexpected(std::move(r).error());
    }
    co_return Result<void, IoError>{};
}

}  // namespace

uint64_t stripe_count(uint64_t size, size_t stripe_bytes) {
    ZV_ASSERT(stripe_bytes != 0, "stripe_count with empty stripes");
    const uint64_t whole = size / stripe_bytes;
    return std::max<uint64_t>(1, whole + (size % stripe_bytes != 0 ? 1 : 0));
}

Task<Result<StripeWriteResult, StorageError>> encode_and_write_stripes(
    std::vector<ByteSinkPtr> writers, Erasure codec, zendrova_io::ByteStream& body, uint64_t size,
    size_t stripe_bytes, bool block_checks) {
    ZV_ASSERT(writers.size() == codec.total_shards(), "one writer per shard");
    const uint64_t stripes = stripe_count(size, stripe_bytes);
    Md5 md5;
    std::vector<uint8_t> checks;
    if (block_checks) checks.reserve(expected_hash_size(stripes, codec.total_shards()));
    uint64_t consumed = 0;
    Bytes carry;  // the unread tail of the last body chunk

    for (uint64_t stripe = 0; stripe < stripes; ++stripe) {
        PooledBuffer buf = PooledBuffer::with_capacity(std::max<size_t>(stripe_bytes, 4096));
        uint8_t* dst = buf.spare_capacity().data();
        const uint64_t want = std::min<uint64_t>(size - consumed, stripe_bytes);
        uint64_t filled = 0;
        std::optional<StorageError> failed;
        while (filled < want) {
            if (carry.empty()) {
                Task<Result<Bytes, IoError>> next = body.read();
                Result<Bytes, IoError> chunk = co_await std::move(next);
                if (!chunk) {
                    failed = StorageError::body_failed(std::move(chunk).error());
                    break;
                }
                if (chunk->empty()) {
                    failed = StorageError::body_failed(IoError::io_custom(
                        zendrova_io::OsErrorKind::UnexpectedEof,
                        fmt::format("EC put: source ended at {}/{}", consumed + filled, size)));
                    break;
                }
                carry = std::move(chunk).value();
                continue;
            }
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(want - filled, carry.size()));
            std::memcpy(dst + filled, carry.data(), take);
            filled += take;
            carry = take == carry.size() ? Bytes() : carry.slice(take, carry.size() - take);
        }
        if (!failed) {
            if (want < stripe_bytes) std::memset(dst + want, 0, stripe_bytes - want);
            consumed += want;
            buf.set_len(stripe_bytes);
            const Bytes stripe_data = std::move(buf).freeze();
            Result<std::vector<Bytes>, IoError> shards = codec.encode_stripe(stripe_data);
            if (!shards) {
                co_return unexpected(StorageError(
                    IoError::invalid_argument("EC encode: " + codec_text(shards.error()))));
            }
            // The shard writes are queued first; the digest of the stripe's body bytes and
            // the check values of its shard blocks are then computed while the writes run.
            // Both end before the next stripe is read.
            std::vector<Bytes> checked;
            if (block_checks) checked = *shards;
            Task<Result<void, IoError>> store = write_shards(writers, std::move(shards).value());
            Task<void> digest =
                hash_alongside(&md5, stripe_data.slice(0, static_cast<size_t>(want)),
                               std::move(checked), block_checks ? &checks : nullptr);
            Task<std::tuple<Result<void, IoError>, std::monostate>> both =
                zendrova_io::when_all(std::move(store), std::move(digest));
            std::tuple<Result<void, IoError>, std::monostate> done = co_await std::move(both);
            Result<void, IoError> stored = std::move(std::get<0>(done));
            if (!stored) failed = StorageError(std::move(stored).error());
        }
        if (failed) co_return unexpected(std::move(*failed));
    }
    // The stripe count carries the size exactly, so every declared byte went in: a result
    // never stands for fewer bytes than declared.
    ZV_ASSERT(consumed == size, "the stripes carried the declared size");
    co_return StripeWriteResult{md5.finish_hex(), std::move(writers), std::move(checks)};
}

Result<void, IoError> require_quorum(const std::vector<Result<void, IoError>>& results,
                                     size_t quorum, const HarmlessError& harmless) {
    struct Group {
        zendrova_io::IoErrorKind kind;
        size_t first_position;
        size_t count;
        const IoError* first;
    };
    size_t ok = 0;
    std::vector<Group> groups;
    for (size_t i = 0; i < results.size(); ++i) {
        const Result<void, IoError>& r = results[i];
        if (r.has_value() || (harmless && harmless(r.error()))) {
            ++ok;
            continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.kind == r.error().kind(); });
        if (it == groups.end()) {
            groups.push_back(Group{r.error().kind(), i, 1, &r.error()});
        } else {
            ++it->count;
        }
    }
    if (ok >= quorum) return {};
    if (groups.empty()) return unexpected(IoError::invalid_argument("no results"));
    // Groups are in order of first occurrence, so on equal counts the later one wins.
    const Group* best = &groups.front();
    for (const Group& g : groups) {
        if (g.count >= best->count) best = &g;
    }
    return unexpected(*best->first);
}

Task<Result<void, IoError>> finalize_sinks_quorum(std::vector<ByteSinkPtr> writers, size_t quorum) {
    std::vector<Task<Result<void, IoError>>> finishes;
    finishes.reserve(writers.size());
    for (ByteSinkPtr& w : writers) finishes.push_back(finish_and_drop(std::move(w)));
    Task<std::vector<Result<void, IoError>>> all = zendrova_io::when_all(std::move(finishes));
    std::vector<Result<void, IoError>> results = co_await std::move(all);
    co_return require_quorum(results, quorum, HarmlessError{});
}

}  // namespace zendrova_storage
