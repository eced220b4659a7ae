// The `__class__` cell of a class built with ClassBuilder, for methods that
// call the zero-argument `super()`.
//
// A class statement gives the methods that use `super()` a cell that
// `type.__new__` fills with the new class (the namespace's `__classcell__`).
// Native methods do the same: the cell goes into the namespace and is handed
// to those methods as function state, so each import of a module reaches its
// own class, and the class, its methods and the module's globals form a cycle
// the garbage collector frees once nothing else holds them (a C++ static
// holding the class would keep the module's first copy alive for ever).
//
//     ClassBuilder c("Thing", g("Base"));
//     object cell = class_cell(c);
//     def_with_cell(c, cell, "__init__", [](Params<"__class__; self, x"> &a) -> object {
//         super_of(a["__class__"_p], a["self"_p]).attr("__init__")();
//         ...
//     }, "doc");
//     c.build();
#pragma once

#include "rt.hpp"

#include <string>
#include <type_traits>

namespace velk {

/// A new empty cell, placed in the class namespace as `__classcell__`.
inline object class_cell(ClassBuilder &c) {
    PyObject *cell = PyCell_New(nullptr);
    if (!cell) throw_error();
    object held = nb::steal(cell);
    c.attr("__classcell__", held);
    return held;
}

/// The class in `cell`; RuntimeError while the class is not made yet, as
/// Python's `super()` says.
inline object class_in(handle cell) {
    if (!PyCell_Check(cell.ptr())) raise_type(PyExc_TypeError, "__class__ is not a cell");
    PyObject *cls = PyCell_Get(cell.ptr());
    if (!cls) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw_error();
    }
    return nb::steal(cls);
}

/// `super()` inside a method of the class in `cell`, `obj` being its first
/// argument (self or cls).
inline object super_of(handle cell, handle obj) {
    object cls = class_in(cell);
    PyObject *s = PyObject_CallFunctionObjArgs((PyObject *) &PySuper_Type, cls.ptr(), obj.ptr(), nullptr);
    if (!s) throw_error();
    return nb::steal(s);
}

/// A method of the class being built whose first state object is the cell
/// (`Params<"__class__; self, ...">`), with the class's qualname prefix.
template <NamedImpl F>
object method_with_cell(ClassBuilder &c, handle cell, const char *name, F impl, const char *doc = "") {
    std::string qualname = c.qualname() + "." + name;
    object f;
    if constexpr (std::is_same_v<typename detail::callable_traits<F>::ret, Coro>)
        f = fn_async(name, {nb::borrow(cell)}, impl, qualname.c_str());
    else
        f = fn(name, {nb::borrow(cell)}, impl, qualname.c_str());
    if (*doc) f.attr("__doc__") = nb::str(doc);
    return f;
}

/// `c.def(name, impl, doc)` for a method that reads the cell.
template <NamedImpl F>
ClassBuilder &def_with_cell(ClassBuilder &c, handle cell, const char *name, F impl, const char *doc = "") {
    return c.attr(name, method_with_cell(c, cell, name, impl, doc));
}

/// `c.classmethod(name, impl, doc)` for a method that reads the cell.
template <NamedImpl F>
ClassBuilder &classmethod_with_cell(ClassBuilder &c, handle cell, const char *name, F impl, const char *doc = "") {
    object f = method_with_cell(c, cell, name, impl, doc);
    PyObject *m = PyClassMethod_New(f.ptr());
    if (!m) throw_error();
    return c.attr(name, nb::steal(m));
}

} // namespace velk
