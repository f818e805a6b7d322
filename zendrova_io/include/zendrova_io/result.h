/*
 * Lets a function return either its value or an error as an ordinary object that the caller has to
 * inspect. A failing function wraps its error with unexpected(), and the wrapper converts
 * implicitly into whatever Result the function returns; a plain value converts directly. Callers
 * test has_value() before they read a side, or leave that to the ZV_TRY macros, which unwrap the
 * value or rewrap the error and leave the calling function with it. Since the error is rewrapped
 * on the way up, its type may change at each return, as long as the outer error type can be
 * constructed from the inner one.
 */
#pragma once

#include "zendrova_io/assert.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace zendrova_io {

// The error side of a Result, shaped like std::unexpected.
template <class E>
class Unexpected {
public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    // Moves out of an expiring wrapper, so an error passes into a Result without a copy.
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

// Decay makes the wrapper own its error even when given an lvalue or a const reference. A string
// literal becomes a `const char*`, which then fits a Result whose E can be built from one.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// A value or an error, shaped like std::expected (which g++ 12 lacks in C++20).
// Reading the wrong side is a broken invariant and ends the process.
template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Success with a value-initialised T: a default Result<bool, E> holds false, not an error.
    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // The two exclusions keep copies and moves of a Result, and the in_place tag, from being taken
    // as a value for T.
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
        !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)Result(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Unexpected<G>&& u)
        : v_(std::in_place_index<1>, std::move(u).error()) {}
    template <class G>
    requires std::is_constructible_v<E, const G&> Result(const Unexpected<G>& u)
        : v_(std::in_place_index<1>, u.error()) {}
    // Builds T in place from the arguments, so T need not be movable.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args)
        : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return check_value(), std::get<0>(v_); }
    const T& value() const& { return check_value(), std::get<0>(v_); }
    // Returns a reference into this Result, so it must be consumed before the Result dies. Moving
    // from it leaves has_value() true.
    T&& value() && { return check_value(), std::move(std::get<0>(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // `*this` is an lvalue even here; without std::move the lvalue overload would be chosen.
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return check_error(), std::get<1>(v_); }
    const E& error() const& { return check_error(), std::get<1>(v_); }
    E&& error() && { return check_error(), std::move(std::get<1>(v_)); }

    // Copies the held value, so T must be copyable. The caller evaluates the fallback even when it
    // goes unused.
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check_value() const { ZV_ASSERT(v_.index() == 0, "Result holds an error"); }
    void check_error() const { ZV_ASSERT(v_.index() == 1, "Result holds a value"); }

    // Index 0 is the value and 1 the error. Access goes by index, not by type, so T and E may be
    // the same type.
    std::variant<T, E> v_;
};

// Success carries no data here, so a default-constructed object, as in `return {};`, means
// success.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Unexpected<G>&& u)
        : err_(std::in_place_index<1>, std::move(u).error()) {}
    template <class G>
    requires std::is_constructible_v<E, const G&> Result(const Unexpected<G>& u)
        : err_(std::in_place_index<1>, u.error()) {}

    bool has_value() const { return err_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Only checks; there is nothing to return.
    void value() const { ZV_ASSERT(has_value(), "Result holds an error"); }

    E& error() & { return check_error(), std::get<1>(err_); }
    const E& error() const& { return check_error(), std::get<1>(err_); }
    E&& error() && { return check_error(), std::move(std::get<1>(err_)); }

private:
    void check_error() const { ZV_ASSERT(err_.index() == 1, "Result holds a value"); }

    std::variant<std::monostate, E> err_;
};

}  // namespace zendrova_io

#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)

// Early return of the error of a Result; `decl` receives the value otherwise.
//   ZV_TRY(Fd fd, open_file(path));
// The error converts into the caller's error type through its constructors.
#define ZV_TRY(decl, expr)                                                                 \
    auto ZV_CONCAT(zv_try_, __LINE__) = (expr);                                            \
    if (!ZV_CONCAT(zv_try_, __LINE__)) [[unlikely]]                                        \
        return ::zendrova_io::unexpected(std::move(ZV_CONCAT(zv_try_, __LINE__)).error()); \
    decl = std::move(ZV_CONCAT(zv_try_, __LINE__)).value()

// As ZV_TRY, for a Result<void, E> (or a value that is not needed).
#define ZV_TRY_VOID(expr)                                                  \
    do {                                                                   \
        auto zv_try_r = (expr);                                            \
        if (!zv_try_r) [[unlikely]]                                        \
            return ::zendrova_io::unexpected(std::move(zv_try_r).error()); \
    } while (0)

// The coroutine forms: `co_return` instead of `return`. `expr` may contain co_await.
//   ZV_CO_TRY(Fd fd, co_await open_at(dir, path, O_RDONLY));
#define ZV_CO_TRY(decl, expr)                                                                 \
    auto ZV_CONCAT(zv_try_, __LINE__) = (expr);                                               \
    if (!ZV_CONCAT(zv_try_, __LINE__)) [[unlikely]]                                           \
        co_return ::zendrova_io::unexpected(std::move(ZV_CONCAT(zv_try_, __LINE__)).error()); \
    decl = std::move(ZV_CONCAT(zv_try_, __LINE__)).value()

// The do/while makes this one statement with its own scope, so it can stand under an unbraced
// `if`. ZV_CO_TRY cannot, because it expands to several statements and its declaration must
// outlive them.
#define ZV_CO_TRY_VOID(expr)                                                  \
    do {                                                                      \
        auto zv_try_r = (expr);                                               \
        if (!zv_try_r) [[unlikely]]                                           \
            co_return ::zendrova_io::unexpected(std::move(zv_try_r).error()); \
    } while (0)
