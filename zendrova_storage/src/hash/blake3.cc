#include <algorithm>
#include <cstring>

#include "zendrova_storage/hash.h"

namespace zendrova_storage {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

using Words16 = std::array<uint32_t, 16>;
using Cv = std::array<uint32_t, 8>;

Words16 compress(const Cv& cv, const Words16& block, uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
    uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                      cv[4],  cv[5],  cv[6],  cv[7],
                      kIv[0], kIv[1], kIv[2], kIv[3],
                      static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                      block_len, flags};
    Words16 m = block;
    for (int round = 0; round < 7; ++round) {
        g(s, 0, 4, 8, 12, m[0], m[1]);
        g(s, 1, 5, 9, 13, m[2], m[3]);
        g(s, 2, 6, 10, 14, m[4], m[5]);
        g(s, 3, 7, 11, 15, m[6], m[7]);
        g(s, 0, 5, 10, 15, m[8], m[9]);
        g(s, 1, 6, 11, 12, m[10], m[11]);
        g(s, 2, 7, 8, 13, m[12], m[13]);
        g(s, 3, 4, 9, 14, m[14], m[15]);
        if (round < 6) {
            Words16 p;
            for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
            m = p;
        }
    }
    Words16 out;
    for (int i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
    return out;
}

Words16 words_of(const uint8_t* block) {
    Words16 w;
    for (int i = 0; i < 16; ++i) {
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

    Cv chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }
};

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
    Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, chunk_.block_len,
               kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
    for (size_t i = stack_len_; i > 0; --i) out = parent_output(stack_[i - 1], out.chaining_value());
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
