/*
 * Reduces what the disks of a set report to a single answer: the most frequent error, and the
 * parity and etag that enough of the records agree on. The elections take spans of pointers, skip
 * null entries and return nullopt when nothing qualifies. Two more functions compare records by
 * version, time, etag, parts and shard geometry, one as a digest and one field by field, so a
 * field added to one must be added to the other. Nothing is kept between calls.
 */
#include "zendrova_storage/election.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::OsErrorKind;

namespace {

// Sizes the tables of dominant_error, which are indexed by the kind's numeric value. That only
// holds while Io is the last enumerator.
constexpr size_t kIoErrorKinds = static_cast<size_t>(IoErrorKind::Io) + 1;

// An error that carries no OsError is not counted as unreachable, so it keeps its vote in
// dominant_error.
bool unreachable(const IoError& e) {
    const zendrova_io::OsError* os = e.os_error();
    return os != nullptr &&
           (os->kind() == OsErrorKind::ConnectionRefused || os->kind() == OsErrorKind::TimedOut);
}

// The pointer leads into the record's own metadata and lives no longer than that entry. Null means
// the key is missing.
const std::string* etag_of(const FileInfo& r) {
    auto it = r.metadata.find("etag");
    return it == r.metadata.end() ? nullptr : &it->second;
}

}  // namespace

IoError clone_io_error(const IoError& e) {
    if (const zendrova_io::OsError* os = e.os_error()) {
        // The error number stays: it tells the process's own conditions (no descriptors
        // left) from a disk's.
        if (os->raw_os_error() != 0) return IoError::from_errno(os->raw_os_error());
        // So does who reported it: a peer's client, or a disk.
        if (os->from_peer()) return IoError::io_peer(os->kind(), os->message());
        return IoError::io_custom(os->kind(), os->message());
    }
    return e;
}

// Votes by kind and returns a clone of the first error seen of the winning kind, with that kind's
// count. Unreachable errors are left out, so the count can be lower than the number of failures,
// and nullopt comes back when nothing else is there.
std::optional<DominantError> dominant_error(std::span<const IoError* const> errors) {
    std::array<size_t, kIoErrorKinds> count{};
    std::array<const IoError*, kIoErrorKinds> first{};
    const IoError* best = nullptr;
    size_t best_count = 0;
    for (const IoError* e : errors) {
        if (e == nullptr || unreachable(*e)) continue;
        const size_t k = static_cast<size_t>(e->kind());
        if (first[k] == nullptr) first[k] = e;
        // Strictly greater, so on a tie the kind that got to the top count first stays: kinds A,
        // B, B, A elect B with 2.
        if (++count[k] > best_count) {
            best_count = count[k];
            best = first[k];
        }
    }
    if (best == nullptr) return std::nullopt;
    return DominantError{best_count, clone_io_error(*best)};
}

// With 4 data and 2 parity blocks, the distribution needs 6 entries and the index must be 1 to 6.
// An index of 0, as default_erasure_info leaves it, fails.
bool erasure_is_valid(const FileInfo& record) {
    const zendrova_io::ErasureInfo& e = record.erasure;
    const size_t shards = size_t{e.data_blocks} + e.parity_blocks;
    return e.data_blocks >= 1 && e.parity_blocks <= e.data_blocks &&
           e.distribution.size() == shards && e.index >= 1 && e.index <= shards;
}

std::optional<uint8_t> common_parity(std::span<const FileInfo* const> records, size_t n) {
    std::array<size_t, 256> count{};
    const uint8_t half = static_cast<uint8_t>(n / 2);
    for (const FileInfo* r : records) {
        if (r == nullptr || !erasure_is_valid(*r)) continue;
        // Deleted and empty records vote for half of n whatever parity they store: with n = 6 they
        // vote for 3. They still have to pass erasure_is_valid first.
        const uint8_t v = (r->deleted || r->size == 0) ? half : r->erasure.parity_blocks;
        ++count[v];
    }
    std::optional<uint8_t> best;
    size_t best_count = 0;
    // Stopping at n keeps n - v from wrapping around.
    for (size_t v = 0; v < count.size() && v <= n; ++v) {
        // Parity v needs n - v votes, the number of data blocks it implies: with n = 6, parity 2
        // needs 4 votes and parity 3 needs 3. The zero test matters at v == n, where the threshold
        // itself is 0.
        if (count[v] == 0 || count[v] < n - v) continue;
        if (count[v] > best_count) {
            best_count = count[v];
            best = static_cast<uint8_t>(v);
        }
    }
    return best;
}

std::optional<std::string> common_etag(std::span<const FileInfo* const> records, size_t quorum) {
    // Sets are small (one entry per disk), so a linear table beats hashing here.
    std::vector<std::pair<std::string_view, size_t>> count;
    count.reserve(records.size());
    size_t best = 0;
    size_t best_count = 0;
    for (const FileInfo* r : records) {
        if (r == nullptr) continue;
        const std::string* etag = etag_of(*r);
        if (etag == nullptr || etag->empty()) continue;
        size_t i = 0;
        while (i < count.size() && count[i].first != *etag) ++i;
        // The table holds views into the records' metadata, so no etag is copied until the winner
        // is returned as an owned string.
        if (i == count.size()) count.emplace_back(*etag, 0);
        if (++count[i].second > best_count) {
            best_count = count[i].second;
            best = i;
        }
    }
    // The zero test keeps a quorum of 0 from electing an etag nobody reported, which would read an
    // empty table.
    if (best_count == 0 || best_count < quorum) return std::nullopt;
    return std::string(count[best].first);
}

Blake3Digest decode_contract_hash(const FileInfo& r) {
    Blake3 h;
    h.update(r.version_id);
    h.update_le64(r.mod_time_ms);
    if (const std::string* etag = etag_of(r)) h.update(*etag);
    h.update_u8(r.deleted ? 1 : 0);
    for (const zendrova_io::ObjectPartInfo& p : r.parts) {
        h.update_le32(static_cast<uint32_t>(p.number));
        h.update_le64(static_cast<uint64_t>(p.size));
    }
    // Geometry counts only for records with content, so two delete markers with different block
    // counts can hash alike. The shard index is left out because it differs from disk to disk for
    // the same object.
    if (!r.deleted && r.size != 0) {
        h.update_u8(r.erasure.data_blocks);
        h.update_u8(r.erasure.parity_blocks);
        h.update_le32(r.erasure.block_size);
        h.update(r.erasure.distribution);
    }
    return h.finalize();
}

bool same_decode_contract(const FileInfo& a, const FileInfo& b) {
    // The fields of decode_contract_hash, in its order.
    if (a.version_id != b.version_id || a.mod_time_ms != b.mod_time_ms) return false;
    const std::string* ea = etag_of(a);
    const std::string* eb = etag_of(b);
    // Two missing etags match, one missing does not, and the strings are read only when both
    // exist.
    if ((ea == nullptr) != (eb == nullptr) || (ea != nullptr && *ea != *eb)) return false;
    if (a.deleted != b.deleted || a.parts.size() != b.parts.size()) return false;
    for (size_t i = 0; i < a.parts.size(); ++i) {
        if (a.parts[i].number != b.parts[i].number || a.parts[i].size != b.parts[i].size) {
            return false;
        }
    }
    const bool geometry = !a.deleted && a.size != 0;
    // Past this line both records have geometry or neither has, so testing one flag below is
    // enough.
    if (geometry != (!b.deleted && b.size != 0)) return false;
    return !geometry || (a.erasure.data_blocks == b.erasure.data_blocks &&
                         a.erasure.parity_blocks == b.erasure.parity_blocks &&
                         a.erasure.block_size == b.erasure.block_size &&
                         a.erasure.distribution == b.erasure.distribution);
}

}  // namespace zendrova_storage
