// velk runtime: VELK_MODULE, the definition of an extension module.
#pragma once

#include "velk/base.hpp"
#include "velk/errors.hpp"
#include "velk/globals.hpp"

namespace velk::detail {
/// The part of VELK_MODULE's module initialisation that is the runtime's:
/// shares the module's nanobind state with the runtime library, points the
/// module's globals `slot` at the module's dict, sets its docstring, then runs
/// `body` as a call of this copy of the module (its g() reads this copy).
VELK_API void init_module(nb::module_ &m, nb::detail::nb_internals *internals, PyObject **slot, const char *doc,
                          void (*body)(nb::module_ &));
} // namespace velk::detail

/// Define an extension module.  Inside the body, `m` is the nb::module_ and
/// globals()/g()/def()/ClassBuilder act on it.  Like a Python module, an
/// exception raised while the body runs fails the import unchanged (nanobind's
/// own NB_MODULE would wrap it in a generic ImportError); the rest mirrors
/// NB_MODULE of the nanobind version pinned in pyproject.toml.
#define VELK_MODULE(name, doc_text)                                                      \
    static void velk_module_body_##name(::nanobind::module_ &m);                         \
    static int velk_module_exec_##name(PyObject *mod) {                                  \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, mod);     \
        if (!::nanobind::detail::internals) return -1;                                   \
        try {                                                                            \
            ::nanobind::module_ m = ::nanobind::borrow<::nanobind::module_>(mod);        \
            ::velk::detail::init_module(m, ::nanobind::detail::internals,                \
                                        &::velk::detail::tu_globals, doc_text,           \
                                        velk_module_body_##name);                        \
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
