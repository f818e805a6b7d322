/*
 * Drives dispatch() with rpc requests and checks the reply, the state of the disk or the calls
 * that reached it. A test first calls serve() or serve_local_disks() to build the server state,
 * then call(), which runs one dispatch to its end. Two kinds of disk are used: real directories,
 * for what an operation does, and RecordingDisk, for which arguments arrive and for showing that a
 * refused request touches nothing. The list from storage_requests() feeds both the argument test
 * and the index range test, so its order and values are tied to the expected call strings.
 */
#include "zendrovad/rpc/dispatch.h"

#include "local_fs/test_support.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/clock.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/runtime/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zendrovad::rpc_server {
namespace {

namespace rpc = zendrova_io::rpc;
using rpc::Request;
using rpc::Response;
using rpc::WireError;
using zendrova_io::Bytes;
using zendrova_io::CommitEffect;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::testing::drive;
using zendrova_io::testing::kD1;
using zendrova_io::testing::kV1;
using zendrova_io::testing::kV2;
using zendrova_io::testing::make_version;

// A disk that does nothing but write down each call with the arguments that matter, so a
// test can see what reached the disk and with which flags.
class RecordingDisk final : public zendrova_io::StorageBackend {
public:
    // One line per call, in call order. Tests compare the whole list and clear it where a second
    // round starts.
    std::vector<std::string> calls;

    std::string label() const override { return "recording"; }
    Task<Result<zendrova_io::DiskInfo, IoError>> disk_info() override {
        // note() returns an int so that it can stand left of the comma: the call is written down
        // first, then the value on the right becomes the result. Methods without a value to return
        // call note() as a statement instead.
        co_return note("disk_info"), zendrova_io::DiskInfo{};
    }
    Task<Result<void, IoError>> make_vol(std::string v) override {
        note("make_vol " + v);
        co_return Result<void, IoError>{};
    }
    Task<Result<std::vector<zendrova_io::VolInfo>, IoError>> list_vols() override {
        co_return note("list_vols"), std::vector<zendrova_io::VolInfo>{};
    }
    Task<Result<zendrova_io::VolInfo, IoError>> stat_vol(std::string v) override {
        co_return note("stat_vol " + v), zendrova_io::VolInfo{v};
    }
    Task<Result<void, IoError>> delete_vol(std::string v, bool force) override {
        note("delete_vol " + v + " " + flag(force));
        co_return Result<void, IoError>{};
    }
    Task<Result<std::vector<std::string>, IoError>> list_dir(std::string v, std::string d,
                                                             uint32_t count) override {
        co_return note("list_dir " + v + " " + d + " " + std::to_string(count)),
            std::vector<std::string>{};
    }
    Task<Result<zendrova_io::ByteStreamPtr, IoError>> read_file_stream(std::string, std::string,
                                                                       uint64_t,
                                                                       uint64_t) override {
        // Noted before it fails, so a streaming request that did get this far would show up in
        // calls.
        note("read_file_stream");
        co_return zendrova_io::unexpected(IoError::unsupported("test"));
    }
    Task<Result<zendrova_io::ByteSinkPtr, IoError>> create_file_writer(std::string, std::string,
                                                                       uint64_t) override {
        note("create_file_writer");
        co_return zendrova_io::unexpected(IoError::unsupported("test"));
    }
    Task<Result<void, IoError>> rename_file(std::string sv, std::string sp, std::string dv,
                                            std::string dp) override {
        note("rename_file " + sv + " " + sp + " " + dv + " " + dp);
        co_return Result<void, IoError>{};
    }
    Task<Result<void, IoError>> check_file(std::string v, std::string p) override {
        note("check_file " + v + " " + p);
        co_return Result<void, IoError>{};
    }
    Task<Result<void, IoError>> delete_(std::string v, std::string p, bool recursive) override {
        note("delete " + v + " " + p + " " + flag(recursive));
        co_return Result<void, IoError>{};
    }
    Task<Result<std::vector<Result<void, IoError>>, IoError>> delete_batch(
        std::string v, std::vector<std::string> paths, bool f,
        std::vector<zendrova_io::WriteLock> locks) override {
        std::string held;
        // A lock adds a space and then resource/uid, so the pair b/k1 and u1 reads b/k1/u1, and a
        // swapped or dropped lock changes the string. The paths themselves are noted as a count.
        for (const zendrova_io::WriteLock& l : locks) held += " " + l.resource + "/" + l.uid;
        note("delete_batch " + v + " " + std::to_string(paths.size()) + " " + flag(f) + held);
        // One success per path, which keeps the answer as long as the request.
        co_return std::vector<Result<void, IoError>>(paths.size());
    }
    Task<Result<void, IoError>> write_metadata(std::string reserved, std::string v, std::string p,
                                               FileInfo) override {
        // The FileInfo is left out of the note, here and in the other methods that take one, so
        // the call strings say nothing about its contents.
        note("write_metadata " + reserved + " " + v + " " + p);
        co_return Result<void, IoError>{};
    }
    Task<Result<FileInfo, IoError>> read_version(std::string reserved, std::string v, std::string p,
                                                 std::optional<std::string> id,
                                                 bool read_data) override {
        // A missing id is written as none, which keeps it apart from an empty one.
        co_return note("read_version " + reserved + " " + v + " " + p + " " + id.value_or("none") +
                       " " + flag(read_data)),
            FileInfo{};
    }
    Task<Result<std::vector<zendrova_io::WalkEntry>, IoError>> walk_dir(
        std::string v, std::string d, bool recursive, std::string prefix,
        std::optional<std::string> marker, std::optional<size_t> limit) override {
        // An empty argument leaves two spaces in a row: with volume b and directory "" the note
        // starts "walk_dir b  1".
        co_return note("walk_dir " + v + " " + d + " " + flag(recursive) + " " + prefix + " " +
                       marker.value_or("none") + " " +
                       (limit ? std::to_string(*limit) : std::string("none"))),
            std::vector<zendrova_io::WalkEntry>{};
    }
    Task<Result<void, IoError>> update_metadata(std::string v, std::string p, FileInfo,
                                                zendrova_io::UpdateOptions o) override {
        note("update_metadata " + v + " " + p + " " + flag(o.reserved));
        co_return Result<void, IoError>{};
    }
    Task<Result<void, IoError>> delete_version(std::string v, std::string p, FileInfo, bool f,
                                               zendrova_io::DeleteOptions o,
                                               zendrova_io::WriteLock lock) override {
        // The order is f, reserved, undo_commit, the name of undone, then the lock.
        note("delete_version " + v + " " + p + " " + flag(f) + " " + flag(o.reserved) + " " +
             flag(o.undo_commit) + " " + std::string(zendrova_io::commit_effect_name(o.undone)) +
             " " + lock.resource + "/" + lock.uid);
        co_return Result<void, IoError>{};
    }
    Task<Result<zendrova_io::RenameDataResp, IoError>> rename_data(
        std::string sv, std::string sp, FileInfo, std::string dv, std::string dp,
        zendrova_io::WriteLock lock) override {
        co_return note("rename_data " + sv + " " + sp + " " + dv + " " + dp + " " + lock.resource +
                       "/" + lock.uid),
            zendrova_io::RenameDataResp{};
    }
    Task<Result<void, IoError>> verify_file(std::string v, std::string p, FileInfo) override {
        note("verify_file " + v + " " + p);
        co_return Result<void, IoError>{};
    }
    Task<Result<std::optional<zendrova_io::FormatJson>, IoError>> read_format() override {
        co_return note("read_format"), std::optional<zendrova_io::FormatJson>{};
    }
    Task<Result<void, IoError>> write_format(zendrova_io::FormatJson) override {
        note("write_format");
        co_return Result<void, IoError>{};
    }
    Task<Result<void, IoError>> write_file(std::string v, std::string p, Bytes b) override {
        // The size stands for the contents: "abc" is noted as 3.
        note("write_file " + v + " " + p + " " + std::to_string(b.size()));
        co_return Result<void, IoError>{};
    }
    Task<Result<std::optional<Bytes>, IoError>> read_file(std::string v, std::string p) override {
        co_return note("read_file " + v + " " + p), std::optional<Bytes>{};
    }
    Task<Result<void, IoError>> make_dir_all(std::string v, std::string p) override {
        note("make_dir_all " + v + " " + p);
        co_return Result<void, IoError>{};
    }

private:
    static std::string flag(bool b) { return b ? "1" : "0"; }
    int note(std::string call) {
        calls.push_back(std::move(call));
        return 0;
    }
};

// One request of every storage variant that runs a disk operation, on disk `idx`.
std::vector<Request> storage_requests(uint16_t idx) {
    // Neighbouring arguments of one type get different values, so a swap changes the note:
    // rename_file must read b s c d. ArgumentsReachTheDiskOperation expects the calls in this very
    // order, so a request added or moved here needs the same change there.
    const FileInfo fi = make_version(kV1, 1000);
    return {
        Request::DiskInfo{idx},
        Request::MakeVol{idx, "b"},
        Request::StatVol{idx, "b"},
        Request::ListVols{idx},
        Request::DeleteVol{idx, "b", true},
        Request::ListDir{idx, "b", "d", 7},
        Request::WalkDir{idx, "b", "", true, "p", std::string("m"), 9},
        Request::RenameFile{idx, "b", "s", "c", "d"},
        Request::CheckFile{idx, "b", "k"},
        Request::Delete{idx, "b", "k", true},
        Request::DeleteBatch{idx, "b", {"k1", "k2"}, true, {{"b/k1", "u1"}, {"b/k2", "u2"}}},
        Request::WriteMetadata{idx, "r", "b", "k", fi},
        Request::UpdateMetadata{idx, "b", "k", fi, true},
        Request::ReadVersion{idx, "r", "b", "k", std::string("v"), true},
        Request::DeleteVersion{idx, "b", "k", fi, true, false, {"b/k", "u"}},
        Request::RenameData{idx, ".zendrova.staging", "s", fi, "b", "k", {"b/k", "u"}},
        Request::VerifyFile{idx, "b", "k", fi},
        Request::ReadFormat{idx},
        Request::WriteFormat{idx, zendrova_io::FormatJson{}},
        Request::WriteFile{idx, "b", "k", Bytes::copy_from(std::string_view("abc"))},
        Request::ReadFile{idx, "b", "k"},
        Request::MakeDirAll{idx, "b", "a/b"},
    };
}

// GoogleTest builds a new fixture object for each test, and with it a new scratch directory,
// runtime and lock table. state_ stays empty until one of the serve functions runs and call()
// dereferences it, so serving has to come first.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = zendrova_io::create_runtime();
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        // The runtime is held in an optional because it is made here and not in a constructor:
        // ASSERT macros return from the function, which works in a void method but not in a
        // constructor.
        rt_.emplace(std::move(rt).value());
    }

    // Serves `disks` with a fresh lock table and the given endpoint table.
    void serve(std::vector<DiskRef> disks, rpc::RdmaEndpointsReply endpoints = {}) {
        // A second call within one test replaces the disks and the endpoint table, but the same
        // locks_ is passed in again, so leases taken before it stay.
        state_.emplace(disks, locks_, std::make_shared<EndpointTable>(std::move(endpoints)));
    }

    // Two real disks under a scratch directory.
    void serve_local_disks() {
        std::vector<DiskRef> disks;
        for (int i = 0; i < 2; ++i) {
            // Entry i of the list is the disk at root(i), so a disk index in a request maps to a
            // directory the test can look into.
            auto d = zendrova_io::LocalFsBackend::open(root(i));
            ASSERT_TRUE(d.has_value()) << d.error().message();
            disks.push_back(std::make_shared<zendrova_io::LocalFsBackend>(std::move(d).value()));
        }
        serve(std::move(disks));
    }

    std::string root(int i) const { return tmp_.path() + "/disk" + std::to_string(i); }

    // drive hands back the finished reply, so a test can look at the disk right afterwards. The
    // request is taken by value and moved on; a caller that still needs it passes a copy.
    Response call(Request r) { return drive(*rt_, dispatch(*state_, std::move(r))); }

    // The display text a peer sees for an Err reply, or the reply's debug text otherwise.
    static std::string err_text(const Response& r) {
        const auto* err = r.as<Response::Err>();
        if (err == nullptr) return "not an error: " + rpc::debug_text(r);
        // The reply is const, so the conversion works on a copy. It puts "decode: " before the
        // text of an Other error, while a missing file reads "file not found: b/obj" without it.
        return WireError(err->value).into_io_error().message();
    }

    // Declared first and so destroyed last, after the runtime and after state_ with its references
    // to the disks.
    zendrova_io::testing::TempDir tmp_{"zv-dispatch"};
    std::optional<zendrova_io::Runtime> rt_;
    // Kept here as well as in state_, so a test can ask the lock table directly.
    std::shared_ptr<LockServer> locks_ = LockServer::make();
    std::optional<RpcAppState> state_;
};

// The steps build on each other, so their order matters: the volume made near the start holds the
// files, records and shards of the later steps, and deleting it comes last. Requests that change
// something address disk 1; disk 0 is looked at to show that nothing landed there.
TEST_F(DispatchTest, StorageRowsRunOnTheAddressedLocalDisk) {
    serve_local_disks();
    using zendrova_io::testing::slurp;
    using zendrova_io::testing::spit;
    EXPECT_TRUE(call(Request::DiskInfo{1}).as<Response::Disk>());

    // Disk 1 gets the volume; disk 0 never sees it.
    EXPECT_EQ(call(Request::MakeVol{1, "b"}), Response(Response::Ok{}));
    EXPECT_TRUE(std::filesystem::is_directory(root(1) + "/b"));
    EXPECT_FALSE(std::filesystem::exists(root(0) + "/b"));
    EXPECT_EQ(call(Request::MakeVol{1, "b"}),
              Response(Response::Err{WireError::VolumeExists{"b"}}));
    EXPECT_EQ(call(Request::StatVol{1, "b"}), Response(Response::Vol{{"b"}}));
    EXPECT_EQ(call(Request::StatVol{0, "b"}),
              Response(Response::Err{WireError::VolumeNotFound{"b"}}));
    EXPECT_EQ(call(Request::ListVols{1}), Response(Response::Vols{{{"b"}}}));

    // Whole files.
    EXPECT_EQ(call(Request::WriteFile{1, "b", "dir/f", Bytes::copy_from(std::string_view("hi"))}),
              Response(Response::Ok{}));
    EXPECT_EQ(slurp(root(1) + "/b/dir/f"), "hi");
    EXPECT_EQ(call(Request::ReadFile{1, "b", "dir/f"}),
              Response(Response::FileBytes{Bytes::copy_from(std::string_view("hi"))}));
    // A missing file is an empty FileBytes and not an error, whereas CheckFile answers
    // FileNotFound for one.
    EXPECT_EQ(call(Request::ReadFile{1, "b", "dir/none"}), Response(Response::FileBytes{}));
    EXPECT_EQ(call(Request::CheckFile{1, "b", "dir/f"}), Response(Response::Ok{}));
    EXPECT_EQ(call(Request::CheckFile{1, "b", "dir/g"}),
              Response(Response::Err{WireError::FileNotFound{"b", "dir/g"}}));
    // A count of 0 still returns the entry, so it does not mean a limit of zero results.
    EXPECT_EQ(call(Request::ListDir{1, "b", "dir", 0}), Response(Response::Strings{{"f"}}));
    EXPECT_EQ(call(Request::RenameFile{1, "b", "dir/f", "b", "dir/g"}), Response(Response::Ok{}));
    EXPECT_EQ(call(Request::Delete{1, "b", "dir/g", false}), Response(Response::Ok{}));
    EXPECT_FALSE(std::filesystem::exists(root(1) + "/b/dir/g"));
    EXPECT_EQ(call(Request::MakeDirAll{1, "b", "x/y"}), Response(Response::Ok{}));
    EXPECT_TRUE(std::filesystem::is_directory(root(1) + "/b/x/y"));

    // Version records: write, update, read, walk, verify, delete.
    const FileInfo v1 = make_version(kV1, 1000, "", "abc");
    EXPECT_EQ(call(Request::WriteMetadata{1, "", "b", "obj", v1}), Response(Response::Ok{}));
    EXPECT_EQ(call(Request::UpdateMetadata{1, "b", "obj", v1, false}), Response(Response::Ok{}));
    Response read = call(Request::ReadVersion{1, "", "b", "obj", std::nullopt, true});
    ASSERT_TRUE(read.as<Response::File>()) << rpc::debug_text(read);
    EXPECT_EQ(read.as<Response::File>()->value.version_id, kV1);
    // The last argument of the request was true, so the record has to come back with its data.
    EXPECT_TRUE(read.as<Response::File>()->value.data.has_value());
    // The object exists but has no version kV2, so the message names the version. Once its sole
    // version is deleted below, the message is about the file as a whole.
    read = call(Request::ReadVersion{1, "", "b", "obj", std::string(kV2), false});
    EXPECT_EQ(err_text(read), "file version not found: b/obj@" + std::string(kV2));
    Response walked = call(Request::WalkDir{1, "b", "", true, "", std::nullopt, std::nullopt});
    ASSERT_TRUE(walked.as<Response::Walked>()) << rpc::debug_text(walked);
    ASSERT_EQ(walked.as<Response::Walked>()->value.size(), 1u);
    // The staging area and other volumes play no part in the walk: it starts at the root of b,
    // where obj is the one object so far.
    EXPECT_EQ(walked.as<Response::Walked>()->value[0].first, "obj");
    EXPECT_EQ(call(Request::VerifyFile{1, "b", "obj", v1}), Response(Response::Ok{}));
    EXPECT_EQ(call(Request::DeleteVersion{1, "b", "obj", v1, false, false}),
              Response(Response::Ok{}));
    EXPECT_EQ(err_text(call(Request::ReadVersion{1, "", "b", "obj", std::nullopt, false})),
              "file not found: b/obj");

    // A staged version commits.
    spit(root(1) + "/.zendrova.staging/up/" + kD1 + "/part.1", "shard");
    // The shard lies below the staging path up, in a directory named kD1, and make_version is
    // given the same name for the new version. The rename must bring that directory along to
    // b/big, where the slurp below finds the shard.
    Response renamed = call(Request::RenameData{1, ".zendrova.staging", "up",
                                                make_version(kV2, 2000, kD1), "b", "big"});
    // big had no version before this, so the effect is Created.
    EXPECT_EQ(renamed, Response(Response::Renamed{{{}, "", CommitEffect::Created}}))
        << rpc::debug_text(renamed);
    EXPECT_EQ(slurp(root(1) + "/b/big/" + kD1 + "/part.1"), "shard");

    // The format record.
    EXPECT_EQ(call(Request::ReadFormat{1}), Response(Response::FormatOpt{}));
    zendrova_io::FormatJson format{1, "zendrova", zendrova_io::Uuid::new_v4(), 2, 1};
    EXPECT_EQ(call(Request::WriteFormat{1, format}), Response(Response::Ok{}));
    EXPECT_EQ(call(Request::ReadFormat{1}), Response(Response::FormatOpt{format}));
    // The record was written to disk 1, so disk 0 still has none.
    EXPECT_EQ(call(Request::ReadFormat{0}), Response(Response::FormatOpt{}));

    // big is still in the volume, so a delete without force is refused and leaves everything in
    // place for the forced one.
    EXPECT_EQ(call(Request::DeleteVol{1, "b", false}),
              Response(Response::Err{WireError::VolumeNotEmpty{"b"}}));
    EXPECT_EQ(call(Request::DeleteVol{1, "b", true}), Response(Response::Ok{}));
    EXPECT_FALSE(std::filesystem::exists(root(1) + "/b"));
}

// One result per path, in order; a failed path does not fail the reply.
TEST_F(DispatchTest, DeleteBatchAnswersEachPath) {
    serve_local_disks();
    ASSERT_EQ(call(Request::MakeVol{0, "b"}), Response(Response::Ok{}));
    for (const char* key : {"k1", "k3"}) {
        ASSERT_EQ(call(Request::WriteMetadata{0, "", "b", key, make_version(kV1, 1000)}),
                  Response(Response::Ok{}));
    }
    // k2 has not been written, so its error takes the middle place, while k1 and k3 succeed on
    // either side of it. There is one lock per path, each left empty.
    EXPECT_EQ(call(Request::DeleteBatch{0, "b", {"k1", "k2", "k3"}, true, {{}, {}, {}}}),
              Response(Response::DeleteBatchResult{
                  {std::nullopt, WireError::FileNotFound{"b", "k2"}, std::nullopt}}));
    // A missing volume is an error of the whole batch, so the reply is an Err and not a list with
    // one failure in it.
    EXPECT_EQ(call(Request::DeleteBatch{0, "none", {"k1"}, true, {{}}}),
              Response(Response::Err{WireError::VolumeNotFound{"none"}}));
}

// Every argument reaches the disk operation in its place, the flags of rows 14 and 16 in
// their option records.
TEST_F(DispatchTest, ArgumentsReachTheDiskOperation) {
    auto disk = std::make_shared<RecordingDisk>();
    serve({disk});
    for (Request r : storage_requests(0)) {
        // The text is taken before call() gets the request, because the move below leaves r
        // unspecified.
        SCOPED_TRACE(rpc::debug_text(r));
        Response reply = call(std::move(r));
        EXPECT_EQ(reply.as<Response::Err>(), nullptr) << rpc::debug_text(reply);
    }
    // Comparing the whole list checks count and order too, so an operation run twice or left out
    // fails here. In the delete_version line the request's first flag, true, shows up as both f
    // and reserved, and the second, false, as undo_commit. Replaced is what arrives when the
    // request does not set the effect.
    EXPECT_EQ(disk->calls, (std::vector<std::string>{
                               "disk_info",
                               "make_vol b",
                               "stat_vol b",
                               "list_vols",
                               "delete_vol b 1",
                               "list_dir b d 7",
                               "walk_dir b  1 p m 9",
                               "rename_file b s c d",
                               "check_file b k",
                               "delete b k 1",
                               "delete_batch b 2 1 b/k1/u1 b/k2/u2",
                               "write_metadata r b k",
                               "update_metadata b k 1",
                               "read_version r b k v 1",
                               "delete_version b k 1 1 0 Replaced b/k/u",
                               "rename_data .zendrova.staging s b k b/k/u",
                               "verify_file b k",
                               "read_format",
                               "write_format",
                               "write_file b k 3",
                               "read_file b k",
                               "make_dir_all b a/b",
                           }));
    // A set reserved flag with restore clear deletes exactly as with both clear.
    disk->calls.clear();
    // The flags are now false and true, which gives 0 0 1, and the effect is set to Added. The
    // lock is left empty, so its resource and uid print as a lone slash.
    call(Request::DeleteVersion{0, "b", "k", FileInfo{}, false, true, {}, CommitEffect::Added});
    EXPECT_EQ(disk->calls, std::vector<std::string>{"delete_version b k 0 0 1 Added /"});
}

TEST_F(DispatchTest, DiskIndexOutOfRange) {
    auto disk = std::make_shared<RecordingDisk>();
    // The same disk fills all four places, so its one list would catch a call made through any
    // index.
    serve({disk, disk, disk, disk});
    // Indexes count from 0, so 4 is the first one past the end of four disks.
    for (Request r : storage_requests(4)) {
        SCOPED_TRACE(rpc::debug_text(r));
        EXPECT_EQ(err_text(call(std::move(r))),
                  "decode: invalid argument: disk_idx 4 out of range (this node owns 4 disks)");
    }
    EXPECT_TRUE(disk->calls.empty());
    // 3 is the last index in range and must still work, which pins the limit from both sides.
    call(Request::DiskInfo{3});
    EXPECT_EQ(disk->calls, std::vector<std::string>{"disk_info"});

    // A kv node has no disks; its lock table and endpoint table still answer.
    serve({}, rpc::RdmaEndpointsReply{true, {}});
    for (Request r : storage_requests(0)) {
        SCOPED_TRACE(rpc::debug_text(r));
        Response reply = call(std::move(r));
        const auto* err = reply.as<Response::Err>();
        ASSERT_NE(err, nullptr);
        // Compared as the wire value, so the text lacks the "decode: " that err_text shows after
        // the conversion.
        EXPECT_EQ(err->value, WireError(WireError::Other{
                                  "invalid argument: disk_idx 0 out of range (this node owns 0 "
                                  "disks)"}));
    }
    // No disk index is part of a lock or endpoint request, so an empty disk list does not stand in
    // its way.
    EXPECT_EQ(call(Request::LockAcquire{"r", "u", 30000}), Response(Response::LockGranted{}));
    EXPECT_EQ(call(Request::GetRdmaEndpoints{}),
              Response(Response::RdmaEndpoints{rpc::RdmaEndpointsReply{true, {}}}));
}

// Names from a peer that would leave the disk are refused before any disk call.
TEST_F(DispatchTest, NamesThatLeaveTheDiskAreRefused) {
    auto disk = std::make_shared<RecordingDisk>();
    serve({disk});
    const FileInfo fi = make_version(kV1, 1000);
    // The length is given because a plain C string would end at the zero byte and leave just "a".
    // In the expected texts the byte appears escaped, as a backslash and a 0.
    const std::string nul("a\0b", 3);
    // The rule is about the name and not about where it leads: "x/.." would stay inside the
    // volume, yet it is refused for its .. segment, as is "a/./b" for its single dot. Requests
    // with several names are tried with the bad one in different places: RenameFile fails on its
    // source volume and on its target path. One bad path refuses a whole DeleteBatch, although
    // "ok" comes before it.
    const struct {
        Request request;
        std::string text;
    } cases[] = {
        {Request::MakeVol{0, ""}, "volume \"\""},
        {Request::MakeVol{0, "."}, "volume \".\""},
        {Request::StatVol{0, ".."}, "volume \"..\""},
        {Request::DeleteVol{0, "a/b", true}, "volume \"a/b\""},
        {Request::DeleteVol{0, "/", true}, "volume \"/\""},
        {Request::MakeVol{0, nul}, "volume \"a\\0b\""},
        {Request::ListDir{0, "b", "../..", 0}, "path \"../..\""},
        {Request::WalkDir{0, "b", "/etc", true, "", std::nullopt, std::nullopt}, "path \"/etc\""},
        {Request::CheckFile{0, "b", "a/../../x"}, "path \"a/../../x\""},
        {Request::Delete{0, "..", "", true}, "volume \"..\""},
        {Request::Delete{0, "b", "a/./b", false}, "path \"a/./b\""},
        {Request::WriteFile{0, "b", "../../etc/cron.d/x", Bytes()}, "path \"../../etc/cron.d/x\""},
        {Request::WriteFile{0, "b", nul, Bytes()}, "path \"a\\0b\""},
        {Request::ReadFile{0, "b", "/etc/passwd"}, "path \"/etc/passwd\""},
        {Request::MakeDirAll{0, "b", "x/.."}, "path \"x/..\""},
        {Request::RenameFile{0, "b", "ok", "b", "../x"}, "path \"../x\""},
        {Request::RenameFile{0, "..", "ok", "b", "x"}, "volume \"..\""},
        {Request::DeleteBatch{0, "b", {"ok", "../x"}, true}, "path \"../x\""},
        {Request::WriteMetadata{0, "", "b", "..", fi}, "path \"..\""},
        {Request::UpdateMetadata{0, "b/c", "k", fi, false}, "volume \"b/c\""},
        {Request::ReadVersion{0, "", "b", "../k", std::nullopt, false}, "path \"../k\""},
        {Request::DeleteVersion{0, "b", "/k", fi, false, true}, "path \"/k\""},
        {Request::RenameData{0, ".zendrova.staging", "../up", fi, "b", "k"}, "path \"../up\""},
        {Request::RenameData{0, ".zendrova.staging", "up", fi, "..", "k"}, "volume \"..\""},
        {Request::VerifyFile{0, "b", "k/../../..", fi}, "path \"k/../../..\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rpc::debug_text(c.request));
        // err_text gives the full message, so the case's text must name both the kind, volume or
        // path, and the offending value.
        EXPECT_EQ(err_text(call(c.request)), "decode: invalid argument: " + c.text);
    }
    // The streamed front() runs just when the check fails, and then the list has an entry, so it
    // is not called on an empty vector.
    EXPECT_TRUE(disk->calls.empty()) << disk->calls.front();

    // Names the system itself uses pass: system volumes, nested and empty paths, empty
    // segments, dots inside names.
    for (Request r : std::vector<Request>{
             Request::MakeDirAll{0, ".zendrova.multipart", "a//b/"},
             Request::ListDir{0, "b", "", 1},
             Request::CheckFile{0, "b", "..a/b../.c/..."},
             Request::WalkDir{0, ".zendrova.sys", "buckets", true, "../", std::string(".."), 1},
         }) {
        // Dots matter when they make up a whole segment of one or two: "..a", "b.." and "..." are
        // ordinary names. The walk's prefix "../" and marker ".." pass as well, as they are not
        // held to the rule for paths.
        SCOPED_TRACE(rpc::debug_text(r));
        EXPECT_EQ(call(std::move(r)).as<Response::Err>(), nullptr);
    }
    // One call per request shows that the four were run on the disk and not just answered.
    EXPECT_EQ(disk->calls.size(), 4u);
}

TEST_F(DispatchTest, StreamingRequestsAreRefusedWithoutTouchingADisk) {
    auto disk = std::make_shared<RecordingDisk>();
    serve({disk});
    // Both requests name disk 0, which exists, so the refusal comes from the variant and not from
    // the index.
    for (Request r : std::vector<Request>{Request::CreateFileStream{0, "b", "k", 4},
                                          Request::ReadFileStream{0, "b", "k", 0, 4}}) {
        EXPECT_EQ(err_text(call(std::move(r))),
                  "decode: invalid argument: streaming variant routed through unary dispatch");
    }
    EXPECT_TRUE(disk->calls.empty());
}

// The resource r goes through a lease by a and then one by b, and the steps rely on the state left
// by those before them.
TEST_F(DispatchTest, LockRows) {
    serve({});
    // Asks for a ttl of 1, yet the lease has to hold through the refusals that follow.
    EXPECT_EQ(call(Request::LockAcquire{"r", "a", 1}), Response(Response::LockGranted{}));
    // A live lease refuses everyone, its owner too, whatever ttl is asked.
    EXPECT_EQ(call(Request::LockAcquire{"r", "a", 30000}), Response(Response::LockDenied{}));
    EXPECT_EQ(call(Request::LockAcquire{"r", "b", 0}), Response(Response::LockDenied{}));
    EXPECT_EQ(call(Request::LockRefresh{"r", "a"}), Response(Response::LockRefreshed{}));
    EXPECT_EQ(call(Request::LockRefresh{"r", "b"}), Response(Response::LockNotFound{}));
    EXPECT_EQ(call(Request::LockRefresh{"other", "a"}), Response(Response::LockNotFound{}));
    // Releasing someone else's lease answers Ok and leaves the lease.
    EXPECT_EQ(call(Request::LockRelease{"r", "b"}), Response(Response::Ok{}));
    EXPECT_EQ(call(Request::LockAcquire{"r", "b", 0}), Response(Response::LockDenied{}));
    EXPECT_EQ(call(Request::LockRelease{"r", "a"}), Response(Response::Ok{}));
    // It took a's own release to free r. The release b sent earlier, while a held the lease, does
    // not count against b here.
    EXPECT_EQ(call(Request::LockAcquire{"r", "b", 0}), Response(Response::LockGranted{}));
    // The one entry is b's lease on r; the failed refresh of "other" added nothing.
    EXPECT_EQ(locks_->size(), 1u);
}

// A lock request is judged by the table alone: the wall-clock deadline that a peer still
// sends, behind this node's clock or ahead of it, changes nothing. A request that meets
// its owner id's release first (a request that sat in the socket of a stopped node, given
// up on and released by its sender) grants nothing.
TEST_F(DispatchTest, LockAcquireIgnoresTheSendersClock) {
    serve({});
    // The deadlines are offsets from this one reading in milliseconds. The shortest lead, 60'000,
    // is a full minute, so that deadline is still ahead when its request is made.
    const uint64_t now = zendrova_io::now_ms();
    const struct {
        const char* what;
        std::optional<uint64_t> deadline;
        bool released_first;
        bool granted;
    } cases[] = {
        {"no deadline", std::nullopt, false, true},
        {"deadline passed long ago", now - 600'000, false, true},
        {"deadline passed", now - 1'000, false, true},
        {"deadline ahead", now + 600'000, false, true},
        {"released first", std::nullopt, true, false},
        {"released first, deadline ahead", now + 60'000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A resource of its own per case, so a lease granted in one case cannot refuse the next.
        const std::string resource = std::string("obj:b/") + c.what;
        if (c.released_first) {
            // Nothing is held at this point, and the release answers Ok all the same. The acquire
            // below uses the same owner id and must then be denied.
            EXPECT_EQ(call(Request::LockRelease{resource, "u"}), Response(Response::Ok{}));
        }
        EXPECT_EQ(call(Request::LockAcquire{resource, "u", 30000, c.deadline}),
                  c.granted ? Response(Response::LockGranted{}) : Response(Response::LockDenied{}));
        // A refused request left the resource free.
        EXPECT_EQ(locks_->acquire(resource, "v"), !c.granted);
    }
}

TEST_F(DispatchTest, EndpointAndAttachRows) {
    rpc::LocalRdmaEndpoint ep{1, 2, {}, 3, 4, rpc::SlabMeta{5, 6, 7}};
    // The flag is false and the same endpoint appears twice; the reply has to return the table as
    // it was given, without dropping the duplicate.
    serve({}, rpc::RdmaEndpointsReply{false, {ep, ep}});
    EXPECT_EQ(call(Request::GetRdmaEndpoints{}),
              Response(Response::RdmaEndpoints{rpc::RdmaEndpointsReply{false, {ep, ep}}}));
    // A denied attach is a reply type of its own that carries a text, not an Err. The node in the
    // text is the first field of RdmaAttach, 2, but the second field of UcxAttach, 7.
    EXPECT_EQ(call(Request::RdmaAttach{2, 9, {ep}, 9}),
              Response(Response::RdmaAttachDenied{
                  "node 2 tried rdma attach on a server built without rdma"}));
    EXPECT_EQ(call(Request::UcxAttach{65535, 7, 1, {1}, 1, false}),
              Response(Response::UcxAttachDenied{
                  "node 7 tried UCX attach on a server built without RDMA transports"}));
    // A UcxAttach with an empty list and its last flag true is accepted, unlike the one above. The
    // reply must be the same whether the first field is 0 or equals the 7 in the second.
    for (uint16_t first : {uint16_t{0}, uint16_t{7}}) {
        Response reply = call(Request::UcxAttach{first, 7, 0, {}, 0, true});
        ASSERT_TRUE(reply.as<Response::UcxAttached>());
        EXPECT_EQ(reply.as<Response::UcxAttached>()->value,
                  (rpc::UcxEndpointReply{3, false, {}, 0, {}, 0, 0, {}}));
    }
}

}  // namespace
}  // namespace zendrovad::rpc_server
