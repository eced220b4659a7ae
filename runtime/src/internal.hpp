// Runtime-internal helpers shared by its translation units.
#pragma once

#include "velk/rt.hpp"

namespace velk::rt {

// The module slot and globals of the call running in this thread (any
// module's, see globals.cpp); false outside any call.
bool running_globals(PyObject **&slot, PyObject *&dict) noexcept;

// The Python types of native coroutine objects (coro.cpp) and of native
// function objects (function.cpp), made on first use.
PyTypeObject *coroutine_type();
PyTypeObject *function_type();

} // namespace velk::rt
