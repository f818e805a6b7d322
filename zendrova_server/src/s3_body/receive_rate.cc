#include "zendrovad/s3/receive_rate.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;

namespace {

// How long a read may still take once its window is spent.
constexpr auto kSpentWindow = std::chrono::milliseconds(1);

IoError too_slow() {
    return IoError::io_custom(zendrova_io::OsErrorKind::TimedOut,
                              "request body arrived slower than the minimum receive rate");
}

}  // namespace

ReceiveRateStream::ReceiveRateStream(zendrova_io::ByteStreamPtr inner, ReceiveRate rate)
    : inner_(std::move(inner)), rate_(rate) {
    rate_.min_bytes = std::max<uint64_t>(rate_.min_bytes, 1);
}

Task<Result<Bytes, IoError>> ReceiveRateStream::read() {
    if (failed_) co_return zendrova_io::unexpected(too_slow());
    // A window already spent still lets through what has arrived (the end of a body
    // whose last bytes came just in time), but no more waiting.
    const zendrova_io::Duration left =
        waited_ < rate_.window ? rate_.window - waited_ : zendrova_io::Duration(kSpentWindow);
    const zendrova_io::MonoTime start = std::chrono::steady_clock::now();
    Task<Result<Bytes, IoError>> next = inner_->read();
    auto piece = co_await zendrova_io::timeout(left, std::move(next));
    waited_ += std::chrono::steady_clock::now() - start;
    if (!piece) {
        failed_ = true;
        co_return zendrova_io::unexpected(too_slow());
    }
    Result<Bytes, IoError> got = std::move(*piece);
    if (!got || got->empty()) co_return got;
    got_ += got->size();
    if (got_ >= rate_.min_bytes) {
        // This window's bytes are in: the next one starts.
        got_ = 0;
        waited_ = {};
    }
    co_return got;
}

namespace {

zendrova_io::Task<zendrova_io::http::Response> held_to_rate(
    ReceiveRate rate, zendrova_io::http::Request req, const zendrova_io::http::Handler& next) {
    req.body = std::make_unique<ReceiveRateStream>(std::move(req.body), rate);
    Task<zendrova_io::http::Response> handle = next(std::move(req));
    co_return co_await std::move(handle);
}

}  // namespace

zendrova_io::http::Middleware hold_to_receive_rate(ReceiveRate rate) {
    return [rate](zendrova_io::http::Request req, const zendrova_io::http::Handler& next) {
        return held_to_rate(rate, std::move(req), next);
    };
}

}  // namespace zendrovad::s3
