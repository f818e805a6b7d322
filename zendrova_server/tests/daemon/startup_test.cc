// zendrovad as a process: how start-up fails, and what a started node does with its disks.

#include "daemon/daemon_fixture.h"
#include "support/build_paths.h"
#include "support/retry_eintr.h"
#include "zendrova_io/types.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using zendrova_io::testing::connect_retrying;
using zendrova_io::testing::poll_retrying;
using zendrova_io::testing::recv_retrying;
using zendrova_io::testing::send_all_retrying;

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

using StartupTest = DaemonFixture;

using zendrova_io::testing::slurp;

// One answer of a RawClient: nothing came within the limit when status is 0.
struct RawAnswer {
    // Stays 0 on each early return of exchange(): no connection, a failed send, the limit running
    // out, or the peer closing before the answer is whole.
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;
};

// An HTTP/1.1 client connection to 127.0.0.1:port that sends requests as written and reads
// one answer to each (its body by content-length), waiting at most a given time.
class RawClient {
public:
    // A failed connect closes the socket and leaves fd_ at -1. connected() is then false and
    // exchange() returns status 0 without waiting, so tests assert connected() first to tell a
    // refused connection from a missing answer.
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect_retrying(fd_, a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends the request, then reads until the head and the body announced by content-length are
    // both in buf_. For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" head_end is 34 and
    // want is 5, so the loop ends at 34 + 4 + 5 = 43 bytes and the body starts at 38.
    RawAnswer exchange(const std::string& request, std::chrono::milliseconds limit) {
        RawAnswer out;
        if (fd_ < 0 || !send_all_retrying(fd_, request.data(), request.size())) return out;
        // One deadline covers the whole answer and starts once the request is sent. The steady
        // clock keeps a change of the system time from stretching or cutting it.
        const auto until = std::chrono::steady_clock::now() + limit;
        size_t head_end = std::string::npos;
        // Remains 0 when the head has no content-length; the answer then counts as complete at the
        // blank line and its body comes out empty.
        size_t want = 0;
        while (head_end == std::string::npos || buf_.size() < head_end + 4 + want) {
            // Worked out anew on each pass, so an answer that trickles in cannot extend the limit.
            // The cast rounds down: less than a millisecond left counts as none.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll_retrying(&p, 1, static_cast<int>(left.count())) <= 0) {
                return out;
            }
            char chunk[4096];
            const ssize_t n = recv_retrying(fd_, chunk, sizeof chunk);
            // End of stream or an error before the answer is complete gives status 0, even if the
            // head has already arrived.
            if (n <= 0) return out;
            buf_.append(chunk, static_cast<size_t>(n));
            if (head_end == std::string::npos) {
                head_end = buf_.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    // Lowering keeps the length, so an offset found in the lowered copy is also
                    // valid in buf_. The field name and its separator take 16 characters, and
                    // strtoul stops at the carriage return after the digits.
                    const size_t at = lower(buf_.substr(0, head_end)).find("content-length: ");
                    if (at != std::string::npos) want = std::strtoul(&buf_[at + 16], nullptr, 10);
                }
            }
        }
        out.head = buf_.substr(0, head_end);
        out.body = buf_.substr(head_end + 4, want);
        // Drops just this answer, so that the next exchange() on the same connection starts at the
        // head of its own.
        buf_.erase(0, head_end + 4 + want);
        // In "HTTP/1.1 503 ..." the first space is at 8, so atoi reads from 9 and stops after 503.
        // Without a space, npos + 1 wraps to 0 and atoi reads from the start of the line.
        out.status = std::atoi(out.head.c_str() + out.head.find(' ') + 1);
        return out;
    }

    // Header names have no fixed case, so callers lower the head before searching it. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

private:
    int fd_ = -1;
    std::string buf_;  // what came after the last answer read
};

// The first CPUs this test may run on, at most `n`.
std::vector<int> first_allowed_cpus(size_t n) {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Asks for the affinity mask instead of counting from CPU 0, which may be outside the set this
    // process was given. A mask of {2, 3, 7} with n = 2 gives {2, 3}; a failed call gives an empty
    // list.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < n; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

TEST_F(StartupTest, StartupFailuresExitWithTheReport) {
    std::string no_dir = config_text();
    // Needs the path of disk 0 to occur in the config text: with no match find() gives npos, and
    // replace() throws.
    no_dir.replace(no_dir.find(disk(0)), disk(0).size(), dir() + "/absent");
    const std::string pem = dir() + "/not.pem";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the daemon reads it.
    std::ofstream(pem) << "no PEM blocks here\n";
    // The table goes at the end because in TOML every key after a table header belongs to that
    // table; top-level keys placed behind it would change their meaning.
    const std::string bad_tls =
        config_text() + "[s3_tls]\ncert_path = \"" + pem + "\"\nkey_path = \"" + pem + "\"\n";
    const struct {
        std::string name;
        std::vector<std::string> args;  // after the program name
        int status;
        std::string err;  // the whole of standard error, or a prefix ending in "..."
    } cases[] = {
        {"missing file",
         {"--config", dir() + "/none.toml"},
         1,
         "Error: reading " + dir() +
             "/none.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {"bad TOML",
         {"--config", write_config("self_id = = 1\n", "bad.toml")},
         1,
         "Error: TOML parse error..."},
        {"missing data directory",
         {"--config", write_config(no_dir, "nodir.toml")},
         1,
         "Error: data_dirs[0] = " + dir() + "/absent is not an existing directory\n"},
        {"unusable TLS files",
         {"--config", write_config(bad_tls, "tls.toml")},
         1,
         "Error: loading TLS material\n\nCaused by:\n    0: building S3 TLS acceptor\n"
         "    1: loading cert chain from " +
             pem + "\n    2: no PEM certificates found in " + pem + "\n"},
        {"no arguments", {}, 2, "..."},
        {"help", {"--help"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{zendrova_io::testing::build_paths::zendrovad};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child child(argv, dir() + "/case");
        // The result is an optional, and an empty one equals no status, so a child without an exit
        // status fails here.
        EXPECT_EQ(child.wait(30s), c.status);
        const std::string err = child.err();
        // "Error: TOML parse error..." compares the first 23 characters and leaves the parser's
        // details open. A bare "..." leaves an empty prefix that fits anything, so there the check
        // for non-empty output does the work. The empty string of the help case takes the other
        // branch and demands silence on standard error.
        if (c.err.ends_with("...")) {
            EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - 3))) << err;
            EXPECT_FALSE(err.empty());
        } else {
            EXPECT_EQ(err, c.err);
        }
    }
}

TEST_F(StartupTest, PortHeldByAnotherProcessFailsEveryRuntime) {
    const struct {
        const char* which;
        bool rpc;
    } cases[] = {{"s3", false}, {"rpc", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        PortHolder held(true);
        // In the rpc case the S3 listener gets a free port, so that its bind succeeds and start-up
        // gets as far as the RPC bind.
        const uint16_t s3_port = c.rpc ? free_port() : held.port();
        // Must be set before config_text(), which takes the RPC port from the fixture. It is not
        // put back afterwards, so the s3 case has to run first.
        if (c.rpc) rpc_port_ = held.port();
        auto node = start(write_config(config_text(4, 2, s3_port)));
        EXPECT_EQ(node->wait(60s), 1);  // a node that served nothing does not exit 0
        const std::string out = node->out();
        EXPECT_NE(out.find(std::string("runtime exited: runtime 0: bind ") + c.which +
                           " on 127.0.0.1:" + std::to_string(held.port()) +
                           ": Address already in use (os error 98)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("runtime exited cleanly"), std::string::npos) << out;
        // The RPC listener is bound after the S3 one, and nothing serves before both are.
        EXPECT_EQ(out.find("runtime serving"), std::string::npos) << out;
    }
}

TEST_F(StartupTest, ADiskThatCannotBeOpenedFailsItsRuntime) {
    const std::string config = write_config(config_text());
    // A plain file takes a name the node uses as a directory, which is what error 20 below
    // reports. Disk indexes count from 0 here and in the message alike.
    std::ofstream(disk(2) + "/.zendrova.trash") << "in the way";
    auto node = start(config);
    EXPECT_EQ(node->wait(60s), 1);
    const std::string out = node->out();
    EXPECT_NE(out.find("runtime exited: runtime 0: init local disk 2 at " + disk(2) + ": "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Not a directory (os error 20)"), std::string::npos) << out;
}

TEST_F(StartupTest, SelfIdFromTheEnvironmentMustNameANode) {
    // The same config starts without the variable in other tests, and the 5 in the message shows
    // that the value from the environment is the one checked. This failure appears on standard
    // error, whereas a runtime's failure is looked for in out().
    auto node = start(write_config(config_text()), {{"ZENDROVA_SELF_ID", "5"}});
    EXPECT_EQ(node->wait(30s), 1);
    EXPECT_EQ(node->err(), "Error: self_id 5 not present in nodes table\n");
}

TEST_F(StartupTest, FreshDisksAreFormattedPrivately) {
    auto node = start(write_config(config_text()));
    // The format records are read from disk next, so the test must not go on before the node
    // reports that bootstrap is complete.
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto record = zendrova_io::FormatJson::from_json(slurp(disk(i) + "/.zendrova.format.json"));
        ASSERT_TRUE(record.has_value());
        // The record counts disks from 1 while disk() counts from 0: disk(0) holds this_disk 1 and
        // disk(3) holds 4.
        EXPECT_EQ(record->this_disk, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(record->set_drive_count, 4u);
        struct stat st;
        ASSERT_EQ(::stat((disk(i) + "/.zendrova.sys").c_str(), &st), 0);
        // The mask drops the file type bits that stat() returns with the permissions: a
        // directory's 040700 becomes 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(StartupTest, RestartKeepsTheDeploymentAndRefusesAForeignDisk) {
    const std::string config = write_config(config_text());
    std::string first_id;
    {
        // The block drops this node's handle before the next start, which uses the same config and
        // so the same ports and disks.
        auto node = start(config);
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        first_id = zendrova_io::FormatJson::from_json(slurp(disk(0) + "/.zendrova.format.json"))
                       ->id.to_string();
        EXPECT_NE(node->out().find("deployment_id=" + first_id), std::string::npos);
    }
    {
        // Formatted disks: the same id, nothing rewritten.
        auto node = start(config);
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        EXPECT_NE(node->out().find("deployment_id=" + first_id), std::string::npos) << node->out();
        EXPECT_EQ(node->out().find("seed: generating"), std::string::npos);
    }
    // One disk from another deployment: runtime 0 refuses to mount it, and the other
    // runtimes stop waiting for an id that will never come.
    auto foreign = zendrova_io::FormatJson::from_json(slurp(disk(3) + "/.zendrova.format.json"));
    ASSERT_TRUE(foreign.has_value());
    // Only the id changes and the rest of the record stays valid, so the refusal can come from
    // nothing else. The other three of the four disks still carry first_id and form the majority.
    foreign->id = zendrova_io::Uuid::new_v4();
    std::ofstream(disk(3) + "/.zendrova.format.json", std::ios::trunc) << foreign->to_json();
    auto node = start(config);
    EXPECT_EQ(node->wait(60s), 1);
    const std::string out = node->out();
    EXPECT_NE(out.find("runtime exited: runtime 0: cluster format bootstrap: local disk has "
                       "deployment_id " +
                       foreign->id.to_string() + " but cluster majority is " + first_id +
                       " \u2014 refusing to mount"),
              std::string::npos)
        << out;
    // The number of runtimes depends on the CPUs available. With a single one there is no runtime
    // 1 to wait for the id, so its message is demanded only if that runtime shows up in the log.
    if (out.find("runtime_id=1") != std::string::npos) {
        EXPECT_NE(out.find("runtime exited: runtime 1: runtime 0 ended before publishing the "
                           "cluster deployment id"),
                  std::string::npos)
            << out;
    }
}

// A node whose cluster is not up answers every request at once, 503 ServiceUnavailable,
// on the same port and connections it then serves from once the cluster has formed.
TEST_F(StartupTest, ANodeWaitingForItsClusterAnswers503ThenServes) {
    // Three nodes of two disks each on this machine, in one set of six; each kept to two
    // CPUs (two runtimes at most).
    struct NodePorts {
        uint16_t s3;
        uint16_t rpc;
    };
    // All ports are chosen before any node starts, because each config lists the RPC address of
    // all three. Node 0 takes the fixture's own ports, so s3_port_ below reaches the first node.
    const NodePorts ports[3] = {
        {s3_port_, rpc_port_}, {free_port(), free_port()}, {free_port(), free_port()}};
    std::string nodes;
    for (int i = 0; i < 3; ++i) {
        nodes += std::string(i ? ", " : "") + "{id = " + std::to_string(i + 1) +
                 ", rpc_addr = \"127.0.0.1:" + std::to_string(ports[i].rpc) + "\", disk_count = 2}";
    }
    auto config = [&](int i) {
        std::string dirs;
        // Node i owns disks 2i and 2i + 1: for i = 1 these are disk(2) and disk(3). The
        // directories are created here since a data directory that does not exist stops start-up.
        for (int d = 2 * i; d < 2 * i + 2; ++d) {
            std::filesystem::create_directories(disk(d));
            dirs += (d > 2 * i ? ", \"" : "\"") + disk(d) + "\"";
        }
        return write_config(
            "self_id = " + std::to_string(i + 1) + "\ndata_dirs = [" + dirs +
                "]\ns3_addr = \"127.0.0.1:" + std::to_string(ports[i].s3) +
                "\"\nrpc_addr = \"127.0.0.1:" + std::to_string(ports[i].rpc) +
                "\"\nset_drive_count = 6\ndefault_parity_count = 2\nregion = \"us-east-1\"\n"
                "credentials = [{access_key = \"" +
                access_key_ + "\", secret_key = \"" + secret_key_ + "\"}]\nnodes = [" + nodes +
                "]\n",
            "node" + std::to_string(i + 1) + ".toml");
    };
    const std::vector<int> cpus = first_allowed_cpus(2);

    auto first = start(config(0), {}, {}, cpus);
    ASSERT_TRUE(first->wait_for_output("runtime serving", 60s)) << first->out();
    // The same request is sent before and after the cluster forms, so the change from 503 to 200
    // comes from the node's state and not from the request.
    const std::string metrics =
        "GET /zendrova/admin/v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
    } requests[] = {
        {"unsigned metrics page", metrics},
        {"ListBuckets", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"PUT with a body",
         "PUT /bucket/key HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        RawClient client(s3_port_);
        ASSERT_TRUE(client.connected());
        // At once: no cluster can form before the other nodes start, so a node that held
        // the request would not answer at all; the bound leaves room for a loaded machine.
        const RawAnswer a = client.exchange(r.request, 10s);
        EXPECT_EQ(a.status, 503) << a.head;
        EXPECT_NE(RawClient::lower(a.head).find("retry-after: 1"), std::string::npos) << a.head;
        EXPECT_NE(a.body.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("waits for its cluster"), std::string::npos) << a.body;
    }
    // A client that keeps its connection after the 503 ...
    RawClient kept(s3_port_);
    ASSERT_TRUE(kept.connected());
    // Reading the whole 503, body included, leaves nothing behind that the later exchange on this
    // connection could take for its answer.
    EXPECT_EQ(kept.exchange(metrics, 10s).status, 503);

    auto second = start(config(1), {}, {}, cpus);
    auto third = start(config(2), {}, {}, cpus);
    ASSERT_TRUE(first->wait_for_output("cluster bootstrap complete", 60s)) << first->out();
    const std::string out = first->out();
    const size_t at = out.find("num_runtimes=");
    ASSERT_NE(at, std::string::npos) << out;
    // "num_runtimes=" is 13 characters long, and stoi stops at the first character that is no
    // digit.
    const int runtimes = std::stoi(out.substr(at + 13));
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Counts the "runtime ready" lines over the whole output on each call, so no line is missed or
    // counted twice between polls.
    auto ready = [&] {
        const std::string now = first->out();
        int n = 0;
        for (size_t p = now.find("runtime ready"); p != std::string::npos;
             p = now.find("runtime ready", p + 1)) {
            ++n;
        }
        return n;
    };
    // Every runtime has to report, since the test cannot tell which of them holds the kept
    // connection. The loop also ends at the deadline; the assertion after it then fails and prints
    // the log.
    while (ready() < runtimes && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(ready(), runtimes) << first->out();
    // ... is served on it once the node is ready, as is a new one.
    EXPECT_EQ(kept.exchange(metrics, 10s).status, 200);
    RawClient fresh(s3_port_);
    EXPECT_EQ(fresh.exchange(metrics, 10s).status, 200);
    EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace zendrovad::testing
