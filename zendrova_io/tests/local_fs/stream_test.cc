// Ranged O_DIRECT reads and size-checked writes of local files.

#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace zendrova_io::testing {
namespace {

using namespace std::string_literals;

// Exercises ranged reads and declared-size writes of a local disk backend, on a temporary root
// that holds one bucket volume "b". The read tests lay down a file of known bytes, open a stream
// over a range and compare what comes out with that range of the content. The write tests open a
// sink with a declared size, write to it, finish it and read the file back through plain file
// helpers. Every backend operation is a task that run drives to its end before the next one
// starts, so nothing here overlaps.
class StreamTest : public BackendTest {
protected:
    // The base SetUp must come first: it sets root_ and opens the backend that disk() returns. A
    // skip or a fatal failure in here keeps the test's body from running.
    void SetUp() override {
        BackendTest::SetUp();
        ASSERT_TRUE(run(disk().make_vol("b")).has_value());
        // Asks the file system that really holds the disk, since support for O_DIRECT differs
        // between file systems. The probe lies beside the volume, not in it.
        int fd = ::open((root_ + "/probe").c_str(), O_CREAT | O_RDWR | O_DIRECT, 0644);
        if (fd < 0) GTEST_SKIP() << "the file system under /var/tmp refuses O_DIRECT";
        ::close(fd);
    }

    // A file of `size` bytes whose byte i is i * 7 mod 251.
    std::string make_file(const std::string& key, size_t size) {
        std::string content(size, '\0');
        // The pattern repeats every 251 bytes, a prime, so blocks at different aligned offsets
        // differ: byte 0 is 0, while byte 4096 is 28672 mod 251 = 58. A read from the wrong block
        // therefore shows up in the comparison.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
        spit(at("b/" + key), content);
        return content;
    }

    // Reads a whole stream; the sizes of its chunks, then its bytes or its error.
    struct Drained {
        std::vector<size_t> chunks;
        std::string bytes;
        std::optional<IoError> error;
    };
    Drained drain(ByteStream& s) {
        Drained d;
        // Bounds the reads so that a stream which never reports its end fails the test instead of
        // hanging it. The longest case here needs four: three chunks and the end.
        for (int i = 0; i < 1000; ++i) {
            auto chunk = run(s.read());
            if (!chunk) {
                // Chunks read before the error stay in the result.
                d.error = chunk.error();
                return d;
            }
            // An empty chunk is the end of the stream, not an error.
            if (chunk->empty()) return d;
            d.chunks.push_back(chunk->size());
            d.bytes.append(chunk->as_string_view());
        }
        ADD_FAILURE() << "the stream never ended";
        return d;
    }
};

TEST_F(StreamTest, RangesOfAFile) {
    // 10493952 bytes, a multiple of 4096, so the file has no partial block at its end. A range
    // from 10485760 finds 8192 bytes left, however many it asks for.
    const std::string content = make_file("f", 10 * 1048576 + 8192);
    const struct {
        const char* name;
        uint64_t offset, length;
        std::vector<size_t> chunks;
        bool fails;
    } cases[] = {
        {"10 MiB in 4 MiB chunks", 0, 10485760, {4194304, 4194304, 2097152}, false},
        {"aligned middle", 4096, 8192, {8192}, false},
        {"past the end of the file", 10485760, 65536, {8192}, false},
        {"at the end of the file", 10485760 + 8192, 4096, {}, false},
        {"zero length", 0, 0, {}, false},
        // O_DIRECT needs aligned offsets and lengths; the stream does not fix them up,
        // it reports the system's refusal.
        {"unaligned offset", 100, 4096, {}, true},
        {"unaligned length", 0, 1000, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = run(disk().read_file_stream("b", "f", c.offset, c.length));
        // Opening succeeds for the unaligned ranges too; their refusal only comes out of a read.
        ASSERT_TRUE(s.has_value()) << s.error().message();
        Drained d = drain(**s);
        if (c.fails) {
            ASSERT_TRUE(d.error.has_value());
            EXPECT_EQ(d.error->kind(), IoErrorKind::Io);
            continue;
        }
        ASSERT_FALSE(d.error.has_value()) << d.error->message();
        EXPECT_EQ(d.chunks, c.chunks);
        // The length is summed from the expected chunks, not taken from c.length, because a range
        // may run past the end: 65536 bytes asked for, 8192 delivered. At offset 10493952 substr
        // starts exactly at the end of the content, which is allowed and gives an empty string.
        size_t expected_len = 0;
        for (size_t n : c.chunks) expected_len += n;
        EXPECT_EQ(d.bytes, content.substr(c.offset, expected_len));
    }
}

TEST_F(StreamTest, FileEndingOffTheBlockBoundary) {
    const std::string content = make_file("odd", 5000);
    // The range itself is aligned; only the file's size is not. The first read asks for 8192 bytes
    // and comes back short with all 5000.
    auto s = run(disk().read_file_stream("b", "odd", 0, 8192));
    ASSERT_TRUE(s.has_value());
    auto first = run((*s)->read());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->as_string_view(), content);
    // The next read starts at 5000, off the block boundary: the system refuses it, or
    // (past the end of the file) reports the end. Either way no stray byte comes out.
    auto second = run((*s)->read());
    if (second.has_value()) {
        EXPECT_TRUE(second->empty());
    } else {
        EXPECT_EQ(second.error().kind(), IoErrorKind::Io);
    }
}

TEST_F(StreamTest, OpenErrors) {
    fs::create_directories(at("b/dir"));
    const struct {
        const char* volume;
        const char* path;
        IoErrorKind kind;
    } cases[] = {
        {"b", "missing", IoErrorKind::FileNotFound},
        {"nope", "f", IoErrorKind::VolumeNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Even an empty range reports a missing file or volume, at the open and not at a first
        // read.
        auto s = run(disk().read_file_stream(c.volume, c.path, 0, 0));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), c.kind);
    }
}

TEST_F(StreamTest, ReadBufferFillsTheCallersMemory) {
    const std::string content = make_file("f", 16384);
    // Direct I/O generally needs aligned memory as well as aligned offsets. aligned_alloc takes a
    // size that is a multiple of the alignment (here 4 * 4096), and its memory is released with
    // free, hence the deleter.
    std::unique_ptr<uint8_t, decltype(&std::free)> mem(
        static_cast<uint8_t*>(std::aligned_alloc(4096, 16384)), &std::free);
    std::memset(mem.get(), 0xAB, 16384);
    auto s = run(disk().read_file_stream("b", "f", 4096, 8192));
    ASSERT_TRUE(s.has_value());
    // An empty buffer gets 0 bytes and uses up nothing of the range: the next read still starts at
    // 4096.
    EXPECT_EQ(run((*s)->read_buffer(std::span<uint8_t>(mem.get(), 0))).value(), 0u);
    // The range limits this read, not the buffer or the file: 8192 bytes arrive although the
    // buffer has room for 16384 and the file goes on for another 4096.
    auto n = run((*s)->read_buffer(std::span<uint8_t>(mem.get(), 16384)));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 8192u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.get()), 8192), content.substr(4096, 8192));
    // Had the read run on, this byte would be the file's byte 12288, which is 174 (0xAE).
    EXPECT_EQ(mem.get()[8192], 0xAB);  // the rest is untouched
    // With the range used up, 0 means the end even though the buffer has room.
    EXPECT_EQ(run((*s)->read_buffer(std::span<uint8_t>(mem.get(), 4096))).value(), 0u);
}

TEST_F(StreamTest, SinkWritesExactlyTheDeclaredSize) {
    spit(at(".zendrova.staging/up/old"), "previous content that is longer");
    fs::remove_all(at(".zendrova.staging"));  // recreated on demand
    auto sink = run(disk().create_file_writer(".zendrova.staging", "up/d/part.1", 10));
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    ASSERT_TRUE(run((*sink)->write_all(Bytes::copy_from("01234"s))).has_value());
    // An empty write adds nothing to the count: 5 + 0 + 5 makes the declared 10.
    ASSERT_TRUE(run((*sink)->write_all(Bytes())).has_value());
    ASSERT_TRUE(run((*sink)->write_all(Bytes::copy_from("56789"s))).has_value());
    ASSERT_TRUE(run((*sink)->finish()).has_value());
    EXPECT_EQ(slurp(at(".zendrova.staging/up/d/part.1")), "0123456789");

    // After finish: a non-empty write fails, an empty one and a second finish succeed.
    auto late = run((*sink)->write_all(Bytes::copy_from("x"s)));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(), "io: write after finish");
    EXPECT_TRUE(run((*sink)->write_all(Bytes())).has_value());
    EXPECT_TRUE(run((*sink)->finish()).has_value());

    // An existing file is truncated first.
    auto again = run(disk().create_file_writer(".zendrova.staging", "up/d/part.1", 3));
    ASSERT_TRUE(run((*again)->write_all(Bytes::copy_from("abc"s))).has_value());
    ASSERT_TRUE(run((*again)->finish()).has_value());
    // Without the truncation the older bytes would show through as "abc3456789".
    EXPECT_EQ(slurp(at(".zendrova.staging/up/d/part.1")), "abc");

    auto empty = run(disk().create_file_writer("b", "zero", 0));
    // No write is needed when the declared size is 0; the file still comes into being.
    ASSERT_TRUE(run((*empty)->finish()).has_value());
    EXPECT_TRUE(fs::exists(at("b/zero")));
    EXPECT_EQ(fs::file_size(at("b/zero")), 0u);
}

TEST_F(StreamTest, SinkWriteBackLeavesTheWritesAsTheyWere) {
    // Chunks past the write-back step start the write-back of what came before them,
    // beside their own write; the file holds the same bytes.
    constexpr std::size_t kChunk = LocalFileSink::kWriteBackStep;
    std::string content;
    for (std::size_t i = 0; i < 3 * kChunk + 1234; ++i) content.push_back(char('a' + i % 23));
    auto sink = run(disk().create_file_writer("b", "big", content.size()));
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    // Inside this loop the name at is the offset and hides the path helper, which is usable again
    // after it. substr cuts the last piece down to the bytes that remain.
    for (std::size_t at = 0; at < content.size(); at += kChunk) {
        auto w = run((*sink)->write_all(Bytes::copy_from(content.substr(at, kChunk))));
        ASSERT_TRUE(w.has_value()) << w.error().message();
    }
    ASSERT_TRUE(run((*sink)->finish()).has_value());
    EXPECT_EQ(slurp(at("b/big")), content);

    // A write-back that cannot start (a device takes no sync_file_range) fails no write.
    if (::mknod(at("b/devnull").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    auto dev = run(disk().create_file_writer("b", "devnull", 3 * kChunk));
    ASSERT_TRUE(dev.has_value()) << dev.error().message();
    // This sink is dropped without finish, which would try to sync the device and fail.
    for (int i = 0; i < 3; ++i) {
        auto w = run((*dev)->write_all(Bytes::copy_from(content.substr(0, kChunk))));
        ASSERT_TRUE(w.has_value()) << w.error().message();
    }
}

TEST_F(StreamTest, SinkSizeMismatchAndFailedSyncStayFailed) {
    const struct {
        uint64_t declared;
        std::vector<std::string> writes;
        const char* message;
    } cases[] = {
        {10, {"0123456789", "ab"}, "io: create_file_writer: wrote 12/10"},
        {10, {"0123"}, "io: create_file_writer: wrote 4/10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto sink = run(disk().create_file_writer("b", "f", c.declared));
        ASSERT_TRUE(sink.has_value());
        // Writing past the declared size is accepted here; the total is only held against it in
        // finish, so 10 + 2 bytes give "wrote 12/10" there.
        for (const auto& w : c.writes)
            ASSERT_TRUE(run((*sink)->write_all(Bytes::copy_from(w))).has_value());
        // The second attempt shows that the failure is kept: asking again neither succeeds nor
        // changes the message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = run((*sink)->finish());
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.message);
        }
    }

    // A device cannot be synced: the first finish fails, and so does every later one. (A
    // device node inside the volume: a link to /dev/null would lead out of the disk.)
    if (::mknod(at("b/devnull").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    // Declared as 0 and never written to, so the sizes agree and only the sync can make finish
    // fail.
    auto sink = run(disk().create_file_writer("b", "devnull", 0));
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    auto first = run((*sink)->finish());
    ASSERT_FALSE(first.has_value());
    auto second = run((*sink)->finish());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), first.error());
}

TEST_F(StreamTest, WriterOpenErrors) {
    // A directory already has the name, and the system does not open a directory for writing. The
    // missing volume "nope" is reported, unlike the staging volume, which a writer makes again.
    fs::create_directories(at("b/a-dir"));
    const struct {
        const char* volume;
        const char* path;
        IoErrorKind kind;
    } cases[] = {
        {"nope", "f", IoErrorKind::VolumeNotFound},
        {"b", "a-dir", IoErrorKind::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = run(disk().create_file_writer(c.volume, c.path, 1));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), c.kind);
    }
}

}  // namespace
}  // namespace zendrova_io::testing
