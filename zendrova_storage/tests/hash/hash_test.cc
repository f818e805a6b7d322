/*
 * Checks the SipHash-2-4 and BLAKE3 code against fixed digests, and checks that feeding a message
 * in pieces gives the same result as hashing it whole. Most inputs come from one repeating byte
 * pattern, so a message is described by its length alone. A last test compares further lengths
 * with an external tool and is skipped where that tool is absent.
 */
#include "zendrova_storage/hash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zendrova_storage {
namespace {

// The period 251 does not divide the block size of 64 or the chunk size of 1024, so neighbouring
// blocks and chunks differ. The second chunk, for example, starts with 1024 mod 251 = 20 and not
// 0, and mixing up the two would change the digest.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

TEST(SipHashTest, ReferenceVectors) {
    // Key 00 01 .. 0f, message 00 01 .. (len-1), as in the algorithm's reference vectors.
    const uint64_t k0 = 0x0706050403020100ULL;
    // Key bytes 08 to 0f read as a little-endian word, so 08 is the lowest byte.
    const uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    // SipHash takes eight bytes at a time. Length 15 is one full word plus seven bytes, the
    // longest possible tail, while 0 and 1 have no full word.
    const struct {
        size_t len;
        uint64_t want;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> msg(c.len);
        for (size_t i = 0; i < c.len; ++i) msg[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(siphash24(k0, k1, msg), c.want);
    }
}

// The splits run 0, 7, 14 up to 98. The first passes an empty piece, and most others end inside an
// eight-byte word, so the hasher must carry the leftover bytes into the next update.
TEST(SipHashTest, IncrementalMatchesOneShot) {
    const std::vector<uint8_t> msg = pattern(100);
    const uint64_t whole = siphash24(0, 0, msg);
    for (size_t split = 0; split <= msg.size(); split += 7) {
        SCOPED_TRACE(split);
        SipHasher24 h(0, 0);
        h.update(std::span(msg).first(split));
        h.update(std::span(msg).subspan(split));
        EXPECT_EQ(h.finish(), whole);
    }
}

struct Blake3Case {
    size_t len;
    const char* hex;
};

// Digests of the pattern input (byte i = i mod 251), one block, one chunk, several chunks.
constexpr Blake3Case kBlake3Cases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2047, "58830fbf51a4423c573b164471690570e544cfe793bead46225664796b4b1467"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {31745, "5c80ce0c3bbe9a6f432a1c6c2ccbde45923d23249386988a30f512d23919eb98"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// The lengths lie on and beside the 64-byte block and 1024-byte chunk edges; 31745, for instance,
// is 31 full chunks and one byte.
TEST(Blake3Test, KnownDigests) {
    for (const auto& c : kBlake3Cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(to_hex(Blake3::hash(pattern(c.len))), c.hex);
    }
    // The view covers the three letters without the literal's terminating zero, which would give
    // another digest.
    EXPECT_EQ(to_hex(Blake3::hash(std::string_view("abc"))),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3Test, SplitUpdatesMatchOneShot) {
    // Splits at odd sizes cross block and chunk edges at every offset.
    const std::vector<uint8_t> msg = pattern(5000);
    const Blake3Digest whole = Blake3::hash(msg);
    for (size_t step : {1u, 3u, 63u, 64u, 65u, 1000u, 1024u, 1025u}) {
        SCOPED_TRACE(step);
        Blake3 h;
        for (size_t off = 0; off < msg.size(); off += step) {
            // The last piece is cut to what is left: with a step of 65, 76 pieces cover 4940 bytes
            // and the last has 60. A longer subspan would be undefined behaviour.
            h.update(std::span(msg).subspan(off, std::min(step, msg.size() - off)));
        }
        EXPECT_EQ(h.finalize(), whole);
    }
}

// Cross-checks further lengths against the b3sum tool when it is installed.
TEST(Blake3Test, MatchesB3sumTool) {
    // The shell returns zero only if it finds the tool.
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
    for (size_t len : {5u, 1500u, 2100u, 5000u, 16384u, 16385u, 70000u}) {
        SCOPED_TRACE(len);
        const std::vector<uint8_t> data = pattern(len);
        // A writable array, because mkstemp puts the chosen name in place of the X's.
        char path[] = "/tmp/zv_blake3_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        FILE* f = fdopen(fd, "wb");
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        // Closes the descriptor as well, and writes out buffered bytes, so it must come before the
        // tool reads the file.
        std::fclose(f);
        const std::string cmd = std::string("b3sum --no-names ") + path;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[128] = {};
        // A read that a signal interrupts is read again (stdio does not retry it).
        char* line = nullptr;
        while ((line = std::fgets(buf, sizeof buf, p)) == nullptr && std::ferror(p) != 0 &&
               errno == EINTR) {
            // The error flag stays set until cleared, and would make a later end of file look like
            // another interrupted read.
            std::clearerr(p);
        }
        ASSERT_NE(line, nullptr);
        // Waits for the tool to end, so the file is removed only after that.
        pclose(p);
        std::remove(path);
        // The digest is 64 hex digits; the cut drops the newline after them.
        EXPECT_EQ(to_hex(Blake3::hash(data)), std::string(buf, 64));
    }
}

}  // namespace
}  // namespace zendrova_storage
