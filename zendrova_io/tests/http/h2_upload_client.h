#pragma once

// An HTTP/2 client of one request whose body the test hands over piece by piece (a byte
// now, nothing for a while), for tests of what a server does with uploads that trickle,
// stall, are reset or whose connection closes. Blocking, on the test's thread; and a
// measure of the process's busiest thread, to tell a server that waits from one that spins.

#include "http/test_server.h"
#include "support/retry_eintr.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zendrova_io::testing {

class H2Upload {
public:
    // Connects to 127.0.0.1:port and sends the request head (`fields`, pseudo-headers
    // first); the body follows through send().
    H2Upload(uint16_t port, const std::vector<std::pair<std::string, std::string>>& fields) {
        fd_ = connect_blocking(port);
        if (fd_ < 0) return;
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
        nghttp2_session_client_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        std::vector<nghttp2_nv> nva;
        for (const auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                           v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = this;
        provider.read_callback = read_body;
        id_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
        pump(std::chrono::milliseconds(0));
    }
    ~H2Upload() {
        if (session_ != nullptr) nghttp2_session_del(session_);
        if (fd_ >= 0) ::close(fd_);
    }
    H2Upload(const H2Upload&) = delete;
    H2Upload& operator=(const H2Upload&) = delete;

    bool connected() const { return fd_ >= 0 && id_ > 0; }

    // Queues body bytes (and with `last`, the body's end) and sends them.
    void send(const std::string& bytes, bool last = false) {
        pending_ += bytes;
        body_done_ = body_done_ || last;
        if (!closed_ && session_ != nullptr) nghttp2_session_resume_data(session_, id_);
        pump(std::chrono::milliseconds(0));
    }
    // Resets the stream with `code`.
    void reset(uint32_t code = NGHTTP2_CANCEL) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id_, code);
        pump(std::chrono::milliseconds(0));
    }
    // Closes the connection (the peer sees its end).
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Sends what is queued and takes in what comes, for `span`.
    void pump(std::chrono::milliseconds span) {
        if (fd_ < 0) return;
        const auto end = std::chrono::steady_clock::now() + span;
        for (;;) {
            const uint8_t* out = nullptr;
            for (ssize_t n; (n = nghttp2_session_mem_send(session_, &out)) > 0;) {
                if (!send_all_retrying(fd_, out, static_cast<size_t>(n))) break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (poll_retrying(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
                break;
            }
            uint8_t buf[16384];
            const ssize_t got = retry_eintr([&] { return ::recv(fd_, buf, sizeof(buf), 0); });
            if (got <= 0) {
                conn_ended_ = true;
                break;
            }
            if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(got)) < 0) break;
        }
    }

    int status() const { return status_; }
    const std::string& body() const { return body_; }
    // The answer ended (END_STREAM came).
    bool answered() const { return answered_; }
    // The stream is closed (by either side), with the code of its RST_STREAM if any.
    bool closed() const { return closed_; }
    uint32_t close_code() const { return close_code_; }
    // The server reset the stream (rather than ending the answer alone).
    bool reset_by_server() const { return reset_by_server_; }
    bool connection_ended() const { return conn_ended_; }

private:
    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* self = static_cast<H2Upload*>(source->ptr);
        const std::size_t n = std::min(length, self->pending_.size());
        if (n == 0 && !self->body_done_) return NGHTTP2_ERR_DEFERRED;
        std::memcpy(buf, self->pending_.data(), n);
        self->pending_.erase(0, n);
        if (self->pending_.empty() && self->body_done_) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
        auto* self = static_cast<H2Upload*>(user);
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            self->status_ = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        }
        return 0;
    }
    static int on_data(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len,
                       void* user) {
        static_cast<H2Upload*>(user)->body_.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Upload*>(user);
        if (frame->hd.stream_id != self->id_) return 0;
        if (frame->hd.type == NGHTTP2_RST_STREAM) self->reset_by_server_ = true;
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            self->answered_ = true;
        }
        return 0;
    }
    static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
        auto* self = static_cast<H2Upload*>(user);
        if (id != self->id_) return 0;
        self->closed_ = true;
        self->close_code_ = code;
        return 0;
    }

    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    int32_t id_ = -1;
    std::string pending_;
    bool body_done_ = false;
    int status_ = 0;
    std::string body_;
    bool answered_ = false;
    bool closed_ = false;
    uint32_t close_code_ = 0;
    bool reset_by_server_ = false;
    bool conn_ended_ = false;
};

// The CPU time (user and system) each thread of this process used so far, by thread id.
inline std::map<int, std::chrono::milliseconds> thread_cpu_times() {
    std::map<int, std::chrono::milliseconds> out;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // The fields after the command name (which may hold spaces) in parentheses: the
        // state is the third field, utime and stime the 14th and 15th.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        out[std::atoi(e->d_name)] = std::chrono::milliseconds((utime + stime) * 1000 / ticks);
    }
    ::closedir(dir);
    return out;
}

// The most CPU time one thread of the process used during `work()`: about the time
// `work()` took for a thread that spins, next to nothing for threads that wait.
template <class F>
std::chrono::milliseconds busiest_thread_cpu(F work) {
    const auto before = thread_cpu_times();
    work();
    std::chrono::milliseconds most{0};
    for (const auto& [tid, used] : thread_cpu_times()) {
        const auto it = before.find(tid);
        const auto delta = used - (it == before.end() ? std::chrono::milliseconds(0) : it->second);
        most = std::max(most, delta);
    }
    return most;
}

}  // namespace zendrova_io::testing
