#pragma once

// The rules of an answer that do not depend on the wire: which of a handler's fields go
// out, when a body is sent and what length is announced, that a streamed body matches
// that length, and how far a streamed body is read ahead of its client. The HTTP/1.1 and
// HTTP/2 halves of the server both follow them, so the two protocols answer alike; each
// only writes what is decided here in its own framing.

#include "http/server_internal.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zendrova_io::http::detail {

// The fields that describe one connection rather than the answer (hop by hop): a handler's
// copy never goes out. The server writes its own where its protocol has them.
inline bool is_hop_by_hop(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

// The fields the server writes itself whatever the handler gave: the body's length and
// the hop-by-hop fields. Names are lower-case (as HeaderMap stores them).
inline bool server_written(std::string_view name) {
    return name == "content-length" || is_hop_by_hop(name);
}

// What one answer is, decided once from the handler's response before either protocol
// writes it.
struct AnswerPlan {
    int status = 200;
    // Body bytes go on the wire: not an answer to HEAD, not a status without a body
    // (1xx, 204, 304), and a body that has bytes or may have.
    bool sends_body = false;
    // The length to announce: on an answer to HEAD the handler's first content-length
    // (what a GET would send) when it gave one, else the body's length when known;
    // nothing for a status without a body. Holds either a view of the handler's field or
    // the digits in `digits_`.
    std::optional<std::string_view> length_field;
    // The body's own length when known (a streamed body must yield exactly this many).
    std::optional<uint64_t> body_length;
    // The handler gave a Date field (else the server adds one).
    bool has_date = false;
    // The fields that go out (sendable and not server-written): their count and the bytes
    // of their names and values, for sizing a head in one step.
    std::size_t field_count = 0;
    std::size_t field_bytes = 0;

    AnswerPlan() = default;
    AnswerPlan(const AnswerPlan&) = delete;
    AnswerPlan& operator=(const AnswerPlan&) = delete;

    char digits_[20] = {};
};

// Whether a handler's field goes on the wire: not one the server writes itself, and
// sendable (see sendable_field).
inline bool handler_field_sent(std::string_view name, std::string_view value) {
    return !server_written(name) && sendable_field(name, value);
}

// Fills `plan` for `resp` (the answer to a HEAD request when `head_request`). One pass
// over the handler's fields; allocates nothing. `plan` keeps views into `resp`'s fields:
// it lives no longer than they stay unchanged.
inline void plan_answer(const Response& resp, bool head_request, AnswerPlan& plan) {
    plan.status = resp.status;
    const bool no_body = status_has_no_body(resp.status);
    plan.body_length = resp.body.length();
    std::optional<std::string_view> handler_length;
    for (const auto& [name, value] : resp.headers) {
        if (server_written(name)) {
            if (head_request && !handler_length && name == "content-length") {
                handler_length = value;
            }
            continue;
        }
        if (!sendable_field(name, value)) continue;
        plan.has_date = plan.has_date || name == "date";
        ++plan.field_count;
        plan.field_bytes += name.size() + value.size();
    }
    plan.length_field.reset();
    if (!no_body) {
        if (handler_length && sendable_field("content-length", *handler_length)) {
            plan.length_field = handler_length;
        } else if (plan.body_length) {
            auto [end, ec] =
                std::to_chars(plan.digits_, plan.digits_ + sizeof(plan.digits_), *plan.body_length);
            plan.length_field = std::string_view(plan.digits_, end - plan.digits_);
        }
    }
    const Body::Kind kind = resp.body.kind();
    plan.sends_body = !head_request && !no_body && kind != Body::Kind::Empty &&
                      !(kind == Body::Kind::Full && resp.body.bytes().empty());
}

// A streamed body's bytes against the length it announced: more, or at its end fewer,
// aborts the answer (the client must never take a cut or padded body for a whole one).
class LengthCheck {
public:
    explicit LengthCheck(std::optional<uint64_t> length) : length_(length) {}
    // Counts `n` more bytes; false once they exceed the length.
    bool add(std::size_t n) {
        sent_ += n;
        return !length_ || sent_ <= *length_;
    }
    // At the body's end: whether exactly the announced length went out.
    bool complete() const { return !length_ || sent_ == *length_; }

private:
    std::optional<uint64_t> length_;
    uint64_t sent_ = 0;
};

// Whether anyone waits for response memory now: while so, an answer whose client takes
// nothing is ended sooner (ServerOptions::min_send_window_contended), so that its memory
// goes to those that read. `share` is any share of the process's budget.
inline bool budget_contended(const BudgetShare& /*share*/) { return response_budget_waiters() > 0; }

// Below this many queued bytes a streamed body reads its source whatever its client does,
// so that a write has its next bytes ready when the client takes the current ones.
inline constexpr std::size_t kReadAheadLowMark = kSendSlice;

// Whether a streamed body holding `queued` bytes read ahead of its client waits before it
// reads its source again. It reads only while its client can take more than it holds
// (`client_takes()`: the socket has room, and on HTTP/2 the flow-control windows are
// larger than what is queued), or while it holds less than kReadAheadLowMark; so a client
// that takes nothing holds about one round of its source. Within that, up to
// ServerOptions::read_ahead_bytes queued (twice that while the client outran the source,
// so that a source reading in rounds starts its next round while this one is sent), and
// only what it holds while its connection's share or the process's response budget is
// used up. A body that holds nothing always reads, so every answer progresses (a source
// that charges its own memory waits inside its read). `client_takes` is asked last, and
// only when the other rules let the body read.
template <class ClientTakes>
bool read_ahead_full(const ServerOptions& options, std::size_t queued, bool outran,
                     const BudgetShare& share, ClientTakes client_takes) {
    if (queued >= options.read_ahead_bytes * (outran ? 2 : 1)) return true;
    if (queued > 0 && share.over()) return true;
    return queued >= kReadAheadLowMark && !client_takes();
}

// The progress rule of an answer: while it waits for its client, the client must take
// ServerOptions::min_send_bytes of it per min_send_window on average (the floor), else the
// answer is ended (an HTTP/2 stream is reset, an HTTP/1.1 connection or an HTTP/2
// connection whose socket takes nothing is dropped), which releases what it holds. The
// client holds a credit of bytes: one window's worth at first, drained at the floor's pace
// and filled with what it takes, up to kCreditWindows windows' worth; the answer ends when
// it runs out. So a client that takes nothing is ended after one window, one that stops
// after at most kCreditWindows; and one that keeps above the floor is never ended for the
// lumps in which its bytes are counted (a slow reader's TCP acknowledges in steps of a
// segment or more, some seconds apart, and its window updates come in steps too). While
// anyone waits for response memory (budget_contended), a client that took no byte at all
// within min_send_window_contended has its answer ended the same way, so stalled answers
// give their memory to those that read. Only bytes the client really took count (window
// updates that let a byte through count as that byte; on a socket, the bytes its TCP
// acknowledged, see SocketProgress), and only time spent waiting for the client: the
// credit and the contended window stop while the answer waits for its source (disks, or
// room in the response budget). A judgement needs what the client took only at the checks
// (next_check), so a caller whose count costs a system call reads it only then.
class SendProgress {
public:
    // The most credit a client holds, in windows' worth of min_send_bytes.
    static constexpr double kCreditWindows = 2;

    explicit SendProgress(const ServerOptions& o)
        : min_bytes_(static_cast<double>(std::max<std::size_t>(o.min_send_bytes, 1))),
          per_second_(min_bytes_ /
                      std::max(std::chrono::duration<double>(o.min_send_window).count(), 1e-3)),
          quiet_window_(std::min(o.min_send_window, o.min_send_window_contended)) {}

    // Whether the answer ever waited for its client.
    bool started() const { return started_; }
    // The answer starts (or resumes) waiting for its client, which took `taken` bytes so
    // far (looked at only on the first call): the credit starts draining now, or drains
    // on.
    void waiting(MonoTime now, uint64_t taken) {
        if (!started_) {
            started_ = true;
            at_ = quiet_start_ = now;
            base_ = quiet_base_ = taken;
            credit_ = min_bytes_;
        } else if (paused_) {
            at_ += now - paused_at_;
            quiet_start_ += now - paused_at_;
        }
        paused_ = false;
    }
    // The answer stops waiting for its client (it reads its source, or it is done).
    void paused(MonoTime now) {
        if (started_ && !paused_) {
            paused_ = true;
            paused_at_ = now;
        }
    }
    // Whether the client, having taken `taken` bytes so far, broke the rule by `now`
    // (`contended`: anyone waits for response memory).
    bool stalled(MonoTime now, uint64_t taken, bool contended) {
        if (taken != quiet_base_) {
            quiet_start_ = now;
            quiet_base_ = taken;
        }
        const double waited = std::chrono::duration<double>(now - at_).count();
        const double took = taken > base_ ? static_cast<double>(taken - base_) : 0.0;
        credit_ = std::min(credit_ - std::max(waited, 0.0) * per_second_ + took,
                           kCreditWindows * min_bytes_);
        base_ = std::max(base_, taken);
        at_ = std::max(at_, now);
        return credit_ <= 0 || (contended && now >= quiet_start_ + quiet_window_);
    }
    // Why stalled() said so, for the log.
    static constexpr std::string_view kStalledReason =
        "client took fewer than min_send_bytes within min_send_window";
    // When a waiter looks again (stalled()) at the latest: when the credit runs out if the
    // client takes nothing meanwhile, or sooner, so that a contention that starts meanwhile
    // is noticed within a fraction of min_send_window_contended, and bytes that came are
    // counted within the quiet window of their coming. An answer that does not wait for
    // its client now looks again within that fraction.
    MonoTime deadline() const {
        return at_ + std::chrono::duration_cast<Duration>(
                         std::chrono::duration<double>(std::max(credit_, 0.0) / per_second_));
    }
    MonoTime next_check(MonoTime now) const {
        if (!started_ || paused_) return now + check_period();
        return std::min(deadline(), std::max(quiet_start_ + quiet_window_, now + check_period()));
    }
    // The fraction of min_send_window_contended within which a check notices a change.
    Duration check_period() const { return quiet_window_ / 4; }

private:
    double min_bytes_;
    double per_second_;  // the floor
    Duration quiet_window_;
    bool started_ = false;
    bool paused_ = false;
    // The credit as of `at_`, and what the client had taken by then.
    double credit_ = 0;
    MonoTime at_{};
    MonoTime paused_at_{};
    uint64_t base_ = 0;
    // Since when the client took no byte, and what it had taken by then.
    MonoTime quiet_start_{};
    uint64_t quiet_base_ = 0;
};

// The progress rule over a connection's socket (SendProgress), judged by what its client
// took: the bytes its TCP acknowledged (socket_bytes_acked), not those the socket
// accepted. A send buffer the kernel grew to megabytes takes minutes of a slow client's
// bytes at once and reports room again only once a third of it drained, longer than a
// window; the acknowledged bytes move at the client's own pace. They are read only when a
// judgement is due, never per write: at the rule's checks (SendProgress::next_check), and
// every check period while a write waits, so that a window whose bytes came ends soon
// after they came (and a client that then takes nothing is ended about a window later).
// Under TLS they count the records, framing included, and are only ever compared with
// themselves. A socket that cannot say (not TCP) is judged by the bytes it accepted.
class SocketProgress {
public:
    SocketProgress(const ServerOptions& o, int fd) : rule_(o), fd_(fd) {}

    // A write to the client begins; `sent` bytes went into the socket before it.
    void writing(MonoTime now, uint64_t sent) {
        const bool first = !rule_.started();
        rule_.waiting(now, first ? taken(sent) : 0);
        if (first) due_ = now + rule_.check_period();
    }
    // The writes end (the answer waits for its source, or it is done).
    void paused(MonoTime now) { rule_.paused(now); }
    // Whether the client broke the rule by `now` (`contended`: anyone waits for response
    // memory), judged only when a judgement is due (due()); false before.
    bool stalled(MonoTime now, uint64_t sent, bool contended) {
        if (now < due_) return false;
        const bool broke = rule_.stalled(now, taken(sent), contended);
        due_ = std::min(rule_.next_check(now), now + rule_.check_period());
        return broke;
    }
    // When the next judgement is due.
    MonoTime due() const { return due_; }

private:
    // What the client took so far, in one unit for the connection's whole life: the
    // socket's acknowledged bytes when its first reading succeeds (a later failed reading
    // counts as nothing taken), else the bytes it accepted (`sent`).
    uint64_t taken(uint64_t sent) {
        if (!acked_) {
            if (!first_reading_) return sent;
            first_reading_ = false;
            acked_ = socket_bytes_acked(fd_);
            return acked_ ? *acked_ : sent;
        }
        if (const std::optional<uint64_t> now = socket_bytes_acked(fd_)) acked_ = now;
        return *acked_;
    }

    SendProgress rule_;
    int fd_;
    MonoTime due_{};
    bool first_reading_ = true;
    std::optional<uint64_t> acked_;
};

// Why a streamed body that did not match its announced length was cut.
inline constexpr std::string_view kBodyShort = "body ended before its announced length";
inline constexpr std::string_view kBodyLong = "body longer than its announced length";

// The share of the response budget for one connection's answers.
inline std::shared_ptr<BudgetShare> connection_share(const ServerOptions& options) {
    return std::make_shared<BudgetShare>(
        BudgetLimits{options.response_budget, options.connection_budget, options.budget_wait});
}

// What a response's queued body chunks hold of its connection's share: nothing for a body
// whose source charges its own memory (the charge is on the chunks), else every chunk from
// its read until its client took it. Counted in the server's read-ahead figure either way.
class QueuedCharge {
public:
    QueuedCharge() = default;
    QueuedCharge(const QueuedCharge&) = delete;
    QueuedCharge& operator=(const QueuedCharge&) = delete;
    ~QueuedCharge() { release(held_); }

    // `share` is charged (when `charge`) for the chunks queued from now on.
    void start(BudgetShare* share, bool charge) {
        share_ = share;
        charge_ = charge;
    }
    void add(std::size_t n) {
        held_ += n;
        charge_read_ahead(n);
        if (charge_ && share_ != nullptr) charge_bytes_.add(share_->force(n));
    }
    void release(std::size_t n) {
        if (n == 0) return;
        held_ -= n;
        release_read_ahead(n);
        (void)charge_bytes_.take(std::min(n, charge_bytes_.bytes()));
    }
    std::size_t held() const { return held_; }

private:
    BudgetShare* share_ = nullptr;
    bool charge_ = false;
    std::size_t held_ = 0;
    MemoryCharge charge_bytes_;
};

}  // namespace zendrova_io::http::detail
