/*
 * Builds Bytes from copied or handed-over data, compares them and cuts sub-ranges; copies pass
 * through from_vector to from_owner, which takes the owner and a function giving its span.
 */
#include "zendrova_io/alloc/bytes.h"

#include <algorithm>

namespace zendrova_io {

Bytes Bytes::copy_from(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Bytes();
    return from_vector(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Bytes Bytes::copy_from(std::string_view text) {
    return copy_from(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::from_vector(std::vector<uint8_t> v) {
    return from_owner(std::move(v), [](const std::vector<uint8_t>& o) {
        return std::span<const uint8_t>(o.data(), o.size());
    });
}

Bytes Bytes::slice(size_t offset, size_t len) const {
    // Subtracting instead of adding offset and len keeps a huge len from wrapping past the check.
    ZV_ASSERT(offset <= size_ && len <= size_ - offset, "Bytes::slice out of range");
    if (len == 0) return Bytes();
    Bytes out(*this);
    out.data_ += offset;
    out.size_ = len;
    return out;
}

bool Bytes::operator==(const Bytes& o) const {
    return size_ == o.size_ && (size_ == 0 || std::equal(data_, data_ + size_, o.data_));
}

}  // namespace zendrova_io
