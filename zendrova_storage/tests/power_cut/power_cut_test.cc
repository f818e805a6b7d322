// Power cuts under an engine's local disks. One run of writes, overwrites, deletes, a
// multipart upload and bucket creations is recorded step by step (support/power_cut.h);
// then, for every point at which a cut would leave the disks differently, the disks are
// rebuilt as the cut leaves them, reopened under a new engine, and checked: what was
// acknowledged reads back byte for byte from every pair of disks, the operation under way
// shows its old or its new state and nothing in between, every "obj.meta" decodes, the
// format records still agree, and listings show nothing but those objects.

#include "support/power_cut.h"

#include "engine/engine_fixture.h"
#include "support/temp_dir.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_storage/format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace pc = zendrova_io::testing::power_cut;

const IoError kDown = IoError::io_kind(zendrova_io::OsErrorKind::ConnectionRefused);
constexpr size_t kDisks = 4;

enum class Kind { CreateBucket, Put, Delete, CreateUpload, UploadPart, CompleteUpload };

struct Op {
    Kind kind;
    std::string bucket;
    std::string key;
    size_t size = 0;  // Put and UploadPart: the body's size (over 131072 bytes: erasure-coded)
    uint64_t seed = 0;
};

std::string describe(const Op& op) {
    const char* names[] = {"create_bucket", "put",         "delete",
                           "create_upload", "upload_part", "complete_upload"};
    return std::string(names[static_cast<int>(op.kind)]) + " " + op.bucket + "/" + op.key +
           (op.size != 0 ? " (" + std::to_string(op.size) + " bytes)" : "");
}

// What the cluster holds: bucket -> key -> content.
using Model = std::map<std::string, std::map<std::string, std::string>>;

// An operation of the recorded run: the steps before it started and when it was
// acknowledged, and what the cluster holds before and after it.
struct Done {
    Op op;
    uint64_t ack_step = 0;
    Model before;
    Model after;
};

// Where the disks each cut leaves are rebuilt: in memory when its file system takes
// O_DIRECT (the disks read with it), else beside the other test disks. Hundreds of
// rebuilt disk sets need not go through the real disk.
std::string scratch_base() {
    const std::string probe = "/dev/shm/zv-power-cut-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) return "/var/tmp";
    ::close(fd);
    ::unlink(probe.c_str());
    return "/dev/shm";
}

class PowerCutTest : public EngineTest {
protected:
    static constexpr ClusterShape kShape{1, kDisks, kDisks, 2};

    // Runs `op` on the recording cluster and returns what the cluster holds afterwards.
    void apply(const Op& op, Model& model) {
        const std::string body = test_bytes(op.size, op.seed);
        switch (op.kind) {
            case Kind::CreateBucket: {
                auto made = run(engine().create_bucket(op.bucket, new_bucket_meta()));
                ASSERT_TRUE(made.has_value()) << made.error().message();
                model[op.bucket];
                return;
            }
            case Kind::Put: {
                auto put = this->put(op.bucket, op.key, body);
                ASSERT_TRUE(put.has_value()) << put.error().message();
                model[op.bucket][op.key] = body;
                return;
            }
            case Kind::Delete: {
                auto gone = run(engine().delete_(op.bucket, op.key));
                ASSERT_TRUE(gone.has_value()) << gone.error().message();
                model[op.bucket].erase(op.key);
                return;
            }
            case Kind::CreateUpload: {
                auto id = run(engine().create_multipart_upload(op.bucket, op.key, std::nullopt));
                ASSERT_TRUE(id.has_value()) << id.error().message();
                upload_id_ = *id;
                part_etags_.clear();
                part_bytes_.clear();
                return;
            }
            case Kind::UploadPart: {
                auto stream = body_of(body);
                const auto number = static_cast<uint32_t>(part_etags_.size() + 1);
                auto part = run(engine().upload_part(op.bucket, op.key, upload_id_, number,
                                                     body.size(), *stream));
                ASSERT_TRUE(part.has_value()) << part.error().message();
                part_etags_.push_back(part->etag);
                part_bytes_ += body;
                return;
            }
            case Kind::CompleteUpload: {
                std::vector<CompletePart> parts;
                for (size_t i = 0; i < part_etags_.size(); ++i) {
                    parts.push_back({static_cast<uint32_t>(i + 1), part_etags_[i]});
                }
                auto done = run(engine().complete_multipart_upload(op.bucket, op.key, upload_id_,
                                                                   std::move(parts)));
                ASSERT_TRUE(done.has_value()) << done.error().message();
                model[op.bucket][op.key] = part_bytes_;
                return;
            }
        }
    }

    // The content of bucket/key as `e` reads it: the bytes, none for a missing object or
    // bucket, or the read's error.
    Result<std::optional<std::string>, std::string> read(Engine& e, const std::string& bucket,
                                                         const std::string& key) {
        auto got = run(e.get_versioned(bucket, key, std::nullopt, std::nullopt));
        if (!got) {
            const StorageErrorKind k = got.error().kind();
            if (k == StorageErrorKind::ObjectNotFound || k == StorageErrorKind::BucketNotFound) {
                return std::optional<std::string>();
            }
            return unexpected(got.error().message());
        }
        auto bytes = run(drain(*got->stream));
        if (!bytes) return unexpected(bytes.error().message());
        return std::optional<std::string>(std::move(bytes).value());
    }

    // Everything wrong with the cluster `h` against `acked` (what every acknowledged
    // operation left) and `pending` (what the operation under way leaves, if one was).
    std::vector<std::string> check(EngineHarness& h, const Model& acked, const Model* pending,
                                   const zendrova_io::Uuid& deployment) {
        std::vector<std::string> faults;
        Engine& e = h.engine();

        // The format records: the cluster still agrees on its deployment.
        {
            format::BootstrapInputs in;
            for (size_t i = 0; i < kDisks; ++i) {
                in.local.push_back(&h.disk(i));
                in.local_positions.push_back(static_cast<uint32_t>(i + 1));
            }
            in.self_id = 1;
            in.node_ids = {1};
            in.set_drive_count = kDisks;
            in.poll_interval = std::chrono::milliseconds(10);
            in.timeout = std::chrono::milliseconds(200);
            auto id = run(format::bootstrap_format(std::move(in)));
            if (!id) {
                faults.push_back("format check: " + debug(id.error()));
            } else if (*id != deployment) {
                faults.push_back("format check: another deployment id");
            }
        }

        // Every "obj.meta" decodes, wherever it is.
        for (size_t i = 0; i < kDisks; ++i) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(h.root(i))) {
                if (entry.path().filename() != "obj.meta") continue;
                auto decoded = zendrova_io::obj_meta::decode_all(
                    Bytes::copy_from(zendrova_io::testing::slurp(entry.path().string())));
                if (!decoded) {
                    faults.push_back(entry.path().string() + ": " + decoded.error().message());
                }
            }
        }

        std::set<std::string> buckets;
        for (const auto& [b, keys] : acked) buckets.insert(b);
        if (pending != nullptr) {
            for (const auto& [b, keys] : *pending) buckets.insert(b);
        }
        for (const std::string& bucket : buckets) {
            const bool sure = acked.contains(bucket) && (!pending || pending->contains(bucket));
            if (sure) {
                auto meta = run(e.get_bucket_meta(bucket));
                if (!meta) faults.push_back("bucket " + bucket + ": " + meta.error().message());
            }
            // What each key may hold: its acknowledged content, or that of the
            // operation under way (absence included).
            std::map<std::string, std::set<std::optional<std::string>>> allowed;
            for (const Model* m : {&acked, pending}) {
                if (m == nullptr || !m->contains(bucket)) continue;
                for (const auto& [key, bytes] : m->at(bucket)) allowed[key];
            }
            for (auto& [key, options] : allowed) {
                for (const Model* m : {&acked, pending}) {
                    if (m == nullptr) continue;
                    if (m->contains(bucket) && m->at(bucket).contains(key)) {
                        options.insert(m->at(bucket).at(key));
                    } else {
                        options.insert(std::nullopt);
                    }
                }
            }

            // Byte for byte from all disks and, unless the operation under way changes it,
            // from each half of them alone: every copy of an acknowledged version made it.
            // (A commit cut short may stand on some disks only: half of them need not agree.)
            for (const auto& [key, options] : allowed) {
                for (const std::vector<size_t>& down :
                     std::vector<std::vector<size_t>>{{}, {0, 1}, {2, 3}}) {
                    if (!down.empty() && options.size() > 1) continue;
                    for (size_t i : down) {
                        h.fault(i).fail("read_version", kDown);
                        h.fault(i).fail("read_file_stream", kDown);
                    }
                    auto got = read(e, bucket, key);
                    for (size_t i : down) {
                        h.fault(i).heal("read_version");
                        h.fault(i).heal("read_file_stream");
                    }
                    const std::string where =
                        bucket + "/" + key + " with " + std::to_string(down.size()) + " disks down";
                    if (!got) {
                        faults.push_back(where + ": " + got.error());
                    } else if (!options.contains(*got)) {
                        faults.push_back(where + ": " +
                                         (*got ? std::to_string((*got)->size()) + " bytes"
                                               : std::string("missing")) +
                                         ", neither the acknowledged nor the pending content");
                    }
                }
            }

            // The listing shows exactly the objects, nothing staged or trashed.
            auto page = run(e.list(bucket, "", std::nullopt, 0));
            if (!page) {
                if (sure) faults.push_back("list " + bucket + ": " + page.error().message());
                continue;
            }
            std::set<std::string> listed;
            for (const ObjectInfo& o : page->objects) listed.insert(o.name);
            for (const auto& [key, options] : allowed) {
                if (!options.contains(std::nullopt) && !listed.contains(key)) {
                    faults.push_back("list " + bucket + ": " + key + " missing");
                }
            }
            for (const std::string& name : listed) {
                if (!allowed.contains(name)) {
                    faults.push_back("list " + bucket + ": unexpected " + name);
                }
            }
        }
        return faults;
    }

    // The parts of an upload were acknowledged: wherever the cut came in its completion,
    // completing it again with the same parts succeeds, or finds the upload gone after a
    // completion that did its work; either way the key then reads back as the parts.
    std::vector<std::string> complete_again(EngineHarness& h, const Op& op) {
        std::vector<CompletePart> parts;
        for (size_t i = 0; i < part_etags_.size(); ++i) {
            parts.push_back({static_cast<uint32_t>(i + 1), part_etags_[i]});
        }
        auto completed = run(
            h.engine().complete_multipart_upload(op.bucket, op.key, upload_id_, std::move(parts)));
        if (!completed && completed.error().kind() != StorageErrorKind::NoSuchUpload) {
            return {"completing the upload again: " + completed.error().message()};
        }
        auto back = read(h.engine(), op.bucket, op.key);
        if (!back || *back != part_bytes_) {
            return {"the upload completed again does not read back as its parts"};
        }
        return {};
    }

    std::string upload_id_;
    std::vector<std::string> part_etags_;
    std::string part_bytes_;
};

TEST_F(PowerCutTest, EveryAcknowledgedWriteSurvivesACutAtAnyStep) {
    open(kShape, false);
    const zendrova_io::Uuid deployment = engine().config().deployment_id;
    {
        std::vector<StorageBackend*> disks;
        std::vector<uint32_t> positions;
        for (size_t i = 0; i < kDisks; ++i) {
            disks.push_back(&h().disk(i));
            positions.push_back(static_cast<uint32_t>(i + 1));
        }
        auto written = run(format::write_all_disks(disks, positions, {}, {}, deployment, kDisks));
        ASSERT_TRUE(written.has_value()) << debug(written.error());
    }

    // Inline up to 131072 bytes, erasure-coded above; every change of form, nested keys,
    // a delete and a recreation, a second bucket.
    const std::vector<Op> ops = {
        {Kind::CreateBucket, "bkt", ""},    {Kind::Put, "bkt", "a", 1000, 1},
        {Kind::Put, "bkt", "b", 300000, 2}, {Kind::Put, "bkt", "a", 5000, 3},
        {Kind::Put, "bkt", "b", 200000, 4}, {Kind::Put, "bkt", "c/d", 150000, 5},
        {Kind::Put, "bkt", "a", 140000, 6}, {Kind::Put, "bkt", "b", 100, 7},
        {Kind::CreateUpload, "bkt", "m"},   {Kind::UploadPart, "bkt", "m", 200000, 8},
        {Kind::CompleteUpload, "bkt", "m"}, {Kind::Delete, "bkt", "a"},
        {Kind::CreateBucket, "two", ""},    {Kind::Put, "two", "x", 700, 9},
        {Kind::Delete, "bkt", "c/d"},       {Kind::Put, "bkt", "a", 300, 10},
    };

    std::vector<std::string> roots;
    for (size_t i = 0; i < kDisks; ++i) roots.push_back(h().root(i));
    pc::start(roots);
    std::vector<Done> done;
    Model model;
    for (const Op& op : ops) {
        Done d{op, 0, model, {}};
        apply(op, model);
        if (HasFatalFailure()) {
            pc::stop();
            return;
        }
        d.ack_step = pc::steps();
        d.after = model;
        done.push_back(std::move(d));
    }
    const uint64_t total = pc::steps();
    pc::stop();

    // Between two syncs a cut leaves the same disks: the last step before each sync (and
    // the end) is the cut of each such stretch with the most operations acknowledged. A
    // sync that changes nothing a cut leaves (of a file no synced directory holds yet)
    // with the same operation under way checks nothing new.
    std::vector<uint64_t> cuts;
    for (uint64_t s : pc::sync_steps()) cuts.push_back(s - 1);
    cuts.push_back(total);

    const std::string base = scratch_base();
    std::string last_print;
    size_t last_pending = done.size() + 1;
    for (uint64_t cut : cuts) {
        size_t pending = 0;
        while (pending < done.size() && done[pending].ack_step <= cut) ++pending;
        std::string print = pc::fingerprint(cut);
        if (print == last_print && pending == last_pending) continue;
        last_print = std::move(print);
        last_pending = pending;
        const Model& acked = pending == 0 ? Model{} : done[pending - 1].after;
        const Model* under_way = pending < done.size() ? &done[pending].after : nullptr;

        zendrova_io::testing::TempDir dir("zv-power-cut", base);
        std::vector<std::string> outs;
        for (size_t i = 0; i < kDisks; ++i)
            outs.push_back(dir.path() + "/disk" + std::to_string(i));
        pc::rebuild(cut, outs);
        std::vector<std::string> faults;
        {
            EngineHarness after(dir.path(), kShape, zendrovad::LockServer::make(), {}, deployment);
            faults = check(after, acked, under_way, deployment);
            if (faults.empty() && under_way && done[pending].op.kind == Kind::CompleteUpload) {
                faults = complete_again(after, done[pending].op);
            }
        }
        if (!faults.empty()) {
            std::string text;
            for (const std::string& f : faults) text += "  " + f + "\n";
            ADD_FAILURE() << "power cut after step " << cut << " of " << total << ", during "
                          << (under_way ? describe(done[pending].op) : std::string("nothing"))
                          << ":\n"
                          << text << "the steps around it:\n"
                          << pc::describe(cut > 12 ? cut - 12 : 1, cut + 3);
            return;
        }
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
