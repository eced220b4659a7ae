// Runtime-internal helpers shared by its translation units.
#pragma once

#include "velk/rt.hpp"

namespace velk::rt {

// The module slot and globals of the call running in this thread (any
// module's, see globals.cpp); false outside any call.
bool running_globals(PyObject **&slot, PyObject *&dict) noexcept;

} // namespace velk::rt
