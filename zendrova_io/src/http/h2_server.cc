// The HTTP/2 half of the server, over nghttp2's in-memory session: one task reads frames
// from the transport, one writes what the session has queued, and each request runs as a
// task of its own.

#include "http/response_policy.h"
#include "http/server_internal.h"
#include "http/sync.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/error.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <sys/socket.h>

namespace zendrova_io::http::detail {

namespace {

// The receive windows: request bodies flow only as handlers consume them.
constexpr int32_t kStreamWindow = 4 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// The largest DATA frame payload every client accepts (the protocol's initial frame size).
constexpr std::size_t kMaxFrame = 16 * 1024;
// The streams a client may reset: kResetBurst at once, and kResetRate more a second
// after. Cancelling is ordinary (a client that gave up on tens of downloads within a
// second, a page left while its images load); only a flood of them, each of which set a
// handler going for nothing, is an attack, and it needs thousands a second. Only a reset
// that ends a stream the node serves counts (see on_frame_recv).
constexpr double kResetBurst = 1000;
constexpr double kResetRate = 200;

// A wait on `n` as a task, for a time-out around it: true when a notification ended it
// rather than a cancellation (Notify).
Task<bool> notified(Notify& n) { co_return co_await n.wait(); }

IoError body_error(std::string text) {
    return IoError::io_custom(OsErrorKind::Other, std::move(text));
}

// What the writer sends next, in order: the bytes the session serialised (control frames,
// HEADERS, the headers of DATA frames), copied, as the session's own buffer holds them only
// until its next call; and the payloads of DATA frames, which stay in the body chunks they
// came in. The batch holds a reference to each such chunk, so it stays alive until the
// batch was sent (or dropped with the connection), whatever becomes of its stream meanwhile.
class WriteBatch {
public:
    // Appends a copy of `n` bytes at `p`.
    void copy(const void* p, std::size_t n) {
        if (n == 0) return;
        if (pieces_.empty() || !pieces_.back().chunk.empty()) {
            pieces_.push_back({Bytes(), copied_.size(), 0});
        }
        copied_.append(static_cast<const char*>(p), n);
        pieces_.back().len += n;
        size_ += n;
    }
    // Appends `n` zero bytes.
    void zeros(std::size_t n) {
        static constexpr char kZeros[256] = {};
        ZV_ASSERT(n <= sizeof(kZeros), "padding longer than a frame allows");
        copy(kZeros, n);
    }
    // Appends `n` bytes of `chunk` from `off`, without a copy.
    void share(const Bytes& chunk, std::size_t off, std::size_t n) {
        if (n == 0) return;
        pieces_.push_back({chunk, off, n});
        size_ += n;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The batch as slices in order, valid until the batch changes.
    std::span<const std::span<const std::byte>> slices() {
        slices_.clear();
        for (const Piece& p : pieces_) {
            const auto* base = p.chunk.empty() ? reinterpret_cast<const std::byte*>(copied_.data())
                                               : reinterpret_cast<const std::byte*>(p.chunk.data());
            slices_.emplace_back(base + p.off, p.len);
        }
        return slices_;
    }
    // Empties the batch, releasing the chunks it holds.
    void clear() {
        copied_.clear();
        pieces_.clear();
        slices_.clear();
        size_ = 0;
    }

private:
    // A run of `copied_` when `chunk` is empty, else a run of `chunk`.
    struct Piece {
        Bytes chunk;
        std::size_t off = 0;
        std::size_t len = 0;
    };
    std::string copied_;
    std::vector<Piece> pieces_;
    std::vector<std::span<const std::byte>> slices_;
    std::size_t size_ = 0;
};

struct H2Conn;

struct H2Stream {
    H2Stream(int32_t stream_id, const ServerOptions& options) : id(stream_id), progress(options) {}

    int32_t id;
    // The request as it arrives.
    std::string method, path, authority;
    HeaderMap headers;
    std::size_t head_bytes = 0;
    // Request body chunks received but not yet read; their window is returned on read.
    std::deque<Bytes> body;
    bool body_ended = false;
    bool headers_ended = false;  // the request's HEADERS ended the stream: it has no body
    bool reader_gone = false;    // the handler dropped the request body
    bool body_failed = false;    // its read failed (time-out, cancelled): it is read no more
    bool closed = false;         // the stream is closed (answered, reset or connection gone)
    Notify body_ready;

    ~H2Stream() { drop_response(); }

    // The response body for the data provider: the whole body, or the chunks of a
    // streamed one read ahead of the session, in order. Each DATA frame's payload goes
    // from the front into the connection's write batch as a reference to its chunk
    // (send_body); the socket takes it from there.
    std::deque<Bytes> out;
    std::size_t out_off = 0;   // bytes of out.front() the session took
    std::size_t out_left = 0;  // bytes in `out` the session has not taken
    QueuedCharge out_held;     // the chunks in `out`, taken or not
    uint64_t data_taken = 0;   // response body bytes the session took so far
    // The response's body charges its own memory (Request::body_budget).
    bool body_charged = false;
    // The progress rule over the body bytes the session took for the client.
    SendProgress progress;
    // The scope of a read of the body's source under way: the stream's end cancels it, so
    // a read that waits (for disks, or for room in the response budget) ends with it.
    CancelScope* read_scope = nullptr;
    // The scope of a GET's or HEAD's handler while it runs: the stream's end cancels it, so
    // a handler that waits (for room in the response budget, for disks) lets go at once.
    CancelScope* handler_scope = nullptr;
    // The stream was reset because its client broke the progress rule.
    bool stalled = false;
    // The stream waits for its client's window to open beyond what it holds.
    bool window_wait = false;
    bool data_final = false;  // no chunk follows those in `out`
    bool reading = false;     // a read of the streamed body's source is under way
    // The session ran out of body bytes while a read of the source was under way, and has
    // taken none during one since: the client takes bytes faster than the source reads.
    bool outran = false;
    Notify data_wanted;  // a chunk was taken whole

    // Queues a chunk of the body, held (QueuedCharge) until the session took it whole.
    void push(Bytes chunk) {
        out_held.add(chunk.size());
        out_left += chunk.size();
        out.push_back(std::move(chunk));
    }
    // Appends the next `n` body bytes to `to`, dropping the chunks taken whole (and telling
    // the reader so). The read-ahead charge of a chunk ends when the session took it whole,
    // though the batch may hold it until its last bytes are sent.
    void take(std::size_t n, WriteBatch& to) {
        ZV_ASSERT(n <= out_left, "a DATA frame longer than the body bytes queued for it");
        if (reading) outran = false;
        out_left -= n;
        data_taken += n;
        while (n > 0) {
            const Bytes& front = out.front();
            const std::size_t k = std::min(front.size() - out_off, n);
            to.share(front, out_off, k);
            n -= k;
            out_off += k;
            if (out_off == front.size()) {
                pop_front();
                data_wanted.notify();
            }
        }
    }
    // Drops the front chunk, which the session took whole.
    void pop_front() {
        const std::size_t n = out.front().size();
        out.pop_front();
        out_off = 0;
        out_held.release(n);
    }
    // Drops what the response holds (the stream ended or was reset), releasing its charge,
    // and ends a read of its source under way.
    void drop_response() {
        out_held.release(out_held.held());
        out.clear();
        out_off = out_left = 0;
        if (read_scope != nullptr) read_scope->cancel();
        if (handler_scope != nullptr) handler_scope->cancel();
    }
};

struct H2Conn {
    H2Conn(TransportPtr transport, SharedHandler h, ServerOptions o)
        : t(std::move(transport)),
          handler(std::move(h)),
          options(std::move(o)),
          share(connection_share(options)) {}
    ~H2Conn() {
        if (session != nullptr) nghttp2_session_del(session);
    }

    TransportPtr t;
    SharedHandler handler;
    ServerOptions options;
    // The connection's share of the response budget, for all its streams.
    std::shared_ptr<BudgetShare> share;
    // The progress rule over the connection's socket, and the bytes the socket accepted.
    SocketProgress progress{options, t->fd()};
    uint64_t sent = 0;
    // The writer waits for the socket to take a batch.
    bool writing = false;
    nghttp2_session* session = nullptr;
    std::map<int32_t, Rc<H2Stream>> streams;
    Notify writer_wake;
    bool dead = false;
    // The connection was dropped because its socket broke the progress rule.
    bool stalled = false;
    // The writer sent all the session had to send, the session's end included: the
    // connection ends with a lingering close (close_lingering), not a reset.
    bool finished = false;
    // The reader's waits for the client run under it while it reads frames; the writer
    // cancels it once finished, as no frame can change anything any more.
    CancelScope* reads = nullptr;
    // The resets of streams it serves the client may still send now (kResetBurst,
    // kResetRate), as of `resets_at`; `reset_flood` once it sent more.
    double reset_tokens = kResetBurst;
    MonoTime resets_at = std::chrono::steady_clock::now();
    bool reset_flood = false;
    uint64_t resets = 0;

    // Counts one RST_STREAM of the client that ended a stream the node served.
    void count_reset() {
        ++resets;
        const MonoTime now = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(now - resets_at).count();
        reset_tokens = std::min(kResetBurst, reset_tokens + secs * kResetRate);
        resets_at = now;
        if (reset_tokens >= 1) {
            reset_tokens -= 1;
        } else {
            reset_flood = true;
        }
    }
    // Set by the frame callbacks: the request streams to start once the current input
    // has been processed.
    std::vector<Rc<H2Stream>> to_start;
    // What the writer sends next: what the session serialised, and the DATA frames that
    // send_body put there without a copy of their payloads.
    WriteBatch out;

    H2Stream* find(int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }
    void wake() { writer_wake.notify(); }
};

void reset_stream(H2Conn& c, int32_t id, uint32_t code) {
    if (c.dead) return;
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, code);
    c.wake();
}

class H2BodyStream final : public ByteStream {
public:
    H2BodyStream(Rc<H2Conn> c, Rc<H2Stream> s) : c_(std::move(c)), s_(std::move(s)) {}
    ~H2BodyStream() override { let_go(); }

    // The next chunk, the end (empty), or an error: the stream was reset or its connection
    // is gone, no byte came within the body time-out, or the caller's own scope was
    // cancelled (its own time limit, such as the minimum receive rate). Each error ends the
    // body for good: later reads return it again at once, what came meanwhile is dropped,
    // and the stream ends once its answer is sent (on_frame_send). A read that waited and
    // whose wait a cancellation ended fails so even when a chunk came before the reader
    // ran again (a busy thread sees the caller's deadline and the client's bytes at once):
    // the caller's time limit reports such a read as timed out and drops what it returns,
    // so the handler's body has failed either way, and the stream must know it.
    Task<Result<Bytes, IoError>> read() override {
        if (failed_) co_return unexpected(*failed_);
        // The window of the chunk handed out last returns only now, when the handler asks
        // for more: a handler that writes each chunk somewhere before it reads the next (a
        // streamed write to a disk) holds a fast client back to its own pace.
        if (held_ > 0 && !c_->dead) {
            nghttp2_session_consume(c_->session, s_->id, held_);
            c_->wake();
        }
        held_ = 0;
        if (std::optional<Result<Bytes, IoError>> ready = take()) co_return std::move(*ready);
        // A client that stops sending must not hold the handler (and what it holds,
        // such as a key's lock) for as long as it keeps the stream open.
        Task<bool> wait = notified(s_->body_ready);
        auto waited = co_await timeout(c_->options.body_timeout, std::move(wait));
        if (waited && *waited) {
            if (std::optional<Result<Bytes, IoError>> ready = take()) {
                co_return std::move(*ready);
            }
        }
        // Each notification comes with something take() sees (a chunk, the body's end, the
        // stream's end), and the one of a chunk is cleared as it is taken. A wait that a
        // cancellation ended fails the read whatever came meanwhile: the body time-out's as
        // timed out, the caller's as cancelled (see above).
        co_return unexpected(
            fail(!waited ? IoError::io_custom(OsErrorKind::TimedOut, "request body timed out")
                         : body_error("request body read cancelled")));
    }

private:
    // What the stream has for the reader now, if anything.
    std::optional<Result<Bytes, IoError>> take() {
        if (!s_->body.empty()) {
            Bytes b = std::move(s_->body.front());
            s_->body.pop_front();
            held_ = b.size();
            s_->body_ready.clear();
            return b;
        }
        if (s_->body_ended) return Bytes();
        if (s_->closed || c_->dead) return unexpected(body_error("stream reset"));
        return std::nullopt;
    }

    // Ends the body with `e`: nothing more is read.
    IoError fail(IoError e) {
        failed_ = e;
        s_->body_failed = true;
        let_go();
        return e;
    }

    // Nobody reads on: drops what came and returns its window, and what comes later
    // returns its window at once (on_data_chunk), so the connection keeps flowing.
    void let_go() {
        s_->reader_gone = true;
        std::size_t left = std::exchange(held_, 0);
        for (const Bytes& b : s_->body) left += b.size();
        s_->body.clear();
        if (left > 0 && !c_->dead) {
            nghttp2_session_consume(c_->session, s_->id, left);
            c_->wake();
        }
    }

    Rc<H2Conn> c_;
    Rc<H2Stream> s_;
    std::size_t held_ = 0;  // the size of the chunk handed out last, its window not yet returned
    std::optional<IoError> failed_;
};

// The size of the next DATA frame's payload: what is queued, within `length`. The payload
// itself is not copied here but by send_body, which the session calls for the frame.
ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                  nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->out_left);
    if (n == s->out_left && s->data_final) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
        if (s->reading) s->outran = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
}

// Puts one DATA frame of `length` payload bytes in the write batch: its header, then the
// payload taken from the stream's queued chunks. Pauses the session once the batch is
// full, so that it is written before more is serialised.
int send_body(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
              nghttp2_data_source* source, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto* s = static_cast<H2Stream*>(source->ptr);
    constexpr std::size_t kFrameHeader = 9;
    c->out.copy(framehd, kFrameHeader);
    // No padding is asked for; a frame the session pads anyway carries it as the
    // protocol lays it out: the pad length, the payload, then the zeros.
    const std::size_t pad = frame->data.padlen;
    if (pad > 0) {
        const auto pad_length = static_cast<uint8_t>(pad - 1);
        c->out.copy(&pad_length, 1);
    }
    s->take(length, c->out);
    if (pad > 1) c->out.zeros(pad - 1);
    return c->out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Whether the stream waits for its connection's socket rather than for its client's
// window: the writer waits for the socket while the stream's and the connection's
// flow-control windows let through what the stream holds, or a frame of it.
bool behind_socket(H2Conn& c, H2Stream& s) {
    if (!c.writing || c.dead) return false;
    const int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(c.session, s.id),
                                    nghttp2_session_get_remote_window_size(c.session));
    return window > 0 && static_cast<std::size_t>(window) >= std::min(s.out_left, kMaxFrame);
}

// Waits for the client while `busy()` holds and the stream and connection live (false
// once either ended). A client that breaks the progress rule (SendProgress: a window left
// at zero, or opened a byte at a time; or no byte taken for a while when others wait for
// response memory) has the stream reset, which frees what it holds. A stream that waits
// behind its connection's socket is not judged meanwhile: the socket is, by the bytes its
// client took (write_judged), and dropping the connection ends the stream.
template <class Pred>
Task<bool> wait_while(H2Conn& c, H2Stream& s, Pred busy) {
    bool ok = true;
    while (busy() && !s.closed && !c.dead) {
        const MonoTime now = std::chrono::steady_clock::now();
        if (behind_socket(c, s)) {
            s.progress.paused(now);
            (void)co_await timeout(s.progress.next_check(now) - now, notified(s.data_wanted));
            continue;
        }
        s.progress.waiting(now, s.data_taken);
        if (s.progress.stalled(now, s.data_taken, budget_contended(*c.share))) {
            s.stalled = true;
            reset_stream(c, s.id, NGHTTP2_CANCEL);
            ok = false;
            break;
        }
        (void)co_await timeout(s.progress.next_check(now) - now, notified(s.data_wanted));
    }
    s.progress.paused(std::chrono::steady_clock::now());
    co_return ok && !s.closed && !c.dead;
}

// Waits until the session took every body byte the stream holds (see wait_while).
Task<bool> drain(H2Conn& c, H2Stream& s) {
    co_return co_await wait_while(c, s, [&s] { return s.out_left > 0; });
}

// Whether the client can take more of the stream's body than it holds: the stream's and
// the connection's flow-control windows are larger than what is queued, and the socket has
// room.
bool client_takes(H2Conn& c, H2Stream& s) {
    const int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(c.session, s.id),
                                    nghttp2_session_get_remote_window_size(c.session));
    s.window_wait = window <= 0 || static_cast<std::size_t>(window) <= s.out_left;
    return !s.window_wait && socket_writable(c.t->fd());
}

Task<void> run_stream(Rc<H2Conn> conn, Rc<H2Stream> stream, Request req) {
    H2Conn& c = *conn;
    H2Stream& s = *stream;
    const bool head_request = req.method == "HEAD";
    const RequestInFlight busy;
    // Only a request that changes nothing is cancelled when its client goes: a write's
    // handler fails its body read at once then, and finishes (or undoes) what it started.
    CancelScope handler_scope(co_await zendrova_io::detail::CurrentScope{});
    if (head_request || req.method == "GET") s.handler_scope = &handler_scope;
    Task<Response> handled = (*c.handler)(std::move(req));
    Response resp = co_await handled.under_scope(&handler_scope);
    s.handler_scope = nullptr;
    if (c.dead || s.closed) {
        if (!c.stalled) report_gone(resp.on_client_gone);
        co_return;
    }

    AnswerPlan plan;
    plan_answer(resp, head_request, plan);
    const std::optional<uint64_t> length = plan.body_length;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(plan.field_count + 3);
    fields.emplace_back(":status", std::to_string(plan.status));
    for (const auto& [name, value] : resp.headers) {
        if (handler_field_sent(name, value)) fields.emplace_back(name, value);
    }
    if (!plan.has_date) fields.emplace_back("date", std::string(http_date_now()));
    if (plan.length_field) fields.emplace_back("content-length", std::string(*plan.length_field));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [n, v] : fields) nva.push_back(make_nv(n, v));

    if (!plan.sends_body) {
        nghttp2_submit_response(c.session, s.id, nva.data(), nva.size(), nullptr);
        c.wake();
        co_return;
    }
    // The body ends after its head without being whole: told once, with why.
    const auto cut = [&](std::string_view reason) {
        report_cut(resp.on_cut, s.method, s.path, plan.status, s.data_taken, reason);
    };
    // The stream or its connection ended while the body was not whole: a cut when the
    // server ended it for the client's stalling, otherwise the client went away.
    const auto ended = [&] {
        if (s.stalled || c.stalled) {
            cut(SendProgress::kStalledReason);
        } else {
            report_gone(resp.on_client_gone);
        }
    };
    nghttp2_data_provider provider;
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    s.out_held.start(c.share.get(), !s.body_charged);
    if (resp.body.kind() == Body::Kind::Full) {
        s.push(resp.body.bytes());
        s.data_final = true;
        nghttp2_submit_response(c.session, s.id, nva.data(), nva.size(), &provider);
        c.wake();
        if (!co_await drain(c, s)) ended();
        co_return;
    }
    nghttp2_submit_response(c.session, s.id, nva.data(), nva.size(), &provider);
    c.wake();

    // A streamed body is read ahead of the session, as on HTTP/1.1: up to
    // `read_ahead_bytes` queued (twice that while the client outruns the source, until the
    // session takes bytes during a read of the source, so that a source reading in rounds
    // starts its next round while this one is sent), and only one chunk while the
    // process's read-ahead is over its budget, so a body that comes from disk costs the
    // slower of the disk and the connection rather than their sum. A failure, or a length
    // other than the one announced, resets the stream so the client never takes a cut
    // body for a whole one.
    const ServerOptions& o = c.options;
    ByteStreamPtr& src = resp.body.stream();
    LengthCheck read(length);
    const auto full = [&s, &o, &c] {
        return read_ahead_full(o, s.out_left, s.outran, *c.share,
                               [&c, &s] { return client_takes(c, s); });
    };
    for (;;) {
        if (!co_await wait_while(c, s, full)) {
            ended();
            co_return;
        }
        CancelScope scope(co_await zendrova_io::detail::CurrentScope{});
        Task<Result<Bytes, IoError>> next = src->read();
        s.reading = true;
        s.read_scope = &scope;
        auto r = co_await next.under_scope(&scope);
        s.read_scope = nullptr;
        s.reading = false;
        if (s.closed || c.dead) {
            ended();
            co_return;
        }
        if (!r) {
            reset_stream(c, s.id, NGHTTP2_INTERNAL_ERROR);
            cut(r.error().message());
            co_return;
        }
        if (r->empty()) {
            if (!read.complete()) {
                reset_stream(c, s.id, NGHTTP2_INTERNAL_ERROR);
                cut(kBodyShort);
                co_return;
            }
            s.data_final = true;
            nghttp2_session_resume_data(c.session, s.id);
            c.wake();
            // The request lasts until the client took the body (or the stream ended).
            if (!co_await drain(c, s)) ended();
            co_return;
        }
        if (!read.add(r->size())) {
            reset_stream(c, s.id, NGHTTP2_INTERNAL_ERROR);
            cut(kBodyLong);
            co_return;
        }
        s.push(std::move(*r));
        nghttp2_session_resume_data(c.session, s.id);
        c.wake();
    }
}

// --- session callbacks -------------------------------------------------------------------

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    c->streams.emplace(frame->hd.stream_id, make_rc<H2Stream>(frame->hd.stream_id, c->options));
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Stream* s = c->find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->head_bytes += namelen + valuelen + 32;
    if (s->head_bytes > c->options.max_head_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
        s->method = v;
    } else if (n == ":path") {
        s->path = v;
    } else if (n == ":authority") {
        s->authority = v;
    } else if (!n.empty() && n[0] == ':') {
        // :scheme and the rest play no part in routing.
    } else {
        s->headers.append(n, v);
    }
    return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        // Called before the session closes the stream. A reset of a stream that is closed
        // already (the client reset it before, or it ended) ends nothing and costs
        // nothing: it is ignored, as every frame on a closed stream is. Some clients
        // answer each DATA frame still arriving on a stream they reset with one more
        // RST_STREAM, hundreds for tens of cancels; only the cancels count.
        if (c->find(frame->hd.stream_id) != nullptr) c->count_reset();
        return 0;
    }
    // A window that opens may let a stream that waits for it read on.
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
        const auto wake = [](H2Stream& st) {
            if (!st.window_wait) return;
            st.window_wait = false;
            st.data_wanted.notify();
        };
        if (frame->hd.stream_id == 0) {
            for (auto& [id, st] : c->streams) wake(*st);
        } else if (H2Stream* st = c->find(frame->hd.stream_id)) {
            wake(*st);
        }
        return 0;
    }
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    H2Stream* s = c->find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (s->path.empty() || s->path[0] != '/') {
            // Only origin-form targets are served (no CONNECT, no "*").
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
            return 0;
        }
        if (end_stream) s->body_ended = s->headers_ended = true;
        c->to_start.push_back(c->streams[s->id]);
        return 0;
    }
    if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
        s->body_ended = true;
        s->body_ready.notify();
    }
    return 0;
}

int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                  size_t len, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    H2Stream* s = c->find(stream_id);
    if (s == nullptr || s->reader_gone) {
        // Nobody will read it: give the window back at once.
        nghttp2_session_consume(session, stream_id, len);
        return 0;
    }
    s->body.push_back(Bytes::copy_from(std::span<const uint8_t>(data, len)));
    s->body_ready.notify();
    return 0;
}

int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    H2Stream& s = *it->second;
    s.closed = true;
    std::size_t left = 0;
    for (const Bytes& b : s.body) left += b.size();
    if (!s.body_ended) s.body.clear();
    if (left > 0 && !s.body_ended) nghttp2_session_consume_connection(session, left);
    s.drop_response();
    s.body_ready.notify();
    s.data_wanted.notify();
    c->streams.erase(it);
    return 0;
}

// An answer sent whole before its request's body ended, after the body's read failed (the
// client sent too slowly or stopped): the client is asked to stop sending it (RST_STREAM
// with NO_ERROR, which leaves the answer it got whole), so that the stream ends and what it
// holds goes. A body merely left unread (an early refusal) is drained instead, its window
// returned as it comes (on_data_chunk): some clients take even a NO_ERROR reset of an
// upload they are still sending as a failure.
int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* c = static_cast<H2Conn*>(user);
    H2Stream* s = c->find(frame->hd.stream_id);
    if (s == nullptr || s->body_ended || s->closed || !s->body_failed) return 0;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
}

// Writes the slices in order, kSendSlice bytes per gathered write, under the progress
// rule of the connection's socket, its contended window included (write_judged: TimedOut,
// the connection then unusable, when its client took too few). A rest of up to a quarter
// of kSendSlice goes with the write before it: a batch ends with the frame that filled
// it, a little beyond kWriteBatch, and those few bytes are not worth a send (and a packet)
// of their own. `part` is scratch space for the slices of one write.
Task<Result<void, TransportError>> write_slices_within(
    Transport& t, std::span<const std::span<const std::byte>> slices, SocketProgress& progress,
    uint64_t& sent, const BudgetShare& share, std::vector<std::span<const std::byte>>& part) {
    std::size_t left = 0;
    for (const std::span<const std::byte>& s : slices) left += s.size();
    std::size_t i = 0;
    std::size_t off = 0;  // into slices[i]
    while (i < slices.size()) {
        part.clear();
        std::size_t room = left <= kSendSlice + kSendSlice / 4 ? left : kSendSlice;
        left -= room;
        while (i < slices.size() && room > 0) {
            const std::span<const std::byte> rest = slices[i].subspan(off);
            const std::size_t k = std::min(room, rest.size());
            if (k > 0) part.push_back(rest.first(k));
            room -= k;
            off += k;
            if (off == slices[i].size()) {
                ++i;
                off = 0;
            }
        }
        if (part.empty()) break;
        std::size_t n = 0;
        for (const std::span<const std::byte>& p : part) n += p.size();
        Task<Result<void, TransportError>> w =
            write_judged(t.write_gathered(part), progress, sent, &share);
        if (Result<void, TransportError> r = co_await std::move(w); !r) co_return r;
        sent += n;
    }
    progress.paused(std::chrono::steady_clock::now());
    co_return Result<void, TransportError>();
}

Task<void> write_loop(Rc<H2Conn> conn) {
    H2Conn& c = *conn;
    WriteBatch& out = c.out;
    std::vector<std::span<const std::byte>> part;
    bool failed = false;
    while (!c.dead) {
        out.clear();
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c.session, &data);
            if (n < 0) {
                failed = true;
                c.dead = true;
                break;
            }
            // 0 also when send_body paused the session on a full batch.
            if (n == 0) break;
            out.copy(data, static_cast<std::size_t>(n));
            if (out.size() >= kWriteBatch) break;
        }
        if (c.dead) break;
        if (!out.empty()) {
            c.writing = true;
            auto w = co_await write_slices_within(*c.t, out.slices(), c.progress, c.sent, *c.share,
                                                  part);
            c.writing = false;
            if (!w) {
                c.stalled = w.error().kind == TransportError::Kind::TimedOut;
                failed = true;
                c.dead = true;
                break;
            }
            continue;
        }
        if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
        co_await c.writer_wake.wait();
    }
    // Every byte went out when the session has nothing left and no write failed: the
    // reader closes the connection gently. Otherwise the connection is cut.
    c.finished = !failed && !nghttp2_session_want_write(c.session);
    c.dead = true;
    out.clear();
    if (c.finished) {
        if (c.reads != nullptr) c.reads->cancel();
    } else {
        // The reader may be waiting on the socket: end that wait.
        ::shutdown(c.t->fd(), SHUT_RDWR);
    }
}

void start_requests(Rc<H2Conn>& conn) {
    H2Conn& c = *conn;
    std::vector<Rc<H2Stream>> starting = std::move(c.to_start);
    c.to_start.clear();
    for (Rc<H2Stream>& s : starting) {
        if (s->closed) continue;
        Request req;
        // Copies: the stream keeps its own for the log of a body cut after its head.
        req.method = s->method;
        req.target = s->path;
        req.version = Version::Http2;
        req.headers = std::move(s->headers);
        if (!s->authority.empty() && !req.headers.contains("host")) {
            req.headers.append("host", s->authority);
        }
        // Only a request whose HEADERS ended the stream is known to have no body: the end
        // of a body that came in the same read as the headers says nothing of its length.
        if (s->headers_ended) {
            req.content_length = 0;
        } else if (auto cl = req.headers.get("content-length")) {
            uint64_t v = 0;
            auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
            if (ec == std::errc() && p == cl->data() + cl->size()) req.content_length = v;
        }
        req.peer = c.t->peer();
        req.client_cert_verified = c.t->client_cert_verified();
        req.budget = c.share;
        req.body_charges_itself = &s->body_charged;
        req.body = std::make_unique<H2BodyStream>(conn, s);
        spawn(run_stream(conn, s, std::move(req)));
    }
}

Task<void> wait_for(JoinHandle<void>& h) { (void)co_await h; }

}  // namespace

Task<void> serve_h2(TransportPtr t, std::string initial, SharedHandler handler,
                    ServerOptions options) {
    Rc<H2Conn> conn = make_rc<H2Conn>(std::move(t), std::move(handler), std::move(options));
    H2Conn& c = *conn;

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(cbs, send_body);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows are returned only as handlers read (nghttp2_session_consume).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // The library's own limit on the client's resets counts every RST_STREAM, those of
    // streams already closed too, which an ordinary client may send by the thousand (see
    // on_frame_recv), and it tears the connection down, cutting the streams begun. It is
    // set out of reach (a burst no client exhausts, never refilled, so no arithmetic of
    // the library's can wrap it): count_reset alone judges resets, those that end a stream
    // the node serves, and ends the connection gracefully.
    nghttp2_option_set_stream_reset_rate_limit(opt, std::numeric_limits<uint64_t>::max(), 0);
    const int rv = nghttp2_session_server_new2(&c.session, cbs, &c, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c.options.max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(c.options.max_head_bytes)},
    };
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

    JoinHandle<void> writer = spawn_joinable(write_loop(conn));

    bool ok = true;
    if (!initial.empty()) {
        const ssize_t n = nghttp2_session_mem_recv(
            c.session, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
        ok = n >= 0;
        start_requests(conn);
        c.wake();
    }
    std::vector<std::byte> buf(kReadSize);
    // Whether the session ended on our side (idle, protocol error, GOAWAY exchanged) and
    // what it queued should still reach the peer.
    bool flush = ok;
    bool goaway_sent = false;
    // GOAWAY names the last stream taken, so the client opens no new ones; those taken
    // finish, and the connection ends with the last of them (the session then wants
    // neither to read nor to write). For the stop, and for a client that floods resets.
    const auto go_away = [&](uint32_t code) {
        if (goaway_sent) return;
        goaway_sent = true;
        if (c.dead) return;
        nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(c.session), code, nullptr, 0);
        c.wake();
    };
    CancelScope reads(co_await zendrova_io::detail::CurrentScope{});
    c.reads = &reads;
    while (ok && !c.dead) {
        // The idle time-out is checked whenever a read waits that long: open streams may
        // all end (answered, or reset for stalling) while the read waits.
        Task<Result<Result<std::size_t, TransportError>, TimedOut>> reading =
            timeout(c.options.idle_timeout, c.t->read(buf));
        std::optional<Result<Result<std::size_t, TransportError>, TimedOut>> waited;
        if (goaway_sent) {
            waited = co_await reading.under_scope(&reads);
        } else {
            Task<std::optional<Result<Result<std::size_t, TransportError>, TimedOut>>> w =
                unless_stopped(std::move(reading));
            waited = co_await w.under_scope(&reads);
        }
        // The writer finished: what the client sends now is read by the lingering close.
        if (c.finished || reads.cancelled()) break;
        if (!waited) {
            go_away(NGHTTP2_NO_ERROR);
            continue;
        }
        auto& tr = *waited;
        if (!tr) {
            if (!c.streams.empty()) continue;
            // Idle too long: say goodbye and let the writer send it.
            if (!c.dead) nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
            break;
        }
        Result<std::size_t, TransportError> r = std::move(*tr);
        if (!r || *r == 0 || c.dead) {
            flush = false;
            break;
        }
        const ssize_t n =
            nghttp2_session_mem_recv(c.session, reinterpret_cast<const uint8_t*>(buf.data()), *r);
        if (n < 0) break;  // a protocol error: nghttp2 has queued GOAWAY
        start_requests(conn);
        if (c.reset_flood && !goaway_sent) {
            ZV_LOG_WARN(c.options.log_target,
                        "http/2 client resets streams faster than any ordinary client: "
                        "its connection ends after the streams it began",
                        {{"peer", format_socket_addr(c.t->peer())}, {"resets", c.resets}});
            go_away(NGHTTP2_ENHANCE_YOUR_CALM);
        }
        c.wake();
        if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
    }
    if (flush && !c.dead) {
        c.wake();
        auto waited = co_await timeout(std::chrono::seconds(1), wait_for(writer));
        (void)waited;
    }
    c.dead = true;
    c.wake();
    if (!writer.is_finished()) (void)co_await writer;
    c.reads = nullptr;
    for (auto& [id, s] : c.streams) {
        s->closed = true;
        s->drop_response();
        s->body_ready.notify();
        s->data_wanted.notify();
    }
    c.streams.clear();
    if (c.finished) co_await close_lingering(*c.t, c.options.linger_limit);
}

}  // namespace zendrova_io::http::detail
