// The HTTP/2 client: one nghttp2 client session per connection, driven by three tasks
// (reader, writer, pinger) on the runtime thread, and one record per stream that the
// calling task and the reply body stream wait on; and, while the peer is held
// unresponsive, one probe task that dials it until it answers.
//
// Ownership: the connection owns its session and transport; its tasks hold it through Rc
// and end when it fails (its cancel scope). Open streams are held by the connection's map
// until nghttp2 closes them; a stream holds its connection, so a reply body kept by a
// caller keeps the connection object alive (not open) until it is dropped. The client's
// state (PeerState) is held by its handles' Impl, by the calls in flight and by the probe;
// the last handle and call gone, the Impl cancels the probe and closes the connection.

#include "http/client_signal.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

namespace zendrova_io::http {

namespace {

using detail::Signal;

// The smallest stream window applied: one DATA frame of the default size.
constexpr uint32_t kMinStreamWindow = 16 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// A refused call (never processed by the peer) is sent again at most this many times.
constexpr int kMaxReplays = 3;

uint32_t stream_window_of(const ClientOptions& o) {
    return std::clamp<uint32_t>(o.stream_window, kMinStreamWindow, NGHTTP2_MAX_WINDOW_SIZE);
}

std::string ms_text(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

ClientError transport_error(const TransportError& e) {
    return ClientError::from_transport(ClientError::Kind::Transport, e);
}

// The peer ended the connection (an end of stream where more was due): it went away,
// and the call reached no one, as a reset connection does.
ClientError closed_by_peer() {
    ClientError e{ClientError::Kind::Transport, "connection closed by peer"};
    e.os_errno = ECONNABORTED;
    return e;
}

ClientError lib_error(int rv) {
    return ClientError{ClientError::Kind::Protocol, nghttp2_strerror(rv)};
}

// Whether the peer answers, as far as the client knows; shared by the client and its
// connections (a connection whose PING went unanswered holds the peer unresponsive).
struct Liveness {
    explicit Liveness(std::string a) : authority(std::move(a)) {}
    std::string authority;
    // Set while the peer is held unresponsive: the failure that showed it silent (the
    // latest probe's, once one has failed).
    std::optional<ClientError> down;
    bool probing = false;  // a probe task runs
    // Starts the probe (a no-op while one runs); set by the client while a handle lives.
    // Whoever finds the peer silent starts it, a connection's pinger as much as a call, so
    // the peer is found again on the probe's schedule whether or not calls come meanwhile.
    std::function<void()> start_probe;
};

// Holds the peer unresponsive because of `cause` and starts the probe that looks for it;
// logs only the change.
void mark_down(Liveness& l, const ClientError& cause) {
    if (!l.down) {
        ZV_LOG_WARN("zendrova_io::http",
                    "http2 peer not answering, its calls fail at once until it answers again",
                    {{"peer", l.authority}, {"cause", cause.message()}});
    }
    l.down = cause;
    if (l.start_probe) l.start_probe();
}

// The failure of a call made while the peer is held unresponsive.
ClientError unresponsive(const ClientError& cause) {
    ClientError e{ClientError::Kind::PeerUnresponsive, cause.message()};
    e.os_errno = cause.os_errno;
    return e;
}

// A queue of calls waiting for a connection or a stream slot. Waking removes the waiter
// from the queue, so each wake reaches a different waiter.
struct Waiters {
    struct Node {
        Signal signal;
        bool queued = false;
        std::list<Node*>::iterator it;
    };
    std::list<Node*> list;

    void push(Node& n, bool front) {
        n.it = front ? list.insert(list.begin(), &n) : list.insert(list.end(), &n);
        n.queued = true;
    }
    void remove(Node& n) {
        if (!n.queued) return;
        list.erase(n.it);
        n.queued = false;
    }
    void wake_one() {
        if (list.empty()) return;
        Node* n = list.front();
        remove(*n);
        n->signal.notify();
    }
    void wake_all() {
        while (!list.empty()) wake_one();
    }
};

// Takes a waiter out of the queue when its wait ends any way (cancellation included).
struct WaitGuard {
    Waiters& w;
    Waiters::Node& n;
    ~WaitGuard() { w.remove(n); }
};

struct H2Conn;

struct H2Stream {
    H2Stream(Rc<H2Conn> c, CancelScope* conn_scope) : conn(std::move(c)), body_scope(conn_scope) {}

    Rc<H2Conn> conn;
    int32_t id = -1;

    // Request body.
    Body::Kind body_kind = Body::Kind::Empty;
    Bytes full_body;
    std::size_t full_offset = 0;
    ByteStreamPtr body_stream;
    std::optional<uint64_t> body_length;
    uint64_t body_sent = 0;
    Bytes pending;  // pulled from body_stream, not yet framed
    bool body_eof = false;
    bool pulling = false;
    bool pulled_any = false;
    std::optional<ClientError> body_error;
    CancelScope body_scope;  // cancels a pull in flight when the stream ends

    // Reply.
    int status = 0;
    HeaderMap headers;
    uint32_t header_bytes = 0;
    bool head_ready = false;
    std::deque<Bytes> chunks;
    std::size_t unconsumed = 0;  // bytes in `chunks`, not yet returned to the stream's window
    bool ended = false;          // END_STREAM received
    bool closed = false;         // closed in the session (or the connection is gone)
    bool refused = false;        // closed unprocessed: may be sent again
    bool abandoned = false;      // nobody reads the reply any more
    std::optional<ClientError> error;
    Signal signal;  // wakes the caller: head, data, end, error

    void set_error(ClientError e) {
        if (!error) error = std::move(e);
        signal.notify();
    }
};

struct H2Conn {
    H2Conn(Rc<Waiters> w, Rc<Liveness> l, TransportPtr t, ClientOptions o)
        : waiters(std::move(w)), live(std::move(l)), transport(std::move(t)), options(o) {}
    ~H2Conn() {
        if (session != nullptr) nghttp2_session_del(session);
    }

    Rc<Waiters> waiters;
    Rc<Liveness> live;
    TransportPtr transport;
    ClientOptions options;
    nghttp2_session* session = nullptr;
    std::unordered_map<int32_t, Rc<H2Stream>> streams;
    CancelScope scope;  // the connection's own tasks
    Signal write_signal;
    Signal settings_signal;
    bool got_settings = false;
    MonoTime last_read{};   // when bytes last came in
    bool draining = false;  // GOAWAY received or sent: no new streams
    bool closing = false;   // close once the session has nothing left to do
    bool dead = false;
    std::optional<ClientError> error;

    bool usable() const { return !dead && !draining && !closing && got_settings; }
    bool has_slot() const {
        return usable() && streams.size() < nghttp2_session_get_remote_settings(
                                                session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    }
    void kick() { write_signal.notify(); }
};

// Lets go of what a stream that will send nothing more holds of its request body (a
// streamed body's source learns that nobody reads it), unless the request may still go
// out again on another connection. A pull in flight still uses the source: it lets go of
// it itself once it returns.
void release_body(H2Stream& st) {
    if (st.refused) return;
    st.full_body = Bytes();
    st.pending = Bytes();
    if (!st.pulling) st.body_stream.reset();
}

// Fails the connection and every stream on it: their calls fail at once with `e`, their
// pulls are cancelled and their request bodies released. The caller holds `c`.
void fail(const Rc<H2Conn>& c, ClientError e) {
    if (c->dead) return;
    c->dead = true;
    c->error = e;
    auto streams = std::move(c->streams);
    c->streams.clear();
    for (auto& [id, st] : streams) {
        st->closed = true;
        st->body_scope.cancel();
        release_body(*st);
        if (!st->ended) st->set_error(e);
        st->signal.notify();
    }
    c->scope.cancel();
    // A connection that fails before the peer's SETTINGS came fails its dial at once.
    c->settings_signal.notify();
    // Make the peer see the end now, not when the last reply body is dropped.
    if (c->transport) ::shutdown(c->transport->fd(), SHUT_RDWR);
    c->waiters->wake_all();
}

// Asks for a graceful end: GOAWAY, then the socket once it is written.
void begin_close(const Rc<H2Conn>& c) {
    if (c->dead || c->closing) return;
    c->closing = true;
    if (c->session != nullptr) nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
    c->kick();
    c->waiters->wake_all();
}

// Gives up on a stream whose caller is gone: returns its buffered stream window and resets
// it with CANCEL unless it is already closed.
void abandon(H2Stream& st) {
    if (st.abandoned) return;
    st.abandoned = true;
    H2Conn& c = *st.conn;
    st.body_scope.cancel();
    if (c.dead || c.session == nullptr) return;
    if (st.unconsumed > 0) {
        nghttp2_session_consume_stream(c.session, st.id, st.unconsumed);
        st.unconsumed = 0;
    }
    st.chunks.clear();
    if (!st.closed) {
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    }
    c.kick();
}

H2Stream* stream_of(nghttp2_session* s, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

// ---- nghttp2 callbacks (run inside mem_recv / mem_send on the connection's tasks) ----

int on_header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = stream_of(s, frame->hd.stream_id);
    if (st == nullptr || st->head_ready) return 0;  // trailers are not kept
    auto* c = static_cast<H2Conn*>(user);
    st->header_bytes += static_cast<uint32_t>(namelen + valuelen + 32);
    if (st->header_bytes > c->options.max_header_bytes) {
        st->set_error(ClientError{ClientError::Kind::HeadersTooLarge, {}});
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
        int status = 0;
        std::from_chars(v.data(), v.data() + v.size(), status);
        st->status = status;
    } else if (!n.empty() && n.front() != ':') {
        st->headers.append(n, v);
    }
    return 0;
}

int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA: {
            H2Stream* st = stream_of(s, frame->hd.stream_id);
            if (st == nullptr) return 0;
            if (frame->hd.type == NGHTTP2_HEADERS && !st->head_ready) {
                if (st->status >= 100 && st->status < 200) {
                    // An interim head: the final one follows.
                    st->status = 0;
                    st->headers = HeaderMap();
                    st->header_bytes = 0;
                    return 0;
                }
                st->head_ready = true;
            }
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
            st->signal.notify();
            return 0;
        }
        case NGHTTP2_SETTINGS:
            if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
                c->got_settings = true;
                c->settings_signal.notify();
                c->waiters->wake_all();  // the stream limit may have grown
            }
            return 0;
        case NGHTTP2_GOAWAY:
            c->draining = true;
            c->waiters->wake_all();
            if (c->streams.empty()) {
                c->closing = true;
                c->kick();
            }
            return 0;
        default:
            return 0;
    }
}

// The connection's window is returned as bytes arrive, each stream's only as its caller
// reads them (or once nobody will): see start_conn.
int on_data_chunk(nghttp2_session* s, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                  void*) {
    nghttp2_session_consume_connection(s, len);
    H2Stream* st = stream_of(s, stream_id);
    if (st == nullptr || st->abandoned) {
        nghttp2_session_consume_stream(s, stream_id, len);
        return 0;
    }
    st->chunks.push_back(Bytes::copy_from(std::span<const uint8_t>(data, len)));
    st->unconsumed += len;
    st->signal.notify();
    return 0;
}

int on_stream_close(nghttp2_session* s, int32_t stream_id, uint32_t code, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    H2Stream* st = stream_of(s, stream_id);
    if (st == nullptr) return 0;
    st->closed = true;
    st->body_scope.cancel();
    if (!st->ended) {
        if (st->body_error) {
            st->set_error(*st->body_error);
        } else if (code == NGHTTP2_REFUSED_STREAM && !st->head_ready) {
            st->refused = true;
            st->set_error(ClientError{ClientError::Kind::GoAway, {}});
        } else {
            st->set_error(
                ClientError{ClientError::Kind::StreamReset, nghttp2_http2_strerror(code), code});
        }
    }
    st->signal.notify();
    // Erasing drops the map's hold; the caller's frame or reply body keeps the record.
    if (auto it = c->streams.find(stream_id); it != c->streams.end()) {
        Rc<H2Stream> keep = std::move(it->second);
        c->streams.erase(it);
    }
    c->waiters->wake_one();
    if (c->draining && c->streams.empty()) {
        c->closing = true;
        c->kick();
    }
    return 0;
}

int on_frame_not_send(nghttp2_session* s, const nghttp2_frame* frame, int code, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = stream_of(s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    // A request head the session never sent reached nobody: it may go out again.
    st->refused =
        code == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED || code == NGHTTP2_ERR_STREAM_CLOSING;
    st->set_error(st->refused ? ClientError{ClientError::Kind::GoAway, {}} : lib_error(code));
    return 0;
}

Task<void> pull_body(Rc<H2Conn> c, Rc<H2Stream> st);

ssize_t read_request_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    if (st->body_kind == Body::Kind::Full) {
        const std::size_t n = std::min(length, st->full_body.size() - st->full_offset);
        std::memcpy(buf, st->full_body.data() + st->full_offset, n);
        st->full_offset += n;
        if (st->full_offset == st->full_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (st->body_error) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!st->pending.empty()) {
        const std::size_t n = std::min(length, st->pending.size());
        std::memcpy(buf, st->pending.data(), n);
        st->pending = st->pending.slice(n, st->pending.size() - n);
        return static_cast<ssize_t>(n);
    }
    if (st->body_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    // Nothing in hand: pull the next chunk and come back when it is here. Only one chunk
    // is ever held, so the caller's stream is read no faster than the window opens.
    if (!st->pulling) {
        st->pulling = true;
        spawn(pull_body(st->conn, Rc<H2Stream>(st->conn->streams.at(st->id))));
    }
    return NGHTTP2_ERR_DEFERRED;
}

Task<void> pull_body(Rc<H2Conn> c, Rc<H2Stream> st) {
    auto read = st->body_stream->read();
    auto chunk = co_await read.under_scope(&st->body_scope);
    st->pulling = false;
    if (st->closed || c->dead) {
        release_body(*st);
        co_return;
    }
    if (!chunk) {
        st->body_error = ClientError{ClientError::Kind::RequestBody, chunk.error().message()};
    } else if (chunk->empty()) {
        st->body_eof = true;
        if (st->body_length && st->body_sent != *st->body_length) {
            st->body_error = ClientError{ClientError::Kind::RequestBody,
                                         "stream ended after " + std::to_string(st->body_sent) +
                                             " of " + std::to_string(*st->body_length) + " bytes"};
        }
    } else {
        st->pulled_any = true;
        st->body_sent += chunk->size();
        if (st->body_length && st->body_sent > *st->body_length) {
            st->body_error =
                ClientError{ClientError::Kind::RequestBody,
                            "stream longer than its length " + std::to_string(*st->body_length)};
        } else {
            st->pending = std::move(*chunk);
        }
    }
    nghttp2_session_resume_data(c->session, st->id);
    c->kick();
}

// ---- connection tasks ----

Task<void> under_conn_scope(Rc<H2Conn> c, Task<void> t) { co_await t.under_scope(&c->scope); }

// Breaks the connection's reference cycle with its open streams (each holds the
// connection) when the runtime destroys the reader's frame while the connection is still
// open, so that a runtime torn down under open streams frees them.
struct StreamsRelease {
    Rc<H2Conn> c;
    ~StreamsRelease() {
        if (!c->dead) c->streams.clear();
    }
};

Task<void> reader_loop(Rc<H2Conn> c) {
    StreamsRelease release{c};
    std::vector<std::byte> buf(kReadBuffer);
    while (!c->dead) {
        auto n = co_await c->transport->read(buf);
        if (c->dead) break;
        if (!n) {
            fail(c, transport_error(n.error()));
            break;
        }
        c->last_read = std::chrono::steady_clock::now();
        if (*n == 0) {
            // Our own graceful end is done once nothing is open; any call still open (or
            // the handshake, on a new connection) was cut by a peer that went away.
            fail(c, c->closing && c->streams.empty()
                        ? ClientError{ClientError::Kind::ClientClosed, {}}
                        : closed_by_peer());
            break;
        }
        const ssize_t rv =
            nghttp2_session_mem_recv(c->session, reinterpret_cast<const uint8_t*>(buf.data()), *n);
        if (rv < 0) {
            fail(c, lib_error(static_cast<int>(rv)));
            break;
        }
        c->kick();
    }
}

Task<void> writer_loop(Rc<H2Conn> c) {
    std::vector<std::byte> out;
    while (!c->dead) {
        out.clear();
        while (out.size() < kWriteBatch) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c->session, &data);
            if (n < 0) {
                fail(c, lib_error(static_cast<int>(n)));
                co_return;
            }
            if (n == 0) break;
            const auto* b = reinterpret_cast<const std::byte*>(data);
            out.insert(out.end(), b, b + n);
        }
        if (!out.empty()) {
            auto w = co_await c->transport->write_all(out);
            if (!w && !c->dead) fail(c, transport_error(w.error()));
            continue;
        }
        if (c->closing && (c->streams.empty() || !nghttp2_session_want_write(c->session))) {
            // Everything, the GOAWAY included, is written.
            (void)co_await c->transport->shutdown();
            fail(c, ClientError{ClientError::Kind::ClientClosed, {}});
            co_return;
        }
        if (!co_await c->write_signal.wait()) break;
    }
}

// Keeps the peer's liveness known. A PING goes out every `ping_interval`; any bytes that
// come in prove the peer alive (an acknowledgement may queue behind a window of reply
// data, and a peer busy with a large body answers between its frames). When none came
// within `ping_timeout` of the oldest PING sent since bytes last did, or within
// `ping_timeout_in_flight` while calls are open on the connection (a live peer busy with
// them that got no CPU for a few seconds answers meanwhile, and failing them would fail
// requests it is about to serve), the peer is held unresponsive and the connection fails
// with every call on it. A wake-up that came late by half `ping_timeout` or more (this
// thread stalled, or the process was stopped) proves nothing about the peer: the wait
// starts over with a fresh PING.
Task<void> pinger_loop(Rc<H2Conn> c) {
    const Duration interval = c->options.ping_interval;
    const Duration deadline = c->options.ping_timeout;
    const Duration in_flight_deadline = std::max(deadline, c->options.ping_timeout_in_flight);
    uint64_t seq = 0;
    std::optional<MonoTime> unanswered;  // the oldest PING not yet followed by bytes
    MonoTime next_ping = std::chrono::steady_clock::now();
    MonoTime planned = next_ping;
    while (!c->dead) {
        const MonoTime now = std::chrono::steady_clock::now();
        if (unanswered && c->last_read >= *unanswered) unanswered.reset();
        if (now - planned >= deadline / 2) {
            unanswered.reset();
            next_ping = now;
        }
        const Duration limit = c->streams.empty() ? deadline : in_flight_deadline;
        if (unanswered && now - *unanswered >= limit) {
            ClientError e{ClientError::Kind::PeerTimedOut,
                          "no answer to a ping within " + ms_text(limit)};
            mark_down(*c->live, e);
            fail(c, std::move(e));
            break;
        }
        if (now >= next_ping) {
            ++seq;
            uint8_t opaque[8];
            std::memcpy(opaque, &seq, sizeof(opaque));
            nghttp2_submit_ping(c->session, NGHTTP2_FLAG_NONE, opaque);
            c->kick();
            if (!unanswered) unanswered = now;
            next_ping = now + interval;
        }
        planned = unanswered ? std::min(next_ping, *unanswered + limit) : next_ping;
        co_await sleep_until(planned);
    }
}

nghttp2_session_callbacks* callbacks() {
    static nghttp2_session_callbacks* cbs = [] {
        nghttp2_session_callbacks* p = nullptr;
        nghttp2_session_callbacks_new(&p);
        nghttp2_session_callbacks_set_on_header_callback(p, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(p, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(p, on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(p, on_stream_close);
        nghttp2_session_callbacks_set_on_frame_not_send_callback(p, on_frame_not_send);
        return p;
    }();
    return cbs;
}

// Starts the session on a dialed transport and waits for the peer's SETTINGS.
Task<Result<Rc<H2Conn>, ClientError>> start_conn(Rc<Waiters> waiters, Rc<Liveness> live,
                                                 TransportPtr t, ClientOptions options) {
    Rc<H2Conn> c = make_rc<H2Conn>(std::move(waiters), std::move(live), std::move(t), options);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // A stream's window is returned only as its caller reads the reply body, so a caller
    // that reads slowly holds its peer back. The connection's is returned as bytes arrive:
    // were it returned on reads too, the bytes that callers have not read yet would close it
    // for every stream, and callers that read several streams in step (a GET takes one unit
    // of every shard stream a round) would wait on each other for good, each for a stream
    // the bytes parked in the others' keep empty. What a connection buffers is bounded by
    // its open streams' windows, each the stream window announced below: a stream never
    // holds more of its reply unread than that, whatever the connection's window lets in.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_client_new2(&c->session, callbacks(), c.get(), opt);
    nghttp2_option_del(opt);
    if (rv != 0) co_return unexpected(lib_error(rv));

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window_of(options)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options.max_header_bytes},
    };
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

    spawn(under_conn_scope(c, reader_loop(c)));
    spawn(under_conn_scope(c, writer_loop(c)));
    while (!c->got_settings && !c->dead) {
        if (!co_await c->settings_signal.wait()) {
            fail(c, ClientError{ClientError::Kind::Cancelled, {}});
            co_return unexpected(ClientError{ClientError::Kind::Cancelled, {}});
        }
    }
    if (c->dead) {
        ClientError e{ClientError::Kind::Connect, c->error->message()};
        e.os_errno = c->error->os_errno;
        co_return unexpected(std::move(e));
    }
    spawn(under_conn_scope(c, pinger_loop(c)));
    co_return c;
}

// What a client's handles, its calls in flight and its probe share.
struct PeerState {
    PeerState(Dialer d, std::string a, std::string s, ClientOptions o)
        : dialer(std::move(d)),
          authority(std::move(a)),
          scheme(std::move(s)),
          options(o),
          waiters(make_rc<Waiters>()),
          live(make_rc<Liveness>(authority)) {}

    Dialer dialer;
    std::string authority;
    std::string scheme;
    ClientOptions options;
    Rc<Waiters> waiters;
    Rc<Liveness> live;
    Rc<H2Conn> conn;
    bool connecting = false;
    uint64_t connect_gen = 0;
    std::optional<ClientError> last_connect_error;
    bool stopped = false;     // every handle and call is gone: no probe starts
    CancelScope probe_scope;  // the probe runs under it
};

// Starts the probe of a peer held unresponsive, unless one runs or the client is gone.
void start_probe(const Rc<PeerState>& p);

}  // namespace

// Held by the handles and by the calls in flight.
struct H2Client::Impl {
    Impl(Dialer d, std::string a, std::string s, ClientOptions o)
        : peer(make_rc<PeerState>(std::move(d), std::move(a), std::move(s), o)) {
        // Holds the state until ~Impl breaks the cycle.
        peer->live->start_probe = [p = peer] { start_probe(p); };
    }
    ~Impl() {
        peer->live->start_probe = nullptr;
        peer->stopped = true;
        peer->probe_scope.cancel();
        if (peer->conn) begin_close(peer->conn);
    }

    Rc<PeerState> peer;
};

namespace {

Task<Result<Rc<H2Conn>, ClientError>> dial_and_start(PeerState* p) {
    auto t = co_await p->dialer();
    if (!t) {
        co_return unexpected(ClientError::from_transport(ClientError::Kind::Connect, t.error()));
    }
    TransportPtr transport = std::move(*t);
    if (p->scheme == "https" && transport->alpn() != "h2") {
        co_return unexpected(
            ClientError{ClientError::Kind::Connect,
                        "peer did not negotiate h2 (alpn \"" + transport->alpn() + "\")"});
    }
    auto starting = start_conn(p->waiters, p->live, std::move(transport), p->options);
    co_return co_await std::move(starting);
}

// A dial bounded by the connect time-out.
Task<Result<Rc<H2Conn>, ClientError>> dial_within(PeerState* p) {
    auto dialing = dial_and_start(p);
    auto r = co_await timeout(p->options.connect_timeout, std::move(dialing));
    if (!r) co_return unexpected(ClientError{ClientError::Kind::ConnectTimedOut, {}});
    co_return std::move(*r);
}

// While the peer is held unresponsive: dials it every `reprobe_interval` until a
// connection comes up (the peer answered with its SETTINGS), which then serves the calls.
Task<void> probe_loop(Rc<PeerState> p) {
    while (!p->stopped && p->live->down) {
        co_await sleep(p->options.reprobe_interval);
        if (p->stopped || !p->live->down) break;
        auto dialing = dial_within(p.get());
        Result<Rc<H2Conn>, ClientError> r = co_await std::move(dialing);
        if (p->stopped) {
            if (r) begin_close(*r);
            break;
        }
        if (!r) {
            mark_down(*p->live, r.error());
            continue;
        }
        if (p->conn) begin_close(p->conn);
        p->conn = std::move(*r);
        p->live->down.reset();
        ZV_LOG_INFO("zendrova_io::http", "http2 peer answers again", {{"peer", p->authority}});
        p->waiters->wake_all();
    }
    p->live->probing = false;
}

Task<void> under_probe_scope(Rc<PeerState> p, Task<void> t) {
    co_await t.under_scope(&p->probe_scope);
}

void start_probe(const Rc<PeerState>& p) {
    if (p->live->probing || p->stopped) return;
    p->live->probing = true;
    spawn(under_probe_scope(p, probe_loop(p)));
}

// The current connection, dialed when there is none; one dial at a time, the others
// wait for its outcome. Fails at once while the peer is held unresponsive.
Task<Result<Rc<H2Conn>, ClientError>> acquire(Rc<PeerState> impl) {
    for (;;) {
        if (impl->live->down) {
            start_probe(impl);
            co_return unexpected(unresponsive(*impl->live->down));
        }
        if (impl->conn && impl->conn->usable()) co_return impl->conn;
        if (impl->connecting) {
            const uint64_t gen = impl->connect_gen;
            Waiters::Node node;
            WaitGuard guard{*impl->waiters, node};
            impl->waiters->push(node, false);
            if (!co_await node.signal.wait()) {
                impl->waiters->wake_one();  // a wake it may have taken goes on
                co_return unexpected(ClientError{ClientError::Kind::Cancelled, {}});
            }
            if (impl->connect_gen != gen && impl->last_connect_error &&
                impl->last_connect_error->kind != ClientError::Kind::Cancelled) {
                co_return unexpected(*impl->last_connect_error);
            }
            continue;
        }
        // A draining connection finishes its own streams and closes by itself.
        impl->conn = Rc<H2Conn>();
        impl->connecting = true;
        auto dialing = dial_within(impl.get());
        Result<Rc<H2Conn>, ClientError> out = co_await std::move(dialing);
        impl->connecting = false;
        ++impl->connect_gen;
        if (out) {
            // A probe that raced this dial may have put its own connection in place.
            if (impl->conn) begin_close(impl->conn);
            impl->conn = *out;
            impl->last_connect_error.reset();
            impl->live->down.reset();
        } else {
            impl->last_connect_error = out.error();
            // A peer that let the dial time out is silent, not gone: hold it so.
            if (out.error().os_kind() == OsErrorKind::TimedOut) {
                mark_down(*impl->live, out.error());
                start_probe(impl);
            }
        }
        impl->waiters->wake_all();
        co_return out;
    }
}

bool is_connection_header(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "host" || name == "te" ||
           name == "content-length";
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Abandons the stream unless the reply was handed to the caller.
struct StreamGuard {
    Rc<H2Stream> st;
    bool handed_off = false;
    ~StreamGuard() {
        if (!handed_off && st) abandon(*st);
    }
};

class H2Body final : public ByteStream {
public:
    explicit H2Body(Rc<H2Stream> st) : st_(std::move(st)) {}
    ~H2Body() override {
        if (!(st_->ended && st_->chunks.empty())) abandon(*st_);
    }

    Task<Result<Bytes, IoError>> read() override {
        for (;;) {
            H2Stream& st = *st_;
            if (!st.chunks.empty()) {
                Bytes b = std::move(st.chunks.front());
                st.chunks.pop_front();
                st.unconsumed -= b.size();
                H2Conn& c = *st.conn;
                if (!c.dead) {
                    nghttp2_session_consume_stream(c.session, st.id, b.size());
                    c.kick();
                }
                co_return b;
            }
            if (st.ended) co_return Bytes();
            // Failures of the exchange with the server, not of anything it did.
            if (st.error)
                co_return unexpected(IoError::io_peer(st.error->os_kind(), st.error->message()));
            if (!co_await st.signal.wait()) {
                ClientError cancelled{ClientError::Kind::Cancelled, {}};
                co_return unexpected(IoError::io_peer(cancelled.os_kind(), cancelled.message()));
            }
        }
    }

private:
    Rc<H2Stream> st_;
};

// `owner` keeps the client open while the call runs.
Task<Result<ClientResponse, ClientError>> h2_send(Rc<H2Client::Impl> owner, ClientRequest req) {
    Rc<PeerState> impl = owner->peer;
    // The head, built once: pseudo-headers first, then the caller's fields.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":method", req.method);
    fields.emplace_back(":scheme", impl->scheme);
    fields.emplace_back(":authority", impl->authority);
    fields.emplace_back(":path", req.target);
    for (const auto& [name, value] : req.headers) {
        if (!is_connection_header(name)) fields.emplace_back(name, value);
    }
    if (const auto len = req.body.length(); req.body.kind() != Body::Kind::Empty && len) {
        fields.emplace_back("content-length", std::to_string(*len));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [n, v] : fields) nva.push_back(make_nv(n, v));

    int replays = 0;
    bool requeue_front = false;
    for (;;) {
        auto acquiring = acquire(impl);
        auto acquired = co_await std::move(acquiring);
        if (!acquired) co_return unexpected(std::move(acquired).error());
        Rc<H2Conn> c = std::move(*acquired);
        // A new call lines up behind calls already waiting, so a steady stream of new
        // calls cannot starve them.
        const bool others_waiting = !requeue_front && !impl->waiters->list.empty();
        if (!c->has_slot() || others_waiting) {
            Waiters::Node node;
            WaitGuard guard{*impl->waiters, node};
            // Woken once already: it keeps its place at the head of the queue.
            impl->waiters->push(node, requeue_front);
            requeue_front = true;
            if (!co_await node.signal.wait()) {
                impl->waiters->wake_one();  // a freed slot it may have taken goes on
                co_return unexpected(ClientError{ClientError::Kind::Cancelled, {}});
            }
            continue;
        }

        Rc<H2Stream> st = make_rc<H2Stream>(c, &c->scope);
        st->body_kind = req.body.kind();
        st->body_length = req.body.length();
        if (st->body_kind == Body::Kind::Full) st->full_body = req.body.bytes();
        if (st->body_kind == Body::Kind::Stream) st->body_stream = std::move(req.body.stream());
        nghttp2_data_provider provider{};
        provider.source.ptr = st.get();
        provider.read_callback = read_request_body;
        const bool has_body = st->body_kind == Body::Kind::Stream ||
                              (st->body_kind == Body::Kind::Full && !st->full_body.empty());
        const int32_t id = nghttp2_submit_request(c->session, nullptr, nva.data(), nva.size(),
                                                  has_body ? &provider : nullptr, st.get());
        if (id < 0) co_return unexpected(lib_error(id));
        st->id = id;
        c->streams.emplace(id, st);
        c->kick();

        StreamGuard guard{st};
        while (!st->head_ready && !st->error) {
            if (!co_await st->signal.wait()) {
                co_return unexpected(ClientError{ClientError::Kind::Cancelled, {}});
            }
        }
        if (!st->head_ready) {
            const bool replayable =
                st->refused && !st->pulling && !st->pulled_any && replays < kMaxReplays;
            if (!replayable) co_return unexpected(*st->error);
            ++replays;
            guard.handed_off = true;
            if (st->body_kind == Body::Kind::Stream) {
                req.body = Body::stream(std::move(st->body_stream), st->body_length);
            }
            continue;
        }
        ClientResponse resp;
        resp.status = st->status;
        resp.headers = std::move(st->headers);
        // A HEAD reply (and 204/304) states a length but carries no body.
        const bool bodiless = req.method == "HEAD" || resp.status == 204 || resp.status == 304;
        if (auto cl = resp.headers.get("content-length"); cl && !bodiless) {
            uint64_t n = 0;
            const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
            if (ec == std::errc() && p == cl->data() + cl->size()) resp.content_length = n;
        }
        guard.handed_off = true;
        resp.body = std::make_unique<H2Body>(std::move(st));
        co_return resp;
    }
}

}  // namespace

H2Client::H2Client(Dialer dialer, std::string authority, std::string scheme, ClientOptions options)
    : impl_(make_rc<Impl>(std::move(dialer), std::move(authority), std::move(scheme), options)) {}
H2Client::~H2Client() = default;
H2Client::H2Client(const H2Client&) = default;
H2Client& H2Client::operator=(const H2Client&) = default;
H2Client::H2Client(H2Client&&) noexcept = default;
H2Client& H2Client::operator=(H2Client&&) noexcept = default;

Task<Result<ClientResponse, ClientError>> H2Client::send(ClientRequest req) {
    return h2_send(impl_, std::move(req));
}

uint32_t H2Client::stream_window() const { return stream_window_of(impl_->peer->options); }

void H2Client::close() {
    if (impl_->peer->conn) {
        Rc<H2Conn> c = impl_->peer->conn;
        begin_close(c);
    }
}

}  // namespace zendrova_io::http
