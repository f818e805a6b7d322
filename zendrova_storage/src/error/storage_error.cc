/*
 * Builds storage errors, turns them into text and answers questions about the disk error behind
 * them. An error is one alternative of the variant `v_`: each factory names its alternative
 * outright, while the constructor from an IoError chooses between LockLost and Io. message()
 * switches on kind() and reads the fields of that alternative; io_error() and cancelled() look at
 * Io alone. A new kind needs a case in message() as well as a way to build it.
 */
#include "zendrova_storage/error.h"

#include <fmt/format.h>

namespace zendrova_storage {

// A write refused because its lock is no longer held arrives as an IoError like any disk failure.
// Sorting it out here means that code which merely wraps an IoError, such as the shard write step
// in encode_and_write_stripes, reports LockLost without a check of its own. Only the resource name
// is kept from such an error.
StorageError::StorageError(IoError e) {
    if (auto* refused = e.as<IoError::LockNotHeld>()) {
        v_ = LockLost{std::move(refused->resource)};
    } else {
        v_ = Io{std::move(e)};
    }
}

// This factory and those below fill their structs by position, so the argument order must follow
// the field order. Most fields are strings, and two swapped ones would still compile and only show
// up as a wrong message.
StorageError StorageError::bucket_not_found(std::string bucket) {
    return BucketNotFound{std::move(bucket)};
}
StorageError StorageError::bucket_exists(std::string bucket) {
    return BucketExists{std::move(bucket)};
}
StorageError StorageError::bucket_not_empty(std::string bucket) {
    return BucketNotEmpty{std::move(bucket)};
}
StorageError StorageError::object_not_found(std::string bucket, std::string key) {
    return ObjectNotFound{std::move(bucket), std::move(key)};
}
StorageError StorageError::version_not_found(std::string bucket, std::string key,
                                             std::string version_id) {
    return VersionNotFound{std::move(bucket), std::move(key), std::move(version_id)};
}
StorageError StorageError::invalid_bucket_name(std::string name) {
    return InvalidBucketName{std::move(name)};
}
StorageError StorageError::invalid_object_key(std::string key) {
    return InvalidObjectKey{std::move(key)};
}
StorageError StorageError::lock_timeout(std::string resource) {
    return LockTimeout{std::move(resource)};
}
StorageError StorageError::lock_lost(std::string resource) { return LockLost{std::move(resource)}; }
StorageError StorageError::inconsistent_metadata(std::string bucket, std::string key,
                                                 std::string detail) {
    return InconsistentMetadata{std::move(bucket), std::move(key), std::move(detail)};
}
StorageError StorageError::insufficient_online_drives(std::string bucket, std::string key,
                                                      std::string detail) {
    return InsufficientOnlineDrives{std::move(bucket), std::move(key), std::move(detail)};
}
StorageError StorageError::precondition_failed(std::string bucket, std::string key) {
    return PreconditionFailed{std::move(bucket), std::move(key)};
}

StorageError StorageError::no_such_upload(std::string bucket, std::string key,
                                          std::string upload_id) {
    return NoSuchUpload{std::move(bucket), std::move(key), std::move(upload_id)};
}
// Only records the number; the range check belongs to the caller, and the bounds are spelled out
// in message().
StorageError StorageError::invalid_part_number(uint32_t part_number) {
    return InvalidPartNumber{part_number};
}
StorageError StorageError::invalid_part(uint32_t part_number, std::string detail) {
    return InvalidPart{part_number, std::move(detail)};
}
// `after` is the part number that came before the offending one: (3, 5) reads "got 3 after 5".
StorageError StorageError::invalid_part_order(uint32_t part_number, uint32_t after) {
    return InvalidPartOrder{part_number, after};
}
StorageError StorageError::entity_too_small(uint32_t part_number, int64_t size) {
    return EntityTooSmall{part_number, size};
}
StorageError StorageError::quorum_lost(std::string bucket, std::string key, std::string detail) {
    return QuorumLost{std::move(bucket), std::move(key), std::move(detail)};
}
// The error is stored as it is and does not pass through the IoError constructor, so a failed body
// read stays BodyFailed whatever its cause and is not mistaken for a disk failure or a lost lock.
StorageError StorageError::body_failed(IoError error) { return BodyFailed{std::move(error)}; }
StorageError StorageError::key_conflict(std::string bucket, std::string key,
                                        std::string conflicting) {
    return KeyConflict{std::move(bucket), std::move(key), std::move(conflicting)};
}
StorageError StorageError::key_too_long(std::string key) { return KeyTooLong{std::move(key)}; }
StorageError StorageError::entity_too_large(uint64_t size, uint64_t limit) {
    return EntityTooLarge{size, limit};
}

// std::get throws when the alternative asked for is not the one held, so each case must name the
// struct that belongs to its kind.
std::string StorageError::message() const {
    switch (kind()) {
        case StorageErrorKind::BucketNotFound:
            return fmt::format("bucket not found: {}", std::get<BucketNotFound>(v_).bucket);
        case StorageErrorKind::BucketExists:
            return fmt::format("bucket already exists: {}", std::get<BucketExists>(v_).bucket);
        case StorageErrorKind::BucketNotEmpty:
            return fmt::format("bucket not empty: {}", std::get<BucketNotEmpty>(v_).bucket);
        case StorageErrorKind::ObjectNotFound: {
            const auto& e = std::get<ObjectNotFound>(v_);
            return fmt::format("object not found: {}/{}", e.bucket, e.key);
        }
        case StorageErrorKind::VersionNotFound: {
            const auto& e = std::get<VersionNotFound>(v_);
            return fmt::format("version not found: {}/{}@{}", e.bucket, e.key, e.version_id);
        }
        case StorageErrorKind::InvalidBucketName:
            return fmt::format("invalid bucket name: {}", std::get<InvalidBucketName>(v_).name);
        case StorageErrorKind::InvalidObjectKey:
            return fmt::format("invalid object key: {}", std::get<InvalidObjectKey>(v_).key);
        case StorageErrorKind::LockTimeout:
            return fmt::format("lock timeout on {}", std::get<LockTimeout>(v_).resource);
        case StorageErrorKind::LockLost:
            return fmt::format("lock lost on {}", std::get<LockLost>(v_).resource);
        case StorageErrorKind::InconsistentMetadata: {
            const auto& e = std::get<InconsistentMetadata>(v_);
            return fmt::format("inconsistent metadata for {}/{}: {}", e.bucket, e.key, e.detail);
        }
        case StorageErrorKind::InsufficientOnlineDrives: {
            const auto& e = std::get<InsufficientOnlineDrives>(v_);
            return fmt::format("insufficient online drives for {}/{}: {}", e.bucket, e.key,
                               e.detail);
        }
        case StorageErrorKind::Io:
            // The disk error's text names its kind already ("io: ...", "file not found: ...").
            return std::get<Io>(v_).error.message();
        case StorageErrorKind::PreconditionFailed: {
            const auto& e = std::get<PreconditionFailed>(v_);
            return fmt::format("precondition failed: {}/{}", e.bucket, e.key);
        }
        case StorageErrorKind::NoSuchUpload: {
            const auto& e = std::get<NoSuchUpload>(v_);
            return fmt::format("no such upload {} for {}/{}", e.upload_id, e.bucket, e.key);
        }
        case StorageErrorKind::InvalidPartNumber:
            return fmt::format("partNumber must be in 1..=10000, got {}",
                               std::get<InvalidPartNumber>(v_).part_number);
        case StorageErrorKind::InvalidPart: {
            const auto& e = std::get<InvalidPart>(v_);
            return fmt::format("invalid part {}: {}", e.part_number, e.detail);
        }
        case StorageErrorKind::InvalidPartOrder: {
            const auto& e = std::get<InvalidPartOrder>(v_);
            return fmt::format("parts must be ascending by part_number (got {} after {})",
                               e.part_number, e.after);
        }
        case StorageErrorKind::EntityTooSmall: {
            const auto& e = std::get<EntityTooSmall>(v_);
            // The minimum is fixed in this text (5 x 1,048,576 = 5,242,880 bytes), unlike the
            // limit of EntityTooLarge, which travels with the error. If the minimum changes, this
            // text must change with it.
            return fmt::format("part {} below 5 MiB minimum (got {} bytes)", e.part_number, e.size);
        }
        case StorageErrorKind::QuorumLost: {
            const auto& e = std::get<QuorumLost>(v_);
            return fmt::format("quorum lost for {}/{}: {}", e.bucket, e.key, e.detail);
        }
        case StorageErrorKind::BodyFailed:
            // The prefix tells a failed request body from a disk error, whose text is passed on
            // bare in the Io case.
            return fmt::format("request body failed: {}", std::get<BodyFailed>(v_).error.message());
        case StorageErrorKind::KeyConflict: {
            const auto& e = std::get<KeyConflict>(v_);
            // For key "a/b" and conflicting "a", the text says that "a/b" cannot be stored because
            // "a" is in its way. The bucket is carried in the error but not printed.
            return fmt::format(
                "object key {} cannot be stored: the object {} is in its way "
                "(keys do not nest)",
                e.key, e.conflicting);
        }
        case StorageErrorKind::KeyTooLong:
            // The limit concerns one segment, not the whole key: two segments of 200 bytes each
            // make a key longer than 255 bytes without breaking it. The key itself is left out of
            // the text.
            return "object key too long to store: a segment between slashes may hold at most "
                   "255 bytes";
        case StorageErrorKind::EntityTooLarge: {
            const auto& e = std::get<EntityTooLarge>(v_);
            return fmt::format("size {} above the largest object of {} bytes", e.size, e.limit);
        }
    }
    // Reached only if kind() yields a value that no case lists; the text is then empty.
    return {};
}

// Null for BodyFailed, although that also carries an I/O error, and for LockLost made from an
// IoError. The pointer refers into this object, so it must not be used after the error is
// destroyed or assigned to.
const IoError* StorageError::io_error() const {
    const Io* io = std::get_if<Io>(&v_);
    return io ? &io->error : nullptr;
}

// True only for a cancelled error held as Io. A body read that was cancelled counts as false here,
// because io_error() gives null for BodyFailed.
bool StorageError::cancelled() const {
    const IoError* io = io_error();
    return io != nullptr && io->cancelled();
}

}  // namespace zendrova_storage
