#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zendrova_storage {

// SipHash-2-4 with the 128-bit key (k0, k1), 64-bit output. Object placement uses both
// keys zero, so every node and runtime maps a name to the same erasure set.
uint64_t siphash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view data);

// Incremental SipHash-2-4: feeding the pieces of a message one after the other gives the
// hash of their concatenation, without building the concatenated text first.
class SipHasher24 {
public:
    SipHasher24(uint64_t k0, uint64_t k1);
    void update(std::span<const uint8_t> data);
    void update(std::string_view data);
    uint64_t finish() const;

private:
    void absorb(uint64_t m);

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;    // pending bytes, little-endian
    size_t tail_len_ = 0;  // 0..7
    uint64_t total_ = 0;   // bytes fed so far
};

using Blake3Digest = std::array<uint8_t, 32>;

// Unkeyed BLAKE3 with the default 32-byte output (portable implementation). Feeding
// the input in several `update` calls gives the same digest as one call.
class Blake3 {
public:
    Blake3();
    void update(std::span<const uint8_t> data);
    void update(std::string_view data);
    // Appends a fixed-width little-endian integer, as the record digests require.
    void update_u8(uint8_t v);
    void update_le32(uint32_t v);
    void update_le64(uint64_t v);
    // The digest of everything fed so far; the hasher stays usable.
    Blake3Digest finalize() const;

    static Blake3Digest hash(std::span<const uint8_t> data);
    static Blake3Digest hash(std::string_view data);

private:
    struct Chunk {
        std::array<uint32_t, 8> cv;
        uint64_t counter = 0;
        std::array<uint8_t, 64> block{};
        uint8_t block_len = 0;
        uint8_t blocks_compressed = 0;
        size_t len() const { return 64 * size_t{blocks_compressed} + block_len; }
    };

    void start_chunk(uint64_t counter);
    void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

    Chunk chunk_;
    // Chaining values of completed subtrees; only the first stack_len_ are meaningful,
    // so the array is left uninitialised (hashers are made per record).
    std::array<std::array<uint32_t, 8>, 54> stack_;
    uint8_t stack_len_ = 0;
};

// Lowercase hexadecimal text of a byte run.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace zendrova_storage
