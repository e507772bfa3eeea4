// Failures are values: a message plus the chain of causes that led to it. Only broken invariants throw.
#pragma once

#include <cassert>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rt {

struct Failure {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    Failure() = default;
    explicit Failure(std::string msg) : message(std::move(msg)) {}
    Failure(std::string msg, std::vector<std::string> chain)
        : message(std::move(msg)), causes(std::move(chain)) {}

    // Wraps this failure under a new message; the old message becomes the first cause.
    [[nodiscard]] Failure context(std::string outer) const {
        Failure f(std::move(outer));
        f.causes.push_back(message);
        f.causes.insert(f.causes.end(), causes.begin(), causes.end());
        return f;
    }
    // "Error: " report form: the message, then each cause on its own line.
    [[nodiscard]] std::string report() const {
        std::string out = message;
        if (!causes.empty()) {
            out += "\n\nCaused by:";
            for (const auto& c : causes) out += "\n    " + c;
        }
        return out;
    }
};

// The outcome of an operation that may fail: a value or a Failure.
template <class T>
class [[nodiscard]] Result {
public:
    // Asio needs a default for results of tasks that ended by an exception; it is a failure.
    Result() : v_(std::in_place_index<1>, Failure("no result")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    [[nodiscard]] const Failure& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    Failure& error() {
        assert(!ok());
        return std::get<1>(v_);
    }

private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure f) : f_(std::move(f)) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] bool ok() const { return !f_.has_value(); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const Failure& error() const {
        assert(!ok());
        return *f_;
    }
    Failure& error() {
        assert(!ok());
        return *f_;
    }

private:
    std::optional<Failure> f_;
};

inline Failure fail(std::string message) {
    return Failure(std::move(message));
}

// A broken invariant: something that cannot happen unless the relay itself (or the machine) is broken, such
// as a failing cipher, key derivation or random source, never anything that outside input can cause. It
// stops the task that meets it: the exception is caught at the two edges (the request handler answers 500
// "internal error", a spawned task is logged at ERROR) and the server goes on.
struct BrokenInvariant : std::logic_error {
    using std::logic_error::logic_error;
};
[[noreturn]] void broken_invariant(const char* what);

}  // namespace rt

// Early return for Result: declares `var` with the value of `expr`, or returns its failure from the
// enclosing function (RT_TRY) or coroutine (RT_CO_TRY). `expr` may hold a co_await:
//     RT_CO_TRY(stream, co_await dial::dial(route, host, port, limit));
#define RT_TRY_CONCAT_(a, b) a##b
#define RT_TRY_NAME_(line) RT_TRY_CONCAT_(rt_try_result_, line)
#define RT_TRY(var, expr)                                                               \
    auto RT_TRY_NAME_(__LINE__) = (expr);                                               \
    if (!RT_TRY_NAME_(__LINE__).ok()) return std::move(RT_TRY_NAME_(__LINE__).error()); \
    auto var = std::move(RT_TRY_NAME_(__LINE__)).value()
#define RT_CO_TRY(var, expr)                                                               \
    auto RT_TRY_NAME_(__LINE__) = (expr);                                                  \
    if (!RT_TRY_NAME_(__LINE__).ok()) co_return std::move(RT_TRY_NAME_(__LINE__).error()); \
    auto var = std::move(RT_TRY_NAME_(__LINE__)).value()
// The same for Result<void>: returns the failure, if any.
#define RT_TRY_VOID(expr)                                               \
    do {                                                                \
        auto rt_try_void_ = (expr);                                     \
        if (!rt_try_void_.ok()) return std::move(rt_try_void_.error()); \
    } while (false)
#define RT_CO_TRY_VOID(expr)                                               \
    do {                                                                   \
        auto rt_try_void_ = (expr);                                        \
        if (!rt_try_void_.ok()) co_return std::move(rt_try_void_.error()); \
    } while (false)
