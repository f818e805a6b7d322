#include "s3/admission.h"

#include "zendrova_io/runtime/descriptors.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrovad/s3/error.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::ByteStream;
using zendrova_io::ByteStreamPtr;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::Body;
using zendrova_io::http::Handler;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

std::size_t delete_objects_per_local_disk() { return zendrova_io::delete_batch_descriptors(); }

DescriptorCharges::DescriptorCharges(const zendrova_storage::ClusterConfig& cluster,
                                     zendrova_storage::NodeId self)
    : cluster_(cluster) {
    const size_t sets = std::max<size_t>(cluster_.num_sets(), 1);
    local_in_set_.reserve(sets);
    for (size_t s = 0; s < cluster_.num_sets(); ++s) {
        size_t local = 0;
        for (const zendrova_storage::DiskAddr& d : cluster_.set_disks(s)) local += d.node == self;
        local_in_set_.push_back(local);
        most_local_in_a_set_ = std::max(most_local_in_a_set_, local);
        local_disks_ += local;
    }
    if (local_in_set_.empty()) local_in_set_.push_back(0);
}

DescriptorCharge DescriptorCharges::of(const Request& req) const {
    const std::optional<std::string_view> bucket = req.param("bucket");
    const std::optional<std::string_view> key = req.param("key");
    DescriptorCharge charge;
    size_t n = kMetaPerLocalDisk * local_disks_;
    if (bucket && !key && req.method == "POST") n = delete_objects_per_local_disk() * local_disks_;
    if (bucket && key) {
        const size_t local = local_in_set_[cluster_.set_index_for(*bucket, *key)];
        const std::string_view method = req.method;
        if (method == "PUT" || method == "POST" || method == "DELETE") {
            const size_t segments =
                static_cast<size_t>(std::count(key->begin(), key->end(), '/')) + 1;
            n = (kWritePerLocalDisk + kWritePerKeySegment * segments) * local;
            const bool copy = req.headers.get("x-amz-copy-source").has_value();
            if (copy) n += kReadPerLocalDisk * most_local_in_a_set_;
            // A body of unknown length (HTTP/2 may send none) is a body too.
            const bool body = !req.content_length || *req.content_length > 0;
            if (method != "DELETE" && !copy && body) {
                charge.before = std::max<size_t>(
                    (kBeforeBodyPerLocalDisk + kBeforeBodyPerKeySegment * segments) * local, 1);
                charge.body = std::max<size_t>(kStagingPerLocalDisk * local, 1);
            }
        } else if (method == "GET") {
            n = kReadPerLocalDisk * local;
        } else {
            n = kMetaPerLocalDisk * local;
        }
    }
    charge.peak = std::max({n, charge.before, size_t{1}});
    // Steps only where the body holds less than the peak: there is then a rest to keep.
    if (charge.body >= charge.peak) charge = DescriptorCharge{charge.peak, 0, 0};
    return charge;
}

namespace {

// The descriptors one admitted request holds, shared by the admission and the body of
// its request.
struct HeldDescriptors {
    zendrova_io::DescriptorAdmission admission;
    bool refused = false;  // the rest could not be had in time: the request stores nothing
};

using HeldPtr = zendrova_io::Rc<HeldDescriptors>;

// The request body of a write charged in steps. Its first read begins the body: what the
// steps before it opened is given back, down to the body's charge (the admission keeps that
// room with the rest of its peak). Before it hands on the last byte (the declared length
// reached, or the end of a body of unknown length) it draws the rest of the peak, so that no
// commit can start without it: from the commit reserve within `wait`, or alone within
// `wait_alone` (see DescriptorAdmission::draw_rest). When none comes in time, the read fails
// and the request is marked refused.
class ChargedRequestBody final : public ByteStream {
public:
    ChargedRequestBody(ByteStreamPtr inner, std::optional<uint64_t> length, HeldPtr held,
                       size_t body, zendrova_io::Duration wait, zendrova_io::Duration wait_alone)
        : inner_(std::move(inner)),
          length_(length),
          held_(std::move(held)),
          body_(body),
          wait_(wait),
          wait_alone_(wait_alone) {}

    Task<Result<Bytes, IoError>> read() override {
        if (held_->refused) co_return zendrova_io::unexpected(no_room());
        if (!begun_) {
            begun_ = true;
            // The steps before the body closed what they opened, some of it by closes
            // queued on the ring.
            zendrova_io::release_after_queued_closes(held_->admission.shrink_to(body_));
        }
        Task<Result<Bytes, IoError>> next = inner_->read();
        Result<Bytes, IoError> piece = co_await std::move(next);
        if (!piece || drawn_) co_return piece;
        received_ += piece->size();
        // A body cut short never commits: it draws nothing.
        const bool last = length_ ? received_ >= *length_ : piece->empty();
        if (!last) co_return piece;
        drawn_ = true;
        Task<bool> draw =
            held_->admission.draw_rest(held_->admission.draws_alone() ? wait_alone_ : wait_);
        if (!co_await std::move(draw)) {
            held_->refused = true;
            co_return zendrova_io::unexpected(no_room());
        }
        co_return piece;
    }

private:
    static IoError no_room() {
        return IoError::io_custom(zendrova_io::OsErrorKind::Other,
                                  "no descriptors to spare for the commit");
    }

    ByteStreamPtr inner_;
    std::optional<uint64_t> length_;
    HeldPtr held_;
    size_t body_;
    zendrova_io::Duration wait_;
    zendrova_io::Duration wait_alone_;
    uint64_t received_ = 0;
    bool begun_ = false;
    bool drawn_ = false;
};

// A response body that keeps its request's descriptors until the response is done (the
// server destroys the body then, sent or not) and the files it streams are closed.
class AdmittedBody final : public ByteStream {
public:
    AdmittedBody(ByteStreamPtr inner, HeldPtr held)
        : held_(std::move(held)), inner_(std::move(inner)) {}
    ~AdmittedBody() override {
        inner_.reset();
        held_->admission.release();
    }
    Task<Result<Bytes, IoError>> read() override { return inner_->read(); }
    Task<Result<size_t, IoError>> read_buffer(std::span<uint8_t> buf) override {
        return inner_->read_buffer(buf);
    }

private:
    HeldPtr held_;
    ByteStreamPtr inner_;
};

Response slow_down() {
    return s3_error_response(
        503, "SlowDown", "The node has no file descriptors to spare; reduce your request rate.");
}

Task<Response> admitted(zendrova_io::Rc<DescriptorCharges> charges, AdmissionOptions options,
                        Request req, const Handler& next) {
    const DescriptorCharge charge = charges->of(req);
    const bool steps = charge.body != 0;
    // A write charged in steps gives back what its steps before the body held before it
    // draws the rest of its peak: it is judged on its peak alone, not on both together.
    const size_t take = steps ? charge.before : charge.peak;
    Task<std::optional<zendrova_io::DescriptorAdmission>> admit =
        zendrova_io::admit_descriptors(take, charge.peak, options.wait);
    std::optional<zendrova_io::DescriptorAdmission> admission = co_await std::move(admit);
    if (!admission) co_return slow_down();
    HeldPtr held = zendrova_io::make_rc<HeldDescriptors>();
    held->admission = std::move(*admission);
    if (steps) {
        const std::optional<uint64_t> length = req.content_length;
        req.body = std::make_unique<ChargedRequestBody>(
            std::move(req.body), length, held, charge.body, options.commit_wait, options.wait);
    }
    Task<Response> handle = next(std::move(req));
    Response resp = co_await std::move(handle);
    if (held->refused && resp.status >= 400) {
        // The body's last byte never reached the handler: nothing was stored.
        zendrova_io::release_after_queued_closes(std::move(held->admission));
        co_return slow_down();
    }
    if (resp.body.kind() == Body::Kind::Stream) {
        const std::optional<uint64_t> length = resp.body.length();
        resp.body = Body::stream(
            std::make_unique<AdmittedBody>(std::move(resp.body.stream()), std::move(held)), length);
    } else {
        // The handler's steps may have queued closes on the ring that it has not issued yet.
        zendrova_io::release_after_queued_closes(std::move(held->admission));
    }
    co_return resp;
}

}  // namespace

zendrova_io::http::Middleware admit_by_descriptors(DescriptorCharges charges,
                                                   AdmissionOptions options) {
    auto shared = zendrova_io::make_rc<DescriptorCharges>(std::move(charges));
    return [shared, options](Request req, const Handler& next) {
        return admitted(shared, options, std::move(req), next);
    };
}

}  // namespace zendrovad::s3
