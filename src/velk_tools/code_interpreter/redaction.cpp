// velk_tools.code_interpreter.redaction: masking of secrets in error texts,
// log records and tracebacks.
//
// Two layers: registered exact values (replaced by "[SECRET]", longest first)
// and the ordered credential-shape rules applied by velk_core's mask_text.
// Every sink masks what it renders; the one exception objects altered are the
// provider exceptions beneath an error of the family, masked where it is raised.
#include "velk/rt.hpp"

#include <unordered_set>
#include <vector>

using namespace velk;
using namespace nb::literals;

namespace {

// The built-in rules of velk_core, in the order they are applied, with the
// three local rules slotted in by name.
const char *const RULE_ORDER[] = {
    "PRIVATE_KEY_BLOCK", "AUTHORIZATION_HEADER", "BEARER_TOKEN",   "BASIC_CREDENTIALS",
    "CONN_STRING_CREDS", "@_URL_CREDENTIALS",    "AWS_SIGV4_QS",   "E2B_KEY",
    "OPENAI_KEY",        "ANTHROPIC_KEY",        "OPENROUTER_KEY", "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_KEY",    "GITHUB_PAT_CLASSIC",   "GITHUB_PAT_FINE", "GOOGLE_API_KEY",
    "HUGGINGFACE_TOKEN", "SLACK_TOKEN",          "JWT",            "@_SK_STYLE_KEY",
    "@_SINGLE_QUOTED_CREDENTIAL_KV", "GENERIC_CREDENTIAL_KV", "EMAIL",
};


// Replace every registered value in `text`, in the snapshot's order.
object replace_values(object text, handle values) {
    PyObject *seq = PySequence_Fast(values.ptr(), "registered secrets must be a sequence");
    if (!seq) throw_error();
    object hold = nb::steal(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n == 0) return text;
    PyObject **items = PySequence_Fast_ITEMS(seq);
    object placeholder = g("SECRET_PLACEHOLDER");
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = items[i];
        if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_Check(v) && PyUnicode_Check(placeholder.ptr())) {
            // str.replace: returns the same object when the value is absent.
            PyObject *r = PyUnicode_Replace(text.ptr(), v, placeholder.ptr(), -1);
            if (!r) throw_error();
            text = nb::steal(r);
        } else {
            text = text.attr("replace")(nb::handle(v), placeholder);
        }
    }
    return text;
}

// The value as it appears inside the quotes of its repr(): how an exception
// that shows its arguments through repr() (KeyError, tuple arguments, an
// OSError's filename) renders it.
object escaped_form(const nb::str &value) {
    nb::str r = repr_text(value);
    return r[nb::slice(1, -1, 1)];
}

// The same for the value's UTF-8 bytes (b'...'), or nothing when it has none.
object escaped_bytes_form(const nb::str &value) {
    PyObject *b = PyUnicode_AsUTF8String(value.ptr());
    if (!b) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error();
        PyErr_Clear(); // a lone surrogate: no bytes form
        return object();
    }
    nb::str r = repr_text(nb::steal(b));
    return r[nb::slice(2, -1, 1)];
}

// The value's repr() body with each quote character escaped or not.  Inside a
// larger repr the quoting follows the whole text (a value holding `'` shows it
// as `\'` when the enclosing string also holds `"`), and a JSON or shell layer
// may escape `"`.  repr() escapes every other character on its own, so the
// pieces between quotes are escaped alone and joined with each quote style.
std::vector<object> repr_bodies(const nb::str &value) {
    object pieces = g("re").attr("split")(nb::str("(['\"])"), value); // text, quote, text, ...
    std::vector<object> parts = list_of(pieces);
    for (size_t i = 0; i < parts.size(); i += 2) parts[i] = escaped_form(nb::str(parts[i]));
    std::vector<object> bodies;
    for (int style = 0; style < 4; ++style) {
        nb::str sq(style & 1 ? "\\'" : "'"), dq(style & 2 ? "\\\"" : "\"");
        nb::list out;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i % 2 == 0) out.append(parts[i]);
            else out.append(parts[i].equal(nb::str("'")) ? sq : dq);
        }
        bodies.push_back(nb::str("").attr("join")(out));
    }
    return bodies;
}

// The body of json.dumps(value) (inside its double quotes).
object json_body(handle value, bool ensure_ascii) {
    nb::str dumped = nb::str(g("json").attr("dumps")(value, "ensure_ascii"_a = ensure_ascii));
    return dumped[nb::slice(1, -1, 1)];
}

// Every escaped form in which a Python or JSON rendering of a larger text can
// show `value`: its repr body with either quote style, its JSON body, and the
// twice-escaped forms (a repr carried in JSON, JSON shown through repr), plus
// the repr body of its UTF-8 bytes.  Duplicates and the value itself are left
// out; the caller registers the rest.
std::vector<object> escaped_forms(const nb::str &value) {
    std::vector<object> forms;
    auto add = [&](object form) {
        if (!form.is_valid() || form.equal(value)) return;
        for (auto &f : forms)
            if (f.equal(form)) return;
        forms.push_back(std::move(form));
    };
    std::vector<object> bodies = repr_bodies(value);
    for (auto &b : bodies) add(b);
    std::vector<object> jsons = {json_body(value, true), json_body(value, false)};
    for (auto &j : jsons) add(j);
    for (auto &b : bodies) {
        add(json_body(b, true));
        add(json_body(b, false));
    }
    for (auto &j : jsons)
        for (auto &b : repr_bodies(nb::str(j))) add(b);
    add(escaped_bytes_form(value));
    return forms;
}

object redact(Params<"text: str, fallback: str = @REDACTION_FAILED -> str"> &a) {
    object text = a["text"_p];
    // One read of the registry's snapshot; registration rebinds, never mutates.
    object values = g("_SECRETS").attr("values");
    text = replace_values(std::move(text), values);
    object mask_text = g("mask_text");
    object rules = g("_PROVIDER_ERROR_RULES");
    try {
        return vcall(mask_text, {text, rules});
    } catch (nb::python_error &e) {
        // A failing rule gives the fallback, never part of the text.
        if (PyErr_GivenExceptionMatches(e.value().ptr(), g("MaskingRuleError").ptr())) return a["fallback"_p];
        throw;
    }
}

object qualified_type(handle error) {
    object t = type_of(error);
    object mod = nb::str(t.attr("__module__"));
    object qual = nb::str(t.attr("__qualname__"));
    return nb::str("{}.{}").attr("format")(mod, qual);
}

object format_error_chain(handle error) {
    std::vector<object> keep; // identities stay valid while we hold them
    std::unordered_set<PyObject *> seen;
    nb::list parts;
    object current = nb::borrow(error);
    while (!current.is_none() && !seen.count(current.ptr())) {
        seen.insert(current.ptr());
        keep.push_back(current);
        object qual = type_of(current).attr("__qualname__");
        PyObject *s = PyObject_Str(current.ptr());
        if (!s) throw_error();
        object msg = nb::steal(s);
        parts.append(nb::str("{}: {}").attr("format")(qual, msg));
        object cause = current.attr("__cause__");
        if (truthy(cause)) {
            current = cause;
        } else if (!truthy(current.attr("__suppress_context__"))) {
            current = current.attr("__context__");
        } else {
            current = nb::none();
        }
    }
    return nb::str("\ncaused by ").attr("join")(parts);
}

object redacted_traceback(handle error) {
    object lines = g("traceback").attr("format_exception")(type_of(error), error, error.attr("__traceback__"));
    object text = nb::str("").attr("join")(lines).attr("rstrip")("\n");
    return g("redact")(text, g("qualified_type")(error));
}

// --- Masking the text of a provider exception chain -------------------------

// Read an attribute; a failing read (an odd property) counts as absent.
object attr_or_none(handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
    return nb::none();
}

// Write an attribute; a refused write (a read-only slot) leaves it as it was.
void set_attr_quiet(handle obj, const char *name, handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
}

// `value` masked when it is text that masking changes, else nothing.  A str
// subclass is read as a plain str, so none of its own methods run.
object masked_text(handle value) {
    if (!PyUnicode_Check(value.ptr())) return object();
    PyObject *plain = PyUnicode_FromObject(value.ptr());
    if (!plain) throw_error();
    object text = nb::steal(plain);
    object masked = g("redact")(text);
    if (PyUnicode_CheckExact(masked.ptr()) && PyUnicode_CheckExact(value.ptr()) &&
        PyUnicode_Compare(masked.ptr(), value.ptr()) == 0)
        return object();
    if (PyErr_Occurred()) throw_error();
    return masked;
}

object masked_dict(handle d, int depth);

// A tuple with its text items masked (one level of nested tuples and dicts
// too), or nothing when no item changed.
object masked_tuple(handle tup, int depth) {
    if (!PyTuple_Check(tup.ptr())) return object();
    Py_ssize_t n = PyTuple_GET_SIZE(tup.ptr());
    bool changed = false;
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        object item = nb::borrow(PyTuple_GET_ITEM(tup.ptr(), i));
        object masked = masked_text(item);
        if (!masked.is_valid() && depth > 0) masked = masked_tuple(item, depth - 1);
        if (!masked.is_valid() && depth > 0) masked = masked_dict(item, depth - 1);
        if (masked.is_valid()) {
            changed = true;
            out.append(masked);
        } else {
            out.append(item);
        }
    }
    if (!changed) return object();
    return nb::tuple(out);
}

// A copy of a plain dict with its text values masked (and, below the given
// depth, its tuple and dict values), or nothing when no value changed.
object masked_dict(handle d, int depth) {
    if (!PyDict_CheckExact(d.ptr())) return object();
    PyObject *items = PyDict_Items(d.ptr());
    if (!items) throw_error();
    object hold = nb::steal(items);
    object out = nb::steal(PyDict_New());
    if (!out.is_valid()) throw_error();
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject *pair = PyList_GET_ITEM(items, i); // (key, value) tuples made by the dict
        object key = nb::borrow(PyTuple_GET_ITEM(pair, 0));
        object value = nb::borrow(PyTuple_GET_ITEM(pair, 1));
        object masked = masked_text(value);
        if (!masked.is_valid() && depth > 0) masked = masked_tuple(value, depth - 1);
        if (!masked.is_valid() && depth > 0) masked = masked_dict(value, depth - 1);
        if (masked.is_valid()) changed = true;
        if (PyDict_SetItem(out.ptr(), key.ptr(), masked.is_valid() ? masked.ptr() : value.ptr()) < 0) throw_error();
    }
    if (!changed) return object();
    return out;
}

// Mask the text values held in an object's own attribute dict.
void mask_dict_texts(handle obj) {
    object d = attr_or_none(obj, "__dict__");
    if (!PyDict_CheckExact(d.ptr())) return;
    PyObject *items = PyDict_Items(d.ptr());
    if (!items) throw_error();
    object hold = nb::steal(items);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject *pair = PyList_GET_ITEM(items, i); // (key, value) tuples made by the dict
        object key = nb::borrow(PyTuple_GET_ITEM(pair, 0));
        object value = nb::borrow(PyTuple_GET_ITEM(pair, 1));
        object masked = masked_text(value);
        if (masked.is_valid() && PyDict_SetItem(d.ptr(), key.ptr(), masked.ptr()) < 0) throw_error();
    }
}

// The top-level package of an object's type ("opensandbox" for
// opensandbox.exceptions.sandbox.SandboxError).
object package_of(handle type) {
    object mod = attr_or_none(type, "__module__");
    if (!PyUnicode_Check(mod.ptr())) return nb::none();
    return nb::str(mod).attr("partition")(".")[0];
}

// Whether str(exc) still holds text that masking would change (a failing
// __str__ counts as no).
bool still_shows_secrets(handle exc) {
    PyObject *s = PyObject_Str(exc.ptr());
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
        PyErr_Clear();
        return false;
    }
    object shown = nb::steal(s);
    return masked_text(shown).is_valid();
}

// An object whose attributes are all plain values (text, numbers, None).
bool is_plain_record(handle obj) {
    object d = attr_or_none(obj, "__dict__");
    if (!PyDict_CheckExact(d.ptr()) || PyDict_GET_SIZE(d.ptr()) == 0) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
        if (!(value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
              PyFloat_CheckExact(value) || PyBool_Check(value)))
            return false;
    }
    return true;
}

// What the standard formatter shows of one exception, masked in place: string
// arguments (and strings in tuple arguments), an OSError's errno, strerror and
// file names, the notes, text attributes of its own (a message or request id
// that its __str__ renders), and, while its str() still shows a secret, the
// text of plain record objects of its own package that it holds (an SDK's
// error detail that its __str__ renders).
void mask_one_exception(handle exc) {
    object masked = masked_tuple(attr_or_none(exc, "args"), 2);
    if (masked.is_valid()) set_attr_quiet(exc, "args", masked);

    if (PyObject_TypeCheck(exc.ptr(), (PyTypeObject *) PyExc_OSError)) {
        // str() renders these, not args; any of them may hold text or a tuple.
        for (const char *name : {"errno", "strerror", "filename", "filename2"}) {
            object value = attr_or_none(exc, name);
            object m = masked_text(value);
            if (!m.is_valid()) m = masked_tuple(value, 1);
            if (m.is_valid()) set_attr_quiet(exc, name, m);
        }
    }

    object notes = attr_or_none(exc, "__notes__");
    if (PyList_Check(notes.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_Size(notes.ptr()); ++i) {
            PyObject *item = PyList_GetItemRef(notes.ptr(), i);
            if (!item) throw_error();
            object m = masked_text(nb::steal(item));
            if (m.is_valid() && PyList_SetItem(notes.ptr(), i, m.inc_ref().ptr()) < 0) throw_error();
        }
    }

    mask_dict_texts(exc);
    if (!still_shows_secrets(exc)) return;
    // Its __str__ renders text held elsewhere: an error record of the SDK's own.
    // Only plain records (text, numbers, None) are touched, never live SDK
    // objects such as clients or configurations.
    object own_package = package_of(type_of(exc));
    if (own_package.is_none() || own_package.equal(nb::str("builtins"))) return;
    object d = attr_or_none(exc, "__dict__");
    if (!PyDict_CheckExact(d.ptr())) return;
    PyObject *values = PyDict_Values(d.ptr());
    if (!values) throw_error();
    object hold = nb::steal(values);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
        object v = nb::borrow(PyList_GET_ITEM(values, i));
        if (PyExceptionInstance_Check(v.ptr()) || PyType_Check(v.ptr()) || PyModule_Check(v.ptr())) continue;
        if (!package_of(type_of(v)).equal(own_package) || !is_plain_record(v)) continue;
        mask_dict_texts(v);
    }
}

// Walk `exc` and the exceptions it was raised from or while handling (causes,
// contexts, members of exception groups), masking each in place.  Members of
// this package's error family end the walk along their branch: their messages
// are masked when they are built, and their own chains when they are raised.
void mask_exception_chain(handle exc) {
    object family = nb::none();
    {
        object modules = g("sys").attr("modules");
        object errors = modules.attr("get")("velk_tools.code_interpreter.errors");
        if (!errors.is_none()) family = attr_or_none(errors, "CodeInterpreterError");
    }
    std::vector<object> stack{nb::borrow(exc)};
    std::vector<object> keep; // identities stay valid while we hold them
    std::unordered_set<PyObject *> seen;
    while (!stack.empty()) {
        check_signals();
        object cur = stack.back();
        stack.pop_back();
        if (!PyExceptionInstance_Check(cur.ptr()) || seen.count(cur.ptr())) continue;
        seen.insert(cur.ptr());
        keep.push_back(cur);
        if (PyType_Check(family.ptr())) {
            int in_family = PyObject_IsInstance(cur.ptr(), family.ptr());
            if (in_family < 0) throw_error();
            if (in_family) continue;
        }
        mask_one_exception(cur);
        if (PyObject_TypeCheck(cur.ptr(), (PyTypeObject *) PyExc_BaseExceptionGroup)) {
            object members = attr_or_none(cur, "exceptions");
            if (PyTuple_Check(members.ptr()))
                for (Py_ssize_t i = PyTuple_GET_SIZE(members.ptr()); i-- > 0;)
                    stack.push_back(nb::borrow(PyTuple_GET_ITEM(members.ptr(), i)));
        }
        PyObject *context = PyException_GetContext(cur.ptr());
        if (context) stack.push_back(nb::steal(context));
        PyObject *cause = PyException_GetCause(cur.ptr());
        if (cause) stack.push_back(nb::steal(cause));
    }
}

} // namespace

VELK_MODULE(redaction,
    "Mask secrets in provider error text, log records and tracebacks.\n"
    "\n"
    "Two layers: registered credentials (``register_secret``) are replaced by exact value with\n"
    "\"[SECRET]\", longest first, then credential-shaped text is masked by the ordered rules of\n"
    "velk_core. ``redact`` masks one text; ``redacted_message``, ``redacted_chain`` and\n"
    "``redacted_traceback`` render an exception masked; ``get_redacting_logger`` gives a logger\n"
    "whose ``RedactingFilter`` masks every record's message and traceback before any handler\n"
    "sees it. Every sink masks what it renders: the provider exceptions chained beneath an error\n"
    "of the family are masked in place where it is raised; no other exception is altered.") {
    import("json");
    import("sys");
    import("re");
    import("threading");
    import("traceback");
    import("logging");
    from_import("velk_core.logging", {"LoggerManager"});
    from_import("velk_core.masking.rules", {"BuiltInMaskingRule", "CompiledMaskingRule", "MaskingRule"});
    from_import("velk_core.masking.text", {"MaskingRuleError", "mask_text"});

    set_global("SECRET_PLACEHOLDER", nb::str("[SECRET]"));
    set_global("REDACTION_FAILED", nb::str("[REDACTION FAILED]"));
    set_global("_MIN_REGISTERED_SECRET_LENGTH", nb::int_(8));

    object rule = g("MaskingRule");
    set_global("_URL_CREDENTIALS",
               rule("name"_a = "URL_CREDENTIALS", "pattern"_a = R"re((?<=://)[^/\s:@]+:[^@\s/]+@)re"));
    set_global("_SK_STYLE_KEY", rule("name"_a = "API_KEY", "pattern"_a = R"re(\bsk-[A-Za-z0-9_-]{6,})re"));
    set_global("_SINGLE_QUOTED_CREDENTIAL_KV",
               rule("name"_a = "QUOTED_CREDENTIAL_KV",
                    "pattern"_a =
                        R"re((?i)'[\w-]*(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)'\s*:\s*'[^']+')re"));

    object builtin = g("BuiltInMaskingRule");
    object compile = g("CompiledMaskingRule").attr("from_masking_rule");
    nb::list compiled;
    for (const char *name : RULE_ORDER) {
        object r = name[0] == '@' ? g(name + 1) : builtin.attr(name);
        compiled.append(compile(r));
    }
    set_global("_PROVIDER_ERROR_RULES", nb::tuple(compiled));

    ClassBuilder reg("_SecretRegistry");
    reg.doc("Configured secrets that every redaction masks by exact value")
        .def("__init__", [](Params<"self"> &a) -> object {
            a["self"_p].attr("values") = nb::tuple();
            a["self"_p].attr("_lock") = g("threading").attr("Lock")();
            return nb::none();
        })
        .def("add", [](Params<"self, value: str"> &a) -> object {
            const object &self = a["self"_p];
            with_(self.attr("_lock"), [&](object) -> object {
                object values = g("set")(self.attr("values"));
                values.attr("add")(a["value"_p]);
                object ordered = g("sorted")(values, "key"_a = g("len"), "reverse"_a = true);
                self.attr("values") = g("tuple")(ordered);
                return nb::none();
            });
            return nb::none();
        }, "Register ``value``; the tuple is rebound, longest value first.");
    reg.build();
    set_global("_SECRETS", g("_SecretRegistry")());

    def("register_secret", [](Params<"value: str | None -> None"> &a) -> object {
        const object &arg = a["value"_p];
        if (arg.is_none()) return nb::none();
        if (!PyUnicode_Check(arg.ptr())) {
            // The message names the type only: the value may be the secret.
            object type_name = type_of(arg).attr("__qualname__");
            raise(g("TypeError")(text({"a secret must be a str or None, not ", type_name})));
        }
        nb::str value = exact_str(arg, "a secret"); // a str subclass's own methods never run later
        Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        object min_len = g("_MIN_REGISTERED_SECRET_LENGTH");
        int shorter = PyObject_RichCompareBool(nb::int_(n).ptr(), min_len.ptr(), Py_LT);
        if (shorter < 0) throw_error();
        if (n == 0 || shorter) return nb::none();
        object secrets = g("_SECRETS");
        secrets.attr("add")(value);
        for (object &form : escaped_forms(value)) {
            int short_form = PyObject_RichCompareBool(g("len")(form).ptr(), min_len.ptr(), Py_LT);
            if (short_form < 0) throw_error();
            if (!short_form) secrets.attr("add")(form);
        }
        return nb::none();
    }, "Register a credential (8 characters or more) for exact-value masking by every later redaction.\n\n"
       "None, the empty string and shorter values are ignored; any other non-str value is a TypeError.\n"
       "The value is also masked as Python and JSON renderings show it inside a larger text: its\n"
       "``repr()`` body with either quote escaped or not, the body of ``json.dumps()``, the two escaped\n"
       "twice (a repr carried in JSON, JSON shown through repr), and the repr body of its UTF-8 bytes.");

    def("redact", redact,
        "Mask registered secrets and credential-shaped text in ``text``.\n\n"
        "Registered values become \"[SECRET]\", longest first; then the credential-shape rules run.\n"
        "When a masking rule fails, ``fallback`` is returned instead of any part of the text.");

    def("qualified_type", [](Params<"error: BaseException -> str"> &a) -> object { return qualified_type(a["error"_p]); },
        "The module-qualified name of the exception's type, e.g. ``builtins.ValueError``.");

    def("format_error_chain",
        [](Params<"error: BaseException -> str"> &a) -> object { return format_error_chain(a["error"_p]); },
        "The exception and its causes, outermost first, unmasked, joined by \"\\ncaused by \".");

    def("redacted_message", [](Params<"error: BaseException -> str"> &a) -> object {
        object msg = str_text(a["error"_p]);
        object fallback = g("qualified_type")(a["error"_p]);
        return g("redact")(msg, fallback);
    }, "``str(error)`` masked, or the qualified type name when masking fails.");

    def("redacted_chain", [](Params<"error: BaseException -> str"> &a) -> object {
        object chain = g("format_error_chain")(a["error"_p]);
        object fallback = g("qualified_type")(a["error"_p]);
        return g("redact")(chain, fallback);
    }, "The exception's cause chain masked, or the qualified type name when masking fails.");

    def("redacted_traceback",
        [](Params<"error: BaseException -> str"> &a) -> object { return redacted_traceback(a["error"_p]); },
        "The full traceback with chained exceptions, masked, or the qualified type name when masking fails.");

    def("_mask_exception_chain", [](Params<"exc: BaseException | None -> None"> &a) -> object {
        const object &exc = a["exc"_p];
        if (exc.is_none()) return nb::none();
        if (!PyExceptionInstance_Check(exc.ptr())) {
            object type_name = type_of(exc).attr("__qualname__");
            raise(g("TypeError")(text({"expected an exception or None, not ", type_name})));
        }
        mask_exception_chain(exc);
        return nb::none();
    }, "Mask, in place, the text that a provider exception and the exceptions it was raised from or\n"
       "while handling show when rendered: string arguments, an OSError's errno, strerror and file names,\n"
       "notes, and the text attributes its ``__str__`` reads.  Identity, type, cause and context stay;\n"
       "members of this package's error family (already masked) end the walk.  Called where a family\n"
       "error is raised from a provider exception, so that its rendered chain shows no secret.");

    ClassBuilder filt("RedactingFilter", g("logging").attr("Filter"));
    filt.doc("Mask secrets in a record's message and traceback before any handler sees it.")
        .def("filter", [](Params<"self, record: logging.LogRecord -> bool"> &a) -> object {
            const object &record = a["record"_p];
            object message = record.attr("getMessage")();
            object masked = g("redact")(message);
            record.attr("msg") = masked;
            record.attr("args") = nb::none();
            object exc_info = record.attr("exc_info");
            if (truthy(exc_info)) {
                object exc = exc_info[1];
                if (!exc.is_none()) {
                    record.attr("exc_text") = g("redacted_traceback")(exc);
                    record.attr("exc_info") = nb::none();
                }
            }
            return nb::bool_(true);
        }, "Mask the merged message and the traceback of ``record`` in place; always True.");
    filt.build();
    set_global("_REDACTING_FILTER", g("RedactingFilter")());

    def("get_redacting_logger", [](Params<"name: str -> logging.Logger"> &a) -> object {
        object logger = g("LoggerManager")().attr("get_logger")(a["name"_p]);
        logger.attr("addFilter")(g("_REDACTING_FILTER"));
        return logger;
    }, "The module logger ``name`` with the shared masking filter attached.");
}
