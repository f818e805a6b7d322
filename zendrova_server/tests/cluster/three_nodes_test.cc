// Three nodes of four disks each, in one erasure set of 12 disks with 4 parity shards, driven
// through every node with the S3 clients: what one node writes the others read, and a node
// that dies, stops or comes back mid-request costs at most that request, never bytes.

#include "cluster/cluster_fixture.h"
#include "support/build_paths.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zendrova_io::testing::slurp;
using zendrova_io::testing::spit;

constexpr const char* kBucket = "zv-cluster";

class ThreeNodesTest : public ClusterFixture {
protected:
    // Starts the cluster and, unless the test must see no bucket but its own, waits until
    // it is ready (wait_ready).
    void start_cluster(bool ready = true) {
        make_cluster(3, 4, 4);
        for (int i = 0; i < 3; ++i) start(i);
        if (ready) {
            ASSERT_NO_FATAL_FAILURE(wait_ready());
        } else {
            ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));
        }
    }

    // Waits until every node has bootstrapped and takes a write, which needs every disk
    // and a lock quorum: each node then answers and reaches its peers. Nodes that start at
    // once on a loaded machine may hold a peer unresponsive for a moment (one that got no
    // CPU past the liveness figure while the others started) until their next dial finds
    // it; the test's own requests begin after that. The write leaves the bucket
    // "zv-ready".
    void wait_ready() {
        ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));
        for (size_t i = 0; i < nodes_.size(); ++i) {
            std::string put;
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (put != "status 200\n" && std::chrono::steady_clock::now() < until) {
                if (!put.empty()) std::this_thread::sleep_for(250ms);
                put = run({"put", nodes_[i].s3_url(), "zv-ready", "node" + std::to_string(i), "100",
                           "1"});
            }
            ASSERT_EQ(put, "status 200\n") << last_err_ << logs();
        }
    }

    // Restarts node i after it was killed, and waits until it serves again.
    void restart(int i) {
        ASSERT_TRUE(nodes_[i].process->wait(30s).has_value());
        start(i);
        ASSERT_TRUE(nodes_[i].process->wait_for_output("cluster bootstrap complete", 180s))
            << nodes_[i].process->out() << nodes_[i].process->err();
    }

    void kill(int i) {
        nodes_[i].process->signal(SIGKILL);
        ASSERT_TRUE(nodes_[i].process->wait(30s).has_value());
    }

    // Starts the client script with `args` after the credentials and the scratch directory.
    std::unique_ptr<Child> client(std::vector<std::string> args) {
        std::vector<std::string> argv{
            "/usr/bin/python3",
            std::string(zendrova_io::testing::build_paths::cluster_test_dir) + "/cluster_client.py",
            access_key_, secret_key_, dir()};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::remove(dir() + "/go");
        return std::make_unique<Child>(argv, dir() + "/client" + std::to_string(clients_++));
    }

    // Runs the client script to its end; its standard output, or "" (and a failure) when it
    // failed or ran past `limit`.
    std::string run(std::vector<std::string> args, std::chrono::seconds limit = 180s) {
        auto c = client(std::move(args));
        const auto status = c->wait(limit);
        if (status != 0) {
            ADD_FAILURE() << "client " << (status ? "exited " + std::to_string(*status) : "hung")
                          << ": " << c->out() << c->err();
            return "";
        }
        last_err_ = c->err();
        return c->out();
    }

    // Lets a paused client go on.
    void go() { std::ofstream(dir() + "/go") << "go"; }

    // The files that node i's disks hold in their staging volume.
    std::vector<std::string> staged(int i) const {
        std::vector<std::string> found;
        for (const std::string& disk : nodes_[i].disks) {
            const fs::path staging = fs::path(disk) / ".zendrova.staging";
            if (!fs::exists(staging)) continue;
            for (const auto& e : fs::recursive_directory_iterator(staging)) {
                if (e.is_regular_file()) found.push_back(e.path().string());
            }
        }
        return found;
    }

    // What every node logged so far, for a failure's message.
    std::string logs() const {
        std::string out;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i].process) continue;
            out += "node " + std::to_string(i) + " logged:\n" + nodes_[i].process->out() +
                   nodes_[i].process->err();
        }
        return out;
    }

    int clients_ = 0;
    std::string last_err_;  // what the last client run wrote to its standard error
};

TEST_F(ThreeNodesTest, EveryNodeReadsWhatAnyNodeWrote) {
    // The roundtrip lists every bucket.
    ASSERT_NO_FATAL_FAILURE(start_cluster(false));
    std::vector<std::string> args{"roundtrip", kBucket};
    for (const Node& n : nodes_) args.push_back(n.s3_url());
    EXPECT_EQ(run(args, 400s), "ok roundtrip\n");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(staged(i), std::vector<std::string>{});
    }
}

// A node SIGKILLed while a PUT streams its shards (a disk holder, then the node the client
// talks to): the PUT takes effect whole or not at all, the surviving nodes keep no staged
// shard of it, and the node serves again once restarted, its peers reconnecting to it by
// themselves. A holder killed while a GET streams costs at most that reply's end.
TEST_F(ThreeNodesTest, AKilledNodeCostsAtMostTheRequestInFlight) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::string size = std::to_string(8 << 20);
    auto url = [&](int i) { return nodes_[i].s3_url(); };
    auto check = [&](int via, const std::string& key, const std::string& sz,
                     std::vector<std::string> seeds) {
        std::vector<std::string> args{"check", url(via), kBucket, key, sz};
        args.insert(args.end(), seeds.begin(), seeds.end());
        return run(args);
    };
    // Waits (bounded) until node i's disks hold no staged file but those of `kept`: what a
    // killed node left on its own disks stays until a start-up sweep finds it old enough
    // (a live writer of another node may still own a fresh one).
    auto expect_no_new_staging = [&](int i, const std::vector<std::string>& kept) {
        SCOPED_TRACE("staging of node " + std::to_string(i));
        auto added = [&] {
            std::vector<std::string> out;
            for (std::string& f : staged(i)) {
                if (std::find(kept.begin(), kept.end(), f) == kept.end()) out.push_back(f);
            }
            return out;
        };
        for (int n = 0; n < 200 && !added().empty(); ++n) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(added(), std::vector<std::string>{});
    };
    ASSERT_EQ(run({"put", url(0), kBucket, "obj", size, "1"}), "status 200\n");
    // Read at the end. Written now, while every lock table counts: once two of the three
    // nodes have restarted within a lease, writes wait until one of their tables has been
    // up for a lease.
    const std::string big = std::to_string(24 << 20);
    ASSERT_EQ(run({"put", url(0), kBucket, "big", big, "5"}), "status 200\n");

    const struct {
        const char* what;
        int via;     // the node the client talks to
        int killed;  // the node killed mid-body
        const char* seed;
    } puts[] = {
        {"a disk holder dies", 0, 1, "2"},
        {"the node the client talks to dies", 2, 2, "3"},
    };
    std::vector<std::string> seeds{"1"};
    for (const auto& p : puts) {
        SCOPED_TRACE(p.what);
        std::vector<std::vector<std::string>> before;
        for (int i = 0; i < 3; ++i) before.push_back(staged(i));
        auto c = client({"put-paused", url(p.via), kBucket, "obj", size, p.seed});
        ASSERT_TRUE(c->wait_for_output("half sent", 120s)) << c->out() << c->err();
        ASSERT_NO_FATAL_FAILURE(kill(p.killed));
        go();
        ASSERT_EQ(c->wait(150s), 0) << c->err();
        const std::string out = c->out();
        const std::string status = out.substr(std::min(out.find("status "), out.size()));
        if (status == "status 200\n") seeds = {p.seed};
        const int reader = (p.killed + 1) % 3;
        EXPECT_EQ(check(reader, "obj", size, {"1", "2", "3"}), "match " + seeds[0] + "\n")
            << status;
        for (int i = 0; i < 3; ++i) {
            if (i != p.killed) expect_no_new_staging(i, before[i]);
        }
        ASSERT_NO_FATAL_FAILURE(restart(p.killed));
        EXPECT_EQ(check(p.killed, "obj", size, {"1", "2", "3"}), "match " + seeds[0] + "\n");
    }
    // Node 1 came back: with node 2 gone, a read through node 0 needs every shard of node 1.
    ASSERT_NO_FATAL_FAILURE(kill(2));
    EXPECT_EQ(check(0, "obj", size, {seeds[0]}), "match " + seeds[0] + "\n");
    ASSERT_NO_FATAL_FAILURE(restart(2));

    // A GET through node 0 while node 1, holding a third of the shards, dies: the bytes
    // that arrive are the object's, whether the rest is rebuilt or the reply breaks off.
    auto c = client({"get-paused", url(0), kBucket, "big", big, "5"});
    ASSERT_TRUE(c->wait_for_output("half read", 120s)) << c->out() << c->err();
    ASSERT_NO_FATAL_FAILURE(kill(1));
    go();
    ASSERT_EQ(c->wait(150s), 0) << c->err();
    const std::string out = c->out();
    const std::string got = out.substr(std::min(out.find("half read\n") + 10, out.size()));
    EXPECT_TRUE(got == "match\n" || got.starts_with("short ")) << got;
    EXPECT_EQ(check(2, "big", big, {"5"}), "match 5\n");
}

// Large GETs through one node while other clients of it pause theirs, after a peer was
// killed and restarted and small GETs went through. Each GET reads its remote shards over
// the internode connection its runtime shares with the others, one unit of every shard a
// round, so a paused GET's shard streams hold bytes for rounds it does not read yet: every
// other GET must still end whole within seconds, and the paused ones once they read on. The
// set has as many parity as data shards, so that each shard of the object is longer than
// what a peer sends ahead on one stream. The bound, 25 s, is above the longest a GET took
// under the sanitizers beside four busy loops per CPU (21 s), and below the send progress
// window (30 s) after which a peer ends a shard stream whose reader takes nothing (which
// would let a GET go on around it). As many GETs read on as pause: the node decodes them on
// its two cores, which a loaded machine shares with everything else, and more of them would
// stretch a GET towards that window.
TEST_F(ThreeNodesTest, PausedAndConcurrentLargeGetsAfterAPeerRestartAllEndWhole) {
    make_cluster(3, 4, 6);
    for (int i = 0; i < 3; ++i) start(i);
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    const std::string size = std::to_string(32 << 20);
    ASSERT_EQ(run({"put", nodes_[0].s3_url(), kBucket, "small", "4096", "1"}), "status 200\n");
    ASSERT_EQ(run({"put", nodes_[0].s3_url(), kBucket, "big", size, "2"}), "status 200\n");
    ASSERT_NO_FATAL_FAILURE(kill(2));
    ASSERT_NO_FATAL_FAILURE(restart(2));
    EXPECT_EQ(run({"burst", nodes_[2].s3_url(), kBucket, "small", "4096", "1", "2", "16"}),
              "burst ok\n");
    std::vector<std::unique_ptr<Child>> paused;
    for (int i = 0; i < 3; ++i) {
        paused.push_back(client({"get-paused", nodes_[1].s3_url(), kBucket, "big", size, "2"}));
    }
    for (auto& p : paused) ASSERT_TRUE(p->wait_for_output("half read", 60s)) << p->err();
    constexpr int kGets = 3;
    std::vector<std::string> args{"gets", nodes_[1].s3_url(), kBucket, size, "2", "25"};
    std::string all_match;
    for (int i = 0; i < kGets; ++i) {
        args.push_back("big");
        all_match += "match\n";
    }
    EXPECT_EQ(run(args), all_match);
    go();
    for (auto& p : paused) {
        ASSERT_EQ(p->wait(60s), 0) << p->err();
        EXPECT_EQ(p->out(), "half read\nmatch\n");
    }
}

// Large GETs through one node whose clients read a little and then pause. Each GET reads
// 8 of its 12 shards from the two peers, which send ahead of its reads on those shard
// streams: what they send is held for the GET and counts in its response's budget, so the
// node grows by no more than its budget and a margin for connections and the allocator.
// The GETs that fit pause; the others wait for room and answer 503. Once the clients read
// on, the paused GETs end whole. Each shard of the object is several times what a peer
// may send ahead on one stream, and the rules that end stalled answers are held off past
// the test, so nothing but the budget bounds what the paused GETs hold.
TEST_F(ThreeNodesTest, PausedGetsHoldNoMoreThanTheResponseBudget) {
    make_cluster(3, 4, 4);
    constexpr long kBudgetKib = 64 * 1024;
    std::ofstream(nodes_[0].config_path, std::ios::app)
        << "[s3_limits]\nresponse_budget_bytes = " << kBudgetKib * 1024
        << "\nconnection_budget_bytes = " << kBudgetKib * 1024
        << "\nbudget_wait_secs = 3\nmin_send_window_secs = 120"
           "\nmin_send_window_contended_secs = 120\n";
    // Freed memory goes back to the allocator at once, as without the sanitizer, so that
    // resident memory follows what the node holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    start(0, {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                   ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
    for (int i = 1; i < 3; ++i) start(i);
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    const std::string size = std::to_string(48 << 20);
    ASSERT_EQ(run({"put", nodes_[1].s3_url(), kBucket, "big", size, "7"}), "status 200\n")
        << last_err_ << logs();
    // One whole GET first: the node's buffers and allocator are in use before the count.
    ASSERT_EQ(run({"check", nodes_[0].s3_url(), kBucket, "big", size, "7"}), "match 7\n");
    const pid_t pid = nodes_[0].process->pid();
    const long before = rss_kib(pid);
    ASSERT_GT(before, 0);

    constexpr int kGets = 6;
    std::vector<std::unique_ptr<Child>> paused;
    for (int i = 0; i < kGets; ++i) {
        paused.push_back(client({"get-paused", nodes_[0].s3_url(), kBucket, "big", size, "7"}));
    }
    // Each has read its first bytes and paused, or was answered.
    for (auto& p : paused) {
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (p->out().empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(p->out().empty()) << p->err();
    }
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, rss_kib(pid));
        std::this_thread::sleep_for(50ms);
    }
    go();
    int whole = 0;
    for (auto& p : paused) {
        ASSERT_EQ(p->wait(120s), 0) << p->err();
        const std::string out = p->out();
        EXPECT_TRUE(out == "half read\nmatch\n" || out == "status 503\n") << out;
        whole += out == "half read\nmatch\n";
    }
    EXPECT_GT(whole, 0);
    RecordProperty("rss_growth_kib", std::to_string(peak - before));
    // The margin covers the connections' buffers and the allocator's own; what the peers
    // could send ahead of the paused GETs without a charge would pass it several times.
    EXPECT_LT(peak - before, kBudgetKib + 32 * 1024)
        << "RSS " << before << " KiB -> " << peak << " KiB";
}

// How long a request took, as the client script wrote it on its standard error.
std::chrono::milliseconds elapsed(const std::string& err) {
    const size_t at = err.rfind("elapsed_ms ");
    if (at == std::string::npos) return std::chrono::hours(1);
    return std::chrono::milliseconds(std::atol(err.c_str() + at + 11));
}

// A SIGSTOPped node neither answers nor drops its connections. Its peers notice within the
// liveness figure (3 s with the HTTP/2 client's defaults; 5 s while calls to it are open,
// which wait out a live node's stall) and from then on its disks fail
// at once: reads through the other nodes are served from their shards and writes, which
// need every disk of the set, answer 503; neither waits for the stopped node. Once it runs
// again it is used again. The bound asserted is a generous multiple of the figure, a
// correctness bound on a loaded machine, not a measure. Each round's requests run at once;
// the first round starts as the node stops (it waits for the notice), the second once its
// peers hold it silent.
TEST_F(ThreeNodesTest, AStoppedNodeCostsSecondsNotTheRequest) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    constexpr auto kBound = 15s;
    const std::string size = std::to_string(3 << 20);
    ASSERT_EQ(run({"put", nodes_[0].s3_url(), kBucket, "obj", size, "1"}), "status 200\n");
    ASSERT_EQ(run({"put", nodes_[0].s3_url(), kBucket, "tiny", "100", "2"}), "status 200\n");
    nodes_[2].process->signal(SIGSTOP);
    struct Request {
        std::vector<std::string> args;
        std::string expected;  // the whole output
        std::unique_ptr<Child> child;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Request> requests;
        for (int via : {0, 1}) {
            const std::string url = nodes_[via].s3_url();
            requests.push_back({{"check", url, kBucket, "obj", size, "1"}, "match 1\n"});
            requests.push_back({{"check", url, kBucket, "tiny", "100", "2"}, "match 2\n"});
            // A write needs every disk of its set, the stopped node's too (an inline object
            // through node 0, shard streams through node 1); its lock is the other two
            // nodes' to grant, so it fails at the disks, not with the lock time-out.
            requests.push_back({{"put", url, kBucket, "new" + std::to_string(via),
                                 via == 0 ? "1000" : "300000", "3"},
                                "status 503 ServiceUnavailable\n"});
        }
        for (Request& r : requests) r.child = client(r.args);
        for (Request& r : requests) {
            SCOPED_TRACE(r.args[0] + " " + r.args[1] + " " + r.args[3]);
            ASSERT_EQ(r.child->wait(180s), 0) << r.child->out() << r.child->err();
            EXPECT_EQ(r.child->out(), r.expected) << r.child->err();
            EXPECT_LT(elapsed(r.child->err()), kBound) << r.child->err();
        }
    }
    nodes_[2].process->signal(SIGCONT);
    // Its peers find it again by themselves (a probe every reprobe interval).
    std::string put;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (put != "status 200\n" && std::chrono::steady_clock::now() < until) {
        if (!put.empty()) std::this_thread::sleep_for(250ms);
        put = run({"put", nodes_[0].s3_url(), kBucket, "after", "200000", "4"});
    }
    EXPECT_EQ(put, "status 200\n") << last_err_;
    EXPECT_EQ(run({"check", nodes_[2].s3_url(), kBucket, "obj", size, "1"}), "match 1\n");
    EXPECT_EQ(run({"check", nodes_[1].s3_url(), kBucket, "after", "200000", "4"}), "match 4\n");
    EXPECT_TRUE(nodes_[2].process->running())
        << nodes_[2].process->out() << nodes_[2].process->err();
}

// A node SIGSTOPped while the cluster is idle is found silent by its peers' PINGs alone,
// on every runtime that holds a connection to it (each node runs two, and PUTs on fresh
// connections first give both a connection to it). Each of those runtimes dials it again on
// its own schedule: once it runs again, a write served a few seconds later through any
// runtime of the other nodes succeeds, without a failed call to set the search going.
TEST_F(ThreeNodesTest, APeerThatIsBackIsUsedAtOnceByEveryRuntime) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    // Several PUTs on fresh connections per node reach both its runtimes but for a chance
    // of 1 in 2^(count - 1) per node.
    const std::string count = "8";
    const std::string all_ok = [&] {
        std::string out;
        for (int i = 0; i < std::stoi(count); ++i) out += "status 200\n";
        return out;
    }();
    const auto puts_through_both = [&](const std::string& prefix) {
        std::vector<std::unique_ptr<Child>> runs;
        for (int via : {0, 1}) {
            runs.push_back(client({"puts", nodes_[via].s3_url(), kBucket,
                                   prefix + std::to_string(via) + "-", count, "200000", "5"}));
        }
        for (size_t via = 0; via < runs.size(); ++via) {
            SCOPED_TRACE("through node " + std::to_string(via));
            ASSERT_EQ(runs[via]->wait(180s), 0) << runs[via]->out() << runs[via]->err();
            EXPECT_EQ(runs[via]->out(), all_ok) << runs[via]->err() << logs();
        }
    };
    ASSERT_EQ(run({"put", nodes_[0].s3_url(), kBucket, "first", "1000", "1"}), "status 200\n")
        << last_err_ << logs();
    ASSERT_NO_FATAL_FAILURE(puts_through_both("before"));
    // The lines of node i's log that say `what` of node 2.
    const auto said_of_node_2 = [&](int i, const std::string& what) {
        const std::string log = nodes_[i].process->out();
        const std::string peer = "peer=" + nodes_[2].ip + ":";
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            const size_t end = log.find('\n', at);
            if (log.substr(at, end - at).find(peer) != std::string::npos) ++n;
        }
        return n;
    };
    // Whether `done` holds within a minute, looked at every 100 ms.
    const auto eventually = [](const auto& done) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
        }
        return done();
    };
    const std::string silent = "http2 peer not answering";
    const std::string back = "http2 peer answers again";
    nodes_[2].process->signal(SIGSTOP);
    // Well past the liveness figure (3 s with the defaults), with no request meanwhile,
    // and until both other nodes say they hold it silent, however long a loaded machine
    // takes.
    std::this_thread::sleep_for(6s);
    for (int i : {0, 1}) {
        EXPECT_TRUE(eventually([&] { return said_of_node_2(i, silent) > 0; }))
            << nodes_[i].process->out();
    }
    nodes_[2].process->signal(SIGCONT);
    // Each runtime that held it silent dials it again on its own (a dial every second):
    // once each has found it, writes through any runtime succeed.
    for (int i : {0, 1}) {
        EXPECT_TRUE(eventually([&] {
            return said_of_node_2(i, back) >= said_of_node_2(i, silent);
        })) << nodes_[i].process->out();
    }
    puts_through_both("after");
    EXPECT_TRUE(nodes_[2].process->running())
        << nodes_[2].process->out() << nodes_[2].process->err();
}

// A client that closes its connection while a GET through a cluster node is under way
// (before the head, while the first stripe is read from the peers, or in the middle of
// the body) ends that GET quietly: the node logs no server fault and no disk fault for the
// healthy peers whose reads it cut short, and counts no error, only cancellations; it goes
// on serving.
TEST_F(ThreeNodesTest, AClientsHangUpIsNoFaultOfTheNode) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    // A small (inline) object, and one whose first stripe spans every disk of the set.
    const std::string big = std::to_string(9 << 20);
    ASSERT_EQ(run({"put", nodes_[1].s3_url(), kBucket, "small", "4096", "1"}), "status 200\n");
    ASSERT_EQ(run({"put", nodes_[1].s3_url(), kBucket, "big", big, "2"}), "status 200\n");
    const std::string metrics = nodes_[0].s3_url() + "/zendrova/admin/v1/metrics";
    const auto counter = [&](const std::string& name) -> long {
        const std::string page = curl(dir(), {metrics}).body;
        const std::string line = name + "{op=\"GetObject\"} ";
        const size_t at = page.find(line);
        return at == std::string::npos ? 0 : std::atol(page.c_str() + at + line.size());
    };
    const long errors_before = counter("zendrova_s3_errors_total");
    const size_t log_before = nodes_[0].process->out().size();
    EXPECT_EQ(run({"aborted-gets", nodes_[0].s3_url(), kBucket, "small", "30"}), "aborted 30\n");
    EXPECT_EQ(run({"aborted-gets", nodes_[0].s3_url(), kBucket, "big", "15"}), "aborted 15\n");
    // Served again, whole: what the hang-ups cut short left nothing behind.
    EXPECT_EQ(run({"check", nodes_[0].s3_url(), kBucket, "big", big, "2"}), "match 2\n");
    EXPECT_EQ(run({"check", nodes_[0].s3_url(), kBucket, "small", "4096", "1"}), "match 1\n");
    EXPECT_EQ(counter("zendrova_s3_errors_total"), errors_before);
    // Whoever leaves after the head has gone out is counted as cancelled too, each once.
    const long cancelled_before = counter("zendrova_s3_cancelled_total");
    EXPECT_EQ(run({"aborted-gets", nodes_[0].s3_url(), kBucket, "big", "10", "1048576"}),
              "aborted 10\n");
    // Counted as each GET ends, which may come a little after its client left.
    long cancelled = 0;
    for (int i = 0; i < 600; ++i) {
        cancelled = counter("zendrova_s3_cancelled_total") - cancelled_before;
        if (cancelled >= 10) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(cancelled, 10);
    EXPECT_EQ(counter("zendrova_s3_errors_total"), errors_before);
    const std::string log = nodes_[0].process->out().substr(log_before) + nodes_[0].process->err();
    for (const char* line : {"request failed in the server", "disk fault", "too few sound shards",
                             "response body cut"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(log.find(line), std::string::npos) << log;
    }
}

// The lock of a write needs two of the three nodes' lock tables. With one node down the
// lock is taken, but a write needs every disk of its set, so every kind of write fails at
// the disks with 503 ServiceUnavailable (not with the lock error, not as a server fault)
// and leaves the object as it was; with two down it fails with the lock time-out (503
// SlowDown). (The bucket is made first: that needs every disk too.) A node's table counts
// at once in the new cluster; restarted, it counts no grant for a lease.
TEST_F(ThreeNodesTest, AWriteNeedsTwoOfThreeLockTables) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::string counts = "lock table counts its grants at once: the deployment is new";
    const std::string quiet = "lock table starts quiet";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(nodes_[i].process->out().find(quiet), std::string::npos);
        EXPECT_NE(nodes_[i].process->out().find(counts), std::string::npos);
    }
    ASSERT_EQ(run({"put", nodes_[0].s3_url(), kBucket, "obj", "5000", "1"}), "status 200\n");
    const std::string upload = run({"upload", nodes_[0].s3_url(), kBucket, "mp"});
    const size_t space = upload.find(' ');
    ASSERT_NE(space, std::string::npos) << upload;
    ASSERT_NO_FATAL_FAILURE(kill(2));
    const std::string one_down = run({"put", nodes_[0].s3_url(), kBucket, "obj", "5000", "2"});
    EXPECT_EQ(one_down, "status 503 ServiceUnavailable\n") << last_err_;
    EXPECT_EQ(last_err_.find("lock"), std::string::npos) << last_err_;
    EXPECT_EQ(run({"writes", nodes_[1].s3_url(), kBucket, "mp", upload.substr(0, space),
                   upload.substr(space + 1, upload.size() - space - 2)}),
              "put-inline status 503 ServiceUnavailable\n"
              "put-erasure-coded status 503 ServiceUnavailable\n"
              "copy status 503 ServiceUnavailable\n"
              "create-bucket status 503 ServiceUnavailable\n"
              "create-upload status 503 ServiceUnavailable\n"
              "upload-part status 503 ServiceUnavailable\n"
              "complete status 503 ServiceUnavailable\n"
              "delete status 503 ServiceUnavailable\n")
        << last_err_;
    EXPECT_EQ(run({"check", nodes_[1].s3_url(), kBucket, "obj", "5000", "1", "2"}), "match 1\n");
    ASSERT_NO_FATAL_FAILURE(kill(1));
    EXPECT_EQ(run({"put", nodes_[0].s3_url(), kBucket, "obj", "5000", "3"}),
              "status 503 SlowDown\n")
        << last_err_;
    ASSERT_NO_FATAL_FAILURE(restart(1));
    EXPECT_EQ(run({"check", nodes_[1].s3_url(), kBucket, "obj", "5000", "1", "2", "3"}),
              "match 1\n");
    EXPECT_NE(nodes_[1].process->out().find(quiet), std::string::npos);
    EXPECT_EQ(nodes_[1].process->out().find(counts), std::string::npos);
}

// Over TLS a node is known by the address its certificate names: a node presenting a
// certificate of the cluster's CA that names another address is refused by the peers that
// call it, and the same node with its own certificate joins.
TEST_F(ThreeNodesTest, APeerWhoseCertificateNamesAnotherAddressIsRefused) {
    ClusterCerts certs(dir(), 3);
    ASSERT_TRUE(certs.ok());
    make_cluster(3, 4, 4, &certs);
    const std::string right = slurp(nodes_[2].config_path);
    std::string wrong = right;
    for (const char* ext : {".pem", ".key"}) {
        const size_t at = wrong.find("node2" + std::string(ext));
        ASSERT_NE(at, std::string::npos);
        wrong.replace(at, 5, "elsewhere");
    }
    spit(nodes_[2].config_path, wrong);
    // Nodes 1 and 2 listen before node 0, the seed, looks at their disks.
    for (int i : {1, 2}) {
        start(i);
        ASSERT_TRUE(nodes_[i].process->wait_for_output("runtime serving", 60s));
    }
    start(0);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(nodes_[i].process->wait_for_output("cluster format bootstrap waiting", 60s));
        const std::string out = nodes_[i].process->out();
        const size_t line = out.find("cluster format bootstrap waiting");
        const std::string warn = out.substr(line, out.find('\n', line) - line);
        EXPECT_NE(warn.find("(remote:https://" + nodes_[2].ip), std::string::npos) << warn;
        if (i == 0) {
            EXPECT_EQ(warn.find("(remote:https://" + nodes_[1].ip), std::string::npos) << warn;
        }
    }
    EXPECT_EQ(nodes_[0].process->out().find("cluster bootstrap complete"), std::string::npos);

    // Its own certificate lets it in: the cluster forms, and serves across the nodes.
    ASSERT_NO_FATAL_FAILURE(kill(2));
    spit(nodes_[2].config_path, right);
    start(2);
    ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));
    EXPECT_EQ(run({"put", nodes_[2].s3_url(), kBucket, "obj", "5000000", "1"}), "status 200\n");
    for (int via : {0, 1}) {
        SCOPED_TRACE(via);
        EXPECT_EQ(run({"check", nodes_[via].s3_url(), kBucket, "obj", "5000000", "1"}),
                  "match 1\n");
    }
}

}  // namespace
}  // namespace zendrovad::testing
