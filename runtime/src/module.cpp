// Module set-up: the runtime's part of VELK_MODULE.
#include "velk/rt.hpp"
#include "internal.hpp"

namespace velk {

void detail::init_module(nb::module_ &m, nb::detail::nb_internals *internals, PyObject **slot, const char *doc,
                         void (*body)(nb::module_ &)) {
    PyObject *dict = PyModule_GetDict(m.ptr());
    bind_module_globals(slot, dict);
    // The body's g(), import() and set_global() reach this copy's globals,
    // whatever other copy a call it makes runs meanwhile.
    GlobalsScope scope(slot, dict);
    if (!scope) throw nb::python_error();
    if (!nb::detail::internals) nb::detail::internals = internals;
    rt::coroutine_type();
    rt::function_type();
    m.doc() = doc;
    body(m);
}

} // namespace velk
