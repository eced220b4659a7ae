// velk runtime: what every one of its headers stands on.
//
//   * nanobind as `nb`, `handle` and `object`; VELK_API, the runtime
//     library's exports; FixedString, a string literal as a template
//     argument (`Params<"self, code">`, `istr<"join">()`).
//   * Python's builtins as functions: truthy, call_kw, getattr_or,
//     isinstance_of, type_of, traceback_of, str_of, repr_of.
//   * The few 3.13 C API conveniences Python 3.12 lacks.
//
// All functions here must be called with the GIL held.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/optional.h>

#include <cstddef>
#include <string>
#include <string_view>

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

/// A string literal usable as a template argument: `Params<"self, code">`,
/// `istr<"join">()`.
template <size_t N> struct FixedString {
    char s[N] = {};
    constexpr FixedString(const char (&text)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
    constexpr std::string_view view() const { return std::string_view(s, N - 1); }
};

// ---------------------------------------------------------------------------
// Python's builtins
// ---------------------------------------------------------------------------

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

} // namespace velk
