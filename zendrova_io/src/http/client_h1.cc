// The HTTP/1.1 client: one connection per call, "connection: close", and a reply reader
// that frames the body by content-length, chunked transfer coding or the end of the
// connection. The reader is strict where leniency could let a reply be misread: a head
// above the cap, folded header lines, bad or conflicting content-length values and bad
// chunk sizes are protocol errors.

#include "zendrova_io/ascii.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/runtime/time.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace zendrova_io::http {

namespace {

// Each call dials a fresh transport, writes the whole request and only then looks for a reply. One
// buffer serves the head parser and the body reader in turn: whatever arrives behind the head
// stays in it and becomes the start of the body. The connection then moves into the response body,
// so it lives until the caller drops that body. Inside, failures travel as client errors; the body
// stream turns them into I/O errors at its edge.
constexpr std::size_t kReadChunk = 64 * 1024;
// Limits how much may pile up while the end of a chunk-size or trailer line is still being looked
// for.
constexpr std::size_t kMaxChunkLine = 4096;

ClientError protocol(std::string what) {
    return ClientError{ClientError::Kind::Protocol, std::move(what)};
}

// The byte stream interface reports I/O errors, so the client error's kind is lost here and only
// its message goes on.
IoError as_io(const ClientError& e) { return IoError::io_custom(OsErrorKind::Other, e.message()); }

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating zero of the set, so a NUL byte would count as a token
    // character without the second test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Accepts plain digits only: from_chars takes no sign or blank for an unsigned value, and "12a"
// fails because parsing stops before the end. With at most 19 digits the largest value is 10^19 -
// 1, which fits in 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The connection and the bytes read from it but not yet used.
class Conn {
public:
    Conn(TransportPtr t, ClientOptions o) : t_(std::move(t)), options_(o) {}

    // The view points into buf_, so it must be taken again after fill(), which may reallocate, and
    // after consume(), which may clear the buffer.
    std::string_view buffered() const {
        return {reinterpret_cast<const char*>(buf_.data()) + pos_, buf_.size() - pos_};
    }
    // n must not exceed the size of buffered(). Once everything is used the buffer starts over at
    // zero, which keeps its storage for the next read.
    void consume(std::size_t n) {
        pos_ += n;
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
    }
    // Reads more bytes after the buffered ones; yields how many (0: the peer closed).
    Task<Result<std::size_t, ClientError>> fill() {
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        // New bytes land after the unread ones and pos_ stays put, so a line or chunk split
        // between two reads becomes contiguous.
        const std::size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        auto reading = t_->read(
            std::span<std::byte>(reinterpret_cast<std::byte*>(buf_.data()) + old, kReadChunk));
        // The result has two layers: the outer one fails when the time runs out, the inner one
        // when the transport does.
        auto r = co_await timeout(options_.read_timeout, std::move(reading));
        const std::size_t n = r && *r ? **r : 0;
        // Cuts the buffer back to what really arrived. This comes before the error returns, so a
        // failed read leaves no zero filler that could pass for reply bytes.
        buf_.resize(old + n);
        if (!r) {
            co_return unexpected(ClientError{
                ClientError::Kind::PeerTimedOut,
                "no reply bytes within " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(options_.read_timeout)
                            .count()) +
                    " ms"});
        }
        if (!*r) {
            co_return unexpected(
                ClientError::from_transport(ClientError::Kind::Transport, r->error()));
        }
        co_return n;
    }
    // The time limit spans the whole write_all, not each piece of it, so one large buffer has to
    // go out completely within read_timeout.
    Task<Result<void, ClientError>> write(std::span<const std::byte> bytes) {
        auto writing = t_->write_all(bytes);
        auto r = co_await timeout(options_.read_timeout, std::move(writing));
        if (!r) co_return unexpected(ClientError{ClientError::Kind::PeerTimedOut, "write stalled"});
        if (!*r) {
            co_return unexpected(
                ClientError::from_transport(ClientError::Kind::Transport, r->error()));
        }
        co_return Result<void, ClientError>();
    }
    // The task refers to the caller's characters without copying them, so they must outlive the
    // await.
    Task<Result<void, ClientError>> write(std::string_view s) {
        return write(std::as_bytes(std::span(s.data(), s.size())));
    }
    const ClientOptions& options() const { return options_; }

private:
    TransportPtr t_;
    ClientOptions options_;
    std::vector<uint8_t> buf_;
    // Offset of the first unread byte in buf_; never beyond its size.
    std::size_t pos_ = 0;
};

struct Head {
    int status = 0;
    HeaderMap headers;
};

// Reads and parses one reply head (status line and fields up to the blank line).
Task<Result<Head, ClientError>> read_head(Conn& conn) {
    std::size_t searched = 0;
    for (;;) {
        const std::string_view have = conn.buffered();
        // The terminator may be split across reads, so the search backs up three bytes. If 100
        // bytes ended in "\r\n\r", the next search starts at 97 and finds the match once the last
        // "\n" is in.
        const auto end = have.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
        if (end != std::string_view::npos) {
            // The size counts the blank line too. It is checked here as well as below because a
            // single read can bring in a complete head that is over the cap.
            if (end + 4 > conn.options().max_header_bytes) {
                co_return unexpected(ClientError{ClientError::Kind::HeadersTooLarge, {}});
            }
            // Keeps the CRLF of the last line and drops only the blank one, so each line in text
            // ends in CRLF and the find below cannot miss.
            const std::string_view text = have.substr(0, end + 2);
            Head head;
            std::size_t at = 0;
            bool first = true;
            while (at < text.size()) {
                const auto eol = text.find("\r\n", at);
                const std::string_view line = text.substr(at, eol - at);
                at = eol + 2;
                if (first) {
                    first = false;
                    // HTTP/1.x SP 3DIGIT [SP reason]
                    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
                        (line.size() > 12 && line[12] != ' ')) {
                        co_return unexpected(protocol("bad status line"));
                    }
                    // "HTTP/1.1 200" is exactly 12 characters, with the code at offsets 9 to 11. A
                    // code such as "099" parses to 99 and is refused by the range check.
                    const auto code = parse_decimal(line.substr(9, 3));
                    if (!code || *code < 100 || *code > 999) {
                        co_return unexpected(protocol("bad status code"));
                    }
                    head.status = static_cast<int>(*code);
                    continue;
                }
                if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                    co_return unexpected(protocol("folded header line"));
                }
                const auto colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) {
                    co_return unexpected(protocol("bad header line"));
                }
                const std::string_view name = line.substr(0, colon);
                // This also refuses a blank between the name and the colon, since a space is not a
                // token character.
                if (!std::all_of(name.begin(), name.end(), is_token_char)) {
                    co_return unexpected(protocol("bad header name"));
                }
                const std::string_view value = trim_blank(line.substr(colon + 1));
                for (char c : value) {
                    // Lines are split at CRLF pairs, so a lone CR or LF can still sit inside a
                    // value and is caught here. The cast matters where char is signed: bytes from
                    // 0x80 up would otherwise be negative and look like control characters.
                    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                        co_return unexpected(protocol("control character in header value"));
                    }
                }
                head.headers.append(name, value);
            }
            // Comes after the parsing because the lines are views into the buffer. Bytes past the
            // blank line stay for the next head or the body.
            conn.consume(end + 4);
            co_return head;
        }
        // Without this a peer that never sends the blank line could make the buffer grow without
        // end.
        if (have.size() > conn.options().max_header_bytes) {
            co_return unexpected(ClientError{ClientError::Kind::HeadersTooLarge, {}});
        }
        searched = have.size();
        // Reading may move the buffer, so have is stale from here on; the next round takes a new
        // view.
        auto n = co_await conn.fill();
        if (!n) co_return unexpected(std::move(n).error());
        if (*n == 0) {
            co_return unexpected(ClientError{ClientError::Kind::Transport,
                                             "connection closed before the reply head"});
        }
    }
}

// The reply body over the connection, which it owns and closes when dropped.
class H1Body final : public ByteStream {
public:
    // Length counts down a declared size, Chunked follows the chunk lines, Close takes everything
    // until the peer ends the connection, and None has no bytes at all.
    enum class Mode { None, Length, Chunked, Close };

    H1Body(std::unique_ptr<Conn> conn, Mode mode, uint64_t length)
        : conn_(std::move(conn)), mode_(mode), remaining_(length) {
        // A body known to be empty is finished at once, so reading it never waits on the
        // connection. Chunked relies on length being 0 here, because a remainder of zero is what
        // makes it look for a size line first.
        if (mode_ == Mode::None || (mode_ == Mode::Length && length == 0)) done_ = true;
    }

    // An empty result means the end and is repeated on later calls. An error is repeated too:
    // after one, the place in the framing is lost and reading on could return wrong bytes.
    Task<Result<Bytes, IoError>> read() override {
        if (error_) co_return unexpected(as_io(*error_));
        if (done_) co_return Bytes();
        auto r = co_await next();
        if (!r) {
            error_ = r.error();
            co_return unexpected(as_io(*error_));
        }
        co_return std::move(*r);
    }

private:
    // Each round tries to make progress from buffered bytes. A break leaves the switch to read
    // more, while continue goes round again on what is already there. For
    // "5\r\nhello\r\n0\r\n\r\n" it reads size 5, returns "hello", skips the CRLF, reads size 0 and
    // ends at the empty line.
    Task<Result<Bytes, ClientError>> next() {
        for (;;) {
            Conn& c = *conn_;
            const std::string_view have = c.buffered();
            switch (mode_) {
                case Mode::None:
                    co_return Bytes();
                case Mode::Close:
                    if (!have.empty()) co_return take(have.size());
                    break;
                case Mode::Length:
                    if (!have.empty()) {
                        // Never takes more than the body has left: with 10 bytes remaining and 14
                        // buffered it returns 10 and leaves 4 untouched.
                        Bytes b = take(std::min<uint64_t>(have.size(), remaining_));
                        remaining_ -= b.size();
                        // Set together with the last piece, so the next read reports the end
                        // without waiting for the peer to close.
                        if (remaining_ == 0) done_ = true;
                        co_return b;
                    }
                    break;
                case Mode::Chunked: {
                    // A nonzero remainder means the position is inside chunk data, which must be
                    // handled before anything is searched for line ends, as data may contain CRLF
                    // itself.
                    if (remaining_ > 0) {
                        if (!have.empty()) {
                            Bytes b = take(std::min<uint64_t>(have.size(), remaining_));
                            remaining_ -= b.size();
                            if (remaining_ == 0) need_crlf_ = true;
                            co_return b;
                        }
                        break;
                    }
                    if (need_crlf_) {
                        // The CRLF may arrive one byte at a time, so wait for both before judging
                        // it.
                        if (have.size() < 2) break;
                        if (have.substr(0, 2) != "\r\n") {
                            co_return unexpected(protocol("missing CRLF after chunk"));
                        }
                        c.consume(2);
                        need_crlf_ = false;
                        continue;
                    }
                    const auto eol = have.find("\r\n");
                    if (eol == std::string_view::npos) {
                        if (have.size() > kMaxChunkLine) {
                            co_return unexpected(protocol("chunk line too long"));
                        }
                        break;
                    }
                    const std::string_view line = have.substr(0, eol);
                    if (in_trailers_) {
                        // After this only the length of line is used, not its characters, as the
                        // buffer may have been cleared.
                        c.consume(eol + 2);
                        if (line.empty()) {
                            done_ = true;
                            co_return Bytes();
                        }
                        // The total over all trailer lines is held to the same cap as the head, so
                        // endless short trailers cannot keep the read going.
                        if ((trailer_bytes_ += eol + 2) > c.options().max_header_bytes) {
                            co_return unexpected(
                                ClientError{ClientError::Kind::HeadersTooLarge, {}});
                        }
                        continue;
                    }
                    // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26 bytes. Without
                    // a semicolon the whole line is kept.
                    std::string_view size_text = line.substr(0, line.find(';'));
                    size_text = trim_blank(size_text);
                    uint64_t size = 0;
                    const auto [p, ec] = std::from_chars(
                        size_text.data(), size_text.data() + size_text.size(), size, 16);
                    // Fifteen hex digits are 60 bits, so an accepted size always fits. The end
                    // check refuses leftovers such as the "x" in "0x10".
                    if (size_text.empty() || size_text.size() > 15 || ec != std::errc() ||
                        p != size_text.data() + size_text.size()) {
                        co_return unexpected(protocol("bad chunk size"));
                    }
                    c.consume(eol + 2);
                    if (size == 0) {
                        // The zero chunk does not end the body yet; the trailer section follows,
                        // and with no trailers its first line is the empty one.
                        in_trailers_ = true;
                    } else {
                        remaining_ = size;
                    }
                    continue;
                }
            }
            auto n = co_await c.fill();
            if (!n) co_return unexpected(std::move(n).error());
            if (*n == 0) {
                // Only a body framed by the close may end this way. In the other modes an early
                // close means a truncated reply, which must not look like a normal end.
                if (mode_ == Mode::Close) {
                    done_ = true;
                    co_return Bytes();
                }
                co_return unexpected(ClientError{
                    ClientError::Kind::Transport,
                    mode_ == Mode::Length ? "connection closed with " + std::to_string(remaining_) +
                                                " body bytes missing"
                                          : "connection closed inside a chunked body"});
            }
        }
    }

    // The copy has to come before consume(), which may clear the bytes the view points at. n must
    // be at most what is buffered.
    Bytes take(std::size_t n) {
        const std::string_view have = conn_->buffered();
        Bytes b = Bytes::copy_from(have.substr(0, n));
        conn_->consume(n);
        return b;
    }

    std::unique_ptr<Conn> conn_;
    Mode mode_;
    // For Length the bytes left in the body, for Chunked the bytes left in the current chunk; not
    // used by the other modes.
    uint64_t remaining_;
    bool done_ = false;
    // Set when a chunk's data has been handed out in full and its closing CRLF is still to be
    // skipped.
    bool need_crlf_ = false;
    bool in_trailers_ = false;
    std::size_t trailer_bytes_ = 0;
    std::optional<ClientError> error_;
};

// These fields are either written by send_request itself or govern this connection. Passing on the
// caller's copies could contradict the host line or the framing chosen here. The match is against
// lower-case spellings.
bool is_connection_header(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "host" || name == "te" ||
           name == "content-length";
}

bool valid_field_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Settles the body framing before any byte goes out, since the head has to announce it, then
// writes the head and the body. A failure partway leaves an incomplete request, so the connection
// cannot be used again.
Task<Result<void, ClientError>> send_request(Conn& conn, const std::string& authority,
                                             ClientRequest& req) {
    // Fields come from our own code, but a CR or LF in one would split the request.
    if (!valid_field_text(req.method) || !valid_field_text(req.target) ||
        req.method.find(' ') != std::string::npos || req.target.find(' ') != std::string::npos) {
        co_return unexpected(protocol("invalid request line"));
    }
    std::string head = req.method + " " + req.target + " HTTP/1.1\r\nhost: " + authority + "\r\n";
    for (const auto& [name, value] : req.headers) {
        if (is_connection_header(name)) continue;
        if (!valid_field_text(name) || !valid_field_text(value)) {
            co_return unexpected(protocol("invalid header field"));
        }
        head += name + ": " + value + "\r\n";
    }
    const Body::Kind kind = req.body.kind();
    const std::optional<uint64_t> length = req.body.length();
    // Only a stream of unknown length needs chunks. Any other body gets a content-length, and an
    // empty POST or PUT states 0 so the peer knows that nothing follows.
    const bool chunked = kind == Body::Kind::Stream && !length;
    if (chunked) {
        head += "transfer-encoding: chunked\r\n";
    } else if (kind != Body::Kind::Empty || req.method == "POST" || req.method == "PUT") {
        head += "content-length: " + std::to_string(length.value_or(0)) + "\r\n";
    }
    head += "connection: close\r\n\r\n";
    ZV_CO_TRY_VOID(co_await conn.write(head));
    if (kind == Body::Kind::Full && !req.body.bytes().empty()) {
        ZV_CO_TRY_VOID(co_await conn.write(std::as_bytes(req.body.bytes().span())));
    } else if (kind == Body::Kind::Stream) {
        ByteStream& s = *req.body.stream();
        uint64_t sent = 0;
        for (;;) {
            auto chunk = co_await s.read();
            if (!chunk) {
                co_return unexpected(
                    ClientError{ClientError::Kind::RequestBody, chunk.error().message()});
            }
            // An empty chunk is the stream's end. Writing it as a chunk would send size 0, which
            // is the end marker on the wire.
            if (chunk->empty()) break;
            sent += chunk->size();
            // Checked before writing, so the peer never receives more than was announced: with a
            // length of 10 and 8 sent, a 4-byte chunk makes 12 and fails the call.
            if (length && sent > *length) {
                co_return unexpected(
                    ClientError{ClientError::Kind::RequestBody, "stream longer than its length"});
            }
            if (chunked) {
                // Room enough for a 64-bit size: 16 hex digits, CRLF and the terminating zero make
                // 19.
                char size_line[32];
                const int n = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", chunk->size());
                ZV_CO_TRY_VOID(co_await conn.write(std::string_view(size_line, n)));
            }
            ZV_CO_TRY_VOID(co_await conn.write(std::as_bytes(chunk->span())));
            if (chunked) ZV_CO_TRY_VOID(co_await conn.write(std::string_view("\r\n")));
        }
        // Ending normally here would leave the peer waiting for bytes that never come, so a short
        // stream fails the call.
        if (length && sent != *length) {
            co_return unexpected(ClientError{ClientError::Kind::RequestBody,
                                             "stream ended after " + std::to_string(sent) + " of " +
                                                 std::to_string(*length) + " bytes"});
        }
        // The zero-size chunk and an empty trailer section.
        if (chunked) ZV_CO_TRY_VOID(co_await conn.write(std::string_view("0\r\n\r\n")));
    }
    co_return Result<void, ClientError>();
}

// Everything is taken by value so that the coroutine frame owns it and does not depend on the
// client object that started the call.
Task<Result<ClientResponse, ClientError>> h1_send(Dialer dialer, std::string authority,
                                                  ClientOptions options, ClientRequest req) {
    auto dialing = dialer();
    auto dialed = co_await timeout(options.connect_timeout, std::move(dialing));
    if (!dialed) co_return unexpected(ClientError{ClientError::Kind::ConnectTimedOut, {}});
    if (!*dialed) {
        co_return unexpected(
            ClientError::from_transport(ClientError::Kind::Connect, dialed->error()));
    }
    TransportPtr transport = std::move(**dialed);
    // On the heap so that ownership can pass to the reply body at the end; on an earlier return
    // the connection is dropped with this frame.
    auto conn = std::make_unique<Conn>(std::move(transport), options);
    ZV_CO_TRY_VOID(co_await send_request(*conn, authority, req));

    Head head;
    // read_head consumes just one head, so after a 1xx reply the next round starts exactly at the
    // following status line.
    do {
        ZV_CO_TRY(head, co_await read_head(*conn));
    } while (head.status >= 100 && head.status < 200);  // interim replies

    ClientResponse resp;
    resp.status = head.status;
    H1Body::Mode mode = H1Body::Mode::Close;
    uint64_t length = 0;
    const auto te = head.headers.get_all("transfer-encoding");
    const auto cls = head.headers.get_all("content-length");
    // Tested first because such replies may state a content-length although no body follows;
    // believing it would wait for bytes that never come. Next comes transfer-encoding, which
    // outranks content-length.
    if (req.method == "HEAD" || head.status == 204 || head.status == 304) {
        mode = H1Body::Mode::None;
    } else if (!te.empty()) {
        // The last coding decides; anything but chunked last runs to the close.
        std::string_view last = te.back();
        // "gzip, chunked" yields "chunked" after trimming, while "chunked, gzip" yields "gzip" and
        // so reads to the close.
        if (const auto comma = last.rfind(','); comma != std::string_view::npos) {
            last = last.substr(comma + 1);
        }
        mode = ascii_lower(trim_blank(last)) == "chunked" ? H1Body::Mode::Chunked
                                                          : H1Body::Mode::Close;
    } else if (!cls.empty()) {
        std::optional<uint64_t> declared;
        for (std::string_view v : cls) {
            // "5, 5" is one value sent twice; anything else that differs is refused.
            std::size_t at = 0;
            // The bound includes the end itself, so an empty value or a trailing comma as in "5,"
            // gives one more, empty item, which parse_decimal refuses.
            while (at <= v.size()) {
                const auto comma = std::min(v.find(',', at), v.size());
                const auto n = parse_decimal(trim_blank(v.substr(at, comma - at)));
                if (!n || (declared && *declared != *n)) {
                    co_return unexpected(protocol("bad or conflicting content-length"));
                }
                declared = n;
                at = comma + 1;
            }
        }
        mode = H1Body::Mode::Length;
        // Has a value here: the list is not empty and each entry runs the inner loop at least
        // once, setting declared or failing.
        length = *declared;
        resp.content_length = length;
    }
    // Moved only now, when the transfer-encoding and content-length values taken from these
    // headers are no longer needed.
    resp.headers = std::move(head.headers);
    resp.body = std::make_unique<H1Body>(std::move(conn), mode, length);
    co_return resp;
}

}  // namespace

H1Client::H1Client(Dialer dialer, std::string authority, ClientOptions options)
    : dialer_(std::move(dialer)), authority_(std::move(authority)), options_(options) {}

// Hands over copies of the dialer, authority and options, so each call is independent and opens a
// connection of its own.
Task<Result<ClientResponse, ClientError>> H1Client::send(ClientRequest req) {
    return h1_send(dialer_, authority_, options_, std::move(req));
}

}  // namespace zendrova_io::http
