// velk runtime: checked reading of Python objects.
//
// The safe forms every module uses to read what a caller handed in, so that
// no input can reach an unchecked C API call:
//
//   * unpack2 / unpack_n - `a, b = item` with Python's unpacking rules (any
//                          iterable of the right length; ValueError otherwise).
//   * items_of / for_items / dict_of_items
//                        - `for k, v in mapping.items()`: the mapping's own
//                          `items()`, each item unpacked as above.
//   * for_each / list_of - iteration that stays interruptible (Ctrl-C).
//   * str_list           - a list of exact `str` copied from an iterable; a
//                          non-`str` entry is a TypeError naming it.
//   * text / str_text / repr_text
//                        - messages built as Python strings (surrogates and
//                          NUL characters kept), never through C strings.
//   * check_signals      - run pending signal handlers in a long native loop.
//   * sat_add            - size arithmetic that saturates instead of wrapping.
//
// All functions here must be called with the GIL held.
#pragma once

#include "velk/base.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

/// Run pending signal handlers (a KeyboardInterrupt raised by them is thrown).
VELK_API void check_signals();

/// `a, b = value`: any iterable of exactly two items.  Raises Python's own
/// TypeError / ValueError ("not enough values to unpack ...").
VELK_API std::pair<object, object> unpack2(handle value);

/// `a, b, ... = value` for `n` targets.
VELK_API std::vector<object> unpack_n(handle value, size_t n);

/// `[(k, v) for k, v in mapping.items()]`: the mapping's own `items()` (dicts,
/// dict subclasses, UserDict, any object with `items`), each item unpacked.
VELK_API std::vector<std::pair<object, object>> items_of(handle mapping);

/// `for k, v in mapping.items(): body(k, v)`.
VELK_API void for_items(handle mapping, const std::function<void(object, object)> &body);

/// `{k: v for k, v in mapping.items()}` (a new exact dict).
VELK_API nb::dict dict_of_items(handle mapping);

/// `for item in iterable: body(item)`, interruptible.
VELK_API void for_each(handle iterable, const std::function<void(object)> &body);

/// `list(iterable)` as a vector, interruptible.
VELK_API std::vector<object> list_of(handle iterable);

/// `tuple(value)`: an exact tuple (a tuple subclass or any iterable is copied).
VELK_API nb::tuple tuple_of(handle value);

/// An exact `str` with the value of `value`, which must be a `str` (a subclass
/// is copied to a plain `str`, so its own methods never run).  Otherwise a
/// TypeError: "<what> must be str, not <type>: <repr>".
VELK_API nb::str exact_str(handle value, const char *what);

/// `[exact_str(v) for v in iterable]`, read once and interruptible.
VELK_API nb::list str_list(handle iterable, const char *what);

/// `str(value)` and `repr(value)` as Python strings.
VELK_API nb::str str_text(handle value);
VELK_API nb::str repr_text(handle value);

/// One part of a message: UTF-8 text of the program itself, or a Python
/// object rendered with `str()`.
class VELK_API TextPart {
public:
    TextPart(const char *utf8);
    TextPart(std::string_view utf8);
    TextPart(const std::string &utf8) : TextPart(std::string_view(utf8)) {}
    TextPart(handle value);
    template <typename P>
    TextPart(const nb::detail::accessor<P> &value) : TextPart(handle(object(value))) {}
    object value;
};

/// The concatenation of `parts` as a Python `str`:
/// `text({"Server ", server, " not found."})`.
VELK_API nb::str text(std::initializer_list<TextPart> parts);

/// `a + b` for non-negative sizes, saturating at PY_SSIZE_T_MAX.
inline Py_ssize_t sat_add(Py_ssize_t a, Py_ssize_t b) {
    return a > PY_SSIZE_T_MAX - b ? PY_SSIZE_T_MAX : a + b;
}

} // namespace velk
