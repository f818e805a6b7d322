#include "engine/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::Result;
using zendrova_io::WalkEntry;

namespace {

// What the disks of a set must agree on for a name to be listed: the newest version as a
// client sees it. Parts, erasure index and inline data may differ between disks.
auto vote_fileinfo(const FileInfo& fi) {
    auto etag = fi.metadata.find("etag");
    return std::make_tuple(
        etag != fi.metadata.end() ? std::string_view(etag->second) : std::string_view(),
        fi.mod_time_ms, std::string_view(fi.version_id), fi.size, fi.deleted);
}

bool strictly_ascending(const std::vector<WalkEntry>& walk) {
    for (size_t i = 1; i < walk.size(); ++i) {
        if (!(walk[i - 1].first < walk[i].first)) return false;
    }
    return true;
}

// The single-pass merge below needs every list strictly ascending; a list in any other
// order would make names seen out of turn drop below the quorum.
void put_in_name_order(std::vector<WalkEntry>& walk) {
    if (strictly_ascending(walk)) return;
    std::stable_sort(walk.begin(), walk.end(),
                     [](const WalkEntry& a, const WalkEntry& b) { return a.first < b.first; });
    auto last = std::unique(walk.begin(), walk.end(), [](const WalkEntry& a, const WalkEntry& b) {
        return a.first == b.first;
    });
    walk.erase(last, walk.end());
}

// The smaller of two horizons, absent standing for "no horizon".
void lower_horizon(std::optional<std::string>& horizon, const std::string& name) {
    if (!horizon || name < *horizon) horizon = name;
}

}  // namespace

Result<ListingPage, StorageError> merge_within_set(std::vector<std::vector<WalkEntry>> walks,
                                                   size_t quorum, std::string_view bucket,
                                                   std::optional<size_t> limit) {
    if (walks.size() < quorum) {
        return zendrova_io::unexpected(StorageError::insufficient_online_drives(
            std::string(bucket), "",
            fmt::format("{} disks answered the walk, below the listing quorum of {}", walks.size(),
                        quorum)));
    }

    ListingPage page;
    for (std::vector<WalkEntry>& walk : walks) {
        // A walk that used up its limit knows nothing past its last name.
        bool cut = limit && walk.size() >= *limit;
        put_in_name_order(walk);
        if (cut)
            lower_horizon(page.undecided_after, walk.empty() ? std::string() : walk.back().first);
    }

    std::vector<size_t> cursor(walks.size(), 0);
    std::vector<const FileInfo*> reported;
    std::vector<std::pair<const FileInfo*, size_t>> groups;  // first record, member count
    reported.reserve(walks.size());
    groups.reserve(walks.size());
    while (true) {
        const std::string* smallest = nullptr;
        for (size_t i = 0; i < walks.size(); ++i) {
            if (cursor[i] == walks[i].size()) continue;
            const std::string& name = walks[i][cursor[i]].first;
            if (smallest == nullptr || name < *smallest) smallest = &name;
        }
        if (smallest == nullptr) break;
        // Every list is ascending: nothing after this name is decided either.
        if (page.undecided_after && *smallest > *page.undecided_after) break;

        const std::string name = *smallest;
        reported.clear();
        for (size_t i = 0; i < walks.size(); ++i) {
            if (cursor[i] == walks[i].size() || walks[i][cursor[i]].first != name) continue;
            reported.push_back(&walks[i][cursor[i]].second);
            ++cursor[i];
        }
        if (reported.size() < quorum) continue;

        groups.clear();
        for (const FileInfo* fi : reported) {
            auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
                return vote_fileinfo(*g.first) == vote_fileinfo(*fi);
            });
            if (same != groups.end()) {
                ++same->second;
            } else {
                groups.emplace_back(fi, 1);
            }
        }
        const FileInfo* winner = nullptr;
        size_t best = 0;
        for (const auto& [fi, count] : groups) {
            if (count >= quorum && count > best) {
                winner = fi;
                best = count;
            }
        }
        if (winner == nullptr || winner->deleted) continue;

        ObjectInfo info = to_object_info(bucket, *winner);
        // The walk's key names the entry; the record's own copy of it may be unset.
        info.name = name;
        page.objects.push_back(std::move(info));
    }
    return page;
}

ListingPage merge_across_sets(std::vector<ListingPage> sets) {
    ListingPage merged;
    for (const ListingPage& set : sets) {
        if (set.undecided_after) lower_horizon(merged.undecided_after, *set.undecided_after);
    }

    std::vector<size_t> cursor(sets.size(), 0);
    while (true) {
        const std::string* smallest = nullptr;
        for (size_t s = 0; s < sets.size(); ++s) {
            if (cursor[s] == sets[s].objects.size()) continue;
            const std::string& name = sets[s].objects[cursor[s]].name;
            if (smallest == nullptr || name < *smallest) smallest = &name;
        }
        if (smallest == nullptr) break;
        // A set that stopped early may still hold a later version of any name past its
        // horizon: such names wait for the next page.
        if (merged.undecided_after && *smallest > *merged.undecided_after) break;

        const std::string name = *smallest;
        ObjectInfo* candidate = nullptr;
        for (size_t s = 0; s < sets.size(); ++s) {
            if (cursor[s] == sets[s].objects.size()) continue;
            ObjectInfo& entry = sets[s].objects[cursor[s]];
            if (entry.name != name) continue;
            if (candidate == nullptr || entry.mod_time_ms > candidate->mod_time_ms) {
                candidate = &entry;
            }
            ++cursor[s];
        }
        merged.objects.push_back(std::move(*candidate));
    }
    return merged;
}

}  // namespace zendrova_storage
