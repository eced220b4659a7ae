// Runtime-internal helpers shared by its translation units.
#pragma once

#include "velk/rt.hpp"

namespace velk::rt {

// Set once an extension module's library is initialised a second time (a
// second import of the same module): only then do calls and steps record
// the globals they run against (a single import pays a load and a branch).
extern bool multi_import;

// Called when a module is imported a second time: sets multi_import (once
// per process) and gives every live frame that notes a slot but no globals
// (made while each module had one copy) the globals its slot holds, those
// of the copy that made it.
void start_multi_import() noexcept;

// The innermost globals entry of the calling thread (see GlobalsScope).
detail::GlobalsEntry *&thread_globals() noexcept;

// Two imports of one extension module share its library, hence the one
// `detail::tu_globals` slot, which holds the globals of the latest import.
// Each call of a native function, and each step of the frame it returned,
// pushes an entry (slot, the globals the function was made with) on the
// calling thread's own list for as long as it runs; g() in that module's
// code reads the innermost entry of its slot, else the slot.  The list is
// per thread, so what other threads run (and in which order they return)
// never changes what a call reads.  With a single import nothing is pushed.
struct GlobalsScope {
    detail::GlobalsEntry entry;
    bool pushed = false;
    GlobalsScope(PyObject **slot, PyObject *dict) noexcept {
        if (!multi_import) [[likely]]
            return;
        if (!slot || !dict) return;
        pushed = true;
        detail::GlobalsEntry *&top = thread_globals();
        entry = {slot, dict, top};
        top = &entry;
    }
    ~GlobalsScope() {
        if (pushed) thread_globals() = entry.prev;
    }
    GlobalsScope(const GlobalsScope &) = delete;
    GlobalsScope &operator=(const GlobalsScope &) = delete;
};

} // namespace velk::rt
