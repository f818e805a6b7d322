// Two writers of one key while lock tables forget. Three nodes of two disks each hold one
// erasure set of six; each node has a lock table of its own, which its disks answer to and
// which the lock client asks as that node's peer. Writer A holds the key on every table and
// has committed on some disks while its calls to the others are held (a frozen node, a
// queue that does not drain). The tables of nodes 2 and 3 then forget A (they restarted)
// and grant the key to writer B; node 1's table still holds A, so node 1's disks refuse
// B's take-back of A's commit there. B must commit nothing over a key it could not settle,
// and neither writer, both unacknowledged, may cost the version acknowledged before them:
// it reads whole afterwards, or at worst one of their bodies, never "not found".

#include "engine/engine_fixture.h"
#include "support/log_capture.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_storage::testing {
namespace {

using namespace std::chrono_literals;
using zendrova_io::testing::logged;
using zendrovad::LockServer;

constexpr size_t kNodes = 3;
constexpr size_t kDisks = 6;
const ClusterShape kShape{kNodes, kDisks / kNodes, kDisks, 2};
const std::string kKey = "dir/k";

struct ForgetCase {
    const char* name;
    // A's commit lands on the first `landed` disks of the set (node 1's two, and one of
    // node 2's when 3) before the tables forget; on the rest it is held until B is done.
    size_t landed;
    // The disks where B's settling takes A's commit back (node 2's, where A's commit came
    // before B); node 1's two refuse it.
    std::vector<size_t> taken_back;
};

// What each writer answered, once it did.
struct Outcome {
    bool a_half_done = false;  // A's commit landed and was held as the case says
    std::optional<Result<ObjectInfo, StorageError>> a;
    std::optional<Result<ObjectInfo, StorageError>> b;
};

Task<Result<ObjectInfo, StorageError>> put_bytes(EngineHarness* h, std::string bytes) {
    std::unique_ptr<ByteStream> body = body_of(bytes);
    Task<Result<ObjectInfo, StorageError>> put =
        h->engine().put("bkt", kKey, bytes.size(), *body, std::nullopt);
    co_return co_await std::move(put);
}

// A writer of `bytes`, whose answer goes to `answer`.
Task<void> write(EngineHarness* h, std::string bytes,
                 std::optional<Result<ObjectInfo, StorageError>>* answer) {
    Task<Result<ObjectInfo, StorageError>> put = put_bytes(h, std::move(bytes));
    *answer = co_await std::move(put);
}

// The calls of `op` on the key a disk has met so far.
size_t calls_of(FaultDisk& disk, const std::string& op) {
    const std::string prefix = op + " bkt " + kKey;
    const std::vector<std::string>& calls = disk.calls();
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(),
                      [&](const std::string& call) { return call.starts_with(prefix); }));
}

bool called(FaultDisk& disk, const std::string& op) { return calls_of(disk, op) > 0; }

// Whether A's commit is done on the first `landed` disks (their newest record is no longer
// the older version's) and waits on every other.
Task<bool> a_half_done(EngineHarness* h, size_t landed, std::string older_etag) {
    for (size_t i = landed; i < kDisks; ++i) {
        if (!called(h->fault(i), "rename_data")) co_return false;
    }
    for (size_t i = 0; i < landed; ++i) {
        Task<Result<FileInfo, IoError>> read =
            h->fault(i).inner().read_version("", "bkt", kKey, std::nullopt, false);
        Result<FileInfo, IoError> newest = co_await std::move(read);
        if (newest && newest->metadata["etag"] == older_etag) co_return false;
    }
    co_return true;
}

// Once B has answered, or has committed and waits in its undo on the disks where A's
// calls are held (the undo of a commit that missed its quorum): A's held calls go on, and
// once A has answered, B's undo does.
Task<void> let_a_go_on(EngineHarness* h, size_t landed, Outcome* out) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    const auto b_waits_in_its_undo = [&] {
        for (size_t i = landed; i < kDisks; ++i) {
            if (!called(h->fault(i), "delete_version")) return false;
        }
        return true;
    };
    while (!out->b && !b_waits_in_its_undo() && std::chrono::steady_clock::now() < give_up) {
        co_await zendrova_io::sleep(2ms);
    }
    for (size_t i = landed; i < kDisks; ++i) h->fault(i).let_through("rename_data");
    while (!out->a && std::chrono::steady_clock::now() < give_up) {
        co_await zendrova_io::sleep(2ms);
    }
    for (size_t i = landed; i < kDisks; ++i) h->fault(i).let_through("delete_version");
}

Task<void> forget_a_then_write_b(EngineHarness* h,
                                 std::vector<std::shared_ptr<LockServer::Duration>> shifts,
                                 std::vector<std::shared_ptr<LockServer>> tables,
                                 const ForgetCase* c, std::string b_bytes, std::string older_etag,
                                 Outcome* out) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        Task<bool> look = a_half_done(h, c->landed, older_etag);
        out->a_half_done = co_await std::move(look);
        if (out->a_half_done) break;
        co_await zendrova_io::sleep(2ms);
    }
    if (!out->a_half_done) {
        for (size_t i = c->landed; i < kDisks; ++i) h->fault(i).let_through("rename_data");
        co_return;
    }
    // Nodes 2 and 3 restart: their tables no longer know A. Node 1's still holds it.
    for (size_t n = 1; n < kNodes; ++n) {
        *shifts[n] += tables[n]->validity() + 1s;
        tables[n]->expire_old();
    }
    // B's own calls pass A's held ones; B's undo, should it commit and miss its quorum,
    // waits where A's calls wait until A has answered.
    for (size_t i = c->landed; i < kDisks; ++i) {
        h->fault(i).hold_no_more("rename_data");
        h->fault(i).hold("delete_version");
    }
    Task<void> b = write(h, std::move(b_bytes), &out->b);
    Task<void> a_goes_on = let_a_go_on(h, c->landed, out);
    co_await zendrova_io::when_all(std::move(b), std::move(a_goes_on));
}

Task<void> race(EngineHarness* h, std::vector<std::shared_ptr<LockServer::Duration>> shifts,
                std::vector<std::shared_ptr<LockServer>> tables, const ForgetCase* c,
                std::string a_bytes, std::string b_bytes, std::string older_etag, Outcome* out) {
    Task<void> a = write(h, std::move(a_bytes), &out->a);
    Task<void> b = forget_a_then_write_b(h, std::move(shifts), std::move(tables), c,
                                         std::move(b_bytes), std::move(older_etag), out);
    co_await zendrova_io::when_all(std::move(a), std::move(b));
}

std::vector<std::string> lines_with(const std::string& log, std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
}

// The disks each line with `text` names, in its last field ("disks=a,b").
std::vector<std::vector<std::string>> logged_disks(const std::string& log, std::string_view text) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : lines_with(log, text)) {
        std::vector<std::string> disks;
        const size_t at = line.find("disks=");
        std::istringstream names(at == std::string::npos ? std::string() : line.substr(at + 6));
        for (std::string name; std::getline(names, name, ',');) disks.push_back(name);
        out.push_back(std::move(disks));
    }
    return out;
}

class ForgetfulTablesTest : public EngineTest {
protected:
    // A fresh cluster of three nodes, each with a table whose clock the test can move.
    void open_three_nodes() {
        h_.reset();
        dir_.emplace("zv-engine");
        shifts_.clear();
        tables_.clear();
        for (size_t n = 0; n < kNodes; ++n) {
            auto shift = std::make_shared<LockServer::Duration>(LockServer::Duration::zero());
            shifts_.push_back(shift);
            tables_.push_back(LockServer::with_validity(LockServer::kDefaultValidity, [shift] {
                return LockServer::Clock::now() + *shift;
            }));
        }
        h_ = std::make_unique<EngineHarness>(dir_->path(), kShape, tables_);
        auto made = run(engine().create_bucket("bkt", new_bucket_meta()));
        ASSERT_TRUE(made.has_value()) << made.error().message();
    }

    std::vector<std::shared_ptr<LockServer::Duration>> shifts_;
    std::vector<std::shared_ptr<LockServer>> tables_;
};

TEST_F(ForgetfulTablesTest, TwoWritersWhoseTablesForgetNeverCostTheVersionBefore) {
    const ForgetCase cases[] = {
        {"A committed on node 1's disks", 2, {}},
        {"A committed on node 1's disks and one of node 2's", 3, {2}},
    };
    for (const ForgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_three_nodes();
        const std::string older = test_bytes(300000, 1);
        ASSERT_TRUE(put("bkt", kKey, older).has_value());
        const std::string a_bytes = test_bytes(200000, 2);
        const std::string b_bytes = test_bytes(250000, 3);
        for (size_t i = c.landed; i < kDisks; ++i) h().fault(i).hold("rename_data");
        std::vector<size_t> commits_before;
        for (size_t i = 0; i < kDisks; ++i) {
            commits_before.push_back(calls_of(h().fault(i), "rename_data"));
        }

        Outcome out;
        const std::string log = logged(
            [&] { run(race(&h(), shifts_, tables_, &c, a_bytes, b_bytes, md5_hex(older), &out)); });
        ASSERT_TRUE(out.a_half_done);
        ASSERT_TRUE(out.a.has_value());
        ASSERT_TRUE(out.b.has_value());

        // B could not take A's commit back on node 1's disks: it commits nothing (each
        // disk met A's commit call only) and answers 503.
        EXPECT_FALSE(out.b->has_value()) << "B acknowledged over a key it could not settle";
        if (!*out.b) {
            EXPECT_EQ(out.b->error().kind(), StorageErrorKind::LockLost)
                << out.b->error().message();
        }
        for (size_t i = 0; i < kDisks; ++i) {
            EXPECT_EQ(calls_of(h().fault(i), "rename_data"), commits_before[i] + 1) << "disk " << i;
        }
        // A's late calls were refused by the fences of nodes 2 and 3.
        EXPECT_FALSE(out.a->has_value()) << "A acknowledged under a lock two tables forgot";

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto got = get("bkt", kKey);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            const std::string seen = md5_hex(*got);
            EXPECT_TRUE(seen == md5_hex(older) || seen == md5_hex(a_bytes) ||
                        seen == md5_hex(b_bytes))
                << "read a body no writer sent";
        }

        // The log names the disks where the take-back happened, and says that node 1's
        // refused it.
        auto set_disks = engine().set_backends("bkt", kKey);
        ASSERT_TRUE(set_disks.has_value());
        std::vector<std::string> expected;
        for (size_t i : c.taken_back) expected.push_back((*set_disks)[i]->label());
        EXPECT_EQ(logged_disks(log, "took back a commit"),
                  expected.empty() ? std::vector<std::vector<std::string>>{}
                                   : std::vector<std::vector<std::string>>{expected});
        const std::vector<std::string> refusals = lines_with(log, "was refused or failed");
        ASSERT_EQ(refusals.size(), 1u) << log;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NE(refusals[0].find((*set_disks)[i]->label() + " (lock not held"),
                      std::string::npos)
                << refusals[0];
        }
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
