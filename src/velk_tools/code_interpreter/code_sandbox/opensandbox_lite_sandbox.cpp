// velk_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox: the
// OpenSandbox back end without the server's Jupyter interpreter.  At creation
// it writes its own interpreter daemon and relay program into the sandbox and
// starts the daemon; every cell is a file run through the relay by the
// sandbox's command service, whose output comes back one JSON-encoded line at
// a time and ends with a report line.
#include "velk/rt.hpp"
#include "velk/checked.hpp"

#include "backend.hpp"

#include <string>

using namespace velk;
using namespace nb::literals;

namespace {

using velk::backend::set_status;
using velk::backend::span_attrs;

// `report.get(key)` for a report that is a JSON object; anything else has no
// members.
object member(handle report, const char *key) {
    if (!PyDict_Check(report.ptr())) return nb::none();
    PyObject *out = nullptr;
    if (PyDict_GetItemStringRef(report.ptr(), key, &out) < 0) throw_error();
    return out ? nb::steal(out) : object(nb::none());
}

nb::str text_of_type(const char *prefix, handle value) {
    return text({prefix, nb::handle((PyObject *) Py_TYPE(value.ptr())).attr("__qualname__")});
}

object as_text(handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return str_text(value);
}

object create_result(const char *status, handle code, handle stdout_text, handle stderr_text, handle error,
                     handle start_time);

// ---------------------------------------------------------------------------
// Text functions of every relay exchange
// ---------------------------------------------------------------------------

// `text` without its trailing line feeds (a new exact str).
object strip_line_feeds(handle text) {
    PyObject *t = text.ptr();
    Py_ssize_t end = PyUnicode_GET_LENGTH(t);
    while (end > 0 && PyUnicode_READ_CHAR(t, end - 1) == '\n') --end;
    PyObject *out = PyUnicode_Substring(t, 0, end);
    if (!out) throw_error();
    return nb::steal(out);
}

// Whether `line`, which begins with a double quote and does not parse as JSON,
// is the start of a JSON string cut short: what is left of the relay's last line
// when the relay was ended while writing it. A line whose string closes (and
// goes on), or which holds what no JSON string does, is not.
bool cut_string(PyObject *line) {
    const int kind = PyUnicode_KIND(line);
    const void *data = PyUnicode_DATA(line);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    auto hex = [](Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (Py_ssize_t i = 1; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '"' || c < 0x20) return false;
        if (c != '\\') continue;
        if (++i == n) return true;
        c = PyUnicode_READ(kind, data, i);
        if (c == 'u') {
            for (int k = 0; k < 4; ++k) {
                if (++i == n) return true;
                if (!hex(PyUnicode_READ(kind, data, i))) return false;
            }
        } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't') {
            return false;
        }
    }
    return true;
}

// _decode_line(text): one relayed line as the cell wrote it; None for the
// remnant of a line cut short.
object decode_line(handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(g("TypeError")(text_of_type("a relayed line must be str, not ", text)));
    object line = strip_line_feeds(text);
    if (PyUnicode_GET_LENGTH(line.ptr()) == 0 || PyUnicode_READ_CHAR(line.ptr(), 0) != '"') return line;
    try {
        return g("json").attr("loads")(line);
    } catch (nb::python_error &e) {
        if (!matches(e.value(), PyExc_ValueError)) throw;
    }
    // The relay writes every line whole or not at all, but a relay ended mid-write
    // (its time budget ran out in a flood) leaves a piece of its last line: that
    // is no line the cell wrote.
    if (cut_string(line.ptr())) return nb::none();
    return line;
}

// _joined(messages): the texts of output messages, each without its
// trailing line feeds, joined with one line feed.
object joined(handle messages) {
    if (messages.is_none() || !truthy(messages)) return nb::str("");
    nb::list parts;
    for_each(messages, [&](object message) {
        object text = message.attr("text");
        if (!PyUnicode_Check(text.ptr()))
            raise(g("TypeError")(text_of_type("an output message's text must be str, not ", text)));
        parts.append(strip_line_feeds(text));
    });
    return nb::str("\n").attr("join")(parts);
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

// OpenSandboxLite.create(*args, **kwargs)
Coro create(Params<"__class__; cls, *args: 'Any', **kwargs: 'Any' -> 'Self'"> a) {
    const object &cls = a["cls"_p], &args = a["args"_p], &kwargs = a["kwargs"_p];
    // Bound as a call would bind them, without defaults: arguments that do not
    // fit fail here, before anything exists.
    object signature = g("inspect").attr("signature")(g("OpenSandbox").attr("create"));
    object bound = call_kw(signature.attr("bind"), args, kwargs);
    object language = bound.attr("arguments").attr("get")("language");
    if (!language.is_none()) {
        bool python = false;
        if (PyUnicode_Check(language.ptr())) {
            object lowered = nb::handle((PyObject *) &PyUnicode_Type).attr("lower")(language);
            python = lowered.equal(g("Language").attr("PYTHON"));
        }
        if (!python)
            raise(g("ValueError")(g("LiteErrorMessage").attr("UNSUPPORTED_LANGUAGE").attr("format")(language)));
    }
    object base_create = super_of(a["__class__"_p], cls).attr("create");
    object pending = call_kw(base_create, args, kwargs);
    object instance = co_await pending;
    co_return instance;
}

// OpenSandboxLite._startup_kwargs(entrypoint, kwargs)
object startup_kwargs(Params<"entrypoint, kwargs"> &a) {
    const object &entrypoint = a["entrypoint"_p], &kwargs = a["kwargs"_p];
    object start = truthy(entrypoint) ? entrypoint : object(g("list")(g("LiteConfig").attr("NOOP_ENTRYPOINT")));
    object caller_env = kwargs.attr("get")("env");
    object result = g("OpenSandbox").attr("_startup_kwargs")(start, kwargs);
    // Nothing in a Lite sandbox talks to Jupyter, and any cell could read the
    // environment: the Jupyter address and token stay out unless the caller
    // asked for them.
    object env = member(result, "env");
    if (PyDict_Check(env.ptr())) {
        for (const char *key : {"JUPYTER_HOST", "JUPYTER_TOKEN"}) {
            nb::str name(key);
            bool asked = !caller_env.is_none() && truthy(caller_env) &&
                         PySequence_Contains(caller_env.ptr(), name.ptr()) == 1;
            if (PyErr_Occurred()) throw_error();
            if (!asked && PyDict_DelItem(env.ptr(), name.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
                PyErr_Clear();
            }
        }
    }
    return result;
}

// OpenSandboxLite._relay(*args): the shell command line of one relay step.
object relay_line(Params<"*args"> &a) {
    object quote = g("shlex").attr("quote");
    nb::list words;
    words.append(quote(nb::str("python3")));
    words.append(quote(nb::str("-u")));
    words.append(quote(g("_CLIENT_PATH")));
    words.append(quote(g("_PREFIX")));
    for_each(a["args"_p], [&](object word) { words.append(quote(word)); });
    return nb::str(" ").attr("join")(words);
}

// The file entries of both programs, as written into the sandbox.
nb::list program_entries() {
    nb::list entries;
    object write_entry = g("WriteEntry");
    entries.append(write_entry("path"_a = g("_DAEMON_PATH"), "data"_a = g("DAEMON_SOURCE")));
    entries.append(write_entry("path"_a = g("_CLIENT_PATH"), "data"_a = g("CLIENT_SOURCE")));
    return entries;
}

// OpenSandboxLite._start_interpreter(sandbox): write both programs, start the
// daemon without waiting for it to be ready.
Coro start_interpreter(Params<"cls, sandbox"> a) {
    const object &cls = a["cls"_p], &sandbox = a["sandbox"_p];
    object message = g("ErrorMessage").attr("SANDBOX_START_FAILED");
    object stage = g("Stage").attr("INTERPRETER_INIT");
    object err;
    object execution;
    try {
        co_await sandbox.attr("files").attr("write_files")(program_entries());
        object launch = cls.attr("_relay")("launch");
        execution = co_await sandbox.attr("commands").attr("run")(launch);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err) {
        object text = message.attr("format")(str_text(err));
        g("_mask_exception_chain")(err);
        raise_from(g("SandboxStartError")(text, "stage"_a = stage,
                                          "classifier"_a = cls.attr("_is_transient_create_error")),
                   err);
    }
    object exit_code = execution.attr("exit_code");
    if (!exit_code.equal(nb::int_(0))) {
        object detail = g("_joined")(execution.attr("logs").attr("stderr"));
        if (!truthy(detail)) detail = str_text(exit_code);
        raise(g("SandboxStartError")(message.attr("format")(detail), "stage"_a = stage));
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Cell execution
// ---------------------------------------------------------------------------

// _relay_line(sink, forward, message): one streamed line of one relay stream.
// Every line is recorded (a failure's text is made of them); only the lines the
// cell wrote reach the caller's callback: a line the relay's interpreter wrote
// (a traceback, a relay program it could not open) is no output of the code.
Coro relay_line_handler(Params<"sink, forward, message"> a) {
    const object &sink = a["sink"_p], &forward = a["forward"_p], &message = a["message"_p];
    object text = getattr_or_none(message, "text");
    if (text.is_none() || !truthy(text)) text = nb::str("");
    object line = g("_decode_line")(text);
    if (line.is_none()) co_return nb::none();
    sink.attr("append")(line);
    // The relay writes each of the cell's lines as a JSON string literal, which
    // never reads the same as the text it encodes; any other line is kept as it
    // came.
    bool relayed = PyUnicode_Check(text.ptr()) && PyUnicode_Check(line.ptr()) &&
                   PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '"' &&
                   !line.equal(strip_line_feeds(text));
    if (relayed && !forward.is_none()) forward(line);
    co_return nb::none();
}

// _capture_init(state, message): the command's execution id.
Coro capture_init(Params<"state, message"> a) {
    a["state"_p]["execution_id"] = getattr_or_none(a["message"_p], "id");
    co_return nb::none();
}

// _on_stderr(state, message): the report line, or an ordinary stderr line.
Coro on_stderr(Params<"state, message"> a) {
    const object &state = a["state"_p], &message = a["message"_p];
    object text = getattr_or_none(message, "text");
    if (text.is_none() || !truthy(text)) text = nb::str("");
    object marker = state["marker"];
    if (PyUnicode_Check(text.ptr()) && truthy(text.attr("startswith")(marker))) {
        PyObject *tail = PyUnicode_Substring(text.ptr(), PyUnicode_GET_LENGTH(marker.ptr()), PY_SSIZE_T_MAX);
        if (!tail) throw_error();
        object rest = nb::steal(tail);
        state["reports"].attr("append")(g("json").attr("loads")(rest));
        co_return nb::none();
    }
    co_await state["forward_stderr"](message);
    co_return nb::none();
}

// self._run_cell(code, nonce, effective_timeout, handlers)
Coro run_cell(Params<"self, code, nonce, effective_timeout, handlers"> a) {
    const object &self = a["self"_p], &nonce = a["nonce"_p], &effective_timeout = a["effective_timeout"_p];
    object sandbox = self.attr("_sandbox");
    object cell_path = text({g("_PREFIX"), "_cell_", nonce, ".py"});
    nb::list entries;
    entries.append(g("WriteEntry")("path"_a = cell_path, "data"_a = a["code"_p]));
    co_await sandbox.attr("files").attr("write_files")(entries);
    object opts = nb::none();
    if (!effective_timeout.is_none())
        opts = g("RunCommandOpts")("timeout"_a = g("timedelta")("seconds"_a = effective_timeout));
    object command = self.attr("_relay")("run", cell_path, nonce);
    object execution = co_await sandbox.attr("commands").attr("run")(command, "opts"_a = opts, "handlers"_a = a["handlers"_p]);
    co_return execution;
}

// Whether a failure of the run is a broken transport: the SDK's connection and
// time-out exceptions, and any SDK exception raised from an HTTP transport
// failure, which is then classified by that cause.
bool transport_failure(handle err) {
    if (matches(err, nb::make_tuple(g("SandboxConnectionException"), g("SandboxTimeoutException")))) return true;
    if (!matches(err, g("SandboxException"))) return false;
    PyObject *cause = PyException_GetCause(err.ptr());
    if (!cause) return false;
    object c = nb::steal(cause);
    return matches(c, g("httpx").attr("TransportError"));
}

// Whether the call's last report says that the daemon's program is missing: the
// relay found no live daemon, and could start none.
bool reported_missing(handle state) {
    object reports = state["reports"];
    if (!truthy(reports)) return false;
    object daemon = member(reports.attr("__getitem__")(-1), "daemon");
    return PyUnicode_Check(daemon.ptr()) && daemon.equal(nb::str("missing"));
}

// Whether a finished run found the programs under the prefix gone (a cell may
// delete them): the relay could not be started, or it found no daemon program
// to start.  Neither ran the cell.
bool programs_missing(handle execution, handle state) {
    if (truthy(state["reports"])) return reported_missing(state);
    // The interpreter's own exit code when it cannot open the program it was given.
    if (!getattr_or_none(execution, "exit_code").equal(nb::int_(2))) return false;
    object said = g("_joined")(execution.attr("logs").attr("stderr"));
    int found = PySequence_Contains(said.ptr(), g("_CLIENT_PATH").ptr());
    if (found < 0) throw_error();
    return found == 1;
}

// _restore_programs(self, state): write both programs again and start a daemon
// unless a live one is recorded (the relay's "ensure"): a cell that deleted
// only the programs leaves a daemon that still holds its state.  When the state
// is lost, the notice goes to the call's standard error: the first try found no
// live daemon (it reported the daemon's program missing), or "ensure" found the
// recorded daemon replaced, by itself or by another relay.  Returns the notice's
// output message, or None when the state was kept.
Coro restore_programs(Params<"self, state"> a) {
    const object &self = a["self"_p], &state = a["state"_p];
    object sandbox = self.attr("_sandbox");
    const bool lost = reported_missing(state);
    co_await sandbox.attr("files").attr("write_files")(program_entries());
    object ensured = co_await sandbox.attr("commands").attr("run")(self.attr("_relay")("ensure"));
    object answer = nb::none();
    try {
        answer = g("json").attr("loads")(g("_joined")(ensured.attr("logs").attr("stdout")));
    } catch (nb::python_error &e) {
        if (!matches(e.value(), PyExc_ValueError)) throw;
    }
    if (!lost && !truthy(member(answer, "restarted"))) co_return nb::none();
    object text = g("json").attr("dumps")(g("LiteErrorMessage").attr("PROGRAMS_RESTORED"));
    object now = g("int")(g("time").attr("time")() * nb::int_(1000));
    object notice = g("OutputMessage")("text"_a = text, "timestamp"_a = now, "is_error"_a = true);
    co_await state["forward_stderr"](notice);
    co_return notice;
}

// self.execute_code(code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None, **kwargs)
Coro execute_code(Params<"self, code: str, timeout: float | None = None, files: 'list[Attachment] | None' = None, "
                   "upload_dir: str | None = None, on_stdout: 'Callable[[str], object] | None' = None, "
                   "on_stderr: 'Callable[[str], object] | None' = None, **kwargs: 'Any' -> ExecutionResult"> a) {
    const object &self = a["self"_p], &code = a["code"_p], &files = a["files"_p];
    span_attrs({{"BACKEND", self.attr("_BACKEND")}});
    if (getattr_or_none(self, "_sandbox").is_none())
        raise(g("SandboxNotInitializedError")(g("ErrorMessage").attr("SANDBOX_NOT_INITIALIZED")));
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});

    object effective_timeout = g("resolve_timeout")(a["timeout"_p]);
    object start_time = g("time").attr("time")();
    object nonce = g("uuid").attr("uuid4")().attr("hex");
    object marker = text({g("_REPORT_MARK"), nonce, ":"});

    object sink_type = g("BoundedOutputSink");
    object out_sink = sink_type(), err_sink = sink_type();
    object make_handler = self.attr("_relayed_line_handler");
    // Per-call state, shared with the stream handlers through a dict.
    nb::dict state;
    state["marker"] = marker;
    state["reports"] = nb::list();
    state["execution_id"] = nb::none();
    state["forward_stderr"] = make_handler(err_sink, a["on_stderr"_p]);
    object partial = g("functools").attr("partial");
    auto make_handlers = [&] {
        return g("ExecutionHandlers")("on_init"_a = partial(g("_capture_init"), state),
                                      "on_stdout"_a = make_handler(out_sink, a["on_stdout"_p]),
                                      "on_stderr"_a = partial(g("_on_stderr"), state));
    };
    object handlers = make_handlers();

    object err;
    object execution;
    object deadline;
    object started;
    try {
        if (truthy(files)) co_await self.attr("_upload_files")(files, a["upload_dir"_p]);
        started = g("time").attr("monotonic")();
        object limit = nb::none();
        if (!effective_timeout.is_none()) limit = effective_timeout + g("LiteConfig").attr("STREAM_GRACE_SECONDS");
        deadline = g("asyncio").attr("timeout")(limit);
        co_await deadline.attr("__aenter__")();
        object run_err;
        try {
            object run = self.attr("_run_cell")(code, nonce, effective_timeout, handlers);
            execution = co_await run;
            if (programs_missing(execution, state)) {
                // The cell never ran: once the programs are back, it runs, after
                // the notice when the daemon had to be started afresh.  Nothing
                // the first try wrote is the cell's: the records start empty.
                out_sink = sink_type();
                err_sink = sink_type();
                state["forward_stderr"] = make_handler(err_sink, a["on_stderr"_p]);
                handlers = make_handlers();
                object notice = co_await g("_restore_programs")(self, state);
                state["reports"].attr("clear")();
                execution = co_await self.attr("_run_cell")(code, nonce, effective_timeout, handlers);
                if (!notice.is_none()) execution.attr("logs").attr("stderr").attr("insert")(0, notice);
            }
        } catch (nb::python_error &e) {
            run_err = exc_of(e);
        }
        if (run_err) {
            object tb = nb::steal(PyException_GetTraceback(run_err.ptr()));
            if (!tb.is_valid()) tb = nb::none();
            object run_err_type = nb::borrow((PyObject *) Py_TYPE(run_err.ptr()));
            object suppressed = co_await deadline.attr("__aexit__")(run_err_type, run_err, tb);
            if (!truthy(suppressed)) rethrow(run_err);
        } else {
            object none = nb::none();
            co_await deadline.attr("__aexit__")(none, none, none);
        }
    } catch (nb::python_error &e) {
        err = except_exception();
    }

    if (err) {
        if (deadline && matches(err, g("TimeoutError")) && truthy(deadline.attr("expired")())) {
            co_await self.attr("_interrupt_kernel")(state["execution_id"]);
            object result = co_await self.attr("_timeout_result")(code, start_time, effective_timeout,
                                                                  "streamed_stdout"_a = out_sink,
                                                                  "streamed_stderr"_a = err_sink);
            co_return result;
        }
        if (transport_failure(err))
            co_return self.attr("_transport_failure_result")(err, code, start_time,
                                                             "stdout"_a = out_sink.attr("render")(),
                                                             "stderr"_a = err_sink.attr("render")());
        co_return self.attr("_error_result")(code, start_time, err, "stdout"_a = out_sink.attr("render")(),
                                             "stderr"_a = err_sink.attr("render")());
    }

    object reports = state["reports"];
    if (truthy(reports))
        co_return self.attr("_report_result")(code, start_time, execution, reports.attr("__getitem__")(-1), marker);
    if (!effective_timeout.is_none()) {
        object elapsed = g("time").attr("monotonic")() - started;
        if (elapsed >= effective_timeout) {
            object result = co_await self.attr("_timeout_result")(code, start_time, effective_timeout,
                                                                  "streamed_stdout"_a = out_sink,
                                                                  "streamed_stderr"_a = err_sink);
            co_return result;
        }
    }
    object exit_code = execution.attr("exit_code");
    if (exit_code.is_none()) {
        // The command service's stream ended before the relay's exit code: the
        // transport broke after the cell was handed over, so it may have run.
        set_status("UNKNOWN");
        co_return create_result("UNKNOWN", code, out_sink.attr("render")(), err_sink.attr("render")(),
                                g("_NO_EXIT_CODE_MESSAGE"), start_time);
    }
    object failed = g("LiteErrorMessage").attr("RELAY_FAILED").attr("format")(exit_code, err_sink.attr("render")());
    co_return self.attr("_error_result")(code, start_time, failed, "stdout"_a = out_sink.attr("render")());
}

// ---------------------------------------------------------------------------
// Outcome classification and timeout recovery
// ---------------------------------------------------------------------------

object create_result(const char *status, handle code, handle stdout_text, handle stderr_text, handle error,
                     handle start_time) {
    return g("ExecutionResult").attr("create")(g("ExecutionStatus").attr(status), "code"_a = code,
                                               "stdout"_a = stdout_text, "stderr"_a = stderr_text, "error"_a = error,
                                               "duration_ms"_a = g("calculate_duration_ms")(start_time));
}

// self._error_result(code, start_time, error, *, stdout='', stderr='')
object error_result(Params<"self, code, start_time, error, *, stdout='', stderr=''"> &a) {
    set_status("ERROR");
    return create_result("ERROR", a["code"_p], a["stdout"_p], a["stderr"_p], a["error"_p], a["start_time"_p]);
}

// self._report_result(code, start_time, execution, report, marker)
object report_result(Params<"self, code, start_time, execution, report, marker"> &a) {
    const object &self = a["self"_p], &code = a["code"_p], &start_time = a["start_time"_p];
    const object &execution = a["execution"_p], &report = a["report"_p], &marker = a["marker"_p];
    object decode = g("_decode_line");
    object logs = execution.attr("logs");
    nb::list out_lines;
    auto keep = [](nb::list &lines, object line) {
        if (!line.is_none()) lines.append(line);
    };
    for_each(logs.attr("stdout"), [&](object m) { keep(out_lines, decode(m.attr("text"))); });
    nb::list err_lines;
    for_each(logs.attr("stderr"), [&](object m) {
        object raw = m.attr("text");
        if (PyUnicode_Check(raw.ptr()) && truthy(raw.attr("startswith")(marker))) return;
        keep(err_lines, decode(raw));
    });
    object newline = nb::str("\n");
    object stderr_text = newline.attr("join")(err_lines);
    object empty = nb::str("");
    object messages = g("LiteErrorMessage");

    if (truthy(member(report, "busy")))
        return self.attr("_error_result")(code, start_time, messages.attr("SESSION_BUSY"), "stdout"_a = empty,
                                          "stderr"_a = empty);
    object daemon = member(report, "daemon");
    if (PyUnicode_Check(daemon.ptr())) {
        if (daemon.equal(nb::str("died")))
            return self.attr("_error_result")(code, start_time, messages.attr("INTERPRETER_DIED"),
                                              "stdout"_a = newline.attr("join")(out_lines), "stderr"_a = stderr_text);
        const char *which = daemon.equal(nb::str("failed"))     ? "INTERPRETER_START_FAILED"
                            : daemon.equal(nb::str("missing"))  ? "INTERPRETER_START_FAILED"
                            : daemon.equal(nb::str("error"))    ? "INTERPRETER_FAILED"
                            : daemon.equal(nb::str("replaced")) ? "INTERPRETER_REPLACED"
                                                                : nullptr;
        if (which) {
            object log = member(report, "log");
            object masked = g("redact")(as_text(log.is_none() ? object(empty) : log));
            return self.attr("_error_result")(code, start_time, messages.attr(which).attr("format")(masked),
                                              "stdout"_a = empty, "stderr"_a = empty);
        }
    }
    if (truthy(member(report, "restarted")))
        g("logger").attr("warning")(text({"The OpenSandboxLite interpreter in sandbox ", self.attr("sandbox_id"),
                                          " had exited and was restarted before this call; state from earlier "
                                          "calls is gone."}));
    object value = member(report, "result");
    if (truthy(value)) out_lines.append(as_text(value));
    object error = member(report, "error");
    object error_text = empty;
    const char *status = "SUCCESS";
    if (truthy(error)) {
        status = "ERROR";
        if (PyDict_Check(error.ptr())) {
            object name = member(error, "name"), detail = member(error, "value");
            error_text = text({as_text(name.is_none() ? object(empty) : name), ": ",
                               as_text(detail.is_none() ? object(empty) : detail)});
        } else {
            error_text = as_text(error);
        }
    }
    // Part of the output never reached the relay: never a success.
    if (truthy(member(report, "cut"))) {
        status = "ERROR";
        object cut = messages.attr("OUTPUT_CUT");
        error_text = truthy(error_text) ? object(text({error_text, "\n", cut})) : cut;
    }
    set_status(status);
    return create_result(status, code, newline.attr("join")(out_lines), stderr_text, error_text, start_time);
}

// The time budget as it reads in messages: 30, 2.5.
object budget_text(handle seconds) {
    if (PyFloat_Check(seconds.ptr()) && truthy(seconds.attr("is_integer")())) return g("int")(seconds);
    return nb::borrow(seconds);
}

// self._timeout_result(code, start_time, effective_timeout, *, streamed_stdout, streamed_stderr)
Coro timeout_result(Params<"self, code, start_time, effective_timeout, *, streamed_stdout, streamed_stderr"> a) {
    const object &self = a["self"_p], &code = a["code"_p], &start_time = a["start_time"_p];
    const object &effective_timeout = a["effective_timeout"_p];
    const object &streamed_stdout = a["streamed_stdout"_p], &streamed_stderr = a["streamed_stderr"_p];
    set_status("TIMEOUT");
    object error = g("ErrorMessage").attr("EXECUTION_TIMEOUT").attr("format")(budget_text(effective_timeout));
    object restarted = co_await self.attr("_settle")();
    if (truthy(restarted)) error = error + g("LiteErrorMessage").attr("STATE_LOST_AFTER_TIMEOUT");
    co_return create_result("TIMEOUT", code, streamed_stdout.attr("render")(), streamed_stderr.attr("render")(), error,
                            start_time);
}

// self._settle(): whether the interpreter had to be restarted.
Coro settle(Params<"self"> a) {
    const object &self = a["self"_p];
    object config = g("LiteConfig");
    object grace = config.attr("INTERRUPT_GRACE_SECONDS");
    object failure;
    object answer;
    try {
        object limit = g("timedelta")("seconds"_a = grace + config.attr("STREAM_GRACE_SECONDS"));
        object opts = g("RunCommandOpts")("timeout"_a = limit);
        object command = self.attr("_relay")("settle", str_text(grace));
        object execution = co_await self.attr("_sandbox").attr("commands").attr("run")(command, "opts"_a = opts);
        answer = g("json").attr("loads")(g("_joined")(execution.attr("logs").attr("stdout")));
    } catch (nb::python_error &e) {
        except_exception();
        failure = str_text(exc_of(e));
    }
    if (!failure && !PyDict_Check(answer.ptr()))
        failure = text({"the settle command answered ", repr_text(answer), ", not a JSON object"});
    if (failure) {
        g("logger").attr("warning")(text({"Failed to settle the OpenSandboxLite interpreter after a timeout: ", failure}));
        co_return nb::bool_(false);
    }
    co_return nb::bool_(truthy(member(answer, "restarted")));
}

// self._interrupt_kernel(execution_id): stop the relay of a timed-out run.
Coro interrupt_kernel(Params<"self, execution_id"> a) {
    const object &self = a["self"_p], &execution_id = a["execution_id"_p];
    object sandbox = getattr_or_none(self, "_sandbox");
    if (!truthy(execution_id) || sandbox.is_none()) co_return nb::none();
    object failure;
    try {
        co_await sandbox.attr("commands").attr("interrupt")(execution_id);
    } catch (nb::python_error &e) {
        failure = except_exception();
    }
    if (failure)
        g("logger").attr("warning")(
            text({"Failed to stop the relay of timed-out execution ", execution_id, ": ", failure}));
    co_return nb::none();
}

} // namespace

VELK_MODULE(opensandbox_lite_sandbox,
            "The OpenSandbox back end without the server's Jupyter interpreter.\n\n"
            "`OpenSandboxLite` is created on an OpenSandbox server exactly as `OpenSandbox` is\n"
            "(same arguments to `OpenSandboxLite.create`), but its sandbox idles instead of\n"
            "booting Jupyter: creation writes an IPython interpreter daemon and a relay program\n"
            "into it and starts the daemon. Every cell is a file run through the relay by the\n"
            "sandbox's command service; its output comes back one JSON-encoded line at a time\n"
            "and ends with a report line. Variables and imports persist across calls; Python\n"
            "only::\n\n"
            "    sandbox = await OpenSandboxLite.create(api_key=key, domain=\"osb.example:8080\")\n"
            "    result = await sandbox.execute_code(\"x = 41\\nprint(x + 1)\")\n"
            "    await sandbox.terminate()\n\n"
            "A cell that overruns its time budget is interrupted and the interpreter settled (or\n"
            "restarted, which the result says); failures come back as results.") {
    import("asyncio");
    import("functools");
    import("inspect");
    import("json");
    import("shlex");
    import("time");
    import("uuid");
    from_import("datetime", {"timedelta"});
    optional_imports({"opensandbox", "opensandbox.exceptions", "opensandbox.models.execd", "opensandbox.models.filesystem"},
                     "opensandbox and opensandbox-code-interpreter packages are required. "
                     "Install them with: pip install 'velk-tools[opensandbox]'",
                     [] {
                         from_import("opensandbox", {"Sandbox"});
                         from_import("opensandbox.exceptions",
                                     {"SandboxConnectionException", "SandboxException", "SandboxTimeoutException"});
                         from_import("opensandbox.models.execd",
                                     {"Execution", "ExecutionHandlers", "OutputMessage", "RunCommandOpts"});
                         from_import("opensandbox.models.filesystem", {"WriteEntry"});
                     });
    import("httpx");
    from_import("velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox", {"OpenSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts", {"CLIENT_SOURCE", "DAEMON_SOURCE"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants", {"Language"});
    object constants = nb::module_::import_("velk_tools.code_interpreter.code_sandbox.constants");
    set_global("LiteConfig", constants.attr("OpenSandboxLiteConfig"));
    set_global("LiteErrorMessage", constants.attr("OpenSandboxLiteErrorMessage"));
    set_global("ErrorMessage", constants.attr("OpenSandboxErrorMessage"));
    from_import("velk_tools.code_interpreter.code_sandbox.models", {"ExecutionResult", "ExecutionStatus"});
    from_import("velk_tools.code_interpreter.code_sandbox.utils",
                {"BoundedOutputSink", "calculate_duration_ms", "resolve_timeout"});
    from_import("velk_tools.code_interpreter.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
    from_import("velk_tools.code_interpreter.observability",
                {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    from_import("velk_tools.code_interpreter.redaction", {"_mask_exception_chain", "get_redacting_logger", "redact"});
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    set_global("_PREFIX", g("LiteConfig").attr("RUNTIME_PREFIX"));
    set_global("_DAEMON_PATH", g("_PREFIX") + nb::str("_daemon.py"));
    set_global("_CLIENT_PATH", g("_PREFIX") + nb::str("_client.py"));
    set_global("_REPORT_MARK", nb::str("QX_LITE_REPORT:"));
    set_global("_NO_EXIT_CODE_MESSAGE",
               nb::str("The relay's output stream ended before it reported an exit code or a report"));

    def("_decode_line", [](Params<"text"> &a) -> object { return decode_line(a["text"_p]); },
        "One relayed line as the cell wrote it: a JSON-encoded line is decoded, any other\n"
        "line (a crashed relay's traceback) is kept; trailing line feeds are removed. The\n"
        "start of an encoded line cut short (a relay ended while writing it) gives None.");
    def("_joined", [](Params<"messages"> &a) -> object { return joined(a["messages"_p]); },
        "The texts of a finished command's output messages, each without its trailing line\n"
        "feeds, joined with one line feed.");
    def_async("_relay_line", relay_line_handler);
    def_async("_capture_init", capture_init);
    def_async("_on_stderr", on_stderr);
    def_async("_restore_programs", restore_programs);

    ClassBuilder c("OpenSandboxLite", g("OpenSandbox"));
    c.doc("OpenSandbox back end that runs Python through its own interpreter daemon.\n\n"
          "Created on an OpenSandbox server like `OpenSandbox`, but the sandbox idles instead of\n"
          "booting Jupyter: creation writes an IPython daemon and a relay program into it and\n"
          "starts the daemon, and each cell runs through the relay with the command service.\n"
          "Variables and imports persist across calls; Python only.")
        .attr("_BACKEND", nb::str("opensandbox-lite"));
    c.classmethod_async("create", create,
                        "Create and start an OpenSandbox Lite sandbox.\n\n"
                        "Takes exactly the arguments of `OpenSandbox.create`; a language other than\n"
                        "Python raises ValueError before anything is created.");
    c.staticmethod("_startup_kwargs", startup_kwargs,
                      "The idle start command and the environment handed to the SDK's sandbox creation.")
        .classmethod_async("_start_interpreter", start_interpreter,
                           "Write the daemon and relay programs into the sandbox and launch the daemon.")
        .staticmethod("_relay", relay_line,
                      "The shell command line running the relay with the given command and arguments.")
        .def_async("execute_code", execute_code,
                   "Run one Python cell in the sandbox's interpreter and classify the outcome.\n\n"
                   "Attachments are uploaded first, in one batch. Output lines reach the callbacks as\n"
                   "the cell writes them; failures come back as results, never as exceptions.")
        .decorate("execute_code", g("traced")(g("SpanName").attr("EXECUTE_CODE")))
        .staticmethod("_relayed_line_handler",
                      [](Params<"sink, forward"> &a) -> object {
                          return g("functools").attr("partial")(g("_relay_line"), a["sink"_p], a["forward"_p]);
                      },
                      "The handler of one relay stream: decodes each line, records it, forwards it\n"
                      "(a line cut short is neither).")
        .def_async("_run_cell", run_cell,
                   "Write the cell file and run the relay on it; returns the finished execution.")
        .def("_report_result", report_result,
             "The result of a run that delivered its report.")
        .def("_error_result", error_result,
             "An error result with the given output.")
        .def_async("_timeout_result", timeout_result, "The result of a run that ran out of time, after settling the interpreter.")
        .def_async("_settle", settle,
                   "Let the interpreter finish an interrupted cell, or restart it; true when state was lost.")
        .def_async("_interrupt_kernel", interrupt_kernel,
                   "Stop the relay of a timed-out run, which interrupts its cell.");
    object cls = c.build();
    // `create` takes the base factory's arguments: show its signature.
    object base_create = g("OpenSandbox").attr("__dict__")["create"].attr("__func__");
    cls.attr("__dict__")["create"].attr("__func__").attr("__signature__") = g("inspect").attr("signature")(base_create);
}
