/*
 * Computes BLAKE3 digests over input that may arrive in pieces. update gathers bytes into 64-byte
 * blocks, compress folds full blocks into the chaining value of the current 1024-byte chunk, and
 * push_chunk_cv merges finished chunks into a tree kept on stack_. The last block and the last
 * chunk are held back until more input arrives, because the final compression needs other flags.
 * finalize closes the open chunk, folds it with the stack and marks the root.
 */
#include "zendrova_storage/hash.h"

#include <algorithm>
#include <cstring>

namespace zendrova_storage {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// Separate bits, combined with OR into the flags word of compress, that keep chunk, parent and
// root compressions distinct. A chunk of a single block carries both the start and the end bit.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

// n must stay within 1 to 31, since a shift by 32 bits is undefined.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using Words16 = std::array<uint32_t, 16>;
using Cv = std::array<uint32_t, 8>;

// The message word order of each of the 7 rounds (the permutation applied r times).
constexpr std::array<std::array<uint8_t, 16>, 7> kSchedule = [] {
    std::array<std::array<uint8_t, 16>, 7> s{};
    for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    for (int r = 1; r < 7; ++r) {
        // Row 1 is the permutation itself, so s[1][0] is 2. Row 2 applies it again: s[2][0] =
        // s[1][2] = 3. Working this out at compile time lets compress index the message instead of
        // shuffling it.
        for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
    }
    return s;
}();

// Assigns to its first four arguments and evaluates them repeatedly, so pass plain local
// variables.
#define ZV_B3_G(a, b, c, d, mx, my) \
    do {                            \
        a = a + b + (mx);           \
        d = rotr(d ^ a, 16);        \
        c = c + d;                  \
        b = rotr(b ^ c, 12);        \
        a = a + b + (my);           \
        d = rotr(d ^ a, 8);         \
        c = c + d;                  \
        b = rotr(b ^ c, 7);         \
    } while (0)

inline Words16 compress(const Cv& cv, const Words16& m, uint64_t counter, uint32_t block_len,
                        uint32_t flags) {
    uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3];
    uint32_t v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
    uint32_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
    uint32_t v12 = static_cast<uint32_t>(counter), v13 = static_cast<uint32_t>(counter >> 32);
    uint32_t v14 = block_len, v15 = flags;
#pragma GCC unroll 7
    for (const auto& o : kSchedule) {
        // The first four calls mix the columns of the 4x4 state, the next four its diagonals.
        ZV_B3_G(v0, v4, v8, v12, m[o[0]], m[o[1]]);
        ZV_B3_G(v1, v5, v9, v13, m[o[2]], m[o[3]]);
        ZV_B3_G(v2, v6, v10, v14, m[o[4]], m[o[5]]);
        ZV_B3_G(v3, v7, v11, v15, m[o[6]], m[o[7]]);
        ZV_B3_G(v0, v5, v10, v15, m[o[8]], m[o[9]]);
        ZV_B3_G(v1, v6, v11, v12, m[o[10]], m[o[11]]);
        ZV_B3_G(v2, v7, v8, v13, m[o[12]], m[o[13]]);
        ZV_B3_G(v3, v4, v9, v14, m[o[14]], m[o[15]]);
    }
    // The first eight words are the chaining value or the digest. The callers here drop the other
    // eight.
    return Words16{v0 ^ v8,     v1 ^ v9,     v2 ^ v10,    v3 ^ v11,   v4 ^ v12,    v5 ^ v13,
                   v6 ^ v14,    v7 ^ v15,    v8 ^ cv[0],  v9 ^ cv[1], v10 ^ cv[2], v11 ^ cv[3],
                   v12 ^ cv[4], v13 ^ cv[5], v14 ^ cv[6], v15 ^ cv[7]};
}

#undef ZV_B3_G

Words16 words_of(const uint8_t* block) {
    Words16 w;
    for (int i = 0; i < 16; ++i) {
        // Assembled by shifts, so the words are little-endian on any host. The block must have 64
        // readable bytes.
        w[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
               uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
    }
    return w;
}

Cv first_eight(const Words16& w) {
    Cv cv;
    std::copy_n(w.begin(), 8, cv.begin());
    return cv;
}

// The inputs of a compression whose result is either a chaining value or the root.
struct Output {
    Cv cv;
    Words16 block;
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    Cv chaining_value() const {
        return first_eight(compress(cv, block, counter, block_len, flags));
    }
};

// The order of the children matters: the left one covers the earlier input. Parents use counter 0
// and a full block.
Output parent_output(const Cv& left, const Cv& right) {
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{kIv, block, 0, kBlockLen, kParent};
}

}  // namespace

Blake3::Blake3() { start_chunk(0); }

void Blake3::start_chunk(uint64_t counter) {
    chunk_ = Chunk{};
    chunk_.cv = kIv;
    chunk_.counter = counter;
}

void Blake3::push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
    // Merge completed subtrees: every trailing zero bit of the chunk count closes one.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(stack_[--stack_len_], cv).chaining_value();
        total_chunks >>= 1;
    }
    stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    while (n > 0) {
        // Must come before the block test below: a full chunk also has a full block, which would
        // otherwise be compressed without the end flag.
        if (chunk_.len() == kChunkLen) {
            // The chunk is full and more input follows, so it is not the root.
            const Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter,
                             chunk_.block_len,
                             kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
            const uint64_t total = chunk_.counter + 1;
            push_chunk_cv(out.chaining_value(), total);
            start_chunk(total);
        }
        if (chunk_.block_len == kBlockLen) {
            const uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
            chunk_.cv = first_eight(compress(chunk_.cv, words_of(chunk_.block.data()),
                                             chunk_.counter, kBlockLen, flags));
            ++chunk_.blocks_compressed;
            // words_of reads all 64 bytes, so a short final block must be padded with zeros, not
            // with remains of the previous one.
            chunk_.block.fill(0);
            chunk_.block_len = 0;
        }
        const size_t take = std::min(n, kBlockLen - chunk_.block_len);
        std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
        chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
        p += take;
        n -= take;
    }
}

void Blake3::update(std::string_view data) {
    update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void Blake3::update_u8(uint8_t v) { update(std::span(&v, 1)); }

// Fixed byte order, so the same number gives the same hash on any host.
void Blake3::update_le32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    update(std::span(b, 4));
}

void Blake3::update_le64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    update(std::span(b, 8));
}

Blake3Digest Blake3::finalize() const {
    // Works on copies, so the hasher can take more input afterwards. Empty input gives one block
    // of length 0 with both chunk flags.
    Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, chunk_.block_len,
               kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
    // Folds from the top of the stack, where the most recent subtree lies. With three chunks, the
    // stack holds the parent of 1 and 2, and one step joins it with the open chunk 3.
    for (size_t i = stack_len_; i > 0; --i)
        out = parent_output(stack_[i - 1], out.chaining_value());
    // The root flag is set in this one call, so the last output has to stay uncompressed until
    // here.
    const Words16 w = compress(out.cv, out.block, 0, out.block_len, out.flags | kRoot);
    Blake3Digest digest;
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) digest[4 * i + b] = uint8_t(w[i] >> (8 * b));
    }
    return digest;
}

Blake3Digest Blake3::hash(std::span<const uint8_t> data) {
    Blake3 h;
    h.update(data);
    return h.finalize();
}

Blake3Digest Blake3::hash(std::string_view data) {
    Blake3 h;
    h.update(data);
    return h.finalize();
}

}  // namespace zendrova_storage
