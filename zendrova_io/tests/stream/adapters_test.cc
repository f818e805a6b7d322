#include "zendrova_io/stream/adapters.h"

#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_io {
namespace {

// Runs a task that never waits for the event loop (these streams and the scripted inner
// stream complete every operation at once) and returns its result.
template <class T>
T run_now(Task<T> task) {
    task.handle().resume();
    EXPECT_TRUE(task.done()) << "the task suspended; the test streams never do";
    return task.handle().promise().take();
}

// A chunk whose owner counts itself in `live`, so tests can see when it is released.
Bytes counted_chunk(std::string_view text, std::shared_ptr<std::atomic<int>> live) {
    struct Owner {
        std::string text;
        std::shared_ptr<std::atomic<int>> live;
        Owner(std::string t, std::shared_ptr<std::atomic<int>> l)
            : text(std::move(t)), live(std::move(l)) {
            live->fetch_add(1);
        }
        Owner(Owner&& o) noexcept : text(std::move(o.text)), live(std::move(o.live)) {}
        ~Owner() {
            if (live) live->fetch_sub(1);
        }
    };
    return Bytes::from_owner(Owner(std::string(text), std::move(live)), [](const Owner& o) {
        return std::span(reinterpret_cast<const uint8_t*>(o.text.data()), o.text.size());
    });
}

// An inner stream that plays a script of chunks and errors, keeps no copy of what it
// hands out, and records how many chunks of the script were still alive at each read.
class ScriptedStream : public ByteStream {
public:
    using Step = std::optional<std::string>;  // nullopt: an error

    explicit ScriptedStream(std::vector<Step> steps)
        : steps_(std::move(steps)), live_(std::make_shared<std::atomic<int>>(0)) {}

    Task<Result<Bytes, IoError>> read() override {
        live_at_read.push_back(live_->load());
        ++reads;
        if (next_ == steps_.size()) co_return Bytes();
        const Step& step = steps_[next_++];
        if (!step) co_return unexpected(IoError::decode("scripted failure"));
        co_return counted_chunk(*step, live_);
    }

    int live() const { return live_->load(); }

    int reads = 0;
    std::vector<int> live_at_read;

private:
    std::vector<Step> steps_;
    size_t next_ = 0;
    std::shared_ptr<std::atomic<int>> live_;
};

// Reads until the end or an error; returns the chunks as texts ("!" for an error).
std::vector<std::string> drain(ByteStream& s) {
    std::vector<std::string> out;
    for (int guard = 0; guard < 100; ++guard) {
        Result<Bytes, IoError> r = run_now(s.read());
        if (!r) {
            out.push_back("!");
            return out;
        }
        if (r.value().empty()) return out;
        out.emplace_back(r.value().as_string_view());
    }
    ADD_FAILURE() << "stream did not end";
    return out;
}

TEST(SkipTakeStreamTest, Windows) {
    // Inner chunks "abc" "defg" "hi": 9 bytes, edges at 3 and 7.
    const struct {
        uint64_t skip;
        uint64_t take;
        std::vector<std::string> chunks;
        int inner_reads;  // to the first empty chunk
    } cases[] = {
        {0, 0, {}, 0},                       // nothing asked: inner not read
        {0, 9, {"abc", "defg", "hi"}, 3},    // exact fit: the end is not read
        {0, 100, {"abc", "defg", "hi"}, 4},  // take beyond the end: no error
        {3, 4, {"defg"}, 2},                 // skip a whole chunk, next one uncut
        {7, 100, {"hi"}, 4},                 // skip two whole chunks
        {1, 2, {"bc"}, 1},                   // inside one chunk: one read
        {4, 2, {"ef"}, 2},                   // inside a later chunk
        {2, 3, {"c", "de"}, 2},              // across an edge
        {2, 6, {"c", "defg", "h"}, 3},       // across two edges
        {4, 100, {"efg", "hi"}, 4},          // cut at the skip point only
        {9, 5, {}, 4},                       // skip equals the total
        {20, 5, {}, 4},                      // skip beyond the total
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << " take " << c.take);
        auto inner = std::make_unique<ScriptedStream>(
            std::vector<ScriptedStream::Step>{"abc", "defg", "hi"});
        ScriptedStream* raw = inner.get();
        SkipTakeStream s(std::move(inner), c.skip, c.take);
        EXPECT_EQ(drain(s), c.chunks);
        EXPECT_EQ(raw->reads, c.inner_reads);
        EXPECT_EQ(raw->live(), 0);  // every chunk handed out or skipped is released
        // Chunks before the window were released before the next inner read.
        for (int live : raw->live_at_read) EXPECT_EQ(live, 0);
    }
}

TEST(SkipTakeStreamTest, CutsAreViewsOfTheInnerChunk) {
    Bytes source = Bytes::copy_from(std::string_view("0123456789"));
    std::deque<Bytes> chunks{source};
    SkipTakeStream s(std::make_unique<RopeByteStream>(std::move(chunks)), 2, 5);
    Result<Bytes, IoError> r = run_now(s.read());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().data(), source.data() + 2);
    EXPECT_EQ(r.value().as_string_view(), "23456");
}

TEST(SkipTakeStreamTest, AfterTheEnd) {
    // Window complete: empty chunks without touching the inner stream.
    {
        auto inner = std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Step>{"abc"});
        ScriptedStream* raw = inner.get();
        SkipTakeStream s(std::move(inner), 0, 2);
        EXPECT_EQ(drain(s), std::vector<std::string>{"ab"});
        EXPECT_TRUE(run_now(s.read()).value().empty());
        EXPECT_EQ(raw->reads, 1);
    }
    // Inner stream ended first: a further read asks it again.
    {
        auto inner = std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Step>{"abc"});
        ScriptedStream* raw = inner.get();
        SkipTakeStream s(std::move(inner), 1, 10);
        EXPECT_EQ(drain(s), std::vector<std::string>{"bc"});
        EXPECT_EQ(s.remaining(), 8u);
        EXPECT_TRUE(run_now(s.read()).value().empty());
        EXPECT_EQ(raw->reads, 3);
    }
}

TEST(SkipTakeStreamTest, InnerErrorIsYieldedWhereItIsMet) {
    const struct {
        uint64_t skip;
        std::vector<std::string> before;  // chunks delivered before the error
        uint64_t skip_after;
        uint64_t remaining_after;
    } cases[] = {
        {0, {"abc"}, 0, 7},
        {1, {"bc"}, 0, 8},
        {3, {}, 0, 10},  // the whole first chunk was skipped within the failing read
        {5, {}, 2, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        SkipTakeStream s(std::make_unique<ScriptedStream>(
                             std::vector<ScriptedStream::Step>{"abc", std::nullopt, "def"}),
                         c.skip, 10);
        std::vector<std::string> expected = c.before;
        expected.push_back("!");
        EXPECT_EQ(drain(s), expected);
        EXPECT_EQ(s.skip(), c.skip_after);
        EXPECT_EQ(s.remaining(), c.remaining_after);
    }
    // An error at the very first inner read leaves the window untouched.
    SkipTakeStream first(
        std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Step>{std::nullopt}), 4, 6);
    Result<Bytes, IoError> r = run_now(first.read());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::Decode);
    EXPECT_EQ(first.skip(), 4u);
    EXPECT_EQ(first.remaining(), 6u);
}

// An inner stream that really suspends on the event loop before every chunk, as file
// and network streams do.
class SleepyStream : public ByteStream {
public:
    explicit SleepyStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

    Task<Result<Bytes, IoError>> read() override {
        co_await sleep(std::chrono::milliseconds(1));
        if (next_ == chunks_.size()) co_return Bytes();
        co_return Bytes::copy_from(std::string_view(chunks_[next_++]));
    }

private:
    std::vector<std::string> chunks_;
    size_t next_ = 0;
};

Task<std::vector<std::string>> drain_async(ByteStreamPtr s) {
    std::vector<std::string> out;
    for (;;) {
        Task<Result<Bytes, IoError>> next = s->read();
        Result<Bytes, IoError> r = co_await std::move(next);
        if (!r) {
            out.push_back("!");
            co_return out;
        }
        if (r.value().empty()) co_return out;
        out.emplace_back(r.value().as_string_view());
    }
}

TEST(SkipTakeStreamTest, WindowOverSuspendingInnerStream) {
    Result<Runtime, RuntimeError> rt = create_runtime();
    if (!rt) GTEST_SKIP() << "no io_uring event loop: " << rt.error().message();
    auto inner = std::make_unique<SleepyStream>(std::vector<std::string>{"abc", "defg", "hi"});
    auto window = std::make_unique<SkipTakeStream>(std::move(inner), 2, 6);
    Result<std::vector<std::string>, TimedOut> got =
        rt.value().block_on(timeout(std::chrono::seconds(30), drain_async(std::move(window))));
    ASSERT_TRUE(got) << "the window never ended";
    EXPECT_EQ(got.value(), (std::vector<std::string>{"c", "defg", "h"}));
}

TEST(RopeByteStreamTest, YieldsChunksInOrderThenEmpty) {
    RopeByteStream none;
    EXPECT_TRUE(run_now(none.read()).value().empty());
    EXPECT_TRUE(run_now(none.read()).value().empty());

    std::vector<Bytes> chunks = {Bytes::copy_from(std::string_view("one")),
                                 Bytes::copy_from(std::string_view("two")),
                                 Bytes::copy_from(std::string_view("three"))};
    RopeByteStream rope(chunks);
    for (const Bytes& expected : chunks) {
        Result<Bytes, IoError> r = run_now(rope.read());
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value().data(), expected.data());  // unchanged: the same storage
        EXPECT_EQ(r.value().size(), expected.size());
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(run_now(rope.read()).value().empty());
}

// An empty chunk in the middle must not end the stream early and cut the object short.
TEST(RopeByteStreamTest, EmptyChunksAreSkipped) {
    std::deque<Bytes> chunks = {Bytes(), Bytes::copy_from(std::string_view("ab")), Bytes(),
                                Bytes(), Bytes::copy_from(std::string_view("cd")), Bytes()};
    RopeByteStream rope(std::move(chunks));
    EXPECT_EQ(drain(rope), (std::vector<std::string>{"ab", "cd"}));

    RopeByteStream only_empty(std::vector<Bytes>{Bytes(), Bytes()});
    EXPECT_EQ(drain(only_empty), std::vector<std::string>{});
}

TEST(ByteStreamTest, ReadBufferIsUnsupportedByDefault) {
    RopeByteStream rope(std::vector<Bytes>{Bytes::copy_from(std::string_view("abc"))});
    std::vector<uint8_t> buf(8, 0);
    Result<size_t, IoError> r = run_now(rope.read_buffer(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::Unsupported);
    EXPECT_EQ(r.error().message(), "unsupported operation: read_buffer");
    // The stream is untouched.
    EXPECT_EQ(drain(rope), std::vector<std::string>{"abc"});
}

}  // namespace
}  // namespace zendrova_io
