// Exceptions, warnings and imports.
#include "velk/rt.hpp"
#include "internal.hpp"

#include <new>
#include <cstring>
#include <stdexcept>

#include <frameobject.h>

namespace velk {

[[noreturn]] void throw_error() { throw nb::python_error(); }

namespace {

object instantiate(handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) return nb::borrow(exc);
    if (PyExceptionClass_Check(exc.ptr())) {
        PyObject *inst = PyObject_CallNoArgs(exc.ptr());
        if (!inst) throw_error();
        return nb::steal(inst);
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw_error();
}

const char *short_file(const char *path) {
    // Keep the path from the project root ("src/...", "runtime/...").
    std::string_view p(path);
    size_t best = std::string_view::npos;
    for (const char *root : {"/src/", "/runtime/", "/tests/", "/bench/"}) {
        size_t at = p.find(root);
        if (at < best) best = at;
    }
    return best == std::string_view::npos ? path : path + best + 1;
}

bool ident_char(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Past the name of an operator starting at `i` ("operator()", "operator<",
// "operator->", "operator bool"): its symbol holds brackets that are not
// brackets of the text around it.
size_t skip_operator(std::string_view s, size_t i) {
    i += 8;
    if (s.compare(i, 2, "()") == 0 || s.compare(i, 2, "[]") == 0) return i + 2;
    while (i < s.size() && std::strchr("+-*/%^&|~!=<>,", s[i])) i++;
    return i;
}

bool operator_at(std::string_view s, size_t i) {
    return s.compare(i, 8, "operator") == 0 && (i == 0 || !ident_char(s[i - 1])) &&
           (i + 8 >= s.size() || !ident_char(s[i + 8]));
}

// The position of the first '(' of `part` outside brackets and after a name
// (the start of a parameter list), or npos.
size_t params_at(std::string_view part) {
    int depth = 0;
    for (size_t i = 0; i < part.size(); i++) {
        if (operator_at(part, i)) {
            i = skip_operator(part, i) - 1;
            continue;
        }
        char c = part[i];
        if (c == '(' && depth == 0 && i > 0) return i;
        if (c == '(' || c == '[' || c == '{' || c == '<') depth++;
        else if (c == ')' || c == ']' || c == '}' || c == '>') depth--;
    }
    return std::string_view::npos;
}

} // namespace

// The name a traceback entry shows for the C++ function that `pretty` (the
// text std::source_location gives) names: the innermost named function, as
// Python names a function, a plain name ("bad_sandbox_timeout"), under clang
// and g++ alike:
//   clang: "void (anonymous namespace)::f(handle)",
//          "auto (anonymous namespace)::f(Args)::(anonymous class)::operator()(int) const",
//          "T (anonymous namespace)::tmpl(T) [T = int]"
//   g++:   "void {anonymous}::f(handle)", "{anonymous}::f(velk::Args)::<lambda(int)>",
//          "T {anonymous}::tmpl(T) [with T = int]"
// A lambda is named by the function it is written in; a module's body is
// "<module>", as Python names a module's code.
std::string detail::traceback_name(const char *pretty) {
    std::string_view s(pretty ? pretty : "");
    // The parts between "::" outside brackets (and operator symbols).
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (operator_at(s, i)) {
            i = skip_operator(s, i) - 1;
            continue;
        }
        char c = s[i];
        if (c == '(' || c == '[' || c == '{' || c == '<') depth++;
        else if (c == ')' || c == ']' || c == '}' || c == '>') depth--;
        else if (c == ':' && depth == 0 && i + 1 < s.size() && s[i + 1] == ':') {
            parts.push_back(s.substr(start, i - start));
            start = i + 2;
            i++;
        }
    }
    parts.push_back(s.substr(start));
    bool in_lambda = false;
    for (size_t k = parts.size(); k-- > 0;) {
        std::string_view part = trim_view(parts[k]);
        // An unnamed scope: a lambda's class ("(anonymous class)", "(lambda
        // at ...)", "<lambda(int)>"), an anonymous namespace.
        if (part.empty() || part[0] == '(' || part[0] == '<' || part[0] == '{') {
            if (part.compare(0, 7, "<lambda") == 0) in_lambda = true;
            continue;
        }
        size_t paren = params_at(part);
        if (paren == std::string_view::npos) continue; // a namespace or class
        std::string_view name = trim_view(part.substr(0, paren));
        size_t sp = name.rfind(' ');
        if (sp != std::string_view::npos && name.compare(0, 8, "operator") != 0) name = name.substr(sp + 1);
        // A lambda's call operator: the lambda's class is the part before.
        if (name == "operator()" && k > 0) {
            std::string_view outer = trim_view(parts[k - 1]);
            if (!outer.empty() && outer[0] == '(') {
                in_lambda = true;
                continue;
            }
        }
        if (name.compare(0, 8, "operator") != 0) {
            size_t angle = name.find('<'); // explicit template arguments
            if (angle != std::string_view::npos && angle > 0) name = name.substr(0, angle);
        }
        if (name.empty()) continue;
        // A module's body; a lambda written in it is a function of the module.
        if (name.compare(0, 17, "velk_module_body_") == 0) return in_lambda ? "<lambda>" : "<module>";
        return std::string(name);
    }
    return std::string(s);
}

namespace {

// Append a traceback entry naming a C++ location to the error being raised,
// through the public API: an empty code object for the file, function and
// line, a frame running it, and PyTraceBack_Here (what CPython's own
// modules do internally).  The entry is left out if it cannot be made.
void add_traceback_entry(const char *function, const char *file, int line) {
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *globals = PyDict_New();
    PyCodeObject *code = globals ? PyCode_NewEmpty(file, function, line) : nullptr;
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(code);
    Py_XDECREF(globals);
    if (!frame) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

[[noreturn]] void raise_object(handle exc, const Loc &loc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    add_traceback_entry(detail::traceback_name(loc.function_name()).c_str(), short_file(loc.file_name()), (int) loc.line());
    throw_error();
}

} // namespace

[[noreturn]] void raise(handle exc, Loc loc) {
    object e = instantiate(exc);
    raise_object(e, loc);
}

[[noreturn]] void raise_in(handle exc, handle context, Loc loc) {
    object e = instantiate(exc);
    if (context && !context.is_none() && context.ptr() != e.ptr())
        PyException_SetContext(e.ptr(), Py_NewRef(context.ptr()));
    raise_object(e, loc);
}

[[noreturn]] void raise_from(handle exc, handle cause, handle context, Loc loc) {
    object e = instantiate(exc);
    if (!cause || cause.is_none()) {
        PyException_SetCause(e.ptr(), nullptr); // also sets __suppress_context__
    } else {
        object c = instantiate(cause);
        PyException_SetCause(e.ptr(), Py_NewRef(c.ptr()));
        if (!context) context = c;
    }
    if (context && !context.is_none() && context.ptr() != e.ptr())
        PyException_SetContext(e.ptr(), Py_NewRef(context.ptr()));
    raise_object(e, loc);
}

[[noreturn]] void raise_type(PyObject *type, const std::string &msg, Loc loc) {
    object e = nb::steal(PyObject_CallOneArg(type, nb::str(msg.c_str(), msg.size()).ptr()));
    if (!e) throw_error();
    raise_object(e, loc);
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        // A new reference: the in-flight error keeps its exception, so a
        // handler that captures it can still `throw;` it unchanged.
        if (e.value())
            PyErr_SetRaisedException(Py_NewRef(e.value().ptr()));
        else
            PyErr_SetString(PyExc_SystemError,
                            "an exception was re-raised after its error had been handed back to Python");
    } catch (const nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "could not convert a Python object to the expected C++ type");
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

object capture_exception() {
    set_error_from_current_exception();
    return nb::steal(PyErr_GetRaisedException());
}

object except_exception() {
    object exc = capture_exception();
    if (!is_exception(exc)) throw; // the exception being handled, unchanged
    return exc;
}

[[noreturn]] void rethrow(handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw_error();
}

bool is_exception(handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0; }

bool matches(handle exc, handle types) {
    return PyErr_GivenExceptionMatches(exc.ptr(), types.ptr()) != 0;
}

void warn(handle category, const std::string &msg, int stacklevel) {
    if (PyErr_WarnEx(category.ptr(), msg.c_str(), stacklevel) < 0) throw_error();
}

namespace {
// True when the ModuleNotFoundError `cause` says that `module`, or a package
// it lives in, is not installed.
bool names_missing(handle cause, std::string_view module) {
    PyObject *missing = nullptr;
    if (PyObject_GetOptionalAttrString(cause.ptr(), "name", &missing) < 0) throw_error();
    object missing_name = nb::steal(missing);
    if (!missing_name || !PyUnicode_Check(missing_name.ptr())) return false;
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(missing_name.ptr(), &n);
    if (!c) throw_error();
    std::string_view name(c, (size_t) n);
    return module == name || (module.size() > name.size() && module.substr(0, name.size()) == name &&
                              module[name.size()] == '.');
}

// The hint is for the package itself being absent: a listed module or a
// package it lives in was not found.  Anything else raised while it imports
// (a RuntimeError of its own, a dependency of the package missing, a broken
// install's "cannot import name") is the real fault and goes up unchanged.
[[noreturn]] void raise_missing(object cause, std::initializer_list<const char *> packages,
                                handle message) {
    bool ours = false;
    if (PyErr_GivenExceptionMatches(cause.ptr(), PyExc_ModuleNotFoundError))
        for (const char *p : packages) ours = ours || names_missing(cause, p);
    if (!ours) rethrow(cause);
    object err = nb::steal(PyObject_CallOneArg(PyExc_ImportError, message.ptr()));
    if (!err) throw_error();
    raise_from(err, cause);
}
} // namespace

object import_optional(const char *module, const char *extra) {
    PyObject *m = PyImport_ImportModule(module);
    if (m) return nb::steal(m);
    object cause = nb::steal(PyErr_GetRaisedException());
    std::string msg = std::string("The optional dependency '") + module +
                      "' is required for this feature. Install it with: pip install 'velk-tools[" +
                      extra + "]'";
    raise_missing(cause, {module}, nb::str(msg.c_str()));
}

void optional_imports(std::initializer_list<const char *> packages, const char *message,
                      const std::function<void()> &body) {
    object cause;
    try {
        body();
        return;
    } catch (...) {
        cause = capture_exception();
    }
    raise_missing(cause, packages, nb::str(message));
}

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

void chain_context(handle exc, handle context) {
    if (exc.ptr() == context.ptr()) return;
    PyObject *ctx = PyException_GetContext(exc.ptr());
    if (ctx) {
        Py_DECREF(ctx);
        return;
    }
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

bool isinstance_of(handle obj, handle types) {
    int r = PyObject_IsInstance(obj.ptr(), types.ptr());
    if (r < 0) throw_error();
    return r == 1;
}

object getattr_or(handle obj, const char *name, handle fallback) {
    PyObject *out = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &out) < 0) throw_error();
    return out ? nb::steal(out) : nb::borrow(fallback);
}

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

std::string str_of(handle o) {
    object s = nb::steal(PyObject_Str(o.ptr()));
    if (!s) throw_error();
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw_error();
    return std::string(c, (size_t) n);
}

std::string repr_of(handle o) {
    object s = nb::steal(PyObject_Repr(o.ptr()));
    if (!s) throw_error();
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw_error();
    return std::string(c, (size_t) n);
}

object vcall(handle f, std::initializer_list<handle> values, handle kwnames) {
    PyObject *stack[17];
    size_t n = 0;
    if (values.size() > 16) throw std::length_error("vcall takes at most 16 values");
    for (handle v : values) stack[1 + n++] = v.ptr();
    size_t nkw = kwnames ? (size_t) PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    if (nkw > n) throw std::length_error("vcall: more keyword names than values");
    PyObject *r = PyObject_Vectorcall(f.ptr(), stack + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

object vcall_method(handle obj, handle name, std::initializer_list<handle> args) {
    PyObject *stack[17];
    size_t n = 0;
    if (args.size() > 16) throw std::length_error("vcall_method takes at most 16 arguments");
    stack[n++] = obj.ptr();
    for (handle a : args) stack[n++] = a.ptr();
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw_error();
    return nb::steal(r);
}

object import_into(PyObject *globals, const char *module, const char *as) {
    object mod = nb::steal(PyImport_ImportModule(module));
    if (!mod) throw_error();
    if (as) {
        if (PyDict_SetItemString(globals, as, mod.ptr()) < 0) throw_error();
        return mod;
    }
    std::string top(module);
    size_t dot = top.find('.');
    if (dot != std::string::npos) top.resize(dot);
    object topmod = nb::steal(PyImport_ImportModule(top.c_str()));
    if (!topmod) throw_error();
    if (PyDict_SetItemString(globals, top.c_str(), topmod.ptr()) < 0) throw_error();
    return mod;
}

void from_import_into(PyObject *globals, const char *module, std::initializer_list<const char *> names) {
    // `from m import a as b` is written "a as b".
    nb::list fromlist;
    for (const char *n : names) {
        std::string s(n);
        size_t sp = s.find(' ');
        fromlist.append(nb::str(s.substr(0, sp).c_str()));
    }
    object mod = nb::steal(PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.ptr(), 0));
    if (!mod) throw_error();
    for (const char *n : names) {
        std::string s(n), src = s, dst = s;
        size_t at = s.find(" as ");
        if (at != std::string::npos) {
            src = s.substr(0, at);
            dst = s.substr(at + 4);
        }
        PyObject *v = PyObject_GetAttrString(mod.ptr(), src.c_str());
        if (!v) {
            // Submodule not yet bound as an attribute: import it.
            PyErr_Clear();
            std::string full = std::string(module) + "." + src;
            v = PyImport_ImportModule(full.c_str());
            if (!v) {
                object cause = nb::steal(PyErr_GetRaisedException());
                std::string msg = "cannot import name '" + src + "' from '" + module + "'";
                object err = nb::steal(PyObject_CallOneArg(PyExc_ImportError, nb::str(msg.c_str()).ptr()));
                raise_in(err, cause);
            }
        }
        int r = PyDict_SetItemString(globals, dst.c_str(), v);
        Py_DECREF(v);
        if (r < 0) throw_error();
    }
}

} // namespace velk
