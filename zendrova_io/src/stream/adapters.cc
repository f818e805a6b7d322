/*
 * Two byte sources read one chunk at a time: one hands out chunks already in memory, the other
 * passes on a window of an inner stream. An empty result means the end, so no empty chunk may come
 * out earlier.
 */
#include "zendrova_io/stream/adapters.h"

#include <algorithm>
#include <utility>

namespace zendrova_io {

RopeByteStream::RopeByteStream(std::deque<Bytes> chunks)
    : chunks_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())) {
    drop_empty();
}

RopeByteStream::RopeByteStream(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {
    drop_empty();
}

// Has to run before the first read, since erasing later would shift the chunks under next_.
void RopeByteStream::drop_empty() {
    std::erase_if(chunks_, [](const Bytes& b) { return b.empty(); });
}

Task<Result<Bytes, IoError>> RopeByteStream::read() {
    if (next_ == chunks_.size()) co_return Bytes();
    // Moved out, so the stream holds a chunk's storage no longer than until it is read.
    co_return std::move(chunks_[next_++]);
}

SkipTakeStream::SkipTakeStream(ByteStreamPtr inner, uint64_t skip, uint64_t take)
    : inner_(std::move(inner)), skip_(skip), remaining_(take) {
    ZV_ASSERT(inner_ != nullptr, "SkipTakeStream needs an inner stream");
}

Task<Result<Bytes, IoError>> SkipTakeStream::read() {
    for (;;) {
        // Tested before the inner read, so a filled window never pulls another chunk.
        if (remaining_ == 0) co_return Bytes();
        Task<Result<Bytes, IoError>> next = inner_->read();
        Result<Bytes, IoError> got = co_await std::move(next);
        if (!got) co_return unexpected(std::move(got).error());
        Bytes chunk = std::move(got).value();
        // An inner stream that ends inside the skip or the window ends this one early, without an
        // error.
        if (chunk.empty()) co_return Bytes();
        // Equality drops the chunk too, else the slice below would be empty. With skip 10 and
        // chunks of 4, two are dropped and the third loses its first 2 bytes.
        if (skip_ >= chunk.size()) {
            // Dropped here, before the next inner read, so its buffer is free again.
            skip_ -= chunk.size();
            continue;
        }
        if (skip_ > 0) {
            chunk = chunk.slice(skip_, chunk.size() - skip_);
            skip_ = 0;
        }
        const uint64_t take = std::min<uint64_t>(chunk.size(), remaining_);
        remaining_ -= take;
        if (chunk.size() > take) co_return chunk.slice(0, take);
        co_return chunk;
    }
}

}  // namespace zendrova_io
