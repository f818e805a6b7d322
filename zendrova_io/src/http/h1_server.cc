// The HTTP/1.1 half of the server: one request at a time per connection, pipelined
// requests answered in order, request bodies pulled from the socket as the handler reads.

#include "http/h1_reader.h"
#include "http/response_policy.h"
#include "http/server_internal.h"
#include "zendrova_io/error.h"
#include "zendrova_io/http/status.h"
#include "zendrova_io/runtime/channel.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <sys/socket.h>
#include <variant>
#include <vector>

namespace zendrova_io::http::detail {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Response bodies up to this size go out in the same write as the head.
constexpr std::size_t kCoalesce = 64 * 1024;
// The largest head buffer (a head and a body coalesced with it) that a connection keeps for
// its next answer: enough for the heads of small objects' answers with their bodies.
constexpr std::size_t kKeptHeadBuffer = 8 * 1024;
// The most chunks a streamed response body is read ahead of the socket (its bytes are
// bounded by ServerOptions::read_ahead_bytes, see read_ahead). The read-ahead lets the
// next shard reads of an erasure-coded object (which come in rounds of several stripes)
// run while the current ones are written.
constexpr std::size_t kReadAheadMaxChunks = 64;

std::span<const std::byte> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

IoError body_error(std::string text) {
    return IoError::io_custom(OsErrorKind::Other, std::move(text));
}

// The connection state shared by the serve loop and the request body stream of the
// request in progress.
struct H1Conn {
    H1Conn(TransportPtr transport, std::string initial, const ServerOptions& o)
        : t(std::move(transport)),
          options(o),
          reader(o.max_head_bytes),
          max_buffer(o.max_head_bytes + kReadSize),
          share(connection_share(o)) {
        buf.resize(std::max(kReadSize, initial.size()));
        max_buffer = std::max(max_buffer, buf.size());
        std::memcpy(buf.data(), initial.data(), initial.size());
        end = initial.size();
    }

    TransportPtr t;
    ServerOptions options;
    std::vector<char> buf;
    std::size_t start = 0;
    std::size_t end = 0;
    H1RequestReader reader;
    std::size_t max_buffer;
    // The transport failed or the body was malformed: the connection cannot go on.
    bool broken = false;
    // "100 Continue" is owed before the first body read.
    bool continue_pending = false;
    std::deque<Bytes> pending;  // decoded body chunks not yet handed out
    // The buffer of the last answer's head, kept for the next one (see LentHead).
    std::string head_buffer;
    // The connection's share of the response budget, and whether the answer in progress
    // has a body that charges its own memory to it (Request::body_budget).
    std::shared_ptr<BudgetShare> share;
    bool body_charged = false;
    // The progress rule over every write to the client, and the bytes the socket accepted.
    SocketProgress progress{options, t->fd()};
    uint64_t sent = 0;
    // A write to the client is under way.
    bool writing = false;
    // The request in progress, for the log of a body cut after its head (buffers kept
    // from request to request).
    std::string method;
    std::string path;
    // The client watch dropped the answer in progress: its client took nothing while
    // others waited for response memory (ClientWatch).
    bool stalled = false;

    std::string_view buffered() const { return {buf.data() + start, end - start}; }

    // Writes all of `s`; fails when the client breaks the progress rule (SendProgress).
    Task<Result<void, TransportError>> write(std::string_view s) {
        writing = true;
        Task<Result<void, TransportError>> w = write_within(*t, as_bytes(s), progress, sent);
        Result<void, TransportError> r = co_await std::move(w);
        writing = false;
        co_return r;
    }

    // Reads more bytes after what is buffered (moving or growing the buffer as needed),
    // within `limit` when given. Returns the count (0 at the end of the stream).
    Task<Result<std::size_t, TransportError>> read_more(std::optional<Duration> limit) {
        if (start == end) {
            start = end = 0;
        } else if (end == buf.size()) {
            if (start > 0) {
                std::memmove(buf.data(), buf.data() + start, end - start);
                end -= start;
                start = 0;
            } else if (buf.size() < max_buffer) {
                buf.resize(std::min(buf.size() * 2, max_buffer));
            } else {
                // Nothing the reader needs whole (a head within its limit, a chunk-size
                // line) is this long: a client that sends more is refused.
                co_return unexpected(TransportError{TransportError::Kind::Closed, 0, {}});
            }
        }
        std::span<std::byte> room(reinterpret_cast<std::byte*>(buf.data()) + end, buf.size() - end);
        Result<std::size_t, TransportError> r = std::size_t{0};
        if (limit) {
            auto tr = co_await timeout(*limit, t->read(room));
            if (!tr) co_return unexpected(TransportError{TransportError::Kind::TimedOut, 0, {}});
            r = std::move(*tr);
        } else {
            r = co_await t->read(room);
        }
        if (r) end += *r;
        co_return r;
    }

    // Moves what is buffered through the body decoder; false when the framing is bad.
    bool decode_buffered() {
        auto used = reader.read_body(buffered(), pending);
        if (!used) return false;
        start += *used;
        return true;
    }
};

class H1BodyStream final : public ByteStream {
public:
    explicit H1BodyStream(Rc<H1Conn> c) : c_(std::move(c)) {}

    Task<Result<Bytes, IoError>> read() override {
        H1Conn& c = *c_;
        for (;;) {
            if (!c.pending.empty()) {
                Bytes b = std::move(c.pending.front());
                c.pending.pop_front();
                co_return b;
            }
            // Owed also for an empty body: a client that waits for it before sending
            // nothing reads a final answer in its place as the answer to its next request.
            if (c.continue_pending) {
                c.continue_pending = false;
                auto w = co_await c.write("HTTP/1.1 100 Continue\r\n\r\n");
                if (!w) {
                    c.broken = true;
                    co_return unexpected(body_error(w.error().message()));
                }
            }
            if (c.reader.done()) co_return Bytes();
            if (c.broken) co_return unexpected(body_error("connection failed"));
            if (!c.buffered().empty()) {
                if (!c.decode_buffered()) {
                    c.broken = true;
                    co_return unexpected(body_error("malformed request body"));
                }
                if (!c.pending.empty() || c.reader.done()) continue;
            }
            // A client that stops sending must not hold the handler (and what it holds,
            // such as a key's lock) for as long as it keeps the connection open.
            auto r = co_await c.read_more(c.options.body_timeout);
            if (!r) {
                c.broken = true;
                // A time-out keeps its kind: the client stopped sending, which is its fault.
                co_return unexpected(
                    r.error().kind == TransportError::Kind::TimedOut
                        ? IoError::io_custom(OsErrorKind::TimedOut, "request body timed out")
                        : body_error(r.error().message()));
            }
            if (*r == 0) {
                c.broken = true;
                co_return unexpected(body_error("request body ended early"));
            }
        }
    }

private:
    Rc<H1Conn> c_;
};

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

// A streamed response body between its source and the socket: the chunks read ahead of
// the writer and their byte count (charged to the process's read-ahead), the writer's
// signal that it took a chunk, and whether the socket outruns the source.
struct BodyPipe {
    BodyPipe(BudgetShare& s, bool body_charged, int socket) : share(s), fd(socket) {
        queued.start(&s, !body_charged);
    }
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;

    Channel<Result<Bytes, IoError>> chunks{kReadAheadMaxChunks};
    Channel<std::monostate> taken{1};
    BudgetShare& share;
    int fd;                // the client's socket
    QueuedCharge queued;   // the bytes in `chunks`, or read and dropped at close
    bool reading = false;  // a read of the source is under way
    // The writer took every queued chunk while a read of the source was under way, and
    // has written nothing since: the socket takes bytes faster than the source reads them.
    bool outran = false;
    // The scope of the read under way: a writer that gives up cancels it, so a read that
    // waits (for disks, or for room in the response budget) ends with the answer.
    CancelScope* read_scope = nullptr;

    void add(std::size_t n) { queued.add(n); }
    void remove(std::size_t n) { queued.release(n); }
    void close() {
        chunks.close();
        taken.close();
        if (read_scope != nullptr) read_scope->cancel();
    }
};

// Pulls `body` into the pipe until its end (queued as an empty chunk) or its first error
// (queued too), then closes the chunk queue; `first`, when given, is what the body's
// first read already yielded. Reads beyond kReadAheadLowMark only while the socket has
// room (read_ahead_full), so a client that takes nothing holds about a chunk. Keeps at
// most about `options.read_ahead_bytes` queued, and only one chunk while the process's
// read-ahead is over its budget: the wait is for this response's own writer, which takes
// the chunk or gives up within the send time-out.
// While the socket outruns the source, up to twice `read_ahead_bytes`: a source that
// reads in rounds (an erasure-coded object brings four stripes per round of disk reads)
// hands out a whole round at once, and its next round starts only once that is queued, so
// the queue must hold a round for the next one to run while this one is written.
// Stops early when the writer closed the pipe; a read already under way is finished
// first. Yields true (a value for when_all).
Task<bool> read_ahead(ByteStream& body, BodyPipe& pipe, const ServerOptions& options,
                      std::optional<Result<Bytes, IoError>> first) {
    for (;;) {
        while (read_ahead_full(options, pipe.queued.held(), pipe.outran, pipe.share,
                               [&pipe] { return socket_writable(pipe.fd); })) {
            if (!co_await pipe.taken.recv()) co_return true;
        }
        Result<Bytes, IoError> r = Bytes();
        if (first) {
            r = std::move(*first);
            first.reset();
        } else {
            CancelScope scope(co_await zendrova_io::detail::CurrentScope{});
            Task<Result<Bytes, IoError>> next = body.read();
            pipe.reading = true;
            pipe.read_scope = &scope;
            r = co_await next.under_scope(&scope);
            pipe.read_scope = nullptr;
            pipe.reading = false;
            if (scope.cancelled()) break;
        }
        const bool last = !r || r->empty();
        pipe.add(r ? r->size() : 0);
        if (!co_await pipe.chunks.send(std::move(r)) || last) break;
    }
    pipe.chunks.close();
    co_return true;
}

// Why a write to the client failed, when the server ended it: its client broke the
// progress rule. Empty when the client went away.
std::string_view write_failure(const TransportError& e) {
    return e.kind == TransportError::Kind::TimedOut ? SendProgress::kStalledReason
                                                    : std::string_view();
}

// Writes `head` and the body chunks taken from the pipe, framed by content-length
// (`length`) or by the chunked coding. Chunks up to kCoalesce bytes are gathered with the
// head and with each other while more are already queued; larger ones go out as they
// are. False when the connection must be dropped: a write failed, the body failed, or
// it did not match its length; `why` then says why when the server ended the answer
// (empty when the client went away). Closes the pipe either way, so the reader stops.
Task<bool> write_body(H1Conn& c, BodyPipe& pipe, std::string head, std::optional<uint64_t> length,
                      bool chunked, std::string& why) {
    LengthCheck sent(length);
    std::string out = std::move(head);
    const auto fail = [&pipe] {
        pipe.close();
        return false;
    };
    // Writes `s`; false (with `why`) when the write failed.
    const auto write = [&c, &why](std::string_view s) -> Task<bool> {
        auto w = co_await c.write(s);
        if (!w) why = write_failure(w.error());
        co_return static_cast<bool>(w);
    };
    for (;;) {
        // Before each chunk: the socket outruns the source when it wrote every queued chunk
        // while a read of the source is under way. At any other time the source keeps up
        // (a read under way with chunks still queued) or the socket is the slower side
        // (the reader waits for room).
        pipe.outran = pipe.reading && pipe.chunks.size() == 0;
        std::optional<Result<Bytes, IoError>> next = co_await pipe.chunks.recv();
        // No chunk: the read was cancelled (the client went, or the watch dropped it).
        if (!next) co_return fail();
        if (!*next) {
            why = (*next).error().message();
            co_return fail();
        }
        const Bytes& chunk = **next;
        pipe.remove(chunk.size());
        if (pipe.taken.size() == 0) (void)co_await pipe.taken.send(std::monostate{});
        if (chunk.empty()) break;
        if (!sent.add(chunk.size())) {
            why = kBodyLong;
            co_return fail();
        }
        if (chunked) {
            char hex[20];
            auto [p, ec] = std::to_chars(hex, hex + sizeof(hex), chunk.size(), 16);
            out.append(hex, p);
            out.append("\r\n");
        }
        if (chunk.size() <= kCoalesce) {
            out.append(chunk.as_string_view());
            if (chunked) out.append("\r\n");
            if (out.size() < kCoalesce && pipe.chunks.size() > 0) continue;
            if (!co_await write(out)) co_return fail();
            out.clear();
        } else {
            if (!out.empty() && !co_await write(out)) co_return fail();
            out.clear();
            if (!co_await write(chunk.as_string_view())) co_return fail();
            if (chunked) out.append("\r\n");
        }
    }
    pipe.close();
    if (!sent.complete()) {
        why = kBodyShort;
        co_return false;
    }
    if (chunked) out.append("0\r\n\r\n");
    if (!out.empty() && !co_await write(out)) co_return false;
    co_return true;
}

// The connection's head buffer, lent to one answer and taken back after it unless it grew
// past kKeptHeadBuffer: a keep-alive connection writes its answers' heads (and the short
// bodies that go with them) from one buffer instead of allocating one per answer.
class LentHead {
public:
    explicit LentHead(H1Conn& c) : c_(c), text(std::move(c.head_buffer)) { text.clear(); }
    ~LentHead() {
        if (text.capacity() <= kKeptHeadBuffer) c_.head_buffer = std::move(text);
    }
    LentHead(const LentHead&) = delete;
    LentHead& operator=(const LentHead&) = delete;

private:
    H1Conn& c_;

public:
    std::string text;
};

// Writes the head and body of `resp`. False when the connection must be dropped: the
// transport failed, or a streamed body failed or did not match its length (then the
// client must not see a clean end).
Task<bool> write_response(H1Conn& c, Response resp, bool head_request, bool keep_alive,
                          int version) {
    AnswerPlan plan;
    plan_answer(resp, head_request, plan);
    const std::optional<uint64_t> length = plan.body_length;
    // The head, and after it a body short enough to go out in the same write: one buffer,
    // sized once.
    std::size_t room = 160 + plan.field_bytes + 4 * plan.field_count;
    if (plan.sends_body && length && *length <= kCoalesce) room += *length;

    const bool streamed = resp.body.kind() == Body::Kind::Stream;
    bool chunked = false;
    bool close_delimited = false;
    LentHead lent(c);
    std::string& head = lent.text;
    head.reserve(room);
    head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    head.append(std::to_string(plan.status));
    head.push_back(' ');
    head.append(reason_phrase(plan.status));
    head.append("\r\n");
    for (const auto& [name, value] : resp.headers) {
        if (handler_field_sent(name, value)) append_header(head, name, value);
    }
    if (!plan.has_date) append_header(head, "date", http_date_now());
    if (plan.length_field) {
        append_header(head, "content-length", *plan.length_field);
    } else if (plan.sends_body) {
        if (version == 11) {
            chunked = true;
            append_header(head, "transfer-encoding", "chunked");
        } else {
            close_delimited = true;
        }
    }
    if (!keep_alive || close_delimited) {
        append_header(head, "connection", "close");
    } else if (version == 10) {
        // An HTTP/1.0 client assumes the connection ends with the answer unless told.
        append_header(head, "connection", "keep-alive");
    }
    head.append("\r\n");

    // The answer ends without being sent whole: told once. Without a reason of the
    // server's (nor the client's stalling) its client went away; with one, a body is cut
    // after its head.
    const uint64_t sent_before = c.sent;
    const std::size_t head_bytes = head.size();
    const auto cut = [&](std::string_view why) {
        if (why.empty() && c.stalled) why = SendProgress::kStalledReason;
        if (why.empty()) {
            report_gone(resp.on_client_gone);
            return;
        }
        if (!plan.sends_body) return;
        const uint64_t body_sent =
            std::max<uint64_t>(c.sent - sent_before, head_bytes) - head_bytes;
        report_cut(resp.on_cut, c.method, c.path, plan.status, body_sent, why);
    };
    // Writes `text`, telling `cut` why when the write fails.
    const auto write_or_cut = [&](std::string_view text) -> Task<bool> {
        auto w = co_await c.write(text);
        if (!w) cut(write_failure(w.error()));
        co_return static_cast<bool>(w);
    };
    if (!plan.sends_body) co_return co_await write_or_cut(head);
    if (!streamed) {
        const Bytes& b = resp.body.bytes();
        if (b.size() <= kCoalesce) {
            head.append(b.as_string_view());
            co_return co_await write_or_cut(head);
        }
        if (!co_await write_or_cut(head)) co_return false;
        co_return co_await write_or_cut(b.as_string_view());
    }

    // A short body that its source gives whole in its first chunk goes out with the head
    // in one write, and only then is its end read: no read-ahead pipe, whose two tasks and
    // queues would cost more than such a body.
    ByteStream& body = *resp.body.stream();
    std::optional<Result<Bytes, IoError>> first;
    if (length && *length > 0 && *length <= kCoalesce) {
        Task<Result<Bytes, IoError>> read = body.read();
        first = co_await std::move(read);
        if (*first && (*first)->size() == *length) {
            head.append((*first)->as_string_view());
            first.reset();
            if (!co_await write_or_cut(head)) co_return false;
            Task<Result<Bytes, IoError>> end = body.read();
            const Result<Bytes, IoError> rest = co_await std::move(end);
            if (rest && rest->empty()) co_return true;
            cut(rest ? kBodyLong : std::string_view(rest.error().message()));
            co_return false;
        }
    }

    // A streamed body: the head goes out with the first chunk. The body is read ahead of
    // the socket (see read_ahead), so a body that comes from disk costs the slower of the
    // disk and the socket rather than their sum.
    BodyPipe pipe(*c.share, c.body_charged, c.t->fd());
    std::string why;
    std::vector<Task<bool>> both;
    both.push_back(read_ahead(body, pipe, c.options, std::move(first)));
    both.push_back(write_body(c, pipe, std::move(head), length, chunked, why));
    const std::vector<bool> ok = co_await when_all(std::move(both));
    if (!ok[1]) cut(why);
    co_return ok[1] && !close_delimited;
}

// Runs the handler on `req` and writes its answer. False when the connection must be
// dropped (see write_response); `keep_alive` turns false when it cannot go on after it.
Task<bool> answer(const Rc<H1Conn>& conn, const SharedHandler& handler, Request req,
                  bool head_request, bool& keep_alive, int version) {
    H1Conn& c = *conn;
    Task<Response> handled = (*handler)(std::move(req));
    Response resp = co_await std::move(handled);

    // A body the handler left unread can only be skipped when the client has already
    // sent it; otherwise the connection closes after the answer (and "100 Continue"
    // is never sent for it).
    if (!c.reader.done() && !c.broken && !c.continue_pending) {
        if (!c.decode_buffered()) c.broken = true;
        c.pending.clear();
    }
    const bool body_known_done = c.reader.done() && !c.broken;
    const bool body_in_use = conn.use_count() > 1;  // a stream passed into the response
    if (!body_known_done && !body_in_use) keep_alive = false;
    // Once the stop began, the answer tells the client that no more requests are served.
    if (shutdown_begun()) keep_alive = false;

    Task<bool> written = write_response(c, std::move(resp), head_request, keep_alive, version);
    co_return co_await std::move(written);
}

// The client of a request that changes nothing (a GET or HEAD without a body), watched
// while its handler runs and its answer is written: a client that closes or resets its
// connection ends both at once (its handler and the read of its body are cancelled, which
// frees what they hold or wait for, such as room in the response budget); and while
// anyone waits for response memory (budget_contended), an answer whose client took no
// byte (the socket's acknowledged bytes) within min_send_window_contended while a write
// to it waits is dropped the same way.
struct ClientWatch {
    CancelScope request;  // the handler and the answer run under it
    CancelScope stop;     // ends the watch once the answer is written
    bool gone = false;    // the client closed or reset its connection
};

Task<void> watch_loop(H1Conn& c, ClientWatch& w) {
    const Duration quiet = std::min(c.options.min_send_window, c.options.min_send_window_contended);
    const Duration period = std::max<Duration>(quiet / 4, std::chrono::milliseconds(1));
    std::optional<uint64_t> acked;
    MonoTime quiet_since = std::chrono::steady_clock::now();
    for (;;) {
        auto r = co_await c.read_more(period);
        if (w.stop.cancelled()) co_return;
        // The client sent more (a pipelined request): it is read after this answer.
        if (r && *r > 0) co_return;
        if (!r && r.error().kind == TransportError::Kind::TimedOut) {
            const MonoTime now = std::chrono::steady_clock::now();
            const std::optional<uint64_t> now_acked = socket_bytes_acked(c.t->fd());
            if (!c.writing || !now_acked || now_acked != acked) {
                acked = now_acked;
                quiet_since = now;
                continue;
            }
            if (now - quiet_since >= quiet && budget_contended(*c.share)) {
                c.stalled = true;
                w.request.cancel();
                // Ends a write that waits for the client.
                ::shutdown(c.t->fd(), SHUT_RDWR);
                co_return;
            }
            continue;
        }
        // The end of the stream, or an error: the client closed or reset its connection.
        w.gone = true;
        c.broken = true;
        w.request.cancel();
        co_return;
    }
}

Task<bool> watch_client(H1Conn& c, ClientWatch& w) {
    Task<void> watching = watch_loop(c, w);
    co_await watching.under_scope(&w.stop);
    co_return true;
}

Task<bool> answer_watched(const Rc<H1Conn>& conn, const SharedHandler& handler, Request req,
                          bool head_request, bool& keep_alive, int version, ClientWatch& w) {
    Task<bool> answering = answer(conn, handler, std::move(req), head_request, keep_alive, version);
    const bool ok = co_await answering.under_scope(&w.request);
    w.stop.cancel();
    co_return ok && !w.gone && !conn->stalled;
}

Task<void> refuse(H1Conn& c, const H1Error& e) {
    std::string msg = "HTTP/1.1 " + std::to_string(e.status) + " " +
                      std::string(reason_phrase(e.status)) +
                      "\r\ndate: " + std::string(http_date_now()) +
                      "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
                      std::to_string(e.reason.size()) + "\r\nconnection: close\r\n\r\n" + e.reason;
    if (co_await c.write(msg)) co_await close_lingering(*c.t, c.options.linger_limit);
}

}  // namespace

Task<void> serve_h1(TransportPtr t, std::string initial, SharedHandler handler,
                    ServerOptions options) {
    Rc<H1Conn> conn = make_rc<H1Conn>(std::move(t), std::move(initial), options);
    H1Conn& c = *conn;
    bool first = true;
    for (;;) {
        c.reader.reset();
        c.pending.clear();
        c.continue_pending = false;
        // Wait for the next request: a keep-alive connection may idle, then its head must
        // arrive within the header time-out. The stop ends the wait, and the connection.
        if (c.buffered().empty()) {
            Task<Result<std::size_t, TransportError>> next =
                c.read_more(first ? options.header_timeout : options.idle_timeout);
            std::optional<Result<std::size_t, TransportError>> r =
                co_await unless_stopped(std::move(next));
            if (!r || !*r || **r == 0) co_return;
        }
        first = false;
        // The head's time limit runs from its first bytes; the clock is read only for a head
        // that did not arrive whole with them.
        std::optional<MonoTime> head_deadline;
        for (;;) {
            auto h = c.reader.read_head(c.buffered());
            if (!h) {
                co_await refuse(c, h.error());
                co_return;
            }
            c.start += h->used;
            if (h->complete) break;
            if (!head_deadline) {
                head_deadline = std::chrono::steady_clock::now() + options.header_timeout;
            }
            const auto left = *head_deadline - std::chrono::steady_clock::now();
            if (left <= Duration::zero()) co_return;
            auto r = co_await c.read_more(std::chrono::duration_cast<Duration>(left));
            if (!r || *r == 0) co_return;
        }
        H1Head& head = c.reader.head();

        Request req;
        req.method = std::move(head.method);
        req.target = std::move(head.target);
        req.version = Version::Http11;
        req.headers = std::move(head.headers);
        req.content_length = head.content_length;
        req.peer = c.t->peer();
        req.client_cert_verified = c.t->client_cert_verified();
        c.body_charged = false;
        req.budget = c.share;
        req.body_charges_itself = &c.body_charged;
        const bool head_request = req.method == "HEAD";
        const int version = head.version;
        bool keep_alive = head.keep_alive;
        c.continue_pending = head.expect_continue;
        req.body = std::make_unique<H1BodyStream>(conn);
        c.method.assign(req.method);
        c.path.assign(req.path());
        c.stalled = false;
        // Only a request that changes nothing is watched (and cancelled when its client
        // goes): a write's handler fails its body read at once then, and finishes (or
        // undoes) what it started. Nor one whose client already sent more: it is there.
        const bool watched = (head_request || req.method == "GET") && c.reader.done() &&
                             !c.continue_pending && c.buffered().empty();

        std::optional<RequestInFlight> busy;
        busy.emplace();
        bool ok = false;
        if (watched) {
            ClientWatch watch;
            std::vector<Task<bool>> both;
            both.push_back(answer_watched(conn, handler, std::move(req), head_request, keep_alive,
                                          version, watch));
            both.push_back(watch_client(c, watch));
            ok = (co_await when_all(std::move(both)))[0];
        } else {
            Task<bool> answering =
                answer(conn, handler, std::move(req), head_request, keep_alive, version);
            ok = co_await std::move(answering);
        }
        busy.reset();
        if (!ok) co_return;  // dropping the transport closes the socket without a clean end
        // A stop that began after the answer's head went out closes the connection too.
        if (shutdown_begun()) keep_alive = false;
        if (!c.reader.done() || c.broken) {
            c.pending.clear();
            if (!c.broken && c.decode_buffered() && c.reader.done()) {
                c.pending.clear();
            } else {
                keep_alive = false;
            }
        }
        if (!keep_alive) {
            // The client may still be sending (the rest of a body left unread, its next
            // request): closing at once would reset the connection, and it could lose the
            // answer it has not read yet.
            if (!c.broken) co_await close_lingering(*c.t, c.options.linger_limit);
            co_return;
        }
    }
}

std::string_view reason_phrase(int status) {
    const std::string_view phrase = http::reason_phrase(status);
    return phrase.empty() ? std::string_view("Unknown") : phrase;
}

}  // namespace zendrova_io::http::detail
