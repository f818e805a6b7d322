#pragma once

// A node's S3 front end over temporary local disks (one erasure set of 4 data + 2 parity
// disks), for tests: the engine, the authentication state and the cache store of one
// runtime, the router built over them, and a signer for requests. The cluster's files may
// be opened by several engines (one per thread), like the runtimes of one node.

#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/config.h"
#include "zendrovad/lock_server.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/in_memory_store.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zendrovad::s3::testing {

inline constexpr const char* kAccessKey = "AKIDTESTNODE";
inline constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYTESTKEY";
inline constexpr const char* kRegion = "eu-test-1";

// The files and node-wide objects of a one-node cluster: 6 disks, one 4+2 set.
class TestCluster {
public:
    TestCluster() : dir_("zv-s3") {
        for (int i = 0; i < 6; ++i) disks_.push_back(dir_.path() + "/disk" + std::to_string(i));
        locks_ = LockServer::make();
        store_ = std::make_shared<InMemoryStore>(InMemoryStore::Limits{});
        auto config = std::make_shared<Config>();
        config->self_id = 1;
        config->region = kRegion;
        config->credentials = {Credential{kAccessKey, kSecretKey}};
        config->nodes = {zendrova_storage::NodeAddr{1, "127.0.0.1:9100", 6}};
        config->set_drive_count = 6;
        config->default_parity_count = 2;
        for (const std::string& d : disks_) config->data_dirs.emplace_back(d);
        config_ = std::move(config);
        deployment_ = zendrova_io::Uuid::new_v4();
    }

    // A new engine over the cluster's disks, for the calling thread (which must have a
    // runtime).
    zendrova_io::Rc<zendrova_storage::Engine> make_engine() const {
        zendrova_storage::ClusterConfig cc;
        cc.nodes = config_->nodes;
        cc.set_drive_count = 6;
        cc.default_parity_count = 2;
        cc.deployment_id = deployment_;
        zendrova_storage::BackendMap map;
        size_t i = 0;
        for (const zendrova_storage::DiskAddr& a : cc.all_disks()) {
            auto opened = zendrova_io::LocalFsBackend::open(disks_[i++]);
            if (!opened) std::abort();
            map.emplace(a, std::make_shared<zendrova_io::LocalFsBackend>(std::move(*opened)));
        }
        std::vector<zendrova_io::LockPeerRef> peers{std::make_shared<LocalLockPeer>(locks_)};
        std::vector<zendrova_io::Rc<zendrova_storage::DlockClient>> dlocks{
            zendrova_io::make_rc<zendrova_storage::DlockClient>(std::move(peers))};
        return zendrova_io::make_rc<zendrova_storage::Engine>(std::move(cc), std::move(dlocks),
                                                              std::move(map), 1);
    }
    zendrova_io::Rc<AuthState> make_auth() const {
        return zendrova_io::make_rc<AuthState>(
            kRegion, std::vector<std::pair<std::string, std::string>>{{kAccessKey, kSecretKey}});
    }
    // The state of one runtime (call on its thread).
    AppState make_state() const { return AppState(make_engine(), make_auth(), store_); }

    const std::shared_ptr<const Config>& config() const { return config_; }
    const std::shared_ptr<InMemoryStore>& store() const { return store_; }
    const std::string& disk(size_t i) const { return disks_[i]; }

private:
    zendrova_io::testing::TempDir dir_;
    std::vector<std::string> disks_;
    std::shared_ptr<LockServer> locks_;
    std::shared_ptr<InMemoryStore> store_;
    std::shared_ptr<const Config> config_;
    zendrova_io::Uuid deployment_;
};

// A request as a client would send it, signed with the cluster's credentials (header
// path; the payload hash is the body's SHA-256, or `payload_hash` when given).
inline zendrova_io::http::Request signed_request(
    std::string method, std::string target, std::string body = {},
    std::vector<std::pair<std::string, std::string>> extra_headers = {},
    std::optional<std::string> payload_hash = std::nullopt) {
    zendrova_io::http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    const UnixSeconds now = wall_clock_now() / 1000000000;
    const std::string amz_date = format_amz_date(now);
    const std::string hash = payload_hash.value_or(sha256_hex(body));
    r.headers.append("host", "127.0.0.1");
    r.headers.append("x-amz-date", amz_date);
    r.headers.append("x-amz-content-sha256", hash);
    for (const auto& [k, v] : extra_headers) r.headers.append(k, v);
    r.headers.append("content-length", std::to_string(body.size()));
    r.content_length = body.size();

    HeaderPairs signed_pairs{
        {"host", "127.0.0.1"}, {"x-amz-content-sha256", hash}, {"x-amz-date", amz_date}};
    // Every extra x-amz-* header is signed, as clients sign them (one given on several
    // lines with its lines joined by ","); the server leaves a value outside visible ASCII
    // out of the canonical request, and so does this signer.
    std::string signed_names = "host;x-amz-content-sha256;x-amz-date";
    std::vector<std::string> extra_names;
    std::deque<std::string> values;
    for (const auto& [k, v] : r.headers) {
        if (!k.starts_with("x-amz-") || k == "x-amz-content-sha256" || k == "x-amz-date") continue;
        if (std::find(extra_names.begin(), extra_names.end(), k) != extra_names.end()) continue;
        extra_names.push_back(k);
        std::string& value = values.emplace_back();
        bool visible = true;
        for (const std::string_view line : r.headers.get_all(k)) {
            if (!value.empty()) value += ',';
            value += zendrova_io::trim_blank(line);
            visible = visible && is_visible_ascii(line);
        }
        if (visible) signed_pairs.emplace_back(k, value);
    }
    std::sort(extra_names.begin(), extra_names.end());
    for (const std::string& k : extra_names) signed_names += ";" + k;
    const std::string path(r.path());
    const std::string query(r.query().value_or(std::string_view()));
    const std::string creq =
        canonical_request(r.method, path, canonical_query(query), signed_pairs, hash);
    const std::string sts = string_to_sign(now, kRegion, creq);
    const std::string date8 = amz_date.substr(0, 8);
    const SigningKey key = derive_signing_key(kSecretKey, date8, kRegion, "s3");
    r.headers.append("authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(kAccessKey) +
                                          "/" + date8 + "/" + kRegion +
                                          "/s3/aws4_request, SignedHeaders=" + signed_names +
                                          ", Signature=" + hmac_sha256_hex(key, sts));
    std::vector<zendrova_io::Bytes> chunks;
    if (!body.empty()) chunks.push_back(zendrova_io::Bytes::copy_from(std::string_view(body)));
    r.body = std::make_unique<zendrova_io::RopeByteStream>(std::move(chunks));
    return r;
}

// A presigned URL's request as current SDKs lay it out (the JavaScript SDK's
// getSignedUrl): the signature's parameters, "X-Amz-Content-Sha256=UNSIGNED-PAYLOAD" and the
// `params` (the x-amz-* headers the SDK moved into the query, "x-id", ...) in one query
// sorted by name, "host" and the `signed_headers` the signed headers, and the payload signed
// as the X-Amz-Content-Sha256 parameter names it. `params` are given decoded. The request
// carries `body` and a Content-Length.
inline zendrova_io::http::Request presigned_request(
    std::string method, std::string path, std::vector<std::pair<std::string, std::string>> params,
    std::string body = {}, std::vector<std::pair<std::string, std::string>> signed_headers = {},
    std::string content_sha256 = "UNSIGNED-PAYLOAD") {
    std::sort(signed_headers.begin(), signed_headers.end());
    HeaderPairs pairs{{"host", "127.0.0.1"}};
    std::string names = "host";
    for (const auto& [k, v] : signed_headers) {
        pairs.emplace_back(k, v);
        names += ";" + k;
    }
    const UnixSeconds now = wall_clock_now() / 1000000000;
    const std::string amz_date = format_amz_date(now);
    const std::string date8 = amz_date.substr(0, 8);
    params.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    params.emplace_back("X-Amz-Content-Sha256", content_sha256);
    params.emplace_back("X-Amz-Credential",
                        std::string(kAccessKey) + "/" + date8 + "/" + kRegion + "/s3/aws4_request");
    params.emplace_back("X-Amz-Date", amz_date);
    params.emplace_back("X-Amz-Expires", "900");
    params.emplace_back("X-Amz-SignedHeaders", names);
    const auto query_of = [](std::vector<std::pair<std::string, std::string>> ps) {
        std::sort(ps.begin(), ps.end());
        std::string q;
        for (const auto& [k, v] : ps) {
            q += (q.empty() ? "" : "&") + uri_encode(k) + "=" + uri_encode(v);
        }
        return q;
    };
    const std::string creq =
        canonical_request(method, path, canonical_query(query_of(params)), pairs, content_sha256);
    const SigningKey key = derive_signing_key(kSecretKey, date8, kRegion, "s3");
    params.emplace_back("X-Amz-Signature",
                        hmac_sha256_hex(key, string_to_sign(now, kRegion, creq)));
    zendrova_io::http::Request r;
    r.method = std::move(method);
    r.target = path + "?" + query_of(std::move(params));
    r.headers.append("host", "127.0.0.1");
    for (const auto& [k, v] : signed_headers) r.headers.append(k, v);
    r.headers.append("content-length", std::to_string(body.size()));
    r.content_length = body.size();
    std::vector<zendrova_io::Bytes> chunks;
    if (!body.empty()) chunks.push_back(zendrova_io::Bytes::copy_from(std::string_view(body)));
    r.body = std::make_unique<zendrova_io::RopeByteStream>(std::move(chunks));
    return r;
}

// A request without any credentials.
inline zendrova_io::http::Request plain_request(std::string method, std::string target,
                                                std::string body = {}) {
    zendrova_io::http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.append("host", "127.0.0.1");
    r.headers.append("content-length", std::to_string(body.size()));
    r.content_length = body.size();
    std::vector<zendrova_io::Bytes> chunks;
    if (!body.empty()) chunks.push_back(zendrova_io::Bytes::copy_from(std::string_view(body)));
    r.body = std::make_unique<zendrova_io::RopeByteStream>(std::move(chunks));
    return r;
}

// The whole body of a response.
inline std::string body_of(zendrova_io::Runtime& rt, zendrova_io::http::Response& r) {
    using zendrova_io::http::Body;
    switch (r.body.kind()) {
        case Body::Kind::Empty:
            return {};
        case Body::Kind::Full:
            return std::string(r.body.bytes().as_string_view());
        case Body::Kind::Stream: {
            std::string out;
            while (true) {
                auto chunk = rt.block_on(r.body.stream()->read());
                if (!chunk || chunk->empty()) break;
                out.append(chunk->as_string_view());
            }
            return out;
        }
    }
    return {};
}

// The router as the node mounts it over a TestCluster, called in process with requests
// signed like a client's; each answer read whole.
class RouterFixture : public ::testing::Test {
protected:
    struct Answer {
        int status;
        zendrova_io::http::HeaderMap headers;
        std::string body;

        std::string code() const { return xml("Code"); }
        std::string message() const { return xml("Message"); }
        // The text of the root element's child `name`, or the body marked as not XML.
        std::string xml(const char* name) const {
            pugi::xml_document d;
            if (!d.load_buffer(body.data(), body.size())) return "(not xml) " + body;
            return d.document_element().child(name).text().as_string();
        }
    };

    Answer call(zendrova_io::http::Request req) {
        zendrova_io::http::Response r =
            zendrova_io::testing::drive(rt_, router_.handle(std::move(req)));
        std::string body = body_of(rt_, r);
        return {r.status, std::move(r.headers), std::move(body)};
    }
    Answer send(std::string method, std::string target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        return call(signed_request(std::move(method), std::move(target), std::move(body),
                                   std::move(headers)));
    }

    zendrova_io::Runtime rt_ = zendrova_io::testing::make_runtime();
    TestCluster cluster_;
    AppState state_ = cluster_.make_state();
    zendrova_io::http::Router router_ = build_router(state_, cluster_.config());
};

}  // namespace zendrovad::s3::testing
