// velk runtime: the small layer every velk_tools extension module stands on.
//
// It lets a module's C++ read like the Python it replaces:
//
//   * Coro            - C++20 coroutines that Python sees as coroutines
//                       (send/throw/close/__await__/am_send, lazy start).
//                       `co_await` works on any Python awaitable and on
//                       another Coro (driven directly, no Python object).
//   * functions       - native function objects that behave like Python
//                       functions (descriptor binding, __dict__, __signature__,
//                       functools.wraps, abc.abstractmethod, coroutine marker).
//   * ClassBuilder    - real Python classes made by calling the right
//                       metaclass (plain, ABC, Enum/StrEnum, exceptions,
//                       library subclasses, pydantic models).
//   * Params<"sig">   - an impl's signature as its parameter type; arguments
//                       read by name (a["timeout"_p]), checked at compile time.
//   * g("name")       - module globals looked up at call time, so tests can
//                       monkeypatch a module's imported names; istr<"x">(),
//                       kwnames<...>(), vcall/mcall for interned names.
//   * raise/raise_from/warn/import_optional - Python exception semantics.
//
// All functions here must be called with the GIL held.
//
// C++20 forbids `co_await` inside a catch handler.  To run asynchronous
// clean-up for an exception, capture it first and await afterwards:
//
//     nb::object err;
//     try { ... } catch (...) { err = capture_exception(); }
//     if (err) { co_await cleanup(); rethrow(err); }
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/optional.h>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velk/scan.hpp"

// Python 3.12 lacks a few 3.13 C API conveniences; provide them.
#if PY_VERSION_HEX < 0x030D0000
inline int PyDict_GetItemStringRef(PyObject *d, const char *key, PyObject **result) {
    PyObject *k = PyUnicode_FromString(key);
    if (!k) { *result = nullptr; return -1; }
    PyObject *v = PyDict_GetItemWithError(d, k);
    Py_DECREF(k);
    if (v) { *result = Py_NewRef(v); return 1; }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
}
inline int PyDict_GetItemRef(PyObject *d, PyObject *key, PyObject **result) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (v) { *result = Py_NewRef(v); return 1; }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
}
inline PyObject *PyEval_GetFrameBuiltins() { return Py_XNewRef(PyEval_GetBuiltins()); }
inline int PyObject_GetOptionalAttrString(PyObject *o, const char *name, PyObject **result) {
    *result = PyObject_GetAttrString(o, name);
    if (*result) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) { PyErr_Clear(); return 0; }
    return -1;
}
inline int PyObject_GetOptionalAttr(PyObject *o, PyObject *name, PyObject **result) {
    *result = PyObject_GetAttr(o, name);
    if (*result) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) { PyErr_Clear(); return 0; }
    return -1;
}
#endif

namespace velk {

namespace nb = nanobind;
using nb::handle;
using nb::object;

#if defined(__GNUC__)
#define VELK_API __attribute__((visibility("default")))
#else
#define VELK_API
#endif

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

using Loc = std::source_location;

/// Throw the Python error that is currently set (as nb::python_error).
[[noreturn]] VELK_API void throw_error();

/// `raise exc`.  `exc` is an exception instance or class.  A traceback entry
/// naming the C++ file and line is added.
[[noreturn]] VELK_API void raise(handle exc, Loc loc = Loc::current());

/// `raise exc` inside `except ... as context:` (implicit chaining).
[[noreturn]] VELK_API void raise_in(handle exc, handle context, Loc loc = Loc::current());

/// `raise exc from cause` (cause may be None for `from None`).  `context`
/// defaults to the cause, as Python sets it inside the handler.
[[noreturn]] VELK_API void raise_from(handle exc, handle cause, handle context = handle(),
                                      Loc loc = Loc::current());

/// Shorthand for raising a built-in error type with a message.
[[noreturn]] VELK_API void raise_type(PyObject *type, const std::string &msg,
                                      Loc loc = Loc::current());

/// Inside `catch (...)`: the exception being handled as a Python object.  C++
/// exceptions are translated (std::invalid_argument -> ValueError, ...).
/// The exception being handled is left intact: `throw;` after capturing
/// still re-raises it.
VELK_API object capture_exception();

/// `except Exception as err:` inside any C++ catch handler: the exception
/// being handled as a Python object when it belongs to the `Exception`
/// family; anything else (CancelledError, KeyboardInterrupt, SystemExit,
/// GeneratorExit) is re-thrown unchanged from here.
///     object err;
///     try { co_await op(); } catch (...) { err = except_exception(); }
VELK_API object except_exception();

/// Python's implicit chaining for an exception raised while `context` is
/// handled: `exc.__context__ = context` unless exc already has a context or
/// is `context` itself.
VELK_API void chain_context(handle exc, handle context);

/// Re-raise a captured exception object unchanged (same object, traceback).
[[noreturn]] VELK_API void rethrow(handle exc);

/// True when `exc` (an instance) belongs to the `Exception` family; false for
/// CancelledError, KeyboardInterrupt, SystemExit and GeneratorExit.
VELK_API bool is_exception(handle exc);

/// isinstance(exc, types) for an exception instance.
VELK_API bool matches(handle exc, handle types);

/// The exception object held by a python_error (borrowed as an owned ref).
inline object exc_of(const nb::python_error &e) { return nb::borrow(e.value()); }

/// warnings.warn(msg, category, stacklevel).  stacklevel 1 points at the
/// Python line that called into C++.  Fails (throws) under an "error" filter.
VELK_API void warn(handle category, const std::string &msg, int stacklevel = 1);

/// Import `module`; when it (or a package it lives in) is not installed,
/// raise ImportError with an install hint naming the package extra
/// (`pip install 'velk-tools[<extra>]'`), chained.  Any other failure of its
/// import (its own RuntimeError, a missing dependency of it) is raised
/// unchanged: the hint would name the wrong fault.
VELK_API object import_optional(const char *module, const char *extra);

/// The imports of an optional SDK, run by `body` (`from_import(...)`, ...):
/// when one of `packages` (or a package it lives in) is not installed, raise
/// `ImportError(message)` chained to the import's error; any other failure
/// goes up unchanged, as for `import_optional`.
///     optional_imports({"e2b"}, "The 'e2b' package is required ...", [] {
///         from_import("e2b", {"Template"});
///     });
VELK_API void optional_imports(std::initializer_list<const char *> packages, const char *message,
                               const std::function<void()> &body);

/// Python truthiness (raises on error).
VELK_API bool truthy(handle o);

/// `f(*args, **kwargs)`.
VELK_API object call_kw(handle f, handle args, handle kwargs);
inline object call_kw(handle f, handle kwargs) { return call_kw(f, nb::tuple(), kwargs); }

/// `getattr(obj, name, fallback)` (an AttributeError gives `fallback`; any
/// other error goes up).
VELK_API object getattr_or(handle obj, const char *name, handle fallback);
inline object getattr_or_none(handle obj, const char *name) { return getattr_or(obj, name, nb::none()); }
/// The same with an interned name (`istr<"x">()`), for hot paths.
VELK_API object getattr_or(handle obj, handle name, handle fallback);

/// `isinstance(obj, types)` (a class or a tuple of classes; raises on error).
VELK_API bool isinstance_of(handle obj, handle types);

/// `type(o)`.
inline object type_of(handle o) { return nb::borrow((PyObject *) Py_TYPE(o.ptr())); }

/// `exc.__traceback__` of an exception instance (None when it has none).
inline object traceback_of(handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    return tb ? nb::steal(tb) : object(nb::none());
}

/// str(o) as std::string (UTF-8).
VELK_API std::string str_of(handle o);

/// repr(o) as std::string.
VELK_API std::string repr_of(handle o);

/// Set the Python error indicator from the C++ exception being handled.
/// For use at C boundaries inside catch (...).
VELK_API void set_error_from_current_exception() noexcept;

// ---------------------------------------------------------------------------
// Module globals (looked up at call time)
// ---------------------------------------------------------------------------

/// A string literal usable as a template argument: `Params<"self, code">`,
/// `istr<"join">()`.
template <size_t N> struct FixedString {
    char s[N] = {};
    constexpr FixedString(const char (&text)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
    constexpr std::string_view view() const { return std::string_view(s, N - 1); }
};


/// Lookup of `name` in the globals `dict`, then builtins; NameError if absent.
/// The key is an interned str made once per name text (cached by the
/// address of the text and checked against its content), so a literal costs
/// no string per call.
VELK_API object lookup_global(PyObject *dict, const char *name);
/// The same with the key given (a str).
VELK_API object lookup_global(PyObject *dict, handle key);

namespace detail {
// One per extension module: each translation unit that defines a module has
// its own copy (anonymous namespace), pointing at the __dict__ of the
// module's latest import.
namespace {
inline PyObject *tu_globals = nullptr;
}

/// The globals the calling thread's code of the module owning `slot` reads:
/// the slot's, until some module has been imported twice; from then on
/// those of the copy whose call (or coroutine step) runs, else the slot's.
VELK_API PyObject *globals_for(PyObject **slot) noexcept;
/// Runs what follows in this thread against `dict`, the globals of one
/// copy of the module owning `slot` (a call of a native function, a step of
/// a native coroutine, a module body while it is imported): it records
/// them in the thread's record, saving the value it replaces, and puts that
/// value back when it ends.
class GlobalsScope {
public:
    GlobalsScope(PyObject **slot, PyObject *dict) noexcept {
        if (!slot || !dict) return; // not a module's code: the caller's record stands
        Thread &t = thread_;
        saved_ = t.current;
        token_ = ++t.last_token;
        t.current = {slot, dict, token_};
        if (several_copies_) [[unlikely]] note();
    }
    ~GlobalsScope() {
        if (!token_) return;
        // The value found on entry names a call still running when the
        // record still holds this call's own; otherwise another C stack (a
        // greenlet) left its value in between, and the value found on entry
        // may name a call finished since: the record is emptied.
        Thread &t = thread_;
        t.current = t.current.token == token_ ? saved_ : Record{};
        if (several_copies_) [[unlikely]] forget();
    }
    GlobalsScope(const GlobalsScope &) = delete;
    GlobalsScope &operator=(const GlobalsScope &) = delete;

private:
    friend struct GlobalsState;
    // What the thread's record holds: the module's slot, its copy's globals
    // and a number no other call of the thread shares.
    struct Record {
        PyObject **slot;
        PyObject *dict;
        uint64_t token;
    };
    struct Thread {
        Record current; // the innermost running call's, or empty
        uint64_t last_token;
    };
    // Initial-exec TLS: reached without a call (no __tls_get_addr per call).
    [[gnu::tls_model("initial-exec")]] VELK_API static constinit thread_local Thread thread_;
    VELK_API static bool several_copies_; // set by a second import; never cleared
    VELK_API void note() noexcept;        // with several copies: see globals.cpp
    VELK_API void forget() noexcept;
    Record saved_;
    uint64_t token_ = 0;
};
/// The number of names g()'s key cache holds (for the runtime's tests).
VELK_API size_t key_cache_size() noexcept;
/// The name a traceback entry shows for a C++ function, from the text
/// std::source_location::function_name() gives: the plain name of the
/// innermost named function ("bad_sandbox_timeout").
VELK_API std::string traceback_name(const char *pretty);
namespace {
/// This module's globals as the calling code sees them.
inline PyObject *module_globals() noexcept { return globals_for(&tu_globals); }
} // namespace
} // namespace detail

/// A name of this module's globals, looked up now (call time).
inline object g(const char *name) { return lookup_global(detail::module_globals(), name); }

/// An interned str made once per name: attribute names, dict keys.
///     obj.attr(istr<"line">())      // no str built per call
template <FixedString S> handle istr() {
    static PyObject *interned = nullptr;
    if (!interned) {
        interned = PyUnicode_InternFromString(S.s);
        if (!interned) throw_error();
    }
    return interned;
}

/// The keyword names of a vectorcall (a tuple made once per name list).
template <FixedString... Ks> handle kwnames() {
    static PyObject *names = nullptr;
    if (!names) {
        handle items[] = {istr<Ks>()...};
        PyObject *t = PyTuple_New(sizeof...(Ks));
        if (!t) throw_error();
        for (size_t i = 0; i < sizeof...(Ks); i++) PyTuple_SET_ITEM(t, (Py_ssize_t) i, Py_NewRef(items[i].ptr()));
        names = t;
    }
    return names;
}

/// f(*positional, **dict(zip(kwnames, trailing values))): the last
/// len(kwnames) values are the keyword arguments (at most 16 values).
///     vcall(g("ExecutionResult").attr(istr<"create">()), {status, code},
///           kwnames<"status", "code">());
VELK_API object vcall(handle f, std::initializer_list<handle> values, handle kwnames = handle());
/// obj.name(*args) by vectorcall, the method name an interned str.
VELK_API object vcall_method(handle obj, handle name, std::initializer_list<handle> args = {});
template <FixedString M> object mcall(handle obj, std::initializer_list<handle> args = {}) {
    return vcall_method(obj, istr<M>(), args);
}

/// This module's globals dict.
inline nb::dict globals() { return nb::borrow<nb::dict>(detail::module_globals()); }

/// `import a.b.c` -> binds the top package `a` (as Python does) unless `as`
/// is given, in which case the named module is bound under `as`.
VELK_API object import_into(PyObject *globals, const char *module, const char *as = nullptr);
inline object import(const char *module, const char *as = nullptr) {
    return import_into(detail::module_globals(), module, as);
}
/// `from module import name [as alias]` for each name.
VELK_API void from_import_into(PyObject *globals, const char *module,
                               std::initializer_list<const char *> names);
inline void from_import(const char *module, std::initializer_list<const char *> names) {
    from_import_into(detail::module_globals(), module, names);
}
/// Bind a global of this module.
inline void set_global(const char *name, handle value) {
    if (PyDict_SetItemString(detail::module_globals(), name, value.ptr()) < 0) throw_error();
}

// ---------------------------------------------------------------------------
// Coroutines
// ---------------------------------------------------------------------------

struct CoroPromise;
using CoroHandle = std::coroutine_handle<CoroPromise>;

/// The return type of a C++ coroutine.  Owns the coroutine frame.  Returned
/// to Python it becomes a coroutine object; awaited from another Coro it is
/// driven directly.
class VELK_API Coro {
public:
    using promise_type = CoroPromise;
    Coro() = default;
    explicit Coro(CoroHandle h) : h_(h) {}
    Coro(Coro &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro &operator=(Coro &&o) noexcept;
    Coro(const Coro &) = delete;
    ~Coro();
    CoroHandle frame() const { return h_; }
    CoroHandle release() { return std::exchange(h_, {}); }
    /// Keep `state` alive as long as the frame (for coroutines that take
    /// their state by pointer, see README: by-value parameters).
    void attach(std::shared_ptr<void> state);
    /// Wrap as a Python coroutine object named `name` / `qualname`.
    object to_python(nb::handle name = nb::handle(), nb::handle qualname = nb::handle()) &&;

private:
    CoroHandle h_;
};

class VELK_API Args;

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

/// Drive a frame one step: send `value` (or throw `exc` when not null).
/// Returns PYGEN_NEXT with *out = yielded value, PYGEN_RETURN with *out =
/// return value, or PYGEN_ERROR with the error indicator set.
VELK_API PySendResult coro_send(CoroHandle h, PyObject *value, PyObject *exc, PyObject **out);

/// The Python type of our coroutine objects.
VELK_API PyTypeObject *coroutine_type();

// ---------------------------------------------------------------------------
// Native functions
// ---------------------------------------------------------------------------

/// Arguments bound to a function's parameters, in declaration order.  A
/// `*args` parameter holds a tuple and a `**kwargs` parameter a dict.
/// A vector of objects that keeps up to 6 inline (no allocation per call).
class ObjectVec {
public:
    static constexpr size_t N = 6;
    ObjectVec() noexcept {}
    ObjectVec(const ObjectVec &o) { for (auto &x : o) push_back(x); }
    ObjectVec(ObjectVec &&o) noexcept { move_from(o); }
    ObjectVec &operator=(ObjectVec &&o) noexcept {
        if (this != &o) { clear(); move_from(o); }
        return *this;
    }
    ObjectVec &operator=(const ObjectVec &o) {
        if (this != &o) { clear(); for (auto &x : o) push_back(x); }
        return *this;
    }
    ~ObjectVec() {
        if (heap_ || n_) clear(); // moved-from vectors cost no call
    }
    object &operator[](size_t i) { return data()[i]; }
    const object &operator[](size_t i) const { return data()[i]; }
    size_t size() const { return heap_ ? heap_->size() : n_; }
    bool empty() const { return size() == 0; }
    object *data() { return heap_ ? heap_->data() : slots(); }
    const object *data() const { return heap_ ? heap_->data() : slots(); }
    object *begin() { return data(); }
    object *end() { return data() + size(); }
    const object *begin() const { return data(); }
    const object *end() const { return data() + size(); }
    void resize(size_t n) {
        if (heap_) { heap_->resize(n); return; }
        if (n <= N) {
            for (size_t i = n; i < n_; i++) slots()[i].~object();
            for (size_t i = n_; i < n; i++) new (&slots()[i]) object();
            n_ = n;
            return;
        }
        spill();
        heap_->resize(n);
    }
    void push_back(object o) {
        if (!heap_ && n_ < N) { new (&slots()[n_++]) object(std::move(o)); return; }
        if (!heap_) spill();
        heap_->push_back(std::move(o));
    }
    void clear() noexcept {
        if (heap_) { delete heap_; heap_ = nullptr; }
        for (size_t i = 0; i < n_; i++) slots()[i].~object();
        n_ = 0;
    }

private:
    object *slots() { return reinterpret_cast<object *>(buf_); }
    const object *slots() const { return reinterpret_cast<const object *>(buf_); }
    void spill() {
        heap_ = new std::vector<object>();
        heap_->reserve(2 * N);
        for (size_t i = 0; i < n_; i++) heap_->push_back(std::move(slots()[i]));
        for (size_t i = 0; i < n_; i++) slots()[i].~object();
        n_ = 0;
    }
    void move_from(ObjectVec &o) noexcept {
        heap_ = std::exchange(o.heap_, nullptr);
        for (size_t i = 0; i < o.n_; i++) {
            new (&slots()[i]) object(std::move(o.slots()[i]));
            o.slots()[i].~object();
        }
        n_ = std::exchange(o.n_, 0);
    }
    alignas(object) unsigned char buf_[N * sizeof(object)];
    size_t n_ = 0;
    std::vector<object> *heap_ = nullptr;
};

class VELK_API Args {
public:
    ObjectVec v;
    const object &operator[](size_t i) const { return v[i]; }
    object get(size_t i) const { return v[i]; }
    size_t size() const { return v.size(); }
    bool is_none(size_t i) const { return v[i].is_none(); }
};

using SyncImpl = std::function<object(Args &)>;
using AsyncImpl = std::function<Coro(Args)>;

// ---------------------------------------------------------------------------
// Names known at compile time
// ---------------------------------------------------------------------------

namespace detail {
/// The parameter names of a signature, as the compile-time parser sees them:
/// "state, names; python parameter list -> Return".  Offsets into the text.
struct SigNames {
    static constexpr size_t Max = 48;
    size_t pos[Max] = {}, len[Max] = {};
    size_t n = 0;         // state names + parameter names
    size_t n_state = 0;   // names before ';'
    size_t params_at = 0; // where the Python parameter list starts
    const char *error = nullptr;
};
// One item of the list: "/", "*", or [*|**]name[: annotation][= default].
constexpr void sig_item(std::string_view s, size_t a, size_t b, SigNames &r) {
    while (a < b && space_char(s[a])) a++;
    while (b > a && space_char(s[b - 1])) b--;
    if (a == b || (b - a == 1 && (s[a] == '/' || s[a] == '*'))) return;
    while (a < b && s[a] == '*') a++;
    while (a < b && space_char(s[a])) a++;
    size_t e = a;
    if (e < b && ident_start(s[e]))
        while (e < b && ident_char(s[e])) e++;
    if (e == a) { r.error = "a parameter without a name"; return; }
    size_t t = e;
    while (t < b && space_char(s[t])) t++;
    if (t < b && s[t] != ':' && s[t] != '=') { r.error = "unexpected text after a parameter name"; return; }
    if (r.n == SigNames::Max) { r.error = "too many parameters"; return; }
    for (size_t i = 0; i < r.n; i++)
        if (s.substr(r.pos[i], r.len[i]) == s.substr(a, e - a)) { r.error = "a name given twice"; return; }
    r.pos[r.n] = a;
    r.len[r.n] = e - a;
    r.n++;
}
constexpr SigNames parse_sig_names(std::string_view s) {
    SigNames r;
    bool seen_semi = false;
    size_t start = 0, end = s.size();
    Scanner sc(s, Syntax::python);
    for (size_t i = sc.next(); i != Scanner::npos; i = sc.next()) {
        char c = s[i];
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
            end = i;
            break;
        }
        if (c == ',' || c == ';') {
            sig_item(s, start, i, r);
            start = i + 1;
            if (c == ';') {
                if (seen_semi) r.error = "two ';' in a signature";
                seen_semi = true;
                r.n_state = r.n;
                r.params_at = i + 1;
            }
        }
        if (r.error) return r;
    }
    sig_item(s, start, end, r);
    if (!sc.balanced()) r.error = "unbalanced brackets or quotes";
    return r;
}
} // namespace detail

/// The name of a parameter, as a value: `"timeout"_p`.
template <FixedString Name> struct ParamName {};
template <FixedString Name> constexpr ParamName<Name> operator""_p() { return {}; }

/// Bound arguments read by name.  `S` is the function's signature: the
/// Python parameter list (as for `def`), optionally preceded by the names of
/// the function's state objects and a ';' (`fn`/`fn_async`):
///
///     Coro execute(Params<"self, code, *, timeout=30 -> ExecutionResult"> a) {
///         co_return co_await a["self"_p].attr("_run")(a["code"_p], a["timeout"_p]);
///     }
///     c.def_async("execute", execute);          // the signature comes from `a`
///
/// A name not in the signature fails to compile.  The runtime parses the same
/// text when the function is defined and raises if it finds other names.
/// The storage of `Params`: a coroutine's own copy of its arguments (kept in
/// its frame, shown to the garbage collector), or a view of the arguments of
/// a synchronous call (nothing copied or moved).
///
/// A view dies with its call, so `Params` is never copied: handing a sync
/// impl's `a` to a coroutine that takes `Params` by value does not compile
/// (the copy constructor is deleted).  A move, which a coroutine's frame
/// makes of its by-value parameters, takes the arguments of an owning
/// `Params` and takes new references to those of a view, so even
/// `helper(std::move(a))` leaves the coroutine owning what it reads.
class ParamsBase {
public:
    struct View {};
    explicit ParamsBase(Args &&a) noexcept : own_(std::move(a)), p_(&own_) {}
    ParamsBase(View, const Args &a) noexcept : p_(&a) {}
    ParamsBase(const ParamsBase &) = delete;
    ParamsBase(ParamsBase &&o) : own_(take(o)), p_(&own_) {}
    ParamsBase &operator=(const ParamsBase &) = delete;
    ParamsBase &operator=(ParamsBase &&) = delete;
    /// The arguments this object owns (empty for a view).
    Args &owned() noexcept { return own_; }

protected:
    bool owning() const noexcept { return p_ == &own_; }
    static Args take(ParamsBase &o) {
        if (o.owning()) return std::move(o.own_);
        return *o.p_;
    }
    Args own_;
    const Args *p_;
};

template <FixedString S> class Params : public ParamsBase {
public:
    static constexpr detail::SigNames info = detail::parse_sig_names(S.view());
    static_assert(info.error == nullptr, "malformed native signature (see the Params<...> instantiation)");
    static constexpr size_t npos = size_t(-1);

    /// The Python parameter list handed to the runtime (after any ';').
    static constexpr std::string_view signature() { return S.view().substr(info.params_at); }
    static constexpr std::string_view name_at(size_t i) { return S.view().substr(info.pos[i], info.len[i]); }
    template <FixedString Name> static consteval size_t index_of() {
        for (size_t i = 0; i < info.n; i++)
            if (name_at(i) == Name.view()) return i;
        return npos;
    }
    /// The names after the state ones, comma-separated: what the runtime
    /// parser must find.
    static std::string param_names() {
        std::string out;
        for (size_t i = info.n_state; i < info.n; i++) {
            if (i > info.n_state) out += ',';
            out += name_at(i);
        }
        return out;
    }

    using ParamsBase::ParamsBase;

    template <FixedString Name> const object &get() const {
        constexpr size_t i = index_of<Name>();
        static_assert(i != npos, "no parameter of this name in the signature (the name is in the instantiation below)");
        return p_->v[i];
    }
    template <FixedString Name> const object &operator[](ParamName<Name>) const { return get<Name>(); }
    template <FixedString Name> bool is_none(ParamName<Name>) const { return get<Name>().is_none(); }
};

namespace detail {
template <typename T> struct is_params : std::false_type {};
template <FixedString S> struct is_params<Params<S>> : std::true_type {};
template <typename T> struct impl_traits { using params = void; using ret = void; using arg = void; };
template <typename R, typename P> struct impl_traits<R (*)(P)> {
    using params = std::remove_cvref_t<P>;
    using ret = R;
    using arg = P;
};
template <typename C, typename R, typename P> struct impl_traits<R (C::*)(P) const> : impl_traits<R (*)(P)> {};
template <typename C, typename R, typename P> struct impl_traits<R (C::*)(P)> : impl_traits<R (*)(P)> {};
template <typename F, typename = void> struct callable_traits : impl_traits<std::decay_t<F>> {};
template <typename F>
struct callable_traits<F, std::void_t<decltype(&std::decay_t<F>::operator())>>
    : impl_traits<decltype(&std::decay_t<F>::operator())> {};
} // namespace detail

/// An impl that reads its arguments by name: a function or non-capturing
/// lambda taking `Params<"...">` (coroutines by value, sync ones by `&`).
template <typename F>
concept NamedImpl = detail::is_params<typename detail::callable_traits<F>::params>::value;

namespace detail {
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

struct VELK_API FunctionSpec {
    std::string name;
    std::string qualname;   // defaults to name
    std::string signature;  // "self, code, /, *, timeout=30, files=None, **kw"
    std::string doc;
    bool is_async = false;
    /// Objects the function holds and hands to its impl in front of the
    /// call's arguments (Args[0..n-1]); the garbage collector sees them.
    ObjectVec state = {};
    /// The defining translation unit's globals slot (set by the inline
    /// helpers): calls run against the globals the function was made with,
    /// even after a second import of the same extension module.
    PyObject **globals_slot = nullptr;
    /// Set by the named forms (`Params<...>` impls): the parameter names the
    /// compile-time parser found, comma-separated, and the number of state
    /// names.  The definition raises RuntimeError when the runtime parser
    /// finds other names or the state count differs.
    std::string expected_names = {};
    int expected_state = -1;
};

namespace detail {
/// Wrap a named impl as the runtime's positional one and fill the FunctionSpec's
/// signature and expected names.  The wrappers do not capture objects.
template <NamedImpl F> void named_spec(FunctionSpec &spec) {
    using P = typename callable_traits<F>::params;
    spec.signature = std::string(P::signature());
    spec.expected_names = P::param_names();
    spec.expected_state = (int) P::info.n_state;
}
template <NamedImpl F> SyncImpl named_sync(F f) {
    using T = callable_traits<F>;
    using P = typename T::params;
    static_assert(!std::is_same_v<typename T::ret, Coro>, "a coroutine impl goes to def_async / fn_async");
    return [f](Args &a) -> object {
        P p(typename P::View{}, a);
        return object(f(p));
    };
}
template <NamedImpl F> AsyncImpl named_async(F f) {
    using T = callable_traits<F>;
    using P = typename T::params;
    static_assert(std::is_same_v<typename T::ret, Coro>, "an async impl returns Coro");
    static_assert(!std::is_reference_v<typename T::arg>, "a coroutine takes Params by value");
    return [f](Args a) -> Coro { return f(P(std::move(a))); };
}
} // namespace detail

/// Make a native function object.  `sig` is a parameter list in Python
/// syntax: names, "/", "*", "*args", "**kwargs", and defaults written as
/// literals (None, True, False, numbers, '...' strings, (), ...) or as
/// `@dotted.name`, looked up in this module's globals at definition time.
/// Annotations `name: type` take a dotted name looked up the same way
/// (`X | None`, `list[X]`; a quoted name stays a string, a forward reference);
/// a trailing `-> type` is the return annotation (for a coroutine function,
/// the type its coroutine returns, as for `async def`).
VELK_API object make_function(PyObject *globals, FunctionSpec spec, SyncImpl impl);
VELK_API object make_async_function(PyObject *globals, FunctionSpec spec, AsyncImpl impl);

/// The Python type of native function objects.
VELK_API PyTypeObject *function_type();

/// Define module-level functions (bound into this module's globals).
inline object def(const char *name, const char *sig, SyncImpl impl, const char *doc = "") {
    FunctionSpec spec{name, name, sig, doc, false};
    spec.globals_slot = &detail::tu_globals;
    object f = make_function(detail::module_globals(), std::move(spec), std::move(impl));
    set_global(name, f);
    return f;
}
inline object def_async(const char *name, const char *sig, AsyncImpl impl, const char *doc = "") {
    FunctionSpec spec{name, name, sig, doc, true};
    spec.globals_slot = &detail::tu_globals;
    object f = make_async_function(detail::module_globals(), std::move(spec), std::move(impl));
    set_global(name, f);
    return f;
}
/// Unbound helpers (not placed in globals), e.g. for wrappers and callbacks.
///
/// State a callback must keep beyond one call, in a form Python code holds
/// (an SDK callback, a retry operation), goes through a module-level private
/// function bound with functools.partial (`_attempt`, `_output_handler`,
/// `_capture_init`): the partial holds the state where the garbage
/// collector sees it, which a lambda's captures never are.
///
/// The forms with `state` are closures the garbage collector can see: the
/// function object holds the state objects, and the impl (which must not
/// capture objects itself) receives them first: a[0..n-1] are the state,
/// a[n..] the declared parameters.
///     fn_async("call_tool", "**arguments", {self, tool},
///              [](Args a) -> Coro { return call(a[0], a[1], a[2]); });
inline object fn(const char *name, const char *sig, std::initializer_list<object> state, SyncImpl impl,
                 const char *qualname = nullptr) {
    FunctionSpec spec{name, qualname ? qualname : name, sig, "", false};
    for (auto &o : state) spec.state.push_back(o);
    spec.globals_slot = &detail::tu_globals;
    return make_function(detail::module_globals(), std::move(spec), std::move(impl));
}
inline object fn_async(const char *name, const char *sig, std::initializer_list<object> state, AsyncImpl impl,
                       const char *qualname = nullptr) {
    FunctionSpec spec{name, qualname ? qualname : name, sig, "", true};
    for (auto &o : state) spec.state.push_back(o);
    spec.globals_slot = &detail::tu_globals;
    return make_async_function(detail::module_globals(), std::move(spec), std::move(impl));
}
inline object fn(const char *name, const char *sig, SyncImpl impl, const char *qualname = nullptr) {
    FunctionSpec spec{name, qualname ? qualname : name, sig, "", false};
    spec.globals_slot = &detail::tu_globals;
    return make_function(detail::module_globals(), std::move(spec), std::move(impl));
}
inline object fn_async(const char *name, const char *sig, AsyncImpl impl,
                       const char *qualname = nullptr) {
    FunctionSpec spec{name, qualname ? qualname : name, sig, "", true};
    spec.globals_slot = &detail::tu_globals;
    return make_async_function(detail::module_globals(), std::move(spec), std::move(impl));
}

// Named forms: the signature is the impl's `Params<"...">`.
//     def("helper", [](Params<"text, fallback='x'"> &a) -> object { ... });
//     fn_async("call_tool", {self, tool},
//              [](Params<"client, tool; **arguments"> a) -> Coro { ... });
template <NamedImpl F> object def(const char *name, F impl, const char *doc = "") {
    FunctionSpec spec{name, name, "", doc, false};
    detail::named_spec<F>(spec);
    spec.globals_slot = &detail::tu_globals;
    object f = make_function(detail::module_globals(), std::move(spec), detail::named_sync(impl));
    set_global(name, f);
    return f;
}
template <NamedImpl F> object def_async(const char *name, F impl, const char *doc = "") {
    FunctionSpec spec{name, name, "", doc, true};
    detail::named_spec<F>(spec);
    spec.globals_slot = &detail::tu_globals;
    object f = make_async_function(detail::module_globals(), std::move(spec), detail::named_async(impl));
    set_global(name, f);
    return f;
}
template <NamedImpl F>
object fn(const char *name, std::initializer_list<object> state, F impl, const char *qualname = nullptr) {
    FunctionSpec spec{name, qualname ? qualname : name, "", "", false};
    detail::named_spec<F>(spec);
    for (auto &o : state) spec.state.push_back(o);
    spec.globals_slot = &detail::tu_globals;
    return make_function(detail::module_globals(), std::move(spec), detail::named_sync(impl));
}
template <NamedImpl F>
object fn_async(const char *name, std::initializer_list<object> state, F impl, const char *qualname = nullptr) {
    FunctionSpec spec{name, qualname ? qualname : name, "", "", true};
    detail::named_spec<F>(spec);
    for (auto &o : state) spec.state.push_back(o);
    spec.globals_slot = &detail::tu_globals;
    return make_async_function(detail::module_globals(), std::move(spec), detail::named_async(impl));
}
template <NamedImpl F> object fn(const char *name, F impl, const char *qualname = nullptr) {
    return fn(name, {}, impl, qualname);
}
template <NamedImpl F> object fn_async(const char *name, F impl, const char *qualname = nullptr) {
    return fn_async(name, {}, impl, qualname);
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

/// Builds a Python class through its metaclass, exactly as a class statement
/// would (types.prepare_class, the namespace, then metaclass(name, bases, ns)).
///
/// A method that calls the zero-argument `super()` names `__class__` as its
/// state (`Params<"__class__; self, ...">`, any of the named forms below) and
/// calls `super_of(a["__class__"_p], self)`.  As the compiler does for a class
/// statement, the class then has one `__class__` cell for all such methods,
/// placed in the namespace as `__classcell__` for `type.__new__` to fill: each
/// import of a module reaches its own class, and the class, its methods and
/// the module's globals form a cycle the collector frees (a C++ static holding
/// the class would keep the module's first copy alive for ever).
class VELK_API ClassBuilder {
public:
    /// class name(bases..., **kwds)
    ClassBuilder(const char *name, nb::tuple bases, nb::dict kwds, const char *qualname = nullptr)
        : ClassBuilder(detail::module_globals(), name, bases, kwds, qualname) {
        slot_ = &detail::tu_globals;
    }
    /// class name(base)   (qualname "Outer.name" for a nested class)
    ClassBuilder(const char *name, object base, const char *qualname = nullptr)
        : ClassBuilder(detail::module_globals(), name, nb::make_tuple(base), nb::dict(), qualname) {
        slot_ = &detail::tu_globals;
    }
    /// class name:
    explicit ClassBuilder(const char *name)
        : ClassBuilder(detail::module_globals(), name, nb::tuple(), nb::dict(), nullptr) {
        slot_ = &detail::tu_globals;
    }
    ClassBuilder(PyObject *globals, const char *name, nb::tuple bases, nb::dict kwds, const char *qualname);

    ClassBuilder &doc(const char *text);
    /// Plain attribute / constant (enum members are given this way, in order).
    ClassBuilder &attr(const char *name, handle value);
    /// Annotated attribute (pydantic field, annotated constant).  `value` may
    /// be empty for a field without default.
    ClassBuilder &field(const char *name, handle annotation, handle value = handle());
    /// Methods.  Signatures include `self` / `cls`.
    ClassBuilder &def(const char *name, const char *sig, SyncImpl impl, const char *doc = "");
    ClassBuilder &def_async(const char *name, const char *sig, AsyncImpl impl, const char *doc = "");
    ClassBuilder &classmethod(const char *name, const char *sig, SyncImpl impl, const char *doc = "");
    ClassBuilder &classmethod_async(const char *name, const char *sig, AsyncImpl impl,
                                    const char *doc = "");
    ClassBuilder &staticmethod(const char *name, const char *sig, SyncImpl impl, const char *doc = "");
    /// Mark the member just defined (or named) abstract (abc.abstractmethod).
    ClassBuilder &abstract(const char *name);
    /// property(getter[, setter]); getter signature "self".
    ClassBuilder &property(const char *name, SyncImpl getter, SyncImpl setter = nullptr,
                           const char *doc = "");
    /// The same with the getter's signature, "self -> Type" (the property's
    /// type; a setter takes "self, value: Type").
    ClassBuilder &property(const char *name, const char *sig, SyncImpl getter, SyncImpl setter = nullptr,
                           const char *doc = "");
    /// Apply a decorator (a Python callable) to the member `name`.
    ClassBuilder &decorate(const char *name, handle decorator);
    /// Make a native function with this class's qualname prefix (not stored).
    object method(const char *name, const char *sig, SyncImpl impl);
    object method_async(const char *name, const char *sig, AsyncImpl impl);

    /// Named forms: the signature is the impl's `Params<"...">`
    /// (`c.def_async("execute", execute)`).
    template <NamedImpl F> ClassBuilder &def(const char *name, F impl, const char *doc = "") {
        return member(name, doc, false, impl, &ClassBuilder::member_def);
    }
    template <NamedImpl F> ClassBuilder &def_async(const char *name, F impl, const char *doc = "") {
        return member(name, doc, true, impl, &ClassBuilder::member_def);
    }
    template <NamedImpl F> ClassBuilder &classmethod(const char *name, F impl, const char *doc = "") {
        return member(name, doc, false, impl, &ClassBuilder::member_classmethod);
    }
    template <NamedImpl F> ClassBuilder &classmethod_async(const char *name, F impl, const char *doc = "") {
        return member(name, doc, true, impl, &ClassBuilder::member_classmethod);
    }
    template <NamedImpl F> ClassBuilder &staticmethod(const char *name, F impl, const char *doc = "") {
        return member(name, doc, false, impl, &ClassBuilder::member_staticmethod);
    }
    /// property with a named getter ("self -> Type"); the setter, when
    /// given, is named too ("self, value").
    template <NamedImpl G> ClassBuilder &property(const char *name, G getter, const char *doc = "") {
        return property_of(name, named_method(name, doc, false, getter), object(), doc);
    }
    template <NamedImpl G, NamedImpl St>
    ClassBuilder &property(const char *name, G getter, St setter, const char *doc = "") {
        return property_of(name, named_method(name, doc, false, getter), named_method(name, "", false, setter),
                           doc);
    }
    template <NamedImpl F> object method(const char *name, F impl) { return named_method(name, "", false, impl); }
    template <NamedImpl F> object method_async(const char *name, F impl) {
        return named_method(name, "", true, impl);
    }

    nb::dict ns() const { return ns_; }
    /// Create the class and bind it in this module's globals.
    object build(bool bind_global = true);

private:
    std::string name_, qualname_;
    nb::tuple bases_;
    nb::dict kwds_;
    object meta_;
    nb::dict ns_;
    nb::dict annotations_;
    PyObject *globals_;
    PyObject **slot_ = nullptr;
    object cell_; // the `__class__` cell, made for the first method naming it
    FunctionSpec spec(const char *name, const char *sig, const char *doc, bool is_async) const;
    object class_cell();

    // The named forms: make the function, then place it like def /
    // classmethod / staticmethod do.
    template <NamedImpl F> object named_method(const char *name, const char *doc, bool is_async, F impl) {
        using P = typename detail::callable_traits<F>::params;
        static_assert(P::info.n_state == 0 || (P::info.n_state == 1 && P::name_at(0) == "__class__"),
                      "the one state name a method may have is __class__ (the class's cell, for super_of)");
        FunctionSpec s = spec(name, "", doc, is_async);
        detail::named_spec<F>(s);
        if constexpr (P::info.n_state == 1) s.state.push_back(class_cell());
        if (is_async) {
            if constexpr (std::is_same_v<typename detail::callable_traits<F>::ret, Coro>)
                return make_async_function(globals_, std::move(s), detail::named_async(impl));
        } else {
            if constexpr (!std::is_same_v<typename detail::callable_traits<F>::ret, Coro>)
                return make_function(globals_, std::move(s), detail::named_sync(impl));
        }
        throw std::logic_error(is_async ? "an async member needs an impl returning Coro"
                                        : "a sync member needs an impl not returning Coro");
    }
    template <NamedImpl F>
    ClassBuilder &member(const char *name, const char *doc, bool is_async, F impl,
                         ClassBuilder &(ClassBuilder::*place)(const char *, handle)) {
        return (this->*place)(name, named_method(name, doc, is_async, impl));
    }
    ClassBuilder &member_def(const char *name, handle f);
    ClassBuilder &member_classmethod(const char *name, handle f);
    ClassBuilder &member_staticmethod(const char *name, handle f);
    ClassBuilder &property_of(const char *name, handle fget, handle fset, const char *doc);
};

/// `super()` in a method of a class built by ClassBuilder: `cell` is the
/// method's `__class__` state, `obj` its first argument (self or cls).
/// RuntimeError while the class is not made yet, as Python's `super()` says.
VELK_API object super_of(handle cell, handle obj);

/// `enum.Enum`/`enum.StrEnum` subclass with members in order.
inline object make_enum(const char *name, handle enum_base,
                        std::initializer_list<std::pair<const char *, object>> members,
                        const char *doc = nullptr, bool bind_global = true) {
    ClassBuilder b(name, nb::borrow(enum_base));
    if (doc) b.doc(doc);
    for (auto &m : members) b.attr(m.first, m.second);
    return b.build(bind_global);
}

/// A pydantic `model_config` mapping (ClassBuilder::build adds the native
/// function type to its ignored types).
VELK_API object pydantic_config(std::initializer_list<std::pair<const char *, object>> items = {});

/// `Field(default, **extra)` through the module's own `Field` global (pydantic's,
/// imported by the module); an empty `def` leaves the default out.
inline object pydantic_field(handle def, std::initializer_list<std::pair<const char *, object>> extra = {}) {
    nb::dict kw;
    if (def.is_valid()) kw["default"] = def;
    for (auto &e : extra) kw[e.first] = e.second;
    return call_kw(g("Field"), kw);
}

// ---------------------------------------------------------------------------
// Context managers
// ---------------------------------------------------------------------------

/// `with cm as value: body(value)` (synchronous).
VELK_API object with_(handle cm, const std::function<object(object)> &body);

/// `async with cm as value: await body(value)`.
VELK_API Coro async_with(object cm, std::function<Coro(object)> body);

// ---------------------------------------------------------------------------
// Module definition
// ---------------------------------------------------------------------------

namespace detail {
/// Point a module's globals slot at the globals of the module object being
/// initialised (called by VELK_MODULE): a second import of a library makes
/// g() consult the record of GlobalsScope from then on.
VELK_API void bind_module_globals(PyObject **slot, PyObject *dict);
} // namespace detail

/// Prepare the runtime for a module being initialised (called by
/// VELK_MODULE): shares the module's nanobind state with the runtime library.
VELK_API void init_module(nb::module_ &m, nb::detail::nb_internals *internals);

} // namespace velk

template <typename... Ps> struct std::coroutine_traits<velk::Coro, Ps...> {
    using promise_type = velk::detail::TypedPromise<Ps...>;
};

/// Define an extension module.  Inside the body, `m` is the nb::module_ and
/// globals()/g()/def()/ClassBuilder act on it.  Like a Python module, an
/// exception raised while the body runs fails the import unchanged (nanobind's
/// own NB_MODULE would wrap it in a generic ImportError); the rest mirrors
/// NB_MODULE of the nanobind version pinned in pyproject.toml.
#define VELK_MODULE(name, doc_text)                                                       \
    static void velk_module_body_##name(::nanobind::module_ &m);                         \
    static int velk_module_exec_##name(PyObject *mod) {                                  \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, mod);     \
        if (!::nanobind::detail::internals) return -1;                                   \
        try {                                                                            \
            ::nanobind::module_ m = ::nanobind::borrow<::nanobind::module_>(mod);        \
            ::velk::detail::bind_module_globals(&::velk::detail::tu_globals,             \
                                                PyModule_GetDict(mod));                  \
            ::velk::detail::GlobalsScope velk_body_globals(&::velk::detail::tu_globals,   \
                                                           PyModule_GetDict(mod));       \
            ::velk::init_module(m, ::nanobind::detail::internals);                       \
            m.doc() = doc_text;                                                          \
            velk_module_body_##name(m);                                                  \
            return 0;                                                                    \
        } catch (...) {                                                                  \
            ::velk::set_error_from_current_exception();                                  \
        }                                                                                \
        return -1;                                                                       \
    }                                                                                    \
    static PyObject *velk_module_def_##name = nullptr;                                   \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                 \
    extern "C" PyObject *PyInit_##name(void) {                                           \
        ::nanobind::detail::init_singletons();                                           \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                 \
        if (!velk_module_def_##name)                                                     \
            velk_module_def_##name = NB_CALL(module_new)(                                \
                #name, nullptr, (void *) velk_module_exec_##name, NB_ABI_MINOR_TAG);     \
        return velk_module_def_##name;                                                   \
    }                                                                                    \
    static void velk_module_body_##name([[maybe_unused]] ::nanobind::module_ &m)

#include "velk/checked.hpp" // checked reading of Python objects
