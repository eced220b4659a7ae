// velk_tools.code_interpreter.redaction: masking of secrets in error texts,
// log records and tracebacks.
//
// Two layers: registered exact values (replaced by "[SECRET]", longest first)
// and the ordered credential-shape rules applied by velk_core's mask_text.
// Masking never alters an exception object: every sink masks what it renders.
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

object type_of(handle o) { return nb::borrow((PyObject *) Py_TYPE(o.ptr())); }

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

object redact(Args &a) {
    object text = a[0];
    // One read of the registry's snapshot; registration rebinds, never mutates.
    object values = g("_SECRETS").attr("values");
    text = replace_values(std::move(text), values);
    object mask_text = g("mask_text");
    object rules = g("_PROVIDER_ERROR_RULES");
    PyObject *args[2] = {text.ptr(), rules.ptr()};
    PyObject *r = PyObject_Vectorcall(mask_text.ptr(), args, 2, nullptr);
    if (r) return nb::steal(r);
    PyObject *exc = PyErr_GetRaisedException();
    object err = nb::steal(exc);
    object rule_error = g("MaskingRuleError");
    int m = PyErr_GivenExceptionMatches(exc, rule_error.ptr());
    if (m) return a[1];
    PyErr_SetRaisedException(err.release().ptr());
    throw_error();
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

} // namespace

VELK_MODULE(redaction, "Mask secrets in provider error text, log records and tracebacks.\n\n"
                       "Registered credentials are replaced by exact value, then credential-shaped text is\n"
                       "masked by the ordered rules of velk_core. Masking never alters an exception object.") {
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
        .def("__init__", "self", [](Args &a) -> object {
            a[0].attr("values") = nb::tuple();
            a[0].attr("_lock") = g("threading").attr("Lock")();
            return nb::none();
        })
        .def("add", "self, value: str", [](Args &a) -> object {
            object self = a[0];
            with_(self.attr("_lock"), [&](object) -> object {
                object values = g("set")(self.attr("values"));
                values.attr("add")(a[1]);
                object ordered = g("sorted")(values, "key"_a = g("len"), "reverse"_a = true);
                self.attr("values") = g("tuple")(ordered);
                return nb::none();
            });
            return nb::none();
        }, "Register ``value``; the tuple is rebound, longest value first.");
    reg.build();
    set_global("_SECRETS", g("_SecretRegistry")());

    def("register_secret", "value: str | None", [](Args &a) -> object {
        if (a.is_none(0)) return nb::none();
        if (!PyUnicode_Check(a[0].ptr())) {
            // The message names the type only: the value may be the secret.
            object type_name = nb::handle((PyObject *) Py_TYPE(a[0].ptr())).attr("__qualname__");
            raise(g("TypeError")(text({"a secret must be a str or None, not ", type_name})));
        }
        nb::str value = exact_str(a[0], "a secret"); // a str subclass's own methods never run later
        Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        object min_len = g("_MIN_REGISTERED_SECRET_LENGTH");
        int shorter = PyObject_RichCompareBool(nb::int_(n).ptr(), min_len.ptr(), Py_LT);
        if (shorter < 0) throw_error();
        if (n == 0 || shorter) return nb::none();
        object secrets = g("_SECRETS");
        secrets.attr("add")(value);
        for (object form : {escaped_form(value), escaped_bytes_form(value)})
            if (form.is_valid() && !form.equal(value)) secrets.attr("add")(form);
        return nb::none();
    }, "Register a credential (8 characters or more) for exact-value masking by every later redaction.\n\n"
       "None, the empty string and shorter values are ignored; any other non-str value is a TypeError.\n"
       "The value is also masked as ``repr()`` shows it inside quotes (escaped quotes, backslashes and\n"
       "control characters), as in the message of a KeyError or of an error with bytes arguments.");

    def("redact", "text: str, fallback: str = @REDACTION_FAILED", redact,
        "Mask registered secrets and credential-shaped text in ``text``.\n\n"
        "Registered values become \"[SECRET]\", longest first; then the credential-shape rules run.\n"
        "When a masking rule fails, ``fallback`` is returned instead of any part of the text.");

    def("qualified_type", "error: BaseException", [](Args &a) -> object { return qualified_type(a[0]); },
        "The module-qualified name of the exception's type, e.g. ``builtins.ValueError``.");

    def("format_error_chain", "error: BaseException", [](Args &a) -> object { return format_error_chain(a[0]); },
        "The exception and its causes, outermost first, unmasked, joined by \"\\ncaused by \".");

    def("redacted_message", "error: BaseException", [](Args &a) -> object {
        PyObject *s = PyObject_Str(a[0].ptr());
        if (!s) throw_error();
        object msg = nb::steal(s);
        object fallback = g("qualified_type")(a[0]);
        return g("redact")(msg, fallback);
    }, "``str(error)`` masked, or the qualified type name when masking fails.");

    def("redacted_chain", "error: BaseException", [](Args &a) -> object {
        object chain = g("format_error_chain")(a[0]);
        object fallback = g("qualified_type")(a[0]);
        return g("redact")(chain, fallback);
    }, "The exception's cause chain masked, or the qualified type name when masking fails.");

    def("redacted_traceback", "error: BaseException", [](Args &a) -> object { return redacted_traceback(a[0]); },
        "The full traceback with chained exceptions, masked, or the qualified type name when masking fails.");

    ClassBuilder filt("RedactingFilter", g("logging").attr("Filter"));
    filt.doc("Mask secrets in a record's message and traceback before any handler sees it.")
        .def("filter", "self, record: logging.LogRecord", [](Args &a) -> object {
            object record = a[1];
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

    def("get_redacting_logger", "name: str", [](Args &a) -> object {
        object logger = g("LoggerManager")().attr("get_logger")(a[0]);
        logger.attr("addFilter")(g("_REDACTING_FILTER"));
        return logger;
    }, "The module logger ``name`` with the shared masking filter attached.");
}
