#pragma once

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zendrova_io {

// A source of byte chunks: a file range, a remote reply body, an erasure-coded object,
// an S3 request body. Every bulk read of the system moves through one.
//
// One owner holds a stream (through a ByteStreamPtr) and destroys it when done. At most
// one operation is pending at a time: the caller awaits each before starting the next.
// A stream and its pending operation stay on the runtime thread that created them.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // The next chunk, in stream order. Chunks are never empty before the end; an empty
    // chunk means the stream has ended. An error ends the transfer: the caller reports
    // it and reads no further. Chunk sizes are the implementation's own; a chunk may
    // keep a pooled buffer alive until the caller drops it.
    virtual Task<Result<Bytes, IoError>> read() = 0;

    // Fills `buf` from the current position, in order, until it is full or the stream
    // has ended, and yields the count of bytes written; a count below buf.size() means
    // the stream has ended. `buf` must stay valid until the operation completes.
    // Only the local file stream offers this; the default fails with
    // IoError::Unsupported "read_buffer" without touching the stream.
    virtual Task<Result<size_t, IoError>> read_buffer(std::span<uint8_t> buf);
};

// A writer of one file that checks a declared size: the local or a remote shard file.
// Same ownership and threading rules as ByteStream.
class ByteSink {
public:
    virtual ~ByteSink() = default;

    // Appends all bytes of `chunk` after the bytes written so far. An empty chunk writes
    // nothing. A non-empty chunk after finish() fails with "write after finish".
    virtual Task<Result<void, IoError>> write_all(Bytes chunk) = 0;

    // Ends the write: fails with "create_file_writer: wrote {written}/{declared}" when
    // the count written differs from the declared size, otherwise makes the data
    // durable before it completes. Called once, after the last write_all; the file
    // counts as written only when this succeeds.
    virtual Task<Result<void, IoError>> finish() = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;
using ByteSinkPtr = std::unique_ptr<ByteSink>;

}  // namespace zendrova_io
