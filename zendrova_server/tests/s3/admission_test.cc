// What requests are charged of the process's descriptors, and that a write admitted for its
// commit keeps that room while newcomers arrive.

#include "s3/admission.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/descriptors.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using namespace std::chrono_literals;
using zendrova_io::Bytes;
using zendrova_io::Duration;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

// One node of six disks in one set of six: every disk of an object's set is local.
zendrova_storage::ClusterConfig six_local_disks() {
    zendrova_storage::ClusterConfig cc;
    cc.nodes.push_back(zendrova_storage::NodeAddr{1, "127.0.0.1:9000", 6});
    cc.set_drive_count = 6;
    cc.default_parity_count = 2;
    return cc;
}

Request request(std::string method, std::string key, std::optional<uint64_t> length,
                bool copy = false) {
    Request req;
    req.method = std::move(method);
    req.target = "/b/" + key;
    req.path_params.emplace_back("bucket", "b");
    if (!key.empty()) req.path_params.emplace_back("key", key);
    req.content_length = length;
    if (copy) req.headers.set("x-amz-copy-source", "/b/src");
    return req;
}

// Charges on six local disks: a write with a body in steps (before its body, while it
// arrives, its commit's peak); everything else its peak from start to end.
TEST(DescriptorChargesTest, ChargesByRequest) {
    const DescriptorCharges charges(six_local_disks(), 1);
    const struct {
        const char* name;
        Request req;
        DescriptorCharge charge;
    } cases[] = {
        {"PUT with a body", request("PUT", "k", 10), {60, 30, 6}},
        {"PUT of a three-segment key", request("PUT", "a/b/k", 10), {84, 42, 6}},
        {"PUT of unknown length", request("PUT", "k", std::nullopt), {60, 30, 6}},
        {"PUT without a body", request("PUT", "k", 0), {60, 0, 0}},
        {"copy", request("PUT", "k", 0, true), {72, 0, 0}},
        {"POST with a body", request("POST", "k", 10), {60, 30, 6}},
        {"DELETE", request("DELETE", "k", 0), {60, 0, 0}},
        {"GET", request("GET", "k", 0), {12, 0, 0}},
        {"HEAD", request("HEAD", "k", 0), {6, 0, 0}},
        {"bucket listing", request("GET", "", 0), {6, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(charges.of(c.req), c.charge);
    }
    // A node with no disk of the set is charged one descriptor, in one step.
    zendrova_storage::ClusterConfig remote = six_local_disks();
    remote.nodes.push_back(zendrova_storage::NodeAddr{2, "127.0.0.2:9000", 0});
    EXPECT_EQ(DescriptorCharges(remote, 2).of(request("PUT", "k", 10)),
              (DescriptorCharge{1, 0, 0}));
}

// Flags the steps of one test share (one runtime thread).
struct Steps {
    bool body_open = false;     // the write's body may send its second piece
    bool gets_may_end = false;  // the admitted GETs may answer
    int refused = 0;            // GETs answered 503
    std::vector<size_t> held;   // what requests held when the write's handler looked
};

Task<void> until(const bool* flag) {
    while (!*flag) co_await zendrova_io::sleep(1ms);
}

// A request body of two pieces: the first at once, the second once the test opens it.
class GatedBody final : public zendrova_io::ByteStream {
public:
    explicit GatedBody(Steps* steps) : steps_(steps) {}
    Task<Result<Bytes, IoError>> read() override {
        ++reads_;
        if (reads_ > 2) co_return Bytes();
        if (reads_ == 2) co_await until(&steps_->body_open);
        co_return Bytes::copy_from(std::string_view("12345"));
    }

private:
    Steps* steps_;
    int reads_ = 0;
};

// Reads the whole body; looks at what requests hold before it and once it is in.
Task<Response> put_handler(Steps* steps, Request req) {
    steps->held.push_back(zendrova_io::descriptors_taken_by_requests());
    for (;;) {
        Task<Result<Bytes, IoError>> next = req.body->read();
        Result<Bytes, IoError> piece = co_await std::move(next);
        if (!piece) co_return Response::with_status(500);
        if (piece->empty()) break;
    }
    steps->held.push_back(zendrova_io::descriptors_taken_by_requests());
    co_return Response::with_status(200);
}

Task<Response> get_handler(Steps* steps, Request) {
    co_await until(&steps->gets_may_end);
    co_return Response::with_status(200);
}

Task<int> put_through(zendrova_io::http::Middleware admit, Steps* steps, std::string key = "k") {
    Request req = request("PUT", std::move(key), 10);
    req.body = std::make_unique<GatedBody>(steps);
    const zendrova_io::http::Handler next = [steps](Request r) {
        return put_handler(steps, std::move(r));
    };
    Task<Response> answer = admit(std::move(req), next);
    Response resp = co_await std::move(answer);
    steps->gets_may_end = true;
    co_return resp.status;
}

Task<int> get_through(zendrova_io::http::Middleware admit, Steps* steps) {
    Request req = request("GET", "other", 0);
    const zendrova_io::http::Handler next = [steps](Request r) {
        return get_handler(steps, std::move(r));
    };
    Task<Response> answer = admit(std::move(req), next);
    Response resp = co_await std::move(answer);
    if (resp.status == 503) {
        // Nothing is given back before the write's body goes on: no GET that waited
        // could have been let in later.
        ++steps->refused;
        steps->body_open = true;
    }
    co_return resp.status;
}

// GETs that arrive once the write's body has begun (when it holds only its staging files).
Task<std::vector<int>> gets_while_the_body_pauses(zendrova_io::http::Middleware admit,
                                                  Steps* steps) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (zendrova_io::descriptors_taken_by_requests() != 6 &&
           std::chrono::steady_clock::now() < deadline) {
        co_await zendrova_io::sleep(1ms);
    }
    steps->held.push_back(zendrova_io::descriptors_taken_by_requests());
    std::vector<Task<int>> gets;
    for (int i = 0; i < 4; ++i) gets.push_back(get_through(admit, steps));
    Task<std::vector<int>> all = zendrova_io::when_all(std::move(gets));
    co_return co_await std::move(all);
}

Task<void> nothing_taken_within(Duration wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (zendrova_io::descriptors_taken() != 0 && std::chrono::steady_clock::now() < deadline) {
        co_await zendrova_io::sleep(1ms);
    }
}

// The process's budget set to exactly 100 for one test, and set back after it: the other
// tests of this binary keep theirs.
class BudgetOf100 {
public:
    BudgetOf100() {
        rlimit lim{};
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
        const size_t limit = static_cast<size_t>(lim.rlim_cur);
        EXPECT_GT(limit, 100u);
        reserve_ = limit - zendrova_io::descriptor_budget();
        zendrova_io::configure_descriptor_budget(limit - 100);
        EXPECT_EQ(zendrova_io::descriptor_budget(), 100u);
    }
    ~BudgetOf100() { zendrova_io::configure_descriptor_budget(reserve_); }

private:
    size_t reserve_ = 0;
};

zendrova_io::http::Middleware admission_with_waits(Duration wait, Duration commit_wait) {
    AdmissionOptions options;
    options.wait = wait;
    options.commit_wait = commit_wait;
    return admit_by_descriptors(DescriptorCharges(six_local_disks(), 1), options);
}

// Everything goes back once the closes queued before are issued.
void expect_all_given_back(zendrova_io::Runtime& rt) {
    zendrova_io::testing::drive(rt, nothing_taken_within(5s));
    EXPECT_EQ(zendrova_io::descriptors_taken(), 0u);
    EXPECT_EQ(zendrova_io::descriptors_reserved(), 0u);
}

// A PUT (30 before its body, 6 while it arrives, 60 at its commit) admitted at a budget of
// 100, and GETs of 12 that arrive while its body pauses: three fit beside its 6 and the 54
// kept for its commit, the fourth is answered 503; the commit then takes its room at once.
TEST(DescriptorAdmissionTest, AWriteKeepsRoomForItsCommitWhileItsBodyPauses) {
    BudgetOf100 budget;
    zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
    const zendrova_io::http::Middleware admit = admission_with_waits(20ms, 10s);
    Steps steps;
    auto [put, gets] = zendrova_io::testing::drive(
        rt, zendrova_io::when_all(put_through(admit, &steps),
                                  gets_while_the_body_pauses(admit, &steps)));
    EXPECT_EQ(put, 200);
    EXPECT_EQ(std::count(gets.begin(), gets.end(), 200), 3);
    EXPECT_EQ(steps.refused, 1);
    // Before the body: 30. While it arrives: 6. Once it is in: its 60 beside three GETs.
    EXPECT_EQ(steps.held, (std::vector<size_t>{30, 6, 96}));
    expect_all_given_back(rt);
}

// Lets the write's body go on once requests hold `n` (or after a bound).
Task<std::vector<int>> open_the_body_once_held(Steps* steps, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (zendrova_io::descriptors_taken_by_requests() != n &&
           std::chrono::steady_clock::now() < deadline) {
        co_await zendrova_io::sleep(1ms);
    }
    steps->body_open = true;
    co_return std::vector<int>{};
}

// The GETs of gets_while_the_body_pauses, answered before the write's body goes on.
Task<std::vector<int>> gets_answered_while_the_body_pauses(zendrova_io::http::Middleware admit,
                                                           Steps* steps) {
    steps->gets_may_end = true;
    Task<std::vector<int>> gets = gets_while_the_body_pauses(std::move(admit), steps);
    std::vector<int> answers = co_await std::move(gets);
    steps->body_open = true;
    co_return answers;
}

// A PUT of a key of six segments at a budget of 100: 60 before its body, 6 while it
// arrives, 120 at its commit, above the whole budget. While its body pauses it holds only
// its 6 and keeps nothing in the reserve, so four GETs of 12 are admitted beside it and
// answered (none would be if it ran alone from its admission). Once its body is in, no
// other request is in flight: it runs alone and is stored.
TEST(DescriptorAdmissionTest, ADeepWriteHoldsOnlyItsStagingFilesWhileItsBodyArrives) {
    BudgetOf100 budget;
    zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
    const zendrova_io::http::Middleware admit = admission_with_waits(50ms, 10s);
    Steps steps;
    auto [put, gets] = zendrova_io::testing::drive(
        rt, zendrova_io::when_all(put_through(admit, &steps, "a/b/c/d/e/k"),
                                  gets_answered_while_the_body_pauses(admit, &steps)));
    EXPECT_EQ(put, 200);
    EXPECT_EQ(gets, (std::vector<int>{200, 200, 200, 200}));
    EXPECT_EQ(steps.refused, 0);
    // Before the body: 60. While it arrives: 6. Once it is in: its 120, alone.
    EXPECT_EQ(steps.held, (std::vector<size_t>{60, 6, 120}));
    expect_all_given_back(rt);
}

// The same deep PUT, whose body ends while four GETs admitted beside it are still in
// flight (they end only with it): it cannot run alone within the admission wait, so it is
// the one answered 503 SlowDown, and the GETs are answered 200.
TEST(DescriptorAdmissionTest, ADeepWriteThatCannotRunAloneIsRefusedRatherThanOthers) {
    BudgetOf100 budget;
    zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
    const zendrova_io::http::Middleware admit = admission_with_waits(50ms, 10s);
    Steps steps;
    auto [put, gets, opened] = zendrova_io::testing::drive(
        rt, zendrova_io::when_all(put_through(admit, &steps, "a/b/c/d/e/k"),
                                  gets_while_the_body_pauses(admit, &steps),
                                  open_the_body_once_held(&steps, 6 + 4 * 12)));
    (void)opened;
    EXPECT_EQ(put, 503);
    EXPECT_EQ(gets, (std::vector<int>{200, 200, 200, 200}));
    EXPECT_EQ(steps.refused, 0);
    // Its handler never saw the body's end.
    EXPECT_EQ(steps.held, (std::vector<size_t>{60, 6}));
    expect_all_given_back(rt);
}

}  // namespace
}  // namespace zendrovad::s3::testing
