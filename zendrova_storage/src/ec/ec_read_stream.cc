#include "zendrova_storage/ec/ec_read_stream.h"

#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zendrova_storage {

using zendrova_io::Bytes;
using zendrova_io::ByteStreamPtr;
using zendrova_io::IoError;
using zendrova_io::MemoryCharge;
using zendrova_io::PooledBuffer;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

// One disk's answer to a unit read. `stream` is null when the stream failed; `unit` is
// absent when the stream failed or ended before a full unit; `check` is the unit's check
// value when one was asked for, `ahead` the values of the carry's leading whole units (the
// next one last); `fell_back` says that the stream turned out not to read into the
// caller's buffers (it hands out chunks of its own); `cancelled` holds the error of a read
// its caller cancelled, which says nothing of the disk.
struct UnitRead {
    ByteStreamPtr stream;
    std::optional<Bytes> unit;
    Bytes carry;
    std::optional<uint32_t> check;
    std::vector<uint32_t> ahead;
    bool fell_back = false;
    std::optional<IoError> cancelled;
};

// The answer of a disk whose read failed with `error`: dropped for the rest of the part,
// its error not reported, unless the read was cancelled.
UnitRead failed_read(IoError error) {
    UnitRead r{nullptr, std::nullopt, Bytes()};
    if (error.cancelled()) r.cancelled = std::move(error);
    return r;
}

// A carry shorter than a unit (the tail of a chunk that did not end at a unit boundary)
// as a copy with a charge of its own, so that it no longer keeps the chunk it came from,
// and that chunk's charge, alive while it waits for the next stripe. Whole units stay
// views of their chunk.
Bytes own_partial(Bytes carry, size_t unit, MemoryCharge* round) {
    if (carry.empty() || carry.size() >= unit) return carry;
    Bytes copy = Bytes::copy_from(carry.span());
    if (round != nullptr) copy = charged(std::move(copy), round->take(copy.size()));
    return copy;
}

// Reads exactly `unit` bytes of one shard stream, starting with what `carry` holds from
// earlier reads; whatever the stream delivers beyond the unit comes back as the new carry.
// With `exact` and an empty carry, the stream reads `units` units into a pooled buffer of
// exactly that size (read_buffer: a local disk's O_DIRECT read); a stream that does not
// offer that falls back to its own chunks. A unit that lies whole inside one chunk (the
// carry, a fresh chunk or the exact read) is a slice of it, without a copy; only a unit
// spread over several chunks is gathered into a pooled buffer. With `round`, every chunk
// read, the exact buffer, the gathering buffer and a copied partial carry carry their
// share of it (taken beyond it if need be: the memory is already there).
Task<UnitRead> read_whole_unit(ByteStreamPtr stream, Bytes carry, size_t unit, size_t units,
                               bool exact, MemoryCharge* round) {
    if (carry.size() >= unit) {
        Bytes out = carry.slice(0, unit);
        Bytes rest = own_partial(carry.slice(unit, carry.size() - unit), unit, round);
        co_return UnitRead{std::move(stream), std::move(out), std::move(rest)};
    }
    bool fell_back = false;
    if (exact && carry.empty()) {
        const size_t want = units * unit;
        PooledBuffer into = PooledBuffer::with_capacity(want);
        MemoryCharge into_charge = round != nullptr ? round->take(want) : MemoryCharge();
        auto filled = co_await stream->read_buffer(into.spare_capacity().first(want));
        if (filled) {
            // Fewer bytes than a unit: the file ends short, and the disk is dropped.
            if (*filled < unit) co_return UnitRead{std::move(stream), std::nullopt, Bytes()};
            into.set_len(*filled);
            Bytes all = std::move(into).freeze();
            if (into_charge.bytes() > 0) all = charged(std::move(all), std::move(into_charge));
            Bytes out = all.slice(0, unit);
            Bytes rest = own_partial(all.slice(unit, all.size() - unit), unit, round);
            co_return UnitRead{std::move(stream), std::move(out), std::move(rest)};
        }
        if (filled.error().kind() != zendrova_io::IoErrorKind::Unsupported) {
            co_return failed_read(std::move(filled).error());
        }
        // Untouched by the refusal: the stream's own chunks are read below.
        if (round != nullptr) round->add(std::move(into_charge));
        fell_back = true;
    }
    PooledBuffer buf;
    MemoryCharge buf_charge;
    const auto gather_buffer = [&] {
        buf = PooledBuffer::with_capacity(unit);
        if (round != nullptr) buf_charge = round->take(unit);
    };
    if (!carry.empty()) {
        gather_buffer();
        buf.extend_from_slice(carry.span());
        carry = Bytes();
    }
    while (buf.size() < unit) {
        auto next = co_await stream->read();
        if (!next) co_return failed_read(std::move(next).error());
        Bytes chunk = std::move(next).value();
        if (chunk.empty()) break;
        if (round != nullptr) chunk = charged(std::move(chunk), round->take(chunk.size()));
        if (buf.size() == 0 && buf.capacity() == 0 && chunk.size() >= unit) {
            Bytes out = chunk.slice(0, unit);
            Bytes rest = own_partial(chunk.slice(unit, chunk.size() - unit), unit, round);
            co_return UnitRead{std::move(stream), std::move(out), std::move(rest), std::nullopt, {},
                               fell_back};
        }
        if (buf.capacity() == 0) gather_buffer();
        const size_t take = std::min(unit - buf.size(), chunk.size());
        buf.extend_from_slice(chunk.span().first(take));
        if (take < chunk.size()) carry = chunk.slice(take, chunk.size() - take);
    }
    if (buf.size() == unit) {
        Bytes whole = std::move(buf).freeze();
        if (buf_charge.bytes() > 0) whole = charged(std::move(whole), std::move(buf_charge));
        co_return UnitRead{std::move(stream),
                           std::move(whole),
                           own_partial(std::move(carry), unit, round),
                           std::nullopt,
                           {},
                           fell_back};
    }
    // Ended before a full unit: the partial bytes go back to the pool with `buf`.
    co_return UnitRead{std::move(stream), std::nullopt, std::move(carry),
                       std::nullopt,      {},           fell_back};
}

// read_whole_unit, and with `check` the unit's check value. Values are taken as soon as
// bytes arrive from the disk, for the unit and for every whole unit that the carry holds
// beyond it, so that they overlap the reads still running on the other disks instead of
// following the slowest one (a disk stream may hand out several units in one chunk).
// `ahead` holds the values of the carry's leading whole units, the next one last.
Task<UnitRead> read_unit(ByteStreamPtr stream, Bytes carry, std::vector<uint32_t> ahead,
                         size_t unit, size_t units, bool exact, bool check, MemoryCharge* round) {
    const bool from_carry = carry.size() >= unit;
    Task<UnitRead> read =
        read_whole_unit(std::move(stream), std::move(carry), unit, units, exact, round);
    UnitRead r = co_await std::move(read);
    if (!check || !r.unit) co_return r;
    if (from_carry && !ahead.empty()) {
        r.check = ahead.back();
        ahead.pop_back();
        r.ahead = std::move(ahead);
        co_return r;
    }
    r.check = block_check(r.unit->span());
    // The carry starts where the unit ended, at a unit boundary of the shard file.
    for (size_t at = 0; at + unit <= r.carry.size(); at += unit) {
        r.ahead.push_back(block_check(r.carry.span().subspan(at, unit)));
    }
    std::reverse(r.ahead.begin(), r.ahead.end());
    co_return r;
}

// The codec's own text: its failures are Io errors whose platform error carries it.
std::string codec_text(const IoError& e) {
    const zendrova_io::OsError* os = e.os_error();
    return os != nullptr ? os->message() : e.message();
}

}  // namespace

EcReadStream::EcReadStream(std::vector<ByteStreamPtr> streams, std::string bucket, std::string path,
                           Erasure erasure, size_t stripes_left, size_t unit, uint64_t bytes_left,
                           std::optional<BlockVerification> verify,
                           std::shared_ptr<zendrova_io::BudgetShare> budget, MemoryCharge reserved)
    : streams_(std::move(streams)),
      carry_(streams_.size()),
      carry_checks_(streams_.size()),
      bucket_(std::move(bucket)),
      path_(std::move(path)),
      erasure_(erasure),
      stripes_left_(stripes_left),
      unit_(unit),
      bytes_left_(bytes_left),
      verify_(std::move(verify)),
      budget_(std::move(budget)),
      reserved_(std::move(reserved)),
      exact_(streams_.size(), true) {
    ZV_ASSERT(streams_.size() == erasure_.total_shards(),
              "EcReadStream needs one shard stream slot per disk of the set");
    ZV_ASSERT(unit_ > 0, "EcReadStream needs a non-zero shard unit");
    max_round_units_ = std::max<size_t>(1, kShardReadBytes / unit_);
    round_units_ = max_round_units_;
    if (budget_ != nullptr) {
        // Rounds start at one stripe and grow; none takes more than half the connection's
        // share, so that a read's next round fits beside what its last one still holds.
        const size_t half_share =
            budget_->limits().connection_bytes / 2 / (streams_.size() * unit_);
        max_round_units_ = std::max<size_t>(1, std::min(max_round_units_, half_share));
        round_units_ = 1;
    }
    if (verify_) {
        ZV_ASSERT(verify_->disk_labels.size() == streams_.size() &&
                      verify_->first_stripe + stripes_left_ <= verify_->checks.stripes(),
                  "EcReadStream: check values must cover every slot and stripe read");
    }
}

size_t EcReadStream::verify_stripe(std::vector<std::optional<Bytes>>& shards,
                                   const std::vector<std::optional<uint32_t>>& arrived_checks) {
    const size_t d = erasure_.data_shards();
    const size_t stripe = verify_->first_stripe + next_stripe_;
    size_t failed = 0;
    size_t sound = 0;
    auto check = [&](size_t slot) {
        const uint32_t got =
            arrived_checks[slot] ? *arrived_checks[slot] : block_check(shards[slot]->span());
        if (got == verify_->checks.expected(stripe, slot)) {
            ++sound;
            return;
        }
        ZV_LOG_WARN("zendrova_storage::ec", "shard block failed its check; reading around it",
                    {{"disk", verify_->disk_labels[slot]},
                     {"bucket", bucket_},
                     {"object", verify_->key},
                     {"part", verify_->part_number},
                     {"stripe", stripe},
                     {"slot", slot}});
        shards[slot].reset();
        ++failed;
    };
    for (size_t i = 0; i < d; ++i) {
        if (shards[i]) check(i);
    }
    // Parity is checked only while the stripe still lacks sound units; what is left
    // unchecked is dropped, so no unchecked byte reaches the decoder.
    for (size_t i = d; i < shards.size(); ++i) {
        if (!shards[i]) continue;
        if (sound >= d) {
            shards[i].reset();
            continue;
        }
        check(i);
    }
    return failed;
}

size_t EcReadStream::live_disks() const {
    return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(),
                                             [](const ByteStreamPtr& s) { return s != nullptr; }));
}

size_t EcReadStream::stripe_remaining_bytes() const {
    if (ready_index_ >= ready_.size()) return 0;
    size_t total = ready_[ready_index_].size() - ready_offset_;
    for (size_t i = ready_index_ + 1; i < ready_.size(); ++i) total += ready_[i].size();
    return total;
}

size_t EcReadStream::round_bytes() const {
    const size_t d = erasure_.data_shards();
    const size_t units = std::max<size_t>(1, std::min(round_units_, stripes_left_));
    size_t want = 0;
    size_t live_data = 0;
    for (size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i] == nullptr) continue;
        if (i < d) ++live_data;
        if (carry_[i].size() >= unit_) continue;
        // An exact read of this round's units, or the buffer a unit is gathered in (the
        // chunks a stream hands out of its own are charged as they arrive).
        want += exact_[i] && carry_[i].empty() ? units * unit_ : unit_;
    }
    return want + (d - std::min(d, live_data)) * unit_;
}

size_t EcReadStream::paced_units(zendrova_io::MonoTime now) const {
    const zendrova_io::Duration limit = 2 * round_read_ + kRoundSlack;
    const zendrova_io::Duration took = now - round_started_;
    if (took <= limit) return std::min(granted_units_ * 2, max_round_units_);
    const double pace = static_cast<double>(limit.count()) / static_cast<double>(took.count());
    return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(granted_units_) * pace));
}

void EcReadStream::follow_pace() {
    if (budget_ == nullptr || round_started_ == zendrova_io::MonoTime{}) return;
    const zendrova_io::MonoTime now = pace_clock();
    if (now - round_started_ <= 2 * round_read_ + kRoundSlack) return;
    // An exact read of that many units on every disk, whatever the carries by then.
    const size_t need = paced_units(now) * unit_ * streams_.size();
    if (need >= room_asked_) return;
    room_asked_ = need;
    budget_->lower_room(need);
}

Task<Result<void, IoError>> EcReadStream::refill() {
    const size_t n = streams_.size();
    const size_t d = erasure_.data_shards();
    // The stripe handed out goes first: what this read holds no longer keeps it waiting.
    ready_.clear();
    ready_index_ = 0;
    ready_offset_ = 0;
    // What this round's reads may take is granted before any of them starts.
    MemoryCharge round = std::move(reserved_);
    if (budget_ != nullptr && round.bytes() == 0) {
        size_t want = round_bytes();
        // A new round (not one the carries serve) follows the pace of the last.
        if (want > 0 && round_started_ != zendrova_io::MonoTime{}) {
            round_units_ = paced_units(pace_clock());
            want = round_bytes();
        }
        if (want > 0 && budget_->begun() && round_units_ > granted_units_ &&
            want > budget_->kept()) {
            // A begun answer grows its rounds only into room there now; else it reads as
            // much as last time, which its kept room covers.
            if (std::optional<MemoryCharge> now = budget_->try_charge(want)) {
                round = std::move(*now);
            } else {
                round_units_ = granted_units_;
                want = round_bytes();
            }
        }
        if (round.bytes() == 0 && want > 0) {
            auto got = co_await budget_->charge(want);
            if (!got) co_return unexpected(std::move(got).error());
            round = std::move(got).value();
        }
    }
    // Only a round that was charged is one the next is measured by: a refill its carries
    // serve reads nothing new.
    const bool timed = budget_ != nullptr && round.bytes() > 0;
    if (timed) {
        granted_units_ = round_units_;
        round_started_ = pace_clock();
        room_asked_ = SIZE_MAX;
    }
    MemoryCharge* charge_to = budget_ != nullptr ? &round : nullptr;
    const size_t units = std::max<size_t>(1, std::min(round_units_, stripes_left_));
    std::vector<size_t> slots;
    std::vector<Task<UnitRead>> reads;
    for (size_t i = 0; i < n; ++i) {
        if (streams_[i] == nullptr) continue;
        slots.push_back(i);
        // Data units are checked as they arrive; parity only when needed (verify_stripe).
        reads.push_back(read_unit(std::move(streams_[i]), std::exchange(carry_[i], Bytes()),
                                  std::exchange(carry_checks_[i], {}), unit_, units, exact_[i],
                                  verify_.has_value() && i < d, charge_to));
    }
    std::vector<UnitRead> answers = co_await zendrova_io::when_all(std::move(reads));
    if (timed) round_read_ = pace_clock() - round_started_;

    // A read its caller cancelled (its client went away) ends the stream so, whatever the
    // other disks gave: the disks it left out are not unsound.
    for (UnitRead& a : answers) {
        if (a.cancelled) co_return unexpected(std::move(*a.cancelled));
    }
    std::vector<std::optional<Bytes>> shards(n);
    std::vector<std::optional<uint32_t>> checks(n);
    for (size_t k = 0; k < answers.size(); ++k) {
        const size_t i = slots[k];
        UnitRead& a = answers[k];
        if (a.fell_back) exact_[i] = false;
        if (a.unit.has_value()) {
            streams_[i] = std::move(a.stream);
            carry_[i] = std::move(a.carry);
            carry_checks_[i] = std::move(a.ahead);
            shards[i] = std::move(a.unit);
            checks[i] = a.check;
        }
        // Otherwise the disk stays dropped; its stream and carry go now.
    }
    const size_t failed = verify_ ? verify_stripe(shards, checks) : 0;
    const size_t present = static_cast<size_t>(
        std::count_if(shards.begin(), shards.end(), [](const auto& s) { return s.has_value(); }));
    if (present < d) {
        if (failed > 0) co_return unexpected(IoError::bitrot_check_failed(bucket_, path_));
        co_return unexpected(IoError::file_not_found(bucket_, path_));
    }
    std::vector<bool> restored(d);
    for (size_t i = 0; i < d; ++i) restored[i] = !shards[i].has_value();
    auto data = erasure_.decode_stripe(std::move(shards), unit_);
    if (!data) {
        co_return unexpected(IoError::invalid_argument("EC decode: " + codec_text(data.error())));
    }
    ready_ = std::move(data).value();
    if (charge_to != nullptr) {
        for (size_t i = 0; i < d && i < ready_.size(); ++i) {
            if (restored[i]) ready_[i] = charged(std::move(ready_[i]), round.take(unit_));
        }
    }
    ready_index_ = 0;
    ready_offset_ = 0;
    if (stripes_left_ > 0) --stripes_left_;
    ++next_stripe_;
    co_return Result<void, IoError>();
}

Task<Result<Bytes, IoError>> EcReadStream::read() {
    if (failed_) co_return unexpected(*failed_);
    for (;;) {
        if (bytes_left_ == 0) co_return Bytes();
        if (stripe_remaining_bytes() == 0) {
            if (stripes_left_ == 0) co_return Bytes();
            auto filled = co_await refill();
            if (!filled) {
                failed_ = filled.error();
                co_return unexpected(std::move(filled).error());
            }
            continue;
        }
        Bytes& c = ready_[ready_index_];
        const size_t size = c.size();
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(size - ready_offset_, bytes_left_));
        // A unit handed out whole leaves the ready list: the stream keeps no view of it.
        Bytes out =
            ready_offset_ == 0 && take == size ? std::move(c) : c.slice(ready_offset_, take);
        ready_offset_ += take;
        bytes_left_ -= take;
        if (ready_offset_ == size) {
            ++ready_index_;
            ready_offset_ = 0;
        }
        // At the part's end the stripe's padding goes at once.
        if (bytes_left_ == 0) ready_.clear();
        follow_pace();
        co_return out;
    }
}

Task<Result<std::unique_ptr<EcReadStream>, StorageError>> open_ec_part_stream(
    std::vector<BackendRef> backends, std::string bucket, std::string key, std::string path,
    uint64_t length, size_t block_size, size_t unit, size_t data_shards, Erasure erasure,
    size_t start_stripe, std::optional<PartBlockChecks> checks, int32_t part_number,
    std::shared_ptr<zendrova_io::BudgetShare> budget, MemoryCharge reserved) {
    ZV_ASSERT(unit > 0 && block_size == data_shards * unit,
              "open_ec_part_stream: block_size must be data_shards x a non-zero unit");
    ZV_ASSERT(data_shards == erasure.data_shards() && backends.size() == erasure.total_shards(),
              "open_ec_part_stream: the codec does not match the disks of the set");

    // Written without (length + block_size - 1) so that no length can overflow.
    const uint64_t stripes =
        std::max<uint64_t>(1, length / block_size + (length % block_size != 0 ? 1 : 0));
    const uint64_t start = std::min<uint64_t>(start_stripe, stripes);
    const uint64_t stripes_left = stripes - start;
    const uint64_t offset = start * unit;
    const uint64_t skipped = start * block_size;
    const uint64_t bytes_left = length > skipped ? length - skipped : 0;

    std::vector<Task<Result<zendrova_io::ByteStreamPtr, IoError>>> opens;
    opens.reserve(backends.size());
    for (const BackendRef& b : backends) {
        opens.push_back(b->read_file_stream(bucket, path, offset, stripes_left * unit));
    }
    auto answers = co_await zendrova_io::when_all(std::move(opens));

    if (std::optional<StorageError> cancelled = first_cancelled(answers)) {
        co_return unexpected(std::move(*cancelled));
    }
    std::vector<ByteStreamPtr> streams(answers.size());
    size_t live = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        // A disk that cannot open its file takes no part; its error is not reported.
        if (answers[i]) {
            streams[i] = std::move(answers[i]).value();
            ++live;
        }
    }
    if (live < data_shards) {
        co_return unexpected(StorageError::object_not_found(std::move(bucket), std::move(key)));
    }
    std::optional<BlockVerification> verify;
    if (checks) {
        std::vector<std::string> labels;
        labels.reserve(backends.size());
        for (const BackendRef& b : backends) labels.push_back(b->label());
        verify = BlockVerification{std::move(*checks), static_cast<size_t>(start),
                                   std::move(labels), std::move(key), part_number};
    }
    co_return std::make_unique<EcReadStream>(std::move(streams), std::move(bucket), std::move(path),
                                             erasure, static_cast<size_t>(stripes_left), unit,
                                             bytes_left, std::move(verify), std::move(budget),
                                             std::move(reserved));
}

MultiPartEcStream::MultiPartEcStream(std::vector<BackendRef> backends, std::string bucket,
                                     std::string key, std::string data_dir,
                                     std::vector<zendrova_io::ObjectPartInfo> parts,
                                     size_t block_size, size_t unit, size_t data_shards,
                                     Erasure erasure, size_t start_stripe,
                                     std::vector<zendrova_io::ChecksumInfo> checks,
                                     std::shared_ptr<zendrova_io::BudgetShare> budget)
    : backends_(std::move(backends)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      data_dir_(std::move(data_dir)),
      parts_(std::move(parts)),
      block_size_(block_size),
      unit_(unit),
      data_shards_(data_shards),
      erasure_(erasure),
      start_stripe_(start_stripe),
      checks_(std::move(checks)),
      budget_(budget != nullptr ? budget->reader() : nullptr) {}

MultiPartEcStream::~MultiPartEcStream() {
    if (budget_ != nullptr) budget_->end();
}

Task<Result<bool, IoError>> MultiPartEcStream::advance() {
    if (current_ != nullptr) co_return true;
    if (part_index_ >= parts_.size()) co_return false;
    const zendrova_io::ObjectPartInfo& part = parts_[part_index_];
    std::string path = key_ + "/" + data_dir_ + "/part." + std::to_string(part.number);
    const size_t start = part_index_ == 0 ? start_stripe_ : 0;
    // A negative size can only come from a damaged record; as the huge count it converts
    // to, the part fails on the disks' short files instead of passing as empty.
    const uint64_t length = static_cast<uint64_t>(part.actual_size);
    std::optional<PartBlockChecks> checks;
    for (const zendrova_io::ChecksumInfo& c : checks_) {
        if (c.part_number == part.number) {
            checks.emplace(c.hash, erasure_.total_shards());
            break;
        }
    }
    // The first round (one stripe) is granted before the shard files are opened: a part
    // that waits for memory holds no descriptor either. So is what the shard streams may
    // hold ahead of the reads (a peer sends that much before it is asked), kept until the
    // part's streams close.
    MemoryCharge first_round;
    if (budget_ != nullptr) {
        size_t ahead = 0;
        for (const BackendRef& b : backends_) ahead += b->stream_read_ahead();
        auto got = co_await budget_->charge(backends_.size() * unit_ + ahead);
        if (!got) co_return unexpected(std::move(got).error());
        first_round = std::move(got).value();
        read_ahead_ = first_round.take(ahead);
    }
    auto opened = co_await open_ec_part_stream(
        backends_, bucket_, key_, path, length, block_size_, unit_, data_shards_, erasure_, start,
        std::move(checks), part.number, budget_, std::move(first_round));
    if (!opened) {
        read_ahead_.release();
        if (const IoError* io = opened.error().io_error()) co_return unexpected(*io);
        co_return unexpected(IoError::file_not_found(bucket_, std::move(path)));
    }
    current_ = std::move(opened).value();
    ++part_index_;
    co_return true;
}

Task<Result<Bytes, IoError>> MultiPartEcStream::read() {
    for (;;) {
        if (current_ == nullptr) {
            auto open = co_await advance();
            if (!open) co_return unexpected(std::move(open).error());
            if (!open.value()) {
                // Read to its end: the room it kept is no longer needed.
                if (budget_ != nullptr) budget_->end();
                co_return Bytes();
            }
        }
        auto chunk = co_await current_->read();
        if (!chunk) co_return unexpected(std::move(chunk).error());
        if (!chunk->empty()) {
            // Its first bytes go to the caller, and the answer's head with them.
            if (budget_ != nullptr && !budget_->begun()) budget_->begin();
            co_return std::move(chunk).value();
        }
        // The part is done: its shard streams close before the next part opens.
        current_.reset();
        read_ahead_.release();
    }
}

}  // namespace zendrova_storage
