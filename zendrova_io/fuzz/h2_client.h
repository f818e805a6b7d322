#pragma once

// The seed programs' HTTP/2 client: the frames a client session sends for a list of
// requests, as an HTTP/2 command-line client sends them (for ZV_FUZZ_SEEDS builds).

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv_fuzz {

// The client connection preface.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // none: no body (END_STREAM on HEADERS)
};

inline ssize_t h2_seed_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* body = static_cast<std::string_view*>(source->ptr);
    const std::size_t n = std::min(length, body->size());
    std::memcpy(buf, body->data(), n);
    body->remove_prefix(n);
    if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// What a client session sends for `reqs` (after the preface): its SETTINGS, the
// requests, and window updates that open the connection and every stream wide.
inline std::string client_stream(const std::vector<H2Request>& reqs) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session* s = nullptr;
    nghttp2_session_client_new(&s, cbs, nullptr);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_submit_window_update(s, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    std::vector<std::string_view> bodies;
    bodies.reserve(reqs.size());
    for (const H2Request& r : reqs) {
        std::vector<std::pair<std::string, std::string>> fields = {{":method", r.method},
                                                                   {":scheme", "http"},
                                                                   {":authority", "127.0.0.1:9000"},
                                                                   {":path", r.path}};
        fields.insert(fields.end(), r.headers.begin(), r.headers.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<uint8_t*>(n.data()),
                           reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        if (r.body) {
            bodies.emplace_back(*r.body);
            provider.source.ptr = &bodies.back();
            provider.read_callback = h2_seed_body;
        }
        nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), r.body ? &provider : nullptr,
                               nullptr);
    }
    std::string out;
    for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(s, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    nghttp2_session_del(s);
    return out.substr(kH2Preface.size());
}

}  // namespace zv_fuzz
