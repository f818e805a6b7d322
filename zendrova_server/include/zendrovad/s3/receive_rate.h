#pragma once

// The minimum receive rate of S3 request bodies: the mirror of the servers' send rule.
// While a handler waits for its request's body, the client must deliver at least
// `min_bytes` of it within every `window`, else the read fails as a stalled body does
// (an Io error of kind TimedOut, which a BodySource answers 400 RequestTimeout), and the
// upload ends there, its staging removed by the write that fails. Only time spent waiting
// for the client counts: a window stops while the handler does anything else (a disk
// write, a wait for descriptors), so a slow node never ends its clients' uploads.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/byte_stream.h"

#include <cstdint>

namespace zendrovad::s3 {

struct ReceiveRate {
    uint64_t min_bytes = 64 * 1024;
    zendrova_io::Duration window = std::chrono::seconds(30);
};

// `inner` held to `rate`. A read that would wait past the current window's end without
// its bytes fails with TimedOut "request body arrived slower than the minimum receive
// rate"; every read after a failure repeats it. Same threading rules as ByteStream.
class ReceiveRateStream final : public zendrova_io::ByteStream {
public:
    ReceiveRateStream(zendrova_io::ByteStreamPtr inner, ReceiveRate rate);

    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override;

private:
    zendrova_io::ByteStreamPtr inner_;
    ReceiveRate rate_;
    zendrova_io::Duration waited_{};  // waiting for the client in the current window
    uint64_t got_ = 0;                // bytes received in the current window
    bool failed_ = false;
};

// The router layer that holds every request body to `rate` (the handlers see the
// request's body through a ReceiveRateStream).
zendrova_io::http::Middleware hold_to_receive_rate(ReceiveRate rate);

}  // namespace zendrovad::s3
