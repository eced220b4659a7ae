// Class building through metaclasses.
#include "velk/rt.hpp"
#include "internal.hpp"

namespace velk {

namespace {

// Returns the `__name__` in the module's globals, or "velk_tools" when there are no globals or no
// such key. PyDict_GetItemString returns a borrowed reference.
std::string module_name(PyObject *globals) {
    PyObject *n = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;
    return n ? str_of(n) : std::string("velk_tools");
}

} // namespace

// Does what a class statement does before its body runs. resolve_bases applies `__mro_entries__`.
// prepare_class picks the metaclass, calls its `__prepare__` and returns the keywords with
// "metaclass" taken out. These results replace the bases and keywords passed in.
ClassBuilder::ClassBuilder(PyObject **slot, const char *name, nb::tuple bases, nb::dict kwds, const char *qualname)
    : name_(name), qualname_(qualname ? qualname : name), bases_(bases), kwds_(kwds),
      globals_(detail::globals_for(slot)), slot_(slot) {
    object types = nb::module_::import_("types");
    nb::tuple resolved = nb::borrow<nb::tuple>(types.attr("resolve_bases")(bases_));
    nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name, resolved, kwds_));
    bases_ = resolved;
    meta_ = prepared[0];
    ns_ = nb::borrow<nb::dict>(prepared[1]);
    kwds_ = nb::borrow<nb::dict>(prepared[2]);
    // As in a class body, `__module__` and `__qualname__` are in the namespace before any member
    // is added.
    ns_["__module__"] = nb::str(module_name(globals_).c_str());
    ns_["__qualname__"] = nb::str(qualname_.c_str());
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = nb::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, handle value) {
    if (PyObject_SetItem(ns_.ptr(), nb::str(name).ptr(), value.ptr()) < 0) throw_error();
    return *this;
}

// The annotations dict is put into the namespace with the first field, and later fields add to
// that same dict. A null `value` records only the annotation, as `x: int` does.
ClassBuilder &ClassBuilder::field(const char *name, handle annotation, handle value) {
    if (!ns_.contains("__annotations__")) attr("__annotations__", annotations_);
    annotations_[name] = annotation;
    if (value) attr(name, value);
    return *this;
}

// A method's qualname is the class qualname plus its name, e.g. "Outer.Box.get". It shares the
// class's globals slot, so its global lookups happen at call time.
detail::FunctionSpec ClassBuilder::spec(const char *name, std::string_view sig, const char *doc, bool is_async) const {
    detail::FunctionSpec s{name, qualname_ + "." + name, std::string(sig), doc, is_async};
    s.globals_slot = slot_;
    return s;
}

// The cell is made once and stored as `__classcell__`, so type.__new__ fills it with the new
// class. Every call returns the same cell, which super_of reads later.
object ClassBuilder::class_cell() {
    if (!cell_) {
        PyObject *cell = PyCell_New(nullptr);
        if (!cell) throw_error();
        cell_ = nb::steal(cell);
        attr("__classcell__", cell_);
    }
    return cell_;
}

// The equivalent of zero-argument super() inside a method: super(cell contents, obj). A cell whose
// class was never built raises RuntimeError.
object super_of(handle cell, handle obj) {
    if (!PyCell_Check(cell.ptr())) raise_type(PyExc_TypeError, "super(): __class__ is not a cell");
    PyObject *cls = PyCell_Get(cell.ptr());
    if (!cls) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw_error();
    }
    // PyCell_Get returned a new reference. `held` keeps the class alive through the call and
    // releases it afterwards.
    object held = nb::steal(cls);
    PyObject *s = PyObject_CallFunctionObjArgs((PyObject *) &PySuper_Type, cls, obj.ptr(), nullptr);
    if (!s) throw_error();
    return nb::steal(s);
}

// Returns the function without adding it to the namespace, e.g. so that it can be wrapped before
// member_def.
object ClassBuilder::method(const char *name, std::string_view sig, SyncImpl impl) {
    return make_function(globals_, spec(name, sig, "", false), std::move(impl));
}

object ClassBuilder::method_async(const char *name, std::string_view sig, AsyncImpl impl) {
    return make_async_function(globals_, spec(name, sig, "", true), std::move(impl));
}

ClassBuilder &ClassBuilder::def(const char *name, std::string_view sig, SyncImpl impl, const char *doc) {
    return attr(name, make_function(globals_, spec(name, sig, doc, false), std::move(impl)));
}

ClassBuilder &ClassBuilder::def_async(const char *name, std::string_view sig, AsyncImpl impl, const char *doc) {
    return attr(name, make_async_function(globals_, spec(name, sig, doc, true), std::move(impl)));
}

ClassBuilder &ClassBuilder::classmethod(const char *name, std::string_view sig, SyncImpl impl, const char *doc) {
    object f = make_function(globals_, spec(name, sig, doc, false), std::move(impl));
    return attr(name, nb::steal(PyClassMethod_New(f.ptr())));
}

ClassBuilder &ClassBuilder::classmethod_async(const char *name, std::string_view sig, AsyncImpl impl,
                                              const char *doc) {
    object f = make_async_function(globals_, spec(name, sig, doc, true), std::move(impl));
    return attr(name, nb::steal(PyClassMethod_New(f.ptr())));
}

ClassBuilder &ClassBuilder::staticmethod(const char *name, std::string_view sig, SyncImpl impl, const char *doc) {
    object f = make_function(globals_, spec(name, sig, doc, false), std::move(impl));
    return attr(name, nb::steal(PyStaticMethod_New(f.ptr())));
}

ClassBuilder &ClassBuilder::member_def(const char *name, handle f) { return attr(name, f); }

ClassBuilder &ClassBuilder::member_classmethod(const char *name, handle f) {
    PyObject *m = PyClassMethod_New(f.ptr());
    if (!m) throw_error();
    return attr(name, nb::steal(m));
}

ClassBuilder &ClassBuilder::member_staticmethod(const char *name, handle f) {
    PyObject *m = PyStaticMethod_New(f.ptr());
    if (!m) throw_error();
    return attr(name, nb::steal(m));
}

// With no setter, None is passed for it. An empty doc passes None, so property takes its doc from
// the getter.
ClassBuilder &ClassBuilder::property_of(const char *name, handle fget, handle fset, const char *doc) {
    object prop = nb::module_::import_("builtins")
                      .attr("property")(fget, fset ? fset : handle(Py_None), nb::none(),
                                        *doc ? object(nb::str(doc)) : object(nb::none()));
    return attr(name, prop);
}

// The member must already be in the namespace. abc.abstractmethod marks the function it is given
// in place, and its return value is not used. For a property, the getter is marked and the
// property is rebuilt with the same setter and doc. For a classmethod or staticmethod, the wrapped
// `__func__` is marked.
ClassBuilder &ClassBuilder::abstract(const char *name) {
    object abstractmethod = nb::module_::import_("abc").attr("abstractmethod");
    object member = ns_[name];
    object builtins = nb::module_::import_("builtins");
    if (nb::isinstance(member, builtins.attr("property"))) {
        object fget = member.attr("fget"), fset = member.attr("fset");
        abstractmethod(fget);
        attr(name, builtins.attr("property")(fget, fset, nb::none(), member.attr("__doc__")));
    } else if (nb::hasattr(member, "__func__")) {
        abstractmethod(member.attr("__func__"));
    } else {
        abstractmethod(member);
    }
    return *this;
}

ClassBuilder &ClassBuilder::property(const char *name, SyncImpl getter, SyncImpl setter, const char *doc) {
    return property(name, "self", std::move(getter), std::move(setter), doc);
}

// The setter's signature comes from the getter's return annotation. "self -> int" gives "self,
// value:  int -> None", and a getter with no arrow gives "self, value".
ClassBuilder &ClassBuilder::property(const char *name, std::string_view sig, SyncImpl getter, SyncImpl setter,
                                     const char *doc) {
    object fget = make_function(globals_, spec(name, sig, doc, false), std::move(getter));
    object fset = nb::none();
    if (setter) {
        std::string s(sig);
        size_t arrow = s.find("->");
        std::string setter_sig = "self, value";
        if (arrow != std::string::npos) setter_sig += ": " + s.substr(arrow + 2) + " -> None";
        fset = make_function(globals_, spec(name, setter_sig, "", false), std::move(setter));
    }
    return property_of(name, fget, fset, doc);
}

// Replaces the member with decorator(member), as a decorator line above a def does.
ClassBuilder &ClassBuilder::decorate(const char *name, handle decorator) {
    object member = ns_[name];
    return attr(name, decorator(member));
}

object ClassBuilder::build(bool bind_global) {
    // pydantic rejects non-annotated attributes it does not recognise; native
    // functions are methods, so they are declared as ignored types.
    std::string meta_mod = str_of(meta_.attr("__module__"));
    // Applies only to metaclasses whose module name starts with "pydantic". The entries already in
    // any existing model_config and its ignored_types are kept.
    if (meta_mod.rfind("pydantic", 0) == 0) {
        nb::dict cfg;
        if (ns_.contains("model_config")) cfg = nb::dict(ns_["model_config"]);
        nb::tuple ignored = cfg.contains("ignored_types") ? nb::tuple(cfg["ignored_types"]) : nb::tuple();
        nb::list all;
        for (auto t : ignored) all.append(t);
        all.append(nb::handle((PyObject *) rt::function_type()));
        cfg["ignored_types"] = nb::tuple(all);
        ns_["model_config"] = cfg;
    }
    // The metaclass is called as a class statement calls it: with the name, bases and namespace,
    // and the remaining keywords passed as keyword arguments.
    object cls = meta_(nb::str(name_.c_str()), bases_, ns_, **kwds_);
    // As for a class statement, a metaclass that made the class without
    // handing `__classcell__` on to type.__new__ fails the definition.
    if (cell_ && PyType_Check(cls.ptr())) {
        PyObject *in_cell = PyCell_GET(cell_.ptr());
        if (in_cell != cls.ptr()) {
            if (!in_cell)
                PyErr_Format(PyExc_RuntimeError,
                             "__class__ not set defining '%s' as %R. Was __classcell__ propagated to type.__new__?",
                             name_.c_str(), cls.ptr());
            else
                PyErr_Format(PyExc_TypeError, "__class__ set to %R defining '%s' as %R", in_cell, name_.c_str(),
                             cls.ptr());
            throw_error();
        }
    }
    // Only a top-level class, whose qualname equals its name, is bound into the module's globals.
    // "Outer.Inner" is not bound.
    if (bind_global && qualname_ == name_ && PyDict_SetItemString(globals_, name_.c_str(), cls.ptr()) < 0)
        throw_error();
    return cls;
}

// Builds a plain dict from the given pairs, for use as a pydantic model_config.
object pydantic_config(std::initializer_list<std::pair<const char *, object>> items) {
    nb::dict cfg;
    for (auto &it : items) cfg[it.first] = it.second;
    return cfg;
}

} // namespace velk
