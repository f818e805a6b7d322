#include "remote_fs/streams.h"

#include "zendrova_io/base64url.h"
#include "zendrova_io/net_metrics.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/channel.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <chrono>
#include <optional>
#include <utility>

namespace zendrova_io::remote_fs {

namespace {

using net_metrics::CallClass;
using net_metrics::NetTransport;

// The chunks a writer may queue before write_all waits for the peer.
constexpr size_t kQueueChunks = 8;

IoError io_other(std::string text) {
    return IoError::io_custom(OsErrorKind::Other, std::move(text));
}

// The upload to the peer ended before the whole body was handed over (its connection
// failed or was refused): the disk cannot be reached.
IoError body_channel_closed() {
    return IoError::io_peer(OsErrorKind::ConnectionAborted, "peer body channel closed");
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The body of a stream-read reply, cut to the requested length: a peer that sends more is
// an error, and so is one that ends early.
class RemoteReadStream final : public ByteStream {
public:
    RemoteReadStream(ByteStreamPtr body, uint64_t remaining)
        : body_(std::move(body)), remaining_(remaining) {}

    Task<Result<Bytes, IoError>> read() override {
        if (remaining_ == 0) co_return Bytes();
        auto next = body_->read();
        // A body read error already carries the client's text and kind.
        ZV_CO_TRY(Bytes chunk, co_await std::move(next));
        if (chunk.empty()) {
            co_return zendrova_io::unexpected(IoError::io_custom(
                OsErrorKind::UnexpectedEof,
                "remote stream truncated, " + std::to_string(remaining_) + " bytes missing"));
        }
        if (chunk.size() > remaining_) {
            co_return zendrova_io::unexpected(io_other(
                "remote read overran by " + std::to_string(chunk.size() - remaining_) + " bytes"));
        }
        remaining_ -= chunk.size();
        net_metrics::add_bytes(NetTransport::H2, CallClass::ReadStream, chunk.size());
        co_return chunk;
    }

private:
    ByteStreamPtr body_;
    uint64_t remaining_;
};

// What a write sink shares with its upload task and the request body.
struct UploadState {
    UploadState() : queue(kQueueChunks) {}
    Channel<Bytes> queue;
    // The upload runs under it; a dropped sink cancels it, resetting the stream.
    CancelScope scope;
};

// The request body of a stream write: the chunks of the queue, in order, until it is
// closed. The HTTP/2 client pulls one chunk at a time as the peer's window opens, so the
// queue fills and write_all waits while the peer is slow.
class QueueBody final : public ByteStream {
public:
    explicit QueueBody(Rc<UploadState> st) : st_(std::move(st)) {}
    // The writer learns that nobody takes its chunks any more.
    ~QueueBody() override { st_->queue.close(); }

    Task<Result<Bytes, IoError>> read() override {
        std::optional<Bytes> next = co_await st_->queue.recv();
        // Closed and drained: the end. A body short of its declared length makes the
        // client reset the stream, so the peer never takes it for a whole file.
        if (!next) co_return Bytes();
        co_return std::move(*next);
    }

private:
    Rc<UploadState> st_;
};

using UploadResult = Result<http::ClientResponse, http::ClientError>;

// Sends the PUT and waits for the reply head. Once it ends, nothing takes chunks any
// more: the queue closes so that a waiting writer learns it at once.
Task<UploadResult> upload(Rc<PeerClient> peer, Rc<UploadState> st, http::ClientRequest req) {
    Task<UploadResult> sending = peer->client().send(std::move(req));
    UploadResult out = co_await sending.under_scope(&st->scope);
    st->queue.close();
    co_return out;
}

class RemoteWriteSink final : public ByteSink {
public:
    RemoteWriteSink(Rc<PeerClient> peer, PeerClient::Signing signing, Rc<UploadState> st,
                    JoinHandle<UploadResult> upload, uint64_t size, std::optional<rpc::BodyMac> mac)
        : peer_(std::move(peer)),
          signing_(signing),
          st_(std::move(st)),
          upload_(std::move(upload)),
          size_(size),
          mac_(std::move(mac)),
          started_(std::chrono::steady_clock::now()) {}

    // An unfinished upload is abandoned: its stream is reset, and the peer, which sees a
    // body shorter than declared, keeps nothing.
    ~RemoteWriteSink() override {
        if (upload_) {
            st_->queue.close();
            st_->scope.cancel();
        }
    }

    Task<Result<void, IoError>> write_all(Bytes chunk) override {
        if (finished_) co_return zendrova_io::unexpected(io_other("write after finish"));
        if (first_) co_return *first_;
        if (chunk.empty()) co_return Result<void, IoError>();
        if (!upload_) co_return zendrova_io::unexpected(io_other("sink already closed"));
        const uint64_t n = chunk.size();
        if (mac_) mac_->update(chunk.span());
        auto sent = co_await st_->queue.send(std::move(chunk));
        if (!sent) {
            // The upload ended before the body did: the peer took no more of the file, and
            // how the upload ended says why (a refusal is the peer's own error, not a disk
            // it cannot reach). Every later write and the finish return the same.
            auto ending = upload_outcome(false);
            co_return settle(co_await std::move(ending));
        }
        written_ += n;
        net_metrics::add_bytes(NetTransport::H2, CallClass::WriteStream, n);
        co_return Result<void, IoError>();
    }

    // A second call returns what the first returned: a failed write never turns into a
    // late success.
    Task<Result<void, IoError>> finish() override {
        if (first_) co_return *first_;
        finished_ = true;
        auto inner = finish_inner();
        co_return settle(co_await std::move(inner));
    }

private:
    // Keeps the stream's outcome for every later call and counts the stream as one call.
    Result<void, IoError> settle(Result<void, IoError> out) {
        net_metrics::observe(NetTransport::H2, CallClass::WriteStream,
                             std::chrono::steady_clock::now() - started_, !out.has_value());
        first_ = out;
        return out;
    }

    Task<Result<void, IoError>> finish_inner() {
        if (written_ != size_) {
            // The upload is abandoned when the sink is dropped.
            co_return zendrova_io::unexpected(
                IoError::io_custom(OsErrorKind::UnexpectedEof, "create_file_writer: wrote " +
                                                                   std::to_string(written_) + "/" +
                                                                   std::to_string(size_)));
        }
        // Whether the whole body was handed over. An upload that ended before its tag was
        // (a refused or failed connection, or an early answer) is judged by how it ended.
        bool whole = true;
        if (mac_) {
            // The body ends with the tag of the bytes before it.
            const auto tag = mac_->finish();
            mac_.reset();
            auto sent = co_await st_->queue.send(Bytes::copy_from(std::span<const uint8_t>(tag)));
            whole = sent.has_value();
        }
        st_->queue.close();
        auto ending = upload_outcome(whole);
        co_return co_await std::move(ending);
    }

    // Waits for the upload to end and judges its reply; `whole` says whether the whole
    // body, its tag included, was handed over (if not, the outcome is always a failure).
    Task<Result<void, IoError>> upload_outcome(bool whole) {
        if (!upload_) co_return zendrova_io::unexpected(io_other("missing request future"));
        JoinHandle<UploadResult> handle = std::move(*upload_);
        upload_.reset();
        auto joined = co_await handle;
        if (!joined) co_return zendrova_io::unexpected(io_other("rpc body task panicked"));
        UploadResult head = std::move(*joined);
        if (!head) co_return zendrova_io::unexpected(map_http(head.error()));
        auto reading = head->read_all(kMaxUnaryReply);
        auto body = co_await std::move(reading);
        if (!body) co_return zendrova_io::unexpected(map_http(body.error()));
        if (!is_success(head->status)) {
            co_return zendrova_io::unexpected(
                peer_->reply_error(*head, body->span(), signing_, "create_file http "));
        }
        ZV_CO_TRY(rpc::Response reply, rpc::decode<rpc::Response>(body->span()));
        if (std::holds_alternative<rpc::Response::Ok>(reply.v)) {
            // A peer never accepts a file whose tag it did not get.
            if (!whole) co_return zendrova_io::unexpected(body_channel_closed());
            co_return Result<void, IoError>();
        }
        if (auto* err = std::get_if<rpc::Response::Err>(&reply.v)) {
            co_return zendrova_io::unexpected(std::move(err->value).into_io_error());
        }
        co_return zendrova_io::unexpected(remote_fs::unexpected(std::move(reply)));
    }

    Rc<PeerClient> peer_;
    PeerClient::Signing signing_;  // what the request was signed for, and when
    Rc<UploadState> st_;
    std::optional<JoinHandle<UploadResult>> upload_;
    uint64_t size_;
    uint64_t written_ = 0;
    std::optional<rpc::BodyMac> mac_;  // with peer authentication: the MAC of the bytes sent
    bool finished_ = false;
    std::optional<Result<void, IoError>> first_;
    MonoTime started_;
};

}  // namespace

Task<Result<ByteStreamPtr, IoError>> open_read_stream(Rc<PeerClient> peer,
                                                      rpc::Request::ReadFileStream request) {
    const uint64_t length = request.length;
    ZV_CO_TRY(std::vector<uint8_t> encoded, rpc::encode(rpc::Request(std::move(request))));
    auto sending = peer->send_signed("/" + std::string(kStreamReadPath),
                                     Bytes::from_vector(std::move(encoded)));
    ZV_CO_TRY(PeerClient::SignedReply reply, co_await std::move(sending));
    http::ClientResponse& head = reply.head;
    if (!is_success(head.status)) {
        auto reading = head.read_all(kMaxUnaryReply);
        auto body = co_await std::move(reading);
        if (!body) co_return zendrova_io::unexpected(map_http(body.error()));
        co_return zendrova_io::unexpected(
            peer->reply_error(head, body->span(), reply.signing, "read_file_stream http "));
    }
    co_return ByteStreamPtr(std::make_unique<RemoteReadStream>(std::move(head.body), length));
}

Task<Result<ByteSinkPtr, IoError>> open_write_sink(Rc<PeerClient> peer,
                                                   rpc::Request::CreateFileStream request) {
    const uint64_t size = request.size;
    ZV_CO_TRY(std::vector<uint8_t> encoded, rpc::encode(rpc::Request(std::move(request))));
    const std::string header = base64url_encode(encoded);
    // The body goes out as the writer hands it over and cannot be sent twice: the token
    // must be for the peer's current start the first time.
    auto learning = peer->learn_epoch();
    co_await std::move(learning);
    Rc<UploadState> st = make_rc<UploadState>();
    http::ClientRequest req;
    req.method = "PUT";
    req.target = "/" + std::string(kStreamWritePath);
    req.headers.set(kStreamWriteHeader, header);
    PeerClient::StreamSigning signed_as = peer->authorize_stream(req, header, size);
    req.body = http::Body::stream(std::make_unique<QueueBody>(st),
                                  size + (signed_as.mac ? rpc::kBodyMacSize : 0));
    auto handle = spawn_joinable(upload(peer, st, std::move(req)));
    co_return ByteSinkPtr(std::make_unique<RemoteWriteSink>(std::move(peer), signed_as.signing,
                                                            std::move(st), std::move(handle), size,
                                                            std::move(signed_as.mac)));
}

}  // namespace zendrova_io::remote_fs
