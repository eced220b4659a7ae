// velk runtime: the small layer every velk_tools extension module stands on.
// A module includes this header, which includes one header per concern.
//
// It lets a module's C++ read like the Python it replaces:
//
//   * Coro            - C++20 coroutines that Python sees as coroutines
//                       (send/throw/close/__await__/am_send, lazy start).
//                       `co_await` works on any Python awaitable and on
//                       another Coro (driven directly, no Python object).
//                       velk/coro.hpp, with with_/async_with.
//   * functions       - native function objects that behave like Python
//                       functions (descriptor binding, __dict__, __signature__,
//                       functools.wraps, abc.abstractmethod, coroutine marker):
//                       def/fn and their async forms, velk/function.hpp.
//   * ClassBuilder    - real Python classes made by calling the right
//                       metaclass (plain, ABC, Enum/StrEnum, exceptions,
//                       library subclasses, pydantic models), velk/class.hpp.
//   * Params<"sig">   - an impl's signature as its parameter type; arguments
//                       read by name (a["timeout"_p]), checked at compile
//                       time, velk/params.hpp.
//   * g("name")       - module globals looked up at call time, so tests can
//                       monkeypatch a module's imported names; istr<"x">(),
//                       kwnames<...>(), vcall/mcall for interned names,
//                       velk/globals.hpp.
//   * raise/raise_from/warn/import_optional - Python exception semantics,
//                       velk/errors.hpp.
//   * unpack2/items_of/for_each/str_list/text - checked reading of what a
//                       caller hands in, velk/checked.hpp.
//   * VELK_MODULE     - the module's definition, velk/module.hpp.
//
// Underneath: velk/base.hpp (nanobind, `object`, Python's builtins as
// functions) and velk/scan.hpp (the scanner of bracketed text).  Names in
// `velk::detail` are the runtime's own: a module never writes them.
//
// All functions here must be called with the GIL held.
#pragma once

#include "velk/base.hpp"
#include "velk/errors.hpp"
#include "velk/globals.hpp"
#include "velk/params.hpp"
#include "velk/coro.hpp"
#include "velk/function.hpp"
#include "velk/class.hpp"
#include "velk/module.hpp"
#include "velk/checked.hpp"
