#pragma once

// S3 request metrics: every request on the S3 port is classified into one of 21
// operations and counted in a process-wide registry of atomic counters, which the
// metrics page renders in the Prometheus text format.
//
// Threading: the registry and the two switches are process-wide and lock-free; every
// runtime thread adds to them and the page reads them at any time, so a page is not an
// instant snapshot. A MeterBody belongs to the task that sends its response.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/frame_alloc.h"
#include "zendrova_io/stream/byte_stream.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zendrovad::s3::metrics {

// The operations, in registry order.
enum class Op : uint8_t {
    GetObject,
    HeadObject,
    PutObject,
    CopyObject,
    DeleteObject,
    DeleteObjects,
    ListObjectsV1,
    ListObjectsV2,
    ListBuckets,
    HeadBucket,
    CreateBucket,
    DeleteBucket,
    BucketMeta,
    CreateMultipartUpload,
    UploadPart,
    CompleteMultipartUpload,
    AbortMultipartUpload,
    CacheRead,
    CacheWrite,
    Admin,
    Other,
};
inline constexpr size_t kOpCount = 21;

// The label of `op` on the page, e.g. "GetObject".
std::string_view op_label(Op op);
// True for the operations that move object data: GetObject, PutObject, UploadPart,
// CacheRead, CacheWrite. Only they count bytes and throughput.
bool is_data(Op op);

// Inclusive upper bounds of the histogram buckets; a ninth bucket takes larger values.
inline constexpr std::array<uint64_t, 8> kLatencyBoundsUs = {1000,   5000,   20000,   50000,
                                                             100000, 500000, 2000000, 10000000};
// Throughput in bytes per microsecond (decimal megabytes per second).
inline constexpr std::array<uint64_t, 8> kThroughputBounds = {1, 8, 32, 64, 128, 256, 512, 1024};

// The 25 counters of one operation, by position.
enum Word : size_t {
    kRequests = 0,
    kErrors = 1,
    kLatencySum = 2,
    kLatencyBucket0 = 3,  // 9 buckets: 3 to 11
    kBytesIn = 12,
    kBytesOut = 13,
    kThroughputSum = 14,
    kThroughputBucket0 = 15,  // 9 buckets: 15 to 23
    kCancelled = 24,          // requests whose client went away (never errors)
    kWords = 25,
};

// Counters per operation. Bucket counts are kept per interval, not cumulatively; nothing
// is ever reset. Every update is one relaxed atomic addition.
class Registry {
public:
    void add(Op op, size_t word, uint64_t n) {
        rows_[static_cast<size_t>(op)][word].fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t get(Op op, size_t word) const {
        return rows_[static_cast<size_t>(op)][word].load(std::memory_order_relaxed);
    }

private:
    std::array<std::array<std::atomic<uint64_t>, kWords>, kOpCount> rows_{};
};

// The process-wide registry the metering layer writes and the page reads.
Registry& registry();

// The switches, each read from its environment variable once per process at first use:
// "ZENDROVA_METRICS" (all recording) and "ZENDROVA_METRICS_THROUGHPUT" (the throughput
// histogram). Only the exact value "0" switches off.
bool enabled();
bool throughput_enabled();
// The switch a variable's value (null when unset) gives: off only for exactly "0".
bool switch_from_env_value(const char* value);

// The operation of a request, from its method, raw path, raw query (substring tests, not
// decoded) and the presence of "x-amz-copy-source". Works on the texts in place.
Op classify(std::string_view method, std::string_view target,
            const zendrova_io::http::HeaderMap& headers);
inline Op classify(const zendrova_io::http::Request& req) {
    return classify(req.method, req.target, req.headers);
}

// The index of the first bound >= value, or bounds.size() when there is none.
size_t bucket_idx(std::span<const uint64_t> bounds, uint64_t value);

// The request's Content-Length header as an unsigned 64-bit number (an optional leading
// "+"); 0 when absent, not visible ASCII or not such a number.
uint64_t request_content_length(const zendrova_io::http::HeaderMap& headers);

// Adds one finished request: its latency, and for a data operation its bytes out and
// (with `throughput`) (content_length + bytes_out) / max(latency, 1) to the throughput.
void record(Registry& reg, Op op, uint64_t latency_us, uint64_t bytes_out, uint64_t content_length,
            bool throughput);
// The same on the process registry with the process switch.
void record(Op op, uint64_t latency_us, uint64_t bytes_out, uint64_t content_length);

// The S3 part of the metrics page: seven TYPE lines, then the samples of every operation
// that has seen a request, grouped by operation. Cannot fail.
std::string render(const Registry& reg);
// The whole page served on the metrics route: the process registry's S3 families
// followed by `internode` (the internode RPC families) unchanged.
std::string render_page(std::string_view internode = {});

// A response body under metering: passes the inner body's chunks on, counting their
// bytes, and records the request exactly once, when the body ends, fails, or is
// destroyed unfinished (a client that went away), whichever comes first.
class MeterBody final : public zendrova_io::ByteStream {
public:
    using Clock = std::chrono::steady_clock;

    MeterBody(Registry& reg, Op op, Clock::time_point start, zendrova_io::ByteStreamPtr inner,
              uint64_t content_length, bool throughput);
    // Over a body in memory, handed out in slices of `slice` bytes of its own storage.
    MeterBody(Registry& reg, Op op, Clock::time_point start, zendrova_io::Bytes whole, size_t slice,
              uint64_t content_length, bool throughput);
    ~MeterBody() override;
    MeterBody(const MeterBody&) = delete;
    MeterBody& operator=(const MeterBody&) = delete;

    // One is made per metered response: from the thread's recycled blocks, as task frames.
    static void* operator new(std::size_t size) { return zendrova_io::frame_alloc(size); }
    static void operator delete(void* p, std::size_t size) noexcept {
        zendrova_io::frame_free(p, size);
    }

    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override;

    // Records the request unless that was done already.
    void finish();
    bool finished() const { return finished_; }
    uint64_t bytes_out() const { return bytes_out_; }

private:
    Registry& reg_;
    Op op_;
    Clock::time_point start_;
    zendrova_io::ByteStreamPtr inner_;  // null for a body in memory
    zendrova_io::Bytes whole_;
    size_t slice_ = 0;
    uint64_t bytes_out_ = 0;
    uint64_t content_length_;
    bool throughput_;
    bool finished_ = false;
};

// The metering layer over `reg`: counts the request when it arrives, then at most one
// of its outcomes: an error (an error status, or for a good status a body the server cuts
// after the head: Response::on_cut), or cancelled, never an error, when its client went
// away (an answer of s3::kClientClosedRequest, or for a good status one that the server
// could not send whole because its client left: Response::on_client_gone). So requests
// are the errors, the cancelled and the good answers, with those still under way. Hands
// the response back with its body under a MeterBody (a body in memory is turned into a
// stream of the same length, so its sending is observed too). Never changes status,
// headers or bytes. `on` false passes requests through untouched.
zendrova_io::http::Middleware make_meter(Registry& reg, bool on, bool throughput);
// The layer the router installs: the process registry and switches.
zendrova_io::Task<zendrova_io::http::Response> meter(zendrova_io::http::Request req,
                                                     const zendrova_io::http::Handler& next);

}  // namespace zendrovad::s3::metrics
