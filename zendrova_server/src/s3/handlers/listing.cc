#include "s3/handlers/listing.h"

#include "s3/documents/time.h"

#include <algorithm>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_storage::ListingPage;
using zendrova_storage::ObjectInfo;
using zendrova_storage::StorageError;

std::string_view entry_name(const ListEntry& e) {
    if (const auto* o = std::get_if<ObjectInfo>(&e)) return o->name;
    return std::get<std::string>(e);
}

uint32_t effective_max_keys(std::optional<uint32_t> requested) {
    if (!requested) return 1000;
    return std::clamp<uint32_t>(*requested, 1, 1000);
}

void rollup_entries(std::vector<ObjectInfo> objects, std::string_view prefix,
                    std::string_view delimiter, std::optional<std::string>& last_prefix,
                    std::vector<ListEntry>& out) {
    for (ObjectInfo& o : objects) {
        const std::string_view name = o.name;
        if (!name.starts_with(prefix)) {
            out.emplace_back(std::move(o));
            continue;
        }
        const std::string_view rest = name.substr(prefix.size());
        const size_t at = rest.find(delimiter);
        if (at == std::string_view::npos) {
            out.emplace_back(std::move(o));
            continue;
        }
        std::string common(name.substr(0, prefix.size() + at + delimiter.size()));
        if (last_prefix == common) continue;
        last_prefix = common;
        out.emplace_back(std::move(common));
    }
}

ListPage cut_page(std::vector<ListEntry> entries, const std::optional<std::string>& start,
                  uint32_t max_keys) {
    size_t skip = 0;
    if (start) {
        while (skip < entries.size() && entry_name(entries[skip]) <= *start) ++skip;
    }
    ListPage page;
    const size_t available = entries.size() - skip;
    page.truncated = available > max_keys;
    const size_t take = std::min<size_t>(available, max_keys);
    page.entries.reserve(take);
    for (size_t i = 0; i < take; ++i) page.entries.push_back(std::move(entries[skip + i]));
    if (page.truncated && !page.entries.empty()) {
        page.next_marker = std::string(entry_name(page.entries.back()));
    }
    return page;
}

namespace {

// Names per engine call of a grouped listing: many keys may collapse into one prefix.
constexpr size_t kGroupedChunk = 1000;

// Entries after `start` collected so far.
size_t after_start(const std::vector<ListEntry>& entries, const std::optional<std::string>& start) {
    if (!start) return entries.size();
    size_t n = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (entry_name(*it) <= *start) break;
        ++n;
    }
    return n;
}

}  // namespace

Task<Result<ListPage, StorageError>> list_page(zendrova_storage::Engine& engine, std::string bucket,
                                               std::string prefix,
                                               std::optional<std::string> delimiter,
                                               std::optional<std::string> start,
                                               uint32_t max_keys) {
    // The engine lists names strictly after its marker. Starting at `start` gives the same
    // page as listing the whole prefix and skipping to `start`: of the names before it,
    // only those under the common prefix `start` itself falls under could roll up into an
    // entry, and that entry sorts at or before `start`, so cut_page skips it either way.
    // For the same reason every name under that common prefix can be passed over at
    // once: keys are UTF-8, which never holds the byte 0xFF, so the prefix followed by
    // 0xFF sorts after every one of them and before every later name.
    std::optional<std::string> marker = start;
    if (delimiter && start && start->starts_with(prefix)) {
        const size_t at = std::string_view(*start).substr(prefix.size()).find(*delimiter);
        if (at != std::string_view::npos) {
            marker = start->substr(0, prefix.size() + at + delimiter->size()) + '\xFF';
        }
    }

    std::vector<ListEntry> entries;
    std::optional<std::string> last_prefix;
    bool more = true;
    // Collect until one entry beyond the page is known, or the listing ends. The entries
    // of the page are final then: a common prefix takes only consecutive names, so one
    // that another entry follows cannot grow.
    while (more) {
        const size_t have = after_start(entries, start);
        if (have > max_keys) break;
        // Without grouping each name is one entry: ask for exactly the ones still needed
        // (the engine returns up to limit + 1). With grouping many names may make one.
        const size_t limit = delimiter ? kGroupedChunk : std::max<size_t>(max_keys - have, 1);
        Task<Result<ListingPage, StorageError>> call = engine.list(bucket, prefix, marker, limit);
        Result<ListingPage, StorageError> got = co_await std::move(call);
        if (!got) co_return unexpected(std::move(got).error());
        ListingPage chunk = std::move(got).value();
        // Undecided after a name: everything up to it is here, the rest follows it.
        more = chunk.undecided_after.has_value();
        if (more) marker = chunk.undecided_after;
        std::stable_sort(chunk.objects.begin(), chunk.objects.end(),
                         [](const ObjectInfo& a, const ObjectInfo& b) { return a.name < b.name; });
        if (delimiter) {
            rollup_entries(std::move(chunk.objects), prefix, *delimiter, last_prefix, entries);
        } else {
            for (ObjectInfo& o : chunk.objects) entries.emplace_back(std::move(o));
        }
    }
    co_return cut_page(std::move(entries), start, max_keys);
}

ListBucketObject object_to_xml(const ObjectInfo& object, const std::optional<Owner>& owner) {
    ListBucketObject out;
    out.key = object.name;
    out.last_modified = rfc3339_from_ms(object.mod_time_ms);
    out.etag = "\"" + object.etag + "\"";
    out.size = object.size;
    out.owner = owner;
    return out;
}

Owner v1_owner() { return Owner{"zendrova", "zendrova"}; }

void split_page(const std::vector<ListEntry>& entries, const std::optional<Owner>& owner,
                std::vector<ListBucketObject>& contents, std::vector<CommonPrefix>& prefixes) {
    for (const ListEntry& e : entries) {
        if (const auto* o = std::get_if<ObjectInfo>(&e)) {
            contents.push_back(object_to_xml(*o, owner));
        } else {
            prefixes.push_back(CommonPrefix{std::get<std::string>(e)});
        }
    }
}

}  // namespace zendrovad::s3
