#pragma once

#include "zendrova_io/stream/byte_stream.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace zendrova_io {

// A stream over chunks already in memory (a small object's inline data), yielded in the
// given order, each unchanged, then empty chunks for ever. Never fails, never waits.
class RopeByteStream final : public ByteStream {
public:
    RopeByteStream() = default;
    explicit RopeByteStream(std::deque<Bytes> chunks);
    explicit RopeByteStream(std::vector<Bytes> chunks);

    Task<Result<Bytes, IoError>> read() override;

private:
    // Empty chunks are dropped on the way in: one in the middle would read as the end
    // of the stream and silently cut the object short.
    void drop_empty();

    std::vector<Bytes> chunks_;  // in order; those before `next_` are handed out
    std::size_t next_ = 0;
};

// The window [skip, skip + take) of another stream, cut without copying. Chunks before
// the window are dropped as soon as they are read (a pooled buffer behind them goes
// back before the next inner read); nothing after the window is read. An inner stream
// that ends inside the window ends it early, without error. An inner error is yielded
// unchanged and leaves the window as it was.
class SkipTakeStream final : public ByteStream {
public:
    SkipTakeStream(ByteStreamPtr inner, uint64_t skip, uint64_t take);

    Task<Result<Bytes, IoError>> read() override;

    // Bytes still to drop from the front of the inner stream, and still to deliver.
    uint64_t skip() const { return skip_; }
    uint64_t remaining() const { return remaining_; }

private:
    ByteStreamPtr inner_;
    uint64_t skip_;
    uint64_t remaining_;
};

}  // namespace zendrova_io
