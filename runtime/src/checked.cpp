// Checked reading of Python objects (see velk/checked.hpp).
#include "velk/checked.hpp"
#include "velk/errors.hpp"

namespace velk {

// Runs any pending signal handlers and turns the exception one raises, such as KeyboardInterrupt,
// into a C++ throw. for_each calls it before every item, so a long loop over a Python iterable can
// still be interrupted.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_error();
}

namespace {

// The next item of `it`, or an invalid object when it is exhausted.
object next_of(handle it) {
    // PyIter_Next returns null both when the iterator is exhausted and when it fails, and only
    // PyErr_Occurred tells the two apart. On exhaustion the stolen null gives an invalid object,
    // which callers test with is_valid.
    PyObject *item = PyIter_Next(it.ptr());
    if (!item && PyErr_Occurred()) throw_error();
    return nb::steal(item);
}

object iter_of(handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Python's wording for `a, b = 5`.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(value.ptr())) {
            object cause = nb::steal(PyErr_GetRaisedException());
            object msg = text({"cannot unpack non-iterable ", nb::handle((PyObject *) Py_TYPE(value.ptr())).attr("__name__"),
                               " object"});
            object err = nb::steal(PyObject_CallOneArg(PyExc_TypeError, msg.ptr()));
            if (!err) throw_error();
            // PyException_SetContext and PyErr_SetRaisedException both steal their argument, hence
            // the release calls.
            PyException_SetContext(err.ptr(), cause.release().ptr());
            PyErr_SetRaisedException(err.release().ptr());
        }
        throw_error();
    }
    return nb::steal(it);
}

// Raises ValueError with `msg` and never returns.
[[noreturn]] void value_error(object msg) {
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw_error();
}

} // namespace

// Follows Python's rules for `a, b, ... = value`. With n=2, a 3-tuple gives "too many values to
// unpack (expected 2)" and a 1-list gives "not enough values to unpack (expected 2, got 1)".
// Subclasses of tuple and list fail the exact checks and take the iterator path.
std::vector<object> unpack_n(handle value, size_t n) {
    std::vector<object> out;
    out.reserve(n);
    // Exact tuples and lists: their size is known up front, as in Python.
    if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(value.ptr());
        if ((size_t) size != n) {
            if ((size_t) size < n)
                value_error(text({"not enough values to unpack (expected ", std::to_string(n), ", got ",
                                  std::to_string(size), ")"}));
            value_error(text({"too many values to unpack (expected ", std::to_string(n), ")"}));
        }
        for (size_t i = 0; i < n; i++) out.push_back(nb::borrow(PySequence_Fast_GET_ITEM(value.ptr(), i)));
        return out;
    }
    // At most n+1 items are read from the iterator, so an endless iterator still ends with the
    // "too many" error.
    object it = iter_of(value);
    while (out.size() < n) {
        object item = next_of(it);
        if (!item.is_valid())
            value_error(text({"not enough values to unpack (expected ", std::to_string(n), ", got ",
                              std::to_string(out.size()), ")"}));
        out.push_back(std::move(item));
    }
    if (next_of(it).is_valid())
        value_error(text({"too many values to unpack (expected ", std::to_string(n), ")"}));
    return out;
}

std::pair<object, object> unpack2(handle value) {
    std::vector<object> kv = unpack_n(value, 2);
    return {std::move(kv[0]), std::move(kv[1])};
}

std::vector<std::pair<object, object>> items_of(handle mapping) {
    std::vector<std::pair<object, object>> out;
    for_items(mapping, [&](object k, object v) { out.emplace_back(std::move(k), std::move(v)); });
    return out;
}

void for_items(handle mapping, const std::function<void(object, object)> &body) {
    // Works with any object that has an items() method. Each item must unpack into exactly two
    // values, or the unpacking errors above are raised.
    object items = nb::steal(PyObject_CallMethod(mapping.ptr(), "items", nullptr));
    if (!items) throw_error();
    for_each(items, [&](object item) {
        auto kv = unpack2(item);
        body(std::move(kv.first), std::move(kv.second));
    });
}

nb::dict dict_of_items(handle mapping) {
    nb::dict out;
    for_items(mapping, [&](object k, object v) {
        // When a key repeats, the later pair overwrites the earlier one, as dict assignment does.
        if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw_error();
    });
    return out;
}

// If `body` throws, the exception propagates out of the loop, and the iterator is released with
// `it`.
void for_each(handle iterable, const std::function<void(object)> &body) {
    object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it) throw_error();
    for (;;) {
        check_signals();
        object item = next_of(it);
        if (!item.is_valid()) return;
        body(std::move(item));
    }
}

std::vector<object> list_of(handle iterable) {
    std::vector<object> out;
    for_each(iterable, [&](object item) { out.push_back(std::move(item)); });
    return out;
}

nb::tuple tuple_of(handle value) {
    // An exact tuple is returned as it is, with no copy. Anything else, tuple subclasses included,
    // is copied into a new tuple.
    if (PyTuple_CheckExact(value.ptr())) return nb::borrow<nb::tuple>(value);
    PyObject *t = PySequence_Tuple(value.ptr());
    if (!t) throw_error();
    return nb::steal<nb::tuple>(t);
}

// `what` names the value in the error. For what="name" and the value 5, the message is "name must
// be str, not int: 5".
nb::str exact_str(handle value, const char *what) {
    PyObject *v = value.ptr();
    if (PyUnicode_CheckExact(v)) return nb::borrow<nb::str>(value);
    if (PyUnicode_Check(v)) {
        // A plain copy of the characters (str.__str__ does not consult the
        // subclass's own __str__ or __repr__).
        PyObject *copy = PyUnicode_Substring(v, 0, PyUnicode_GET_LENGTH(v));
        if (!copy) throw_error();
        // If the substring is still not an exact str, the characters are copied again from the raw
        // buffer, keeping their original kind.
        if (!PyUnicode_CheckExact(copy)) {
            Py_DECREF(copy);
            copy = PyUnicode_FromKindAndData(PyUnicode_KIND(v), PyUnicode_DATA(v), PyUnicode_GET_LENGTH(v));
            if (!copy) throw_error();
        }
        return nb::steal<nb::str>(copy);
    }
    object type_name = nb::handle((PyObject *) Py_TYPE(v)).attr("__qualname__");
    nb::str msg = text({what, " must be str, not ", type_name, ": ", repr_text(value)});
    PyErr_SetObject(PyExc_TypeError, msg.ptr());
    throw_error();
}

// Each item must be a str or a str subclass, and each is stored as an exact str. The first item of
// any other type raises TypeError.
nb::list str_list(handle iterable, const char *what) {
    nb::list out;
    for_each(iterable, [&](object item) { out.append(exact_str(item, what)); });
    return out;
}

nb::str str_text(handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s) throw_error();
    return nb::steal<nb::str>(s);
}

nb::str repr_text(handle value) {
    PyObject *s = PyObject_Repr(value.ptr());
    if (!s) throw_error();
    return nb::steal<nb::str>(s);
}

// A null pointer becomes empty text.
TextPart::TextPart(const char *utf8) : TextPart(std::string_view(utf8 ? utf8 : "")) {}

TextPart::TextPart(std::string_view utf8) {
    // Text of the program itself; bytes that are not UTF-8 are kept as
    // surrogate escapes rather than failing the message.
    PyObject *s = PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t) utf8.size(), "surrogateescape");
    if (!s) throw_error();
    value = nb::steal(s);
}

// A handle part contributes its str() text, so text({"got ", 3}) gives "got 3".
TextPart::TextPart(handle v) : value(str_text(v)) {}

nb::str text(std::initializer_list<TextPart> parts) {
    // Every part is already a str, so joining them with "" needs no conversion. PyList_SET_ITEM
    // steals its reference, so each part is given a new one.
    PyObject *list = PyList_New((Py_ssize_t) parts.size());
    if (!list) throw_error();
    // `hold` owns the list, so it is freed if a later step throws.
    object hold = nb::steal(list);
    Py_ssize_t i = 0;
    for (const TextPart &p : parts) PyList_SET_ITEM(list, i++, Py_NewRef(p.value.ptr()));
    object empty = nb::steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty) throw_error();
    PyObject *r = PyUnicode_Join(empty.ptr(), list);
    if (!r) throw_error();
    return nb::steal<nb::str>(r);
}

} // namespace velk
