/*
 * Runs HTTP client calls to their end as plain values and gives them peers to talk to: a bare
 * listener, patterned byte streams and a scripted HTTP/2 server. The server does its work on one
 * thread, whose loop accepts connections, feeds received bytes to nghttp2, lets the callbacks
 * answer by path, and writes out what the session produced. Sessions, streams and delayed replies
 * belong to that thread alone. Tests watch it through atomics and a locked list of resets, and
 * steer it by request paths, options and pause().
 */
#pragma once

// Helpers of the HTTP client tests: one call run to its end as an Outcome, byte streams
// for request bodies, and an HTTP/2 test server on its own thread (nghttp2 server session
// over a non-blocking socket) whose paths behave as the tests need and which records
// what the client did (RST_STREAM frames, open streams, connections).

#include "support/retry_eintr.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/transport.h"
#include "zendrova_io/runtime/io.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io::http::testing {

// What one call ended with, for assertions outside the coroutine: the reply's status,
// headers and whole body, or the kind and text of the error that stopped the call (at the
// reply head or while reading the body).
struct Outcome {
    // Stays 0 when the call failed before the reply head.
    int status = 0;
    std::optional<ClientError::Kind> error;
    bool error_at_head = false;  // the error came before the reply head, not in its body
    std::string error_text;
    // Filled only when the whole body was read. After an error in the body it is empty, though
    // `status` and `headers` are set.
    std::string body;
    HeaderMap headers;

    std::optional<ClientError::Kind> head_error() const {
        return error_at_head ? error : std::nullopt;
    }
    std::optional<ClientError::Kind> body_error() const {
        return error_at_head ? std::nullopt : error;
    }
};

// Sends `req` on `client` (an H1Client, H2Client or Client) and reads the whole reply
// body, at most `cap` bytes.
template <class AnyClient>
Task<Outcome> send_and_read(AnyClient client, ClientRequest req, uint64_t cap = 64 << 20) {
    Outcome out;
    auto sending = client.send(std::move(req));
    auto resp = co_await std::move(sending);
    if (!resp) {
        out.error = resp.error().kind;
        // Set only on this path; an error from read_all() below leaves it false, which is how
        // head_error() and body_error() tell the two apart.
        out.error_at_head = true;
        out.error_text = resp.error().message();
        co_return out;
    }
    out.status = resp->status;
    out.headers = resp->headers;
    auto body = co_await resp->read_all(cap);
    if (!body) {
        out.error = body.error().kind;
        out.error_text = body.error().message();
        co_return out;
    }
    out.body = std::string(body->as_string_view());
    co_return out;
}

inline Dialer socket_dialer(sockaddr_storage addr) { return tcp_dialer(addr); }

// Takes the port in host byte order and converts it; port 0 lets the kernel choose one at bind.
inline sockaddr_storage loopback(uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ss;
}

// A listening socket on 127.0.0.1 with a free port; `accept_never` keeps it that way
// (the kernel still completes handshakes into the backlog).
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss = loopback(0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // EXPECT and not ASSERT, since GoogleTest's fatal assertions can't be used in a
        // constructor.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)), 0);
        EXPECT_EQ(::listen(fd, 64), 0);
        socklen_t len = sizeof(ss);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        // The bind asked for port 0, so the real port is known only after getsockname has
        // overwritten `ss`.
        port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() { ::close(fd); }
    sockaddr_storage addr() const { return loopback(port); }
};

// A request body made of `count` chunks of `size` bytes (byte i of the body is i % 251),
// failing instead of yielding chunk `fail_at` when that is set.
class PatternStream final : public ByteStream {
public:
    // The default of -1 never equals a chunk index, so the stream then ends normally.
    PatternStream(std::size_t count, std::size_t size, int fail_at = -1)
        : count_(count), size_(size), fail_at_(fail_at) {}
    Task<Result<Bytes, IoError>> read() override {
        // Checked before the end, so `fail_at` equal to `count` yields every chunk and then an
        // error in place of the end. The index doesn't move, so a further read fails again.
        if (static_cast<int>(index_) == fail_at_) {
            co_return unexpected(IoError::io_custom(OsErrorKind::Other, "source broke"));
        }
        if (index_ == count_) co_return Bytes();
        std::vector<uint8_t> v(size_);
        // The offset runs on across chunks: with chunks of 1000 the second starts at 1000 % 251 =
        // 247. A lost or swapped chunk therefore breaks the pattern unless the shift is a multiple
        // of 251.
        for (std::size_t i = 0; i < size_; ++i) v[i] = static_cast<uint8_t>((offset_ + i) % 251);
        offset_ += size_;
        ++index_;
        co_return Bytes::from_vector(std::move(v));
    }
    std::size_t pulled() const { return index_; }

private:
    std::size_t count_, size_;
    int fail_at_;
    std::size_t index_ = 0;
    uint64_t offset_ = 0;
};

// Expects the body from its first byte. A shortened or empty body passes as well, so callers check
// the size separately.
inline bool is_pattern(const Bytes& b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] != static_cast<uint8_t>(i % 251)) return false;
    }
    return true;
}

// The HTTP/2 test server. Paths:
//   /echo          200 with the request body (after it ended), "x-request-bytes"
//   /bytes/N       200 with N pattern bytes, content-length N, paced by flow control
//   /delay/MS      200 "ok" after MS milliseconds
//   /hang          never answers
//   /freeze        the connection stops reading and writing for good
//   /die           the connection is closed at once
//   /goaway        GOAWAY naming this stream as the last one, then 200 after 100 ms
//   /trickle/MS/N  200 with N pattern bytes, one every MS milliseconds
// Every connection also sends GOAWAY after `goaway_after` answered requests (0: never).
// `pause(true)` stops the whole server as a stopped process would: it accepts, reads and
// writes nothing (the kernel still completes handshakes into the backlog) until
// `pause(false)`.
struct H2TestServerOptions {
    uint32_t max_concurrent_streams = 100;
    int goaway_after = 0;
    bool ack_pings = true;  // false: PINGs are never acknowledged
};

class H2TestServer {
public:
    using Options = H2TestServerOptions;

    H2TestServer() : H2TestServer(Options{}) {}
    explicit H2TestServer(Options o) : options_(o) {
        // Started in the constructor body, when all members exist. `thread_` is declared before
        // the flags, lists and mutex that run() uses, so starting it in the initializer list would
        // be too early.
        thread_ = std::thread([this] { run(); });
    }
    ~H2TestServer() {
        // The flag comes before the join, or the join would never return. A paused server also
        // sees it, as run() tests it on each turn, and run() closes the connections before it
        // returns.
        stop_ = true;
        thread_.join();
    }

    sockaddr_storage addr() const { return listener_.addr(); }
    uint16_t port() const { return listener_.port; }

    // (stream id, error code) of every RST_STREAM received.
    std::vector<std::pair<int32_t, uint32_t>> resets() {
        // The server thread may be appending, so the caller gets a copy made under the lock.
        std::lock_guard lock(mu_);
        return resets_;
    }
    // Connections accepted since the start; closing one doesn't lower the number.
    int connections() const { return connections_; }
    // Takes effect at the loop's next turn; a turn already under way is finished first.
    void pause(bool on) { paused_ = on; }
    // The most streams held at once by a single connection, not the sum over connections.
    int max_open_streams() const { return max_open_; }
    // Counts replies submitted, not requests received: /hang, /freeze and /die never add to it,
    // and /delay adds only once its time is up.
    int requests() const { return requests_; }
    // Reply bytes of generated bodies handed to the session so far.
    uint64_t bytes_out() const { return bytes_out_; }

    // Waits (up to 30 s: generous, for a starved machine) until `pred()` holds; returns
    // whether it did.
    template <class F>
    static bool eventually(F pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last look after the deadline, for a condition that came true during the final sleep.
        return pred();
    }

private:
    struct Stream {
        std::string method;
        std::string path;
        std::string body;
        uint64_t to_send = 0;
        uint64_t sent = 0;
        bool answered = false;
        std::chrono::milliseconds trickle{0};  // the pace of a /trickle reply
        // Starts at the clock's epoch, so the first byte is due at once.
        std::chrono::steady_clock::time_point next_byte{};
    };
    struct Conn {
        int fd = -1;
        nghttp2_session* session = nullptr;
        // Bytes nghttp2 has produced but the socket hasn't taken yet.
        std::string out;
        std::map<int32_t, Stream> streams;
        int answered = 0;
        // A frozen connection stays open but is neither read nor written. A closing one has sent
        // GOAWAY and ends once its streams and output are done. A dead one is closed at the end of
        // its turn in run().
        bool frozen = false;
        bool closing = false;
        bool dead = false;
        H2TestServer* server = nullptr;
    };
    // Holds a plain pointer to its connection, so on_close() and close_conn() remove the entries
    // before the stream or connection goes away.
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        Conn* conn;
        int32_t stream;
    };

    // nghttp2 calls this from pump() for the next piece of a reply body, with `length` already
    // limited by flow control. It has to set EOF along with the last bytes, or the stream stays
    // open.
    static ssize_t send_bytes(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* c = static_cast<Conn*>(user);
        Stream& st = c->streams[id];
        if (st.path == "/echo") {
            // The body is complete by now, as the reply starts after the request ended. With 40000
            // bytes and pieces of 16384 the calls give 16384, 16384 and 7232, the last with EOF.
            const std::size_t n = std::min<std::size_t>(length, st.body.size() - st.sent);
            std::memcpy(buf, st.body.data() + st.sent, n);
            st.sent += n;
            if (st.sent == st.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        if (st.trickle.count() > 0) {
            // After this result nghttp2 stops asking for the stream's data until run() resumes it,
            // once `next_byte` has passed.
            if (std::chrono::steady_clock::now() < st.next_byte) return NGHTTP2_ERR_DEFERRED;
            st.next_byte = std::chrono::steady_clock::now() + st.trickle;
            length = 1;
        }
        const std::size_t n = std::min<uint64_t>(length, st.to_send - st.sent);
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((st.sent + i) % 251);
        st.sent += n;
        c->server->bytes_out_ += n;
        if (st.sent == st.to_send) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    void answer(Conn& c, int32_t id, std::vector<std::pair<std::string, std::string>> headers,
                bool with_body) {
        std::vector<nghttp2_nv> nva;
        // Pseudo-headers have to come before ordinary ones. The insert also moves the strings, so
        // the pointers in `nva` are taken only afterwards.
        headers.insert(headers.begin(), {":status", "200"});
        for (auto& [n, v] : headers) {
            nva.push_back({reinterpret_cast<uint8_t*>(n.data()),
                           reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider prd{};
        prd.read_callback = send_bytes;
        with_body = with_body && c.streams[id].method != "HEAD";
        // Without a data provider nghttp2 ends the stream with the headers, as fits a HEAD request
        // or an empty body.
        nghttp2_submit_response(c.session, id, nva.data(), nva.size(), with_body ? &prd : nullptr);
        c.streams[id].answered = true;
        ++requests_;
        // Equality makes this fire once per connection: with `goaway_after` 2, the second answer
        // sends GOAWAY naming its own stream as the last one.
        if (options_.goaway_after > 0 && ++c.answered == options_.goaway_after) {
            nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
            c.closing = true;
        }
    }

    // Called once the request has ended, so `body` is whole. It runs inside nghttp2's receive call
    // on the thread serving all connections, so it never waits: late replies are queued for run().
    void on_request(Conn& c, int32_t id) {
        Stream& st = c.streams[id];
        const std::string& p = st.path;
        if (p == "/echo") {
            st.to_send = st.body.size();
            answer(c, id, {{"x-request-bytes", std::to_string(st.body.size())}}, !st.body.empty());
        } else if (p.rfind("/bytes/", 0) == 0) {
            st.to_send = std::stoull(p.substr(7));
            answer(c, id, {{"content-length", std::to_string(st.to_send)}}, st.to_send > 0);
        } else if (p.rfind("/trickle/", 0) == 0) {
            // The search starts after the 9 characters of "/trickle/". In "/trickle/20/5" the
            // slash is at 11, which gives a pace of 20 ms and 5 bytes.
            const std::size_t slash = p.find('/', 9);
            st.trickle = std::chrono::milliseconds(std::stoi(p.substr(9, slash - 9)));
            st.to_send = std::stoull(p.substr(slash + 1));
            answer(c, id, {{"content-length", std::to_string(st.to_send)}}, st.to_send > 0);
        } else if (p.rfind("/delay/", 0) == 0) {
            delayed_.push_back({std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(std::stoi(p.substr(7))),
                                &c, id});
        } else if (p == "/goaway") {
            // GOAWAY is queued now and the reply 100 ms later, so the client learns of the
            // shutdown while this request is still open.
            nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
            c.closing = true;
            delayed_.push_back(
                {std::chrono::steady_clock::now() + std::chrono::milliseconds(100), &c, id});
        } else if (p == "/freeze") {
            c.frozen = true;
        } else if (p == "/die") {
            // Only marks the connection: the session is still in use by the callback's caller, so
            // run() deletes it after the receive call has returned.
            c.dead = true;
        } else if (p == "/hang") {
        } else {
            // Any other path gets a 200 without a body.
            answer(c, id, {}, false);
        }
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
        auto* c = static_cast<Conn*>(user);
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        if (n == ":path") {
            // The lookup creates the stream's entry when its first kept header arrives.
            c->streams[f->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), valuelen);
        } else if (n == ":method") {
            c->streams[f->hd.stream_id].method.assign(reinterpret_cast<const char*>(value),
                                                      valuelen);
        }
        return 0;
    }
    static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                       void* user) {
        static_cast<Conn*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* user) {
        auto* c = static_cast<Conn*>(user);
        H2TestServer* self = c->server;
        if (f->hd.type == NGHTTP2_RST_STREAM) {
            std::lock_guard lock(self->mu_);
            self->resets_.emplace_back(f->hd.stream_id, f->rst_stream.error_code);
        }
        // A request without a body ends on its HEADERS frame, one with a body usually on its last
        // DATA frame.
        if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
            (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            self->on_request(*c, f->hd.stream_id);
        }
        if (f->hd.type == NGHTTP2_HEADERS) {
            const int open = static_cast<int>(c->streams.size());
            // Only the server thread writes this maximum, so a separate load and store lose no
            // update.
            if (open > self->max_open_) self->max_open_ = open;
        }
        return 0;
    }
    static int on_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
        auto* c = static_cast<Conn*>(user);
        c->streams.erase(id);
        auto& d = c->server->delayed_;
        // Drops a reply still waiting for this stream; otherwise run() would recreate the entry
        // and answer a closed stream. Both fields are compared because stream ids repeat between
        // connections.
        std::erase_if(d, [&](const Delayed& x) { return x.conn == c && x.stream == id; });
        return 0;
    }

    void open(int fd) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // On the heap because nghttp2 and the delayed replies keep its address, which has to stay
        // the same while `conns_` grows.
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->server = this;
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        if (!options_.ack_pings) nghttp2_option_set_no_auto_ping_ack(opt, 1);
        nghttp2_session_server_new2(&c->session, cbs, c.get(), opt);
        // The session has its own copy of the options and callbacks, so both can be freed here.
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        const nghttp2_settings_entry iv[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams}};
        // A server's first frame has to be SETTINGS. This only queues it; pump() sends it.
        nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, 1);
        conns_.push_back(std::move(c));
        ++connections_;
    }

    void close_conn(Conn& c) {
        // The delayed replies point at this connection, so they go first.
        std::erase_if(delayed_, [&](const Delayed& x) { return x.conn == &c; });
        nghttp2_session_del(c.session);
        ::close(c.fd);
        // Marks the connection for removal. run() erases it after its loop, since erasing here
        // would disturb the iteration.
        c.fd = -1;
    }

    void pump(Conn& c) {
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c.session, &data);
            if (n <= 0) break;
            // The returned memory is valid only until the next call into the session, so it is
            // copied at once.
            c.out.append(reinterpret_cast<const char*>(data), n);
        }
        while (!c.out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process. What the socket doesn't take stays in `out` for a later
            // turn.
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            c.out.erase(0, n);
        }
    }

    void run() {
        ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Rebuilt each turn because connections come and go. The poll only paces the loop: its
            // results aren't read, and its 5 ms limit lets delayed and trickled bytes go out on an
            // idle server.
            std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}};
            for (auto& c : conns_) {
                short ev = c->frozen ? 0 : POLLIN;
                if (!c->out.empty() && !c->frozen) ev |= POLLOUT;
                fds.push_back({c->fd, ev, 0});
            }
            ::poll(fds.data(), fds.size(), 5);
            for (int fd; (fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                open(fd);
            }
            const auto now = std::chrono::steady_clock::now();
            std::vector<Delayed> due;
            // Due entries are moved out before any is answered, so `delayed_` isn't changed while
            // it is being walked.
            std::erase_if(delayed_, [&](const Delayed& d) {
                if (d.due > now) return false;
                due.push_back(d);
                return true;
            });
            for (const Delayed& d : due) {
                // The reply to /delay and /goaway is made by the generator in send_bytes(): two
                // pattern bytes, 0 and 1.
                d.conn->streams[d.stream].to_send = 2;
                d.conn->streams[d.stream].path = "/bytes/2";
                answer(*d.conn, d.stream, {}, true);
            }
            for (auto& c : conns_) {
                if (c->frozen || c->fd < 0) continue;
                for (auto& [id, st] : c->streams) {
                    if (st.trickle.count() > 0 && now >= st.next_byte) {
                        // Wakes a trickle that send_bytes() deferred. For a stream that isn't
                        // deferred the call just returns an error, which is ignored.
                        nghttp2_session_resume_data(c->session, id);
                    }
                }
                char buf[65536];
                for (;;) {
                    const ssize_t n = zendrova_io::testing::retry_eintr(
                        [&] { return ::recv(c->fd, buf, sizeof(buf), 0); });
                    // 0 means the peer closed the connection. EAGAIN means all waiting input was
                    // read, which ends the loop without harm to the connection.
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        c->dead = true;
                        break;
                    }
                    if (n < 0) break;
                    if (nghttp2_session_mem_recv(c->session, reinterpret_cast<uint8_t*>(buf), n) <
                        0) {
                        c->dead = true;
                        break;
                    }
                }
                // Comes after the receive loop, so replies made by the callbacks leave in the same
                // turn. A dead or frozen connection is skipped, so even its queued bytes stay
                // unsent.
                if (!c->dead && !c->frozen) pump(*c);
                // Tested after the write, so a connection that sent GOAWAY closes only when its
                // last reply has reached the socket.
                if (c->closing && c->out.empty() && c->streams.empty()) c->dead = true;
                if (c->dead) close_conn(*c);
            }
            std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
        }
        for (auto& c : conns_) close_conn(*c);
    }

    Options options_;
    Listener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    // Guards `resets_` alone; the counters and flags are atomics.
    std::mutex mu_;
    std::vector<std::pair<int32_t, uint32_t>> resets_;
    std::atomic<int> connections_{0};
    std::atomic<int> max_open_{0};
    std::atomic<int> requests_{0};
    std::atomic<uint64_t> bytes_out_{0};
    // Used by the server thread alone, hence without a lock, as is `delayed_`.
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<Delayed> delayed_;
};

}  // namespace zendrova_io::http::testing
