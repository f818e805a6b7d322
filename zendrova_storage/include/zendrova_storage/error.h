#pragma once

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/types.h"
#include "zendrova_io/uuid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zendrova_storage {

using zendrova_io::IoError;

// The variants of StorageError, in declaration order.
enum class StorageErrorKind : uint8_t {
    BucketNotFound,
    BucketExists,
    BucketNotEmpty,
    ObjectNotFound,
    VersionNotFound,
    InvalidBucketName,
    InvalidObjectKey,
    LockTimeout,
    LockLost,
    InconsistentMetadata,
    InsufficientOnlineDrives,
    Io,
    PreconditionFailed,
    NoSuchUpload,
    InvalidPartNumber,
    InvalidPart,
    InvalidPartOrder,
    EntityTooSmall,
    QuorumLost,
    BodyFailed,
    KeyConflict,
    KeyTooLong,
    EntityTooLarge,
};

// The error value of every engine operation. `Io` holds the disk-level error whole, so
// callers can still branch on its kind. Every IoError converts implicitly into `Io`.
//
// A fault of the caller's request that the engine detects (an unknown upload, a listed
// part that does not match, a key that cannot be stored) is a variant of its own, never a
// disk error with a telling text: callers branch on kind(), not on message().
class StorageError {
public:
    struct BucketNotFound {
        std::string bucket;
    };
    struct BucketExists {
        std::string bucket;
    };
    struct BucketNotEmpty {
        std::string bucket;
    };
    struct ObjectNotFound {
        std::string bucket;
        std::string key;
    };
    struct VersionNotFound {
        std::string bucket;
        std::string key;
        std::string version_id;
    };
    struct InvalidBucketName {
        std::string name;  // as the client gave it
    };
    struct InvalidObjectKey {
        std::string key;
    };
    struct LockTimeout {
        std::string resource;
    };
    struct LockLost {
        std::string resource;
    };
    struct InconsistentMetadata {
        std::string bucket;
        std::string key;
        std::string detail;
    };
    struct InsufficientOnlineDrives {
        std::string bucket;
        std::string key;
        std::string detail;
    };
    struct Io {
        IoError error;
    };
    // A conditional write whose condition on the key's newest version did not hold.
    struct PreconditionFailed {
        std::string bucket;
        std::string key;
    };
    // No upload of that id is open for the key (never created, completed, or not an id
    // this deployment made).
    struct NoSuchUpload {
        std::string bucket;
        std::string key;
        std::string upload_id;
    };
    // A part number outside 1..=10000.
    struct InvalidPartNumber {
        uint32_t part_number;
    };
    // A part listed for completion that cannot be used as listed: never uploaded, another
    // ETag than the stored one, a stored ETag that is not hex, or copies of its record
    // that disagree. `detail` says which.
    struct InvalidPart {
        uint32_t part_number;
        std::string detail;
    };
    // A completion list whose part numbers do not strictly rise.
    struct InvalidPartOrder {
        uint32_t part_number;  // the offending number
        uint32_t after;        // the number before it
    };
    // A part before the last one of a completion that holds fewer than 5 MiB.
    struct EntityTooSmall {
        uint32_t part_number;
        int64_t size;
    };
    // A multi-disk step whose disks gave fewer successes than it needs and no error to
    // name (nothing answered against it).
    struct QuorumLost {
        std::string bucket;
        std::string key;
        std::string detail;
    };
    // The caller's body stream failed its read, or ended before the declared size: the
    // caller's input, not a disk. The caller knows its stream and why it failed.
    struct BodyFailed {
        IoError error;
    };
    // Keys never nest: `key` cannot be stored because `conflicting` holds an object above
    // or below it (or took the place while the write ran), or is a file on a disk where a
    // directory of the key's path should be (a shard file of another key's data, say).
    struct KeyConflict {
        std::string bucket;
        std::string key;
        std::string conflicting;
    };
    // A key with a segment longer than a disk can hold in one name.
    struct KeyTooLong {
        std::string key;
    };
    // An object or part whose declared size (or a completion whose parts' total) is
    // above `limit`, the largest object the engine stores (kMaxObjectSize): refused before
    // any body byte is read, any lock taken or anything stored.
    struct EntityTooLarge {
        uint64_t size;
        uint64_t limit;
    };

    using Variant =
        std::variant<BucketNotFound, BucketExists, BucketNotEmpty, ObjectNotFound, VersionNotFound,
                     InvalidBucketName, InvalidObjectKey, LockTimeout, LockLost,
                     InconsistentMetadata, InsufficientOnlineDrives, Io, PreconditionFailed,
                     NoSuchUpload, InvalidPartNumber, InvalidPart, InvalidPartOrder, EntityTooSmall,
                     QuorumLost, BodyFailed, KeyConflict, KeyTooLong, EntityTooLarge>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> StorageError(V&& v) : v_(std::forward<V>(v)) {}
    // A disk error becomes `Io`, unchanged; but a disk's refusal of an operation whose
    // lock its lock table no longer holds (IoError::LockNotHeld) is the write's lost lock:
    // LockLost naming the resource.
    StorageError(IoError e);

    static StorageError bucket_not_found(std::string bucket);
    static StorageError bucket_exists(std::string bucket);
    static StorageError bucket_not_empty(std::string bucket);
    static StorageError object_not_found(std::string bucket, std::string key);
    static StorageError version_not_found(std::string bucket, std::string key,
                                          std::string version_id);
    static StorageError invalid_bucket_name(std::string name);
    static StorageError invalid_object_key(std::string key);
    static StorageError lock_timeout(std::string resource);
    static StorageError lock_lost(std::string resource);
    static StorageError inconsistent_metadata(std::string bucket, std::string key,
                                              std::string detail);
    static StorageError insufficient_online_drives(std::string bucket, std::string key,
                                                   std::string detail);
    static StorageError precondition_failed(std::string bucket, std::string key);
    static StorageError no_such_upload(std::string bucket, std::string key, std::string upload_id);
    static StorageError invalid_part_number(uint32_t part_number);
    static StorageError invalid_part(uint32_t part_number, std::string detail);
    static StorageError invalid_part_order(uint32_t part_number, uint32_t after);
    static StorageError entity_too_small(uint32_t part_number, int64_t size);
    static StorageError quorum_lost(std::string bucket, std::string key, std::string detail);
    static StorageError body_failed(IoError error);
    static StorageError key_conflict(std::string bucket, std::string key, std::string conflicting);
    static StorageError key_too_long(std::string key);
    static StorageError entity_too_large(uint64_t size, uint64_t limit);

    StorageErrorKind kind() const { return static_cast<StorageErrorKind>(v_.index()); }
    // The fixed text with the fields filled in, e.g. "version not found: b/k@v"; `Io`
    // shows the disk error's own message without a prefix, so a kind is named once.
    std::string message() const;

    // The wrapped disk error of `Io`, nullptr for the other variants (BodyFailed too).
    const IoError* io_error() const;
    // Whether this is `Io` of a cancelled call (IoError::cancelled): the operation ended
    // because its caller cancelled it (its client went away), no fault of anything.
    bool cancelled() const;
    template <class V>
    const V* as() const {
        return std::get_if<V>(&v_);
    }
    const Variant& variant() const { return v_; }

private:
    Variant v_;
};

// The error of the first of the disks' `answers` that its caller cancelled (its client went
// away), as `Io`; none when no answer was cut short so. A call that cancelled one disk's
// answer said nothing of the others': none of them is voted on or blamed.
template <class T>
std::optional<StorageError> first_cancelled(
    const std::vector<zendrova_io::Result<T, IoError>>& answers) {
    for (const zendrova_io::Result<T, IoError>& a : answers) {
        if (!a && a.error().cancelled()) return StorageError(a.error());
    }
    return std::nullopt;
}

}  // namespace zendrova_storage

namespace zendrova_storage {

// The variants of FormatError, in declaration order.
enum class FormatErrorKind : uint8_t {
    Timeout,
    QuorumDisagreement,
    LocalDiskMissingFormat,
    LocalDiskWrongDeploymentId,
    SeedUnreachable,
    Io,
    LocalDiskLayoutMismatch,
};

// The error of the cluster format bootstrap.
class FormatError {
public:
    struct Timeout {
        std::chrono::milliseconds waited;
        // What the last pass saw that held the bootstrap back (disks formatted and needed,
        // unreadable disks with their errors), as its WARN logs it; part of the text.
        std::string last_seen;
    };
    struct QuorumDisagreement {};
    struct LocalDiskMissingFormat {
        // The unformatted local disks, as "disk <index> (<label>)"; not part of the text.
        std::vector<std::string> disks;
    };
    struct LocalDiskWrongDeploymentId {
        zendrova_io::Uuid local;    // found on this node's disk
        zendrova_io::Uuid cluster;  // won the vote
    };
    struct SeedUnreachable {
        std::string detail;
    };
    struct Io {
        IoError error;
    };
    // A local disk of the cluster's deployment whose record was written for another place
    // in the layout: mounting it would put its shards where they do not belong.
    struct LocalDiskLayoutMismatch {
        uint32_t expected_position;  // from the configuration's disk order
        uint32_t found_position;     // this_disk of the record
        uint64_t expected_set_drive_count;
        uint64_t found_set_drive_count;
    };

    using Variant =
        std::variant<Timeout, QuorumDisagreement, LocalDiskMissingFormat,
                     LocalDiskWrongDeploymentId, SeedUnreachable, Io, LocalDiskLayoutMismatch>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> FormatError(V&& v) : v_(std::forward<V>(v)) {}
    FormatError(IoError e) : v_(Io{std::move(e)}) {}

    FormatErrorKind kind() const { return static_cast<FormatErrorKind>(v_.index()); }
    // The fixed text; `Io` shows the disk error's own message without a prefix, and a
    // timeout prints its duration as seconds followed by "s" ("300s").
    std::string message() const;
    // The cause in the error chain: the platform error of a wrapped `IoError::Io`;
    // nullptr for every other variant.
    const zendrova_io::OsError* source() const;
    template <class V>
    const V* as() const {
        return std::get_if<V>(&v_);
    }

private:
    Variant v_;
};

// One disk's answer to the format survey: its record, no record (an unformatted disk),
// or the error it answered with.
using FormatAnswer = zendrova_io::Result<std::optional<zendrova_io::FormatJson>, IoError>;

// The deployment id held by a strict majority (more than half, rounded down) of the
// disks that carry a format record; unformatted and unreadable disks count for nothing.
// Local and remote answers weigh alike. Fails only with QuorumDisagreement, also when no
// disk is formatted. Performs no I/O.
zendrova_io::Result<zendrova_io::Uuid, FormatError> vote_majority(
    std::span<const FormatAnswer> local, std::span<const FormatAnswer> remote);

}  // namespace zendrova_storage
