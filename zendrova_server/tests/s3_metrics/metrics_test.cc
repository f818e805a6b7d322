/*
 * Tests the S3 request metrics from the inside out: sorting a request into an operation, the
 * bucket and header arithmetic, the rendered text page, and then the two pieces that feed the
 * counters in a running server. The later tests wrap a handler with make_meter, which counts the
 * request when the response head is returned, while latency and bytes out wait for the end of the
 * body. MeterBody does that second half, and has to record exactly once whether the stream ends,
 * fails or is destroyed early. Each test has its own Registry, so exact totals can be asserted;
 * where cases share one, differences are taken instead.
 */
#include "zendrovad/s3/metrics.h"

#include "support/runtime_support.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrovad/s3/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zendrovad::s3::metrics {
namespace {

using zendrova_io::Bytes;
using zendrova_io::ByteStream;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Runtime;
using zendrova_io::Task;
using zendrova_io::http::Body;
using zendrova_io::http::Handler;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_io::testing::drive;

// Pins the order of precedence in classify as well as the plain mappings. A copy-source header
// outranks partNumber and uploadId, uploads outranks uploadId, and list-type=2 outranks a location
// in the query. UploadPart needs both partNumber and uploadId, so partNumber alone stays a
// PutObject. Methods are case-sensitive: "get" gives Other.
TEST(MetricsClassify, OperationsByMethodPathQueryAndHeader) {
    // Runs of slashes collapse, so "///" is the root and "//b//" is bucket b. The reserved
    // zendrova paths need something after the first segment: "/zendrova" by itself is listed like
    // an ordinary bucket.
    const struct {
        const char* method;
        const char* target;
        bool copy_source;
        Op want;
    } cases[] = {
        {"GET", "/", false, Op::ListBuckets},
        {"GET", "", false, Op::ListBuckets},
        {"PUT", "/", false, Op::Other},
        {"GET", "///", false, Op::ListBuckets},
        {"GET", "/zendrova/cache/k", false, Op::CacheRead},
        {"PUT", "/zendrova/cache/a/b", false, Op::CacheWrite},
        {"DELETE", "/zendrova/cache/k", false, Op::Other},
        {"GET", "/zendrova/admin/v1/metrics", false, Op::Admin},
        {"POST", "/zendrova/anything", false, Op::Admin},
        {"GET", "/zendrova", false, Op::ListObjectsV1},
        {"GET", "/b", false, Op::ListObjectsV1},
        {"GET", "//b//", false, Op::ListObjectsV1},
        {"GET", "/b?list-type=2", false, Op::ListObjectsV2},
        {"GET", "/b?list-type=1", false, Op::ListObjectsV1},
        {"GET", "/b?location", false, Op::BucketMeta},
        {"GET", "/b?versioning", false, Op::BucketMeta},
        {"GET", "/b?prefix=mylocation", false, Op::BucketMeta},
        {"GET", "/b?prefix=location&list-type=2", false, Op::ListObjectsV2},
        {"PUT", "/b/", false, Op::CreateBucket},
        {"HEAD", "/b", false, Op::HeadBucket},
        {"POST", "/b?delete", false, Op::DeleteObjects},
        {"DELETE", "/b", false, Op::DeleteBucket},
        {"PATCH", "/b", false, Op::Other},
        {"GET", "/b/k", false, Op::GetObject},
        {"GET", "/b/a/b/c", false, Op::GetObject},
        {"HEAD", "/b/k", false, Op::HeadObject},
        {"PUT", "/b/k", false, Op::PutObject},
        {"PUT", "/b/k?partNumber=1&uploadId=u", true, Op::CopyObject},
        {"PUT", "/b/k?partNumber=1&uploadId=u", false, Op::UploadPart},
        {"PUT", "/b/k?partNumber=1", false, Op::PutObject},
        {"DELETE", "/b/k", false, Op::DeleteObject},
        {"DELETE", "/b/k?uploadId=u", false, Op::AbortMultipartUpload},
        {"POST", "/b/k?uploads", false, Op::CreateMultipartUpload},
        {"POST", "/b/k?uploads&uploadId=u", false, Op::CreateMultipartUpload},
        {"POST", "/b/k?uploadId=u", false, Op::CompleteMultipartUpload},
        {"POST", "/b/k", false, Op::Other},
        {"PATCH", "/b/k", false, Op::Other},
        {"get", "/b/k", false, Op::Other},
        {"GET", "/b/k?UPLOADID=u", false, Op::GetObject},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HeaderMap h;
        if (c.copy_source) h.append("X-Amz-Copy-Source", "/src/k");
        // Both sides go through op_label, so two operations that shared a label would compare
        // equal here.
        EXPECT_EQ(op_label(classify(c.method, c.target, h)), op_label(c.want));
    }
}

// A value equal to a bound belongs to that bound's bucket, and the next integer up moves to the
// following one: 1000 gives 0, 1001 gives 1. There are eight latency bounds, so index 8 is the
// overflow bucket for anything above 10000000, up to UINT64_MAX.
TEST(MetricsBuckets, InclusiveUpperBounds) {
    const struct {
        uint64_t value;
        size_t want;
    } cases[] = {{0, 0},        {1000, 0},     {1001, 1},      {5000, 1},
                 {10000000, 7}, {10000001, 8}, {UINT64_MAX, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bucket_idx(kLatencyBoundsUs, c.value), c.want);
    }
    // 5 is above the first throughput bound, 1, and within the second, 8, so it gets index 1. 1025
    // is just past the last bound, 1024, and overflows to 8.
    EXPECT_EQ(bucket_idx(kThroughputBounds, 5), 1u);
    EXPECT_EQ(bucket_idx(kThroughputBounds, 1025), 8u);
}

// Metrics stay on unless the value is exactly the one character "0". An unset variable, passed as
// null, leaves them on, and so do an empty value, words such as "off", and a zero with a space on
// either side.
TEST(MetricsSwitch, OnlyExactZeroSwitchesOff) {
    EXPECT_TRUE(switch_from_env_value(nullptr));
    EXPECT_FALSE(switch_from_env_value("0"));
    for (const char* v : {"", "1", "00", "off", "false", " 0", "0 "}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(switch_from_env_value(v));
    }
}

// The whole value must parse, or the result is 0: a minus sign, an inner space, a lone plus or a
// trailing non-digit byte all give 0. One leading plus is accepted. UINT64_MAX still fits, while
// one more overflows and yields 0 rather than wrapping or clamping.
TEST(MetricsContentLength, UnsignedDecimalOrZero) {
    const struct {
        const char* value;  // nullptr: header absent
        uint64_t want;
    } cases[] = {{nullptr, 0},
                 {"0", 0},
                 {"12", 12},
                 {"+12", 12},
                 {"-1", 0},
                 {"1 2", 0},
                 {"", 0},
                 {"+", 0},
                 {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", 0},
                 {"1\xff", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        HeaderMap h;
        // A null value leaves the header out altogether, which is a different case from the empty
        // string, where the header is present with nothing in it.
        if (c.value) h.append("Content-Length", c.value);
        EXPECT_EQ(request_content_length(h), c.want);
    }
}

// The numbers passed to record are latency in microseconds, bytes out and bytes in, followed by
// the throughput switch. Requests and errors are not touched by record; callers add those
// themselves.
TEST(MetricsRecord, ThroughputOverAtLeastOneMicrosecond) {
    Registry reg;
    // 10,000,000 bytes in over 2 s: 5 bytes/us, second bucket.
    record(reg, Op::PutObject, 2000000, 0, 10000000, true);
    EXPECT_EQ(reg.get(Op::PutObject, kThroughputSum), 5u);
    EXPECT_EQ(reg.get(Op::PutObject, kThroughputBucket0 + 1), 1u);
    // 2000000 us equals the seventh latency bound, and bounds are inclusive, so the count lands at
    // offset 6 and not 7.
    EXPECT_EQ(reg.get(Op::PutObject, kLatencyBucket0 + 6), 1u);
    // Zero latency divides by 1 and lands in the first latency bucket.
    record(reg, Op::GetObject, 0, 3000, 0, true);
    EXPECT_EQ(reg.get(Op::GetObject, kThroughputSum), 3000u);
    // 3000 bytes over the substituted 1 us is 3000, above the top bound of 1024, hence the
    // overflow slot at offset 8.
    EXPECT_EQ(reg.get(Op::GetObject, kThroughputBucket0 + 8), 1u);
    EXPECT_EQ(reg.get(Op::GetObject, kLatencyBucket0), 1u);
    EXPECT_EQ(reg.get(Op::GetObject, kBytesOut), 3000u);
    // Throughput switched off: bytes out still counted, the histogram untouched.
    record(reg, Op::CacheRead, 10, 100, 0, false);
    EXPECT_EQ(reg.get(Op::CacheRead, kBytesOut), 100u);
    EXPECT_EQ(reg.get(Op::CacheRead, kThroughputSum), 0u);
    // Checks every slot from the first throughput bucket to the end of the operation's row, so a
    // count in an unexpected bucket would show up too.
    for (size_t w = kThroughputBucket0; w < kWords; ++w) EXPECT_EQ(reg.get(Op::CacheRead, w), 0u);
    // Non-data operations record latency only.
    record(reg, Op::ListBuckets, 7, 500, 500, true);
    // The 500 bytes passed in each direction are dropped, because ListBuckets is not a data
    // operation; just the 7 us survives.
    EXPECT_EQ(reg.get(Op::ListBuckets, kLatencySum), 7u);
    EXPECT_EQ(reg.get(Op::ListBuckets, kBytesOut), 0u);
    EXPECT_EQ(reg.get(Op::ListBuckets, kThroughputSum), 0u);
}

// The seven type lines open every page, before any samples. They are kept apart from the expected
// samples so that the tests for an empty or switched-off registry can compare against them alone.
constexpr const char* kTypeLines =
    "# TYPE zendrova_s3_requests_total counter\n"
    "# TYPE zendrova_s3_errors_total counter\n"
    "# TYPE zendrova_s3_cancelled_total counter\n"
    "# TYPE zendrova_s3_bytes_in_total counter\n"
    "# TYPE zendrova_s3_bytes_out_total counter\n"
    "# TYPE zendrova_s3_latency_us histogram\n"
    "# TYPE zendrova_s3_req_throughput_mbps histogram\n";

// Operations with no activity print no sample lines at all, not rows of zeros.
TEST(MetricsRender, EmptyRegistryHasOnlyTypeLines) {
    Registry reg;
    EXPECT_EQ(render(reg), kTypeLines);
}

// Compares the page as one string, so the order of lines matters as much as the values. Operations
// do not appear in the order they were added: HeadBucket is filled before ListBuckets here but
// printed after it. Byte and throughput lines appear for GetObject, and not for the two operations
// that carry no object data.
TEST(MetricsRender, PageLineForLine) {
    Registry reg;
    // A GetObject of 4096 bytes out in 1500 us, one failed HeadBucket in 1000 us, and a
    // ListBuckets whose client went away before it finished.
    reg.add(Op::GetObject, kRequests, 1);
    // 1500 us falls in the bucket up to 5000. Printed buckets are cumulative, so le="1000" shows 0
    // and each later line shows 1. Throughput is 4096 / 1500, cut to 2 by integer division, which
    // goes under le="8" and makes the sum 2.
    record(reg, Op::GetObject, 1500, 4096, 0, true);
    reg.add(Op::HeadBucket, kRequests, 1);
    reg.add(Op::HeadBucket, kErrors, 1);
    // 1000 us sits exactly on the first bound, so even the le="1000" line counts it.
    record(reg, Op::HeadBucket, 1000, 0, 0, true);
    reg.add(Op::ListBuckets, kRequests, 1);
    // No record call follows for ListBuckets, so its latency lines are all 0 although its request
    // count is 1. A counted request is enough to make the operation appear on the page.
    reg.add(Op::ListBuckets, kCancelled, 1);

    const std::string want =
        std::string(kTypeLines) +
        "zendrova_s3_requests_total{op=\"GetObject\"} 1\n"
        "zendrova_s3_errors_total{op=\"GetObject\"} 0\n"
        "zendrova_s3_cancelled_total{op=\"GetObject\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"1000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"5000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"20000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"50000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"100000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"500000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"2000000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"10000000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"GetObject\",le=\"+Inf\"} 1\n"
        "zendrova_s3_latency_us_sum{op=\"GetObject\"} 1500\n"
        "zendrova_s3_latency_us_count{op=\"GetObject\"} 1\n"
        "zendrova_s3_bytes_in_total{op=\"GetObject\"} 0\n"
        "zendrova_s3_bytes_out_total{op=\"GetObject\"} 4096\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"1\"} 0\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"8\"} 1\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"32\"} 1\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"64\"} 1\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"128\"} 1\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"256\"} 1\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"512\"} 1\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"1024\"} 1\n"
        "zendrova_s3_req_throughput_mbps_bucket{op=\"GetObject\",le=\"+Inf\"} 1\n"
        "zendrova_s3_req_throughput_mbps_sum{op=\"GetObject\"} 2\n"
        "zendrova_s3_req_throughput_mbps_count{op=\"GetObject\"} 1\n"
        "zendrova_s3_requests_total{op=\"ListBuckets\"} 1\n"
        "zendrova_s3_errors_total{op=\"ListBuckets\"} 0\n"
        "zendrova_s3_cancelled_total{op=\"ListBuckets\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"1000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"5000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"20000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"50000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"100000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"500000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"2000000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"10000000\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"ListBuckets\",le=\"+Inf\"} 0\n"
        "zendrova_s3_latency_us_sum{op=\"ListBuckets\"} 0\n"
        "zendrova_s3_latency_us_count{op=\"ListBuckets\"} 0\n"
        "zendrova_s3_requests_total{op=\"HeadBucket\"} 1\n"
        "zendrova_s3_errors_total{op=\"HeadBucket\"} 1\n"
        "zendrova_s3_cancelled_total{op=\"HeadBucket\"} 0\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"1000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"5000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"20000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"50000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"100000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"500000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"2000000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"10000000\"} 1\n"
        "zendrova_s3_latency_us_bucket{op=\"HeadBucket\",le=\"+Inf\"} 1\n"
        "zendrova_s3_latency_us_sum{op=\"HeadBucket\"} 1000\n"
        "zendrova_s3_latency_us_count{op=\"HeadBucket\"} 1\n";
    EXPECT_EQ(render(reg), want);
}

// A body that yields its chunks, then fails or ends; counts how often it was read.
class ScriptedStream final : public ByteStream {
public:
    ScriptedStream(std::vector<std::string> chunks, bool fail_at_end)
        : chunks_(std::move(chunks)), fail_(fail_at_end) {}
    // Hands out one chunk per read, then repeats the ending on every further read, since next_
    // stops at the number of chunks. An empty Bytes means end of stream, so an empty string among
    // the chunks would look like the end to a reader.
    Task<Result<Bytes, IoError>> read() override {
        if (next_ < chunks_.size()) co_return Bytes::copy_from(chunks_[next_++]);
        if (fail_) co_return zendrova_io::unexpected(IoError::invalid_argument("disk gone"));
        co_return Bytes();
    }

private:
    std::vector<std::string> chunks_;
    // Index of the next chunk to hand out.
    size_t next_ = 0;
    bool fail_;
};

// Each recorded request adds one to a single raw latency bucket; the summing into cumulative
// counts happens when the page is rendered. Adding up the slots therefore gives the number of
// recordings, whatever their speed. The 9 is the eight latency bounds plus the overflow slot and
// has to change if the bounds do.
uint64_t finished_count(const Registry& reg, Op op) {
    uint64_t n = 0;
    for (size_t i = 0; i < 9; ++i) n += reg.get(op, kLatencyBucket0 + i);
    return n;
}

// Gives each test its own runtime and registry, plus helpers to build a metered stream and read it
// synchronously.
class MeterBodyTest : public ::testing::Test {
protected:
    Runtime rt_ = zendrova_io::testing::make_runtime();
    // A MeterBody may still write here from its destructor, so it must be gone before the fixture
    // is. The tests keep their bodies as locals, which ensures that.
    Registry reg_;

    // Returns a unique_ptr so that a test can pick the moment of destruction with reset().
    // Everything is counted under GetObject, with the clock starting at the call.
    std::unique_ptr<MeterBody> body(std::vector<std::string> chunks, bool fail) {
        return std::make_unique<MeterBody>(
            reg_, Op::GetObject, MeterBody::Clock::now(),
            std::make_unique<ScriptedStream>(std::move(chunks), fail), 0, true);
    }
    Result<Bytes, IoError> read(MeterBody& b) { return drive(rt_, b.read()); }
};

// The recording happens on the read that returns empty. Neither a second read at the end nor the
// destructor may add another.
TEST_F(MeterBodyTest, RecordsOnceAtTheEnd) {
    auto b = body({"abc", "de"}, false);
    EXPECT_EQ(read(*b)->size(), 3u);
    EXPECT_EQ(read(*b)->size(), 2u);
    // All five bytes have been handed out, but the meter has not yet seen the end of the stream,
    // so nothing is recorded.
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 0u);
    EXPECT_TRUE(read(*b)->empty());
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 1u);
    EXPECT_TRUE(read(*b)->empty());
    b.reset();
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 1u);
    EXPECT_EQ(reg_.get(Op::GetObject, kBytesOut), 5u);
}

// A failed read finishes the measurement just as a clean end does, and the 3 bytes delivered
// before it still count as bytes out.
TEST_F(MeterBodyTest, RecordsOnceOnError) {
    auto b = body({"abc"}, true);
    EXPECT_TRUE(read(*b).has_value());
    EXPECT_FALSE(read(*b).has_value());
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 1u);
    b.reset();
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 1u);
    EXPECT_EQ(reg_.get(Op::GetObject, kBytesOut), 3u);
}

// With no end and no error seen, the destructor has to do the recording. Bytes out are what was
// actually read, 4 of the 12 available.
TEST_F(MeterBodyTest, RecordsOnceWhenDroppedMidBody) {
    auto b = body({"abcd", "efgh", "ijkl"}, false);
    EXPECT_EQ(read(*b)->size(), 4u);
    b.reset();  // the client went away after the first chunk
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 1u);
    EXPECT_EQ(reg_.get(Op::GetObject, kBytesOut), 4u);
}

// Adds helpers for running a whole request through the middleware; runtime, registry and their
// lifetimes come from the parent fixture.
class MeterLayerTest : public MeterBodyTest {
protected:
    // Returns once the response head is ready, with a streamed body still unread. The handler is
    // this function's own parameter and outlives the drive call, which matters because a coroutine
    // lambda reads its captures through the lambda object.
    Response run(zendrova_io::http::Middleware layer, Request req, Handler handler) {
        return drive(rt_, layer(std::move(req), handler));
    }
    // The content length is only a header here. The body is a default-built stream regardless, so
    // bytes in are seen to come from the header and not from data read.
    static Request request(std::string method, std::string target,
                           const char* content_length = nullptr) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        if (content_length) r.headers.append("content-length", content_length);
        r.body = std::make_unique<zendrova_io::RopeByteStream>();
        return r;
    }
    // Reads to the end and returns the text. An error stops the loop just like a normal end, so
    // callers can't tell the two apart from the result. The body must hold a stream.
    static std::string drain(Runtime& rt, Body& body) {
        std::string out;
        while (true) {
            Result<Bytes, IoError> c = drive(rt, body.stream()->read());
            // The error check comes first because a failed result has no chunk to ask about.
            if (!c || c->empty()) break;
            out.append(c->as_string_view());
        }
        return out;
    }
};

TEST_F(MeterLayerTest, CountsRequestsErrorsAndBytesWithoutChangingTheResponse) {
    auto layer = make_meter(reg_, true, true);
    Handler ok = [](Request) -> Task<Response> {
        Response r = Response::text(200, "text/plain", "hello");
        r.headers.append("etag", "\"x\"");
        co_return r;
    };
    Response r = run(layer, request("GET", "/b/k"), ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("etag"), "\"x\"");
    // Response::text makes a Full body; the layer turns it into a stream to observe the reads, yet
    // keeps the known length of 5. This is an ASSERT because drain below needs a stream.
    ASSERT_EQ(r.body.kind(), Body::Kind::Stream);
    EXPECT_EQ(r.body.length(), 5u);
    EXPECT_EQ(reg_.get(Op::GetObject, kRequests), 1u);
    // The request is counted already, but latency waits until the body has been read to its end.
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 0u);
    EXPECT_EQ(drain(rt_, r.body), "hello");
    EXPECT_EQ(finished_count(reg_, Op::GetObject), 1u);
    EXPECT_EQ(reg_.get(Op::GetObject, kBytesOut), 5u);

    // A data operation counts its Content-Length as bytes in; a zero adds nothing.
    Handler empty = [](Request) -> Task<Response> { co_return Response::with_status(200); };
    r = run(layer, request("PUT", "/b/k", "1234"), empty);
    // An empty body is not wrapped, so there is no stream whose end could trigger the recording;
    // the latency is recorded by the time the layer returns.
    EXPECT_EQ(r.body.kind(), Body::Kind::Empty);
    EXPECT_EQ(reg_.get(Op::PutObject, kBytesIn), 1234u);
    EXPECT_EQ(finished_count(reg_, Op::PutObject), 1u);
    r = run(layer, request("PUT", "/b/k", "0"), empty);
    EXPECT_EQ(reg_.get(Op::PutObject, kBytesIn), 1234u);
    // A non-data operation never counts bytes in.
    r = run(layer, request("PUT", "/b", "77"), empty);
    EXPECT_EQ(reg_.get(Op::CreateBucket, kBytesIn), 0u);

    // 4xx and 5xx count as errors; others do not, and an answer to a client that went
    // away counts as cancelled only.
    for (int status : {399, 400, 404, kClientClosedRequest, 500, 599, 600}) {
        Handler h = [status](Request) -> Task<Response> {
            co_return Response::with_status(status);
        };
        // PATCH on an object classifies as Other, which no earlier request in this test used, so
        // the totals below start from zero.
        r = run(layer, request("PATCH", "/b/k"), h);
        EXPECT_EQ(r.status, status);
    }
    EXPECT_EQ(reg_.get(Op::Other, kRequests), 7u);
    // The four are 400, 404, 500 and 599. 399 and 600 lie just outside the range on either side,
    // and kClientClosedRequest goes to the cancelled count instead.
    EXPECT_EQ(reg_.get(Op::Other, kErrors), 4u);
    EXPECT_EQ(reg_.get(Op::Other, kCancelled), 1u);
}

// When disabled, the layer leaves the body Full rather than turning it into a stream, and the
// registry still renders as an empty one.
TEST_F(MeterLayerTest, SwitchedOffPassesThrough) {
    auto layer = make_meter(reg_, false, true);
    Handler ok = [](Request) -> Task<Response> {
        co_return Response::text(200, "text/plain", "x");
    };
    Response r = run(layer, request("GET", "/b/k"), ok);
    EXPECT_EQ(r.body.kind(), Body::Kind::Full);
    EXPECT_EQ(reg_.get(Op::GetObject, kRequests), 0u);
    EXPECT_EQ(render(reg_), kTypeLines);
}

}  // namespace
}  // namespace zendrovad::s3::metrics

namespace zendrovad::s3::metrics {
namespace {

// Follows the server's order of events: the response head comes back, a callback reports how the
// sending ended, and then the body is dropped.
TEST_F(MeterLayerTest, AnAnswerNotSentWholeIsAnErrorOrCancelledByWhy) {
    auto layer = make_meter(reg_, true, true);
    // The server tells a body it cut after the head through the response's on_cut, and an
    // answer whose client went away through on_client_gone. An error status is counted
    // once as an error, whatever becomes of its body; a request is never both.
    enum class End { Whole, Cut, Gone };
    // The status is decisive first: a 404 whose client left adds one error and no cancellation,
    // while a 200 or 206 in the same situation adds one cancellation and no error.
    const struct {
        int status;
        End end;
        uint64_t errors;     // added by the request
        uint64_t cancelled;  // added by the request
    } cases[] = {
        {200, End::Whole, 0, 0}, {200, End::Cut, 1, 0},  {206, End::Cut, 1, 0},
        {200, End::Gone, 0, 1},  {206, End::Gone, 0, 1}, {500, End::Whole, 1, 0},
        {503, End::Cut, 1, 0},   {404, End::Gone, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " end " << static_cast<int>(c.end));
        // The registry is shared by all the cases, so the counters are noted before each request
        // and only the growth is checked.
        const uint64_t requests = reg_.get(Op::GetObject, kRequests);
        const uint64_t errors = reg_.get(Op::GetObject, kErrors);
        const uint64_t cancelled = reg_.get(Op::GetObject, kCancelled);
        const uint64_t finished = finished_count(reg_, Op::GetObject);
        const int status = c.status;
        Handler h = [status](Request) -> Task<Response> {
            co_return Response::text(status, "text/plain", "some bytes");
        };
        Response r = run(layer, request("GET", "/b/k"), h);
        EXPECT_EQ(r.status, c.status);
        // An unset callback is skipped instead of called. The counts below still apply, so a 200
        // that was cut must show its one error either way.
        if (c.end == End::Cut && r.on_cut) r.on_cut("source failed");
        if (c.end == End::Gone && r.on_client_gone) r.on_client_gone();
        // Here the end of the stream triggers the recording, and dropping the body afterwards must
        // not add a second. In the other two cases nothing has been read, so the recording has to
        // come without any read.
        if (c.end == End::Whole) drain(rt_, r.body);
        r.body = Body();  // the server drops the body when the answer ends, sent or not
        EXPECT_EQ(reg_.get(Op::GetObject, kRequests) - requests, 1u);
        EXPECT_EQ(reg_.get(Op::GetObject, kErrors) - errors, c.errors);
        EXPECT_EQ(reg_.get(Op::GetObject, kCancelled) - cancelled, c.cancelled);
        // The latency is recorded once either way.
        EXPECT_EQ(finished_count(reg_, Op::GetObject) - finished, 1u);
    }
}

}  // namespace
}  // namespace zendrovad::s3::metrics
