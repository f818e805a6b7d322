/*
 * Answers a read into the caller's buffer with an unsupported error, leaving it untouched.
 */
#include "zendrova_io/stream/byte_stream.h"

namespace zendrova_io {

Task<Result<size_t, IoError>> ByteStream::read_buffer(std::span<uint8_t> /*buf*/) {
    co_return unexpected(IoError::unsupported("read_buffer"));
}

}  // namespace zendrova_io
