#include "engine/disk_faults.h"
#include "engine/md5.h"
#include "engine/promote.h"
#include "engine/session.h"
#include "engine/staging.h"
#include "engine/stripe_write.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/base64url.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/uuid.h"
#include "zendrova_storage/ec/block_check.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/object.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::Bytes;
using zendrova_io::ByteSinkPtr;
using zendrova_io::ByteStream;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::ObjectPartInfo;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

using VoidResult = Result<void, IoError>;

constexpr uint32_t kMaxPartNumber = 10000;
// Every part but the last must hold at least this many bytes.
constexpr int64_t kMinPartSize = 5242880;
// Sidecars of this many parts are read at once during a completion.
constexpr size_t kSidecarWindow = 32;
// The key in a completed version's system metadata that holds the id of the upload it
// was completed from.
constexpr std::string_view kUploadIdSysKey = "multipart-upload-id";

std::string session_path(const std::string& bucket, const std::string& key,
                         const std::string& upload_id) {
    return bucket + "/" + key + "/" + upload_id;
}

// An upload's session record as its creation stores it, one copy per disk of the set
// (disk i with erasure index i + 1), from the fields that vary between uploads.
std::vector<FileInfo> session_copies(const FileInfo& base, const std::string& path, size_t d,
                                     size_t p, size_t n) {
    FileInfo fi;
    fi.volume = std::string(kMultipartVolume);
    fi.name = path;
    fi.version_id = base.version_id;
    fi.is_latest = true;
    fi.data_dir = base.data_dir;
    fi.mod_time_ms = base.mod_time_ms;
    fi.fresh = true;
    fi.metadata = base.metadata;
    return with_per_disk_index(
        fi,
        default_erasure_info(static_cast<uint8_t>(d), static_cast<uint8_t>(p),
                             static_cast<uint8_t>(n)),
        static_cast<uint8_t>(n));
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `upload_id` has exactly the form format_upload_id gives it in this
// deployment: base64url of "<deployment id, 32 hex>.<32 hex>x<decimal>". Such an id holds
// no "/" and no dot segment, so it can name a session path safely.
bool is_own_upload_id(std::string_view upload_id, const zendrova_io::Uuid& deployment) {
    if (upload_id.empty() || upload_id.size() > 128) return false;
    const Result<std::vector<uint8_t>, std::string> text = zendrova_io::base64url_decode(upload_id);
    if (!text) return false;
    const std::string head = deployment.to_simple_string() + ".";
    std::string_view t(reinterpret_cast<const char*>(text->data()), text->size());
    if (t.substr(0, head.size()) != head) return false;
    t.remove_prefix(head.size());
    if (t.size() < 34 || !all_of(t.substr(0, 32), is_lower_hex) || t[32] != 'x') return false;
    const std::string_view nanos = t.substr(33);
    return nanos.size() <= 39 && all_of(nanos, is_digit);
}

// An ETag as completion compares it: surrounding double quotes removed, lower case.
std::string normalise_etag(std::string_view etag) {
    while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
    while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
    return zendrova_io::ascii_lower(etag);
}

Result<std::vector<uint8_t>, std::string> decode_hex(std::string_view s) {
    if (s.size() % 2 != 0) return unexpected(std::string("Odd number of digits"));
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        for (size_t j = i; j < i + 2; ++j) {
            if (nibble(s[j]) < 0) {
                return unexpected(fmt::format("Invalid character '{}' at position {}", s[j], j));
            }
        }
        out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    }
    return out;
}

Task<VoidResult> update_session(BackendRef disk, std::string path, FileInfo fi) {
    Task<VoidResult> write = disk->update_metadata(std::string(kMultipartVolume), std::move(path),
                                                   std::move(fi), zendrova_io::UpdateOptions{});
    co_return co_await std::move(write);
}

// Clears a part's slot on one disk: the sidecar first, so that no sidecar can ever sit
// beside shard bytes it does not describe, then the shard file. Results are ignored.
Task<void> clear_part_slot(BackendRef disk, std::string file, std::string sidecar) {
    Task<VoidResult> drop_sidecar = disk->delete_(std::string(kMultipartVolume), sidecar, false);
    (void)co_await std::move(drop_sidecar);
    Task<VoidResult> drop_file = disk->delete_(std::string(kMultipartVolume), file, false);
    (void)co_await std::move(drop_file);
}

// Removes a part of an upload that is gone from one disk: its slot (clear_part_slot),
// then its data directory `dir` and the session directory `session`, each only when
// empty (a directory that holds anything else stays). Results are ignored.
Task<void> remove_part_of(BackendRef disk, std::string file, std::string dir, std::string session) {
    Task<void> clear = clear_part_slot(disk, file, file + ".meta");
    co_await std::move(clear);
    Task<VoidResult> drop_dir = disk->delete_(std::string(kMultipartVolume), dir, false);
    (void)co_await std::move(drop_dir);
    Task<VoidResult> drop_session = disk->delete_(std::string(kMultipartVolume), session, false);
    (void)co_await std::move(drop_session);
}

// Moves the staged shard into place, then writes the sidecar beside it.
Task<VoidResult> place_part(BackendRef disk, std::string staged, std::string file,
                            std::string sidecar, Bytes sidecar_bytes) {
    Task<VoidResult> move = disk->rename_file(std::string(kStagingVolume), std::move(staged),
                                              std::string(kMultipartVolume), std::move(file));
    ZV_CO_TRY_VOID(co_await std::move(move));
    Task<VoidResult> write = disk->write_file(std::string(kMultipartVolume), std::move(sidecar),
                                              std::move(sidecar_bytes));
    co_return co_await std::move(write);
}

bool nothing_harmless(const IoError&) { return false; }

template <class T>
Task<std::vector<T>> join(std::vector<Task<T>> tasks) {
    Task<std::vector<T>> all = zendrova_io::when_all(std::move(tasks));
    co_return co_await std::move(all);
}

// Puts a part in its upload on every disk of the set: clears the part's slot, makes the
// upload's data directory `dest_dir`, moves the staged shard in as `dest_file` and writes
// `sidecar` beside it. Every disk must succeed; otherwise the error of the first failing
// disk through write_failure (each failing disk logged). Suspends.
Task<Result<void, StorageError>> place_part_on_set(std::vector<BackendRef> disks,
                                                   std::string staged, std::string dest_dir,
                                                   std::string dest_file, std::string sidecar,
                                                   Bytes sidecar_bytes, std::string bucket,
                                                   std::string key) {
    const size_t n = disks.size();
    std::vector<Task<void>> clears;
    for (const BackendRef& disk : disks)
        clears.push_back(clear_part_slot(disk, dest_file, sidecar));
    Task<void> cleared = zendrova_io::when_all(std::move(clears));
    co_await std::move(cleared);

    std::vector<Task<VoidResult>> dirs;
    for (const BackendRef& disk : disks) {
        dirs.push_back(disk->make_dir_all(std::string(kMultipartVolume), dest_dir));
    }
    Task<std::vector<VoidResult>> all_dirs = join(std::move(dirs));
    const std::vector<VoidResult> made_dirs = co_await std::move(all_dirs);
    Result<void, IoError> dirs_ok = require_quorum(made_dirs, n, nothing_harmless);
    if (!dirs_ok) {
        warn_failed_disks(disks, made_dirs, "part directory", bucket, key);
        co_return unexpected(write_failure(std::move(dirs_ok).error(), bucket, key));
    }

    std::vector<Task<VoidResult>> places;
    for (const BackendRef& disk : disks) {
        places.push_back(place_part(disk, staged, dest_file, sidecar, sidecar_bytes));
    }
    Task<std::vector<VoidResult>> all_places = join(std::move(places));
    const std::vector<VoidResult> moved = co_await std::move(all_places);
    Result<void, IoError> placed = require_quorum(moved, n, nothing_harmless);
    if (!placed) {
        warn_failed_disks(disks, moved, "part placement", bucket, key);
        co_return unexpected(write_failure(std::move(placed).error(), bucket, key));
    }
    co_return Result<void, StorageError>{};
}

// Whether every disk of the set holds the session record of the upload at `session`
// (false also when a disk cannot tell). Changes nothing. Suspends.
Task<bool> session_on_every_disk(SetDisks disks, std::string session) {
    std::vector<Task<VoidResult>> checks;
    checks.reserve(disks.size());
    for (zendrova_io::StorageBackend* disk : disks) {
        checks.push_back(disk->check_file(std::string(kMultipartVolume), session + "/obj.meta"));
    }
    Task<std::vector<VoidResult>> all = join(std::move(checks));
    const std::vector<VoidResult> there = co_await std::move(all);
    co_return std::all_of(there.begin(), there.end(),
                          [](const VoidResult& r) { return r.has_value(); });
}

// The session record of upload `upload_id`, read as read_session reads it; when the read
// finds the upload gone while a disk still holds a record of it (a completion's removal
// cut short), what is left of the upload goes on every disk as that completion removes
// it (cleanup_src of the upload's directory: its record and its parts' files) before
// NoSuchUpload is answered. The removal runs under the key's "obj:" lock, the one a
// completion holds while it writes records back and removes its upload: `key_lock` when
// the caller holds it; otherwise that lock is taken here once a first read finds
// something to remove, and the session read again under it. No part upload writes a
// record; one whose files land in the upload while it goes settles them under that lock
// (keep_part_only_in_its_upload). Returns the read's answer (the one under the lock):
// the record; NoSuchUpload, what was left removed (a disk whose removal failed keeps it
// for the next request that finds it); its other errors, nothing removed. The lock's
// error, nothing removed. REQUIRES: `key_lock`, when given, is the caller's lock on the
// key's "obj:" resource; without it the caller holds no lock of the key. Suspends.
Task<Result<FileInfo, StorageError>> read_session_removing_gone(Engine& engine,
                                                                std::vector<BackendRef> disks,
                                                                std::string bucket, std::string key,
                                                                std::string upload_id,
                                                                const LockGuard* key_lock) {
    std::optional<LockGuard> taken;
    if (key_lock == nullptr) {
        Task<SessionRead> read = read_session(borrow(disks), bucket, key, upload_id);
        SessionRead found = co_await std::move(read);
        if (!found.left_behind) co_return std::move(found.record);
        Task<Result<LockGuard, StorageError>> take_key =
            engine.dlock_for_obj(bucket, key)
                .acquire(Engine::obj_lock_key(bucket, key), kLockAcquireTimeout);
        ZV_CO_TRY(LockGuard key_guard, co_await std::move(take_key));
        taken.emplace(std::move(key_guard));
    }
    Task<SessionRead> read = read_session(borrow(disks), bucket, key, upload_id);
    SessionRead found = co_await std::move(read);
    if (found.left_behind) {
        Task<void> removal = cleanup_src(borrow(disks), std::string(kMultipartVolume),
                                         session_path(bucket, key, upload_id));
        co_await std::move(removal);
    }
    co_return std::move(found.record);
}

// Settles a part placed while some disk of the set lacked its upload's session record:
// either a completion was removing the upload at that moment (its files then landed in
// directories the placement made again, which nothing would ever remove), or the upload
// lacks its record on a disk for another reason (a removal cut short before the upload
// was completed again, a disk replaced) and lives on, its records restored by its next
// completion. Under the key's "obj:" lock, which a completion holds until its removal is
// done, and the part's lock, the disks tell the two apart for good. Success when the
// upload (the session with `data_dir`) is there: the part stays. Only when it is proven
// gone (the session read answers NoSuchUpload, what is left of the upload then removed
// by read_session_removing_gone, or its majority names another data directory) are the
// part's shard and sidecar removed on every disk, with the data and session directories
// where they are left empty, and the answer is NoSuchUpload. The lock's or the session
// read's other errors (QuorumLost when the disks cannot tell) are returned, and nothing
// is removed: the upload may still be there. REQUIRES: the caller holds neither lock.
// Suspends.
Task<Result<void, StorageError>> keep_part_only_in_its_upload(
    Engine& engine, std::vector<BackendRef> disks, std::string bucket, std::string key,
    std::string upload_id, uint32_t part_number, std::string data_dir) {
    DlockClient& dlock = engine.dlock_for_obj(bucket, key);
    Task<Result<LockGuard, StorageError>> take_key =
        dlock.acquire(Engine::obj_lock_key(bucket, key), kLockAcquireTimeout);
    ZV_CO_TRY(LockGuard key_lock, co_await std::move(take_key));
    Task<Result<LockGuard, StorageError>> take_part = dlock.acquire(
        Engine::part_lock_key(bucket, key, upload_id, part_number), kLockAcquireTimeout);
    ZV_CO_TRY(LockGuard part_lock, co_await std::move(take_part));

    Task<Result<FileInfo, StorageError>> read =
        read_session_removing_gone(engine, disks, bucket, key, upload_id, &key_lock);
    Result<FileInfo, StorageError> still = co_await std::move(read);
    if (still && still->data_dir == data_dir) co_return Result<void, StorageError>{};
    if (!still && still.error().kind() != StorageErrorKind::NoSuchUpload) {
        co_return unexpected(std::move(still).error());
    }

    const std::string session = session_path(bucket, key, upload_id);
    const std::string dir = session + "/" + data_dir;
    const std::string file = dir + "/part." + std::to_string(part_number);
    std::vector<Task<void>> removals;
    removals.reserve(disks.size());
    for (const BackendRef& disk : disks)
        removals.push_back(remove_part_of(disk, file, dir, session));
    Task<void> removed = zendrova_io::when_all(std::move(removals));
    co_await std::move(removed);
    co_return unexpected(StorageError::no_such_upload(bucket, key, upload_id));
}

}  // namespace

Task<Result<std::string, StorageError>> Engine::create_multipart_upload(
    std::string bucket, std::string key, std::optional<std::string> content_type) {
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    // A session lives in "<bucket>/<key>/<upload id>": a key with a segment in the form of
    // an upload id would put its session inside another key's, and completing or aborting
    // that one would remove it. Fresh ids never repeat, so this keeps sessions apart.
    for (size_t start = 0; start <= key.size();) {
        size_t slash = key.find('/', start);
        if (slash == std::string::npos) slash = key.size();
        if (is_own_upload_id(std::string_view(key).substr(start, slash - start),
                             config_.deployment_id)) {
            co_return unexpected(StorageError::invalid_object_key(std::move(key)));
        }
        start = slash + 1;
    }
    // A bucket never created answers BucketNotFound, as a put into it does.
    Task<Result<std::string, StorageError>> resolve = resolve_put_version_id(bucket);
    ZV_CO_TRY(std::string version_id, co_await std::move(resolve));

    FileInfo fi;
    fi.version_id = std::move(version_id);
    fi.data_dir = zendrova_io::new_uuid_string();
    fi.mod_time_ms = now_ms();
    const std::string upload_id = format_upload_id(config_.deployment_id);

    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(bucket, key));
    const size_t n = disks.size();
    const size_t p = config_.default_parity_count;
    if (p >= n) {
        co_return unexpected(StorageError(IoError::invalid_argument(
            fmt::format("parity count {} leaves no data shard in a set of {}", p, n))));
    }
    const std::string path = session_path(bucket, key, upload_id);
    if (content_type) fi.metadata["content-type"] = *content_type;
    std::vector<FileInfo> copies = session_copies(fi, path, n - p, p, n);

    std::vector<Task<VoidResult>> writes;
    writes.reserve(n);
    for (size_t i = 0; i < n; ++i)
        writes.push_back(update_session(disks[i], path, std::move(copies[i])));
    Task<std::vector<VoidResult>> all = zendrova_io::when_all(std::move(writes));
    std::vector<VoidResult> written = co_await std::move(all);

    size_t ok = 0;
    std::optional<IoError> first_error;
    size_t first_failed = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i]) {
            ++ok;
        } else if (!first_error) {
            first_error = written[i].error();
            first_failed = i;
        }
    }
    if (ok >= config_.set_drive_count) co_return upload_id;

    warn_failed_disks(disks, written, "upload session", bucket, key);
    Task<void> cleanup = cleanup_src(borrow(disks), std::string(kMultipartVolume), path);
    co_await std::move(cleanup);
    if (first_error) {
        co_return unexpected(write_failure(std::move(*first_error), bucket, key, first_failed));
    }
    co_return unexpected(
        StorageError::quorum_lost(bucket, key,
                                  fmt::format("{} of {} disks stored the upload, {} needed", ok, n,
                                              config_.set_drive_count)));
}

Task<Result<ObjectPartInfo, StorageError>> Engine::upload_part(std::string bucket, std::string key,
                                                               std::string upload_id,
                                                               uint32_t part_number, uint64_t size,
                                                               ByteStream& body) {
    if (part_number < 1 || part_number > kMaxPartNumber) {
        co_return unexpected(StorageError::invalid_part_number(part_number));
    }
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    // Before any disk or lock: the stripe count and the sidecar's sizes derive from it.
    ZV_CO_TRY_VOID(validate_object_size(size));
    const std::string session = session_path(bucket, key, upload_id);
    if (!is_own_upload_id(upload_id, config_.deployment_id)) {
        co_return unexpected(StorageError::no_such_upload(bucket, key, upload_id));
    }
    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(bucket, key));
    const size_t n = disks.size();
    const size_t q = config_.set_drive_count;

    Task<Result<FileInfo, StorageError>> read_record =
        read_session_removing_gone(*this, disks, bucket, key, upload_id, nullptr);
    ZV_CO_TRY(FileInfo record, co_await std::move(read_record));
    if (record.data_dir.empty()) {
        co_return unexpected(
            StorageError(IoError::invalid_argument("session obj.meta missing data_dir")));
    }
    const size_t d = record.erasure.data_blocks;
    const size_t p = record.erasure.parity_blocks;
    Result<Erasure, IoError> made = Erasure::create(d, p);
    if (!made) {
        const zendrova_io::OsError* os = made.error().os_error();
        co_return unexpected(StorageError(IoError::invalid_argument(fmt::format(
            "EC init ({}+{}): {}", d, p, os != nullptr ? os->message() : made.error().message()))));
    }
    const Erasure codec = std::move(made).value();
    if (codec.total_shards() != n) {
        co_return unexpected(StorageError(IoError::invalid_argument(
            fmt::format("session layout {}+{} does not match set size {}", d, p, n))));
    }

    const size_t stripe_bytes = d * kShardUnit;
    const uint64_t stripes = stripe_count(size, stripe_bytes);
    const uint64_t shard_file_length = stripes * kShardUnit;
    const uint64_t mod_time = now_ms();
    const std::string tmp =
        zendrova_io::Uuid::new_v4().to_simple_string() + "x" + u128_decimal(now_nanos());
    const std::string number = std::to_string(part_number);
    const std::string staged = tmp + "/part." + number;
    const std::string dest_dir = session + "/" + record.data_dir;
    const std::string dest_file = dest_dir + "/part." + number;
    const std::string sidecar = dest_file + ".meta";
    // The part block; on any failure the staging directory is removed below.
    Result<ObjectPartInfo, StorageError> outcome =
        unexpected(StorageError(IoError::invalid_argument("part block not run")));
    // The upload went while the part streamed, leaving a record behind on some disk.
    bool gone_left_behind = false;
    do {
        Task<Result<std::vector<ByteSinkPtr>, StorageError>> open =
            open_staging_sinks(disks, staged, shard_file_length, bucket, key);
        Result<std::vector<ByteSinkPtr>, StorageError> writers = co_await std::move(open);
        if (!writers) {
            outcome = unexpected(std::move(writers).error());
            break;
        }
        Task<Result<StripeWriteResult, StorageError>> write = encode_and_write_stripes(
            std::move(writers).value(), codec, body, size, stripe_bytes, block_checks_);
        Result<StripeWriteResult, StorageError> written = co_await std::move(write);
        if (!written) {
            outcome = unexpected(write_failure(std::move(written).error(), bucket, key));
            break;
        }
        Task<Result<void, IoError>> finish = finalize_sinks_quorum(std::move(written->writers), q);
        Result<void, IoError> finished = co_await std::move(finish);
        if (!finished) {
            outcome = unexpected(write_failure(std::move(finished).error(), bucket, key));
            break;
        }

        ObjectPartInfo part;
        part.etag = written->etag;
        part.number = static_cast<int32_t>(part_number);
        part.size = static_cast<int64_t>(shard_size(size, d));
        part.actual_size = static_cast<int64_t>(size);
        part.mod_time_ms = mod_time;
        // The sidecar carries the part's check values to the completion; the caller's
        // record does not.
        ObjectPartInfo stored = part;
        if (!written->block_checks.empty()) {
            stored.checksums.emplace(std::string(kSidecarBlockCheckKey),
                                     block_checks_to_text(written->block_checks));
        }
        const Bytes sidecar_bytes = Bytes::from_vector(stored.to_msgpack());

        // Whether every disk still held the upload's session record once the part was
        // placed (or its placement failed).
        bool upload_intact = false;
        {
            Task<Result<LockGuard, StorageError>> acquire =
                dlock_for_obj(bucket, key)
                    .acquire(part_lock_key(bucket, key, upload_id, part_number),
                             kLockAcquireTimeout);
            Result<LockGuard, StorageError> guard = co_await std::move(acquire);
            if (!guard) {
                outcome = unexpected(std::move(guard).error());
                break;
            }
            // A completion of this upload may have ended while the data streamed: moving
            // the part in now would bring back a session directory that nothing ever reads.
            Task<SessionRead> recheck = read_session(borrow(disks), bucket, key, upload_id);
            SessionRead found = co_await std::move(recheck);
            Result<FileInfo, StorageError>& still = found.record;
            if (!still) {
                gone_left_behind = found.left_behind;
                outcome = unexpected(std::move(still).error());
                break;
            }
            if (still->data_dir != record.data_dir) {
                outcome = unexpected(StorageError::no_such_upload(bucket, key, upload_id));
                break;
            }
            Result<CommitScope, StorageError> committing = guard->begin_commit();
            if (!committing) {
                outcome = unexpected(std::move(committing).error());
                break;
            }

            Task<Result<void, StorageError>> placing = place_part_on_set(
                disks, staged, dest_dir, dest_file, sidecar, sidecar_bytes, bucket, key);
            Result<void, StorageError> placed = co_await std::move(placing);
            if (placed) {
                outcome = std::move(part);
            } else {
                outcome = unexpected(std::move(placed).error());
            }

            // A completion that does not list this part holds none of its locks: it may
            // have removed the upload on some disks before the part's files landed there,
            // and the placement then made the upload's directories again on those disks,
            // for nothing ever to remove. Such a disk lacks the session record now.
            Task<bool> check = session_on_every_disk(borrow(disks), session);
            upload_intact = co_await std::move(check);
        }
        if (upload_intact) break;
        // With the part's lock given back (a completion takes the key's lock before the
        // part locks, and so does this check), whether the upload is still there. When
        // the disks cannot tell, the part stays for the upload's next completion, and
        // the client is told to try again.
        Task<Result<void, StorageError>> settle = keep_part_only_in_its_upload(
            *this, disks, bucket, key, upload_id, part_number, record.data_dir);
        Result<void, StorageError> kept = co_await std::move(settle);
        if (!kept) outcome = unexpected(std::move(kept).error());
    } while (false);

    if (gone_left_behind) {
        // What is left of the upload goes under the key's lock, which is never waited for
        // while the part's is held (a completion takes the key's before the parts').
        Task<Result<FileInfo, StorageError>> settle =
            read_session_removing_gone(*this, disks, bucket, key, upload_id, nullptr);
        Result<FileInfo, StorageError> settled = co_await std::move(settle);
        if (!settled && settled.error().kind() != StorageErrorKind::NoSuchUpload) {
            outcome = unexpected(std::move(settled).error());
        }
    }

    // The staging directory is empty after a success and holds the shards after a
    // failure; it goes either way.
    Task<void> cleanup = cleanup_src(borrow(disks), std::string(kStagingVolume), tmp);
    co_await std::move(cleanup);
    co_return outcome;
}

namespace {

// Where a completion reads its parts: the upload's data directory on every disk of the set.
struct PartSource {
    std::string bucket;
    std::string key;
    std::string upload_dir;  // in ".zendrova.multipart"
    size_t needed = 0;       // disks that must hold a part whole: as many as the commit needs
};

bool is_not_found(const IoError& e) {
    return e.kind() == zendrova_io::IoErrorKind::FileNotFound ||
           e.kind() == zendrova_io::IoErrorKind::VolumeNotFound;
}

// One disk's copy of a part: its sidecar when the disk holds the part whole (the sidecar
// and the shard file beside it), nullopt when it does not, an error when the disk could
// not tell.
Task<Result<std::optional<Bytes>, IoError>> read_whole_part_on(BackendRef disk,
                                                               std::string sidecar) {
    constexpr std::string_view kSidecarSuffix = ".meta";
    const std::string volume(kMultipartVolume);
    Task<Result<std::optional<Bytes>, IoError>> read = disk->read_file(volume, sidecar);
    Result<std::optional<Bytes>, IoError> got = co_await std::move(read);
    if (!got) {
        if (is_not_found(got.error())) co_return std::optional<Bytes>();
        co_return got;
    }
    if (!got->has_value()) co_return got;
    std::string shard = sidecar.substr(0, sidecar.size() - kSidecarSuffix.size());
    Task<Result<void, IoError>> check = disk->check_file(volume, std::move(shard));
    Result<void, IoError> there = co_await std::move(check);
    if (there) co_return got;
    if (!is_not_found(there.error())) co_return unexpected(std::move(there).error());
    co_return std::optional<Bytes>();
}

// The sidecar of one listed part, held whole by at least `source.needed` disks, decoded.
// A sidecar that does not decode (damaged on its disk) counts as missing there, wherever
// in the set it lies. Every whole copy must agree with the first in set order, so that
// shards written by two different uploads of the same number are never committed
// together. A part on fewer disks cannot be committed (the commit needs each of those
// disks): InvalidPart naming how many disks hold it whole, unless the disks that could
// not answer might make up the difference (InsufficientOnlineDrives).
Task<Result<ObjectPartInfo, StorageError>> read_one_sidecar(std::vector<BackendRef> disks,
                                                            const PartSource& source,
                                                            uint32_t part_number) {
    const std::string sidecar =
        source.upload_dir + "/part." + std::to_string(part_number) + ".meta";
    std::vector<Task<Result<std::optional<Bytes>, IoError>>> reads;
    reads.reserve(disks.size());
    for (const BackendRef& disk : disks) reads.push_back(read_whole_part_on(disk, sidecar));
    Task<std::vector<Result<std::optional<Bytes>, IoError>>> all =
        zendrova_io::when_all(std::move(reads));
    std::vector<Result<std::optional<Bytes>, IoError>> answers = co_await std::move(all);

    std::optional<ObjectPartInfo> first;
    size_t whole = 0;
    size_t unknown = 0;
    for (Result<std::optional<Bytes>, IoError>& a : answers) {
        if (!a) {
            ++unknown;
            continue;
        }
        if (!a->has_value()) continue;
        Result<ObjectPartInfo, IoError> decoded = ObjectPartInfo::from_msgpack((*a)->span());
        if (!decoded) continue;
        ++whole;
        if (!first) {
            first = std::move(decoded).value();
        } else if (decoded->etag != first->etag || decoded->actual_size != first->actual_size ||
                   decoded->size != first->size || decoded->checksums != first->checksums) {
            co_return unexpected(StorageError::invalid_part(
                part_number, "its copies on the disks disagree; upload the part again"));
        }
    }
    const size_t needed = std::max<size_t>(source.needed, 1);
    if (whole >= needed && first) co_return std::move(*first);
    if (whole + unknown >= needed) {
        co_return unexpected(StorageError::insufficient_online_drives(
            source.bucket, source.key,
            fmt::format("part {} is whole on {} disks, {} needed, {} did not answer", part_number,
                        whole, needed, unknown)));
    }
    co_return unexpected(StorageError::invalid_part(
        part_number,
        fmt::format("whole on {} of {} disks; upload the part again", whole, disks.size())));
}

// One sidecar per listed part, in list order. Parts are read a window at a time.
Task<Result<std::vector<ObjectPartInfo>, StorageError>> read_part_sidecars(
    std::vector<BackendRef> disks, PartSource source, std::vector<CompletePart> parts) {
    std::vector<ObjectPartInfo> out;
    out.reserve(parts.size());
    for (size_t start = 0; start < parts.size(); start += kSidecarWindow) {
        const size_t end = std::min(parts.size(), start + kSidecarWindow);
        std::vector<Task<Result<ObjectPartInfo, StorageError>>> reads;
        for (size_t i = start; i < end; ++i) {
            reads.push_back(read_one_sidecar(disks, source, parts[i].part_number));
        }
        Task<std::vector<Result<ObjectPartInfo, StorageError>>> all =
            zendrova_io::when_all(std::move(reads));
        std::vector<Result<ObjectPartInfo, StorageError>> got = co_await std::move(all);
        for (Result<ObjectPartInfo, StorageError>& r : got) {
            if (!r) co_return unexpected(std::move(r).error());
            out.push_back(std::move(r).value());
        }
    }
    co_return out;
}

Task<void> restore_session_on(BackendRef disk, std::string session, FileInfo copy) {
    Task<Result<void, IoError>> check =
        disk->check_file(std::string(kMultipartVolume), session + "/obj.meta");
    Result<void, IoError> there = co_await std::move(check);
    if (there || there.error().kind() != zendrova_io::IoErrorKind::FileNotFound) co_return;
    Task<VoidResult> write = update_session(std::move(disk), std::move(session), std::move(copy));
    (void)co_await std::move(write);
}

// The upload's session record written again on every disk of the set that lacks it
// (`copies[i]` on disk i): each disk's commit reads it to find the parts. A disk lacks it
// once the removal of the upload began there after an earlier completion was proven, or
// when it was replaced; its parts, uploaded again since, are whole there. Failures are
// ignored: that disk's commit then fails.
Task<void> restore_session_records(std::vector<BackendRef> disks, std::string session,
                                   std::vector<FileInfo> copies) {
    std::vector<Task<void>> restores;
    restores.reserve(disks.size());
    for (size_t i = 0; i < disks.size(); ++i) {
        restores.push_back(restore_session_on(disks[i], session, std::move(copies[i])));
    }
    Task<void> all = zendrova_io::when_all(std::move(restores));
    co_await std::move(all);
}

// The number of the part whose shard file `path` names ("<...>/part.<n>"), when the
// error of a commit is that a disk lacks it; nullopt for any other error.
std::optional<uint32_t> part_lacking(const StorageError& error, std::string_view upload_dir) {
    const IoError* io = error.io_error();
    const auto* missing = io != nullptr ? io->as<IoError::FileNotFound>() : nullptr;
    if (missing == nullptr || missing->volume != kMultipartVolume) return std::nullopt;
    std::string_view path = missing->path;
    if (!path.starts_with(upload_dir)) return std::nullopt;
    const size_t dot = path.rfind("/part.");
    if (dot == std::string_view::npos) return std::nullopt;
    path.remove_prefix(dot + 6);
    uint32_t number = 0;
    const auto [end, err] = std::from_chars(path.data(), path.data() + path.size(), number);
    if (err != std::errc() || end != path.data() + path.size()) return std::nullopt;
    return number;
}

// The answer a completion of `upload_id` listing exactly `parts` gave, when the key's
// current version is the one it made: the version carries that upload's id and lists the
// same parts (numbers and ETags, in order). nullopt when the key has no version, its
// current version is a delete marker, or another write made it (a later write of the key,
// another upload, or a completion of this one with another list of parts). The read's
// other errors are returned: the key cannot be told then. REQUIRES: `guard` is the
// caller's lock on the key's "obj:" resource. Suspends.
Task<Result<std::optional<ObjectInfo>, StorageError>> earlier_completion(
    Engine& engine, std::vector<BackendRef> disks, std::string bucket, std::string key,
    std::string upload_id, std::vector<CompletePart> parts, const LockGuard* guard) {
    Task<Result<ConsensusRecord, StorageError>> read =
        engine.read_latest(std::move(disks), bucket, key, false, guard);
    Result<ConsensusRecord, StorageError> latest = co_await std::move(read);
    if (!latest) {
        const StorageErrorKind kind = latest.error().kind();
        if (kind == StorageErrorKind::ObjectNotFound || kind == StorageErrorKind::VersionNotFound) {
            co_return std::optional<ObjectInfo>();
        }
        co_return unexpected(std::move(latest).error());
    }
    const FileInfo& version = latest->record;
    const auto made_by = version.meta_sys.find(std::string(kUploadIdSysKey));
    if (version.deleted || made_by == version.meta_sys.end() ||
        std::string_view(reinterpret_cast<const char*>(made_by->second.data()),
                         made_by->second.size()) != upload_id ||
        version.parts.size() != parts.size()) {
        co_return std::optional<ObjectInfo>();
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const ObjectPartInfo& stored = version.parts[i];
        if (stored.number < 0 || static_cast<uint32_t>(stored.number) != parts[i].part_number ||
            zendrova_io::ascii_lower(stored.etag) != normalise_etag(parts[i].etag)) {
            co_return std::optional<ObjectInfo>();
        }
    }
    ObjectInfo info = to_object_info(bucket, version);
    info.name = key;
    co_return std::optional<ObjectInfo>(std::move(info));
}

}  // namespace

Task<Result<ObjectInfo, StorageError>> Engine::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<CompletePart> parts,
    WritePrecondition precondition) {
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    if (parts.empty()) {
        co_return unexpected(StorageError(
            IoError::invalid_argument("CompleteMultipartUpload requires at least one part")));
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].part_number <= parts[i - 1].part_number) {
            co_return unexpected(
                StorageError::invalid_part_order(parts[i].part_number, parts[i - 1].part_number));
        }
    }
    const std::string session = session_path(bucket, key, upload_id);
    if (!is_own_upload_id(upload_id, config_.deployment_id)) {
        co_return unexpected(StorageError::no_such_upload(bucket, key, upload_id));
    }

    DlockClient& dlock = dlock_for_obj(bucket, key);
    Task<Result<LockGuard, StorageError>> acquire =
        dlock.acquire(obj_lock_key(bucket, key), kLockAcquireTimeout);
    ZV_CO_TRY(LockGuard guard, co_await std::move(acquire));
    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(bucket, key));
    const size_t n = disks.size();
    Task<Result<std::optional<uint64_t>, StorageError>> condition =
        check_precondition(std::move(precondition), guard, disks, bucket, key);
    ZV_CO_TRY(std::optional<uint64_t> newest_ms, co_await std::move(condition));

    // An upload found gone with a record left behind (its completion's removal cut short)
    // is removed here, under the key's lock.
    Task<Result<FileInfo, StorageError>> read_record =
        read_session_removing_gone(*this, disks, bucket, key, upload_id, &guard);
    Result<FileInfo, StorageError> session_read = co_await std::move(read_record);
    if (!session_read) {
        // The upload goes once its completion is acknowledged: a client that lost that
        // answer asks again, and is given it while the key's current version is still
        // the one that completion made, whether the upload is gone (what a removal cut
        // short left of it removed just now) or a disk that fails its read keeps the
        // disks from telling (QuorumLost). Where the key cannot tell, the session read's
        // answer stands.
        const StorageErrorKind kind = session_read.error().kind();
        if (kind == StorageErrorKind::NoSuchUpload || kind == StorageErrorKind::QuorumLost) {
            Task<Result<std::optional<ObjectInfo>, StorageError>> earlier =
                earlier_completion(*this, disks, bucket, key, upload_id, parts, &guard);
            Result<std::optional<ObjectInfo>, StorageError> made = co_await std::move(earlier);
            if (made && *made) co_return std::move(**made);
            if (!made && kind == StorageErrorKind::NoSuchUpload) {
                co_return unexpected(std::move(made).error());
            }
        }
        co_return unexpected(std::move(session_read).error());
    }
    FileInfo record = std::move(session_read).value();
    if (record.data_dir.empty()) {
        co_return unexpected(
            StorageError(IoError::invalid_argument("session obj.meta missing data_dir")));
    }
    // An upload begun with versioning enabled has an id of its own; one begun without may
    // still land among other versions if versioning was turned on since.
    bool versions_kept = record.version_id != "null";
    if (!versions_kept) {
        Task<Result<std::string, StorageError>> versioning =
            resolve_put_version_id(bucket, &versions_kept);
        ZV_CO_TRY_VOID(co_await std::move(versioning));
    }
    Task<Result<uint64_t, StorageError>> stamp =
        new_version_time(versions_kept, newest_ms, guard, disks, bucket, key);
    ZV_CO_TRY(const uint64_t mod_time, co_await std::move(stamp));

    // An unfinished commit of the key (a cut completion of this upload among them) is
    // taken back before this one lands on top of it.
    Task<Result<void, StorageError>> nesting = check_key_nesting(disks, bucket, key, guard);
    ZV_CO_TRY_VOID(co_await std::move(nesting));

    // Part uploads hold their part's lock while they replace its files: with every
    // listed part's lock held here, no listed part changes until the commit is done.
    // Part uploads wait for no other lock while holding theirs, so this cannot deadlock.
    std::vector<Task<Result<LockGuard, StorageError>>> part_acquires;
    part_acquires.reserve(parts.size());
    for (const CompletePart& cp : parts) {
        part_acquires.push_back(dlock.acquire(part_lock_key(bucket, key, upload_id, cp.part_number),
                                              kLockAcquireTimeout));
    }
    Task<std::vector<Result<LockGuard, StorageError>>> all_part_locks =
        zendrova_io::when_all(std::move(part_acquires));
    std::vector<Result<LockGuard, StorageError>> part_locks = co_await std::move(all_part_locks);
    std::vector<LockGuard> part_guards;
    part_guards.reserve(part_locks.size());
    for (Result<LockGuard, StorageError>& r : part_locks) {
        if (!r) co_return unexpected(std::move(r).error());
        part_guards.push_back(std::move(r).value());
    }

    // The parts are read where they live, in the upload: every disk the commit needs must
    // hold each of them whole. A completion of this upload cut short before (whatever it
    // left) only ever linked them, so the upload still holds every part it was given.
    Task<Result<std::vector<ObjectPartInfo>, StorageError>> read_sidecars = read_part_sidecars(
        disks, PartSource{bucket, key, session + "/" + record.data_dir, config_.set_drive_count},
        parts);
    ZV_CO_TRY(std::vector<ObjectPartInfo> sidecars, co_await std::move(read_sidecars));

    int64_t total = 0;
    std::vector<uint8_t> digests;
    digests.reserve(parts.size() * 16);
    for (size_t i = 0; i < parts.size(); ++i) {
        const ObjectPartInfo& sc = sidecars[i];
        const std::string client = normalise_etag(parts[i].etag);
        const std::string server = zendrova_io::ascii_lower(sc.etag);
        if (client != server) {
            co_return unexpected(StorageError::invalid_part(
                parts[i].part_number,
                fmt::format("etag mismatch: client {}, server {}", zendrova_io::debug_quote(client),
                            zendrova_io::debug_quote(sc.etag))));
        }
        // A sidecar's sizes come from the disks: one no part upload could have written
        // (negative, or above the largest object) is a damaged part, never summed.
        if (sc.actual_size < 0 || static_cast<uint64_t>(sc.actual_size) > kMaxObjectSize ||
            sc.size < 0) {
            co_return unexpected(StorageError::invalid_part(
                parts[i].part_number,
                fmt::format("stored size {} (shard size {}) is not a part's size", sc.actual_size,
                            sc.size)));
        }
        if (i + 1 < parts.size() && sc.actual_size < kMinPartSize) {
            co_return unexpected(
                StorageError::entity_too_small(parts[i].part_number, sc.actual_size));
        }
        if (__builtin_add_overflow(total, sc.actual_size, &total)) {
            co_return unexpected(StorageError::invalid_part(
                parts[i].part_number, "the parts' sizes overflow the object's size"));
        }
        Result<std::vector<uint8_t>, std::string> raw = decode_hex(sc.etag);
        if (!raw) {
            co_return unexpected(StorageError::invalid_part(
                parts[i].part_number, fmt::format("etag not hex: {}", raw.error())));
        }
        digests.insert(digests.end(), raw->begin(), raw->end());
    }
    // The parts together make the object: no larger than any object may be.
    ZV_CO_TRY_VOID(validate_object_size(static_cast<uint64_t>(total)));
    Md5 md5;
    md5.update(digests);
    const std::string etag = md5.finish_hex() + "-" + std::to_string(parts.size());

    zendrova_io::ErasureInfo layout = default_erasure_info(
        record.erasure.data_blocks, record.erasure.parity_blocks, static_cast<uint8_t>(n));
    // Each part's check values move from its sidecar into the version's layout; a part
    // uploaded without them reads unverified.
    for (ObjectPartInfo& sc : sidecars) {
        auto it = sc.checksums.find(std::string(kSidecarBlockCheckKey));
        if (it == sc.checksums.end()) continue;
        std::optional<std::vector<uint8_t>> hash = block_checks_from_text(it->second);
        sc.checksums.erase(it);
        if (hash) layout.checksums.push_back(make_block_checks(sc.number, std::move(*hash)));
    }

    FileInfo fi;
    fi.volume = bucket;
    fi.name = key;
    fi.version_id = record.version_id;
    fi.is_latest = true;
    fi.size = total;
    fi.mod_time_ms = mod_time;
    // A data directory of this attempt's own: a completion cut short may have committed
    // another on some disks, whose files a retry never changes (it replaces that record,
    // and the directory goes once this commit is proven).
    fi.data_dir = zendrova_io::new_uuid_string();
    fi.fresh = true;
    fi.parts = sidecars;
    fi.metadata = record.metadata;
    fi.metadata["etag"] = etag;
    // Which upload made the version, for a completion asked again once it is gone.
    fi.meta_sys[std::string(kUploadIdSysKey)] =
        std::vector<uint8_t>(upload_id.begin(), upload_id.end());
    fi.num_versions = 1;
    std::vector<FileInfo> copies = with_per_disk_index(fi, layout, static_cast<uint8_t>(n));

    Task<void> restore =
        restore_session_records(disks, session,
                                session_copies(record, session, record.erasure.data_blocks,
                                               record.erasure.parity_blocks, n));
    co_await std::move(restore);

    ZV_CO_TRY(CommitScope committing, guard.begin_commit());
    for (const LockGuard& g : part_guards) ZV_CO_TRY_VOID(committing.add(g));
    // The upload stays whole until the commit is acknowledged, then goes on every disk; a
    // commit that misses its quorum is undone and leaves the upload as it was, for the
    // client to complete again.
    Task<Result<void, StorageError>> commit =
        promote_upload(borrow(disks), session, std::move(copies), bucket, key,
                       config_.set_drive_count, committing);
    Result<void, StorageError> committed = co_await std::move(commit);
    if (!committed) {
        // A disk that lost a part since the check (a disk lost or replaced meanwhile):
        // the client can act on that as on the check's answer.
        if (std::optional<uint32_t> lacking =
                part_lacking(committed.error(), session + "/" + record.data_dir)) {
            co_return unexpected(StorageError::invalid_part(
                *lacking, "a disk no longer holds it whole; upload the part again"));
        }
        co_return unexpected(std::move(committed).error());
    }

    ObjectInfo info;
    info.bucket = bucket;
    info.name = key;
    info.etag = etag;
    info.version_id = record.version_id;
    if (auto ct = record.metadata.find("content-type"); ct != record.metadata.end()) {
        info.content_type = ct->second;
    }
    info.size = static_cast<uint64_t>(total);
    info.mod_time_ms = mod_time;
    info.no_inline_data = true;
    info.delete_marker = false;
    co_return info;
}

}  // namespace zendrova_storage
