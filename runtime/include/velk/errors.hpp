// velk runtime: Python's exception semantics, warnings and imports.
//
//   * raise / raise_in / raise_from - `raise`, with Python's chaining and a
//                       traceback entry naming the C++ file, line and function.
//   * capture_exception / except_exception / rethrow - `except` in C++.
//   * warn, import_optional, optional_imports.
//
// All functions here must be called with the GIL held.
//
// C++20 forbids `co_await` inside a catch handler.  To run asynchronous
// clean-up for an exception, capture it first and await afterwards:
//
//     nb::object err;
//     try { ... } catch (...) { err = capture_exception(); }
//     if (err) { co_await cleanup(); rethrow(err); }
#pragma once

#include "velk/base.hpp"

#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>

namespace velk {

using Loc = std::source_location;

/// Throw the Python error that is currently set (as nb::python_error).
[[noreturn]] VELK_API void throw_error();

/// `raise exc`.  `exc` is an exception instance or class.  A traceback entry
/// naming the C++ file and line is added.
[[noreturn]] VELK_API void raise(handle exc, Loc loc = Loc::current());

/// `raise exc` inside `except ... as context:` (implicit chaining).
[[noreturn]] VELK_API void raise_in(handle exc, handle context, Loc loc = Loc::current());

/// `raise exc from cause` (cause may be None for `from None`).  `context`
/// defaults to the cause, as Python sets it inside the handler.
[[noreturn]] VELK_API void raise_from(handle exc, handle cause, handle context = handle(),
                                      Loc loc = Loc::current());

/// Shorthand for raising a built-in error type with a message.
[[noreturn]] VELK_API void raise_type(PyObject *type, const std::string &msg,
                                      Loc loc = Loc::current());

/// Inside `catch (...)`: the exception being handled as a Python object.  C++
/// exceptions are translated (std::invalid_argument -> ValueError, ...).
/// The exception being handled is left intact: `throw;` after capturing
/// still re-raises it.
VELK_API object capture_exception();

/// `except Exception as err:` inside any C++ catch handler: the exception
/// being handled as a Python object when it belongs to the `Exception`
/// family; anything else (CancelledError, KeyboardInterrupt, SystemExit,
/// GeneratorExit) is re-thrown unchanged from here.
///     object err;
///     try { co_await op(); } catch (...) { err = except_exception(); }
VELK_API object except_exception();

/// Python's implicit chaining for an exception raised while `context` is
/// handled: `exc.__context__ = context` unless exc already has a context or
/// is `context` itself.
VELK_API void chain_context(handle exc, handle context);

/// Re-raise a captured exception object unchanged (same object, traceback).
[[noreturn]] VELK_API void rethrow(handle exc);

/// True when `exc` (an instance) belongs to the `Exception` family; false for
/// CancelledError, KeyboardInterrupt, SystemExit and GeneratorExit.
VELK_API bool is_exception(handle exc);

/// isinstance(exc, types) for an exception instance.
VELK_API bool matches(handle exc, handle types);

/// The exception object held by a python_error (borrowed as an owned ref).
inline object exc_of(const nb::python_error &e) { return nb::borrow(e.value()); }

/// warnings.warn(msg, category, stacklevel).  stacklevel 1 points at the
/// Python line that called into C++.  Fails (throws) under an "error" filter.
VELK_API void warn(handle category, const std::string &msg, int stacklevel = 1);

/// Import `module`; when it (or a package it lives in) is not installed,
/// raise ImportError with an install hint naming the package extra
/// (`pip install 'velk-tools[<extra>]'`), chained.  Any other failure of its
/// import (its own RuntimeError, a missing dependency of it) is raised
/// unchanged: the hint would name the wrong fault.
VELK_API object import_optional(const char *module, const char *extra);

/// The imports of an optional SDK, run by `body` (`from_import(...)`, ...):
/// when one of `packages` (or a package it lives in) is not installed, raise
/// `ImportError(message)` chained to the import's error; any other failure
/// goes up unchanged, as for `import_optional`.
///     optional_imports({"e2b"}, "The 'e2b' package is required ...", [] {
///         from_import("e2b", {"Template"});
///     });
VELK_API void optional_imports(std::initializer_list<const char *> packages, const char *message,
                               const std::function<void()> &body);

/// Set the Python error indicator from the C++ exception being handled.
/// For use at C boundaries inside catch (...).
VELK_API void set_error_from_current_exception() noexcept;

namespace detail {
/// The name a traceback entry shows for a C++ function, from the text
/// std::source_location::function_name() gives: the plain name of the
/// innermost named function ("bad_sandbox_timeout").
VELK_API std::string traceback_name(const char *pretty);
} // namespace detail

} // namespace velk
