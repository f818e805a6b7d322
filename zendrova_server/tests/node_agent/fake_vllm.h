/*
 * Answers HTTP requests in one of four scripted ways, so a test can meet a good page, a 404, a
 * silent peer or a body cut short. The constructor binds a listening socket and starts a thread;
 * run() then takes connections one after another, reads the request head, notes its target, counts
 * it and replies by mode. Tests read the count through an atomic and the target under a mutex,
 * while the port is fixed before the thread exists.
 */
#pragma once

// A stand-in for a vLLM metrics endpoint on 127.0.0.1:0, served by a thread of its own
// with blocking sockets (so it keeps answering while the test's event loop waits on it).

#include "support/retry_eintr.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrovad::node_agent::testing {

class FakeVllm {
public:
    enum class Mode {
        kPage,         // 200, the page, a Prometheus content type
        kNotFound,     // 404, a short text
        kHang,         // reads the request, never answers, keeps the connection open
        kCloseMidBody  // announces 1000 bytes, sends 10, closes
    };

    explicit FakeVllm(Mode mode, std::string page = "") : mode_(mode), page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The bind asked for port 0, so the number the kernel chose has to be read back before
        // url() can name it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the constructor's body, when the members declared below thread_ are built
        // too; run() uses them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeVllm() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown makes the blocked accept4 fail, which ends run(). fd_ is closed after the
        // join, so the thread cannot accept on a descriptor number that has been reused.
        thread_.join();
        ::close(fd_);
        for (int c : held_) ::close(c);
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& target = "/metrics") const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }
    int requests() const { return requests_.load(); }
    std::string last_target() {
        std::lock_guard lock(mu_);
        return last_target_;
    }

private:
    void run() {
        for (;;) {
            const int c = zendrova_io::testing::retry_eintr(
                [&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
            if (c < 0) return;  // shut down
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = zendrova_io::testing::recv_retrying(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                const size_t sp = head.find(' ');
                // For "GET /metrics HTTP/1.1" sp is 3 and the next space is at 12, so the
                // substring starts at 4 and takes 12 - 3 - 1 = 8 characters.
                last_target_ = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
            }
            // Counted after the target is stored and before the reply goes out, so a client that
            // has its answer finds both up to date.
            ++requests_;
            std::string reply;
            switch (mode_) {
                case Mode::kPage:
                    reply =
                        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
                        "X-Other: dropped\r\nContent-Length: " +
                        std::to_string(page_.size()) + "\r\n\r\n" + page_;
                    break;
                case Mode::kNotFound:
                    reply =
                        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 9\r\n\r\nno metric";
                    break;
                case Mode::kHang:
                    held_.push_back(c);
                    // Skips the send and the close below and returns to accept, so a held
                    // connection does not keep later ones waiting.
                    continue;
                case Mode::kCloseMidBody:
                    reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
                    break;
            }
            (void)zendrova_io::testing::send_all_retrying(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    Mode mode_;
    std::string page_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> held_;  // the thread's until it ends
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::string last_target_;
};

}  // namespace zendrovad::node_agent::testing
