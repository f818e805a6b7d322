#pragma once

#include "zendrova_io/assert.h"
#include "zendrova_io/runtime/task.h"

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zendrova_io {

namespace detail {

// Shared by the children of one when_all: the count of children still running (plus
// one while they are being started) and the coroutine to resume when it reaches zero.
struct WhenAllLatch {
    std::size_t pending = 1;
    std::coroutine_handle<> parent;
};

struct WhenAllChildPromise;
struct WhenAllChild {
    using promise_type = WhenAllChildPromise;
    std::coroutine_handle<WhenAllChildPromise> h;
};

struct WhenAllChildPromise : PromiseBase {
    WhenAllLatch* latch = nullptr;
    std::exception_ptr error;

    WhenAllChild get_return_object() noexcept {
        return WhenAllChild{std::coroutine_handle<WhenAllChildPromise>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct Final {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(
            std::coroutine_handle<WhenAllChildPromise> h) noexcept {
            WhenAllLatch* l = h.promise().latch;
            if (--l->pending == 0) return l->parent;
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <class T>
WhenAllChild when_all_child(Task<T> task, Slot<T>* slot) {
    if constexpr (std::is_void_v<T>) {
        co_await task;
        slot->emplace();
    } else {
        T v = co_await task;
        slot->emplace(std::move(v));
    }
}

// Owns the child frames; starts them all, one after the other on this thread, each
// running until its first suspension, and resumes the parent when the last one ends.
class WhenAllDriver {
public:
    WhenAllDriver() = default;
    WhenAllDriver(const WhenAllDriver&) = delete;
    WhenAllDriver& operator=(const WhenAllDriver&) = delete;
    ~WhenAllDriver() {
        for (auto h : children_) h.destroy();
    }
    void reserve(std::size_t n) { children_.reserve(n); }
    void add(WhenAllChild c) {
        c.h.promise().latch = &latch_;
        children_.push_back(c.h);
    }

    bool await_ready() const noexcept { return children_.empty(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> parent) {
        latch_.parent = parent;
        latch_.pending = children_.size() + 1;
        CancelScope* scope = scope_of(parent);
        for (auto h : children_) {
            h.promise().scope = scope;
            h.resume();
        }
        // Suspend unless every child already ended during the loop above.
        return --latch_.pending != 0;
    }
    void await_resume() const {
        for (auto h : children_) {
            if (h.promise().error) std::rethrow_exception(h.promise().error);
        }
    }

private:
    WhenAllLatch latch_;
    std::vector<std::coroutine_handle<WhenAllChildPromise>> children_;
};

}  // namespace detail

// Runs every task at once on this thread (each starts at once, in index order, and runs
// until its first suspension) and suspends until all have ended. Result i is the value of
// task i, whatever order they end in; one failing task does not stop the others (errors
// are values). An exception escaping a task is rethrown after all have ended.
template <class T>
requires(!std::is_void_v<T>) Task<std::vector<T>> when_all(std::vector<Task<T>> tasks) {
    std::vector<detail::Slot<T>> slots(tasks.size());
    detail::WhenAllDriver driver;
    driver.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        driver.add(detail::when_all_child<T>(std::move(tasks[i]), &slots[i]));
    }
    co_await driver;
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    co_return out;
}

// As above, for tasks without a value.
inline Task<void> when_all(std::vector<Task<void>> tasks) {
    std::vector<detail::Slot<void>> slots(tasks.size());
    detail::WhenAllDriver driver;
    driver.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        driver.add(detail::when_all_child<void>(std::move(tasks[i]), &slots[i]));
    }
    co_await driver;
}

// The fixed form: when_all(task_a, task_b, ...) -> std::tuple<A, B, ...>, a void task
// giving std::monostate.
template <class... Ts>
requires(sizeof...(Ts) >= 1)
    Task<std::tuple<std::conditional_t<std::is_void_v<Ts>, std::monostate, Ts>...>> when_all(
        Task<Ts>... tasks) {
    std::tuple<detail::Slot<Ts>...> slots;
    detail::WhenAllDriver driver;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (driver.add(detail::when_all_child<Ts>(std::move(tasks), &std::get<I>(slots))), ...);
    }
    (std::index_sequence_for<Ts...>{});
    co_await driver;
    co_return std::apply([](auto&... s) { return std::tuple(std::move(*s)...); }, slots);
}

namespace detail {

// One of the `width` runners of a when_all_bounded: takes the next task not yet started,
// runs it to its end and keeps its value at its index, until none is left. Each task's
// frame goes as soon as it has ended.
template <class T>
Task<void> bounded_runner(std::vector<Task<T>>* tasks, std::vector<Slot<T>>* slots,
                          std::size_t* next) {
    while (*next < tasks->size()) {
        const std::size_t i = (*next)++;
        Task<T> task = std::move((*tasks)[i]);
        (*slots)[i].emplace(co_await std::move(task));
    }
}

}  // namespace detail

// As when_all, with at most `width` (at least one) of the tasks running at once: a task
// starts, in index order, when one before it has ended. For a fan-out over a request's
// keys, whose calls each hold descriptors or memory while they run: what the whole holds
// at once is `width` calls' worth, whatever the number of keys. Result i is the value of
// task i; one failing task does not stop the others (errors are values).
template <class T>
requires(!std::is_void_v<T>) Task<std::vector<T>> when_all_bounded(std::vector<Task<T>> tasks,
                                                                   std::size_t width) {
    std::vector<detail::Slot<T>> slots(tasks.size());
    std::size_t next = 0;
    std::vector<Task<void>> runners;
    const std::size_t n = std::min(std::max<std::size_t>(width, 1), tasks.size());
    runners.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        runners.push_back(detail::bounded_runner<T>(&tasks, &slots, &next));
    }
    Task<void> all = when_all(std::move(runners));
    co_await std::move(all);
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    co_return out;
}

}  // namespace zendrova_io
