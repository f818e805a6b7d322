// The HTTP/2 server on client frames written by hand and delivered as the test chooses.

#include "http/h2_upload_client.h"
#include "http/scripted_transport.h"
#include "http/test_server.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zendrova_io::http {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
}

// A HEADERS block of literal fields without indexing (names and values under 127 bytes).
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string b;
    for (const auto& [name, value] : fields) {
        b += '\0';
        b += static_cast<char>(name.size());
        b += name;
        b += static_cast<char>(value.size());
        b += value;
    }
    return b;
}

struct Seen {
    std::optional<uint64_t> content_length;
    std::string body;
    bool body_clean = false;
    bool done = false;
};

Task<Response> record(Seen* seen, Request req) {
    seen->content_length = req.content_length;
    for (;;) {
        auto r = co_await req.body->read();
        if (!r) break;
        if (r->empty()) {
            seen->body_clean = true;
            break;
        }
        seen->body.append(r->as_string_view());
    }
    seen->done = true;
    co_return Response::with_status(204);
}

// Request tasks run on their own: gives them time to end after their connection did.
Task<void> until_done(const Seen* seen) {
    for (int i = 0; i < 2000 && !seen->done; ++i) co_await sleep(std::chrono::milliseconds(1));
}

TEST(H2ServerTest, DeclaredLengthDoesNotDependOnHowTheFramesArrive) {
    Runtime rt = testing::make_runtime();
    const std::vector<std::pair<std::string, std::string>> put = {
        {":method", "PUT"}, {":scheme", "http"}, {":path", "/k"}, {":authority", "a"}};
    auto with_length = put;
    with_length.emplace_back("content-length", "5");
    const std::string settings = frame(0x4, 0, 0, "");
    const std::string headers = frame(0x1, kEndHeaders, 1, header_block(with_length));
    const std::string data = frame(0x0, kEndStream, 1, "hello");
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<uint64_t> content_length;
        std::string body;
    } cases[] = {
        // The body's end arriving with the headers must not make the request bodiless.
        {"headers and body in one read",
         {std::string(kPreface) + settings + headers + data},
         5,
         "hello"},
        {"body in a later read", {std::string(kPreface) + settings + headers, data}, 5, "hello"},
        {"no content-length, body in one read",
         {std::string(kPreface) + settings + frame(0x1, kEndHeaders, 1, header_block(put)) + data},
         std::nullopt,
         "hello"},
        {"headers end the stream",
         {std::string(kPreface) + settings +
          frame(0x1, kEndHeaders | kEndStream, 1, header_block(put))},
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::string out;
        auto t = std::make_unique<testing::ScriptedTransport>(c.pieces, &out);
        SharedHandler handler =
            make_rc<Handler>([&seen](Request req) { return record(&seen, std::move(req)); });
        testing::drive(rt, serve_connection(std::move(t), handler, ServerOptions{}));
        testing::drive(rt, until_done(&seen));
        ASSERT_TRUE(seen.done);
        EXPECT_TRUE(seen.body_clean);
        EXPECT_EQ(seen.content_length, c.content_length);
        EXPECT_EQ(seen.body, c.body);
    }
}

// Byte `i` of the body numbered `seed`: every stream's body differs from the others at
// every offset, so a payload sent on the wrong stream or at the wrong place shows.
uint8_t numbered(uint32_t seed, uint64_t i) {
    return static_cast<uint8_t>(i * 7 + i / 251 + seed * 31);
}

// `size` bytes of the body numbered `seed`, in chunks of `chunk` bytes.
class NumberedStream final : public ByteStream {
public:
    NumberedStream(uint32_t seed, uint64_t size, std::size_t chunk)
        : seed_(seed), left_(size), chunk_(chunk) {}
    Task<Result<Bytes, IoError>> read() override {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, chunk_));
        std::vector<uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = numbered(seed_, at_ + i);
        at_ += n;
        left_ -= n;
        co_return Bytes::from_vector(std::move(v));
    }

private:
    uint32_t seed_;
    uint64_t left_;
    std::size_t chunk_;
    uint64_t at_ = 0;
};

Handler numbered_bodies() {
    Router r;
    r.route("/n/{seed}/{size}", "GET", [](Request req) -> Task<Response> {
        const auto seed = static_cast<uint32_t>(std::stoul(std::string(*req.param("seed"))));
        const uint64_t size = std::stoull(std::string(*req.param("size")));
        Response resp;
        // Chunks of an odd size: DATA frames span chunk boundaries.
        resp.body = Body::stream(std::make_unique<NumberedStream>(seed, size, 100003), size);
        co_return resp;
    });
    return std::move(r).into_handler();
}

// The longest the server may stay silent before a client of these tests gives up (its
// receive time-out): a deadline for a fault, never reached otherwise. Generating tens of
// MiB of bodies in a sanitized build on a loaded machine kept a server from sending its
// first byte for over 10 s.
constexpr int kSilence = 60'000;

std::string u32_payload(uint32_t v) {
    std::string p;
    for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(v >> shift);
    return p;
}

std::string get_numbered(uint32_t id, int seed, uint64_t size) {
    const std::string path = "/n/" + std::to_string(seed) + "/" + std::to_string(size);
    return frame(
        0x1, kEndHeaders | kEndStream, id,
        header_block(
            {{":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "a"}}));
}

constexpr uint32_t kMaxWindow = 0x7fffffff;

// A client's opening: SETTINGS_INITIAL_WINDOW_SIZE `window`, the connection's window
// opened as far as it goes, and `streams` GETs of `size` bytes (stream 2i+1, seed i).
std::string opening_with_gets(uint32_t window, int streams, uint64_t size) {
    std::string opening(kPreface);
    opening += frame(0x4, 0, 0, std::string("\0\x04", 2) + u32_payload(window));
    opening += frame(0x8, 0, 0, u32_payload(kMaxWindow - 65535));
    for (int i = 0; i < streams; ++i) {
        opening += get_numbered(static_cast<uint32_t>(2 * i + 1), i, size);
    }
    return opening;
}

// Many streams at once on one connection with windows large enough that only the socket
// holds the server back, read by a client that receives in small pieces and pauses now and
// then: the server's writes keep finding the socket full and end inside their slices.
// Every body arrives whole, on its own stream, in order.
TEST(H2ServerTest, LargeBodiesOfManyStreamsArriveWholeThroughASlowSocket) {
    testing::TestServer server(numbered_bodies);
    constexpr int kStreams = 24;
    constexpr uint64_t kSize = 1'500'007;
    const int fd = testing::connect_blocking(server.port(), kSilence);
    ASSERT_GE(fd, 0);
    int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    testing::send_text(fd, opening_with_gets(kMaxWindow, kStreams, kSize));
    // Let the server fill the socket before the first byte is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::map<uint32_t, std::string> bodies;
    std::map<uint32_t, int> heads;
    int ended = 0;
    std::string failure;
    std::string in;
    std::size_t pos = 0;
    uint64_t received = 0;
    char buf[16 * 1024];
    while (ended < kStreams && failure.empty()) {
        const ssize_t n = testing::retry_eintr([&] { return ::recv(fd, buf, sizeof(buf), 0); });
        if (n <= 0) {
            failure = "the connection ended early (" +
                      (n == 0 ? std::string("closed") : std::string(std::strerror(errno))) +
                      ") after " + std::to_string(received) + " bytes";
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
        // A pause after every 4 MiB, while the server's writes wait on the socket.
        if (received / (4 << 20) != (received + static_cast<uint64_t>(n)) / (4 << 20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        received += static_cast<uint64_t>(n);
        while (in.size() - pos >= 9) {
            const auto* h = reinterpret_cast<const uint8_t*>(in.data() + pos);
            const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
            if (in.size() - pos < 9 + len) break;
            const uint8_t type = h[3];
            const uint8_t flags = h[4];
            const uint32_t id = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) |
                                (uint32_t{h[7]} << 8) | h[8];
            std::string_view payload(in.data() + pos + 9, len);
            pos += 9 + len;
            if (type == 0x0) {
                if ((flags & 0x8) != 0) {  // PADDED
                    const std::size_t pad = static_cast<uint8_t>(payload[0]);
                    payload = payload.substr(1, payload.size() - 1 - pad);
                }
                bodies[id].append(payload);
                if ((flags & kEndStream) != 0) ++ended;
            } else if (type == 0x1) {
                ++heads[id];
            } else if (type == 0x3) {
                failure = "stream " + std::to_string(id) + " was reset";
            } else if (type == 0x7) {
                failure = "the server sent GOAWAY";
            } else if (type == 0x4 && (flags & 0x1) == 0) {
                testing::send_text(fd, frame(0x4, 0x1, 0, ""));
            }
        }
        if (pos > (1 << 20)) {
            in.erase(0, pos);
            pos = 0;
        }
    }
    ::close(fd);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kStreams));
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        const auto id = static_cast<uint32_t>(2 * i + 1);
        EXPECT_EQ(heads[id], 1);
        const std::string& body = bodies[id];
        ASSERT_EQ(body.size(), kSize);
        std::size_t wrong = 0;
        while (wrong < body.size() &&
               static_cast<uint8_t>(body[wrong]) == numbered(static_cast<uint32_t>(i), wrong)) {
            ++wrong;
        }
        EXPECT_EQ(wrong, body.size()) << "the first wrong byte";
    }
}

// The frames a client receives on a socket, one at a time.
class FrameReader {
public:
    struct Frame {
        uint8_t type = 0;
        uint8_t flags = 0;
        uint32_t id = 0;
        std::string payload;  // a DATA frame's without its padding
    };

    explicit FrameReader(int fd) : fd_(fd) {}

    // The next frame; nothing once the connection ended (or the receive time-out passed),
    // with why in `error()`.
    std::optional<Frame> next() {
        for (;;) {
            if (in_.size() - pos_ >= 9) {
                const auto* h = reinterpret_cast<const uint8_t*>(in_.data() + pos_);
                const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
                if (in_.size() - pos_ >= 9 + len) {
                    Frame f;
                    f.type = h[3];
                    f.flags = h[4];
                    f.id = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) |
                           (uint32_t{h[7]} << 8) | h[8];
                    std::string_view payload(in_.data() + pos_ + 9, len);
                    pos_ += 9 + len;
                    if (f.type == 0x0 && (f.flags & 0x8) != 0) {  // PADDED
                        const std::size_t pad = static_cast<uint8_t>(payload[0]);
                        payload = payload.substr(1, payload.size() - 1 - pad);
                    }
                    f.payload = payload;
                    if (pos_ > (1 << 20)) {
                        in_.erase(0, pos_);
                        pos_ = 0;
                    }
                    return f;
                }
            }
            char buf[64 * 1024];
            const ssize_t n =
                testing::retry_eintr([&] { return ::recv(fd_, buf, sizeof(buf), 0); });
            if (n <= 0) {
                error_ = n == 0 ? "the connection ended" : std::string(std::strerror(errno));
                return std::nullopt;
            }
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::string& error() const { return error_; }

private:
    int fd_;
    std::string in_;
    std::size_t pos_ = 0;
    std::string error_;
};

uint32_t u32_at(std::string_view p, std::size_t at) {
    return (uint32_t{static_cast<uint8_t>(p[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(p[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(p[at + 2])} << 8) | static_cast<uint8_t>(p[at + 3]);
}

// Where the body numbered `seed` first differs from `body` (its size when it does not).
std::size_t first_wrong(const std::string& body, uint32_t seed) {
    std::size_t i = 0;
    while (i < body.size() && static_cast<uint8_t>(body[i]) == numbered(seed, i)) ++i;
    return i;
}

// A client that cancels tens of streams within a second is an ordinary client: the
// streams it keeps arrive whole, and nothing ends the connection meanwhile.
TEST(H2ServerTest, StreamsKeptBesideManyCancelledOnesArriveWhole) {
    testing::TestServer server(numbered_bodies);
    constexpr int kStreams = 64;
    constexpr int kCancelled = 50;
    constexpr uint64_t kSize = 300'007;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int fd = testing::connect_blocking(server.port(), kSilence);
        ASSERT_GE(fd, 0);
        testing::send_text(fd, opening_with_gets(kMaxWindow, kStreams, kSize));
        // Fourteen streams are kept; the others are cancelled once their first bytes came.
        const auto kept_index = [](int i) { return i % 4 == 0 && i < 56; };
        const auto cancelled = [&](uint32_t id) {
            return !kept_index(static_cast<int>(id - 1) / 2);
        };
        int cancels = 0;
        int frames = 0;
        std::map<uint32_t, std::string> bodies;
        std::set<uint32_t> reset_sent;
        int ended = 0;
        std::string failure;
        FrameReader in(fd);
        while (ended < kStreams - kCancelled && failure.empty()) {
            std::optional<FrameReader::Frame> f = in.next();
            ++frames;
            if (!f) {
                failure = in.error() + " with " + std::to_string(ended) + " kept streams ended, " +
                          std::to_string(cancels) + " cancelled, " + std::to_string(frames) +
                          " frames";
                for (const auto& [id, b] : bodies) {
                    failure += " " + std::to_string(id) + ":" + std::to_string(b.size());
                }
                break;
            }
            if (f->type == 0x0) {
                if (cancelled(f->id)) {
                    if (reset_sent.insert(f->id).second) {
                        testing::send_text(fd, frame(0x3, 0, f->id, u32_payload(0x8)));
                        ++cancels;
                    }
                    continue;
                }
                bodies[f->id] += f->payload;
                if ((f->flags & kEndStream) != 0) ++ended;
            } else if (f->type == 0x3 && !cancelled(f->id)) {
                failure = "kept stream " + std::to_string(f->id) + " was reset";
            } else if (f->type == 0x7) {
                failure = "the server sent GOAWAY";
            } else if (f->type == 0x4 && (f->flags & 0x1) == 0) {
                testing::send_text(fd, frame(0x4, 0x1, 0, ""));
            }
        }
        ::close(fd);
        ASSERT_EQ(failure, "");
        EXPECT_EQ(cancels, kCancelled);
        for (int i = 0; i < kStreams; ++i) {
            if (!kept_index(i)) continue;
            SCOPED_TRACE(i);
            const std::string& body = bodies[static_cast<uint32_t>(2 * i + 1)];
            ASSERT_EQ(body.size(), kSize);
            EXPECT_EQ(first_wrong(body, static_cast<uint32_t>(i)), body.size());
        }
    }
}

// A client whose HTTP/2 library answers every DATA frame still arriving on a stream it
// reset with one more RST_STREAM (a frame on a stream it closed, to its mind). Its frames
// reach the node late, as over an uplink slower than the downlink: only once the node sent
// each stream as far as its window lets it. So the 50 cancels come with the answers to the
// tens of DATA frames each stream had in flight, well over a thousand RST_STREAM frames at
// once, though only the cancels end a stream the node was serving: no GOAWAY, the kept
// streams end whole, and a request sent after them is answered.
TEST(H2ServerTest, ResetsAnsweringTheLateFramesOfCancelledStreamsAreNoFlood) {
    testing::TestServer server(numbered_bodies);
    constexpr int kStreams = 64;
    constexpr int kCancelled = 50;
    constexpr uint32_t kWindow = 512 * 1024;
    // Beyond the window: every stream waits for its window when the client's frames come.
    constexpr uint64_t kSize = 640 * 1024 + 7;
    constexpr uint32_t kLater = 2 * kStreams + 1;
    constexpr uint64_t kLaterSize = 100'003;
    constexpr uint32_t kCancel = 0x8;
    constexpr uint32_t kStreamClosed = 0x5;
    const auto kept = [](uint32_t id) {
        const auto i = static_cast<int>(id - 1) / 2;
        return id == kLater || (i % 4 == 0 && i < 56);
    };
    const int fd = testing::connect_blocking(server.port(), kSilence);
    ASSERT_GE(fd, 0);
    testing::send_text(fd, opening_with_gets(kWindow, kStreams, kSize));

    std::map<uint32_t, uint64_t> received;
    std::map<uint32_t, std::string> bodies;  // of the kept streams
    std::set<uint32_t> cancelled;
    std::string held;  // the client's frames not sent yet
    bool holding = true;
    int spent = 0;  // streams that received their whole window
    int resets = 0;
    int ended = 0;
    std::string failure;
    FrameReader in(fd);
    while (ended < kStreams - kCancelled + 1 && failure.empty()) {
        std::optional<FrameReader::Frame> f = in.next();
        if (!f) {
            failure = in.error() + " with " + std::to_string(ended) + " kept streams ended";
            break;
        }
        std::string answer;
        if (f->type == 0x0) {
            const uint64_t before = received[f->id];
            received[f->id] += f->payload.size();
            if (before < kWindow && received[f->id] >= kWindow) ++spent;
            if (!kept(f->id)) {
                const bool cancel = cancelled.insert(f->id).second;
                answer = frame(0x3, 0, f->id, u32_payload(cancel ? kCancel : kStreamClosed));
                ++resets;
            } else {
                bodies[f->id] += f->payload;
                if ((f->flags & kEndStream) != 0) {
                    ++ended;
                } else if (!holding && !f->payload.empty()) {
                    answer =
                        frame(0x8, 0, f->id, u32_payload(static_cast<uint32_t>(f->payload.size())));
                }
            }
        } else if (f->type == 0x3 && kept(f->id)) {
            failure = "kept stream " + std::to_string(f->id) + " was reset";
        } else if (f->type == 0x7) {
            failure = "the server sent GOAWAY with code " + std::to_string(u32_at(f->payload, 4)) +
                      " after " + std::to_string(resets) + " resets";
        } else if (f->type == 0x4 && (f->flags & 0x1) == 0) {
            answer = frame(0x4, 0x1, 0, "");
        }
        if (!holding) {
            testing::send_text(fd, answer);
            continue;
        }
        held += answer;
        if (spent < kStreams) continue;
        // Every stream waits for its window: the client's frames arrive at last, then the
        // kept streams' windows, and a request of its own.
        holding = false;
        for (int i = 0; i < kStreams; ++i) {
            const auto id = static_cast<uint32_t>(2 * i + 1);
            if (kept(id)) held += frame(0x8, 0, id, u32_payload(kWindow));
        }
        held += get_numbered(kLater, static_cast<int>(kLater), kLaterSize);
        testing::send_text(fd, held);
    }
    ::close(fd);
    ASSERT_EQ(failure, "");
    // Each cancelled stream had its window's worth of DATA frames in flight.
    EXPECT_GE(resets, kCancelled * static_cast<int>(kWindow / (16 * 1024)));
    for (const auto& [id, body] : bodies) {
        SCOPED_TRACE(id);
        const auto seed = id == kLater ? kLater : (id - 1) / 2;
        ASSERT_EQ(body.size(), id == kLater ? kLaterSize : kSize);
        EXPECT_EQ(first_wrong(body, seed), body.size());
    }
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kStreams - kCancelled + 1));
}

// A reset of a stream already closed, by the client's own reset or by the stream's end,
// changes nothing and costs the node nothing, however many come (frames on a closed stream
// are ignored): no GOAWAY, and the connection serves the next request.
TEST(H2ServerTest, ResetsOfClosedStreamsCostNothing) {
    testing::TestServer server(numbered_bodies);
    // Above any limit on the resets of streams the node serves.
    constexpr int kResets = 5000;
    constexpr uint64_t kSize = 1000;
    const struct {
        const char* name;
        bool reset_first;
    } cases[] = {
        {"a stream the client reset", true},
        {"a stream that ended", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = testing::connect_blocking(server.port(), kSilence);
        ASSERT_GE(fd, 0);
        std::string opening(kPreface);
        opening += frame(0x4, 0, 0, "");
        opening += get_numbered(1, 1, kSize);
        if (c.reset_first) opening += frame(0x3, 0, 1, u32_payload(0x8));
        testing::send_text(fd, opening);
        std::string body;  // of stream 3
        std::string failure;
        bool closed = c.reset_first;  // stream 1
        bool resets_sent = false;
        FrameReader in(fd);
        while (failure.empty()) {
            if (!resets_sent && closed) {
                std::string resets;
                for (int i = 0; i < kResets; ++i) resets += frame(0x3, 0, 1, u32_payload(0x5));
                testing::send_text(fd, resets + get_numbered(3, 3, kSize));
                resets_sent = true;
            }
            std::optional<FrameReader::Frame> f = in.next();
            if (!f) {
                failure = in.error();
                break;
            }
            if (f->type == 0x0 && f->id == 3) {
                body += f->payload;
                if ((f->flags & kEndStream) != 0) break;
            } else if (f->type == 0x0 && f->id == 1 && (f->flags & kEndStream) != 0) {
                closed = true;
            } else if (f->type == 0x3 && f->id == 3) {
                failure = "stream 3 was reset";
            } else if (f->type == 0x7) {
                failure =
                    "the server sent GOAWAY with code " + std::to_string(u32_at(f->payload, 4));
            } else if (f->type == 0x4 && (f->flags & 0x1) == 0) {
                testing::send_text(fd, frame(0x4, 0x1, 0, ""));
            }
        }
        ::close(fd);
        ASSERT_EQ(failure, "");
        ASSERT_EQ(body.size(), kSize);
        EXPECT_EQ(first_wrong(body, 3), kSize);
    }
}

// A client that floods resets (streams opened and reset at once, thousands of them) is
// answered GOAWAY(ENHANCE_YOUR_CALM) naming the last stream taken; the streams it began
// before still end whole, and the connection then ends cleanly.
TEST(H2ServerTest, AResetFloodEndsTheConnectionAfterTheStreamsBegun) {
    testing::TestServer server(numbered_bodies);
    constexpr int kKept = 4;
    constexpr int kFlood = 3000;
    constexpr uint64_t kSize = 200'003;
    const int fd = testing::connect_blocking(server.port(), kSilence);
    ASSERT_GE(fd, 0);
    std::string opening(kPreface);
    opening += frame(0x4, 0, 0, "");
    for (int i = 0; i < kKept; ++i)
        opening += get_numbered(static_cast<uint32_t>(2 * i + 1), i, kSize);
    for (int i = kKept; i < kKept + kFlood; ++i) {
        const auto id = static_cast<uint32_t>(2 * i + 1);
        opening += get_numbered(id, i, kSize);
        opening += frame(0x3, 0, id, u32_payload(0x8));
    }
    testing::send_text(fd, opening);
    std::map<uint32_t, std::string> bodies;
    std::optional<std::pair<uint32_t, uint32_t>> goaway;
    int ended = 0;
    FrameReader in(fd);
    for (;;) {
        std::optional<FrameReader::Frame> f = in.next();
        if (!f) break;
        if (f->type == 0x0) {
            if (f->id <= 2 * kKept) {
                bodies[f->id] += f->payload;
                if ((f->flags & kEndStream) != 0) ++ended;
                // The default windows: returned as the bytes come.
                testing::send_text(
                    fd,
                    frame(0x8, 0, f->id, u32_payload(static_cast<uint32_t>(f->payload.size()))));
            }
            testing::send_text(
                fd, frame(0x8, 0, 0, u32_payload(static_cast<uint32_t>(f->payload.size()))));
        } else if (f->type == 0x7) {
            goaway = {u32_at(f->payload, 0) & 0x7fffffff, u32_at(f->payload, 4)};
        } else if (f->type == 0x4 && (f->flags & 0x1) == 0) {
            testing::send_text(fd, frame(0x4, 0x1, 0, ""));
        }
    }
    const std::string end = in.error();
    ::close(fd);
    EXPECT_EQ(end, "the connection ended");
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway->second, 0xbu);  // ENHANCE_YOUR_CALM
    EXPECT_GE(goaway->first, static_cast<uint32_t>(2 * kKept - 1));
    EXPECT_EQ(ended, kKept);
    for (int i = 0; i < kKept; ++i) {
        SCOPED_TRACE(i);
        const std::string& body = bodies[static_cast<uint32_t>(2 * i + 1)];
        ASSERT_EQ(body.size(), kSize);
        EXPECT_EQ(first_wrong(body, static_cast<uint32_t>(i)), body.size());
    }
}

// Whether `in`, the bytes a client received, hold the end of a stream (a DATA frame with
// END_STREAM) among its whole frames.
bool answer_ended(std::string_view in) {
    std::size_t pos = 0;
    while (in.size() - pos >= 9) {
        const auto* h = reinterpret_cast<const uint8_t*>(in.data() + pos);
        const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        if (in.size() - pos < 9 + len) return false;
        if (h[3] == 0x0 && (h[4] & kEndStream) != 0) return true;
        pos += 9 + len;
    }
    return false;
}

// Waits, reading nothing, until the whole answer is in the client's socket `fd`: the
// server's session is then done with it. False when it did not come.
bool answer_in_socket(int fd) {
    std::string peeked(1 << 20, '\0');
    return testing::eventually([&] {
        const ssize_t n =
            testing::recv_retrying(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        return n > 0 && answer_ended(std::string_view(peeked.data(), static_cast<std::size_t>(n)));
    });
}

// The body bytes of the DATA frames among the whole frames of `in`, padding left out.
std::string data_of(std::string_view in) {
    std::string body;
    for (std::size_t pos = 0; in.size() - pos >= 9;) {
        const auto* h = reinterpret_cast<const uint8_t*>(in.data() + pos);
        const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        if (in.size() - pos < 9 + len) break;
        if (h[3] == 0x0) {
            std::string_view payload(in.data() + pos + 9, len);
            if ((h[4] & 0x8) != 0) {  // PADDED
                const std::size_t pad = static_cast<uint8_t>(payload[0]);
                payload = payload.substr(1, payload.size() - 1 - pad);
            }
            body += payload;
        }
        pos += 9 + len;
    }
    return body;
}

// Reads from `fd` `steps` times at most `step` bytes, returning window for each read and
// pausing `pause` after it, then whatever comes until the connection ends. What was read,
// and how the reading failed ("" when it did not) and ended.
struct SlowRead {
    std::string in;
    std::string failure;
    std::string end;
};
SlowRead read_slowly(int fd, int steps, std::size_t step, std::chrono::milliseconds pause) {
    SlowRead r;
    char buf[64 * 1024];
    for (int i = 0; i < steps && r.failure.empty(); ++i) {
        const ssize_t n = testing::recv_retrying(fd, buf, std::min(step, sizeof(buf)));
        if (n <= 0) {
            r.failure = "the connection ended while the client read slowly";
            break;
        }
        r.in.append(buf, static_cast<std::size_t>(n));
        const std::string update = frame(0x8, 0, 0, u32_payload(static_cast<uint32_t>(n)));
        if (!testing::send_all_retrying(fd, update.data(), update.size())) {
            r.failure = std::string("a window update failed: ") + std::strerror(errno);
        }
        std::this_thread::sleep_for(pause);
    }
    for (;;) {
        const ssize_t n = testing::recv_retrying(fd, buf, sizeof(buf));
        if (n <= 0) {
            r.end = n == 0 ? "the connection ended" : std::strerror(errno);
            break;
        }
        r.in.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

// A connection that ends (here on the client's own GOAWAY) while its client is still
// reading what was sent, returning window as it reads and pausing between reads for less
// than the quiet time the close allows, for longer in all than that time: the close waits
// for it. Every byte arrives and the connection then ends cleanly, with no write of the
// client failing; a close that gave up earlier would reset the connection under it.
TEST(H2ServerTest, AClientStillReadingWhenTheConnectionEndsGetsEveryByte) {
    testing::TestServer server(numbered_bodies);
    constexpr uint64_t kSize = 60'000;  // within the default windows: sent at once
    constexpr std::size_t kStep = 8 * 1024;
    constexpr int kSlowSteps = 7;
    constexpr auto kPause = std::chrono::milliseconds(500);
    const int fd = testing::connect_blocking(server.port(), kSilence);
    ASSERT_GE(fd, 0);
    testing::send_text(fd, std::string(kPreface) + frame(0x4, 0, 0, "") +
                               get_numbered(1, 0, kSize) +
                               frame(0x7, 0, 0, u32_payload(0) + u32_payload(0)));

    // The whole answer is in the client's socket: the server's session is then done, and
    // its close under way.
    ASSERT_TRUE(answer_in_socket(fd));
    const SlowRead r = read_slowly(fd, kSlowSteps, kStep, kPause);
    ::close(fd);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.end, "the connection ended");

    const std::string body = data_of(r.in);
    ASSERT_EQ(body.size(), kSize);
    EXPECT_EQ(first_wrong(body, 0), body.size());
}

// What ALingerEndsByTheStopsBound checks, in the process of its own it runs in: "" when
// all went as it should, else what did not.
std::string linger_through_a_stop() {
    using namespace std::chrono_literals;
    constexpr uint64_t kSize = 60'000;  // within the default windows: sent at once
    // From the stop to the end of every linger, and the grace the stop may take in all.
    constexpr auto kBound = 8s;
    constexpr auto kGrace = 30s;
    ServerOptions options;
    // Far beyond the test: only the stop can end the slow client's linger within it.
    options.linger_limit = std::chrono::minutes(10);
    testing::TestServer server(numbered_bodies, options);
    const std::size_t before = server_usage().connections;
    const int slow = testing::connect_blocking(server.port(), kSilence);
    const int prompt = testing::connect_blocking(server.port(), kSilence);
    if (slow < 0 || prompt < 0) return "cannot connect";
    for (const int fd : {slow, prompt}) {
        testing::send_text(
            fd, std::string(kPreface) + frame(0x4, 0, 0, "") + get_numbered(1, 0, kSize));
        if (!answer_in_socket(fd)) return "an answer did not come";
    }

    // The stop's GOAWAY ends both sessions, and their lingers begin.
    const MonoTime stop = std::chrono::steady_clock::now();
    begin_shutdown(stop + kBound);
    // The slow client returns window a little at a time, far more often than the quiet
    // time that would end its linger: it would take its answer in a minute and a half,
    // far beyond the grace. It reads until told to stop.
    std::atomic<bool> enough{false};
    std::thread slow_reader([&] {
        char buf[128];
        while (!enough.load()) {
            const ssize_t n = testing::recv_retrying(slow, buf, sizeof(buf));
            if (n <= 0) break;  // reset, or every byte taken (not within the test)
            const std::string update = frame(0x8, 0, 0, u32_payload(static_cast<uint32_t>(n)));
            if (!testing::send_all_retrying(slow, update.data(), update.size())) break;
            std::this_thread::sleep_for(200ms);
        }
    });
    // The prompt one takes its answer well within the bound, slowly all the same.
    const SlowRead r = read_slowly(prompt, 4, 8 * 1024, 200ms);
    const std::string body = data_of(r.in);
    // Every connection ends within the grace: the slow one's linger at the bound.
    const bool ended = testing::eventually([&] { return server_usage().connections == before; },
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               stop + kGrace - std::chrono::steady_clock::now()));
    enough.store(true);
    slow_reader.join();
    ::close(slow);
    ::close(prompt);
    if (!r.failure.empty()) return r.failure;
    if (r.end != "the connection ended") return "the prompt client's connection: " + r.end;
    if (body.size() != kSize || first_wrong(body, 0) != kSize) {
        return "the prompt client got " + std::to_string(body.size()) + " bytes, " +
               std::to_string(first_wrong(body, 0)) + " of them right";
    }
    if (!ended) return "a lingering connection outlived the stop's grace";
    return "";
}

// A stop whose bound on lingers is near, beside HTTP/2 clients whose answers were sent
// before it: one that returns window a little at a time for as long as it can, one that
// takes its answer slowly but within the bound. The slow one's linger ends at the bound,
// long before its own limit, so the stop is not held for its whole grace (nor does the
// process exit with it open, resetting it); the other gets every byte and a clean end.
// In a process of its own, since the stop cannot be undone.
TEST(H2ServerStopDeathTest, ALingerEndsByTheStopsBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = linger_through_a_stop();
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// How the last /hold body read ended ("" while it reads on).
std::mutex g_read_mu;
std::string g_read_end;

std::string read_end() {
    std::lock_guard lock(g_read_mu);
    return g_read_end;
}

// Reads the request body until its end or its first error, each read within `limit` when
// one is given; then reads once more, and answers 500 with how both reads ended.
Task<Response> hold_body(Request req, std::optional<Duration> limit) {
    std::string outcome = "complete";
    for (;;) {
        Task<Result<Bytes, IoError>> read = req.body->read();
        Result<Bytes, IoError> r = Bytes();
        if (limit) {
            auto within = co_await timeout(*limit, std::move(read));
            if (!within) {
                outcome = "the reader's time limit";
                break;
            }
            r = std::move(*within);
        } else {
            r = co_await std::move(read);
        }
        if (!r) {
            outcome = r.error().message();
            break;
        }
        if (r->empty()) break;
    }
    // A body that ended stays ended: the next read answers at once.
    Task<Result<Bytes, IoError>> again = req.body->read();
    auto r = co_await timeout(std::chrono::seconds(5), std::move(again));
    outcome += "; again: ";
    outcome += !r ? "waited" : *r ? "more bytes" : r->error().message();
    {
        std::lock_guard lock(g_read_mu);
        g_read_end = outcome;
    }
    co_return Response::text(500, "text/plain", outcome);
}

// A flag one thread raises and another waits for, within a bound.
class Flag {
public:
    void raise() {
        {
            std::lock_guard lock(mu_);
            up_ = true;
        }
        cv_.notify_all();
    }
    void lower() {
        std::lock_guard lock(mu_);
        up_ = false;
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return up_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool up_ = false;
};

// The server's thread is held, as a loaded machine holds it, from when a /hold-held read
// waits until the client sent its next byte and the read's time limit passed.
Flag g_thread_held;
Flag g_byte_sent;
constexpr auto kHeldLimit = std::chrono::milliseconds(300);

Task<void> hold_thread() {
    // The read's time limit was armed before this task first ran.
    const auto past_limit =
        std::chrono::steady_clock::now() + kHeldLimit + std::chrono::milliseconds(50);
    g_thread_held.raise();
    (void)g_byte_sent.wait(std::chrono::seconds(60));
    std::this_thread::sleep_until(past_limit);
    co_return;
}

// Reads the first chunk, then the next within kHeldLimit while the thread is held past
// that limit with the next byte come: the loop then finds the deadline and the byte at
// once. Answers 500 with how that read ended and reads no more, as a reader that keeps
// its own failure does (a minimum receive rate).
Task<Response> read_while_held(Request req) {
    auto first = co_await req.body->read();
    std::string outcome = "no first chunk";
    if (first && !first->empty()) {
        spawn(hold_thread());
        auto within = co_await timeout(kHeldLimit, req.body->read());
        outcome = !within   ? "the reader's time limit"
                  : *within ? "more bytes"
                            : within->error().message();
    }
    {
        std::lock_guard lock(g_read_mu);
        g_read_end = outcome;
    }
    co_return Response::text(500, "text/plain", outcome);
}

Handler holding_bodies() {
    Router r;
    r.route("/hello", "GET", [](Request) -> Task<Response> {
        co_return Response::text(200, "text/plain", "hello");
    });
    r.route("/hold", "PUT", [](Request req) { return hold_body(std::move(req), std::nullopt); });
    r.route("/hold-within", "PUT",
            [](Request req) { return hold_body(std::move(req), std::chrono::milliseconds(300)); });
    r.route("/hold-held", "PUT", read_while_held);
    return std::move(r).into_handler();
}

// An HTTP/1.1 GET /hello on a connection of its own: whether it was answered.
bool hello_answered(uint16_t port) {
    const int fd = testing::connect_blocking(port);
    if (fd < 0) return false;
    testing::send_text(fd, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string got = testing::recv_until_close(fd);
    ::close(fd);
    return got.starts_with("HTTP/1.1 200") && got.ends_with("hello");
}

// However an HTTP/2 request body stops short (no byte within the body time-out, no byte
// within the reader's own time limit, the stream reset, the connection closed), the
// handler's read ends at once with an error, and so does every read after it; meanwhile
// the server answers others, and none of its threads spins. An answer sent before the
// body ended ends the stream (RST_STREAM with NO_ERROR after the whole answer), also when
// the byte that came too late reached the server as the reader's time limit passed.
TEST(H2ServerTest, AStoppedBodyEndsItsReadsAndNothingSpins) {
    using namespace std::chrono_literals;
    enum class Client { Stalls, SendsAsTheLimitPasses, Resets, Closes };
    const struct {
        const char* name;
        const char* path;
        Duration body_timeout;
        Client client;
        std::string outcome;
    } cases[] = {
        {"body time-out", "/hold", 300ms, Client::Stalls,
         "io: request body timed out; again: io: request body timed out"},
        {"the reader's own time limit", "/hold-within", 30s, Client::Stalls,
         "the reader's time limit; again: io: request body read cancelled"},
        {"a byte as the reader's time limit passes", "/hold-held", 30s,
         Client::SendsAsTheLimitPasses, "the reader's time limit"},
        {"stream reset", "/hold", 30s, Client::Resets, "io: stream reset; again: io: stream reset"},
        {"connection closed", "/hold", 30s, Client::Closes,
         "io: stream reset; again: io: stream reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(g_read_mu);
            g_read_end.clear();
        }
        g_thread_held.lower();
        g_byte_sent.lower();
        ServerOptions options;
        options.body_timeout = c.body_timeout;
        testing::TestServer server(holding_bodies, options);
        const std::size_t connections = server_usage().connections;
        testing::H2Upload up(server.port(), {{":method", "PUT"},
                                             {":scheme", "http"},
                                             {":path", c.path},
                                             {":authority", "a"},
                                             {"content-length", "1000"}});
        ASSERT_TRUE(up.connected());
        up.send("abc");
        if (c.client == Client::SendsAsTheLimitPasses) {
            ASSERT_TRUE(g_thread_held.wait(60s));
            up.send("d");
            g_byte_sent.raise();
        }
        EXPECT_TRUE(hello_answered(server.port()));
        if (c.client == Client::Resets) up.reset();
        if (c.client == Client::Closes) up.close();
        // Well within the longer body time-out: only the shorter limits, or the client's
        // leaving, end these reads.
        EXPECT_TRUE(testing::eventually(
            [&] {
                up.pump(10ms);
                return !read_end().empty();
            },
            20s));
        EXPECT_EQ(read_end(), c.outcome);
        // Nothing runs while the ended upload's client stays: a thread that spun would
        // use about all of this time.
        const auto cpu = testing::busiest_thread_cpu([&] { up.pump(600ms); });
        EXPECT_LT(cpu, 300ms);
        EXPECT_TRUE(hello_answered(server.port()));
        if (c.client == Client::Stalls || c.client == Client::SendsAsTheLimitPasses) {
            EXPECT_TRUE(testing::eventually(
                [&] {
                    up.pump(10ms);
                    return up.closed();
                },
                30s));
            EXPECT_EQ(up.status(), 500);
            EXPECT_EQ(up.body(), c.outcome);
            EXPECT_TRUE(up.answered());
            EXPECT_EQ(up.close_code(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
        }
        if (c.client == Client::Closes) {
            EXPECT_TRUE(testing::eventually(
                [&] { return server_usage().connections == connections; }, 30s));
        }
    }
}

}  // namespace
}  // namespace zendrova_io::http
