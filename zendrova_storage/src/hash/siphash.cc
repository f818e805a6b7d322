/*
 * Computes the keyed 64-bit SipHash-2-4 over input that may arrive in pieces, and formats bytes as
 * hex. update packs bytes into little-endian 64-bit words for absorb and carries fewer than eight
 * leftover bytes in tail_ to the next call. finish mixes in the tail and the length on copies of
 * the state, so hashing can continue after it.
 */
#include "zendrova_storage/hash.h"

namespace zendrova_storage {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

SipHasher24::SipHasher24(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher24::absorb(uint64_t m) {
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher24::update(std::span<const uint8_t> data) {
    total_ += data.size();
    size_t i = 0;
    // Completes the word left by the previous call first, so the result does not depend on how the
    // input was split.
    while (i < data.size() && tail_len_ != 0) {
        tail_ |= uint64_t{data[i++]} << (8 * tail_len_);
        if (++tail_len_ == 8) {
            absorb(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    for (; i + 8 <= data.size(); i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= uint64_t{data[i + b]} << (8 * b);
        absorb(m);
    }
    for (; i < data.size(); ++i) tail_ |= uint64_t{data[i]} << (8 * tail_len_++);
}

void SipHasher24::update(std::string_view data) {
    update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

uint64_t SipHasher24::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The tail fills at most seven bytes, leaving the top one for the length modulo 256: 300 bytes
    // give 44.
    const uint64_t b = tail_ | (total_ << 56);
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
    SipHasher24 h(k0, k1);
    h.update(data);
    return h.finish();
}

uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view data) {
    SipHasher24 h(k0, k1);
    h.update(data);
    return h.finish();
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // High half first, so 0x0a becomes "0a" and each byte takes two characters.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return out;
}

}  // namespace zendrova_storage
