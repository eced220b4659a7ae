// What every header stands on: calls with keywords, attributes with a
// fallback, isinstance, truth and the text of an object.
#include "velk/base.hpp"
#include "velk/errors.hpp"

namespace velk {

object call_kw(handle f, handle args, handle kwargs) {
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

object getattr_or(handle obj, handle name, handle fallback) {
    PyObject *out = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &out) < 0) throw_error();
    return out ? nb::steal(out) : nb::borrow(fallback);
}

object getattr_or(handle obj, const char *name, handle fallback) {
    PyObject *out = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &out) < 0) throw_error();
    return out ? nb::steal(out) : nb::borrow(fallback);
}

bool isinstance_of(handle obj, handle types) {
    int r = PyObject_IsInstance(obj.ptr(), types.ptr());
    if (r < 0) throw_error();
    return r == 1;
}

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// The UTF-8 text of `s`, a new reference to a str (null: the error set).
static std::string utf8_of(PyObject *s) {
    object text = nb::steal(s);
    if (!text) throw_error();
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!c) throw_error();
    return std::string(c, (size_t) n);
}

std::string str_of(handle o) { return utf8_of(PyObject_Str(o.ptr())); }

std::string repr_of(handle o) { return utf8_of(PyObject_Repr(o.ptr())); }
} // namespace velk
