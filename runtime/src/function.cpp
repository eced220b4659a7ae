// Native function objects that behave like Python functions.
#include "velk/rt.hpp"
#include "internal.hpp"

#include <cstring>
#include <memory>

namespace velk {

using detail::CoroPromise;
using detail::FunctionSpec;
using detail::ObjectVec;

namespace {

using detail::ParamKind;
using enum detail::ParamKind;
using Param = detail::SigParam;

struct FuncData {
    FunctionSpec spec;
    std::vector<Param> params;
    object returns; // return annotation (empty: none)
    size_t n_positional = 0; // POSITIONAL_ONLY + POSITIONAL_OR_KEYWORD
    int var_pos = -1, var_kw = -1;
    // Every parameter positional (no `*args`, `**kwargs` or keyword-only
    // ones): a call passing all of them by position binds without lookups.
    bool all_positional = false;
    SyncImpl sync;
    AsyncImpl async;
    object name, qualname;
    object globals; // the module globals the function was made with
    bool cleared = false; // state dropped by the garbage collector
};

struct PyFuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncData *d;
    PyObject *dict;
    PyObject *weakreflist;
};

PyTypeObject *g_func_type = nullptr;

void parse_signature(PyObject *globals, FuncData &d) {
    detail::ParsedSignature parsed = detail::parse_signature(globals, d.spec.signature);
    d.params = std::move(parsed.params);
    d.returns = std::move(parsed.returns);
    for (size_t i = 0; i < d.params.size(); i++) {
        ParamKind k = d.params[i].kind;
        if (k == POSITIONAL_ONLY || k == POSITIONAL_OR_KEYWORD) d.n_positional++;
        if (k == VAR_POSITIONAL) d.var_pos = (int) i;
        if (k == VAR_KEYWORD) d.var_kw = (int) i;
    }
    d.all_positional = d.n_positional == d.params.size();
}

// ---- binding ---------------------------------------------------------------

std::string quoted_list(const std::vector<std::string> &names) {
    std::string s;
    for (size_t i = 0; i < names.size(); i++) {
        if (i) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += "'" + names[i] + "'";
    }
    return s;
}

const char *func_label(FuncData *d) { return d->spec.qualname.c_str(); }

// The general case of bind() below: defaults, keywords, `*args`, `**kwargs`
// and the errors for what does not fit.
[[gnu::noinline]] bool bind_general(FuncData *d, PyObject *const *args, size_t nargs, PyObject *kwnames, Args &out) {
    size_t n = d->params.size();
    // The function's own state objects come first.
    size_t off = d->spec.state.size();
    out.v.resize(off + n);
    object *o = out.v.data(); // fixed from here on: no further growth
    if (off) {
        const object *st = d->spec.state.data();
        for (size_t i = 0; i < off; i++) o[i] = st[i];
        o += off;
    }
    size_t npos = d->n_positional;
    size_t take = nargs < npos ? nargs : npos;
    for (size_t i = 0; i < take; i++) o[i] = nb::borrow(args[i]);
    if (nargs > npos) {
        if (d->var_pos < 0) {
            size_t required = 0;
            for (size_t i = 0; i < npos; i++)
                if (!d->params[i].def) required++;
            if (required == npos)
                PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", func_label(d),
                             npos, npos == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
            else
                PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu were given",
                             func_label(d), required, npos, nargs);
            return false;
        }
        PyObject *t = PyTuple_New((Py_ssize_t) (nargs - npos));
        if (!t) return false;
        for (size_t i = npos; i < nargs; i++) PyTuple_SET_ITEM(t, i - npos, Py_NewRef(args[i]));
        o[d->var_pos] = nb::steal(t);
    } else if (d->var_pos >= 0) {
        o[d->var_pos] = nb::tuple();
    }
    object kwdict;
    if (d->var_kw >= 0) {
        kwdict = nb::dict();
        o[d->var_kw] = kwdict;
    }
    std::vector<std::string> posonly_as_kw;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; k++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *val = args[nargs + k];
            int found = -1;
            for (size_t i = 0; i < n; i++) {
                const Param &p = d->params[i];
                if (p.kind == VAR_POSITIONAL || p.kind == VAR_KEYWORD) continue;
                if (p.name_str.ptr() == key || PyUnicode_Compare(p.name_str.ptr(), key) == 0) {
                    found = (int) i;
                    break;
                }
            }
            if (found >= 0 && d->params[found].kind == POSITIONAL_ONLY) {
                if (kwdict) {
                    if (PyDict_SetItem(kwdict.ptr(), key, val) < 0) return false;
                    continue;
                }
                posonly_as_kw.push_back(d->params[found].name);
                continue;
            }
            if (found < 0) {
                if (kwdict) {
                    if (PyDict_SetItem(kwdict.ptr(), key, val) < 0) return false;
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func_label(d), key);
                return false;
            }
            if (o[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", func_label(d), key);
                return false;
            }
            o[found] = nb::borrow(val);
        }
    }
    if (!posonly_as_kw.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                     func_label(d), posonly_as_kw[0].c_str());
        return false;
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < n; i++) {
        if (o[i]) continue;
        const Param &p = d->params[i];
        if (p.def) {
            o[i] = p.def;
        } else if (p.kind == KEYWORD_ONLY) {
            missing_kw.push_back(p.name);
        } else {
            missing_pos.push_back(p.name);
        }
    }
    if (!missing_pos.empty() || !missing_kw.empty()) {
        bool pos = !missing_pos.empty();
        auto &m = pos ? missing_pos : missing_kw;
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", func_label(d), m.size(),
                     pos ? "positional" : "keyword-only", m.size() == 1 ? "" : "s", quoted_list(m).c_str());
        return false;
    }
    return true;
}

/// Binds a call's arguments to the parameters, behind the function's state
/// objects.  False with the error set when they do not fit.
inline bool bind(FuncData *d, PyObject *const *args, size_t nargs, PyObject *kwnames, Args &out) {
    if (kwnames || !d->all_positional || nargs != d->n_positional) return bind_general(d, args, nargs, kwnames, out);
    // Every parameter given by position, nothing else to match.
    size_t off = d->spec.state.size();
    if (off + nargs == 0) return true;
    out.v.resize(off + nargs);
    object *o = out.v.data();
    const object *st = d->spec.state.data();
    for (size_t i = 0; i < off; i++) o[i] = st[i];
    for (size_t i = 0; i < nargs; i++) o[off + i] = nb::borrow(args[i]);
    return true;
}

PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FuncData *d = ((PyFuncObject *) self)->d;
    size_t nargs = PyVectorcall_NARGS(nargsf);
    if (d->cleared) {
        PyErr_Format(PyExc_RuntimeError, "%s() was cleared by the garbage collector", func_label(d));
        return nullptr;
    }
    detail::GlobalsScope scope(d->spec.globals_slot, d->globals.ptr());
    if (!scope) return nullptr;
    try {
        Args a;
        if (!bind(d, args, nargs, kwnames, a)) return nullptr;
        if (d->spec.is_async) {
            Coro c = d->async(std::move(a));
            if (!c.frame()) {
                PyErr_Format(PyExc_RuntimeError, "%s() returned an empty Coro", func_label(d));
                return nullptr;
            }
            // Its steps run against this function's module globals (C++
            // frames it awaits run inside those steps).
            CoroPromise &p = c.frame().promise();
            if (!p.globals_slot && d->spec.globals_slot && d->globals) {
                p.globals_slot = d->spec.globals_slot;
                p.globals = Py_NewRef(d->globals.ptr());
            }
            return std::move(c).to_python(d->name, d->qualname).release().ptr();
        }
        object r = d->sync(a);
        return r ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void func_dealloc(PyObject *self) {
    PyFuncObject *f = (PyFuncObject *) self;
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->d;
    tp->tp_free(self);
    Py_DECREF(tp); // an instance of a heap type holds its type
}

// tp_traverse and tp_clear mirror each other field for field: every object
// the function holds is visited, and dropped by clear, in the same order
// (the type, visited because an instance of a heap type holds it, is the
// one field clear leaves).  A field added to FuncData joins both.
int func_traverse(PyObject *self, visitproc visit, void *arg) {
    PyFuncObject *f = (PyFuncObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    if (FuncData *d = f->d) {
        for (const object &o : d->spec.state) Py_VISIT(o.ptr());
        for (const Param &p : d->params) {
            Py_VISIT(p.name_str.ptr());
            Py_VISIT(p.def.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(d->returns.ptr());
        Py_VISIT(d->name.ptr());
        Py_VISIT(d->qualname.ptr());
        Py_VISIT(d->globals.ptr());
    }
    return 0;
}

int func_clear(PyObject *self) {
    PyFuncObject *f = (PyFuncObject *) self;
    Py_CLEAR(f->dict);
    if (FuncData *d = f->d) {
        // A call after this (from a finaliser of the same garbage) raises.
        d->cleared = true;
        // Moved out first: releasing an object may run code that reaches
        // this function again, which then finds the fields empty.
        ObjectVec state = std::move(d->spec.state);
        std::vector<object> held;
        for (Param &p : d->params) {
            held.push_back(std::move(p.name_str));
            held.push_back(std::move(p.def));
            held.push_back(std::move(p.annotation));
        }
        held.push_back(std::move(d->returns));
        held.push_back(std::move(d->name));
        held.push_back(std::move(d->qualname));
        held.push_back(std::move(d->globals));
    }
    return 0;
}

PyObject *func_repr(PyObject *self) {
    PyFuncObject *f = (PyFuncObject *) self;
    PyObject *q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (!q) q = f->d->qualname.ptr();
    if (!q) return PyUnicode_FromFormat("<function %s at %p>", func_label(f->d), self);
    return PyUnicode_FromFormat("<function %S at %p>", q, self);
}

// Functions are atomic for copy.copy and copy.deepcopy, as Python's are.
PyObject *func_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }
PyObject *func_deepcopy(PyObject *self, PyObject *) { return Py_NewRef(self); }

// Pickled by reference (module and qualified name), as Python's are: a
// string result makes pickle save the object as a global and check that the
// name leads back to it.
PyObject *func_reduce(PyObject *self, PyObject *) {
    PyFuncObject *f = (PyFuncObject *) self;
    PyObject *q = nullptr;
    if (f->dict && PyDict_GetItemStringRef(f->dict, "__qualname__", &q) < 0) return nullptr;
    if (q && PyUnicode_Check(q)) return q;
    Py_XDECREF(q);
    if (!f->d->qualname) return PyUnicode_FromString(func_label(f->d));
    return Py_NewRef(f->d->qualname.ptr());
}

PyMethodDef func_methods[] = {
    {"__copy__", func_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", func_deepcopy, METH_O, nullptr},
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef func_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef func_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(PyFuncObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(PyFuncObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(PyFuncObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot func_slots[] = {
    {Py_tp_doc, (void *) "A function implemented in C++."},
    {Py_tp_dealloc, (void *) func_dealloc},
    {Py_tp_traverse, (void *) func_traverse},
    {Py_tp_clear, (void *) func_clear},
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) func_descr_get},
    {Py_tp_getset, func_getset},
    {Py_tp_methods, func_methods},
    {Py_tp_members, func_members},
    {Py_tp_repr, (void *) func_repr},
    {0, nullptr}};

// A heap type, immutable and not instantiable from Python, as nanobind makes
// its own types (one per process: the runtime library is shared).
PyTypeObject *make_func_type() {
    PyType_Spec spec = {"velk_tools.native_function", (int) sizeof(PyFuncObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        func_slots};
    return (PyTypeObject *) PyType_FromSpec(&spec); // kept for the life of the process
}

object build_signature(FuncData &d) {
    object inspect = nb::module_::import_("inspect");
    object Parameter = inspect.attr("Parameter");
    object Kinds = inspect.attr("_ParameterKind");
    object empty = Parameter.attr("empty");
    nb::list params;
    for (auto &p : d.params) {
        nb::dict kw;
        kw["default"] = p.def ? p.def : empty;
        kw["annotation"] = p.annotation ? p.annotation : empty;
        params.append(Parameter(p.name_str, Kinds((int) p.kind), **kw));
    }
    nb::dict kw;
    if (d.returns) kw["return_annotation"] = d.returns;
    return inspect.attr("Signature")(params, **kw);
}

// A function defined with a named impl (`Params<...>`): the names the
// compile-time parser found must be the ones parsed here, and the state
// objects given must match the state names.
void check_names(const FuncData &d) {
    if (d.spec.expected_state < 0) return;
    std::string found;
    for (size_t i = 0; i < d.params.size(); i++) {
        if (i) found += ',';
        found += d.params[i].name;
    }
    if (found != d.spec.expected_names)
        throw std::runtime_error("native signature of " + d.spec.qualname + " \"" + d.spec.signature +
                                 "\": parameter names (" + found + ") differ from the compile-time names (" +
                                 d.spec.expected_names + ")");
    if ((size_t) d.spec.expected_state != d.spec.state.size())
        throw std::runtime_error(d.spec.qualname + " names " + std::to_string(d.spec.expected_state) +
                                 " state object(s) in its signature but is given " +
                                 std::to_string(d.spec.state.size()));
}

object make(PyObject *globals, FunctionSpec spec, SyncImpl sync, AsyncImpl async) {
    if (!g_func_type) {
        g_func_type = make_func_type();
        if (!g_func_type) throw_error();
    }
    auto d = std::make_unique<FuncData>();
    d->spec = std::move(spec);
    if (d->spec.qualname.empty()) d->spec.qualname = d->spec.name;
    d->sync = std::move(sync);
    d->async = std::move(async);
    parse_signature(globals, *d);
    check_names(*d);
    if (globals) d->globals = nb::borrow(globals);
    d->name = nb::str(d->spec.name.c_str());
    d->qualname = nb::str(d->spec.qualname.c_str());

    PyFuncObject *f = PyObject_GC_New(PyFuncObject, g_func_type);
    if (!f) throw_error();
    f->vectorcall = func_vectorcall;
    f->d = d.release();
    f->dict = PyDict_New();
    f->weakreflist = nullptr;
    PyObject_GC_Track((PyObject *) f);
    object fo = nb::steal((PyObject *) f);
    nb::dict dict = nb::borrow<nb::dict>(f->dict);
    FuncData &fd = *f->d;
    dict["__name__"] = fd.name;
    dict["__qualname__"] = fd.qualname;
    PyObject *modname = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;
    dict["__module__"] = modname ? nb::borrow(modname) : nb::none();
    dict["__doc__"] = fd.spec.doc.empty() ? nb::none() : object(nb::str(fd.spec.doc.c_str()));
    nb::dict ann;
    for (auto &p : fd.params)
        if (p.annotation) ann[p.name_str] = p.annotation;
    if (fd.returns) ann["return"] = fd.returns;
    dict["__annotations__"] = ann;
    dict["__type_params__"] = nb::tuple();
    if (globals) dict["__globals__"] = nb::borrow(globals);
    dict["__signature__"] = build_signature(fd);
    if (fd.spec.is_async) nb::module_::import_("inspect").attr("markcoroutinefunction")(fo);
    return fo;
}

} // namespace

PyTypeObject *rt::function_type() {
    if (!g_func_type) {
        g_func_type = make_func_type();
        if (!g_func_type) throw_error();
    }
    return g_func_type;
}

object detail::make_function(PyObject *globals, FunctionSpec spec, SyncImpl impl) {
    spec.is_async = false;
    return make(globals, std::move(spec), std::move(impl), nullptr);
}

object detail::make_async_function(PyObject *globals, FunctionSpec spec, AsyncImpl impl) {
    spec.is_async = true;
    return make(globals, std::move(spec), nullptr, std::move(impl));
}

} // namespace velk
