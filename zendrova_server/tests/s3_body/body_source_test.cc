/*
 * Checks that a PUT body is accepted, decoded and verified according to its headers, and that a
 * bad one fails with the client's error before its last declared byte is handed over. A test cuts
 * a body into pieces behind a fake stream, passes it with headers and a Content-Length to
 * `build_body_source` (or straight to `ChunkedBodyStream`), then drains the result into a `Taken`.
 * `take_declared` stops at the declared size, while `read_all` goes on to the end of the stream,
 * so the choice of drain decides which faults a test can see. After a failed drain, `failure()` on
 * the same stream gives the status and code for the reply. `ChunkSigner` makes the signed chunk
 * bodies, and its fixed secret, region, time and seed must match whatever the decoder is given.
 */
#include "zendrovad/s3/body_source.h"

#include "support/build_paths.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "zendrova_io/stream/adapters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zendrovad::s3 {
namespace {

using zendrova_io::Bytes;
using zendrova_io::ByteStream;
using zendrova_io::ByteStreamPtr;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::HeaderMap;
using zendrova_io::testing::drive;

// A request body arriving in the given pieces, then its end, or an error in place of the end.
class PiecesStream final : public ByteStream {
public:
    PiecesStream(std::deque<std::string> pieces, std::optional<IoError> error)
        : pieces_(std::move(pieces)), error_(std::move(error)) {}
    // Yields the pieces in order, then keeps answering the same way: the stored error if there is
    // one, otherwise empty `Bytes`, which readers here take as the end. An empty piece would
    // therefore look like the end, so pieces must hold at least one byte.
    Task<Result<Bytes, IoError>> read() override {
        if (!pieces_.empty()) {
            // The front string is moved out before `pop_front` destroys it.
            std::string p = std::move(pieces_.front());
            pieces_.pop_front();
            co_return Bytes::copy_from(std::string_view(p));
        }
        // The error is copied out of `error_`, not moved, so a second read after a failure gets
        // the same error again.
        if (error_) co_return zendrova_io::unexpected(*error_);
        co_return Bytes();
    }

private:
    std::deque<std::string> pieces_;
    std::optional<IoError> error_;
};

// `body` cut into pieces of `piece` bytes.
ByteStreamPtr body_in_pieces(std::string_view body, std::size_t piece,
                             std::optional<IoError> error = std::nullopt) {
    // Each piece is its own `std::string`, so the stream does not depend on `body` after this
    // returns and callers may pass a temporary. The last piece may be shorter: 10 bytes by 4 give
    // 4, 4 and 2. An empty body gives no pieces, so the first read is already the end or the
    // error.
    std::deque<std::string> pieces;
    // `piece` must be above zero, or a non-empty body would keep `i` at 0 and the loop would never
    // finish.
    for (std::size_t i = 0; i < body.size(); i += piece) {
        pieces.emplace_back(body.substr(i, piece));
    }
    return std::make_unique<PiecesStream>(std::move(pieces), std::move(error));
}

// The stream's own text of an error, without the variant's prefix.
std::string error_text(const IoError& e) {
    // The more specific forms are tried first; `message()` on the whole error is the fallback for
    // an error that is neither a decode error nor one from the OS layer.
    if (const auto* d = e.as<IoError::Decode>()) return d->msg;
    if (const auto* os = e.os_error()) return os->message();
    return e.message();
}

// What a writer that takes exactly `size` bytes (as the engine does) gets.
struct Taken {
    // Holds what arrived before a failure too, so tests can check how much leaked out ahead of the
    // error.
    std::string data;
    // Size of each non-empty read, in order; their sum equals `data.size()`.
    std::vector<std::size_t> reads;
    // Stays empty when the drain finished without a fault.
    std::optional<std::string> error;
};

// Stops as soon as `size` bytes are in and never asks for the end, so a fault that the stream
// reports only after the last byte goes unseen here. That is why the streams under test must fail
// on or before the read that would complete the declared size. With `size` 0 nothing is read at
// all.
Task<Taken> take_declared(ByteStream* s, uint64_t size) {
    Taken out;
    while (out.data.size() < size) {
        Task<Result<Bytes, IoError>> next = s->read();
        auto r = co_await std::move(next);
        if (!r) {
            out.error = error_text(r.error());
            break;
        }
        if (r->empty()) {
            // This text comes from the helper, not from the stream: it marks a clean end that came
            // before `size` bytes.
            out.error = "source ended early";
            break;
        }
        out.reads.push_back(r->size());
        out.data.append(r->as_string_view());
    }
    co_return out;
}

// Takes `headers`, `target` and `body` by value so that they live in the coroutine frame until the
// awaited call is done. `auth` is only a pointer: it must not be null, and its object must outlive
// the drive.
Task<Result<BodyChoice, AppError>> choose(const AuthState* auth, HeaderMap headers,
                                          std::string target, ByteStreamPtr body, uint64_t length) {
    co_return co_await build_body_source(*auth, headers, std::move(target), std::move(body),
                                         length);
}

// The published aws-chunked example, split into its head and body.
struct Example {
    HeaderMap headers;
    std::string target;
    std::string body;
    // The JSON beside the request: besides the region and keys used in `load_example`, tests read
    // `chunk_signatures` and `decoded_sha256` from it.
    nlohmann::json meta;
    std::unique_ptr<AuthState> auth;
};

// Splits the stored request by hand: request line, header fields, then everything after the blank
// line as the body, byte for byte. It expects CRLF line ends and a blank line, and does not check
// for their absence.
Example load_example() {
    Example ex;
    const std::string http =
        zendrova_io::testing::slurp(std::string(zendrova_io::testing::build_paths::testdata_dir) +
                                    "/sigv4/aws-chunked-put.http");
    ex.meta = nlohmann::json::parse(
        zendrova_io::testing::slurp(std::string(zendrova_io::testing::build_paths::testdata_dir) +
                                    "/sigv4/aws-chunked-put.json"));
    const auto head_end = http.find("\r\n\r\n");
    // The view stops before the blank line's CRLF pair, so the last header field has no CRLF after
    // it; the loop below relies on this. It points into `http`, which has to stay alive and
    // unchanged meanwhile.
    std::string_view head(http.data(), head_end);
    ex.body = http.substr(head_end + 4);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    // The target lies between the first and the last space of the request line. For "PUT /b/k
    // HTTP/1.1" these are at 3 and 8, so `substr(4, 4)` gives "/b/k".
    ex.target = std::string(line.substr(sp1 + 1, line.rfind(' ') - sp1 - 1));
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
        const auto e = head.find("\r\n");
        const std::string_view field = head.substr(0, e);
        const auto colon = field.find(':');
        // Skipping two characters assumes exactly one space after the colon.
        ex.headers.append(field.substr(0, colon), field.substr(colon + 2));
        // On the last field `find` gives `npos`, so the whole rest is removed; adding 2 to `npos`
        // would wrap to 1 and keep the loop going on leftovers.
        head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
    }
    ex.auth = std::make_unique<AuthState>(ex.meta["region"].get<std::string>(),
                                          std::vector<std::pair<std::string, std::string>>{
                                              {ex.meta["access_key"], ex.meta["secret_key"]}});
    return ex;
}

// Decodes the example in pieces from larger than the body down to 7 bytes, so that chunk headers,
// data and line ends get cut at many different places while the result must not change.
TEST(PublishedExampleTest, DecodesChunkByChunkWhateverThePieces) {
    auto rt = zendrova_io::testing::make_runtime();
    const Example ex = load_example();
    // The framed size adds up from three chunks. Each costs its hex size digits plus 85 bytes: 17
    // for ";chunk-signature=", 64 for the signature and 4 for two CRLFs. So 65536 + 90, 1024 + 88
    // and 86 for the final empty chunk make 66824, of which 66560 are data.
    ASSERT_EQ(ex.body.size(), 66824u);
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{8191},
                              std::size_t{100}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        auto choice = drive(rt, choose(ex.auth.get(), ex.headers, ex.target,
                                       body_in_pieces(ex.body, piece), 66824));
        ASSERT_TRUE(choice) << choice.error().message();
        EXPECT_EQ(choice->size, 66560u);
        EXPECT_EQ(choice->body->kind(), BodySource::Kind::Chunked);
        const Taken got = drive(rt, take_declared(choice->body.get(), choice->size));
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.data, std::string(66560, 'a'));
        // No read spans two chunks: the chunk boundary is a boundary between reads. A
        // chunk that arrived in one piece is one read.
        std::size_t sum = 0;
        bool boundary = false;
        // `sum` is the running offset after each read. The assignment `|=` keeps a match once
        // found, and it evaluates its right side each time, so the offset goes on growing.
        for (std::size_t r : got.reads) boundary |= (sum += r) == 65536;
        EXPECT_TRUE(boundary);
        // True only for the 1 MiB piece, the one size that delivers the whole body in a single
        // read.
        if (piece > ex.body.size()) {
            EXPECT_EQ(got.reads, (std::vector<std::size_t>{65536, 1024}));
        }
        EXPECT_EQ(sha256_hex(got.data), ex.meta["decoded_sha256"]);
        EXPECT_FALSE(choice->body->failure());
    }
}

// Every corruption is caught before the writer has the last declared byte.
TEST(PublishedExampleTest, EveryCorruptionFailsBeforeTheLastByte) {
    // Each case damages one spot of the valid example or changes its declared decoded length, and
    // names the exact error expected.
    auto rt = zendrova_io::testing::make_runtime();
    const Example ex = load_example();
    const std::vector<std::string> sigs = ex.meta["chunk_signatures"];
    // Changes only the first match. If `from` is missing the test is marked failed and the text
    // comes back unchanged; `ASSERT_NE` cannot be used here because the lambda returns a value.
    const auto replace = [](std::string s, std::string_view from, std::string_view to) {
        const auto p = s.find(from);
        EXPECT_NE(p, std::string::npos) << from;
        if (p != std::string::npos) s.replace(p, from.size(), to);
        return s;
    };
    // Changes the last digit to a different valid hex digit ("…0" to "…1", anything else to "…0"),
    // so the header still parses and only the comparison can refuse it.
    const auto bump = [](std::string sig) {
        sig.back() = sig.back() == '0' ? '1' : '0';
        return sig;
    };
    // Some errors show which check comes first. With size 401 the chunk takes 1025 bytes,
    // swallowing the CR after the data: both the signature and the line end are then wrong, and
    // the signature is the one reported. With the final size turned from 0 to 1, the chunk needs a
    // data byte and a CRLF but only two bytes remain, hence "mid-chunk".
    const struct {
        const char* what;
        std::string body;
        // Sent as `x-amz-decoded-content-length`. It differs from the real 66560 in just two
        // cases, one byte below and one above.
        uint64_t decoded_length;
        std::string_view error;
    } cases[] = {
        {"first chunk signature", replace(ex.body, sigs[0], bump(sigs[0])), 66560,
         "aws-chunked: chunk signature mismatch"},
        {"second chunk signature", replace(ex.body, sigs[1], bump(sigs[1])), 66560,
         "aws-chunked: chunk signature mismatch"},
        {"final chunk signature", replace(ex.body, sigs[2], bump(sigs[2])), 66560,
         "aws-chunked: chunk signature mismatch"},
        {"data byte", replace(ex.body, "\r\naaaa", "\r\naaab"), 66560,
         "aws-chunked: chunk signature mismatch"},
        {"truncated final chunk", ex.body.substr(0, ex.body.size() - 2), 66560,
         "aws-chunked: body ended mid-chunk"},
        {"final chunk missing", ex.body.substr(0, ex.body.find("0;chunk-signature=" + sigs[2])),
         66560, "aws-chunked: body ended before chunk header"},
        {"chunk length", replace(ex.body, "400;chunk", "401;chunk"), 66560,
         "aws-chunked: chunk signature mismatch"},
        {"final chunk length", replace(ex.body, "\r\n0;chunk", "\r\n1;chunk"), 66560,
         "aws-chunked: body ended mid-chunk"},
        {"decoded length too small", ex.body, 66559, "request body longer than its declared size"},
        {"decoded length too large", ex.body, 66561, "source ended early"},
        {"bytes after the final chunk", ex.body + "x", 66560,
         "aws-chunked: bytes after the final chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderMap headers = ex.headers;
        // Works on a copy of the headers, so one case's declared length does not carry over into
        // the next.
        headers.set("x-amz-decoded-content-length", std::to_string(c.decoded_length));
        auto choice = drive(rt, choose(ex.auth.get(), headers, ex.target,
                                       body_in_pieces(c.body, 4096), c.body.size()));
        ASSERT_TRUE(choice) << choice.error().message();
        // `take_declared` returns without an error once it has the declared bytes, so a fault
        // noticed too late would show up here as a missing `got.error`.
        const Taken got = drive(rt, take_declared(choice->body.get(), choice->size));
        ASSERT_TRUE(got.error);
        EXPECT_EQ(*got.error, c.error);
        EXPECT_LT(got.data.size(), c.decoded_length);
        // Every way the body fails is the client's to hear about.
        ASSERT_TRUE(choice->body->failure());
        EXPECT_LT(choice->body->failure()->s3_status().status, 500);
        // The chunk holding the last declared byte never reaches the writer.
        if (c.decoded_length <= 66560) {
            // For both declared lengths that get here, 66560 and 66559, the bound comes to 65536:
            // at most the first chunk may have been delivered. The 66561 case is left out because
            // all of its 66560 bytes are genuine and may be handed over before the body runs out.
            EXPECT_LE(got.data.size(), std::min<uint64_t>(65536, c.decoded_length - 1));
        }
    }
}

// Builds aws-chunked bodies signed like a client would.
struct ChunkSigner {
    // Secret and region feed the signing key, so the decoder or `AuthState` in a test has to be
    // given the same two values.
    std::string secret = "secret";
    std::string region = "us-east-1";
    // `sign` spells this moment out as text, both the date and the full stamp, so changing the
    // number alone would make every signature mismatch.
    UnixSeconds time = 1704164645;  // 20240102T030405Z
    // The signature that the first chunk is chained to. A test that goes through `choose` must put
    // this same value into the Signature of its authorization header.
    std::string seed = std::string(64, '5');

    // Signs one chunk: an HMAC over the algorithm name, time, scope, the previous signature, the
    // hash of an empty string and the hash of the chunk's data. Because `prev` is part of the
    // text, a chunk's signature holds only at its own place in the chain.
    std::string sign(std::string_view prev, std::string_view data) const {
        const SigningKey key = derive_signing_key(secret, "20240102", region, "s3");
        return hmac_sha256_hex(key, "AWS4-HMAC-SHA256-PAYLOAD\n20240102T030405Z\n20240102/" +
                                        region + "/s3/aws4_request\n" + std::string(prev) + "\n" +
                                        sha256_hex("") + "\n" + sha256_hex(data));
    }
    // Chunks of `datas` (then the final chunk), each header as `header(size_hex, sig)`.
    std::string body(const std::vector<std::string>& datas,
                     std::function<std::string(std::string, std::string)> header = {}) const {
        // Without a custom `header` the plain form is used, for example "3;chunk-signature=" and
        // 64 hex digits for three bytes of data.
        if (!header)
            header = [](std::string size, std::string sig) {
                return size + ";chunk-signature=" + sig;
            };
        std::string out;
        // The chain starts at the seed, and each chunk's signature becomes `prev` for the next.
        std::string prev = seed;
        std::vector<std::string> all = datas;
        // The empty string turns into the final chunk, which is signed like the others. So
        // `body({})` is not empty: it is "0;chunk-signature=", 64 digits and two CRLFs, 86 bytes.
        all.emplace_back();
        for (const std::string& d : all) {
            const std::string sig = sign(prev, d);
            char size[32];
            // Lower-case hex without leading zeros: 26 bytes give "1a", 0 gives "0".
            std::snprintf(size, sizeof size, "%zx", d.size());
            out += header(size, sig) + "\r\n" + d + "\r\n";
            // Chains the signature as computed, not as written. `header` gets its own copy, so a
            // callback that distorts the text spoils only that header line and leaves the
            // following signatures correct.
            prev = sig;
        }
        return out;
    }
    // Declares exactly the length of `body`, so the check for bytes promised beyond the final
    // chunk stays out of the way; a test that wants it builds the stream itself. The text is
    // copied into pieces, so `body` may be a temporary.
    std::unique_ptr<ChunkedBodyStream> stream(std::string_view body, std::size_t piece) const {
        return std::make_unique<ChunkedBodyStream>(body_in_pieces(body, piece), seed, secret,
                                                   region, time, body.size());
    }
};

// Unlike `take_declared`, reads until the empty read that marks the end, and so also meets faults
// that lie after the last data byte, such as a bad final chunk. Here the end of the stream is a
// success, not an error.
Task<Taken> read_all(ByteStream* s) {
    Taken out;
    while (true) {
        Task<Result<Bytes, IoError>> next = s->read();
        auto r = co_await std::move(next);
        if (!r) {
            out.error = error_text(r.error());
            break;
        }
        if (r->empty()) break;
        out.reads.push_back(r->size());
        out.data.append(r->as_string_view());
    }
    co_return out;
}

// Feeds the decoder variations of chunk syntax and pins down which it tolerates, which it refuses,
// and with what text and status.
TEST(ChunkedBodyStreamTest, FramingRules) {
    auto rt = zendrova_io::testing::make_runtime();
    const ChunkSigner s;
    // 5000 blanks exceed the 4096-byte limit on a header line before any line end appears. Sent in
    // pieces of 1024, the limit has to be applied to what has been collected over several reads.
    const std::string big_header(5000, ' ');
    // An empty `error` marks a case that must succeed. The 16 MiB case sends no data at all: its
    // header says hex 1000001, which is 16777217, and the refusal has to come from that header
    // alone.
    const struct {
        const char* what;
        std::string body;
        std::size_t piece;
        std::string data;        // decoded, when it succeeds
        std::string_view error;  // else the error
    } cases[] = {
        {"small chunks in one piece", s.body({"ab", "c", "def"}), 1 << 20, "abcdef", ""},
        {"header split in pieces", s.body({"hello", "world"}), 3, "helloworld", ""},
        {"only the final chunk", s.body({}), 64, "", ""},
        {"spaces around size and signature",
         s.body({"xyz"},
                [](std::string size, std::string sig) {
                    // Blanks are accepted before the size, between it and the ';', and around the
                    // signature value. A blank between ';' and "chunk-signature" is refused in a
                    // later case.
                    return " \t" + size + " ;chunk-signature= " + sig + " ";
                }),
         64, "xyz", ""},
        {"plus sign and upper-case size",
         s.body({std::string(26, 'q')},
                [](std::string size, std::string sig) {
                    // 26 is chosen so that the size has a letter: "1a" becomes "+1A". The final
                    // chunk becomes "+0" and must pass too.
                    for (char& c : size) c = static_cast<char>(std::toupper(c));
                    return "+" + size + ";chunk-signature=" + sig;
                }),
         64, std::string(26, 'q'), ""},
        {"leading zeros up to 16 digits",
         s.body({"zz"},
                [](std::string size, std::string sig) {
                    // Size "2" gets 15 zeros in front, 16 digits in all, which is the most the
                    // decoder accepts. The final "0" is padded in the same way.
                    return std::string(16 - size.size(), '0') + size + ";chunk-signature=" + sig;
                }),
         64, "zz", ""},
        {"space before chunk-signature",
         s.body({"a"}, [](std::string size,
                          std::string sig) { return size + "; chunk-signature=" + sig; }),
         64, "", "aws-chunked: missing chunk-signature"},
        {"zero-x prefix",
         s.body({"a"}, [](std::string size,
                          std::string sig) { return "0x" + size + ";chunk-signature=" + sig; }),
         64, "", "aws-chunked: bad chunk size"},
        {"seventeen digits",
         s.body({"a"},
                [](std::string size, std::string sig) {
                    // The value is still 1, written as 16 zeros and a "1"; it is refused for its
                    // number of digits, not for its size.
                    return std::string(17 - size.size(), '0') + size + ";chunk-signature=" + sig;
                }),
         64, "", "aws-chunked: bad chunk size"},
        {"no semicolon", "1 chunk-signature=00\r\na\r\n", 64, "",
         "aws-chunked: header missing ';'"},
        {"header not utf-8", "1\xff;chunk-signature=00\r\na\r\n", 64, "",
         "aws-chunked: header not utf-8"},
        {"upper-case signature",
         s.body({"a"},
                [](std::string size, std::string sig) {
                    // The signature is compared as text, so the same hex value in capitals does
                    // not match, although capitals in the size are fine.
                    for (char& c : sig) c = static_cast<char>(std::toupper(c));
                    return size + ";chunk-signature=" + sig;
                }),
         64, "", "aws-chunked: chunk signature mismatch"},
        {"LF alone after data",
         [&] {
             std::string b = s.body({"abc"});
             // Keeps the length the same and leaves the data alone, so the signature is still
             // right and only the check of the two bytes after the data can fail.
             b.replace(b.find("abc\r\n"), 5, "abc\n\n");
             return b;
         }(),
         64, "", "aws-chunked: chunk not CRLF-terminated"},
        {"ends inside a header", s.body({"abc"}).substr(0, 10), 64, "",
         "aws-chunked: body ended before chunk header"},
        {"ends after the final header",
         [&] {
             std::string b = s.body({"abc"});
             // Removes the CRLF that closes the final chunk. Its header line is complete, so this
             // counts as a body cut inside a chunk rather than one missing a header.
             return b.substr(0, b.size() - 2);
         }(),
         64, "", "aws-chunked: body ended mid-chunk"},
        {"header line over 4 KiB", big_header + s.body({"a"}), 1024, "",
         "aws-chunked: chunk header line longer than 4096 bytes"},
        {"chunk over 16 MiB", "1000001;chunk-signature=" + std::string(64, '0') + "\r\n", 64, "",
         "aws-chunked: chunk larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = s.stream(c.body, c.piece);
        // Several faults lie at or after the final chunk, past the last data byte, so the stream
        // has to be drained to its end.
        const Taken got = drive(rt, read_all(stream.get()));
        if (c.error.empty()) {
            ASSERT_FALSE(got.error) << *got.error;
            EXPECT_EQ(got.data, c.data);
        } else {
            ASSERT_TRUE(got.error);
            EXPECT_EQ(*got.error, c.error);
            // Every fault of the framing is the client's, answered by what it is.
            ASSERT_TRUE(stream->failure());
            const S3Status status = stream->failure()->s3_status();
            // The expected reply is derived from the error text. The "body ended" test covers both
            // endings, before a header and mid-chunk; whatever matches neither branch is a
            // malformed request. A new error text must fit one of these three groups.
            if (c.error.ends_with("signature mismatch")) {
                EXPECT_EQ(status.status, 403);
                EXPECT_EQ(status.code, "SignatureDoesNotMatch");
            } else if (c.error.find("body ended") != std::string_view::npos) {
                EXPECT_EQ(status.status, 400);
                EXPECT_EQ(status.code, "IncompleteBody");
            } else {
                EXPECT_EQ(status.status, 400);
                EXPECT_EQ(status.code, "MalformedRequest");
            }
        }
    }
}

// The shortest body that can carry a decoded length (all of it in one chunk) and the
// longest the decoder takes; nothing in between or beyond is a length of its own, so no
// value is judged twice.
TEST(ChunkedBodyStreamTest, ShortestAndLongestFramings) {
    constexpr uint64_t kMax = UINT64_MAX;
    constexpr uint64_t k6 = 0xffffff;  // the largest chunk size of 6 hex digits
    // The largest decoded length whose longest framing fits in 64 bits.
    constexpr uint64_t kLongestFits = (kMax - 4100) / 4101;
    // The shortest length is the data plus one header and the final chunk: n + (hex digits of n +
    // 85) + 86. Going from 15 to 16 bytes adds a digit, so 86 turns into 87. For 5 TiB the size
    // has 11 digits, giving 5497558138880 + 96 + 86 = 5497558139062.
    const struct {
        const char* what;
        uint64_t decoded;
        ChunkedLengths lengths;
    } cases[] = {
        // The final chunk alone: "0;chunk-signature=<64>" CR LF CR LF, or its header
        // line padded to 4096 bytes.
        {"nothing", 0, {86, 4100}},
        // One chunk of 1 hex digit, then the final one; or a byte per chunk, each padded.
        {"one byte", 1, {1 + 86 + 86, 4101 + 4100}},
        {"15 bytes", 15, {15 + 86 + 86, 15 * 4101 + 4100}},
        {"16 bytes, 2 digits", 16, {16 + 87 + 86, 16 * 4101 + 4100}},
        {"a 6-digit chunk", k6, {k6 + 91 + 86, k6 * 4101 + 4100}},
        // The largest chunk, "1000000": 7 digits.
        {"the largest chunk", k6 + 1, {k6 + 1 + 92 + 86, (k6 + 1) * 4101 + 4100}},
        // Still one chunk, which the decoder refuses as too large (ChunksAboveTheLargest).
        {"one byte past the largest chunk", k6 + 2, {k6 + 2 + 92 + 86, (k6 + 2) * 4101 + 4100}},
        {"a chunk of 9 digits",
         uint64_t{1} << 32,
         {(uint64_t{1} << 32) + 94 + 86, (uint64_t{1} << 32) * 4101 + 4100}},
        {"the largest object", uint64_t{5} << 40, {5497558139062, 22545485927550980}},
        // 13 hex digits.
        {"the longest framing at the 64-bit edge",
         kLongestFits,
         {kLongestFits + 98 + 86, kLongestFits * 4101 + 4100}},
        {"the longest framing past it", kLongestFits + 1, {kLongestFits + 1 + 98 + 86, kMax}},
        {"the largest length", kMax, {kMax, kMax}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(aws_chunked_lengths(c.decoded).shortest, c.lengths.shortest);
        EXPECT_EQ(aws_chunked_lengths(c.decoded).longest, c.lengths.longest);
    }

    // Bodies of those lengths that the decoder takes.
    auto rt = zendrova_io::testing::make_runtime();
    const ChunkSigner s;
    // Pads a header line to exactly `kMaxChunkHeaderLine` with blanks in front and a tab behind,
    // which the decoder strips. For size "1" the line proper is 82 bytes, so 4013 blanks and the
    // tab bring it to 4096. The line must be shorter than the limit, or the unsigned subtraction
    // would wrap.
    const auto padded = [](std::string size, std::string sig) {
        std::string line = size + ";chunk-signature=" + sig;
        return std::string(kMaxChunkHeaderLine - line.size() - 1, ' ') + line + "\t";
    };
    // The longest framing needs one chunk per byte, hence "a", "b", "c" for 3 bytes: 3 * 4101 +
    // 4100 = 16403. The shortest needs all data in a single chunk.
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        bool longest;
    } bodies[] = {
        {"nothing, shortest", {}, false},
        {"nothing, longest", {}, true},
        {"16 bytes, shortest", {std::string(16, 'a')}, false},
        {"3 bytes, longest", {"a", "b", "c"}, true},
        {"the largest chunk, shortest", {std::string(k6 + 1, 'x')}, false},
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.what);
        const std::string body = b.longest ? s.body(b.chunks, padded) : s.body(b.chunks);
        std::string data;
        for (const std::string& c : b.chunks) data += c;
        const ChunkedLengths lengths = aws_chunked_lengths(data.size());
        // Ties the computed limits to real bodies: the framed text must have precisely the
        // predicted length, and the decoder must then accept it.
        EXPECT_EQ(body.size(), b.longest ? lengths.longest : lengths.shortest);
        auto stream = s.stream(body, 1 << 20);
        const Taken got = drive(rt, read_all(stream.get()));
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.data, data);
    }
}

// A body whose length promises bytes after the final chunk fails once that chunk is read,
// without asking for more: a client that sent its whole framing waits for no time-out.
TEST(ChunkedBodyStreamTest, ALengthPastTheFinalChunkFailsAtIt) {
    auto rt = zendrova_io::testing::make_runtime();
    const ChunkSigner s;
    const std::string body = s.body({"abc"});
    // One byte too many is the smallest excess; 1000 shows that the answer does not depend on its
    // size.
    for (const uint64_t extra : {uint64_t{1}, uint64_t{1000}}) {
        SCOPED_TRACE(extra);
        // After the framing the body stalls, as a connection whose client sent all it had.
        auto stream = std::make_unique<ChunkedBodyStream>(
            body_in_pieces(
                body, 7,
                IoError::io_custom(zendrova_io::OsErrorKind::TimedOut, "request body timed out")),
            s.seed, s.secret, s.region, s.time, body.size() + extra);
        // The time-out behind the framing acts as a tripwire: if the decoder read on after the
        // final chunk, it would report "request body timed out" instead of the text expected
        // below.
        const Taken got = drive(rt, read_all(stream.get()));
        // The data chunk is delivered before the fault, which belongs to the final chunk.
        EXPECT_EQ(got.data, "abc");
        ASSERT_TRUE(got.error);
        EXPECT_EQ(*got.error, "aws-chunked: bytes after the final chunk");
        ASSERT_TRUE(stream->failure());
        EXPECT_EQ(stream->failure()->s3_status().code, "MalformedRequest");
    }
}

// Shows that signatures depend on their position, by swapping two valid chunks and then by
// damaging only the second one.
TEST(ChunkedBodyStreamTest, ChainOrderMatters) {
    auto rt = zendrova_io::testing::make_runtime();
    const ChunkSigner s;
    // Each chunk alone in its read; a chunk with a broken signature after a good one fails
    // only on the read that reaches it.
    const std::string good = s.body({"first", "second"});
    // The offset just past the CRLF that follows the data, so that `first` and `second` each hold
    // a full chunk: header line, data and closing CRLF.
    const auto first_end = good.find("\r\n", good.find("first")) + 2;
    const auto second_end = good.find("\r\n", good.find("second")) + 2;
    const std::string first = good.substr(0, first_end);
    const std::string second = good.substr(first_end, second_end - first_end);
    const std::string rest = good.substr(second_end);

    // Both chunks are intact, but the signature of `second` was made over that of `first`. Placed
    // at the front, it is checked against the seed and fails at once.
    auto swapped = s.stream(second + first + rest, 64);
    EXPECT_EQ(*drive(rt, read_all(swapped.get())).error, "aws-chunked: chunk signature mismatch");

    std::string broken_second = second;
    // Flips the lowest bit of the first signature character. This always gives a different
    // character and keeps the line's length, so the framing around it is untouched.
    broken_second[broken_second.find('=') + 1] ^= 1;
    auto stream = s.stream(first + broken_second + rest, 64);
    const Taken got = drive(rt, read_all(stream.get()));
    // The first chunk was verified by itself and is handed over; the fault in the second takes
    // back nothing.
    EXPECT_EQ(got.data, "first");
    EXPECT_EQ(*got.error, "aws-chunked: chunk signature mismatch");
}

// A request body that fails to arrive is the client's fault: a client that stopped
// sending (the server's body time-out) hears 400 RequestTimeout, a body whose connection
// broke or that ended early 400 IncompleteBody.
TEST(BodySourceTest, BodiesThatFailToArriveAreTheClients) {
    // Ten of twenty declared bytes arrive in each case, and only what comes after them differs.
    auto rt = zendrova_io::testing::make_runtime();
    const AuthState auth("us-east-1", {{"AK", "secret"}});
    const struct {
        const char* what;
        std::optional<IoError> error;  // after the first 10 bytes; none: the body ends
        std::string_view code;
    } cases[] = {
        {"stalled",
         IoError::io_custom(zendrova_io::OsErrorKind::TimedOut, "request body timed out"),
         "RequestTimeout"},
        {"connection broken", IoError::io_custom(zendrova_io::OsErrorKind::Other, "stream reset"),
         "IncompleteBody"},
        {"ended early", std::nullopt, "IncompleteBody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderMap h;
        // With this mode and no checksum header there is no digest to mismatch, so the missing
        // bytes are the only possible cause of failure.
        h.append("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        auto choice = drive(
            rt, choose(&auth, h, "/b/k", body_in_pieces(std::string(10, 'x'), 4, c.error), 20));
        ASSERT_TRUE(choice) << choice.error().message();
        const Taken got = drive(rt, take_declared(choice->body.get(), choice->size));
        ASSERT_TRUE(got.error);
        ASSERT_TRUE(choice->body->failure());
        const S3Status status = choice->body->failure()->s3_status();
        EXPECT_EQ(status.status, 400);
        EXPECT_EQ(status.code, c.code);
    }
}

// Sends the 43-byte body in pieces of 10, 10, 10, 10 and 3, with wrong bytes only in the last
// piece. Whatever the check, the reader must be left with the first 40 bytes.
TEST(BodySourceTest, ShaAndMd5AreCheckedBeforeTheLastPiece) {
    auto rt = zendrova_io::testing::make_runtime();
    const AuthState auth("us-east-1", {{"AK", "secret"}});
    const std::string body = "The quick brown fox jumps over the lazy dog";
    const std::string sha = sha256_hex(body);
    // A hex digest in capitals must be accepted here, unlike a chunk signature.
    std::string sha_upper = sha;
    for (char& c : sha_upper) c = static_cast<char>(std::toupper(c));
    const std::string md5_b64 = "nhB9nTcrtoJr2B01QqQZ1g==";  // MD5 of `body`
    // The two mismatch cases alter only the 43rd byte, so length checks pass and the digest alone
    // can tell. The case with an extra "!" has a last piece of 4 bytes, which goes past 43 and is
    // refused whole.
    const struct {
        const char* what;
        std::string mode;
        std::optional<std::string> md5;
        std::string sent;
        std::optional<std::string_view> error;  // nothing: succeeds
        int status = 0;                         // of failure(), when it fails
    } cases[] = {
        {"unsigned", "UNSIGNED-PAYLOAD", std::nullopt, body, std::nullopt},
        {"digest upper-case", sha_upper, std::nullopt, body, std::nullopt},
        {"digest and md5", sha, md5_b64, body, std::nullopt},
        {"digest mismatch", sha, std::nullopt, body.substr(0, 42) + "G", "sha256 mismatch", 400},
        {"md5 mismatch", "UNSIGNED-PAYLOAD", md5_b64, body.substr(0, 42) + "G",
         "content-md5 mismatch", 400},
        {"extra bytes", "UNSIGNED-PAYLOAD", std::nullopt, body + "!",
         "request body longer than its declared size", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderMap h;
        h.append("x-amz-content-sha256", c.mode);
        if (c.md5) h.append("content-md5", *c.md5);
        // The declared length is 43 in every case, even when `sent` is longer.
        auto choice = drive(rt, choose(&auth, h, "/b/k", body_in_pieces(c.sent, 10), body.size()));
        ASSERT_TRUE(choice) << choice.error().message();
        const Taken got = drive(rt, take_declared(choice->body.get(), choice->size));
        if (!c.error) {
            ASSERT_FALSE(got.error) << *got.error;
            EXPECT_EQ(got.data, body);
            continue;
        }
        ASSERT_TRUE(got.error);
        EXPECT_EQ(*got.error, *c.error);
        EXPECT_EQ(got.data.size(), 40u);  // the last piece was held back
        ASSERT_TRUE(choice->body->failure());
        EXPECT_EQ(choice->body->failure()->s3_status().status, c.status);
    }
}

// Every declared checksum is computed over the body as it arrives, whatever its pieces,
// and a mismatch fails the read that would deliver the last byte.
TEST(BodySourceTest, ChecksumHeadersAreChecked) {
    auto rt = zendrova_io::testing::make_runtime();
    const AuthState auth("us-east-1", {{"AK", "secret"}});
    const std::string body = "123456789";  // the published check input of each CRC
    const struct {
        const char* header;
        std::string_view right;  // base64 of the digest of `body`
        std::string_view code;   // of failure() for a wrong body
    } cases[] = {
        {"x-amz-checksum-crc32", "y/Q5Jg==", "BadDigest"},
        {"x-amz-checksum-crc32c", "4waSgw==", "BadDigest"},
        {"x-amz-checksum-sha1", "98O8HYCOBHMq32eZZczDTKeuNEE=", "BadDigest"},
        {"x-amz-checksum-sha256", "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU=", "BadDigest"},
    };
    for (const auto& c : cases) {
        // One byte at a time, 4 + 4 + 1, and all at once: running digests must come out the same
        // however the input is split.
        for (const size_t piece : {size_t{1}, size_t{4}, body.size()}) {
            SCOPED_TRACE(std::string(c.header) + " in pieces of " + std::to_string(piece));
            HeaderMap h;
            h.append("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
            h.append(c.header, std::string(c.right));
            auto good = drive(rt, choose(&auth, h, "/b/k", body_in_pieces(body, piece), 9));
            ASSERT_TRUE(good) << good.error().message();
            const Taken got = drive(rt, take_declared(good->body.get(), 9));
            ASSERT_FALSE(got.error) << *got.error;
            EXPECT_EQ(got.data, body);

            // Only the last digit differs, so the length is right and nothing but the checksum can
            // refuse this body. The same headers, with the digest of the correct body, are used
            // for both runs.
            auto bad = drive(rt, choose(&auth, h, "/b/k", body_in_pieces("123456780", piece), 9));
            ASSERT_TRUE(bad);
            const Taken refused = drive(rt, take_declared(bad->body.get(), 9));
            ASSERT_TRUE(refused.error);
            EXPECT_LT(refused.data.size(), 9u);  // the last piece was held back
            ASSERT_TRUE(bad->body->failure());
            EXPECT_EQ(bad->body->failure()->s3_status().code, c.code);
            EXPECT_EQ(bad->body->failure()->s3_status().status, 400);
        }
    }
}

// With a length of 0 a consumer may never read, as `take_declared` would not, so digest and length
// faults have to come from `choose` itself instead of from a later read.
TEST(BodySourceTest, EmptyBodiesAreCheckedWhenChosen) {
    auto rt = zendrova_io::testing::make_runtime();
    const AuthState auth("us-east-1", {{"AK", "secret"}});
    HeaderMap ok;
    ok.append("x-amz-content-sha256", sha256_hex(""));
    auto good = drive(rt, choose(&auth, ok, "/b/k", body_in_pieces("", 1), 0));
    ASSERT_TRUE(good);
    EXPECT_TRUE(drive(rt, read_all(good->body.get())).data.empty());

    HeaderMap wrong;
    wrong.append("x-amz-content-sha256", sha256_hex("x"));
    auto bad = drive(rt, choose(&auth, wrong, "/b/k", body_in_pieces("", 1), 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().s3_status().code, "XAmzContentSHA256Mismatch");

    // The digest header matches an empty body, yet four bytes follow. Refusing this means the
    // source looks at the stream for the end before it is chosen.
    auto sneaky = drive(rt, choose(&auth, ok, "/b/k", body_in_pieces("data", 4), 0));
    ASSERT_FALSE(sneaky);
    EXPECT_EQ(sneaky.error().s3_status().code, "MalformedRequest");
    EXPECT_EQ(sneaky.error().message(), "request body longer than its declared size");

    // A broken connection reaches the reader unchanged.
    HeaderMap raw;
    // No digest applies here, and the error arrives after 3 of 10 bytes. The choice itself
    // succeeds, because a body of non-zero length is judged while it is read.
    raw.append("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    auto broken = drive(
        rt, choose(&auth, raw, "/b/k",
                   body_in_pieces(
                       "abc", 3,
                       IoError::io_custom(zendrova_io::OsErrorKind::ConnectionReset, "peer reset")),
                   10));
    ASSERT_TRUE(broken);
    EXPECT_EQ(*drive(rt, take_declared(broken->body.get(), 10)).error, "peer reset");
}

// Covers the decision made from the request head: which size is chosen, or which message and
// status refuse it. The chosen bodies are not read.
TEST(BuildBodySourceTest, ChoiceAndRefusals) {
    auto rt = zendrova_io::testing::make_runtime();
    // "AK" is the only known access key, so a credential with "XX" is the unknown one.
    const AuthState auth("us-east-1", {{"AK", "secret"}});
    // A well-formed credential for the known key. Its signature is only the seed of the chunk
    // chain and is not itself verified in these cases.
    const std::string authz =
        "AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, "
        "SignedHeaders=host, Signature=" +
        std::string(64, '5');
    const std::string unknown_key =
        "AWS4-HMAC-SHA256 Credential=XX/20240102/us-east-1/s3/aws4_request, "
        "SignedHeaders=host, Signature=00";
    using H = std::vector<std::pair<std::string, std::string>>;
    // Several cases carry two faults or lack two things, to fix the order of checks: a missing or
    // unsupported mode is reported before a malformed MD5 or checksum, and an unknown key before
    // the missing decoded length. Swapping those checks would change the message the client gets.
    const struct {
        const char* what;
        // A presigned request is recognised by the query string: with it a missing mode header is
        // accepted, but a streaming mode still asks for the Authorization header.
        std::string target;
        H headers;
        // Also picks the branch of the loop below. For streaming cases it is the decoded length,
        // not the Content-Length.
        std::optional<uint64_t> size;  // chosen size, or nothing when refused
        // Compared in full when the request is refused; left empty, and not looked at, when it is
        // accepted.
        std::string message;
        int status = 0;
        // Matches "hello" by default. The streaming cases set it to the edges of what can be
        // framed: 4 decoded bytes need 4 + 86 + 86 = 176 at least and 4 * 4101 + 4100 = 20504 at
        // most, so 175 and 20505 are refused. Decoded lengths that keep the default 5 are refused
        // as too short, since even 6 bytes would need 178. A number of 2^64 does not fit and
        // counts as missing.
        uint64_t length = 5;  // the Content-Length
    } cases[] = {
        {"no mode", "/b/k", {}, std::nullopt, "missing x-amz-content-sha256", 400},
        {"no mode, non-ascii",
         "/b/k",
         {{"x-amz-content-sha256", "\xC3\xA9"}},
         std::nullopt,
         "missing x-amz-content-sha256",
         400},
        {"presigned without mode",
         "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=1",
         {},
         5,
         ""},
        {"lower-case unsigned",
         "/b/k",
         {{"x-amz-content-sha256", "unsigned-payload"}},
         std::nullopt,
         "unsupported x-amz-content-sha256 value: unsigned-payload",
         400},
        {"unsigned trailer",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}},
         std::nullopt,
         "STREAMING-UNSIGNED-PAYLOAD-TRAILER: chunked unsigned + trailer-header checksum mode "
         "pending implementation",
         501},
        {"signed trailer",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"},
          {"x-amz-decoded-content-length", "5"}},
         std::nullopt,
         "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER: chunked + trailer-header checksum mode "
         "pending implementation",
         501},
        {"streaming presigned",
         "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}},
         std::nullopt,
         "missing Authorization header",
         403},
        {"streaming unknown key before length",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", unknown_key},
          {"x-amz-date", "20240102T030405Z"}},
         std::nullopt,
         "access key XX is not recognized",
         403},
        {"streaming no date",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}, {"authorization", authz}},
         std::nullopt,
         "missing x-amz-date",
         400},
        // 4 bytes take 176 to 20504 bytes of framing (aws_chunked_lengths).
        {"streaming length plus",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "+4"}},
         4,
         "",
         0,
         176},
        {"streaming, shorter than any framing",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "4"}},
         std::nullopt,
         "The request body ended before the size it declared, or could not be read.",
         400,
         175},
        // 16 MiB + 1 bytes fit no chunk the decoder takes, yet one chunk of them is not
        // refused from the head: the decoder refuses it at its header, naming its size.
        {"streaming, one chunk past the largest",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "16777217"}},
         16777217,
         "",
         0,
         16777217 + 92 + 86},
        {"streaming, shorter than one chunk past the largest",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "16777217"}},
         std::nullopt,
         "The request body ended before the size it declared, or could not be read.",
         400,
         16777217 + 92 + 86 - 1},
        {"streaming, the longest framing",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "4"}},
         4,
         "",
         0,
         20504},
        {"streaming, longer than any framing",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "4"}},
         std::nullopt,
         "aws-chunked: Content-Length is longer than any framing of x-amz-decoded-content-length",
         400,
         20505},
        {"streaming, the largest Content-Length",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "4"}},
         std::nullopt,
         "aws-chunked: Content-Length is longer than any framing of x-amz-decoded-content-length",
         400,
         UINT64_MAX},
        {"streaming length beyond the body",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "6"}},
         std::nullopt,
         "The request body ended before the size it declared, or could not be read.",
         400},
        {"streaming length of 2^64 - 1",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "18446744073709551615"}},
         std::nullopt,
         "The request body ended before the size it declared, or could not be read.",
         400},
        {"streaming length minus",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "-1"}},
         std::nullopt,
         "missing x-amz-decoded-content-length for streaming body",
         400},
        {"streaming length space",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", " 5"}},
         std::nullopt,
         "missing x-amz-decoded-content-length for streaming body",
         400},
        {"streaming length overflow",
         "/b/k",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
          {"authorization", authz},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-decoded-content-length", "18446744073709551616"}},
         std::nullopt,
         "missing x-amz-decoded-content-length for streaming body",
         400},
        {"md5 not base64",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
          {"content-md5", "9e107d9d372bb6826bd81d3542a419d6"}},
         std::nullopt,
         "Content-MD5 is not the base64 text of a 16-byte digest",
         400},
        {"md5 wrong length",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"content-md5", "AAAA"}},
         std::nullopt,
         "Content-MD5 is not the base64 text of a 16-byte digest",
         400},
        {"md5 empty",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"content-md5", ""}},
         std::nullopt,
         "Content-MD5 is not the base64 text of a 16-byte digest",
         400},
        {"no mode before a malformed md5",
         "/b/k",
         {{"content-md5", "zz"}},
         std::nullopt,
         "missing x-amz-content-sha256",
         400},
        {"unsupported mode before a malformed checksum",
         "/b/k",
         {{"x-amz-content-sha256", "nope"}, {"x-amz-checksum-crc32", "zz"}},
         std::nullopt,
         "unsupported x-amz-content-sha256 value: nope",
         400},
        {"checksum not base64",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-checksum-crc32", "AAA!AA=="}},
         std::nullopt,
         "Value for x-amz-checksum-crc32 header is invalid.",
         400},
        {"checksum of the wrong length",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-checksum-sha1", "y/Q5Jg=="}},
         std::nullopt,
         "Value for x-amz-checksum-sha1 header is invalid.",
         400},
        {"checksum empty",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-checksum-crc32c", ""}},
         std::nullopt,
         "Value for x-amz-checksum-crc32c header is invalid.",
         400},
        {"checksum not ascii",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-checksum-sha256", "\xC3\xA9"}},
         std::nullopt,
         "Value for x-amz-checksum-sha256 header is invalid.",
         400},
        {"crc64nvme is not verified",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
          {"x-amz-checksum-crc64nvme", "AAAAAAAAAAA="}},
         std::nullopt,
         "x-amz-checksum-crc64nvme is not supported",
         501},
        {"a checksum this layer does not verify",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
          {"x-amz-checksum-crc32", "NhCmhg=="},
          {"x-amz-checksum-xxhash64", "AAAAAAAAAAA="}},
         std::nullopt,
         "a checksum other than CRC32, CRC32C, SHA1 or SHA256 is not supported",
         501},
        {"the descriptions of a checksum",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
          {"x-amz-checksum-algorithm", "CRC32"},
          {"x-amz-checksum-type", "FULL_OBJECT"}},
         5,
         ""},
        {"algorithm without its value",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-sdk-checksum-algorithm", "CRC32"}},
         std::nullopt,
         "x-amz-sdk-checksum-algorithm without its x-amz-checksum-* header is not supported",
         501},
        {"algorithm naming crc64nvme",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
          {"x-amz-sdk-checksum-algorithm", "crc64nvme"}},
         std::nullopt,
         "x-amz-checksum-crc64nvme is not supported",
         501},
        {"unknown algorithm",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-sdk-checksum-algorithm", "MD4"}},
         std::nullopt,
         "Value for x-amz-sdk-checksum-algorithm header is invalid.",
         400},
        {"algorithm with its value",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
          {"x-amz-sdk-checksum-algorithm", "crc32"},
          {"x-amz-checksum-crc32", "NhCmhg=="}},
         5,
         ""},
        {"trailer declared",
         "/b/k",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-trailer", "x-amz-checksum-crc32"}},
         std::nullopt,
         "x-amz-trailer: checksums sent after the body are not supported",
         501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderMap h;
        for (const auto& [k, v] : c.headers) h.append(k, v);
        // The stream holds "hello" in every case, even when the stated length is 176 or 2^64 - 1.
        // That works because these choices rest on the headers and the length alone.
        auto choice = drive(rt, choose(&auth, h, c.target, body_in_pieces("hello", 5), c.length));
        if (c.size) {
            ASSERT_TRUE(choice) << choice.error().message();
            EXPECT_EQ(choice->size, *c.size);
        } else {
            ASSERT_FALSE(choice);
            EXPECT_EQ(choice.error().message(), c.message);
            EXPECT_EQ(choice.error().s3_status().status, c.status);
        }
    }
}

// A signed body with a chunk above 16 MiB is refused as that, from the head on: whatever
// its Content-Length, the client hears which chunk it must make smaller, not that its body
// ended short.
TEST(BuildBodySourceTest, ChunksAboveTheLargestAreNamed) {
    auto rt = zendrova_io::testing::make_runtime();
    const ChunkSigner s;
    // Shares region and secret with the signer, so chunks up to the limit verify and the size is
    // the only fault left.
    const AuthState auth(s.region, {{"AK", s.secret}});
    const std::string over(kMaxChunkSize + 1, 'x');
    // The second and third cases put an acceptable chunk in front, so the limit must be applied to
    // each chunk and not only to the first; the third also shows that a chunk of exactly the
    // largest size passes.
    const struct {
        const char* what;
        std::vector<std::string> chunks;
    } cases[] = {
        {"one chunk", {over}},
        {"a small chunk, then one too large", {std::string(1024, 'a'), over}},
        {"a full chunk, then one too large",
         {std::string(kMaxChunkSize, 'b'), std::string(kMaxChunkSize + 2, 'c')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = s.body(c.chunks);
        // Counts data only. The framing goes into the Content-Length, which is `body.size()`.
        uint64_t decoded = 0;
        for (const std::string& chunk : c.chunks) decoded += chunk.size();
        HeaderMap h;
        h.append("x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
        // The signer starts its chain at `s.seed`, so the header must carry the same value or the
        // first chunk would fail on its signature instead.
        h.append("authorization", "AWS4-HMAC-SHA256 Credential=AK/20240102/" + s.region +
                                      "/s3/aws4_request, SignedHeaders=host, Signature=" + s.seed);
        h.append("x-amz-date", "20240102T030405Z");
        h.append("x-amz-decoded-content-length", std::to_string(decoded));
        // The choice must succeed and leave the refusal to the decoder. A single chunk of 16777217
        // bytes makes a body of 16777217 + 92 + 86 = 16777395 bytes, exactly the shortest framing
        // for that length; one byte less would have been refused here as an incomplete body.
        auto choice =
            drive(rt, choose(&auth, h, "/b/k", body_in_pieces(body, 1 << 20), body.size()));
        ASSERT_TRUE(choice) << choice.error().message();
        const Taken got = drive(rt, take_declared(choice->body.get(), choice->size));
        ASSERT_TRUE(got.error);
        EXPECT_EQ(*got.error, "aws-chunked: chunk larger than 16 MiB");
        ASSERT_TRUE(choice->body->failure());
        const S3Status status = choice->body->failure()->s3_status();
        EXPECT_EQ(status.status, 400);
        EXPECT_EQ(status.code, "MalformedRequest");
    }
}

}  // namespace
}  // namespace zendrovad::s3
