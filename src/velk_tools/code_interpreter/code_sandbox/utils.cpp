// Shared helpers of the sandbox back ends: bounded output capture, timeout
// and upload-path normalisation, the package-install program and the retry
// loops of sandbox creation and teardown.
#include "velk/rt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

using namespace velk;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// Bounded output sink
// ---------------------------------------------------------------------------

constexpr Py_ssize_t kMaxStreamedOutputChars = 256 * 1024;

// The budget of a sink: the module's `_MAX_STREAMED_OUTPUT_CHARS` as it stands
// when the sink is initialised (read once, so `append` stays a plain compare).
Py_ssize_t current_budget() {
    object value = g("_MAX_STREAMED_OUTPUT_CHARS");
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw_error();
    return n;
}

// Lines are kept as references to the caller's string objects together with
// their length in code points, so dropping the oldest line never re-measures.
// The running total is kept wide enough that no sequence of lengths (an
// object may report any length up to PY_SSIZE_T_MAX) can wrap it; what is
// shown of it saturates.
struct OutputSink {
    struct Line {
        PyObject *text; // owned
        Py_ssize_t length;
    };
    using Total = unsigned __int128;
    std::deque<Line> lines;
    Total size = 0;
    bool truncated = false;
    Py_ssize_t budget = kMaxStreamedOutputChars;

    OutputSink() = default;
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;
    ~OutputSink() { clear(); }

    void clear() {
        while (!lines.empty()) {
            PyObject *text = lines.back().text;
            lines.pop_back();
            Py_DECREF(text);
        }
        size = 0;
    }

    void append(handle line) {
        PyObject *o = line.ptr();
        Py_ssize_t n;
        if (PyUnicode_Check(o)) {
            n = PyUnicode_GET_LENGTH(o);
        } else {
            n = PyObject_Length(o);
            if (n < 0) throw_error();
        }
        lines.push_back({Py_NewRef(o), n});
        size += (Total) n + 1;
        while (size > (Total) std::max<Py_ssize_t>(budget, 0) && lines.size() > 1) {
            Line oldest = lines.front();
            lines.pop_front();
            size -= (Total) oldest.length + 1;
            truncated = true;
            Py_DECREF(oldest.text);
        }
    }

    object render() const {
        if (lines.empty()) return nb::str("");
        object notice;
        if (truncated) notice = g("_OUTPUT_TRUNCATED");
        // Join in one pass into a string of the right width; anything that is
        // not a string goes through str.join, which raises its usual TypeError.
        bool all_text = !notice.is_valid() || PyUnicode_Check(notice.ptr());
        Py_ssize_t total = (Py_ssize_t) lines.size() - 1;
        Py_UCS4 maxchar = 0;
        if (notice.is_valid() && all_text) {
            total += PyUnicode_GET_LENGTH(notice.ptr()) + 1;
            maxchar = PyUnicode_MAX_CHAR_VALUE(notice.ptr());
        }
        for (const Line &l : lines) {
            if (!PyUnicode_Check(l.text)) {
                all_text = false;
                break;
            }
            total += l.length;
            Py_UCS4 mc = PyUnicode_MAX_CHAR_VALUE(l.text);
            if (mc > maxchar) maxchar = mc;
        }
        if (!all_text) return join_generic(notice);

        PyObject *out = PyUnicode_New(total, maxchar);
        if (!out) throw_error();
        object result = nb::steal(out);
        const int kind = PyUnicode_KIND(out);
        char *data = (char *) PyUnicode_DATA(out);
        Py_ssize_t pos = 0;
        auto put = [&](PyObject *text, Py_ssize_t n) {
            if (PyUnicode_KIND(text) == kind) {
                std::memcpy(data + pos * kind, PyUnicode_DATA(text), (size_t) (n * kind));
            } else if (PyUnicode_CopyCharacters(out, pos, text, 0, n) < 0) {
                throw_error();
            }
            pos += n;
        };
        bool first = true;
        auto sep = [&] {
            if (!first) PyUnicode_WRITE(kind, data, pos++, '\n');
            first = false;
        };
        if (notice.is_valid()) {
            sep();
            put(notice.ptr(), PyUnicode_GET_LENGTH(notice.ptr()));
        }
        for (const Line &l : lines) {
            sep();
            put(l.text, l.length);
        }
        return result;
    }

    object join_generic(const object &notice) const {
        nb::list parts;
        if (notice.is_valid()) parts.append(notice);
        for (const Line &l : lines) parts.append(handle(l.text));
        return nb::str("\n").attr("join")(parts);
    }
};

// A BoundedOutputSink instance. Each import of the module makes its own class
// (a heap type, as a class statement would), so a second import neither
// clashes with the first nor keeps it alive; the sink itself is constructed
// when the object is made and (re)started by `__init__`.
struct SinkObject {
    PyObject_HEAD
    OutputSink sink;
    bool ready; // `__init__` ran
};

OutputSink &sink_in(PyObject *self) { return reinterpret_cast<SinkObject *>(self)->sink; }

// Extra arguments are left to `__init__`, as `object.__new__` leaves them.
PyObject *sink_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *obj = reinterpret_cast<SinkObject *>(self);
    new (&obj->sink) OutputSink();
    obj->ready = false;
    return self;
}

// The sink holds whatever it is handed: the garbage collector sees those
// references, so a line that refers back to its sink is no leak.
int sink_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    for (const OutputSink::Line &l : sink_in(self).lines) Py_VISIT(l.text);
    return 0;
}

int sink_clear(PyObject *self) {
    sink_in(self).clear();
    return 0;
}

void sink_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    sink_in(self).~OutputSink();
    type->tp_free(self);
    Py_DECREF(type);
}

// The private views, read as attributes (a `getset` descriptor, which
// refuses an object of another type with Python's own message).
PyObject *sink_get_lines(PyObject *self, void *) {
    try {
        nb::list items;
        for (const OutputSink::Line &l : sink_in(self).lines) items.append(handle(l.text));
        return nb::module_::import_("collections").attr("deque")(items).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject *sink_get_size(PyObject *self, void *) {
    OutputSink::Total size = std::min<OutputSink::Total>(sink_in(self).size, (OutputSink::Total) PY_SSIZE_T_MAX);
    return PyLong_FromSsize_t((Py_ssize_t) size);
}

PyObject *sink_get_truncated(PyObject *self, void *) { return PyBool_FromLong(sink_in(self).truncated); }

PyGetSetDef kSinkGetSet[] = {
    {"_lines", sink_get_lines, nullptr, "A copy of the retained lines, oldest first.", nullptr},
    {"_size", sink_get_size, nullptr, "Characters retained, one more per line for its line break.", nullptr},
    {"_truncated", sink_get_truncated, nullptr, "Whether older lines were dropped.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kSinkDoc =
    "Keep the newest streamed lines within a fixed character budget.\n\n"
    "Lines are counted in characters plus one for their line break; the "
    "oldest lines are dropped while over budget, the newest line is always "
    "kept whole, and a rendering from which lines were dropped starts with "
    "a notice.";

PyType_Slot kSinkSlots[] = {
    {Py_tp_new, (void *) sink_new},
    {Py_tp_dealloc, (void *) sink_dealloc},
    {Py_tp_traverse, (void *) sink_traverse},
    {Py_tp_clear, (void *) sink_clear},
    {Py_tp_getset, (void *) kSinkGetSet},
    {Py_tp_doc, (void *) kSinkDoc},
    {0, nullptr},
};

PyType_Spec kSinkSpec = {
    "velk_tools.code_interpreter.code_sandbox.utils.BoundedOutputSink",
    (int) sizeof(SinkObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    kSinkSlots,
};

// Python's refusal of a method called on an object of another type.
[[noreturn]] void wrong_self(const char *method, handle cls, handle self) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object", method,
                 ((PyTypeObject *) cls.ptr())->tp_name, Py_TYPE(self.ptr())->tp_name);
    throw_error();
}

// The sink behind `self`, a BoundedOutputSink of this module's copy (`cls`,
// the method's state) that `__init__` has started.
OutputSink &sink_of(handle cls, handle self, const char *method) {
    int ok = PyObject_TypeCheck(self.ptr(), (PyTypeObject *) cls.ptr());
    if (!ok) wrong_self(method, cls, self);
    if (!reinterpret_cast<SinkObject *>(self.ptr())->ready)
        raise_type(PyExc_TypeError, std::string("BoundedOutputSink.") + method +
                                        "() needs an initialised BoundedOutputSink instance");
    return sink_in(self.ptr());
}

// A method of BoundedOutputSink: a native function with a signature, whose
// state is the class it belongs to.
template <NamedImpl F> void sink_method(handle cls, const char *name, const char *doc, F impl) {
    std::string qualname = std::string("BoundedOutputSink.") + name;
    object method = fn(name, {nb::borrow(cls)}, impl, qualname.c_str());
    method.attr("__doc__") = nb::str(doc);
    nb::setattr(cls, name, method);
}

object make_sink_class() {
    PyObject *type = PyType_FromSpec(&kSinkSpec);
    if (!type) throw_error();
    object cls = nb::steal(type);
    sink_method(cls, "__init__", "Start empty, with the current character budget.",
                [](Params<"cls; self -> None"> &a) -> object {
        const object &cls = a["cls"_p], &self = a["self"_p];
        if (!PyObject_TypeCheck(self.ptr(), (PyTypeObject *) cls.ptr())) {
            PyErr_Format(PyExc_TypeError, "descriptor '__init__' requires a '%.100s' object but received a '%.100s'",
                         ((PyTypeObject *) cls.ptr())->tp_name, Py_TYPE(self.ptr())->tp_name);
            throw_error();
        }
        Py_ssize_t budget = current_budget();
        auto *obj = reinterpret_cast<SinkObject *>(self.ptr());
        obj->sink.clear();
        obj->sink.truncated = false;
        obj->sink.budget = budget;
        obj->ready = true;
        return nb::none();
    });
    sink_method(cls, "append", "Record one line (without its line break).",
                [](Params<"cls; self, line: str -> None"> &a) -> object {
        sink_of(a["cls"_p], a["self"_p], "append").append(a["line"_p]);
        return nb::none();
    });
    sink_method(cls, "render", "The retained output, with a notice when lines were dropped.",
                [](Params<"cls; self -> str"> &a) -> object {
        return sink_of(a["cls"_p], a["self"_p], "render").render();
    });
    return cls;
}

// ---------------------------------------------------------------------------
// Timeouts, upload paths, durations
// ---------------------------------------------------------------------------

[[noreturn]] void bad_sandbox_timeout(handle value) {
    raise_type(PyExc_ValueError,
               "sandbox timeout must be a positive number of seconds, got " + repr_of(value));
}

object resolve_sandbox_timeout(Params<"sandbox_timeout: float | None = None, *, legacy_timeout: float | None = None, "
                                      "kwargs: 'dict[str, Any] | None' = None, legacy_key: str = 'timeout', "
                                      "default: int = @DEFAULT_SANDBOX_TIMEOUT -> int"> &a) {
    object popped = nb::none();
    if (!a.is_none("kwargs"_p)) popped = a["kwargs"_p].attr("pop")(a["legacy_key"_p], nb::none());

    object value = a["default"_p];
    for (const object *candidate :
         std::initializer_list<const object *>{&a["sandbox_timeout"_p], &a["legacy_timeout"_p], &popped}) {
        if (!candidate->is_none()) {
            value = *candidate;
            break;
        }
    }
    int is_span = PyObject_IsInstance(value.ptr(), g("timedelta").ptr());
    if (is_span < 0) throw_error();
    if (is_span) value = value.attr("total_seconds")();

    PyObject *v = value.ptr();
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) bad_sandbox_timeout(value);
    // An unbounded or undefined lifetime is no number of seconds either.
    if (PyFloat_Check(v)) {
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw_error();
        if (!std::isfinite(d)) bad_sandbox_timeout(value);
    }
    PyObject *whole = PyNumber_Long(v);
    if (!whole) throw_error();
    object seconds = nb::steal(whole);
    if (seconds <= nb::int_(0)) bad_sandbox_timeout(value);
    return seconds;
}

// ---------------------------------------------------------------------------
// Package-install program
// ---------------------------------------------------------------------------

// A str.format template with the slots {packages} and {pip_unavailable}.
constexpr const char *kInstallScript = R"PY(import subprocess
import sys
import importlib
import re
import os
import site
from importlib.metadata import distribution, PackageNotFoundError

packages = {packages}


def _pip(*args):
    return subprocess.run(
        [sys.executable, "-m", "pip", *args],
        capture_output=True,
        text=True,
    )


result = _pip("--version")
if result.returncode != 0:
    raise RuntimeError({pip_unavailable}.format(sys.executable))

result = _pip("install", *packages)
if result.returncode != 0:
    raise RuntimeError((result.stderr or result.stdout).strip()[-2000:])

# pip falls back to a user-level install when site-packages is not writable.
# The user directory is on sys.path only if it existed at start-up, and pip
# may have just created it: add it now (addsitedir also reads its .pth files).
user_site = site.getusersitepackages() if site.ENABLE_USER_SITE else ""
if user_site and os.path.isdir(user_site):
    site.addsitedir(user_site)

importlib.invalidate_caches()

missing = []
for package in packages:
    name = re.split(r"[<>=!~\[; ]", package, maxsplit=1)[0].strip()
    if not name or "/" in package:
        continue
    try:
        distribution(name)
    except PackageNotFoundError:
        missing.append(name)

if missing:
    raise RuntimeError(
        f"pip reported success but {{missing!r}} is not installed for {{sys.executable}}"
    )
)PY";

object normalize_language(handle language) {
    object lowered = language.attr("lower")();
    if (truthy(lowered.attr("startswith")("python"))) return nb::str("python");
    return lowered;
}

bool supports_install(handle language) {
    object key = g("_normalize_language")(language);
    return truthy(g("_INSTALLABLE_LANGUAGES").attr("__contains__")(key));
}

object get_install_code(Params<"language: str, packages: list[str] -> str"> &a) {
    const object &language = a["language"_p];
    if (!truthy(g("supports_automatic_install")(language))) {
        object msg = g("PackageInstallErrorMessage").attr("UNSUPPORTED_LANGUAGE").attr("format")(language, language);
        raise(g("ValueError")(msg));
    }
    // The list is read once into plain strings: what is checked is exactly
    // what the program embeds, whatever the caller's objects do when iterated
    // or rendered again.  An entry starting with "-" would reach pip as an
    // option (another index, a requirements file, ...) and change what the
    // install does.
    nb::list packages = str_list(a["packages"_p], "package entry");
    for (handle entry : packages) {
        if (PyUnicode_GET_LENGTH(entry.ptr()) > 0 && PyUnicode_READ_CHAR(entry.ptr(), 0) == '-') {
            raise(g("ValueError")(nb::str("package entry {!r} starts with '-' and would be passed to pip "
                                          "as an option; only requirements are accepted")
                                      .attr("format")(entry)));
        }
    }
    object pip_unavailable = g("PackageInstallErrorMessage").attr("PIP_UNAVAILABLE");
    return g("_INSTALL_SCRIPT").attr("format")("packages"_a = g("repr")(packages),
                                               "pip_unavailable"_a = g("repr")(pip_unavailable));
}

// ---------------------------------------------------------------------------
// Retry loops
// ---------------------------------------------------------------------------

long as_index(handle value) {
    PyObject *idx = PyNumber_Index(value.ptr());
    if (!idx) throw_error();
    long n = PyLong_AsLong(idx);
    Py_DECREF(idx);
    if (n == -1 && PyErr_Occurred()) throw_error();
    return n;
}

// Whether `should_retry` accepts `exc` or an exception along its cause chain.
// A failure of the predicate or of the walk is raised as if inside `except`.
bool accepted_along_chain(handle should_retry, handle exc) {
    try {
        object chain = g("_cause_chain")(exc);
        for (handle link : chain)
            if (truthy(should_retry(link))) return true;
        return false;
    } catch (nb::python_error &e) {
        object raised = exc_of(e);
        if (PyObject *context = PyException_GetContext(raised.ptr()))
            Py_DECREF(context);
        else if (raised.ptr() != exc.ptr())
            PyException_SetContext(raised.ptr(), Py_NewRef(exc.ptr()));
        throw;
    }
}

Coro run_attempts(Params<"operation, *, attempts, backoff, should_retry"> a) {
    // Read from `a` (seen by the collector), never copied into locals kept
    // across an await: the operation is often a bound method of the object
    // that owns this frame.
    const object &operation = a["operation"_p], &attempts_obj = a["attempts"_p];
    const object &backoff = a["backoff"_p], &should_retry = a["should_retry"_p];
    long attempts = as_index(attempts_obj);
    for (long attempt = 1; attempt <= attempts; ++attempt) {
        object err;
        try {
            object result = co_await operation();
            co_return result;
        } catch (nb::python_error &e) {
            err = except_exception();
        }
        if (attempt >= attempts) rethrow(err);
        if (!accepted_along_chain(should_retry, err)) rethrow(err);
        g("logger").attr("info")("Sandbox operation retry %s/%s after: %s", nb::int_(attempt), attempts_obj, err);
        co_await g("asyncio").attr("sleep")(backoff);
    }
    co_return nb::none();
}

Coro retry_async(Params<"operation, *, attempts, backoff, should_retry, total_timeout=None"> a) {
    if (a["attempts"_p] < nb::int_(1)) raise(g("ValueError")(nb::str("`attempts` must be at least 1")));
    if (a["backoff"_p] < nb::int_(0)) raise(g("ValueError")(nb::str("`backoff` must be non-negative")));
    if (!a.is_none("total_timeout"_p) && a["total_timeout"_p] <= nb::int_(0))
        raise(g("ValueError")(nb::str("`total_timeout` must be positive")));
    // Only the awaited object keeps the attempts loop (a local holding it
    // across the await would be a reference the collector cannot see).
    object waiting = g("asyncio").attr("wait_for")(
        g("_run_attempts")(a["operation"_p], "attempts"_a = a["attempts"_p], "backoff"_a = a["backoff"_p],
                           "should_retry"_a = a["should_retry"_p]),
        a["total_timeout"_p]);
    object result = co_await waiting;
    co_return result;
}

Coro kill_with_retry(Params<"kill: 'Callable[[], Awaitable[object]]', *, attempts: int = 3, backoff: float = 0.5, "
                            "total_timeout: float = @DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS -> None"> a) {
    const object &attempts = a["attempts"_p], &total_timeout = a["total_timeout"_p];
    // The retry loop is built in a block of its own: only the awaited object
    // outlives it, so no copy of an argument is kept across the await.
    object retrying;
    {
        object backoff = a["backoff"_p];
        if (total_timeout > nb::int_(0) && attempts >= nb::int_(1))
            backoff = g("min")(backoff, total_timeout / (nb::int_(2) * attempts));
        object every_failure = fn("<lambda>", [](Params<"_exc"> &) -> object { return nb::bool_(true); },
                                  "kill_with_retry.<locals>.<lambda>");
        retrying = g("_retry_async")(a["kill"_p], "attempts"_a = attempts, "backoff"_a = backoff,
                                     "should_retry"_a = every_failure, "total_timeout"_a = total_timeout);
    }
    co_await retrying;
    co_return nb::none();
}

Coro terminate_with_retry(Params<"kill: 'Callable[[], Awaitable[object]]', *, timeout: float, "
                                 "error_message: str -> None"> a) {
    if (a["timeout"_p] <= nb::int_(0)) raise(g("ValueError")(nb::str("`timeout` must be positive")));
    object err;
    try {
        co_await g("kill_with_retry")(a["kill"_p], "total_timeout"_a = a["timeout"_p]);
        co_return nb::none();
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    object message = a["error_message"_p].attr("format")(nb::str(err));
    g("_mask_exception_chain")(err); // the provider's own text, as the chain renders it
    raise_from(g("SandboxTerminateError")(message, "stage"_a = g("Stage").attr("TERMINATE")), err);
    co_return nb::none();
}

Coro create_with_retry(Params<"create: 'Callable[[], Awaitable[Any]]', *, "
                              "is_transient: 'Callable[[BaseException], bool]', attempts: int = 3, "
                              "backoff: float = 2.0, total_timeout: float | None = None -> 'Any'"> a) {
    // The operation is passed on from `a` (seen by the collector), never
    // copied into a local kept across the await.
    object err;
    try {
        object result = co_await g("_retry_async")(a["create"_p], "attempts"_a = a["attempts"_p],
                                                   "backoff"_a = a["backoff"_p], "should_retry"_a = a["is_transient"_p],
                                                   "total_timeout"_a = a["total_timeout"_p]);
        co_return result;
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    // A start error given up on: the provider exceptions beneath it render masked
    // too. Anything else is re-raised untouched (the back end wraps it).
    if (matches(err, g("CodeInterpreterError"))) {
        g("_mask_exception_chain")(err.attr("__cause__"));
        g("_mask_exception_chain")(err.attr("__context__"));
    }
    rethrow(err);
    co_return nb::none();
}

} // namespace

VELK_MODULE(utils,
            "Shared helpers of the sandbox back ends: output capture, timeouts, upload paths, the "
            "package-install program and retry loops.\n\n"
            "Every back end builds on these instead of carrying its own copy:\n\n"
            "- ``BoundedOutputSink`` keeps the newest lines of a streamed output within a fixed\n"
            "  character budget; ``render()`` joins them, starting with a notice when older lines\n"
            "  were dropped.\n"
            "- ``resolve_timeout`` turns an execution ``timeout`` into the limit to enforce (the\n"
            "  default for None, no limit for zero or less); ``resolve_sandbox_timeout`` reads a\n"
            "  session lifetime, in whole seconds, from the uniform value or a back end's legacy\n"
            "  keyword.\n"
            "- ``build_upload_path`` places an attachment inside the sandbox and\n"
            "  ``calculate_duration_ms`` measures an operation.\n"
            "- ``supports_automatic_install`` and ``get_install_code`` give the Python program that\n"
            "  installs ``additional_packages`` with pip inside a sandbox and checks that they are\n"
            "  importable afterwards.\n"
            "- ``create_with_retry`` retries a sandbox creation while its failures are transient;\n"
            "  ``kill_with_retry`` and ``terminate_with_retry`` tear a sandbox down within a time\n"
            "  budget, the latter raising ``SandboxTerminateError`` when every attempt failed.\n\n"
            "Example::\n\n"
            "    sandbox = await create_with_retry(start_once, is_transient=is_transient, attempts=3)\n"
            "    await terminate_with_retry(sandbox.kill, timeout=10,\n"
            "                               error_message=\"Failed to terminate: {}\")\n") {
    import("asyncio");
    import("collections");
    import("time");
    from_import("datetime", {"timedelta"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_EXECUTION_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                 "DEFAULT_SANDBOX_TIMEOUT", "PackageInstallErrorMessage"});
    from_import("velk_tools.code_interpreter.errors",
                {"CodeInterpreterError", "SandboxTerminateError", "Stage", "_cause_chain"});
    from_import("velk_tools.code_interpreter.redaction", {"_mask_exception_chain", "get_redacting_logger"});
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    // -- Bounded output sink -------------------------------------------------
    set_global("_MAX_STREAMED_OUTPUT_CHARS", nb::int_(kMaxStreamedOutputChars));
    set_global("_OUTPUT_TRUNCATED",
               text({"[... earlier output truncated, keeping the last ",
                     std::to_string(kMaxStreamedOutputChars / 1024), "K characters ...]"}));

    set_global("BoundedOutputSink", make_sink_class());

    // -- Timeouts, upload paths, durations -----------------------------------
    def("resolve_timeout", [](Params<"timeout: float | None, "
                                      "default: float | None = @DEFAULT_EXECUTION_TIMEOUT -> float | None"> &a)
                               -> object {
        if (a.is_none("timeout"_p)) return a["default"_p];
        if (a["timeout"_p] <= nb::int_(0)) return nb::none();
        return a["timeout"_p];
    }, "The execution time limit to enforce: the default for None, None (no limit) for zero or less.");

    def("resolve_sandbox_timeout", resolve_sandbox_timeout,
        "The session lifetime in whole seconds (at least 1) from the uniform value, the legacy "
        "value or the legacy keyword popped from `kwargs`, in that order.");

    def("build_upload_path",
        [](Params<"filename: str, upload_dir: str | None, default_dir: str | None -> str"> &a) -> object {
        const object &base = a.is_none("upload_dir"_p) ? a["default_dir"_p] : a["upload_dir"_p];
        if (base.is_none() || !truthy(base)) return a["filename"_p];
        return nb::str("{}/{}").attr("format")(base.attr("rstrip")("/"), a["filename"_p]);
    }, "Where an attachment lands inside the sandbox.");

    def("calculate_duration_ms", [](Params<"start_time: float -> int"> &a) -> object {
        object elapsed = g("time").attr("time")() - a["start_time"_p];
        return g("int")(elapsed * nb::int_(1000));
    }, "Milliseconds elapsed since `start_time` (a time.time() value), truncated.");

    // -- Package-install program ---------------------------------------------
    set_global("_INSTALLABLE_LANGUAGES", nb::steal(PySet_New(nb::make_tuple("python", "py").ptr())));
    set_global("_INSTALL_SCRIPT", nb::str(kInstallScript));

    def("_normalize_language", [](Params<"language"> &a) -> object { return normalize_language(a["language"_p]); },
        "The installer key for this spelling of a language, or the lower-cased language.");
    def("supports_automatic_install",
        [](Params<"language: str -> bool"> &a) -> object { return nb::bool_(supports_install(a["language"_p])); },
        "Whether `additional_packages` can be installed automatically for `language`.");
    def("get_install_code", get_install_code,
        "The Python program that installs `packages` with pip inside the sandbox and verifies them.");

    // -- Retry loops -----------------------------------------------------------
    def_async("_run_attempts", run_attempts);
    def_async("_retry_async", retry_async);
    def_async("kill_with_retry", kill_with_retry,
              "Kill a sandbox, retrying every failure within `total_timeout` seconds.");
    def_async("terminate_with_retry", terminate_with_retry,
              "Tear a sandbox down within `timeout` seconds; a final failure raises SandboxTerminateError.");
    def_async("create_with_retry", create_with_retry, "Create a sandbox, retrying transient failures.");
}
