// The place of a key: a commit into a bucket volume never nests an object inside another
// or encloses one, also when commits of related keys race on one disk, from one runtime
// thread or from several (each with its own backend of the disk).

#include "local_fs/place.h"

#include "test_support.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <barrier>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zendrova_io::testing {
namespace {

// Every entry below `dir` (relative, directories with a trailing "/") with the content of
// each file: what a refused commit must leave as it was.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_directory()) {
            out[rel + "/"] = "";
        } else {
            out[rel] = slurp(it->path().string());
        }
    }
    return out;
}

using PlaceTest = BucketTest;

// A commit, and a metadata write, that would nest one object inside another is refused
// with FileAlreadyExists naming the object in the way, and leaves the bucket as it was.
TEST_F(PlaceTest, AKeyAboveOrBelowAnObjectIsRefusedAndChangesNothing) {
    ASSERT_TRUE(commit("p", make_version(kV1, 1000, kD1)).has_value());
    ASSERT_TRUE(commit("x/y/z", make_version(kV1, 1000, "", "deep")).has_value());
    // A key whose directory was made by an earlier, refused writer is still refused.
    const struct {
        const char* key;
        const char* in_the_way;
    } cases[] = {
        {"p/c", "p"}, {"p/c/d", "p"}, {"x", "x/y/z"}, {"x/y", "x/y/z"}, {"x/y/z/w", "x/y/z"},
    };
    const auto before = tree(obj(""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        for (const bool erasure_coded : {false, true}) {
            SCOPED_TRACE(erasure_coded ? "erasure-coded" : "inline");
            FileInfo fi = erasure_coded ? make_version(kV2, 2000, kD2)
                                        : make_version(kV2, 2000, "", "inline");
            auto r = commit(c.key, fi, "up-" + std::string(erasure_coded ? "ec" : "in"));
            ASSERT_FALSE(r.has_value()) << "committed below or above an object";
            EXPECT_EQ(r.error().kind(), IoErrorKind::FileAlreadyExists);
            EXPECT_EQ(r.error(), IoError::file_already_exists("b", c.in_the_way));
            EXPECT_EQ(tree(obj("")), before);
        }
        auto written = run(disk().write_metadata("", "b", c.key, make_version(kV3, 3000)));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), IoError::file_already_exists("b", c.in_the_way));
        auto updated =
            run(disk().update_metadata("b", c.key, make_version(kV3, 3000), UpdateOptions{}));
        ASSERT_FALSE(updated.has_value());
        EXPECT_EQ(updated.error().kind(), IoErrorKind::FileAlreadyExists);
        EXPECT_EQ(tree(obj("")), before);
    }
    // The objects themselves take new versions as before.
    EXPECT_TRUE(commit("p", make_version(kV2, 2000, kD2), "up-2").has_value());
    EXPECT_TRUE(commit("x/y/z", make_version(kV2, 2000, "", "again")).has_value());
    EXPECT_TRUE(run(disk().write_metadata("", "b", "p", make_version(kV3, 3000))).has_value());
}

// What is really there decides, not the shape of the names: directories that hold no
// object's metadata (a data directory left by a crash, an empty directory) do not make a
// key an enclosing one, dot-files and UUID-like names are ordinary keys, and siblings
// sharing a text prefix are unrelated. System volumes are not checked at all.
TEST_F(PlaceTest, OnlyObjectsOnDiskTakeAPlace) {
    // Left by a crash: shard files in a data directory, no "obj.meta" anywhere.
    spit(obj("crashed/") + kD1 + "/part.1", "orphan");
    spit(obj("deep/sub/") + kD2 + "/part.1", "orphan");
    fs::create_directories(obj("empty/dir"));
    for (const char* key : {"crashed", "deep", "empty", "a", "ab", "a-b", "a.b", ".env"}) {
        SCOPED_TRACE(key);
        auto r = commit(key, make_version(kV1, 1000, "", "v"));
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    const std::string uuid_key = std::string("u/") + kV2;
    ASSERT_TRUE(commit(uuid_key, make_version(kV1, 1000, "", "v")).has_value());
    auto above_uuid = commit("u", make_version(kV1, 1000, "", "v"));
    ASSERT_FALSE(above_uuid.has_value());
    EXPECT_EQ(above_uuid.error(), IoError::file_already_exists("b", uuid_key));

    ASSERT_TRUE(run(disk().rename_data(kStaging, "s1", make_version(kV1, 1000, "", "v"),
                                       ".zendrova.sys", "cfg", {}))
                    .has_value());
    ASSERT_TRUE(run(disk().rename_data(kStaging, "s2", make_version(kV1, 1000, "", "v"),
                                       ".zendrova.sys", "cfg/inner", {}))
                    .has_value());
    EXPECT_TRUE(fs::exists(at(".zendrova.sys/cfg/inner/obj.meta")));
}

// The outcome of two commits that raced.
struct Duel {
    bool upper = false;
    bool lower = false;
    std::optional<IoError> refusal;
};

// Commits b/<upper> and b/<lower> at once; `lower_first` starts the lower key's commit
// first, so that either may get there first.
Task<Duel> commit_both(LocalFsBackend* disk, std::string upper, std::string lower, int round,
                       bool lower_first) {
    const std::string tag = std::to_string(round);
    Task<Result<RenameDataResp, IoError>> a = disk->rename_data(
        kStaging, "u-" + tag, make_version(kV1, 1000, "", "upper"), "b", upper, {});
    Task<Result<RenameDataResp, IoError>> b = disk->rename_data(
        kStaging, "l-" + tag, make_version(kV2, 1000, "", "lower"), "b", lower, {});
    Result<RenameDataResp, IoError> ra{RenameDataResp{}};
    Result<RenameDataResp, IoError> rb{RenameDataResp{}};
    if (lower_first) {
        std::tie(rb, ra) = co_await when_all(std::move(b), std::move(a));
    } else {
        std::tie(ra, rb) = co_await when_all(std::move(a), std::move(b));
    }
    Duel d{ra.has_value(), rb.has_value(), std::nullopt};
    if (!ra) d.refusal = ra.error();
    if (!rb) d.refusal = rb.error();
    co_return d;
}

// Checks one raced round on the disk: exactly one of the keys holds an object (the
// place was free, so the first commit to take it wins), the other was refused as taken.
void expect_one_winner(const std::string& bucket_dir, const std::string& upper,
                       const std::string& lower, const Duel& d) {
    EXPECT_NE(d.upper, d.lower) << "both or neither of " << upper << " and " << lower;
    ASSERT_TRUE(d.refusal.has_value());
    EXPECT_EQ(d.refusal->kind(), IoErrorKind::FileAlreadyExists) << d.refusal->message();
    EXPECT_EQ(fs::exists(bucket_dir + "/" + upper + "/obj.meta"), d.upper);
    EXPECT_EQ(fs::exists(bucket_dir + "/" + lower + "/obj.meta"), d.lower);
}

TEST_F(PlaceTest, RacingCommitsOfRelatedKeysNeverBothLand) {
    const std::pair<const char*, const char*> pairs[] = {{"p", "p/c"}, {"p", "p/c/d"}};
    for (int round = 0; round < 100; ++round) {
        const auto& [upper, lower] = pairs[round % 2];
        SCOPED_TRACE("round " + std::to_string(round) + ": " + upper + " and " + lower);
        Duel d = run(commit_both(&disk(), upper, lower, round, round % 4 < 2));
        expect_one_winner(obj(""), upper, lower, d);
        fs::remove_all(obj("p"));
    }
}

// Every runtime thread has its own backend of the disk: the exclusion must hold across
// them. Two threads commit the two keys of each round at once.
TEST_F(PlaceTest, RacingCommitsFromTwoThreadsNeverBothLand) {
    constexpr int kRounds = 100;
    std::barrier sync(3);
    std::vector<bool> landed[2] = {std::vector<bool>(kRounds), std::vector<bool>(kRounds)};
    std::vector<std::optional<IoError>> errors[2] = {std::vector<std::optional<IoError>>(kRounds),
                                                     std::vector<std::optional<IoError>>(kRounds)};
    const std::string keys[2] = {"p", "p/c"};
    auto worker = [&](int side) {
        Runtime rt = make_runtime();
        auto opened = LocalFsBackend::open(root_);
        ASSERT_TRUE(opened.has_value());
        LocalFsBackend disk = std::move(opened).value();
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            FileInfo fi = make_version(side == 0 ? kV1 : kV2, 1000, "", "x");
            auto r =
                drive(rt, disk.rename_data(kStaging,
                                           "t" + std::to_string(side) + "-" + std::to_string(round),
                                           fi, "b", keys[side], {}));
            landed[side][round] = r.has_value();
            if (!r) errors[side][round] = r.error();
            sync.arrive_and_wait();  // the round is checked and cleared
            sync.arrive_and_wait();
        }
    };
    std::thread t0(worker, 0), t1(worker, 1);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        Duel d{landed[0][round], landed[1][round],
               errors[0][round] ? errors[0][round] : errors[1][round]};
        expect_one_winner(obj(""), keys[0], keys[1], d);
        fs::remove_all(obj("p"));
        sync.arrive_and_wait();
    }
    t0.join();
    t1.join();
}

// Whether a descriptor of this process is open on the directory `dir`.
bool open_in_process(const std::string& dir) {
    std::error_code ec;
    const fs::path target = fs::canonical(dir, ec);
    if (ec) return false;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec) == target) return true;
    }
    return false;
}

// Once the commit under way holds its object directory `dir` open, moves `from` (that
// directory or one above it) to `to`, as the removal of an object above takes its whole
// directory to the trash, then lets the place `held` go. False when the commit never
// opened the directory.
Task<bool> move_under_commit(std::string dir, std::string from, std::string to,
                             local_fs::PlaceLocks::Guard held) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!open_in_process(dir)) {
        if (std::chrono::steady_clock::now() > give_up) co_return false;
        co_await sleep(std::chrono::milliseconds(1));
    }
    fs::rename(from, to);
    held.release();
    co_return true;
}

Task<std::tuple<Result<RenameDataResp, IoError>, bool>> commit_while_moved(
    LocalFsBackend* disk, std::shared_ptr<local_fs::PlaceLocks> table, FileInfo fi, std::string dir,
    std::string from, std::string to) {
    // Held first, as the removal of the object above holds it: the commit waits for it
    // once its directory is open.
    Result<local_fs::PlaceLocks::Guard, IoError> held = co_await table->lock("b", "k");
    if (!held) co_return std::tuple{unexpected(std::move(held).error()), false};
    Task<Result<RenameDataResp, IoError>> commit =
        disk->rename_data(kStaging, "up-moved", std::move(fi), "b", "k/x", {});
    Task<bool> move =
        move_under_commit(std::move(dir), std::move(from), std::move(to), std::move(held).value());
    co_return co_await when_all(std::move(commit), std::move(move));
}

// A commit whose object directory is taken away between its first step and its renames
// (an object above it removed with its whole directory) never lands in the directory
// that went: one that creates the object makes the directory again where it belongs; one
// that replaces a version fails, changing nothing, since the record it merged with went
// too.
TEST_F(PlaceTest, ACommitWhoseDirectoryWasTakenAwayNeverLandsThere) {
    Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::shared_ptr<local_fs::PlaceLocks> table =
        local_fs::PlaceLocks::for_disk(root.get()).value();
    const struct {
        const char* name;
        bool replaces;
    } cases[] = {{"creates", false}, {"replaces", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(obj("k"));
        std::string record_before;
        if (c.replaces) {
            ASSERT_TRUE(commit("k/x", make_version("null", 1000, "", "before")).has_value());
            record_before = slurp(obj("k/x/obj.meta"));
            // The descriptors of that commit are closed off its path: wait for them, so that
            // only the next commit's can be taken for its own.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (open_in_process(obj("k/x"))) {
                ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "still open";
                run(sleep(std::chrono::milliseconds(1)));
            }
        } else {
            fs::create_directories(obj("k"));
        }
        const std::string gone = at(std::string(".zendrova.trash/moved-") + c.name);
        auto [committed, moved] = run(commit_while_moved(
            &disk(), table, make_version("null", 2000, "", "after"), obj("k/x"), obj("k"), gone));
        ASSERT_TRUE(moved) << "the commit never opened its directory";
        if (c.replaces) {
            ASSERT_FALSE(committed.has_value());
            EXPECT_EQ(committed.error(), IoError::file_not_found("b", "k/x"));
            EXPECT_EQ(tree(gone), (std::map<std::string, std::string>{
                                      {"x/", ""}, {"x/obj.meta", record_before}}));
            EXPECT_FALSE(fs::exists(obj("k")));
        } else {
            ASSERT_TRUE(committed.has_value()) << committed.error().message();
            auto read = run(disk().read_version("", "b", "k/x", std::nullopt, true));
            ASSERT_TRUE(read.has_value()) << read.error().message();
            EXPECT_EQ(read->mod_time_ms, 2000u);
            EXPECT_FALSE(fs::exists(gone + "/x/obj.meta"));
        }
    }
}

// The table itself: one per disk, however often the disk is opened; keys above or below
// a held one wait, others do not; a wait cut short leaves nothing behind.
TEST(PlaceLocksTest, RelatedKeysWaitAndOthersDoNot) {
    using local_fs::PlaceLocks;
    Runtime rt = make_runtime();
    TempDir tmp("zv-place");
    fs::create_directories(tmp.path() + "/d1");
    fs::create_directories(tmp.path() + "/d2");
    auto table_of = [&](const std::string& dir) {
        Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        auto t = PlaceLocks::for_disk(fd.get());
        EXPECT_TRUE(t.has_value());
        return std::move(t).value();
    };
    std::shared_ptr<PlaceLocks> table = table_of(tmp.path() + "/d1");
    EXPECT_EQ(table_of(tmp.path() + "/d1/."), table);  // the same directory
    EXPECT_NE(table_of(tmp.path() + "/d2"), table);

    // A failure detector only: these locks never wait.
    constexpr auto kNever = std::chrono::seconds(60);
    auto held = drive(rt, timeout(kNever, table->lock("b", "p/c")));
    ASSERT_TRUE(held.has_value() && held->has_value());
    std::vector<PlaceLocks::Guard> others;
    for (const auto& [volume, key] : std::vector<std::pair<std::string, std::string>>{
             {"b", "p/d"}, {"b", "p2"}, {"b", "p/cd"}, {"b", "q/p/c"}, {"c", "p/c"}, {"bb", "p"}}) {
        SCOPED_TRACE(volume + "/" + key);
        auto g = drive(rt, timeout(kNever, table->lock(volume, key)));
        ASSERT_TRUE(g.has_value() && g->has_value());
        others.push_back(std::move(**g));
    }
    // These wait for the held place until their scope is cancelled.
    for (const char* key : {"p", "p/c", "p/c/d", ""}) {
        SCOPED_TRACE(key);
        auto g = drive(rt, timeout(std::chrono::milliseconds(20), table->lock("b", key)));
        ASSERT_FALSE(g.has_value()) << "took a place that was held";
    }
    // After the release the place is free again, and nothing of the cut-short waits is
    // left to wake.
    (*held)->release();
    others.clear();
    for (const char* key : {"p", "p/c/d", ""}) {
        auto g = drive(rt, timeout(kNever, table->lock("b", key)));
        ASSERT_TRUE(g.has_value() && g->has_value()) << key;
    }
}

// A waiter is woken by the release and then takes the place.
TEST(PlaceLocksTest, AWaiterTakesThePlaceOnceReleased) {
    using local_fs::PlaceLocks;
    Runtime rt = make_runtime();
    TempDir tmp("zv-place");
    Fd fd(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::shared_ptr<PlaceLocks> table = PlaceLocks::for_disk(fd.get()).value();
    auto run_both = [](std::shared_ptr<PlaceLocks> t) -> Task<std::vector<std::string>> {
        std::vector<std::string> order;
        auto held = co_await t->lock("b", "p");
        auto waiter = [](std::shared_ptr<PlaceLocks> t,
                         std::vector<std::string>* order) -> Task<void> {
            auto g = co_await t->lock("b", "p/c");
            order->push_back(g ? "waiter" : "waiter failed");
        };
        auto holder = [](PlaceLocks::Guard g, std::vector<std::string>* order) -> Task<void> {
            co_await sleep(std::chrono::milliseconds(1));
            order->push_back("release");
            g.release();
        };
        co_await when_all(waiter(t, &order), holder(std::move(*held), &order));
        co_return order;
    };
    EXPECT_EQ(drive(rt, run_both(table)), (std::vector<std::string>{"release", "waiter"}));
}

}  // namespace
}  // namespace zendrova_io::testing
