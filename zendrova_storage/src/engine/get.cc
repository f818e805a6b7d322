/*
 * Serves object reads: the public entry points check the names, then one internal read finds the
 * key's disks, has them elect a record and turns that record into object information plus a byte
 * stream. The bytes come either from data held inline in the record or from erasure-coded shards
 * on the same disks, and a range is applied by skipping and trimming that stream. The stat calls
 * follow the same path but stop at the record. The internal read checks no names itself, so
 * callers must go through an entry point that does.
 */
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/ec/block_check.h"
#include "zendrova_storage/ec/ec_read_stream.h"
#include "zendrova_storage/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::Bytes;
using zendrova_io::ByteStreamPtr;
using zendrova_io::ChecksumInfo;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::ObjectPartInfo;
using zendrova_io::Result;
using zendrova_io::RopeByteStream;
using zendrova_io::SkipTakeStream;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

// Prefers the operating-system error's message when there is one, and falls back to the error's
// own message.
std::string codec_text(const IoError& e) {
    const zendrova_io::OsError* os = e.os_error();
    return os != nullptr ? os->message() : e.message();
}

ByteStreamPtr empty_stream() { return std::make_unique<RopeByteStream>(); }

// Without a window `skip` is ignored, so it must be 0 then; both callers compute it from offset 0
// in that case.
ByteStreamPtr windowed(ByteStreamPtr inner, uint64_t skip,
                       const std::optional<ByteWindow>& window) {
    if (!window) return inner;
    return std::make_unique<SkipTakeStream>(std::move(inner), skip, window->length);
}

}  // namespace

// The names are checked while they are still whole; after that all the arguments are moved into
// read_object, which relies on this check.
Task<Result<GetObjectResult, StorageError>> Engine::get_versioned(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<ByteRange> range, std::shared_ptr<zendrova_io::BudgetShare> budget) {
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    Task<Result<GetObjectResult, StorageError>> read =
        read_object(std::move(bucket), std::move(key), std::move(version_id), std::move(range),
                    std::move(budget));
    co_return co_await std::move(read);
}

// Adds no check of its own: get_versioned refuses bad names.
Task<Result<GetObjectResult, StorageError>> Engine::get_opts(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<ByteRange> range, std::shared_ptr<zendrova_io::BudgetShare> budget) {
    Task<Result<GetObjectResult, StorageError>> read =
        get_versioned(std::move(bucket), std::move(key), std::move(version_id), std::move(range),
                      std::move(budget));
    co_return co_await std::move(read);
}

Task<Result<GetObjectResult, StorageError>> Engine::get(std::string bucket, std::string key) {
    Task<Result<GetObjectResult, StorageError>> read =
        get_versioned(std::move(bucket), std::move(key), std::nullopt, std::nullopt);
    co_return co_await std::move(read);
}

namespace {

// The stored check values of the parts of `fi` that have them, each checked to cover
// exactly its part's shard blocks; a version written without them gives none.
Result<std::vector<ChecksumInfo>, StorageError> part_checks(const FileInfo& fi, size_t n,
                                                            const std::string& bucket,
                                                            const std::string& key) {
    // The caller must have refused a zero block_size already, as the stripe count below divides by
    // it.
    std::vector<ChecksumInfo> out;
    const uint64_t block_size = fi.erasure.block_size;
    for (const ObjectPartInfo& part : fi.parts) {
        const ChecksumInfo* c = find_block_checks(fi.erasure, part.number);
        // A negative size comes only from a damaged record, whose part fails on the
        // disks' short files anyway.
        if (c == nullptr || part.actual_size < 0) continue;
        const uint64_t length = static_cast<uint64_t>(part.actual_size);
        // A partial last stripe counts as one, and so does an empty part: with a block_size of
        // 4096, a part of 10000 bytes has 2 + 1 = 3 stripes and a part of 0 bytes has 1.
        const uint64_t stripes =
            std::max<uint64_t>(1, length / block_size + (length % block_size != 0 ? 1 : 0));
        if (c->hash.size() != expected_hash_size(stripes, n)) {
            return unexpected(StorageError::inconsistent_metadata(
                bucket, key,
                fmt::format("check values of part {} hold {} bytes, expected {}", part.number,
                            c->hash.size(), expected_hash_size(stripes, n))));
        }
        out.push_back(*c);
    }
    return out;
}

// What a GET of the elected record `fi` answers: its information and a stream of the
// wanted bytes (the inline data, or the erasure-coded shards read from `disks`, checked
// against their stored values when `verify`, charged to `budget` when given). A plain
// function after the election, so that what it builds is not kept in the reading task's
// frame.
Result<GetObjectResult, StorageError> open_elected(
    std::vector<BackendRef> disks, const std::string& bucket, const std::string& key, FileInfo fi,
    const std::optional<ByteRange>& range, bool verify,
    std::shared_ptr<zendrova_io::BudgetShare> budget) {
    const size_t n = disks.size();
    // Built before anything is moved out of `fi`: the inline data and the parts are both taken
    // from it further down.
    ObjectInfo info = to_object_info(bucket, fi);
    const uint64_t size = info.size;

    std::optional<ByteWindow> window;
    if (range) {
        window = resolve(*range, size);
        // A range that overlaps nothing is not an error here: the information comes back with no
        // window and no bytes. A caller that asked for a range recognises the case by the missing
        // window.
        if (!window) return GetObjectResult{std::nullopt, std::move(info), empty_stream()};
    }

    // Inline: the record's chunks, shared with it, not copied.
    if (fi.data && !fi.data->empty()) {
        ByteStreamPtr rope = std::make_unique<RopeByteStream>(std::move(*fi.data));
        // The rope holds the object from its first byte, so the skip is the full offset, unlike
        // the shard stream below, which starts at a stripe.
        const uint64_t skip = window ? window->offset : 0;
        return GetObjectResult{window, std::move(info), windowed(std::move(rope), skip, window)};
    }
    if (size == 0) return GetObjectResult{std::nullopt, std::move(info), empty_stream()};

    // Erasure-coded: refuse a layout this set cannot decode before any shard is opened.
    const size_t d = fi.erasure.data_blocks;
    const size_t p = fi.erasure.parity_blocks;
    const uint32_t block_size = fi.erasure.block_size;
    // There must be exactly one disk per shard, data and parity together.
    if (d + p != n) {
        return unexpected(StorageError::inconsistent_metadata(
            bucket, key,
            fmt::format("EC config (D={}, P={}) does not match set size N={}", d, p, n)));
    }
    // The order matters: testing `d` first keeps the modulo from dividing by zero. A zero
    // block_size needs its own test because 0 % d is 0, and the stripe arithmetic below divides by
    // it.
    if (d == 0 || block_size == 0 || block_size % d != 0) {
        return unexpected(StorageError::inconsistent_metadata(
            bucket, key,
            fmt::format("block_size {} not a multiple of data_shards {}", block_size, d)));
    }
    // The bytes of one stripe that each data shard holds: 4096 over 4 data shards gives 1024,
    // which passes the check below, while 1024 over 4 gives 256 and is refused.
    const uint32_t unit = static_cast<uint32_t>(block_size / d);
    if (unit % 512 != 0) {
        return unexpected(StorageError::inconsistent_metadata(
            bucket, key, fmt::format("stripe_unit {} not 512-byte aligned", unit)));
    }
    Result<Erasure, IoError> codec = Erasure::create(d, p);
    if (!codec) {
        return unexpected(StorageError(IoError::invalid_argument(
            fmt::format("EC init ({}+{}): {}", d, p, codec_text(codec.error())))));
    }
    if (fi.data_dir.empty()) {
        return unexpected(StorageError::inconsistent_metadata(
            bucket, key, "EC object missing data_dir in obj.meta"));
    }

    // The part and the stripe holding the first wanted byte.
    uint64_t off = window ? window->offset : 0;
    size_t start_part = 0;
    bool found = false;
    for (size_t i = 0; i < fi.parts.size(); ++i) {
        // A negative size counts as 0, so the part is passed over; cast directly, it would become
        // a huge number and be taken as the one holding the offset.
        const uint64_t actual =
            fi.parts[i].actual_size > 0 ? static_cast<uint64_t>(fi.parts[i].actual_size) : 0;
        if (actual > off) {
            start_part = i;
            found = true;
            break;
        }
        off -= actual;
    }
    if (!found) start_part = 0;
    // `off` is now relative to the chosen part. With parts of 5000, 5000 and 3000 bytes and a
    // block_size of 4096, offset 9500 becomes 4500 in the second part: stripe 1, with 404 bytes to
    // skip.
    const size_t start_stripe = static_cast<size_t>(off / block_size);
    const uint64_t in_stripe_skip = off % block_size;

    std::vector<ChecksumInfo> checks;
    if (verify) {
        // Must run before the parts are moved out of `fi` below. It covers every part, so a wrong
        // length in a part before the range fails the request too.
        Result<std::vector<ChecksumInfo>, StorageError> found = part_checks(fi, n, bucket, key);
        if (!found) return unexpected(std::move(found).error());
        checks = std::move(found).value();
    }
    // Noted now because `budget` is moved into the stream before the result is built.
    const bool charged = budget != nullptr;
    std::vector<ObjectPartInfo> parts;
    // Parts before the range are dropped, but `checks` may still hold their values and lacks parts
    // stored without any, so the two lists do not match by index. The test leaves `parts` empty
    // when the record lists none.
    if (start_part < fi.parts.size()) {
        parts.assign(std::make_move_iterator(fi.parts.begin() + static_cast<ptrdiff_t>(start_part)),
                     std::make_move_iterator(fi.parts.end()));
    }
    ByteStreamPtr stream = std::make_unique<MultiPartEcStream>(
        std::move(disks), bucket, key, fi.data_dir, std::move(parts), block_size, unit, d,
        std::move(codec).value(), start_stripe, std::move(checks), std::move(budget));
    // The window is reported in the object's own offsets, while the skip counts only from the
    // start of the first stripe read.
    return GetObjectResult{window, std::move(info),
                           windowed(std::move(stream), in_stripe_skip, window), charged};
}

}  // namespace

Task<Result<GetObjectResult, StorageError>> Engine::read_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<ByteRange> range, std::shared_ptr<zendrova_io::BudgetShare> budget) {
    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(bucket, key));
    // `disks` is passed without a move because the same list, in the same order, is needed again
    // to open the shards.
    Task<Result<ConsensusRecord, StorageError>> elect =
        read_with_consensus(disks, bucket, key, std::move(version_id), true);
    Result<ConsensusRecord, StorageError> elected = co_await std::move(elect);
    if (!elected) co_return unexpected(std::move(elected).error());
    co_return open_elected(std::move(disks), bucket, key, std::move(elected->record), range,
                           block_checks_, std::move(budget));
}

// Reports the same conversion of the elected record that a GET returns, without opening any
// stream.
Task<Result<ObjectInfo, StorageError>> Engine::stat(std::string bucket, std::string key) {
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(bucket, key));
    Task<Result<ConsensusRecord, StorageError>> read =
        read_latest(std::move(disks), bucket, key, false);
    ZV_CO_TRY(ConsensusRecord elected, co_await std::move(read));
    co_return to_object_info(bucket, elected.record);
}

Task<Result<ObjectInfo, StorageError>> Engine::stat_version(std::string bucket, std::string key,
                                                            std::string version_id) {
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(bucket, key));
    // Goes through the same election as a GET of that version, so its errors come back unchanged
    // as they do there.
    Task<Result<ConsensusRecord, StorageError>> read =
        read_with_consensus(std::move(disks), bucket, key, std::move(version_id), false);
    ZV_CO_TRY(ConsensusRecord elected, co_await std::move(read));
    co_return to_object_info(bucket, elected.record);
}

}  // namespace zendrova_storage
