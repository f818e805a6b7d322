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
using zendrova_io::DescriptorGrant;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::Body;
using zendrova_io::http::Handler;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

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

size_t DescriptorCharges::of(const Request& req) const {
    const std::optional<std::string_view> bucket = req.param("bucket");
    const std::optional<std::string_view> key = req.param("key");
    size_t n = kMetaPerLocalDisk * local_disks_;
    if (bucket && key) {
        const size_t local = local_in_set_[cluster_.set_index_for(*bucket, *key)];
        const std::string_view method = req.method;
        if (method == "PUT" || method == "POST" || method == "DELETE") {
            const size_t segments =
                static_cast<size_t>(std::count(key->begin(), key->end(), '/')) + 1;
            n = (kWritePerLocalDisk + kWritePerKeySegment * segments) * local;
            if (req.headers.get("x-amz-copy-source")) {
                n += kReadPerLocalDisk * most_local_in_a_set_;
            }
        } else if (method == "GET") {
            n = kReadPerLocalDisk * local;
        } else {
            n = kMetaPerLocalDisk * local;
        }
    }
    return std::max<size_t>(n, 1);
}

namespace {

// A response body that keeps its request's descriptors until the response is done (the
// server destroys the body then, sent or not) and the files it streams are closed.
class AdmittedBody final : public ByteStream {
public:
    AdmittedBody(ByteStreamPtr inner, DescriptorGrant grant)
        : grant_(std::move(grant)), inner_(std::move(inner)) {}
    Task<Result<Bytes, IoError>> read() override { return inner_->read(); }
    Task<Result<size_t, IoError>> read_buffer(std::span<uint8_t> buf) override {
        return inner_->read_buffer(buf);
    }

private:
    DescriptorGrant grant_;  // destroyed after the inner body has closed its files
    ByteStreamPtr inner_;
};

Response slow_down() {
    return s3_error_response(
        503, "SlowDown", "The node has no file descriptors to spare; reduce your request rate.");
}

Task<Response> admitted(zendrova_io::Rc<DescriptorCharges> charges, AdmissionOptions options,
                        Request req, const Handler& next) {
    Task<std::optional<DescriptorGrant>> take =
        zendrova_io::take_descriptors(charges->of(req), options.wait);
    std::optional<DescriptorGrant> grant = co_await std::move(take);
    if (!grant) co_return slow_down();
    Task<Response> handle = next(std::move(req));
    Response resp = co_await std::move(handle);
    if (resp.body.kind() == Body::Kind::Stream) {
        const std::optional<uint64_t> length = resp.body.length();
        resp.body = Body::stream(
            std::make_unique<AdmittedBody>(std::move(resp.body.stream()), std::move(*grant)),
            length);
    } else {
        // The handler's steps may have queued closes on the ring that it has not issued yet.
        zendrova_io::release_after_queued_closes(std::move(*grant));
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
