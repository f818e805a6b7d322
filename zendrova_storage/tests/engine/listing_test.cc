// The listing merges: the vote within one erasure set and the merge across sets,
// including pages cut by the per-disk limit.

#include "engine/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage {
namespace {

using zendrova_io::FileInfo;
using zendrova_io::WalkEntry;

// A disk's newest version of a name, reduced to what the vote looks at.
struct V {
    // The tests fill these fields by position, so their order matters: V{"e1", 100, "va"} sets
    // etag, time and version and leaves size 10, not deleted, index 1. Reordering the fields would
    // change or break those initialisers.
    std::string etag = "e1";
    uint64_t mod_time_ms = 100;
    std::string version_id = "null";
    int64_t size = 10;
    bool deleted = false;
    uint8_t erasure_index = 1;  // differs per disk without making records disagree
};

// Expands a V into the record a walk entry carries. The etag goes into the metadata map, not a
// field of its own, and the volume is fixed at "b" whatever bucket a test passes to the merge.
FileInfo record(const std::string& name, const V& v) {
    FileInfo fi;
    fi.volume = "b";
    fi.name = name;
    fi.version_id = v.version_id;
    fi.mod_time_ms = v.mod_time_ms;
    fi.size = v.size;
    fi.deleted = v.deleted;
    fi.erasure.index = v.erasure_index;
    fi.metadata["etag"] = v.etag;
    return fi;
}

using Disk = std::vector<std::pair<std::string, V>>;

// Makes one walk per disk, including disks with no names, because the number of walks is the
// number of disks that answered. An empty walk is an answer with nothing in it, not a failed disk.
std::vector<std::vector<WalkEntry>> walks(const std::vector<Disk>& disks) {
    std::vector<std::vector<WalkEntry>> out;
    for (const Disk& d : disks) {
        auto& w = out.emplace_back();
        // Entries keep the order the case wrote them in, with no sorting here, so a case can
        // present a disk that yields "a/b" before "a-c".
        for (const auto& [name, v] : d) w.emplace_back(name, record(name, v));
    }
    return out;
}

// "name@version_id" of every listed entry, in order.
std::vector<std::string> listed(const ListingPage& page) {
    std::vector<std::string> out;
    for (const ObjectInfo& o : page.objects) out.push_back(o.name + "@" + o.version_id);
    return out;
}

TEST(MergeWithinSetTest, Votes) {
    const V a{"e1", 100, "va"};
    const V b{"e2", 200, "vb"};
    V a_other_index = a;
    a_other_index.erasure_index = 3;
    // Has the latest time of the three records. Where two disks report it for "x" and one still
    // reports a, it wins the vote by two to one and "x" is left out; the listing does not fall
    // back to "va".
    const V marker{"", 300, "vm", 0, true};
    const struct {
        const char* name;
        std::vector<Disk> disks;
        // How many disks must report the same record for a name to count. With quorum 2, four
        // disks that give four different records for "x" list nothing, although each of them has
        // the name.
        size_t quorum;
        // The per-disk cap the walks were made under; nullopt means they are complete. A walk as
        // long as the cap counts as cut, since more names may follow, while a shorter one is
        // complete: with cap 3, walks of one and two names defer nothing.
        std::optional<size_t> limit;
        // Names are expected in byte order: '-' is 0x2d and '/' is 0x2f, so "a-c" comes before
        // "a/b" even when one disk walked them the other way round.
        std::vector<std::string> expected;
        // The last name the page could decide, from which the next page resumes; an empty
        // initialiser means nullopt, nothing deferred. Walks ending at "b", "c" and "b" under a
        // cap of 2 give "b".
        std::optional<std::string> undecided_after;
    } cases[] = {
        {"empty", {{}, {}, {}}, 2, std::nullopt, {}, std::nullopt},
        {"one report of three is too few", {{{"x", a}}, {}, {}}, 2, std::nullopt, {}, {}},
        {"two agreeing of three", {{{"x", a}}, {}, {{"x", a}}}, 2, std::nullopt, {"x@va"}, {}},
        {"two against one", {{{"x", b}}, {{"x", a}}, {{"x", b}}}, 2, std::nullopt, {"x@vb"}, {}},
        {"groups of one in a set of four",
         {{{"x", a}}, {{"x", b}}, {{"x", marker}}, {{"x", V{"e9", 9, "v9"}}}},
         2,
         std::nullopt,
         {},
         {}},
        {"agreed delete marker hides the name",
         {{{"x", marker}, {"y", a}}, {{"x", marker}, {"y", a}}, {{"x", a}, {"y", a}}},
         2,
         std::nullopt,
         {"y@va"},
         {}},
        {"erasure index does not split the vote",
         {{{"x", a}}, {{"x", a_other_index}}, {}},
         2,
         std::nullopt,
         {"x@va"},
         {}},
        {"bytewise order of recursive names",
         {{{"a", a}, {"a-c", a}, {"a/b", a}}, {{"a", a}, {"a-c", a}, {"a/b", a}}},
         1,
         std::nullopt,
         {"a@va", "a-c@va", "a/b@va"},
         {}},
        {"a disk walking directories first",
         {{{"a", a}, {"a/b", a}, {"a-c", a}}, {{"a", a}, {"a-c", a}, {"a/b", a}}},
         2,
         std::nullopt,
         {"a@va", "a-c@va", "a/b@va"},
         {}},
        {"a prefix sorts before its extensions",
         {{{"ab", a}, {"ab\xff", a}}, {{"ab", a}}},
         1,
         std::nullopt,
         {"ab@va", "ab\xff@va"},
         {}},
        // Disk 1 misses "b"; its cut at "c" says nothing past "c", the others' cuts nothing
        // past "b": only names up to "b" are decided, and "c" waits for the next page.
        {"cut disks defer names past the smallest last name",
         {{{"a", a}, {"b", a}}, {{"a", a}, {"c", a}}, {{"a", a}, {"b", a}}},
         2,
         2,
         {"a@va", "b@va"},
         std::string("b")},
        {"a cut disk with an empty walk decides nothing",
         {{}, {{"a", a}}},
         1,
         0,
         {},
         std::string("")},
        {"lists shorter than the limit are complete",
         {{{"a", a}}, {{"a", a}, {"b", a}}},
         1,
         3,
         {"a@va", "b@va"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = merge_within_set(walks(c.disks), c.quorum, "b", c.limit);
        // The assertion leaves the test at the first failed merge, so the dereferences below are
        // never reached without a page; later cases then do not run.
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_EQ(listed(*page), c.expected);
        EXPECT_EQ(page->undecided_after, c.undecided_after);
        for (const ObjectInfo& o : page->objects) EXPECT_EQ(o.bucket, "b");
    }
}

TEST(MergeWithinSetTest, TooFewDisksAnsweredIsAnError) {
    // One walk against a quorum of 2: no name could gather enough votes, so the merge must report
    // an error, not an empty page that would look like an empty bucket.
    auto page = merge_within_set(walks({{{"x", V{}}}}), 2, "photos", std::nullopt);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().kind(), StorageErrorKind::InsufficientOnlineDrives);
    // The text is compared in full, so rewording the message means changing it here too. "photos"
    // comes from the bucket argument, as the record itself says "b".
    EXPECT_EQ(page.error().message(),
              "insufficient online drives for photos/: 1 disks answered the walk, below the "
              "listing quorum of 2");
}

// The merge cases use the version as a label for the source set ("s0", "s1"), so the name@version
// strings show which set's entry won.
ObjectInfo info(const std::string& name, uint64_t mod_time_ms, const std::string& version) {
    ObjectInfo o;
    o.bucket = "b";
    o.name = name;
    o.mod_time_ms = mod_time_ms;
    o.version_id = version;
    return o;
}

TEST(MergeAcrossSetsTest, OneEntryPerName) {
    const struct {
        const char* name;
        // Position in this vector is the set's rank and settles ties: two entries for "x" at time
        // 7 give "x@s0".
        std::vector<ListingPage> sets;
        std::vector<std::string> expected;
        // The smallest cut among the sets bounds the merged page. With cuts at "c" and "e" the
        // bound is "c": "d" is held back although its own set was complete, while "c" itself is
        // decided, and time 9 from the third set beats time 1 from the first.
        std::optional<std::string> undecided_after;
    } cases[] = {
        {"no sets", {}, {}, {}},
        {"later time wins", {{{info("x", 5, "s0")}}, {{info("x", 7, "s1")}}}, {"x@s1"}, {}},
        {"equal times keep the lowest set",
         {{{info("x", 7, "s0")}}, {{info("x", 7, "s1")}}},
         {"x@s0"},
         {}},
        {"older later set", {{{info("x", 9, "s0")}}, {{info("x", 7, "s1")}}, {}}, {"x@s0"}, {}},
        {"interleaved",
         {{{info("a", 1, "s0"), info("c", 1, "s0")}},
          {{info("a-c", 1, "s1"), info("a/b", 1, "s1"), info("d", 1, "s1")}}},
         {"a@s0", "a-c@s1", "a/b@s1", "c@s0", "d@s1"},
         {}},
        {"a cut set holds back later names of every set",
         {{{info("a", 1, "s0"), info("c", 1, "s0")}, std::string("c")},
          {{info("b", 1, "s1"), info("d", 1, "s1")}},
          {{info("c", 9, "s2")}, std::string("e")}},
         {"a@s0", "b@s1", "c@s2"},
         std::string("c")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListingPage merged = merge_across_sets(c.sets);
        EXPECT_EQ(listed(merged), c.expected);
        EXPECT_EQ(merged.undecided_after, c.undecided_after);
    }
}

// A bucket spread over two sets of three disks, where some disks miss names and some
// names end in delete markers. Paging through it with any per-disk limit, each page
// resuming after the previous one's undecided name, lists exactly what one unlimited
// listing lists.
TEST(ListingPagesTest, PagingWithAnyLimitListsEveryNameOnce) {
    using Bucket = std::vector<std::map<std::string, V>>;  // one key map per disk
    const V live{"e1", 100, "v1"};
    const V newer{"e2", 200, "v2"};
    const V gone{"", 300, "vd", 0, true};
    std::vector<Bucket> sets(2, Bucket(3));
    const char* names0[] = {"a", "a-c", "a/b", "b", "c", "d", "e", "f"};
    for (const char* n : names0) {
        for (auto& disk : sets[0]) disk[n] = live;
    }
    sets[0][1].erase("b");  // one disk short: still listed
    sets[0][0].erase("c");
    // Only one disk of this set still reports "c", below the quorum, so the "c@v1" expected
    // further down comes from the second set.
    sets[0][1].erase("c");  // two disks short: not listed
    // The second set has no "d", so this name is missing from the expected listing altogether.
    for (auto& disk : sets[0]) disk["d"] = gone;
    const char* names1[] = {"a", "bb", "c", "e", "g", "h"};
    for (const char* n : names1) {
        for (auto& disk : sets[1]) disk[n] = live;
    }
    for (auto& disk : sets[1]) disk["e"] = newer;  // newer than set 0's "e"
    sets[1][2].erase("g");

    // Plays one listing request: walks each disk from just past `after`, votes within each set,
    // then merges the sets. upper_bound skips the resume name itself, which the previous page
    // already decided.
    auto list_page = [&](const std::optional<std::string>& after, std::optional<size_t> limit) {
        std::vector<ListingPage> pages;
        for (const Bucket& set : sets) {
            std::vector<std::vector<WalkEntry>> ws;
            for (const auto& disk : set) {
                auto& w = ws.emplace_back();
                for (auto it = after ? disk.upper_bound(*after) : disk.begin(); it != disk.end();
                     ++it) {
                    // A disk with exactly `limit` names left stops at the same length as one with
                    // more, so the merge treats it as cut and a further page may be needed to find
                    // the end.
                    if (limit && w.size() == *limit) break;
                    w.emplace_back(it->first, record(it->first, it->second));
                }
            }
            auto page = merge_within_set(std::move(ws), listing_quorum(set.size()), "b", limit);
            // An ASSERT cannot be used in a lambda that returns a value, so a failed merge is
            // recorded here and an empty page stands in below, avoiding a dereference of the
            // error.
            EXPECT_TRUE(page.has_value());
            pages.push_back(page ? *page : ListingPage{});
        }
        return merge_across_sets(std::move(pages));
    };

    const ListingPage whole = list_page(std::nullopt, std::nullopt);
    // The reference must itself be complete, or the paged results would be compared with a partial
    // listing.
    ASSERT_FALSE(whole.undecided_after.has_value());
    EXPECT_EQ(listed(whole), (std::vector<std::string>{"a@v1", "a-c@v1", "a/b@v1", "b@v1", "bb@v1",
                                                       "c@v1", "e@v2", "f@v1", "g@v1", "h@v1"}));
    for (size_t limit = 1; limit <= 6; ++limit) {
        SCOPED_TRACE(limit);
        std::vector<std::string> got;
        std::optional<std::string> after;
        // The cap stops a listing that does not end. Limit 1 needs twelve rounds: one for each of
        // the eleven distinct names, then one where the walks are empty and nothing is deferred.
        for (int round = 0; round < 50; ++round) {
            ListingPage page = list_page(after, limit);
            for (const std::string& n : listed(page)) got.push_back(n);
            // The end is told by the missing resume name, not by an empty page. With limit 1, the
            // page after "c" sees only the delete marker "d" in the first set and "e" in the
            // second: it lists nothing, yet resumes after "d".
            if (!page.undecided_after) break;
            // The resume name must strictly grow; a repeated one would fetch the same page again.
            ASSERT_TRUE(!after || *page.undecided_after > *after) << "no progress";
            after = page.undecided_after;
        }
        // Comparing the joined pages as a sequence catches a name that is skipped, repeated at a
        // page boundary, out of order or taken from the wrong version.
        EXPECT_EQ(got, listed(whole));
    }
}

}  // namespace
}  // namespace zendrova_storage
