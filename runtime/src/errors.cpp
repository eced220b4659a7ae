// Exceptions, warnings and optional imports; the names of C++ functions in
// tracebacks.
#include "velk/rt.hpp"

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

// ---- the name of a C++ function, for its traceback entry -------------------

using detail::Scanner;
using detail::trim;
constexpr size_t npos = std::string_view::npos;

// The first position of `s` outside brackets (<> among them), quotes and
// operator names where `pred` holds.
template <class Pred> size_t find_top(std::string_view s, Pred pred) {
    return detail::find_top(s, detail::Syntax::cpp, pred);
}

// The last such position, or npos.
template <class Pred> size_t rfind_top(std::string_view s, Pred pred) {
    size_t last = npos;
    Scanner sc(s, detail::Syntax::cpp);
    for (size_t i = sc.next(); i != npos; i = sc.next())
        if (pred(i)) last = i;
    return last;
}

// Where the bracketed group opening at `open` ends (past its closing bracket).
size_t group_end(std::string_view s, size_t open) {
    Scanner sc(s, detail::Syntax::cpp, open);
    sc.next();
    size_t end = sc.next();
    return end == npos ? s.size() : end;
}

// A scope clang prints without a name: "(anonymous namespace)", a lambda's
// class "(anonymous class)" or "(lambda at src/x.cpp:3:14)".
bool unnamed_group(std::string_view s) {
    return s.starts_with("(anonymous ") || s.starts_with("(lambda at ") || s.starts_with("(unnamed ");
}

// A part naming an unnamed scope: clang's above, g++'s "{anonymous}" and
// "<lambda(int)>".
bool unnamed_part(std::string_view part) { return part.empty() || part[0] == '(' || part[0] == '<' || part[0] == '{'; }

// The position of the parameter list of `part`: its first '(' outside
// brackets, after a name, that opens no unnamed scope; or npos.
size_t params_at(std::string_view part) {
    return find_top(part, [part](size_t i) { return i > 0 && part[i] == '(' && !unnamed_group(part.substr(i)); });
}

// The last word of `s` outside brackets: "many" of "std::pair<int, int> many",
// "operator bool" of "bool operator bool".
std::string_view last_word(std::string_view s) {
    size_t sp = rfind_top(s, [s](size_t i) { return s[i] == ' '; });
    return sp == npos ? s : s.substr(sp + 1);
}

// A type or function name as Python code would write it: without its scopes
// and template arguments ("{anonymous}::Box<U>" -> "Box", "std::string" ->
// "string", "int *" -> "int*").
std::string plain_name(std::string_view s) {
    s = trim(s);
    size_t scope = rfind_top(s, [s](size_t i) { return s.compare(i, 2, "::") == 0; });
    if (scope != npos) s = s.substr(scope + 2);
    size_t angle = find_top(s, [s](size_t i) { return i > 0 && s[i] == '<'; });
    if (angle != npos) s = s.substr(0, angle);
    std::string out;
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == ' ' && i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&'))) out += s[i];
    return out;
}

// The declarator of a function returning a pointer to a function or member,
// which the compilers put in parentheses: "(anonymous namespace)::f(int)" of
// clang's "int (*(anonymous namespace)::f(int))(double)" (g++: "int (*
// {anonymous}::f(int))(double)", "std::string (velk::Args::* f())(int)");
// empty for any other text.
std::string_view pointer_declarator(std::string_view s) {
    size_t open = find_top(s, [s](size_t i) { return s[i] == '('; });
    if (open == npos) return {};
    std::string_view inner = trim(s.substr(open + 1, group_end(s, open) - open - 2));
    if (inner.starts_with('*') || inner.starts_with('&')) {
        while (!inner.empty() && (inner[0] == '*' || inner[0] == '&' || inner[0] == ' ')) inner.remove_prefix(1);
        return inner;
    }
    size_t member = find_top(inner, [inner](size_t i) { return inner.compare(i, 3, "::*") == 0; });
    if (member == npos) return {};
    std::string_view cls = inner.substr(0, member);
    if (find_top(cls, [cls](size_t i) { return cls[i] == ' ' || cls[i] == '('; }) != npos) return {};
    return trim(inner.substr(member + 3));
}

// The name of the innermost named function of `s`, or "" when it has none;
// `in_lambda` is set when `s` names a lambda (written in that function).
std::string function_name(std::string_view s, bool &in_lambda) {
    s = trim(s);
    for (std::string_view inner = pointer_declarator(s); !inner.empty(); inner = pointer_declarator(s)) s = inner;
    // The parts between "::" outside brackets and operator names.
    std::vector<std::string_view> parts;
    size_t start = 0;
    Scanner sc(s, detail::Syntax::cpp);
    for (size_t i = sc.next(); i != npos; i = sc.next())
        if (s.compare(i, 2, "::") == 0) {
            parts.push_back(s.substr(start, i - start));
            start = i + 2;
            sc.next(); // the second ':'
        }
    parts.push_back(s.substr(start));
    for (size_t k = parts.size(); k-- > 0;) {
        std::string_view part = trim(parts[k]);
        if (unnamed_part(part)) {
            if (part.starts_with("<lambda")) in_lambda = true;
            continue;
        }
        size_t paren = params_at(part);
        if (paren == npos) continue; // a namespace or class
        std::string_view name = last_word(trim(part.substr(0, paren)));
        // An operator's template arguments: clang names a generic lambda's
        // call "operator()<nanobind::object>".
        if (name.starts_with("operator") && !name.starts_with("operator "))
            name = name.substr(0, Scanner::past_operator(name, 0));
        // A call operator: a lambda's, whose class is unnamed, or a named
        // functor's, named as its class.
        if (name == "operator()" && k > 0) {
            std::string_view cls = last_word(trim(parts[k - 1]));
            if (unnamed_part(cls)) {
                in_lambda = true;
                continue;
            }
            return plain_name(cls);
        }
        // A conversion operator: "operator bool", "operator Box".
        if (name.starts_with("operator ")) return "operator " + plain_name(name.substr(9));
        std::string plain = name.starts_with("operator") ? std::string(name) : plain_name(name);
        if (plain.empty()) continue;
        // A module's body; a lambda written in it is a function of the module.
        if (plain.starts_with("velk_module_body_")) return in_lambda ? "<lambda>" : "<module>";
        return plain;
    }
    return in_lambda ? "<lambda>" : "";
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
// A lambda is named by the function it is written in ("<lambda>" outside
// any), a named functor's operator() by its class; a module's body is
// "<module>", as Python names a module's code.
std::string detail::traceback_name(const char *pretty) {
    std::string_view s(pretty ? pretty : "");
    bool in_lambda = false;
    std::string name = function_name(s, in_lambda);
    return name.empty() ? std::string(s) : name;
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

void chain_context(handle exc, handle context) {
    if (exc.ptr() == context.ptr()) return;
    PyObject *ctx = PyException_GetContext(exc.ptr());
    if (ctx) {
        Py_DECREF(ctx);
        return;
    }
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

} // namespace velk
