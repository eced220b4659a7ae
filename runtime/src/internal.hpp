// Runtime-internal state shared by its translation units.
#pragma once

#include "velk/rt.hpp"

namespace velk::rt {

// The module globals of the native code running now: `slot` is the
// `detail::tu_globals` of the module's translation unit (one per loaded
// library), `dict` the globals of the copy of the module being run. Two
// imports of one extension module share the library, so each call of a
// native function, and each step of a frame, points the slot at its own
// module's globals for as long as it runs.
struct CurrentGlobals {
    PyObject **slot = nullptr;
    PyObject *dict = nullptr;
};
extern CurrentGlobals current_globals;

struct GlobalsScope {
    CurrentGlobals saved;
    PyObject *saved_value = nullptr;
    bool active;
    GlobalsScope(PyObject **slot, PyObject *dict) noexcept : active(slot && dict) {
        if (!active) return;
        saved = current_globals;
        saved_value = *slot;
        *slot = dict;
        current_globals = {slot, dict};
    }
    ~GlobalsScope() {
        if (!active) return;
        *current_globals.slot = saved_value;
        current_globals = saved;
    }
};

} // namespace velk::rt
