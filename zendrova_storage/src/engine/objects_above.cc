#include "engine/objects_above.h"

#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace zendrova_storage {

using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;

std::string record_path(std::string_view key) {
    constexpr std::string_view kRecord = "/obj.meta";
    std::string out;
    out.reserve(key.size() + kRecord.size());
    out.append(key);
    out.append(kRecord);
    return out;
}

namespace {

// Where the keys above `key` end: the positions of its "/", outermost first.
std::vector<size_t> ends_above(std::string_view key) {
    std::vector<size_t> ends;
    for (size_t slash = key.find('/'); slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
        ends.push_back(slash);
    }
    return ends;
}

// The length of what `a` and `b` start with alike.
size_t common_start(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    return static_cast<size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()).first -
        a.begin());
}

// The walk of `disk` above the keys `order` names (indices into `*keys`, in key order),
// one key after the other (see the top of objects_above.h).
Task<RecordsAbove> walk_above(BackendRef disk, std::string bucket,
                              const std::vector<std::string>* keys, std::vector<size_t> order) {
    RecordsAbove out;
    // What the walk of the key before found: the ends of its keys above with a record, and
    // the end of a directory it found missing (nothing lies below it).
    std::string_view before;
    std::vector<size_t> before_records;
    std::optional<size_t> before_stop;
    for (size_t i : order) {
        const std::string_view key = (*keys)[i];
        const std::vector<size_t> ends = ends_above(key);
        // A key above both ends at a "/" of both, within what they start with alike.
        const size_t same = common_start(before, key);
        std::vector<size_t> records;
        for (size_t e : before_records) {
            if (e < same) records.push_back(e);
        }
        std::optional<size_t> stop;
        size_t level =
            static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), same) - ends.begin());
        if (before_stop && *before_stop < same) {
            stop = before_stop;
            level = ends.size();
        }
        while (level < ends.size()) {
            const size_t last = std::min(level + kLookWindow, ends.size()) - 1;
            // Unless the window reaches the key, the directory of its deepest level says
            // whether anything lies below it.
            const bool deeper = last + 1 < ends.size();
            std::vector<Task<Result<void, IoError>>> asks;
            asks.reserve(last - level + 2);
            for (size_t l = level; l <= last; ++l) {
                asks.push_back(disk->check_file(bucket, record_path(key.substr(0, ends[l]))));
            }
            if (deeper) {
                asks.push_back(disk->check_file(bucket, std::string(key.substr(0, ends[last]))));
            }
            Task<std::vector<Result<void, IoError>>> all = zendrova_io::when_all(std::move(asks));
            const std::vector<Result<void, IoError>> shown = co_await std::move(all);
            for (size_t l = level; l <= last; ++l) {
                if (shown[l - level].has_value()) records.push_back(ends[l]);
            }
            if (deeper && !shown.back().has_value()) {
                stop = ends[last];
                break;
            }
            level = last + 1;
        }
        for (size_t e : records) out.emplace_back(i, e);
        before = key;
        before_records = std::move(records);
        before_stop = stop;
    }
    co_return out;
}

}  // namespace

size_t look_walks_per_disk(size_t keys) {
    // One descriptor of the batch's is left for the probe of the volume beside the look.
    const size_t most =
        std::max<size_t>(1, (zendrova_io::delete_batch_descriptors() - 1) / kLookCallsPerDisk);
    return std::clamp<size_t>((keys + kLookKeysPerWalk - 1) / kLookKeysPerWalk, 1, most);
}

Task<RecordsAbove> records_above_on_disk(BackendRef disk, std::string bucket,
                                         const std::vector<std::string>* keys) {
    std::vector<size_t> order;
    for (size_t i = 0; i < keys->size(); ++i) {
        if ((*keys)[i].find('/') != std::string::npos) order.push_back(i);
    }
    // In key order, a key shares with any key before it no more above it than with the one
    // right before: that one's walk tells what they share.
    std::sort(order.begin(), order.end(),
              [keys](size_t a, size_t b) { return (*keys)[a] < (*keys)[b]; });
    // Runs of neighbouring keys walked at once, each one key after the other: a disk's
    // calls wait on it (or on its node) one after the other only within a run.
    const size_t walks = look_walks_per_disk(order.size());
    std::vector<Task<RecordsAbove>> runs;
    runs.reserve(walks);
    for (size_t w = 0; w < walks; ++w) {
        const auto from = static_cast<ptrdiff_t>(order.size() * w / walks);
        const auto to = static_cast<ptrdiff_t>(order.size() * (w + 1) / walks);
        runs.push_back(walk_above(disk, bucket, keys,
                                  std::vector<size_t>(order.begin() + from, order.begin() + to)));
    }
    Task<std::vector<RecordsAbove>> all = zendrova_io::when_all(std::move(runs));
    std::vector<RecordsAbove> found = co_await std::move(all);
    RecordsAbove out;
    for (RecordsAbove& run : found) out.insert(out.end(), run.begin(), run.end());
    co_return out;
}

Task<std::vector<Result<bool, StorageError>>> objects_above_read(
    std::vector<BackendRef> disks, std::string bucket, const std::vector<std::string>* keys) {
    std::vector<Result<bool, StorageError>> out(keys->size(), Result<bool, StorageError>(false));
    if (std::none_of(keys->begin(), keys->end(),
                     [](const std::string& k) { return k.find('/') != std::string::npos; })) {
        co_return out;
    }
    std::vector<Task<RecordsAbove>> walks;
    walks.reserve(disks.size());
    for (const BackendRef& d : disks) walks.push_back(records_above_on_disk(d, bucket, keys));
    Task<std::vector<RecordsAbove>> all = zendrova_io::when_all(std::move(walks));
    const std::vector<RecordsAbove> shown = co_await std::move(all);

    // Each key above that some disk showed, once, with the keys below it.
    std::map<std::string_view, std::vector<size_t>> above;
    for (const RecordsAbove& disk : shown) {
        for (const auto& [i, end] : disk) {
            std::vector<size_t>& below = above[std::string_view((*keys)[i]).substr(0, end)];
            if (std::find(below.begin(), below.end(), i) == below.end()) below.push_back(i);
        }
    }
    std::vector<bool> reads(keys->size(), false);
    std::vector<std::optional<StorageError>> untold(keys->size());
    for (const auto& [key_above, below] : above) {
        if (std::all_of(below.begin(), below.end(), [&](size_t i) { return reads[i]; })) continue;
        Task<Result<bool, StorageError>> elect =
            version_reads(disks, bucket, std::string(key_above));
        Result<bool, StorageError> r = co_await std::move(elect);
        for (size_t i : below) {
            if (r && *r) {
                reads[i] = true;
            } else if (!r && !untold[i]) {
                untold[i] = r.error();
            }
        }
    }
    for (size_t i = 0; i < keys->size(); ++i) {
        if (reads[i]) {
            out[i] = true;
        } else if (untold[i]) {
            out[i] = zendrova_io::unexpected(std::move(*untold[i]));
        }
    }
    co_return out;
}

}  // namespace zendrova_storage
