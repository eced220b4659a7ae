// velk runtime: module globals, looked up at call time.
//
//   * g("name")        - a global of this module (then a builtin), looked up
//                        now, so tests can monkeypatch a module's imported names.
//   * istr<"x">(), kwnames<"a", "b">() - interned names and keyword tuples,
//                        made once; vcall / mcall call with them.
//   * globals(), import, from_import, set_global - the module body's
//                        `import` and assignments.
//
// Each copy of a module (a second import makes one) reads its own globals:
// see src/globals.cpp.
//
// All functions here must be called with the GIL held.
#pragma once

#include "velk/base.hpp"
#include "velk/errors.hpp"

#include <initializer_list>

namespace velk {

namespace detail {
/// Lookup of `name` in the globals `dict`, then builtins; NameError if absent.
/// The key is an interned str made once per name text (cached by the
/// address of the text and checked against its content), so a literal costs
/// no string per call.
VELK_API object lookup_global(PyObject *dict, const char *name);
/// The same with the key given (a str).
VELK_API object lookup_global(PyObject *dict, handle key);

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

/// The number of names g()'s key cache holds (for the runtime's tests).
VELK_API size_t key_cache_size() noexcept;

namespace {
/// This module's globals as the calling code sees them.
inline PyObject *module_globals() noexcept { return globals_for(&tu_globals); }
} // namespace

/// Point a module's globals slot at the globals of the module object being
/// initialised (called by VELK_MODULE through init_module): a second import
/// of a library makes g() consult the record of each call's copy from then on.
VELK_API void bind_module_globals(PyObject **slot, PyObject *dict);

/// `import a.b.c` into `globals` (see import()).
VELK_API object import_into(PyObject *globals, const char *module, const char *as = nullptr);
/// `from module import name [as alias]` into `globals` (see from_import()).
VELK_API void from_import_into(PyObject *globals, const char *module,
                               std::initializer_list<const char *> names);
} // namespace detail

/// A name of this module's globals, looked up now (call time).
inline object g(const char *name) { return detail::lookup_global(detail::module_globals(), name); }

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
inline object import(const char *module, const char *as = nullptr) {
    return detail::import_into(detail::module_globals(), module, as);
}
/// `from module import name [as alias]` for each name.
inline void from_import(const char *module, std::initializer_list<const char *> names) {
    detail::from_import_into(detail::module_globals(), module, names);
}
/// Bind a global of this module.
inline void set_global(const char *name, handle value) {
    if (PyDict_SetItemString(detail::module_globals(), name, value.ptr()) < 0) throw_error();
}

} // namespace velk
