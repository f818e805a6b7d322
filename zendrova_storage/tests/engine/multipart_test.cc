// Multipart uploads: create, part upload with its sidecar, completion with the multipart
// ETag; the checks of ids, numbers, sizes and ETags; a failed completion that can be
// retried or asked again once it succeeded; completion and part upload excluding each
// other.

#include "engine/engine_fixture.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/ec/block_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;
constexpr size_t kMinPart = 5 * kMiB;

class MultipartTest : public EngineTest {
protected:
    std::string create(const std::string& key, std::optional<std::string> ct = std::nullopt) {
        auto id = run(engine().create_multipart_upload("bkt", key, std::move(ct)));
        EXPECT_TRUE(id.has_value()) << id.error().message();
        return id ? *id : std::string();
    }

    Result<ObjectPartInfo, StorageError> upload(const std::string& key, const std::string& id,
                                                uint32_t number, const std::string& bytes) {
        auto body = body_of(bytes, 1 << 20);
        return run(engine().upload_part("bkt", key, id, number, bytes.size(), *body));
    }

    Result<ObjectInfo, StorageError> complete(const std::string& key, const std::string& id,
                                              std::vector<CompletePart> parts) {
        return run(engine().complete_multipart_upload("bkt", key, id, std::move(parts)));
    }

    // Whether the part upload of part `number` of upload `id` of "k" has begun to move its
    // shard into the upload on every disk.
    bool placing_on_every_disk(const std::string& id, uint32_t number) {
        for (size_t i = 0; i < 4; ++i) {
            const auto& calls = h().fault(i).calls();
            if (std::none_of(calls.begin(), calls.end(), [&](const std::string& c) {
                    return c.starts_with("rename_file .zendrova.multipart bkt/k/" + id + "/") &&
                           c.ends_with("/part." + std::to_string(number));
                })) {
                return false;
            }
        }
        return true;
    }

    // The session's data directory on disk i.
    std::string session_dir(size_t i, const std::string& key, const std::string& id) {
        const std::string session = h().at(i, ".zendrova.multipart/bkt/" + key + "/" + id);
        for (const auto& e : fs::directory_iterator(session)) {
            if (e.is_directory()) return e.path().string();
        }
        return {};
    }
};

TEST_F(MultipartTest, PartsBecomeOneObjectWithTheMultipartEtag) {
    open(4, 2);
    const std::string id = create("dir/big", "video/mp4");
    const std::string p1 = test_bytes(kMinPart, 1);  // exactly the minimum: passes
    const std::string p2 = test_bytes(kMinPart + 17, 2);
    const std::string p3 = test_bytes(10, 3);
    auto r1 = upload("dir/big", id, 1, p1);
    auto r2 = upload("dir/big", id, 2, p2);
    auto r3 = upload("dir/big", id, 7, p3);  // numbers may skip
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(r1->etag, md5_hex(p1));
    EXPECT_EQ(r3->size, 6);  // ceil(10 / 2) = 5, made even
    EXPECT_EQ(r3->actual_size, 10);

    // Client ETags with quotes and in upper case match.
    std::string upper = r2->etag;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto done = complete(
        "dir/big", id, {{1, "\"" + r1->etag + "\""}, {2, "\"\"" + upper + "\"\""}, {7, r3->etag}});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->etag, multipart_etag({r1->etag, r2->etag, r3->etag}));
    EXPECT_EQ(done->size, p1.size() + p2.size() + p3.size());
    EXPECT_EQ(done->content_type, std::optional<std::string>("video/mp4"));
    EXPECT_EQ(done->version_id, "null");

    auto back = get("bkt", "dir/big");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(md5_hex(*back), md5_hex(p1 + p2 + p3));
    auto st = run(engine().stat("bkt", "dir/big"));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->etag, done->etag);

    // The session is gone, so is every sidecar of a listed part; a second completion fails.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(fs::exists(h().at(i, ".zendrova.multipart/bkt/dir/big/" + id)));
        for (const auto& e : fs::recursive_directory_iterator(h().at(i, "bkt/dir/big"))) {
            const std::string name = e.path().filename();
            EXPECT_FALSE(name.starts_with("part.") && name.ends_with(".meta")) << e.path();
        }
    }
    auto again = complete("dir/big", id, {{1, r1->etag}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), StorageErrorKind::NoSuchUpload);
}

// The sidecar of a zero-byte part, byte for byte: its check values (one zero unit on each
// of the four disks) travel in the checksums map until the completion.
TEST_F(MultipartTest, SidecarBytes) {
    open(4, 2);
    const std::string id = create("k");
    auto part = upload("k", id, 1, "");
    ASSERT_TRUE(part.has_value()) << part.error().message();
    EXPECT_EQ(part->etag, "d41d8cd98f00b204e9800998ecf8427e");
    static const char kHead[] =
        "\x87\xa4"
        "etag"
        "\xd9\x20"
        "d41d8cd98f00b204e9800998ecf8427e"
        "\xa6"
        "number"
        "\x01"
        "\xa4"
        "size"
        "\x00"
        "\xab"
        "actual_size"
        "\x00"
        "\xab"
        "mod_time_ms"
        "\xcf";
    std::string want(kHead, sizeof kHead - 1);
    for (int shift = 56; shift >= 0; shift -= 8) {
        want.push_back(static_cast<char>((part->mod_time_ms >> shift) & 0xff));
    }
    want +=
        "\xa5"
        "index"
        "\x90"
        "\xa9"
        "checksums"
        "\x81"
        "\xb6"
        "zendrova-crc32c-blocks"
        "\xd9\x20";
    const std::vector<uint8_t> zero_unit(kMiB, 0);
    std::vector<uint8_t> checks;
    for (size_t i = 0; i < 4; ++i) append_block_check(checks, block_check(zero_unit));
    want += block_checks_to_text(checks);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slurp(session_dir(i, "k", id) + "/part.1.meta"), want);
        EXPECT_EQ(fs::file_size(session_dir(i, "k", id) + "/part.1"), kMiB);  // one zero stripe
    }
}

TEST_F(MultipartTest, RefusedArguments) {
    open(4, 2);
    const std::string id = create("k");
    auto small = upload("k", id, 1, "tiny");
    auto last = upload("k", id, 2, "last");
    ASSERT_TRUE(small && last);

    const auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    const auto kind = [](const auto& r) { return r.error().kind(); };
    EXPECT_EQ(msg(upload("k", id, 0, "x")), "partNumber must be in 1..=10000, got 0");
    EXPECT_EQ(msg(upload("k", id, 10001, "x")), "partNumber must be in 1..=10000, got 10001");
    EXPECT_EQ(kind(upload("k", id, 0, "x")), StorageErrorKind::InvalidPartNumber);
    EXPECT_EQ(msg(upload("k", id, 10000, "x")), "ok");
    // Ids that creation does not make, here or in another deployment, are unknown uploads.
    for (const std::string& bad :
         {std::string("../../x"), std::string("abc"), id + "A", create("k").substr(0, 20)}) {
        SCOPED_TRACE(bad);
        auto r = upload("k", bad, 1, "x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), StorageErrorKind::NoSuchUpload);
        auto c = complete("k", bad, {{1, small->etag}});
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().kind(), StorageErrorKind::NoSuchUpload);
    }
    // A well-formed id the disks do not hold (completed, or never made) is unknown too.
    const std::string gone = create("k");
    ASSERT_TRUE(complete("k", gone, {{1, upload("k", gone, 1, "y")->etag}}).has_value());
    EXPECT_EQ(kind(upload("k", gone, 1, "x")), StorageErrorKind::NoSuchUpload);
    EXPECT_EQ(kind(complete("k", gone, {{1, small->etag}})), StorageErrorKind::NoSuchUpload);
    EXPECT_EQ(msg(complete("k", id, {})),
              "invalid argument: CompleteMultipartUpload requires at least one part");
    const struct {
        std::vector<CompletePart> parts;
        StorageErrorKind kind;
        std::string message;
    } refused[] = {
        {{{2, last->etag}, {1, small->etag}},
         StorageErrorKind::InvalidPartOrder,
         "parts must be ascending by part_number (got 1 after 2)"},
        {{{1, small->etag}, {1, small->etag}},
         StorageErrorKind::InvalidPartOrder,
         "parts must be ascending by part_number (got 1 after 1)"},
        {{{1, small->etag}, {2, last->etag}},
         StorageErrorKind::EntityTooSmall,
         "part 1 below 5 MiB minimum (got 4 bytes)"},
        {{{1, "\"abc\""}},
         StorageErrorKind::InvalidPart,
         "invalid part 1: etag mismatch: client \"abc\", server \"" + small->etag + "\""},
        {{{3, small->etag}},
         StorageErrorKind::InvalidPart,
         "invalid part 3: whole on 0 of 4 disks; upload the part again"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        auto r = complete("k", id, c.parts);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }

    // None of the failures touched the upload: it completes now.
    auto done = complete("k", id, {{2, last->etag}});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(*get("bkt", "k"), "last");
}

// A part's declared size above the largest object is refused before any disk, lock or
// body byte: near 2^64 the stripe count wrapped, and the part's first stripe was
// acknowledged as the whole part with a size of -1 in its sidecar. The largest object
// itself passes the check (and fails here for the body that ends early). Nothing of the
// part is stored, no lock stays held, and the part is taken at its own size at once.
TEST_F(MultipartTest, ADeclaredSizeAboveTheLargestObjectIsRefusedBeforeAnything) {
    open(4, 2);  // 2 data shards: a stripe is 2 MiB
    const std::string id = create("k");
    const std::string data = test_bytes(3 * kMiB, 6);
    uint32_t number = 0;
    for (const auto& c : kDeclaredSizesRefused) {
        SCOPED_TRACE(c.what);
        ++number;
        std::vector<size_t> calls_before;
        for (size_t i = 0; i < h().disk_count(); ++i) {
            calls_before.push_back(h().fault(i).calls().size());
        }
        CountedBody body(data, kMiB);
        auto r = run(engine().upload_part("bkt", "k", id, number, c.size, body));
        ASSERT_FALSE(r.has_value()) << "part stored with etag " << r->etag;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        if (c.kind == StorageErrorKind::EntityTooLarge) {
            EXPECT_EQ(body.reads, 0);
            for (size_t i = 0; i < h().disk_count(); ++i) {
                EXPECT_EQ(h().fault(i).calls().size(), calls_before[i]) << "disk " << i;
            }
        }
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_FALSE(fs::exists(session_dir(i, "k", id) + "/part." + std::to_string(number)))
                << i;
        }
        EXPECT_EQ(staging_entries(), 0u);
        run(engine().idle());
        EXPECT_EQ(locks_->size(), 0u);
        // The completion finds no such part.
        auto listed = complete("k", id, {{number, md5_hex(data.substr(0, 2 * kMiB))}});
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().kind(), StorageErrorKind::InvalidPart);
        // The same part at the body's own size is stored whole.
        CountedBody again(data, kMiB);
        auto whole = run(engine().upload_part("bkt", "k", id, number, data.size(), again));
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        EXPECT_EQ(whole->etag, md5_hex(data));
        EXPECT_EQ(whole->actual_size, static_cast<int64_t>(data.size()));
    }
    auto done = complete("k", id, {{number, md5_hex(data)}});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(*get("bkt", "k"), data);
}

// A completion sums the sizes its parts' sidecars hold, which come from the disks: a size
// no part upload could have written is an invalid part, never summed (a negative one made
// a negative object size), and parts that together exceed the largest object are refused.
// The upload stays as it was.
TEST_F(MultipartTest, CompletionRefusesSidecarSizesNoUploadWrites) {
    open(4, 2);
    const std::string id = create("k");
    const std::string first = test_bytes(kMinPart, 7);
    auto p1 = upload("k", id, 1, first);
    auto p2 = upload("k", id, 2, "last");
    ASSERT_TRUE(p1 && p2);
    // Rewrites the sidecar of part `number` on every disk with its sizes replaced.
    const auto forge = [&](uint32_t number, int64_t actual_size, int64_t size) {
        for (size_t i = 0; i < 4; ++i) {
            const std::string path =
                session_dir(i, "k", id) + "/part." + std::to_string(number) + ".meta";
            const std::string bytes = slurp(path);
            auto decoded = ObjectPartInfo::from_msgpack(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
            decoded->actual_size = actual_size;
            decoded->size = size;
            const std::vector<uint8_t> out = decoded->to_msgpack();
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(out.data()),
                       static_cast<std::streamsize>(out.size()));
        }
    };
    const std::vector<CompletePart> both = {{1, p1->etag}, {2, p2->etag}};
    const int64_t max = static_cast<int64_t>(kMaxObjectSize);
    const struct {
        const char* what;
        uint32_t number;
        int64_t actual_size;
        int64_t size;
        std::vector<CompletePart> parts;
        StorageErrorKind kind;
    } cases[] = {
        {"the last part's size negative", 2, -1, p2->size, both, StorageErrorKind::InvalidPart},
        {"the only part's size negative",
         2,
         -1,
         p2->size,
         {{2, p2->etag}},
         StorageErrorKind::InvalidPart},
        {"a part before the last negative", 1, INT64_MIN, p1->size, both,
         StorageErrorKind::InvalidPart},
        {"a part's shard size negative", 2, 4, -6, both, StorageErrorKind::InvalidPart},
        {"a part above the largest object", 2, max + 1, p2->size, both,
         StorageErrorKind::InvalidPart},
        {"a part at the largest int64", 2, INT64_MAX, p2->size, both,
         StorageErrorKind::InvalidPart},
        {"parts above the largest object together", 2, max - static_cast<int64_t>(kMinPart) + 1,
         p2->size, both, StorageErrorKind::EntityTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forge(c.number, c.actual_size, c.size);
        auto r = complete("k", id, c.parts);
        ASSERT_FALSE(r.has_value()) << "completed with size " << r->size;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        EXPECT_EQ(run(engine().stat("bkt", "k")).error().kind(), StorageErrorKind::ObjectNotFound);
        forge(1, p1->actual_size, p1->size);
        forge(2, p2->actual_size, p2->size);
    }
    // Whole again, the upload completes.
    auto done = complete("k", id, both);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(*get("bkt", "k"), first + "last");
}

TEST_F(MultipartTest, CreateNeedsTheBucketAndEveryDisk) {
    open(4, 2);
    auto no_bucket = run(engine().create_multipart_upload("nob", "k", std::nullopt));
    ASSERT_FALSE(no_bucket.has_value());
    EXPECT_EQ(no_bucket.error().kind(), StorageErrorKind::BucketNotFound);
    EXPECT_EQ(no_bucket.error().message(), "bucket not found: nob");

    h().fault(3).fail("update_metadata", IoError::io_kind(zendrova_io::OsErrorKind::Other));
    auto partial = run(engine().create_multipart_upload("bkt", "k", std::nullopt));
    ASSERT_FALSE(partial.has_value());
    // No session record is left on any disk.
    for (size_t i = 0; i < 4; ++i) {
        const std::string dir = h().at(i, ".zendrova.multipart/bkt/k");
        if (!fs::exists(dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            EXPECT_FALSE(e.is_regular_file()) << e.path();
        }
    }
}

// A completion may not place an object below another object, nor around stored ones,
// just as a put may not; the refused upload is left as it was.
TEST_F(MultipartTest, SessionsNeverNest) {
    open(4, 2);
    const std::string outer = create("k");
    for (const std::string& key : {"k/" + outer, "k/" + outer + "/x", outer}) {
        SCOPED_TRACE(key);
        auto inner = run(engine().create_multipart_upload("bkt", key, std::nullopt));
        ASSERT_FALSE(inner.has_value()) << "a session inside another session";
        EXPECT_EQ(inner.error().kind(), StorageErrorKind::InvalidObjectKey);
    }
    // The outer upload goes on untouched, and such keys stay ordinary keys for a put.
    auto part = upload("k", outer, 1, "bytes");
    ASSERT_TRUE(part.has_value()) << part.error().message();
    ASSERT_TRUE(complete("k", outer, {{1, part->etag}}).has_value());
    EXPECT_EQ(*get("bkt", "k"), "bytes");
    ASSERT_TRUE(put("bkt", "z/" + outer, "plain").has_value());
}

TEST_F(MultipartTest, CompletionRefusesAKeyThatWouldNest) {
    open(4, 2);
    ASSERT_TRUE(put("bkt", "a", "parent").has_value());
    ASSERT_TRUE(put("bkt", "x/y/z", "child").has_value());
    for (const char* key : {"a/b", "a/b/c", "x/y"}) {
        SCOPED_TRACE(key);
        const std::string id = create(key);
        auto part = upload(key, id, 1, "bytes");
        ASSERT_TRUE(part.has_value()) << part.error().message();
        auto r = complete(key, id, {{1, part->etag}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), StorageErrorKind::KeyConflict);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(fs::exists(session_dir(i, key, id) + "/part.1.meta")) << i;
        }
    }
    EXPECT_EQ(*get("bkt", "a"), "parent");
}

TEST_F(MultipartTest, PartUploadedAgainReplacesTheEarlierOne) {
    open(4, 2);
    const std::string id = create("k");
    ASSERT_TRUE(upload("k", id, 3, "first").has_value());
    auto second = upload("k", id, 3, "second!");
    ASSERT_TRUE(second.has_value());
    for (size_t i = 0; i < 4; ++i) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(session_dir(i, "k", id))) {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"part.3", "part.3.meta"})) << i;
    }
    EXPECT_EQ(staging_entries(), 0u);
    ASSERT_TRUE(complete("k", id, {{3, second->etag}}).has_value());
    EXPECT_EQ(*get("bkt", "k"), "second!");

    // One disk refusing the move fails the part upload; no staging is left behind.
    const std::string id2 = create("k2");
    h().fault(2).fail("rename_file", IoError::io_kind(zendrova_io::OsErrorKind::Other));
    EXPECT_FALSE(upload("k2", id2, 1, "x").has_value());
    EXPECT_EQ(staging_entries(), 0u);
}

Task<void> complete_into(Engine* e, std::string id, std::string etag,
                         std::optional<Result<ObjectInfo, StorageError>>* out) {
    std::vector<CompletePart> parts;
    parts.push_back(CompletePart{1, etag});
    Task<Result<ObjectInfo, StorageError>> t =
        e->complete_multipart_upload("bkt", "k", id, std::move(parts));
    Result<ObjectInfo, StorageError> r = co_await std::move(t);
    out->emplace(std::move(r));
}

// A part upload inside its critical section (here: its lock held by the test) keeps the
// completion from reading or committing until it is done.
TEST_F(MultipartTest, CompletionWaitsForAPartUploadOfAListedPart) {
    open(4, 2);
    const std::string id = create("k");
    auto part = upload("k", id, 1, "one");
    ASSERT_TRUE(part.has_value());
    auto held = run(engine()
                        .dlock_for_obj("bkt", "k")
                        .acquire(Engine::part_lock_key("bkt", "k", id, 1), kLockAcquireTimeout));
    ASSERT_TRUE(held.has_value());

    std::optional<Result<ObjectInfo, StorageError>> done;
    zendrova_io::spawn(complete_into(&engine(), id, part->etag, &done));
    run(zendrova_io::sleep(std::chrono::milliseconds(300)));
    EXPECT_FALSE(done.has_value()) << "completion went ahead while the part was locked";
    EXPECT_TRUE(fs::exists(h().at(0, ".zendrova.multipart/bkt/k/" + id)));

    { LockGuard release = std::move(held).value(); }
    for (int i = 0; i < 1200 && !done; ++i) run(zendrova_io::sleep(std::chrono::milliseconds(50)));
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->has_value()) << done->error().message();

    // A part upload that arrives after the completion finds no session and leaves none.
    auto late = upload("k", id, 2, "late");
    ASSERT_FALSE(late.has_value());
    EXPECT_FALSE(fs::exists(h().at(0, ".zendrova.multipart/bkt/k/" + id)));
    EXPECT_EQ(*get("bkt", "k"), "one");
}

// A completion whose condition on the key fails changes nothing: the upload can still be
// completed, and the key keeps its version until then.
TEST_F(MultipartTest, FailedPreconditionKeepsTheUpload) {
    open(4, 2);
    ASSERT_TRUE(put("bkt", "k", "old").has_value());
    const std::string id = create("k");
    auto r1 = upload("k", id, 1, "new");
    ASSERT_TRUE(r1.has_value());
    const auto absent = [](const ObjectInfo* current) { return current == nullptr; };
    auto refused = run(engine().complete_multipart_upload("bkt", "k", id, {{1, r1->etag}}, absent));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::PreconditionFailed);
    EXPECT_EQ(*get("bkt", "k"), "old");
    auto done = complete("k", id, {{1, r1->etag}});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(*get("bkt", "k"), "new");
}

// A real race of a completion and a re-upload of a listed part: whichever goes first, the
// stored object is consistent with its ETag.
TEST_F(MultipartTest, CompletionRacingAPartUploadStaysConsistent) {
    open(4, 2);
    const std::string id = create("k");
    const std::string a1 = test_bytes(kMinPart, 11);
    const std::string a2 = test_bytes(1000, 12);
    auto r1 = upload("k", id, 1, a1);
    auto r2 = upload("k", id, 2, a2);
    ASSERT_TRUE(r1 && r2);
    const std::string b1 = test_bytes(kMinPart, 13);
    auto body = body_of(b1, 1 << 20);
    auto [up, done] = run(zendrova_io::when_all(
        engine().upload_part("bkt", "k", id, 1, b1.size(), *body),
        engine().complete_multipart_upload("bkt", "k", id, {{1, r1->etag}, {2, r2->etag}})));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->etag, multipart_etag({r1->etag, r2->etag}));
    auto back = get("bkt", "k");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(md5_hex(*back), md5_hex(a1 + a2));
    (void)up;
}

Task<void> upload_into(Engine* e, std::string id, uint32_t number, std::string bytes,
                       std::optional<Result<ObjectPartInfo, StorageError>>* out) {
    auto body = body_of(bytes);
    Task<Result<ObjectPartInfo, StorageError>> t =
        e->upload_part("bkt", "k", std::move(id), number, bytes.size(), *body);
    Result<ObjectPartInfo, StorageError> r = co_await std::move(t);
    out->emplace(std::move(r));
}

// A part upload of a part the completion does not list, whose files land only once the
// completion is acknowledged and the upload removed: it answers NoSuchUpload, and nothing
// of it stays on any disk (the upload's directory made again by the placement included).
TEST_F(MultipartTest, PartPlacedAfterItsUploadWasRemovedLeavesNothing) {
    open(4, 2);
    const std::string id = create("k");
    auto one = upload("k", id, 1, "one");
    ASSERT_TRUE(one.has_value()) << one.error().message();

    for (size_t i = 0; i < 4; ++i) h().fault(i).hold("rename_file");
    std::optional<Result<ObjectPartInfo, StorageError>> late;
    zendrova_io::spawn(upload_into(&engine(), id, 2, "late part", &late));
    for (int i = 0; i < 6000 && !placing_on_every_disk(id, 2) && !late; ++i) {
        run(zendrova_io::sleep(std::chrono::milliseconds(5)));
    }
    ASSERT_TRUE(placing_on_every_disk(id, 2)) << "the part upload never began to place its files";

    auto done = complete("k", id, {{1, one->etag}});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_FALSE(fs::exists(h().at(i, ".zendrova.multipart/bkt/k/" + id))) << i;
    }
    for (size_t i = 0; i < 4; ++i) h().fault(i).let_through("rename_file");
    for (int i = 0; i < 6000 && !late; ++i) run(zendrova_io::sleep(std::chrono::milliseconds(5)));
    ASSERT_TRUE(late.has_value()) << "the part upload did not end";

    ASSERT_FALSE(late->has_value());
    EXPECT_EQ(late->error().kind(), StorageErrorKind::NoSuchUpload) << late->error().message();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(fs::exists(h().at(i, ".zendrova.multipart/bkt/k/" + id)))
            << "upload made again on disk " << i;
    }
    EXPECT_EQ(staging_entries(), 0u);
    EXPECT_EQ(*get("bkt", "k"), "one");
}

// An upload whose session record one disk lacks (a disk replaced: the next completion
// writes it there again) while another disk fails to read it is not proven gone: a part
// upload and a completion are told to try again, a part placed meanwhile stays on every
// disk, and once the disk reads again the upload completes whole with that part.
TEST_F(MultipartTest, AnUploadTheDisksCannotProveGoneKeepsItsParts) {
    open(4, 2);
    const std::string id = create("k");
    const std::string session = ".zendrova.multipart/bkt/k/" + id;
    fs::remove_all(h().at(0, session));
    const IoError bad_sector = IoError::io_custom(OsErrorKind::Other, "bad sector");
    // The files of part 1 in the upload on disk i: its shard and its sidecar.
    const auto part_files = [&](size_t i) {
        size_t found = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(h().at(i, session), ec);
             !ec && it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename();
            found += name == "part.1" || name == "part.1.meta";
        }
        return found;
    };
    const std::string body = "the only part";

    // The disk fails from the start: the part upload's first check, and the completion.
    h().fault(1).fail("read_version", bad_sector);
    auto refused = upload("k", id, 1, body);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::QuorumLost) << refused.error().message();
    auto not_yet = complete("k", id, {{1, md5_hex(body)}});
    ASSERT_FALSE(not_yet.has_value());
    EXPECT_EQ(not_yet.error().kind(), StorageErrorKind::QuorumLost) << not_yet.error().message();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(part_files(i), 0u) << "disk " << i;
    h().fault(1).heal("read_version");

    // The disk fails once the part's files are being placed: at the check that settles a
    // part placed while a disk of the set lacked the record.
    for (size_t i = 0; i < 4; ++i) h().fault(i).hold("rename_file");
    std::optional<Result<ObjectPartInfo, StorageError>> placed;
    zendrova_io::spawn(upload_into(&engine(), id, 1, body, &placed));
    for (int i = 0; i < 6000 && !placing_on_every_disk(id, 1) && !placed; ++i) {
        run(zendrova_io::sleep(std::chrono::milliseconds(5)));
    }
    ASSERT_TRUE(placing_on_every_disk(id, 1)) << "the part upload never began to place its files";
    h().fault(1).fail("read_version", bad_sector);
    for (size_t i = 0; i < 4; ++i) h().fault(i).let_through("rename_file");
    for (int i = 0; i < 6000 && !placed; ++i) run(zendrova_io::sleep(std::chrono::milliseconds(5)));
    ASSERT_TRUE(placed.has_value()) << "the part upload did not end";
    ASSERT_FALSE(placed->has_value());
    EXPECT_EQ(placed->error().kind(), StorageErrorKind::QuorumLost) << placed->error().message();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(part_files(i), 2u) << "disk " << i;
    EXPECT_EQ(staging_entries(), 0u);

    h().fault(1).heal("read_version");
    auto done = complete("k", id, {{1, md5_hex(body)}});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->etag, multipart_etag({md5_hex(body)}));
    EXPECT_EQ(*get("bkt", "k"), body);
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(h().at(i, session))) << i;
}

// A completion acknowledged while its removal of the upload was cut on half the disks (a
// node holding half the set restarted right after the commit) leaves the record on
// exactly half of them. With every disk answering, no majority can ever hold it again:
// the upload is gone, and the next request of it removes what is left on every disk. The
// same completion asked again still gets its answer; another list of parts and a part
// upload get NoSuchUpload. With one disk failing its read the disks cannot tell: the
// same completion is still answered, the others are told to try again, and nothing is
// removed until the disk reads again.
TEST_F(MultipartTest, AnUploadOnNoMajorityOfCleanAnswersIsGone) {
    enum class Ask { kSameCompletion, kOtherCompletion, kPartUpload };
    enum class Failing { kNone, kDiskWithTheRecord, kDiskWithout };
    const IoError bad_sector = IoError::io_custom(OsErrorKind::Other, "bad sector");
    for (const size_t n : {4, 6}) {
        for (const Ask ask : {Ask::kSameCompletion, Ask::kOtherCompletion, Ask::kPartUpload}) {
            for (const Failing failing :
                 {Failing::kNone, Failing::kDiskWithTheRecord, Failing::kDiskWithout}) {
                SCOPED_TRACE(::testing::Message() << n << " disks, ask " << static_cast<int>(ask)
                                                  << ", failing " << static_cast<int>(failing));
                open(n, 2);
                const std::string id = create("k");
                const std::string session = ".zendrova.multipart/bkt/k/" + id;
                auto one = upload("k", id, 1, "part one");
                auto two = upload("k", id, 2, "part two");
                ASSERT_TRUE(one && two);

                const IoError cut = IoError::io_custom(OsErrorKind::Other, "node restarted");
                for (size_t i = 0; i < n / 2; ++i) h().fault(i).fail("delete", cut);
                auto done = complete("k", id, {{1, one->etag}});
                ASSERT_TRUE(done.has_value()) << done.error().message();
                for (size_t i = 0; i < n / 2; ++i) h().fault(i).heal("delete");
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(fs::exists(h().at(i, session)), i < n / 2) << "disk " << i;
                }

                if (failing == Failing::kDiskWithTheRecord) {
                    h().fault(0).fail("read_version", bad_sector);
                } else if (failing == Failing::kDiskWithout) {
                    h().fault(n - 1).fail("read_version", bad_sector);
                }
                const StorageErrorKind refused = failing == Failing::kNone
                                                     ? StorageErrorKind::NoSuchUpload
                                                     : StorageErrorKind::QuorumLost;
                switch (ask) {
                    case Ask::kSameCompletion: {
                        auto again = complete("k", id, {{1, one->etag}});
                        ASSERT_TRUE(again.has_value()) << again.error().message();
                        EXPECT_EQ(*again, *done);
                        break;
                    }
                    case Ask::kOtherCompletion: {
                        auto other = complete("k", id, {{2, two->etag}});
                        ASSERT_FALSE(other.has_value());
                        EXPECT_EQ(other.error().kind(), refused) << other.error().message();
                        break;
                    }
                    case Ask::kPartUpload: {
                        auto late = upload("k", id, 3, "part three");
                        ASSERT_FALSE(late.has_value());
                        EXPECT_EQ(late.error().kind(), refused) << late.error().message();
                        break;
                    }
                }
                for (size_t i = 0; i < n; ++i) {
                    EXPECT_EQ(fs::exists(h().at(i, session)),
                              failing != Failing::kNone && i < n / 2)
                        << "disk " << i;
                }

                if (failing != Failing::kNone) {
                    h().fault(0).heal("read_version");
                    h().fault(n - 1).heal("read_version");
                    auto late = upload("k", id, 3, "part three");
                    ASSERT_FALSE(late.has_value());
                    EXPECT_EQ(late.error().kind(), StorageErrorKind::NoSuchUpload)
                        << late.error().message();
                    for (size_t i = 0; i < n; ++i) {
                        EXPECT_FALSE(fs::exists(h().at(i, session))) << "disk " << i;
                    }
                }
                EXPECT_EQ(staging_entries(), 0u);
                EXPECT_EQ(*get("bkt", "k"), "part one");
            }
        }
    }
}

// A completion asked again after it succeeded (the client lost the answer) gets the same
// answer while the key's current version is the one it made; with another list of parts,
// or once the key was written again (by another upload of the same parts too), the upload
// is gone as before.
TEST_F(MultipartTest, CompletionAskedAgainAfterItsSuccess) {
    for (const bool versioned : {false, true}) {
        SCOPED_TRACE(versioned ? "versioned" : "unversioned");
        open(4, 2);
        if (versioned) {
            BucketMeta meta = new_bucket_meta();
            meta.versioning_status = VersioningStatus::Enabled;
            ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
        }
        const std::string p1 = test_bytes(kMinPart, 21);
        const std::string p2 = test_bytes(1000, 22);
        const auto upload_both = [&](const std::string& id) {
            auto r1 = upload("k", id, 1, p1);
            auto r2 = upload("k", id, 2, p2);
            EXPECT_TRUE(r1 && r2);
            return std::vector<CompletePart>{{1, r1 ? r1->etag : ""}, {2, r2 ? r2->etag : ""}};
        };
        const std::string first_id = create("k", "text/plain");
        const std::vector<CompletePart> parts = upload_both(first_id);
        auto first = complete("k", first_id, parts);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_EQ(first->version_id != "null", versioned);

        // The same list, its ETags quoted and in upper case as some clients send them.
        std::vector<CompletePart> quoted = parts;
        for (CompletePart& part : quoted) {
            for (char& c : part.etag)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            part.etag = "\"" + part.etag + "\"";
        }
        for (const auto& list : {parts, quoted}) {
            auto again = complete("k", first_id, list);
            ASSERT_TRUE(again.has_value()) << again.error().message();
            EXPECT_EQ(*again, *first);
        }
        auto fewer = complete("k", first_id, {parts[0]});
        ASSERT_FALSE(fewer.has_value());
        EXPECT_EQ(fewer.error().kind(), StorageErrorKind::NoSuchUpload);

        // Another upload of the same parts makes the current version: the first upload's
        // completion is no longer it.
        const std::string second_id = create("k", "text/plain");
        ASSERT_EQ(upload_both(second_id), parts);
        auto second = complete("k", second_id, parts);
        ASSERT_TRUE(second.has_value()) << second.error().message();
        auto stale = complete("k", first_id, parts);
        ASSERT_FALSE(stale.has_value());
        EXPECT_EQ(stale.error().kind(), StorageErrorKind::NoSuchUpload);
        auto repeated = complete("k", second_id, parts);
        ASSERT_TRUE(repeated.has_value()) << repeated.error().message();
        EXPECT_EQ(*repeated, *second);

        // A plain write of the key, then the key deleted: gone either way.
        ASSERT_TRUE(put("bkt", "k", "overwritten").has_value());
        auto after_put = complete("k", second_id, parts);
        ASSERT_FALSE(after_put.has_value());
        EXPECT_EQ(after_put.error().kind(), StorageErrorKind::NoSuchUpload);
        ASSERT_TRUE(run(engine().delete_("bkt", "k")).has_value());
        auto after_delete = complete("k", second_id, parts);
        ASSERT_FALSE(after_delete.has_value());
        EXPECT_EQ(after_delete.error().kind(), StorageErrorKind::NoSuchUpload);
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
