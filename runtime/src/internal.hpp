// Runtime-internal helpers shared by its translation units.
#pragma once

#include "velk/rt.hpp"

namespace velk::rt {

// Set once an extension module's library is initialised a second time (a
// second import of the same module): only then do calls and steps switch
// the globals slot (a single import pays nothing).
extern bool multi_import;

// Two imports of one extension module share its library, hence the one
// `detail::tu_globals` slot that g() reads. Each call of a native function,
// and each step of the frame it returned, points the slot at the globals the
// function was made with for as long as it runs, and restores it after.
// With a single import the slot already holds them: a compare, no store.
struct GlobalsScope {
    PyObject **slot;
    PyObject *saved;
    GlobalsScope(PyObject **s, PyObject *dict) noexcept
        : slot(multi_import && s && dict && *s != dict ? s : nullptr) {
        if (!slot) return;
        saved = *slot;
        *slot = dict;
    }
    ~GlobalsScope() {
        if (slot) *slot = saved;
    }
};

} // namespace velk::rt
