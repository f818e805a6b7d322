#pragma once

// The read streams of an erasure-coded version: EcReadStream reads one part from the shard
// files of its erasure set, MultiPartEcStream chains the parts of the version.
//
// Layout they rely on (written by the engine's PUT and multipart upload): part N of a
// version lives at key + "/" + data_dir + "/part." + N in the bucket's volume, on every
// disk of the set. The file on disk i (slot i) is slot i's unit of every stripe of the
// part, stripe after stripe, so stripe s starts at byte s x unit. A part of L bytes has
// max(1, ceil(L / block_size)) stripes, block_size = d x unit; the last stripe is
// zero-padded, so every shard file holds whole units.
//
// Both streams belong to the runtime thread that built them, like the shard streams and
// the backend handles they hold. Neither offers read_buffer.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/backend.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_io/stream/memory_budget.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/ec/block_check.h"
#include "zendrova_storage/ec/erasure.h"
#include "zendrova_storage/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage {

// A handle to one disk of the cluster, local or remote. Backends are polymorphic, so the
// handle is a std::shared_ptr although every holder lives on the backend's runtime thread.
using BackendRef = std::shared_ptr<zendrova_io::StorageBackend>;

// What an EcReadStream needs to check the units it reads: the part's stored check values,
// the part's stripe the stream starts at, and the names a mismatch is logged with.
struct BlockVerification {
    PartBlockChecks checks;
    size_t first_stripe = 0;
    std::vector<std::string> disk_labels;  // slot i's disk, as StorageBackend::label
    std::string key;                       // the object
    int32_t part_number = 0;
};

// The reader of one part of an erasure-coded version. Each stripe is one unit from every
// disk still live, requested from all of them at once and awaited together (the slowest
// live disk sets the pace); the stripe's data shards come from decode_stripe, which
// restores missing data shards only when one is missing. Bytes a shard stream delivers
// beyond the current unit wait in a per-disk carry for the next stripe, so shard streams
// may hand out chunks of any size and no byte is requested twice.
//
// A disk whose shard file could not be opened, whose stream fails, or whose stream ends
// before a full unit is dropped for the rest of the part; its error is not reported. A
// read cancelled by its caller (IoError::cancelled) is no disk's failure: the stream fails
// with it.
//
// With check values (BlockVerification), every unit is checked before its bytes are used:
// the data units of each stripe as they arrive; the parity units only when a data unit is
// missing or bad, and only as many as the reconstruction needs (parity units not checked
// are not used). A unit that fails its check counts as a unit that could not be read for
// that stripe (the disk's stream stays, as its next unit may be sound) and logs one WARN
// naming the disk, the object, the part and the stripe.
// Memory per open part: one stripe of units plus what the shard streams handed out beyond
// a unit (a round: a disk that reads into the stream's buffers, a local disk, reads
// several stripes' units at once).
//
// Rounds follow their client: with a budget the first round of a part reads one unit per
// disk, and each later one twice the units of the one before while the client took the
// last round within about the time its reads took (twice that, and kRoundSlack), up to
// kShardReadBytes per disk and never more than half the connection's share (one unit at
// least). A client that took longer gets fewer units, in the ratio of that time to what it
// took (one unit at least), and while it is still taking a round its reader's kept room is
// lowered to what such a next round needs (BudgetShare::lower_room), so a slow client holds
// what its pace needs. Without a budget every round reads kShardReadBytes per disk. A
// response whose client stalls after the head therefore holds about a stripe. A disk that hands out
// chunks of its own (a remote disk) reads one unit a round whatever its chunks; the tail of a chunk
// that ends inside a unit is copied out with a charge of its own, so it does not keep the whole
// chunk alive.
//
// With a budget share (BudgetShare), every shard read is charged to it before it starts:
// a round waits until the share has room for what its reads may take (before it opens or
// reads anything for the first round), and each chunk a disk hands out, and each unit
// restored by decoding, carries its charge for as long as any view of it lives (the
// caller's included). The stripe already handed out is let go before the next round asks,
// and the share is a reader's (BudgetShare::reader), so the read's own bytes never keep it
// waiting. Once its answer has begun (BudgetShare::begin), a round grows beyond the units
// last charged only when the room is there at once; otherwise it reads what the last
// charged round read, which the reader's own bytes cover, so a begun answer is not left
// waiting on a bigger round. Build with
// open_ec_part_stream.
class EcReadStream final : public zendrova_io::ByteStream {
public:
    // The next bytes of the part: data slot 0 to d - 1 of each stripe in turn, at most one
    // unit per chunk, never the padding beyond the part's length; an empty chunk at the end
    // of the part. A chunk is a view of the unit buffer, shared without a copy (a data
    // shard read whole reaches the caller as it came from the disk).
    // Errors:
    //  - fewer than d sound units for a stripe: IoError::BitrotCheckFailed(bucket, path of
    //    the part's shard file) when a unit failed its check, otherwise
    //    IoError::FileNotFound(bucket, that path); no byte of that stripe is handed out;
    //  - decode_stripe fails: IoError::InvalidArgument("EC decode: " + the codec's text);
    //  - the round's charge fails (see BudgetShare::charge): response_memory_timed_out()
    //    when no room came in time, response_memory_cancelled() when the caller's scope
    //    was cancelled;
    //  - a shard read of the stripe cancelled by the caller: its error (cancelled()).
    // A failed stripe leaves the stream unusable (the surviving shard streams are already
    // past it): every later read returns the same error again.
    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override;

    // Reads the next stripe and puts its d data shards into the ready list. Errors as for
    // read(); the caller must stop at the first one.
    zendrova_io::Task<zendrova_io::Result<void, zendrova_io::IoError>> refill();

    // The bytes of the ready stripe not yet handed out (before the cut at the part's end).
    size_t stripe_remaining_bytes() const;

    // Stripes not yet read, and payload bytes of the part not yet handed out.
    size_t stripes_left() const { return stripes_left_; }
    uint64_t bytes_left() const { return bytes_left_; }
    // Disks still taking part in this part.
    size_t live_disks() const;

    // A reader over shard streams already opened at the first stripe to read: `streams`
    // holds one entry per slot (null for a disk that takes no part), `path` names the
    // part's shard file in errors. open_ec_part_stream is the usual way in.
    // REQUIRES (checked always): streams.size() == erasure.total_shards(); unit > 0; with
    // `verify`, one label per slot and check values for every stripe read. With `budget`
    // (a reader's share: see BudgetShare::reader), reads are charged to it; `reserved`,
    // when it holds bytes, is what the first round was already granted.
    EcReadStream(std::vector<zendrova_io::ByteStreamPtr> streams, std::string bucket,
                 std::string path, Erasure erasure, size_t stripes_left, size_t unit,
                 uint64_t bytes_left, std::optional<BlockVerification> verify = std::nullopt,
                 std::shared_ptr<zendrova_io::BudgetShare> budget = nullptr,
                 zendrova_io::MemoryCharge reserved = {});

    // What the next round of shard reads is charged before it starts: for every live disk
    // whose carry lacks a whole unit, its exact read of this round's units, or for a disk
    // that hands out chunks of its own the unit it gathers (what a chunk brings beyond it
    // is charged as it arrives: the transport already holds it); and a unit for every data
    // shard that decoding would restore.
    size_t round_bytes() const;

    // The most bytes a round reads from one disk (a local disk's largest read).
    static constexpr size_t kShardReadBytes = 4 * 1024 * 1024;
    // What a client may take beyond twice a round's reading time and still have its next
    // round grow: the hand-off through the server and the scheduler's jitter.
    static constexpr std::chrono::milliseconds kRoundSlack{20};
    // The clock rounds are timed by: the steady clock. Tests that judge a pace set their
    // own (on the thread that reads, before any stream reads) and put this one back.
    static inline zendrova_io::MonoTime (*pace_clock)() = &std::chrono::steady_clock::now;

private:
    std::vector<zendrova_io::ByteStreamPtr> streams_;  // slot i; null once the disk dropped
    std::vector<zendrova_io::Bytes> carry_;            // slot i: bytes beyond the last unit
    std::vector<std::vector<uint32_t>> carry_checks_;  // slot i: check values of carry_[i]
    std::vector<zendrova_io::Bytes> ready_;            // the data shards of the stripe
    std::string bucket_;                               // volume of the shard files
    std::string path_;                                 // the part's shard file, for errors
    Erasure erasure_;
    size_t stripes_left_;
    size_t unit_;
    uint64_t bytes_left_;
    size_t ready_index_ = 0;
    size_t ready_offset_ = 0;
    std::optional<zendrova_io::IoError> failed_;  // the error of a failed stripe
    std::optional<BlockVerification> verify_;
    size_t next_stripe_ = 0;  // the next stripe's index counted from the part's start
    std::shared_ptr<zendrova_io::BudgetShare> budget_;  // null: reads are not charged
    zendrova_io::MemoryCharge reserved_;                // granted for the next round
    std::vector<bool> exact_;     // slot i: reads into the stream's buffers (read_buffer)
    size_t round_units_ = 1;      // the units per disk of the next exact read
    size_t max_round_units_ = 1;  // the most units per disk a round reads
    size_t granted_units_ = 1;    // the units per disk of the last round charged
    // When the last charged round's reads started (the epoch while none was), how long they
    // took, and the least room asked of the reader since (lower_room).
    zendrova_io::MonoTime round_started_{};
    zendrova_io::Duration round_read_{};
    size_t room_asked_ = SIZE_MAX;

    // The units of the next exact round by the pace of the last charged one, `now` (see
    // the class comment).
    size_t paced_units(zendrova_io::MonoTime now) const;
    // While the client is still taking the last charged round, lowers the reader's room to
    // what the round its pace gives needs.
    void follow_pace();

    // Checks the units of one stripe against the stored values and drops those that fail
    // (or that are not needed and not checked). Returns how many failed.
    size_t verify_stripe(std::vector<std::optional<zendrova_io::Bytes>>& shards,
                         const std::vector<std::optional<uint32_t>>& arrived_checks);
};

// Opens the shard file `path` of one part on every disk of `backends` (slot i on entry i,
// all at once) from stripe `start_stripe` to the end, and returns its reader. `length` is
// the part's byte count (its actual_size); the reader hands out the bytes from
// start_stripe x block_size on. A disk whose file cannot be opened takes no part; the
// error is dropped. Fails with StorageError::ObjectNotFound(bucket, key) when fewer than
// d files could be opened, and with the Io error of an open its caller cancelled. With `checks`
// (the part's stored values, part `part_number`), every unit is checked before use, as EcReadStream
// describes. Offsets and lengths are whole units, so a local disk serves them with O_DIRECT reads
// when the unit is a multiple of its block size.
//
// With `budget`, the reader charges its reads to it (see EcReadStream); `reserved` is what
// its first round was granted.
//
// REQUIRES (checked always): unit > 0; block_size == data_shards x unit; data_shards ==
// erasure.data_shards(); backends.size() == erasure.total_shards(). A start stripe past
// the part's last stripe gives a reader that ends at once.
zendrova_io::Task<zendrova_io::Result<std::unique_ptr<EcReadStream>, StorageError>>
open_ec_part_stream(std::vector<BackendRef> backends, std::string bucket, std::string key,
                    std::string path, uint64_t length, size_t block_size, size_t unit,
                    size_t data_shards, Erasure erasure, size_t start_stripe,
                    std::optional<PartBlockChecks> checks = std::nullopt, int32_t part_number = 0,
                    std::shared_ptr<zendrova_io::BudgetShare> budget = nullptr,
                    zendrova_io::MemoryCharge reserved = {});

// All parts of an erasure-coded version, from the part that holds the first wanted byte:
// the bytes of each part in turn, the next part's EcReadStream opened (fresh streams on
// every disk) when one ends. An empty chunk comes only after the last part, and again at
// every later read. Built by the engine's versioned GET and handed out as an owned
// ByteStream; a byte range is cut from it by a SkipTakeStream.
class MultiPartEcStream final : public zendrova_io::ByteStream {
public:
    // `parts`: the version's parts from the start part on; `start_stripe`: the first stripe
    // to read in parts[0] (every later part starts at stripe 0); unit = block_size / d.
    // `checks`: the stored check values (entries of kBlockCheckAlgorithm) of the parts that
    // have them, each of the size its part needs; a part without one reads unverified.
    // The backend handles are shared with the engine. With `budget` (a connection's
    // share), every part's reads are charged to one reader's share of it, and a part's
    // shard files are opened only once its first round was granted, together with what
    // its shard streams may hold ahead of the reads (StorageBackend::stream_read_ahead:
    // the bytes peers send ahead), which stays charged while the part is open. The
    // reader's answer begins (BudgetShare::begin) when its first bytes are handed out: its
    // head follows.
    MultiPartEcStream(std::vector<BackendRef> backends, std::string bucket, std::string key,
                      std::string data_dir, std::vector<zendrova_io::ObjectPartInfo> parts,
                      size_t block_size, size_t unit, size_t data_shards, Erasure erasure,
                      size_t start_stripe, std::vector<zendrova_io::ChecksumInfo> checks = {},
                      std::shared_ptr<zendrova_io::BudgetShare> budget = nullptr);
    // Ends its reader's share (BudgetShare::end): the room it kept goes back at once.
    ~MultiPartEcStream() override;
    MultiPartEcStream(const MultiPartEcStream&) = delete;
    MultiPartEcStream& operator=(const MultiPartEcStream&) = delete;

    // The next chunk of the object; the errors of EcReadStream::read and of advance().
    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override;

    // Makes sure a part is open: true when one is, false when no part is left. Fails with
    // IoError::FileNotFound(bucket, key + "/" + data_dir + "/part." + number) when fewer
    // than d shard files of the next part could be opened, and with the budget's errors
    // (see BudgetShare::charge) when its first round's charge fails.
    zendrova_io::Task<zendrova_io::Result<bool, zendrova_io::IoError>> advance();

private:
    std::vector<BackendRef> backends_;
    std::string bucket_;
    std::string key_;
    std::string data_dir_;
    std::vector<zendrova_io::ObjectPartInfo> parts_;
    // What the open part's shard streams may hold ahead of its reads; declared first, so
    // that it is given back only once those streams are gone.
    zendrova_io::MemoryCharge read_ahead_;
    std::unique_ptr<EcReadStream> current_;  // null between parts
    size_t part_index_ = 0;                  // the next part to open
    size_t block_size_;
    size_t unit_;
    size_t data_shards_;
    Erasure erasure_;
    size_t start_stripe_;
    std::vector<zendrova_io::ChecksumInfo> checks_;
    std::shared_ptr<zendrova_io::BudgetShare> budget_;
};

}  // namespace zendrova_storage
