#pragma once

// An in-memory transport for server tests: each read hands out the next of a list of
// pieces (so a test decides exactly how the client's bytes arrive), writes are collected,
// and the end of the list is the end of the stream.

#include "zendrova_io/http/transport.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace zendrova_io::testing {

class ScriptedTransport final : public http::Transport {
public:
    // `written` collects what the server writes; it must outlive the transport.
    ScriptedTransport(std::vector<std::string> pieces, std::string* written)
        : pieces_(pieces.begin(), pieces.end()), written_(written) {}

    Task<Result<std::size_t, http::TransportError>> read(std::span<std::byte> buf) override {
        if (pieces_.empty()) co_return std::size_t{0};
        std::string& next = pieces_.front();
        const std::size_t n = std::min(buf.size(), next.size());
        std::memcpy(buf.data(), next.data(), n);
        next.erase(0, n);
        if (next.empty()) pieces_.pop_front();
        co_return n;
    }
    Task<Result<void, http::TransportError>> write_all(std::span<const std::byte> buf) override {
        written_->append(reinterpret_cast<const char*>(buf.data()), buf.size());
        co_return Result<void, http::TransportError>();
    }
    Task<Result<void, http::TransportError>> shutdown() override {
        co_return Result<void, http::TransportError>();
    }
    std::string alpn() const override { return {}; }
    int fd() const override { return -1; }
    const sockaddr_storage& peer() const override { return peer_; }
    bool client_cert_verified() const override { return false; }

private:
    std::deque<std::string> pieces_;
    std::string* written_;
    sockaddr_storage peer_{};
};

}  // namespace zendrova_io::testing
