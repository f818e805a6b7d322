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
#include <ostream>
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
        {"DeleteObjects",
         request("POST", "", 100),
         {6 * zendrova_io::delete_batch_descriptors(), 0, 0}},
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
    const auto deadline = std::chrono::steady_clock::now() + 60s;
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

// The process's budget set to exactly `n` for one test, and set back after it: the other
// tests of this binary keep theirs.
class BudgetOf {
public:
    explicit BudgetOf(size_t n) {
        rlimit lim{};
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
        const size_t limit = static_cast<size_t>(lim.rlim_cur);
        EXPECT_GT(limit, n);
        reserve_ = limit - zendrova_io::descriptor_budget();
        zendrova_io::configure_descriptor_budget(limit - n);
        EXPECT_EQ(zendrova_io::descriptor_budget(), n);
    }
    ~BudgetOf() { zendrova_io::configure_descriptor_budget(reserve_); }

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
    zendrova_io::testing::drive(rt, nothing_taken_within(60s));
    EXPECT_EQ(zendrova_io::descriptors_taken(), 0u);
    EXPECT_EQ(zendrova_io::descriptors_reserved(), 0u);
}

// A PUT (30 before its body, 6 while it arrives, 60 at its commit) admitted at a budget of
// 100, and GETs of 12 that arrive while its body pauses: three fit beside its 6 and the 54
// kept for its commit, the fourth is answered 503; the commit then takes its room at once.
TEST(DescriptorAdmissionTest, AWriteKeepsRoomForItsCommitWhileItsBodyPauses) {
    BudgetOf budget(100);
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
    const auto deadline = std::chrono::steady_clock::now() + 60s;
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
    BudgetOf budget(100);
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
    BudgetOf budget(100);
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

// A key of `segments` segments.
std::string key_of(size_t segments) {
    std::string key;
    for (size_t i = 1; i < segments; ++i) key += "d/";
    return key + "k";
}

// Once requests hold `n` (or after a bound), a PUT of `key` whose body comes at once; the
// GETs of `steps` may end once it is answered.
Task<int> put_once_held(zendrova_io::http::Middleware admit, Steps* steps, size_t n,
                        std::string key) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (zendrova_io::descriptors_taken_by_requests() != n &&
           std::chrono::steady_clock::now() < deadline) {
        co_await zendrova_io::sleep(1ms);
    }
    steps->body_open = true;
    Task<int> put = put_through(std::move(admit), steps, std::move(key));
    co_return co_await std::move(put);
}

// Where an answered PUT got to: refused before its body (its handler never ran), refused
// at its draw (the handler never saw the body's end), or stored.
enum class Reached { kRefusedBeforeBody, kRefusedAtDraw, kStored };

std::ostream& operator<<(std::ostream& os, Reached r) {
    switch (r) {
        case Reached::kRefusedBeforeBody:
            return os << "refused before its body";
        case Reached::kRefusedAtDraw:
            return os << "refused at its draw";
        case Reached::kStored:
            return os << "stored";
    }
    return os;
}

Reached reached(int status, const Steps& steps) {
    if (status == 200 && steps.held.size() == 2) return Reached::kStored;
    if (status == 503 && steps.held.empty()) return Reached::kRefusedBeforeBody;
    if (status == 503 && steps.held.size() == 1) return Reached::kRefusedAtDraw;
    ADD_FAILURE() << "answered " << status << " after " << steps.held.size() << " looks";
    return Reached::kStored;
}

// PUTs of keys of 1 to 60 segments on six local disks (peak (8 + 2s)·6 for s segments,
// (4 + s)·6 before the body) against budgets near their peak, with a GET of 12 in flight
// from before the PUT until it is answered, or alone. A write is judged on its peak, not on
// its steps before the body and its commit together: when its peak fits beside the GET it
// is stored; when it fits the budget but not beside the GET it is refused before its body;
// one whose peak is above the whole budget is refused at its draw while the GET is in
// flight, and stored when alone.
TEST(DescriptorAdmissionTest, AWriteIsJudgedOnItsPeak) {
    zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
    const zendrova_io::http::Middleware admit = admission_with_waits(50ms, 10s);
    for (const size_t segments : {1, 2, 10, 25, 40, 60}) {
        const size_t peak = (kWritePerLocalDisk + kWritePerKeySegment * segments) * 6;
        const struct {
            const char* name;
            size_t budget;
            bool get_in_flight;
            Reached reached;
        } cases[] = {
            {"peak fits beside the GET", peak + 12, true, Reached::kStored},
            {"peak fits, not beside the GET", peak + 11, true, Reached::kRefusedBeforeBody},
            {"peak above the budget, beside the GET", peak - 1, true, Reached::kRefusedAtDraw},
            {"peak above the budget, alone", peak - 1, false, Reached::kStored},
            {"peak the whole budget, alone", peak, false, Reached::kStored},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(segments) + " segments, " + c.name);
            BudgetOf budget(c.budget);
            Steps steps;
            int put = 0;
            if (c.get_in_flight) {
                auto [get, answer] = zendrova_io::testing::drive(
                    rt, zendrova_io::when_all(get_through(admit, &steps),
                                              put_once_held(admit, &steps, 12, key_of(segments))));
                EXPECT_EQ(get, 200);
                put = answer;
            } else {
                put = zendrova_io::testing::drive(
                    rt, put_once_held(admit, &steps, 0, key_of(segments)));
            }
            EXPECT_EQ(reached(put, steps), c.reached);
            expect_all_given_back(rt);
        }
    }
}

// The answers of one client's requests, one after another.
struct Client {
    std::vector<int> answers;
};

// A GET answered as soon as it is admitted.
Task<Response> answer_at_once(Request) { co_return Response::with_status(200); }

// GETs one after another until `*done` reaches `of`.
Task<void> gets_until(zendrova_io::http::Middleware admit, Client* client, const int* done,
                      int of) {
    const zendrova_io::http::Handler next = [](Request r) { return answer_at_once(std::move(r)); };
    while (*done < of) {
        Task<Response> answer = admit(request("GET", "other", 0), next);
        client->answers.push_back((co_await std::move(answer)).status);
        co_await zendrova_io::sleep(1ms);
    }
}

// `n` PUTs of a deep key, one after another, their bodies at once; counts itself done.
Task<void> deep_puts(zendrova_io::http::Middleware admit, Client* client, int n, int* done) {
    for (int i = 0; i < n; ++i) {
        Steps steps;
        steps.body_open = true;
        Task<int> put = put_through(admit, &steps, "a/b/c/d/e/k");
        client->answers.push_back(co_await std::move(put));
    }
    ++*done;
}

// Lets the GETs of `steps` end once `*done` reaches `of`.
Task<void> end_gets_when_done(Steps* steps, const int* done, int of) {
    while (*done < of) co_await zendrova_io::sleep(1ms);
    steps->gets_may_end = true;
}

// At a budget of 100, a GET held in flight and two clients that each send deep PUTs (60
// before the body, 120 at the commit: above the budget) one after another: every deep PUT
// waits to run alone and cannot, so each is refused. Meanwhile two other clients' GETs,
// one after another, are all admitted within the same admission wait: no draw holds them
// back for all of its wait, and draws that follow each other do not shut them out by turns.
TEST(DescriptorAdmissionTest, DeepWritesOneAfterAnotherDoNotShutOthersOut) {
    BudgetOf budget(100);
    zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
    const zendrova_io::http::Middleware admit = admission_with_waits(400ms, 10s);
    Steps held;
    int done = 0;
    Client deep[2];
    Client others[2];
    zendrova_io::testing::drive(
        rt, zendrova_io::when_all(
                get_through(admit, &held), end_gets_when_done(&held, &done, 2),
                deep_puts(admit, &deep[0], 3, &done), deep_puts(admit, &deep[1], 3, &done),
                gets_until(admit, &others[0], &done, 2), gets_until(admit, &others[1], &done, 2)));
    EXPECT_EQ(held.refused, 0);
    for (const Client& c : deep) EXPECT_EQ(c.answers, (std::vector<int>{503, 503, 503}));
    for (const Client& c : others) {
        EXPECT_FALSE(c.answers.empty());
        EXPECT_EQ(std::count(c.answers.begin(), c.answers.end(), 200),
                  static_cast<std::ptrdiff_t>(c.answers.size()));
    }
    expect_all_given_back(rt);
}

}  // namespace
}  // namespace zendrovad::s3::testing
