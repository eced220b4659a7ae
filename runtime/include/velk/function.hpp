// velk runtime: native functions that behave like Python functions
// (descriptor binding, __dict__, __signature__, functools.wraps,
// abc.abstractmethod, the coroutine marker).
//
//   * def / def_async - a module-level function, bound in the globals.
//   * fn / fn_async   - an unbound one (a callback, a wrapper), optionally
//                       holding state objects the garbage collector sees.
//
// The signature is the impl's `Params<"...">` (named forms) or a text with
// an `Args` impl (positional forms).  All functions here must be called with
// the GIL held.
#pragma once

#include "velk/base.hpp"
#include "velk/coro.hpp"
#include "velk/globals.hpp"
#include "velk/params.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velk {

using SyncImpl = std::function<object(Args &)>;
// Called with an rvalue: the arguments move straight into the impl (whose
// coroutine takes `Args` by value), with no copy between.
using AsyncImpl = std::function<Coro(Args &&)>;

namespace detail {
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
    return [f](Args &&a) -> Coro { return f(P(std::move(a))); };
}

/// Make a native function object.  `sig` is a parameter list in Python
/// syntax: names, "/", "*", "*args", "**kwargs", and defaults written as
/// literals (None, True, False, numbers, '...' strings, (), ...) or as
/// `@dotted.name`, looked up in this module's globals at definition time.
/// Annotations `name: type` take a dotted name looked up the same way
/// (`X | None`, `list[X]`; a quoted name stays a string, a forward reference);
/// a trailing `-> type` is the return annotation (for a coroutine function,
/// the type its coroutine returns, as for `async def`).  What Python's `def`
/// would refuse, or a native signature does not support, raises ValueError
/// (see runtime/README.md, "The signature text").
VELK_API object make_function(PyObject *globals, FunctionSpec spec, SyncImpl impl);
VELK_API object make_async_function(PyObject *globals, FunctionSpec spec, AsyncImpl impl);
} // namespace detail

namespace detail {
namespace {
/// The FunctionSpec of a function this module's code makes: its calls run against
/// the globals of the copy of the module that made it, even after a second
/// import.
inline FunctionSpec module_spec(const char *name, const char *qualname, std::string_view sig, const char *doc,
                                bool is_async, std::initializer_list<object> state = {}) {
    FunctionSpec spec{name, qualname ? qualname : name, std::string(sig), doc, is_async};
    for (auto &o : state) spec.state.push_back(o);
    spec.globals_slot = &tu_globals;
    return spec;
}
/// The function of a named impl: its signature comes from the impl's
/// `Params`, and the impl is wrapped as the runtime's positional one.
template <bool Async, NamedImpl F> object make_named(FunctionSpec spec, F impl) {
    named_spec<F>(spec);
    if constexpr (Async) return make_async_function(module_globals(), std::move(spec), named_async(impl));
    else return make_function(module_globals(), std::move(spec), named_sync(impl));
}
} // namespace
} // namespace detail

/// Define module-level functions (bound into this module's globals).
inline object def(const char *name, std::string_view sig, SyncImpl impl, const char *doc = "") {
    object f = detail::make_function(detail::module_globals(), detail::module_spec(name, name, sig, doc, false),
                                     std::move(impl));
    set_global(name, f);
    return f;
}
inline object def_async(const char *name, std::string_view sig, AsyncImpl impl, const char *doc = "") {
    object f = detail::make_async_function(detail::module_globals(), detail::module_spec(name, name, sig, doc, true),
                                           std::move(impl));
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
inline object fn(const char *name, std::string_view sig, std::initializer_list<object> state, SyncImpl impl,
                 const char *qualname = nullptr) {
    return detail::make_function(detail::module_globals(), detail::module_spec(name, qualname, sig, "", false, state),
                                 std::move(impl));
}
inline object fn_async(const char *name, std::string_view sig, std::initializer_list<object> state, AsyncImpl impl,
                       const char *qualname = nullptr) {
    return detail::make_async_function(detail::module_globals(),
                                       detail::module_spec(name, qualname, sig, "", true, state), std::move(impl));
}
inline object fn(const char *name, std::string_view sig, SyncImpl impl, const char *qualname = nullptr) {
    return fn(name, sig, {}, std::move(impl), qualname);
}
inline object fn_async(const char *name, std::string_view sig, AsyncImpl impl, const char *qualname = nullptr) {
    return fn_async(name, sig, {}, std::move(impl), qualname);
}

// Named forms: the signature is the impl's `Params<"...">`.
//     def("helper", [](Params<"text, fallback='x'"> &a) -> object { ... });
//     fn_async("call_tool", {self, tool},
//              [](Params<"client, tool; **arguments"> a) -> Coro { ... });
template <NamedImpl F> object def(const char *name, F impl, const char *doc = "") {
    object f = detail::make_named<false>(detail::module_spec(name, name, "", doc, false), impl);
    set_global(name, f);
    return f;
}
template <NamedImpl F> object def_async(const char *name, F impl, const char *doc = "") {
    object f = detail::make_named<true>(detail::module_spec(name, name, "", doc, true), impl);
    set_global(name, f);
    return f;
}
template <NamedImpl F>
object fn(const char *name, std::initializer_list<object> state, F impl, const char *qualname = nullptr) {
    return detail::make_named<false>(detail::module_spec(name, qualname, "", "", false, state), impl);
}
template <NamedImpl F>
object fn_async(const char *name, std::initializer_list<object> state, F impl, const char *qualname = nullptr) {
    return detail::make_named<true>(detail::module_spec(name, qualname, "", "", true, state), impl);
}
template <NamedImpl F> object fn(const char *name, F impl, const char *qualname = nullptr) {
    return fn(name, {}, impl, qualname);
}
template <NamedImpl F> object fn_async(const char *name, F impl, const char *qualname = nullptr) {
    return fn_async(name, {}, impl, qualname);
}

} // namespace velk
