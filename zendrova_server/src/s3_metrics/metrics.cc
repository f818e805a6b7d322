/*
 * Counts S3 requests per operation and prints the totals in the Prometheus text format. A request
 * enters through meter or a make_meter layer, is given an Op by classify and counted on arrival,
 * and then goes to the next handler. Latency and outgoing bytes are recorded later: at once for an
 * empty response, otherwise when the MeterBody wrapped around the response body ends or is
 * destroyed. The numbers live in a Registry that bodies and response callbacks hold by reference,
 * so it must outlive them. render reads the same Registry words back, turning per-bucket counts
 * into cumulative ones.
 */
#include "zendrovad/s3/metrics.h"

#include "zendrovad/s3/error.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace zendrovad::s3::metrics {

using zendrova_io::Bytes;
using zendrova_io::ByteStreamPtr;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::Body;
using zendrova_io::http::Handler;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Middleware;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

std::string_view op_label(Op op) {
    switch (op) {
        case Op::GetObject:
            return "GetObject";
        case Op::HeadObject:
            return "HeadObject";
        case Op::PutObject:
            return "PutObject";
        case Op::CopyObject:
            return "CopyObject";
        case Op::DeleteObject:
            return "DeleteObject";
        case Op::DeleteObjects:
            return "DeleteObjects";
        case Op::ListObjectsV1:
            return "ListObjectsV1";
        case Op::ListObjectsV2:
            return "ListObjectsV2";
        case Op::ListBuckets:
            return "ListBuckets";
        case Op::HeadBucket:
            return "HeadBucket";
        case Op::CreateBucket:
            return "CreateBucket";
        case Op::DeleteBucket:
            return "DeleteBucket";
        case Op::BucketMeta:
            return "BucketMeta";
        case Op::CreateMultipartUpload:
            return "CreateMultipartUpload";
        case Op::UploadPart:
            return "UploadPart";
        case Op::CompleteMultipartUpload:
            return "CompleteMultipartUpload";
        case Op::AbortMultipartUpload:
            return "AbortMultipartUpload";
        case Op::CacheRead:
            return "CacheRead";
        case Op::CacheWrite:
            return "CacheWrite";
        case Op::Admin:
            return "Admin";
        case Op::Other:
            return "Other";
    }
    // Reached when an integer cast to Op matches no case. The switch has no default, so a compiler
    // that checks enum coverage can point out a new Op without a label.
    return "Other";
}

// Decides which operations carry byte counts and throughput. metered, record and render all ask
// this function, so adding an operation here changes what is stored and what is printed together.
// CopyObject is left out: its request names a source instead of carrying the object's bytes.
bool is_data(Op op) {
    switch (op) {
        case Op::GetObject:
        case Op::PutObject:
        case Op::UploadPart:
        case Op::CacheRead:
        case Op::CacheWrite:
            return true;
        default:
            return false;
    }
}

// Built on the first call, with initialisation that C++ makes thread-safe, and kept until the
// process exits. That lifetime is what lets bodies and callbacks keep a plain reference to it.
Registry& registry() {
    static Registry reg;
    return reg;
}

// An unset variable means on, and exactly "0" means off. Other text, such as "false" or "00",
// leaves the switch on.
bool switch_from_env_value(const char* value) {
    return value == nullptr || std::string_view(value) != "0";
}

bool enabled() {
    // The environment is read on the first call and the answer kept, so changing the variable
    // later in the process has no effect.
    static const bool on = switch_from_env_value(std::getenv("ZENDROVA_METRICS"));
    return on;
}

bool throughput_enabled() {
    static const bool on = switch_from_env_value(std::getenv("ZENDROVA_METRICS_THROUGHPUT"));
    return on;
}

namespace {

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// Works from the request line and headers alone, without checking that the bucket or key exists.
// For example, PUT "/b/k/x?partNumber=1&uploadId=u" splits into bucket "b", key "k/x" and the
// query after '?', which gives UploadPart.
Op classify(std::string_view method, std::string_view target, const HeaderMap& headers) {
    const size_t qpos = target.find('?');
    // With no '?', qpos is npos and substr takes the whole target as the path.
    std::string_view p = target.substr(0, qpos);
    const std::string_view q =
        qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    if (p.empty()) p = "/";

    // The trailing slash is part of the prefix, so a bucket called "zendrova-logs" is still
    // classified as a bucket. The test has to come before the slashes are trimmed, because it
    // relies on the leading one.
    constexpr std::string_view kReserved = "/zendrova/";
    if (p.starts_with(kReserved)) {
        if (p.substr(kReserved.size()).starts_with("cache/")) {
            if (method == "GET") return Op::CacheRead;
            if (method == "PUT") return Op::CacheWrite;
            return Op::Other;
        }
        return Op::Admin;
    }

    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // Both ends are trimmed by now, so "/b/" is bucket "b" with no key, just like "/b". A slash
    // found here therefore has a non-empty key after it.
    const size_t slash = p.find('/');
    const std::string_view bucket = p.substr(0, slash);
    const std::string_view key =
        slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);

    if (bucket.empty()) return method == "GET" ? Op::ListBuckets : Op::Other;

    if (key.empty()) {
        if (method == "GET") {
            // ListObjectsV1 is the fallback for a bucket GET, so the more specific query markers
            // must be tested before it.
            if (contains(q, "list-type=2")) return Op::ListObjectsV2;
            if (contains(q, "location") || contains(q, "versioning")) return Op::BucketMeta;
            return Op::ListObjectsV1;
        }
        if (method == "PUT") return Op::CreateBucket;
        if (method == "HEAD") return Op::HeadBucket;
        if (method == "POST") return Op::DeleteObjects;
        if (method == "DELETE") return Op::DeleteBucket;
        return Op::Other;
    }

    if (method == "GET") return Op::GetObject;
    if (method == "HEAD") return Op::HeadObject;
    if (method == "PUT") {
        // The copy header is tested ahead of the part parameters, so a part upload that copies
        // from another object counts as CopyObject and adds no byte or throughput figures.
        if (headers.contains("x-amz-copy-source")) return Op::CopyObject;
        if (contains(q, "partNumber") && contains(q, "uploadId")) return Op::UploadPart;
        return Op::PutObject;
    }
    if (method == "DELETE") {
        return contains(q, "uploadId") ? Op::AbortMultipartUpload : Op::DeleteObject;
    }
    if (method == "POST") {
        // "uploads" and "uploadId" are not substrings of each other, so starting an upload and
        // completing one stay apart.
        if (contains(q, "uploads")) return Op::CreateMultipartUpload;
        if (contains(q, "uploadId")) return Op::CompleteMultipartUpload;
        return Op::Other;
    }
    return Op::Other;
}

// Returns the first bucket whose upper bound is at least value, so bounds are inclusive, as the
// "le" label requires, and must be in ascending order. With bounds 10 and 20, value 10 gives 0, 11
// gives 1 and 21 gives 2, the overflow bucket past the last bound.
size_t bucket_idx(std::span<const uint64_t> bounds, uint64_t value) {
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (bounds[i] >= value) return i;
    }
    return bounds.size();
}

// Yields 0 for a missing, empty, non-numeric or overflowing header, so callers cannot tell those
// from a declared length of zero. One leading '+' is accepted.
uint64_t request_content_length(const HeaderMap& headers) {
    const std::optional<std::string_view> raw = headers.get("content-length");
    if (!raw) return 0;
    std::string_view v = *raw;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return 0;
    uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return 0;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying whether n * 10 + d would exceed 64 bits. With n at
        // 1844674407370955161, a next digit of 5 just fits the maximum, while 6 lowers the limit
        // to 1844674407370955160 and the result is 0.
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

// Stores the figures known once a response is over. Request, error and cancel counts are added
// separately by metered, so calling this does not count a request. Operations that is_data rejects
// get latency alone.
void record(Registry& reg, Op op, uint64_t latency_us, uint64_t bytes_out, uint64_t content_length,
            bool throughput) {
    reg.add(op, kLatencySum, latency_us);
    reg.add(op, kLatencyBucket0 + bucket_idx(kLatencyBoundsUs, latency_us), 1);
    if (!is_data(op)) return;
    reg.add(op, kBytesOut, bytes_out);
    if (!throughput) return;
    // Bytes per microsecond equal millions of bytes per second: 5000000 bytes in 2000 us give
    // 2500. The division drops the fraction, so 999 bytes in 1000 us give 0, and a latency of 0 is
    // treated as 1 to avoid dividing by zero.
    const uint64_t tp = (content_length + bytes_out) / std::max<uint64_t>(latency_us, 1);
    reg.add(op, kThroughputSum, tp);
    reg.add(op, kThroughputBucket0 + bucket_idx(kThroughputBounds, tp), 1);
}

void record(Op op, uint64_t latency_us, uint64_t bytes_out, uint64_t content_length) {
    record(registry(), op, latency_us, bytes_out, content_length, throughput_enabled());
}

namespace {

// Label values are written without escaping, so op and le must not hold quotes, backslashes or
// newlines. An empty le leaves that label out, as for counters, sums and counts.
void write_sample(std::string& out, std::string_view metric, std::string_view op,
                  std::string_view le, uint64_t value) {
    out.append(metric);
    out.append("{op=\"");
    out.append(op);
    out.push_back('"');
    if (!le.empty()) {
        out.append(",le=\"");
        out.append(le);
        out.push_back('"');
    }
    out.append("} ");
    out.append(std::to_string(value));
    out.push_back('\n');
}

// The nine bucket lines (cumulative), the sum and the count of one histogram.
void histogram(std::string& out, const Registry& reg, Op op, std::string_view name,
               std::span<const uint64_t> bounds, size_t first_bucket, size_t sum_word) {
    const std::string_view label = op_label(op);
    const std::string bucket_name = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
        // The registry keeps separate counts per bucket while the format wants running totals:
        // stored counts 2, 0, 3 are printed as 2, 2, 5.
        cumulative += reg.get(op, first_bucket + i);
        write_sample(out, bucket_name, label, std::to_string(bounds[i]), cumulative);
    }
    // The overflow count sits in the word right after the bounded buckets, at the index bucket_idx
    // returns for values above the last bound.
    cumulative += reg.get(op, first_bucket + bounds.size());
    write_sample(out, bucket_name, label, "+Inf", cumulative);
    write_sample(out, std::string(name) + "_sum", label, {}, reg.get(op, sum_word));
    // Reuses the running total instead of reading a separate counter, so the count equals the
    // "+Inf" bucket even if requests are recorded while the page is being built.
    write_sample(out, std::string(name) + "_count", label, {}, cumulative);
}

}  // namespace

std::string render(const Registry& reg) {
    std::string out;
    out.reserve(32768);
    out.append(
        "# TYPE zendrova_s3_requests_total counter\n"
        "# TYPE zendrova_s3_errors_total counter\n"
        "# TYPE zendrova_s3_cancelled_total counter\n"
        "# TYPE zendrova_s3_bytes_in_total counter\n"
        "# TYPE zendrova_s3_bytes_out_total counter\n"
        "# TYPE zendrova_s3_latency_us histogram\n"
        "# TYPE zendrova_s3_req_throughput_mbps histogram\n");
    for (size_t i = 0; i < kOpCount; ++i) {
        const Op op = static_cast<Op>(i);
        const uint64_t requests = reg.get(op, kRequests);
        // An operation appears once its first request is counted. metered counts on arrival but
        // records latency at the end, so the request total can be ahead of the histogram count
        // while responses are in flight.
        if (requests == 0) continue;
        const std::string_view label = op_label(op);
        write_sample(out, "zendrova_s3_requests_total", label, {}, requests);
        write_sample(out, "zendrova_s3_errors_total", label, {}, reg.get(op, kErrors));
        write_sample(out, "zendrova_s3_cancelled_total", label, {}, reg.get(op, kCancelled));
        histogram(out, reg, op, "zendrova_s3_latency_us", kLatencyBoundsUs, kLatencyBucket0,
                  kLatencySum);
        if (!is_data(op)) continue;
        write_sample(out, "zendrova_s3_bytes_in_total", label, {}, reg.get(op, kBytesIn));
        write_sample(out, "zendrova_s3_bytes_out_total", label, {}, reg.get(op, kBytesOut));
        histogram(out, reg, op, "zendrova_s3_req_throughput_mbps", kThroughputBounds,
                  kThroughputBucket0, kThroughputSum);
    }
    return out;
}

// internode is appended as it stands, so it must already be in the text format. render ends with a
// newline, so it starts on a line of its own.
std::string render_page(std::string_view internode) {
    std::string out = render(registry());
    out.append(internode);
    return out;
}

namespace {

// Whole microseconds since `start` on the monotonic clock.
uint64_t elapsed_us(MeterBody::Clock::time_point start) {
    const auto elapsed = MeterBody::Clock::now() - start;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace

// Wraps a stream. inner must not be null, because read takes a null inner_ to mean a body held in
// memory.
MeterBody::MeterBody(Registry& reg, Op op, Clock::time_point start, ByteStreamPtr inner,
                     uint64_t content_length, bool throughput)
    : reg_(reg),
      op_(op),
      start_(start),
      inner_(std::move(inner)),
      content_length_(content_length),
      throughput_(throughput) {}

// Serves a body held in memory. slice must be above zero: a zero slice would make read return an
// empty piece, which means end of body.
MeterBody::MeterBody(Registry& reg, Op op, Clock::time_point start, Bytes whole, size_t slice,
                     uint64_t content_length, bool throughput)
    : reg_(reg),
      op_(op),
      start_(start),
      whole_(std::move(whole)),
      slice_(slice),
      content_length_(content_length),
      throughput_(throughput) {}

// Covers a body dropped before its end, for instance when the client leaves: it is recorded with
// the bytes handed out so far. After a normal end, finish does nothing here.
MeterBody::~MeterBody() { finish(); }

Task<Result<Bytes, IoError>> MeterBody::read() {
    if (!inner_) {
        // A body in memory: the next slice of it, sharing its storage.
        if (bytes_out_ >= whole_.size()) {
            finish();
            co_return Bytes();
        }
        // bytes_out_ is both the offset of the next slice and the total reported. With 1 MiB
        // slices, a 2.5 MiB body comes out as 1, 1 and 0.5 MiB, and the following read returns
        // empty and records the request.
        const size_t len = std::min<size_t>(slice_, whole_.size() - bytes_out_);
        Bytes piece = whole_.slice(bytes_out_, len);
        bytes_out_ += len;
        co_return piece;
    }
    Task<Result<Bytes, IoError>> next = inner_->read();
    Result<Bytes, IoError> chunk = co_await std::move(next);
    // An error and an empty chunk both end the body, so either one stops the latency clock. The
    // chunk itself is passed on unchanged.
    if (!chunk || chunk->empty()) {
        finish();
    } else {
        bytes_out_ += chunk->size();
    }
    co_return chunk;
}

// Both read and the destructor call this, and the flag makes sure one request adds one latency
// sample.
void MeterBody::finish() {
    if (finished_) return;
    finished_ = true;
    record(reg_, op_, elapsed_us(start_), bytes_out_, content_length_, throughput_);
}

namespace {

constexpr size_t kFullBodySlice = 1 << 20;

Task<Response> metered(Registry& reg, bool throughput, Request req, const Handler& next) {
    const Op op = classify(req);
    reg.add(op, kRequests, 1);
    // Taken before req is moved into the next handler. The bytes-in counter thus holds the
    // declared length, not a count of bytes received.
    const uint64_t content_length = request_content_length(req.headers);
    if (is_data(op) && content_length != 0) reg.add(op, kBytesIn, content_length);
    const MeterBody::Clock::time_point start = MeterBody::Clock::now();

    Task<Response> inner = next(std::move(req));
    Response resp = co_await std::move(inner);
    if (resp.status == kClientClosedRequest) {
        // The client went away: its own doing, not an error of the node.
        reg.add(op, kCancelled, 1);
    } else if (resp.status >= 400 && resp.status <= 599) {
        reg.add(op, kErrors, 1);
    } else {
        // A good answer that does not reach its client whole is told apart by why: a
        // body the server cuts after the head is an error (the client never got the whole
        // answer), one whose client went away is cancelled. An error status is counted
        // once already, whatever becomes of its body.
        resp.on_cut = [&reg, op](std::string_view) { reg.add(op, kErrors, 1); };
        // The callbacks can run after this coroutine has ended, so they copy op and refer to the
        // registry, not to anything in the frame.
        resp.on_client_gone = [&reg, op] { reg.add(op, kCancelled, 1); };
    }

    // Each kind leads to one record call: directly for an empty body, through MeterBody for the
    // other two.
    switch (resp.body.kind()) {
        case Body::Kind::Empty: {
            // Nothing to send: the response is complete once its head is.
            record(reg, op, elapsed_us(start), 0, content_length, throughput);
            break;
        }
        case Body::Kind::Full: {
            // Sent as a stream of the same length, so its delivery is observed; in slices
            // of the same storage, so a client that leaves early is counted with roughly
            // the bytes it was sent rather than the whole body.
            Bytes whole = resp.body.bytes();
            // Read before whole is moved into the MeterBody, since the order in which the
            // arguments are evaluated is not fixed.
            const uint64_t len = whole.size();
            resp.body = Body::stream(
                std::make_unique<MeterBody>(reg, op, start, std::move(whole), kFullBodySlice,
                                            content_length, throughput),
                len);
            break;
        }
        case Body::Kind::Stream: {
            // Passing the original length along, known or not, keeps what the response says about
            // its size unchanged by the wrapping.
            const std::optional<uint64_t> len = resp.body.length();
            ByteStreamPtr body = std::move(resp.body.stream());
            resp.body = Body::stream(std::make_unique<MeterBody>(reg, op, start, std::move(body),
                                                                 content_length, throughput),
                                     len);
            break;
        }
    }
    co_return resp;
}

}  // namespace

// The returned layer keeps reg by reference and fixes both switches when it is built, unlike
// meter, which uses the process-wide registry and the environment. When off, the request goes
// straight on and its response body is not wrapped.
Middleware make_meter(Registry& reg, bool on, bool throughput) {
    return [&reg, on, throughput](Request req, const Handler& next) -> Task<Response> {
        if (!on) return next(std::move(req));
        return metered(reg, throughput, std::move(req), next);
    };
}

// Not a coroutine itself: the task it returns is the metered one (or the next layer's),
// so the layer adds no frame of its own to a request.
Task<Response> meter(Request req, const Handler& next) {
    if (!enabled()) return next(std::move(req));
    return metered(registry(), throughput_enabled(), std::move(req), next);
}

}  // namespace zendrovad::s3::metrics
