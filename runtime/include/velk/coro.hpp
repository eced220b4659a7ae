// velk runtime: C++20 coroutines that Python sees as coroutines.
//
//   * Coro            - the return type of a C++ coroutine (send/throw/close/
//                       __await__/am_send, lazy start).  `co_await` works on
//                       any Python awaitable and on another Coro (driven
//                       directly, no Python object).
//   * with_ / async_with - the context manager protocols.
//
// All functions here must be called with the GIL held.  No `co_await`
// inside a catch handler (see velk/errors.hpp).
#pragma once

#include "velk/base.hpp"
#include "velk/params.hpp"

#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace velk {

namespace detail {
struct CoroPromise;
using CoroHandle = std::coroutine_handle<CoroPromise>;
} // namespace detail

/// The return type of a C++ coroutine.  Owns the coroutine frame.  Returned
/// to Python it becomes a coroutine object; awaited from another Coro it is
/// driven directly.
class VELK_API Coro {
public:
    using promise_type = detail::CoroPromise;
    Coro() = default;
    explicit Coro(detail::CoroHandle h) : h_(h) {}
    Coro(Coro &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro &operator=(Coro &&o) noexcept;
    Coro(const Coro &) = delete;
    ~Coro();
    detail::CoroHandle frame() const { return h_; }
    detail::CoroHandle release() { return std::exchange(h_, {}); }
    /// Keep `state` alive as long as the frame (for coroutines that take
    /// their state by pointer, see README: by-value parameters).
    void attach(std::shared_ptr<void> state);
    /// Wrap as a Python coroutine object named `name` / `qualname`.
    object to_python(nb::handle name = nb::handle(), nb::handle qualname = nb::handle()) &&;

private:
    detail::CoroHandle h_;
};

namespace detail {
/// Awaiter for a Python awaitable (see CoroPromise::await_transform).
struct VELK_API PyAwaiter {
    object iter;      // the awaitable's iterator (or our coroutine object)
    CoroHandle child; // when `iter` is one of our coroutine objects
    CoroPromise *self = nullptr;
    // The awaited `object` when it is an lvalue (a named local or a
    // temporary of the frame): the frame reports it to the garbage collector
    // while it waits.
    const object *ref = nullptr;
    explicit PyAwaiter(handle awaitable);
    PyAwaiter(const object &awaitable, const object *named) : PyAwaiter(handle(awaitable)) { ref = named; }
    bool await_ready() const noexcept { return false; }
    template <typename P> void await_suspend(std::coroutine_handle<P> h) noexcept { suspend(&h.promise()); }
    void suspend(CoroPromise *p) noexcept;
    object await_resume();
};

/// Awaiter for a C++ Coro awaited directly.  An empty (moved-from or
/// default) Coro raises RuntimeError at the await instead of suspending.
struct VELK_API CoroAwaiter {
    Coro coro;
    CoroPromise *self = nullptr;
    bool await_ready() const noexcept { return !coro.frame(); }
    template <typename P> void await_suspend(std::coroutine_handle<P> h) noexcept { suspend(&h.promise()); }
    void suspend(CoroPromise *p) noexcept;
    object await_resume();
};

struct VELK_API CoroPromise {
    // Outcome of this frame.
    PyObject *result = nullptr; // owned
    PyObject *error = nullptr;  // owned exception instance
    // What this frame awaits right now: a Python iterator, or a child frame.
    PyObject *await_iter = nullptr; // borrowed from the live awaiter
    CoroHandle child;
    // What the awaited object produced, handed to await_resume.
    PyObject *sent_result = nullptr; // owned
    PyObject *sent_error = nullptr;  // owned
    bool started = false;
    // The module globals the frame's steps run against (see FunctionSpec):
    // the slot and the globals of the copy whose function returned it (or,
    // for a frame made by module code, whose call made it); frames it
    // awaits directly run inside its steps.
    PyObject **globals_slot = nullptr;
    PyObject *globals = nullptr; // owned
    // The qualified name of the coroutine object whose steps drive this
    // frame (borrowed from it: the frame dies first), named in errors the
    // frame raises; frames awaited directly take their parent's.
    PyObject *step_name = nullptr;
    // State owned by the frame (released with it), see Coro::attach.
    std::shared_ptr<void> attached;

    // What the garbage collector is shown of the frame besides the above:
    // the by-value `Args` and object parameters (recorded when the frame is
    // created), and the awaited object when it lives in the frame.
    static constexpr unsigned kMaxParams = 6;
    void *params[kMaxParams];       // Args* or object*
    unsigned char param_is_args[kMaxParams];
    unsigned char n_params = 0;
    size_t frame_size = 0;          // 0 when unknown
    const object *awaited = nullptr; // in-frame object being awaited

    CoroPromise() noexcept;
    void note_param(Args &a) noexcept {
        if (n_params == kMaxParams) return;
        param_is_args[n_params] = 1;
        params[n_params++] = &a;
    }
    void note_param(object &o) noexcept {
        if (n_params == kMaxParams) return;
        param_is_args[n_params] = 0;
        params[n_params++] = &o;
    }

    // Frames come from a small size-classed pool (allocation per call).
    static void *operator new(size_t n);
    static void operator delete(void *p, size_t n) noexcept;

    Coro get_return_object() { return Coro(CoroHandle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    // An empty object returns None, as from a sync function.
    void return_value(handle v) noexcept { result = Py_NewRef(v.ptr() ? v.ptr() : Py_None); }
    void unhandled_exception() noexcept;

    PyAwaiter await_transform(handle awaitable) { return PyAwaiter(awaitable); }
    PyAwaiter await_transform(const object &awaitable) { return PyAwaiter(awaitable, &awaitable); }
    template <typename D>
    PyAwaiter await_transform(const nb::detail::api<D> &awaitable) {
        return PyAwaiter(object(awaitable));
    }
    CoroAwaiter await_transform(Coro &&c) { return CoroAwaiter{std::move(c)}; }

    /// Visit what the frame (and the C++ frames it awaits) holds.
    int traverse(visitproc visit, void *arg) const;

    ~CoroPromise();
};

/// The promise of a Coro-returning function with parameters `Ps...`: it
/// records the by-value `Args` and object parameters kept in the frame so
/// that the garbage collector sees them (references and other types stay
/// unseen).
template <typename P> constexpr bool is_visible_param() {
    if constexpr (std::is_reference_v<P>) return false;
    else return std::is_same_v<std::remove_cv_t<P>, Args> || std::is_base_of_v<ParamsBase, std::remove_cv_t<P>> ||
                std::is_base_of_v<object, std::remove_cv_t<P>>;
}
template <typename... Ts> struct TypeList {};
template <typename... Ps> struct TypedPromise : CoroPromise {
    // Called with the parameters; g++ includes the object of a lambda's (or
    // member function's) call, clang leaves it out: both are accepted.
    template <typename... Qs> TypedPromise(Qs &...qs) noexcept {
        if constexpr (sizeof...(Qs) == sizeof...(Ps)) (note<Ps>(qs), ...);
        else if constexpr (sizeof...(Qs) + 1 == sizeof...(Ps)) note_tail(TypeList<Ps...>{}, qs...);
    }
    template <typename P0, typename... Rest, typename... Qs>
    void note_tail(TypeList<P0, Rest...>, Qs &...qs) noexcept {
        (note<Rest>(qs), ...);
    }
    template <typename P, typename Q> void note(Q &q) noexcept {
        if constexpr (is_visible_param<P>()) {
            if constexpr (std::is_same_v<std::remove_cv_t<P>, Args>) note_param(const_cast<Args &>(q));
            else if constexpr (std::is_base_of_v<ParamsBase, std::remove_cv_t<P>>)
                note_param(const_cast<ParamsBase &>(static_cast<const ParamsBase &>(q)).owned());
            else note_param(const_cast<object &>(static_cast<const object &>(q)));
        }
    }
};
} // namespace detail

// ---------------------------------------------------------------------------
// Context managers
// ---------------------------------------------------------------------------

/// `with cm as value: body(value)` (synchronous).
VELK_API object with_(handle cm, const std::function<object(object)> &body);

/// `async with cm as value: await body(value)`.
VELK_API Coro async_with(object cm, std::function<Coro(object)> body);

} // namespace velk

template <typename... Ps> struct std::coroutine_traits<velk::Coro, Ps...> {
    using promise_type = velk::detail::TypedPromise<Ps...>;
};
