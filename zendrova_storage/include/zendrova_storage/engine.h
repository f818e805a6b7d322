#pragma once

// The erasure-coded object store of one runtime thread: placement of objects on erasure
// sets, the lookups of disks and lock clients, object writes (inline or erasure-coded),
// quorum reads with reconstruction, stat, and buckets with their metadata record.
//
// Threading: an Engine, its lock clients and its backend handles belong to the runtime
// thread that built it. Every asynchronous operation runs on that thread and fans out to
// the disks of a set at once (when_all), reading the answers back in set order. The
// Engine must outlive every operation started on it and every stream it handed out.
//
// Cancellation: a read whose caller cancels it (its client went away) fails with the Io
// error of kind Cancelled (IoError::cancelled, StorageError::cancelled) of a disk call it
// cut short; such an answer is never voted on, counted against a quorum or logged as a
// disk fault.

#include "zendrova_io/backend.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_io/stream/memory_budget.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/cluster.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/ec/ec_read_stream.h"
#include "zendrova_storage/error.h"
#include "zendrova_storage/object.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zendrova_storage {

// System volumes of every disk.
inline constexpr std::string_view kSysVolume = ".zendrova.sys";
inline constexpr std::string_view kStagingVolume = ".zendrova.staging";
inline constexpr std::string_view kMultipartVolume = ".zendrova.multipart";
// Whether `volume` is one of the engine's own volumes (no bucket name starts with a dot).
inline bool is_system_volume(std::string_view volume) { return volume.starts_with(".zendrova."); }

// Objects of at most this many bytes live inside their metadata; larger ones are
// erasure-coded into shard files.
inline constexpr uint64_t kInlineThreshold = 131072;

// The largest object the engine stores, in bytes: 5 TiB, S3's largest object. Every size
// a caller declares for an object or a part, and a completion's total, is held to it, so
// no stripe count, shard size, record size or total computed from one can wrap.
inline constexpr uint64_t kMaxObjectSize = uint64_t{5} << 40;

// Longest object key the engine accepts, in bytes.
inline constexpr size_t kMaxKeyBytes = 1024;
// Longest segment of a key between slashes, in bytes: the longest name a directory entry
// holds on the disks' file systems.
inline constexpr size_t kMaxKeySegmentBytes = 255;

// The map from a disk's address to its backend: every local and remote disk of the
// cluster.
using BackendMap = std::unordered_map<DiskAddr, BackendRef, DiskAddrHash>;

// A requested byte range of an object read, in byte positions.
struct ByteRange {
    // Bytes `start` to `end`, both included. Callers pass end >= start.
    struct FromTo {
        uint64_t start = 0;
        uint64_t end = 0;
        bool operator==(const FromTo&) const = default;
    };
    // From `start` to the end of the object.
    struct From {
        uint64_t start = 0;
        bool operator==(const From&) const = default;
    };
    // The last `length` bytes.
    struct Suffix {
        uint64_t length = 0;
        bool operator==(const Suffix&) const = default;
    };

    std::variant<FromTo, From, Suffix> v;

    bool operator==(const ByteRange&) const = default;
};

// The bytes of an object a read yields: `length` bytes from `offset`.
struct ByteWindow {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const ByteWindow&) const = default;
};

// Clamps `range` to an object of `size` bytes. Nothing when the range does not overlap
// the object (unsatisfiable): a start at or past the end, a suffix of 0, any range of an
// empty object. Pure.
std::optional<ByteWindow> resolve(const ByteRange& range, uint64_t size);

// The result of an object read. `range` is present exactly when a range was asked for and
// it overlaps the object; a range asked for but absent here means "unsatisfiable", and
// then `stream` is empty. The stream yields exactly the window's bytes (the whole object
// without a range), belongs to the caller and must be read on the engine's thread, one
// chunk at a time, while the engine lives. Nothing is read from shard files before its
// first read; shard failures surface as errors of its reads.
struct GetObjectResult {
    std::optional<ByteWindow> range;
    ObjectInfo info;
    zendrova_io::ByteStreamPtr stream;
    // The stream charges what it reads to the budget the read was given.
    bool charges_budget = false;
};

// One page of a listing. Names compare bytewise (a name that is a prefix of another is
// the smaller).
//
// `undecided_after` is set when some disk's walk stopped at its limit. That disk said
// nothing about names after the last one it returned, so such names cannot be voted on
// in this page: `objects` then holds only names up to and including `undecided_after`,
// and every name after it is left for a later page that resumes after `undecided_after`
// (a listing is truncated whenever it is set, even when `objects` is short or empty).
// Absent: every name the walks could see has been decided.
struct ListingPage {
    std::vector<ObjectInfo> objects;  // ascending, each name at most once
    std::optional<std::string> undecided_after;

    bool operator==(const ListingPage&) const = default;
};

// The version record that a consensus read elected, with the disk whose copy it is (that
// disk's own record, carrying its shard index).
struct ConsensusRecord {
    zendrova_io::FileInfo record;
    BackendRef disk;
};

// One entry of a multipart completion as the client listed it.
struct CompletePart {
    uint32_t part_number = 0;
    std::string etag;  // as sent, quotes included

    bool operator==(const CompletePart&) const = default;
};

// Translates a disk error of a read or delete of (bucket, key) into the engine's
// not-found errors: VolumeNotFound -> BucketNotFound(bucket), FileNotFound ->
// ObjectNotFound(bucket, key), FileVersionNotFound -> VersionNotFound(bucket, key, the
// version text of the disk error); every other kind -> Io, unchanged. The names inside
// the disk error are not used.
StorageError map_object_missing(std::string_view bucket, std::string_view key,
                                zendrova_io::IoError error);

// Checks an object key before it reaches any disk. A key names a directory path inside
// the bucket's volume, so it must stay inside it and must not collide with the names the
// object directories use. Refused with InvalidObjectKey (the key as given): an empty key,
// one over 1024 bytes, one holding a NUL, one that is not valid UTF-8, a leading "/", an
// empty, "." or ".." segment (so also a trailing "/" or "//"), or a segment named
// "obj.meta" or "obj.meta.bkp". Refused with KeyTooLong: a segment longer than
// kMaxKeySegmentBytes, which no disk could name.
// Pure; thread-safe.
zendrova_io::Result<void, StorageError> validate_object_key(std::string_view key);

// Both checks of an object request: validate_bucket_name (exact, no trimming; system
// volumes never pass) and then validate_object_key.
zendrova_io::Result<void, StorageError> validate_bucket_and_key(std::string_view bucket,
                                                                std::string_view key);

// Checks a size declared for an object or a part (or a completion's total) before
// anything is read, locked or stored: above kMaxObjectSize is EntityTooLarge. The one
// check of the limit, for the engine and for the front ends that refuse such a size
// from a request's head. Pure; thread-safe.
zendrova_io::Result<void, StorageError> validate_object_size(uint64_t size);

class Engine {
public:
    // `dlocks[i]` serves erasure set i, one per set index 0 .. max(num_sets, 1) - 1.
    // `backends` holds every disk of the cluster (an address absent from it makes every
    // operation that needs that disk fail with "unknown disk"). Built by each runtime on
    // its own thread.
    Engine(ClusterConfig config, std::vector<zendrova_io::Rc<DlockClient>> dlocks,
           BackendMap backends, NodeId self_id);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Stops the background work of every lock client (renewals, releases) and waits for
    // it to end; see DlockClient::stop. Locks taken afterwards are neither renewed nor
    // released. For shutdown.
    zendrova_io::Task<void> stop();
    // Waits until no background task of any lock client runs, leaving them open (tests
    // wait here for the release of a dropped lock).
    zendrova_io::Task<void> idle();

    // Test and benchmark seam, never set by the daemon: with `on` false, new writes store
    // no check values for their shard blocks and inline data, and reads verify none (so a
    // run can measure what the checks cost, or build versions as older writers left them).
    // On by default.
    void set_block_checks(bool on) { block_checks_ = on; }
    // Test seam, never set by the daemon: moves the wall clock this engine stamps new
    // versions with by `offset_ms` (negative: behind), as a node whose clock is off would.
    void set_clock_offset_ms(int64_t offset_ms) { clock_offset_ms_ = offset_ms; }

    const ClusterConfig& config() const { return config_; }
    NodeId self_id() const { return self_id_; }
    uint64_t inline_threshold() const { return kInlineThreshold; }

    // ---- Lookups. Pure computation over the fixed layout; nothing suspends. ----

    // The backend of one disk, or Io(InvalidArgument "unknown disk n{node}d{disk}").
    zendrova_io::Result<BackendRef, StorageError> backend(NodeId node, uint16_t disk) const;
    // Every disk of the cluster in global disk order, or the error of the first address
    // without a backend.
    zendrova_io::Result<std::vector<BackendRef>, StorageError> all_backends() const;
    // The disks of the object's erasure set in set order (disk i holds shard i + 1), or
    // the error of the first address without a backend.
    zendrova_io::Result<std::vector<BackendRef>, StorageError> set_backends(
        std::string_view bucket, std::string_view key) const;
    // The lock client of the object's set, and of the set (bucket, "") hashes to.
    DlockClient& dlock_for_obj(std::string_view bucket, std::string_view key) const;
    DlockClient& dlock_for_bucket(std::string_view bucket) const;

    static std::string obj_lock_key(std::string_view bucket, std::string_view key) {
        return zendrova_storage::obj_lock_key(bucket, key);
    }
    static std::string bkt_lock_key(std::string_view bucket) {
        return zendrova_storage::bkt_lock_key(bucket);
    }
    static std::string part_lock_key(std::string_view bucket, std::string_view key,
                                     std::string_view upload_id, uint32_t part_number) {
        return zendrova_storage::part_lock_key(bucket, key, upload_id, part_number);
    }
    static std::string bkt_meta_key(std::string_view bucket) {
        return zendrova_storage::bkt_meta_key(bucket);
    }

    // ---- Object writes. ----

    // What a conditional write requires of the key's newest version. It is called under
    // the key's "obj:" lock, once that is held and before any byte of the body is read,
    // with the newest version, or nullptr when the key has none (never written, removed,
    // or its newest version is a delete marker). False fails the write with
    // PreconditionFailed and nothing is written. An empty function sets no condition.
    using WritePrecondition = std::function<bool(const ObjectInfo* current)>;

    // Stores a new version of bucket/key from `body`, which must deliver at least `size`
    // bytes (bytes beyond `size` are neither stored nor read past the chunk that completes
    // it). `body` is lent for the duration of the call.
    //
    // Under the object's distributed lock "obj:" + bucket + "/" + key (30 s to get it):
    // a body of at most 131072 bytes is committed inline in the metadata; a larger one is
    // Reed-Solomon encoded in stripes of d x 1 MiB into one staged shard file per disk of
    // the set, then committed. Every disk of the set must write and commit; a commit that
    // misses a disk is undone on the others. The lock is checked right before the commit.
    // The staging directory is gone when the call returns, on every path (except where a
    // disk fails the clean-up itself). The ETag is the MD5 of exactly `size` body bytes.
    //
    // Errors, from the first failing step: InvalidBucketName / InvalidObjectKey /
    // KeyTooLong, then EntityTooLarge for a `size` above kMaxObjectSize, before any disk or
    // lock is touched or any body byte read; LockTimeout; "unknown disk";
    // the bucket's record as existing_bucket_meta reads it (BucketNotFound for a bucket no
    // disk holds, InsufficientOnlineDrives while its record is out of reach); KeyConflict
    // when the key would nest inside another object or enclose stored objects; BodyFailed
    // for the body's read error or its early end ("inline put: source ended at
    // {got}/{size}" / "EC put: source ended at {got}/{size}"); the first failing disk's
    // error opening or writing shards; the commonest finish error; LockLost; the commit's
    // error. The bucket's record was found before any of those: a volume missing on a
    // disk, or a disk that cannot be reached, is then InsufficientOnlineDrives naming it,
    // never BucketNotFound.
    //
    // With a `precondition`, the newest version is read once the lock is held: its read
    // errors (other than the key having no object) and PreconditionFailed come right
    // after "unknown disk", before the bucket's record is read.
    zendrova_io::Task<zendrova_io::Result<ObjectInfo, StorageError>> put(
        std::string bucket, std::string key, uint64_t size, zendrova_io::ByteStream& body,
        std::optional<std::string> content_type, WritePrecondition precondition = {});

    // ---- Object reads. No lock is taken and nothing is written, except to take back a
    // commit that a writer left unfinished (see read_with_consensus). ----

    // Elects one version record of bucket/key from `backends` (the object's set, in set
    // order): asks every disk at once (`read_data` passed on), then, in order,
    //  1. error vote: an error kind reported by at least max(n / 2, 1) disks (unreachable
    //     disks not counted) ends the read, through map_object_missing; but "not found"
    //     on exactly n / 2 disks only ties a version of a layout with n / 2 parity shards
    //     held by the other half: the gates below are counted first, and such a version
    //     that passes them (its inline data sound, with `read_data`) is returned;
    //  2. parity quorum: InsufficientOnlineDrives "no parity value reached its quorum
    //     across the set";
    //  3. ETag quorum q = n - parity: InconsistentMetadata "no etag reached quorum {q}
    //     (have {records} valid records)";
    //  4. decode-contract quorum: InconsistentMetadata "no records matched the winning
    //     etag" or "decode-contract hash reached only {count}/{q} disks".
    // Returns the record of the lowest disk of the winning group. With `read_data`, an
    // inline version's data is checked against its stored check value: the lowest disk of
    // the group whose copy passes is returned (one WARN per copy that fails), and when none
    // passes the read fails with Io(BitrotCheckFailed(bucket, key)); InconsistentMetadata
    // "check value of inline data holds {} bytes, expected 4". Does not validate names.
    //
    // An unfinished commit: when gates 2 to 4 elect nothing, every disk that could be
    // reached answered, and the answers are of exactly two versions, the object's disks
    // may hold one version and a successor whose commit a writer left half done (it died
    // between disks). Every writer needs every disk of the set to commit, so a successor
    // that more disks than the parity count lack was never acknowledged, even if that
    // many disks lag behind (lost their last writes). Under the key's lock "obj:" +
    // bucket + "/" + key (the caller's `held` guard, or one taken here with the usual time
    // limit), the disks' whole metadata is read again, and when it shows exactly two
    // states, the newer being the older plus one added version, or the older with one
    // version replaced and the older state kept as the newer disks' backup, and more
    // disks than the parity count answer with the older state (a disk that cannot be
    // reached or answers with an error other than "not found" counts for neither), the
    // commit is taken back on the disks that made it (see undo_commit_on; one INFO line
    // names bucket, key and the disks where it was taken back, another those that refused
    // or failed it, which keep it). The read is then made once more and its answer
    // stands: with anything else, a lock that cannot be had or one lost before the undo,
    // nothing was changed. Where every disk answers with a record, of more than two
    // versions, the states of several commits cut one after another are settled under the
    // same lock when every disk tells its whole metadata: newest state first, each disk
    // going back only as far as its own backups reach (see plan_chain), and nothing is
    // changed unless one state then holds a read quorum of disks. A disk that answers
    // "not found" there holds the state "no object", older than every other: where every
    // disk answers, records of commits that more disks than the parity count (those
    // without a record included) never saw are taken back the same way, down to no
    // object at all (the read then answers ObjectNotFound); this is looked for also when
    // most disks answer "not found" and the read fails so. Never in system volumes.
    // REQUIRES: `held`, when given, is the caller's lock on this key; without it the caller
    // holds no lock on this key.
    zendrova_io::Task<zendrova_io::Result<ConsensusRecord, StorageError>> read_with_consensus(
        std::vector<BackendRef> backends, std::string bucket, std::string key,
        std::optional<std::string> version_id, bool read_data, const LockGuard* held = nullptr);

    // Reads a version of an object (the newest without `version_id`), cut to `range` when
    // one is given. Inline data is handed out as shared chunks; an erasure-coded version
    // through a stream that starts at the stripe holding the first wanted byte and
    // reconstructs missing data shards. Errors: InvalidBucketName / InvalidObjectKey;
    // "unknown disk"; every error of read_with_consensus; for an erasure-coded record
    // whose layout cannot be decoded, InconsistentMetadata "EC config (D={d}, P={p}) does
    // not match set size N={n}", "block_size {b} not a multiple of data_shards {d}",
    // "stripe_unit {u} not 512-byte aligned", "EC object missing data_dir in obj.meta",
    // "check values of part {n} hold {b} bytes, expected {e}", or Io "EC init ({d}+{p}):
    // {codec text}".
    //
    // Integrity: every byte handed out has been checked against the check values stored
    // with the version (when it has them): inline data as read_with_consensus says; each
    // shard block before its bytes are used, a block that fails counting as one that could
    // not be read, so the stream reconstructs from the other shards. A range reads and
    // checks the whole blocks that hold it. When a stripe has fewer than d sound blocks,
    // the stream fails with Io(BitrotCheckFailed) (see EcReadStream) before any byte of it.
    //
    // Memory: with `budget` (the client connection's share of the response budget), the
    // erasure-coded stream charges its shard reads to it and waits for room before each
    // round of reads (see EcReadStream); inline data is already in memory.
    zendrova_io::Task<zendrova_io::Result<GetObjectResult, StorageError>> get_versioned(
        std::string bucket, std::string key, std::optional<std::string> version_id,
        std::optional<ByteRange> range, std::shared_ptr<zendrova_io::BudgetShare> budget = nullptr);
    // The S3 GET entry: get_versioned with its arguments unchanged.
    zendrova_io::Task<zendrova_io::Result<GetObjectResult, StorageError>> get_opts(
        std::string bucket, std::string key, std::optional<std::string> version_id,
        std::optional<ByteRange> range, std::shared_ptr<zendrova_io::BudgetShare> budget = nullptr);
    // The newest version, whole.
    zendrova_io::Task<zendrova_io::Result<GetObjectResult, StorageError>> get(std::string bucket,
                                                                              std::string key);

    // ---- Stat: the elected record without its data. ----

    // The newest version of bucket/key (a delete marker is a success carrying its flag).
    // Errors as get_versioned, without the layout checks.
    zendrova_io::Task<zendrova_io::Result<ObjectInfo, StorageError>> stat(std::string bucket,
                                                                          std::string key);
    // The version `version_id` ("null" names the unversioned one). VersionNotFound when no
    // disk holds it.
    zendrova_io::Task<zendrova_io::Result<ObjectInfo, StorageError>> stat_version(
        std::string bucket, std::string key, std::string version_id);
    // read_with_consensus of the newest version.
    zendrova_io::Task<zendrova_io::Result<ConsensusRecord, StorageError>> read_latest(
        std::vector<BackendRef> backends, std::string bucket, std::string key, bool read_data,
        const LockGuard* held = nullptr);

    // ---- Buckets. ----

    // Creates the bucket's volume on every disk of the cluster and stores `meta` as its
    // record, under the lock "bkt:" + bucket. Errors: InvalidBucketName; LockTimeout;
    // "unknown disk"; BucketExists when more than half of all disks had the volume (the
    // volumes this call made stay); otherwise, when some disk failed, after removing the
    // volumes this call made: InsufficientOnlineDrives when a disk could not be reached,
    // else the last failing disk's error (Io); Io(VolumeExists) when
    // no disk failed but some had the volume; the record's store error after removing the
    // volumes on every disk.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> create_bucket(
        std::string bucket, zendrova_io::BucketMeta meta);
    // Replaces the bucket's record. REQUIRES: the caller holds "bkt:" + bucket. Does not
    // check that the bucket exists. InvalidBucketName for a name that no bucket can have.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> put_bucket_meta(
        std::string bucket, zendrova_io::BucketMeta meta);
    // Stores `data` as the inline version "null" of volume/path on every disk of its set
    // (ETag: BLAKE3 hex of the data); the set's every disk must commit.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> save_config(std::string volume,
                                                                           std::string path,
                                                                           zendrova_io::Bytes data);
    // The bucket's record. A bucket that was never created fails with the record's
    // ObjectNotFound (".zendrova.sys", "buckets/{bucket}/.metadata.bin"); a record that
    // does not decode with Io(Decode). No lock. InvalidBucketName for a name that no
    // bucket can have.
    zendrova_io::Task<zendrova_io::Result<zendrova_io::BucketMeta, StorageError>> get_bucket_meta(
        std::string bucket);
    // The record of a bucket that an operation works in or on, called missing only on
    // proof, as HeadBucket (stat_bucket) tells it: where get_bucket_meta finds no record
    // (ObjectNotFound, VersionNotFound, or BucketNotFound of the system volume), the
    // bucket is BucketNotFound(bucket) only when stat_bucket says so (no disk holds its
    // volume: deleted, or never created); while a disk holds it, the record is out of
    // reach (more of its set's disks blank or gone than the parity count, until they
    // return): InsufficientOnlineDrives(bucket). stat_bucket's other errors (a disk that
    // cannot be reached: InsufficientOnlineDrives) and get_bucket_meta's unchanged. No
    // lock.
    zendrova_io::Task<zendrova_io::Result<zendrova_io::BucketMeta, StorageError>>
    existing_bucket_meta(std::string bucket);

    // ---- Listing, deletion, bucket stat and deletion, multipart uploads. ----

    // The objects of `bucket` whose names begin with `prefix`, in ascending byte order of
    // their names, each name once, without delete markers; only names after `marker`
    // when one is given. Walks every disk of every set at once and lists a name when at
    // least (n + 1) / 2 disks of its set (n = set_drive_count) report it and that many
    // agree on its newest version. No lock; nothing is written.
    //
    // `limit` 0 lists everything. Otherwise each disk walks at most limit + 1 names and
    // the page holds at most limit + 1 objects. A page is complete up to a name: when
    // `undecided_after` is set, every object up to and including it is in the page and
    // the rest must be fetched with that name as the next marker (then the listing is
    // truncated, even when `objects` holds limit entries or fewer); when absent, the page
    // holds every name the walks could see. Paging with these rules returns every key
    // exactly once.
    //
    // Errors: InvalidBucketName; BucketNotFound when a set's disks answer that the volume
    // is missing; InsufficientOnlineDrives (bucket) when a set has fewer than its quorum
    // of answering disks (an address without a backend counts as not answering).
    zendrova_io::Task<zendrova_io::Result<ListingPage, StorageError>> list(
        std::string bucket, std::string prefix, std::optional<std::string> marker, size_t limit);
    // One erasure set's share of `list`: the walks of its disks merged by agreement.
    // `disk_limit` is the per-disk walk limit (absent: none).
    zendrova_io::Task<zendrova_io::Result<ListingPage, StorageError>> list_one_set(
        size_t set, std::string bucket, std::string prefix, std::optional<std::string> marker,
        std::optional<size_t> disk_limit);

    // Removes bucket/key completely (every version, data directories, "obj.meta" and its
    // backup) from every disk of its set, under the lock "obj:" + bucket + "/" + key. No
    // delete marker is written. A commit its writer left on some disks only is taken back
    // first, as read_with_consensus does (an upload it completed keeps its parts: the
    // commit only linked them).
    // A key below an object (some disk of the set holds an object at a proper prefix of
    // the key ending at a "/") holds none: ObjectNotFound, and nothing is removed, as the
    // key's directory is that object's or lies in it. Looked for only when some disk holds
    // no version of the key.
    // Succeeds only when every disk removed the object or did not hold it (a disk without
    // the bucket's volume holds no copy), and at least one removed it. Errors: InvalidBucketName /
    // InvalidObjectKey; LockTimeout; "unknown disk"; ObjectNotFound when no disk held it;
    // BucketNotFound when no disk held it and some disk lacks the volume; otherwise the first other
    // disk error in set order through map_object_missing: those disks keep their copy, and the call
    // may be repeated.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> delete_(std::string bucket,
                                                                       std::string key);
    // Removes each key of `keys` like delete_, one result per key in request order, with
    // one batch request per disk and erasure set. Each key's lock is taken as for
    // delete_ (keys whose lock is busy are retried one by one, so two batches never wait
    // on each other). A key succeeds when every disk of its set removed it or did not hold
    // it, also when none held it, and when it lies below an object as for delete_ (then
    // nothing of it is removed; every key with a "/" is looked at, beside the batch's
    // volume probe); otherwise it fails with the first disk error in set
    // order through map_object_missing (a disk whose whole batch failed counts with that
    // error), InvalidObjectKey, LockTimeout or "unknown disk". InvalidBucketName fails
    // every key. Never fails as a whole.
    zendrova_io::Task<std::vector<zendrova_io::Result<void, StorageError>>> delete_objects(
        std::string bucket, std::vector<std::string> keys);

    // Success when the bucket's volume exists on at least one disk. Errors:
    // InvalidBucketName; "unknown disk"; BucketNotFound when every disk answers that the
    // volume is missing; InsufficientOnlineDrives when a disk that did not say so cannot
    // be reached (is_unreachable); otherwise the first other disk error. No lock.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> stat_bucket(std::string bucket);
    // Removes the bucket under the lock "bkt:" + bucket: its volume on every disk, then its
    // metadata record. Without `force` a volume that holds any entry is refused, on the
    // disk itself too, so an object committed during the call is never thrown away:
    // BucketNotEmpty; volumes removed by a call that then fails are made again. With
    // `force` every volume goes to its disk's trash with what it holds. The record is
    // removed only after every disk removed its volume or did not have it; a failed call
    // leaves the record. Errors: InvalidBucketName; LockTimeout; "unknown disk";
    // BucketNotEmpty; the first disk error of the emptiness check; the volume removal's
    // error by require_quorum over all disks (a missing volume counts as removed).
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> delete_bucket(std::string bucket,
                                                                             bool force);

    // Opens a multipart upload of bucket/key and returns its upload id. Fixes the new
    // object's version id (from the bucket's versioning), data directory, content type and
    // erasure layout in a session record on every disk of the set, in
    // ".zendrova.multipart" at bucket + "/" + key + "/" + upload id. Every disk must store
    // it; otherwise the session is removed and the first disk error is returned. Errors:
    // InvalidBucketName / InvalidObjectKey / KeyTooLong (InvalidObjectKey also for a key
    // with a segment in the form of an upload id, whose session would lie inside
    // another's); the bucket record's read errors as existing_bucket_meta gives them
    // (BucketNotFound(bucket) for a bucket no disk holds); "unknown disk"; the first disk error in
    // set order (an unreachable disk or a missing volume as InsufficientOnlineDrives); QuorumLost
    // when no disk failed but too few stored it. No lock.
    zendrova_io::Task<zendrova_io::Result<std::string, StorageError>> create_multipart_upload(
        std::string bucket, std::string key, std::optional<std::string> content_type);
    // Stores part `part_number` (1 to 10000) of an upload from exactly `size` bytes of
    // `body` (lent for the call): erasure-codes it into staged shard files, then, under
    // the lock "part:" + bucket + "/" + key + "/" + upload id + "/" + number, moves each
    // disk's shard into the session's data directory and writes its sidecar
    // "part.<n>.meta" after it (a sidecar never describes other bytes than the shard
    // beside it). A part uploaded again replaces the earlier one. Returns the part record
    // (ETag = MD5 of the bytes). Errors: InvalidPartNumber before anything else;
    // InvalidBucketName / InvalidObjectKey / KeyTooLong; EntityTooLarge for a `size` above
    // kMaxObjectSize (no disk, lock or body byte touched); NoSuchUpload for an upload id not
    // made by this deployment, or one the disks do not hold (what is left of an upload
    // found gone, a record its completion's cut removal left on some disks, is first
    // removed on every disk under the key's "obj:" lock; LockTimeout when that lock
    // cannot be had, nothing removed); the session read's other errors; "session obj.meta
    // missing data_dir"; "EC init"; BodyFailed; the staging, write, finish, directory and
    // move errors (a volume missing on a disk, or a disk that cannot be reached, as
    // InsufficientOnlineDrives); LockTimeout. The staging directory is removed on failure.
    // A completion that does not list the part may remove the upload while the part is
    // placed. When a disk of the set lacks the session record once the part is placed,
    // the call waits for the key's "obj:" lock (a completion holds it until the upload is
    // removed) and the part's, and reads the session again: when the upload is gone, the
    // part's files (and the upload's directories left empty) are removed on every disk
    // and the call fails with NoSuchUpload; when the session read cannot tell, or the
    // lock cannot be had (LockTimeout), with that error, and the files stay.
    zendrova_io::Task<zendrova_io::Result<zendrova_io::ObjectPartInfo, StorageError>> upload_part(
        std::string bucket, std::string key, std::string upload_id, uint32_t part_number,
        uint64_t size, zendrova_io::ByteStream& body);
    // Commits the listed parts (strictly ascending numbers, ETags matched without quotes
    // and case, every part but the last at least 5 MiB) as the new version of bucket/key,
    // with the ETag hex(MD5(part digests)) + "-" + count. Holds "obj:" + bucket + "/" +
    // key and the part lock of every listed part, so no part upload of a listed number
    // can change a part while it is read and committed. Every disk of the set must commit,
    // so every listed part must be whole (shard file and sidecar) in the upload on every
    // disk of the set. Each attempt commits a data directory of its own (a new name) made
    // of hard links to the listed parts' shard files: the upload itself is never changed
    // before the commit is acknowledged, and only then removed on every disk. A commit
    // that misses its quorum is undone on the disks that made it and the upload stays as
    // it was; so does a completion cut short (its coordinator died), which a reader or
    // writer of the key may take back or replace: the client's retry, with the same or
    // another list of the upload's parts, commits them again. The version records the
    // upload's id in its system metadata (meta_sys "multipart-upload-id"): a completion
    // asked again once its upload is gone (the client lost the answer) returns what the
    // first returned while the key's current version is the one that completion made
    // (the same upload id, the same part numbers and ETags in order); otherwise
    // NoSuchUpload, or the error of that version's read when it fails other than "not
    // found". Errors, from the first failing step:
    // InvalidBucketName /
    // InvalidObjectKey / KeyTooLong; InvalidArgument "CompleteMultipartUpload requires at
    // least one part"; InvalidPartOrder; NoSuchUpload for an upload id not made by this
    // deployment; LockTimeout; "unknown disk"; the session read's error (NoSuchUpload for
    // an upload the disks do not hold, what is left of it removed on every disk as its
    // completion would have); "session obj.meta missing data_dir"; KeyConflict when the
    // key would nest inside another object;
    // InvalidPart for a listed part that is not whole on every disk of the set while every
    // disk answered ("whole on {} of {} disks; upload the part again"; a sidecar that
    // does not decode counts as missing on its disk),
    // InsufficientOnlineDrives when the disks that did not answer might hold it; InvalidPart
    // for a part whose copies disagree, whose ETag differs ("etag mismatch: client {},
    // server {}"), whose stored sizes no upload could have written (negative, or above
    // kMaxObjectSize), whose size would overflow the total, or whose stored ETag is not hex;
    // EntityTooSmall for a part but the last under 5 MiB; EntityTooLarge for parts that
    // together exceed kMaxObjectSize; LockLost; the commit's error (a volume missing on a
    // disk, or a disk that cannot be reached, as InsufficientOnlineDrives; a disk that
    // lost a listed part since the check as InvalidPart). A
    // `precondition` is checked as put checks it, right after the "obj:" lock is taken;
    // a failed one leaves the upload intact.
    zendrova_io::Task<zendrova_io::Result<ObjectInfo, StorageError>> complete_multipart_upload(
        std::string bucket, std::string key, std::string upload_id, std::vector<CompletePart> parts,
        WritePrecondition precondition = {});

    // ---- Bucket listing and versioning. ----

    // Every bucket of the cluster with its creation time, in ascending byte order of the
    // names, each once: asks every disk for its volumes at once, and lists every name at
    // least one answering disk holds; then reads the records of all those buckets at
    // once. A bucket whose record cannot be read is listed with time 0 (the error is
    // dropped). Errors: "unknown disk"; when no disk answered, Io with the last failing
    // disk's error, or InvalidArgument "no disks responded to list_vols" for a cluster
    // without disks. No lock.
    zendrova_io::Task<
        zendrova_io::Result<std::vector<std::pair<std::string, uint64_t>>, StorageError>>
    list_buckets();

    // Sets the bucket's versioning state to `status` and its change time to now, keeping
    // its creation time and object-lock flag; the record is written even when the state
    // does not change. Under the lock "bkt:" + bucket, held from before the existence
    // check to after the write. Errors: InvalidBucketName; LockTimeout; stat_bucket's
    // errors (BucketNotFound); the record's read errors as existing_bucket_meta gives them
    // (InsufficientOnlineDrives while it is out of reach) and its write errors.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> put_bucket_versioning(
        std::string bucket, zendrova_io::VersioningStatus status);

    // The bucket's versioning state: validate_bucket_name, stat_bucket, then the record
    // (existing_bucket_meta). Each step's error ends it. No lock.
    zendrova_io::Task<zendrova_io::Result<zendrova_io::VersioningStatus, StorageError>>
    get_bucket_versioning(std::string bucket);

private:
    // Refuses, with KeyConflict naming the object in the way, a key that cannot get an
    // object directory of its own on the disks of its set: one whose parent path (any
    // proper "/"-prefix) is an object there, or whose own directory holds other objects'
    // directories rather than a version's files. A disk that cannot answer does not
    // refuse. Suspends.
    // This check runs before any data is sent, to refuse early; it takes no lock that a
    // writer of a related key would wait for. What keeps two such writers from both
    // landing is each disk's own check at the commit (rename_data's FileAlreadyExists,
    // answered as KeyConflict by the commit's promotion).
    // It also settles the key for the write: where the newest versions of the disks that
    // could tell look like one version and its unfinished successor (a commit whose writer
    // stopped part-way), or where every disk told its state and they hold several (disks
    // without a record among them: several_states), what can be taken back is taken back
    // first under `guard` (repair_split), since this write's commit would replace, and its
    // undo consume, the backup the take-back needs. A disk that could not tell (any answer
    // but "not found": it could not be reached, an I/O error, the process out of
    // descriptors, a damaged record) counts for neither version. The write commits nothing
    // over a key that is not settled: when the take-back was refused or failed on a disk,
    // or a disk could not tell its state in it, or when a disk could not tell in the probe
    // while the others showed an unfinished commit, the write is refused with a retryable
    // error (settle_failure: LockLost for a disk whose lock table holds the key for another
    // writer, InsufficientOnlineDrives naming the disk otherwise, the error itself when the
    // process is out of descriptors). The newest versions are read beside the directory
    // checks: a key that holds an object costs one round trip.
    // REQUIRES: `guard` is the caller's lock on the key's "obj:" resource, held until its
    // commit is done.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> check_key_nesting(
        std::vector<BackendRef> disks, std::string bucket, std::string key, const LockGuard& guard);

    // Runs `precondition` (when set) on the newest version of bucket/key read from
    // `disks`; REQUIRES: `guard` is the caller's lock on the key's "obj:" resource. A key
    // without an object (ObjectNotFound, VersionNotFound, a delete marker) is given as
    // nullptr; any other read error is returned. Gives the newest version's time when it
    // read one, nullopt when there was no precondition or the read found no version (disks
    // the others outvote may still hold some: new_version_time asks each disk). Suspends.
    zendrova_io::Task<zendrova_io::Result<std::optional<uint64_t>, StorageError>>
    check_precondition(WritePrecondition precondition, const LockGuard& guard,
                       std::vector<BackendRef> disks, std::string bucket, std::string key);

    // The time of a new version of bucket/key; REQUIRES: `guard` is the caller's lock on
    // the key's "obj:" resource, held until the version is committed. Versions of a key
    // are ordered by their times, which come from the clocks of the nodes that wrote them:
    // where a key can keep several (`versions_kept`: the bucket's versioning is enabled or
    // suspended), the new one's time is past its newest version's, so that no clock behind
    // another's can put an acknowledged version behind an older one, however far ahead
    // that one is dated. `newest_ms` is the time of the version the caller's read elected;
    // otherwise it is read here: a key the read calls absent is placed past every version
    // a disk still holds of it (as disks outvoted by blank ones do), and where a disk
    // cannot tell its own newest version (unreachable, an I/O error, no descriptor, a
    // damaged record) the write fails with that disk's retryable error (settle_failure),
    // never dated by this clock alone; a read that fails other than ObjectNotFound or
    // VersionNotFound fails the write, but where the disks agree on no version (a key left
    // in states no take-back could settle: InsufficientOnlineDrives or
    // InconsistentMetadata) and every disk of the set tells its own newest version or that
    // it holds none: the commit reaches every disk, so the new version is placed past
    // every version any of them holds. A newest version dated at UINT64_MAX, past which
    // no time exists, fails it with InconsistentMetadata. Elsewhere the new version
    // replaces the only one, and this clock's time is taken without a read. Suspends.
    zendrova_io::Task<zendrova_io::Result<uint64_t, StorageError>> new_version_time(
        bool versions_kept, std::optional<uint64_t> newest_ms, const LockGuard& guard,
        std::vector<BackendRef> disks, std::string bucket, std::string key);
    // The wall clock new versions are stamped with (now_ms, moved by the test seam).
    uint64_t version_clock_ms() const;

    // The version id of a new version in `bucket`: BucketMeta::next_version_id of its
    // record, read by existing_bucket_meta (BucketNotFound(bucket) for a bucket no disk
    // holds, InsufficientOnlineDrives while its record is out of reach). `versions_kept`, when
    // given, is set to whether the bucket's versioning is enabled or suspended.
    zendrova_io::Task<zendrova_io::Result<std::string, StorageError>> resolve_put_version_id(
        std::string bucket, bool* versions_kept = nullptr);

    struct PutPlan {
        std::string bucket;
        std::string key;
        uint64_t size = 0;
        std::optional<std::string> content_type;
        std::string version_id;
        uint64_t mod_time_ms = 0;
        size_t quorum = 0;
    };
    zendrova_io::Task<zendrova_io::Result<ObjectInfo, StorageError>> put_inline(
        PutPlan plan, std::vector<BackendRef> disks, const LockGuard& guard,
        zendrova_io::ByteStream& body);
    zendrova_io::Task<zendrova_io::Result<ObjectInfo, StorageError>> put_ec(
        PutPlan plan, std::vector<BackendRef> disks, const LockGuard& guard,
        zendrova_io::ByteStream& body);
    // The write-and-commit block of put_ec; its caller cleans the staging directory up
    // when it fails.
    zendrova_io::Task<zendrova_io::Result<ObjectInfo, StorageError>> put_ec_block(
        PutPlan plan, std::vector<BackendRef> disks, const LockGuard& guard,
        zendrova_io::ByteStream& body, Erasure codec, std::string tmp, std::string data_dir);

    // get_versioned without the name checks: the engine's own objects in system volumes
    // are read through it.
    zendrova_io::Task<zendrova_io::Result<GetObjectResult, StorageError>> read_object(
        std::string bucket, std::string key, std::optional<std::string> version_id,
        std::optional<ByteRange> range, std::shared_ptr<zendrova_io::BudgetShare> budget = nullptr);

    zendrova_io::Result<std::vector<BackendRef>, StorageError> lookup_all(
        const std::vector<DiskAddr>& addrs) const;

    ClusterConfig config_;
    std::vector<zendrova_io::Rc<DlockClient>> dlocks_;
    BackendMap backends_;
    NodeId self_id_;
    bool block_checks_ = true;
    int64_t clock_offset_ms_ = 0;
};

}  // namespace zendrova_storage
