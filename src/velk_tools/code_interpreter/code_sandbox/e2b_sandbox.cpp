// velk_tools.code_interpreter.code_sandbox.e2b_sandbox: the sandbox back end on
// the E2B code-interpreter service.
//
// `E2BSandbox.create` starts a remote sandbox (with retries while failures are
// transient, rolling back a sandbox that came up but failed to initialise),
// and the object then runs code with streamed, bounded output capture, runs
// shell commands, uploads attachments in one batch, downloads files over the
// signed download URL with a filesystem fallback, renews its lease and kills
// the sandbox with retries inside a teardown budget.
#include "velk/rt.hpp"

#include "backend.hpp"

#include <string>
#include <string_view>
#include <vector>

using namespace velk;
using namespace nb::literals;

namespace {

using backend::set_status;
using backend::set_status_of;
using backend::span_attr;
using backend::span_attrs;

// The ExecutionStatus member is looked up by its name at call time. The name is an interned string
// made once per template instance.
template <FixedString M> object status_of() { return g("ExecutionStatus").attr(istr<M>()); }


// getattr(obj, name, "") or ""
object attr_or_empty(handle obj, const char *name) {
    // Falsy attribute values, such as None, 0 or an empty string, are replaced by an empty str. A
    // truthy value is returned as it is, without converting it to str.
    object value = getattr_or(obj, name, nb::str(""));
    return truthy(value) ? value : object(nb::str(""));
}

// `start` is a time.time() value taken when the operation began. calculate_duration_ms turns the
// elapsed time into milliseconds.
object duration_since(handle start) { return vcall(g("calculate_duration_ms"), {start}); }

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

// One creation attempt: cls._create_once(**named, **extras).
object create_attempt(Params<"cls, named, extras"> &a) {
    // This is bound as the module function _attempt and wrapped in functools.partial by create.
    // Each retry calls the partial again with the same cls, keywords and extras.
    return velk::backend::create_attempt(a["cls"_p], a["named"_p], a["extras"_p]);
}

// The template builder, imported by its module path when it is first needed.
object template_builder_class() {
    // The builder is imported by its dotted path only when ensure_default_template is used, so
    // loading this module does not import it.
    const char *module = "velk_tools.code_interpreter.code_template.e2b_template_builder";
    // A non-empty fromlist makes __import__ return the leaf module itself rather than the
    // top-level package.
    object mod = g("__import__")(module, globals(), nb::none(), nb::make_tuple("E2BTemplateBuilder"), 0);
    PyObject *out = nullptr;
    // A negative result means the attribute lookup raised, and that error propagates. Zero means
    // the attribute is absent, which is reported as ImportError with `name` set, the way a failed
    // `from ... import` would.
    int r = PyObject_GetOptionalAttrString(mod.ptr(), "E2BTemplateBuilder", &out);
    if (r < 0) throw_error();
    if (r == 0)
        raise(g("ImportError")(nb::str("cannot import name 'E2BTemplateBuilder' from '{}'").attr("format")(module),
                               "name"_a = module));
    return nb::steal(out);
}

// The steps run in a fixed order: validate the package list, register the secret, resolve the
// lifetime, optionally ensure the template, then run the retried attempts. Nothing remote is
// started before validation passes.
Coro create(Params<"cls, api_key: str | None, domain: str | None = None, template: str | None = None, "
                   "language: str = @Language.PYTHON, additional_packages: list[str] | None = None, "
                   "sandbox_timeout: int | None = None, create_retries: int = 3, create_backoff: float = 2.0, "
                   "ensure_default_template: bool = False, **kwargs: Any -> Self"> a) {
    const object &cls = a["cls"_p], &api_key = a["api_key"_p], &domain = a["domain"_p];
    velk::backend::check_package_list(a["additional_packages"_p]);  // before any template or sandbox

    // The key is registered before any call that could log or raise with it, so the redacting
    // logger and exception masking can hide it.
    g("register_secret")(api_key);
    object session_timeout = g("resolve_sandbox_timeout")(a["sandbox_timeout"_p], "kwargs"_a = a["kwargs"_p]);

    object ensured;
    // The default template is ensured only when the caller asks for it and gave no template. The
    // builder's blocking ensure_default runs in a worker thread through asyncio.to_thread, so the
    // event loop keeps running.
    if (truthy(a["ensure_default_template"_p]) && a["template"_p].is_none()) {
        object builder = template_builder_class()("api_key"_a = api_key, "domain"_a = domain);
        ensured = co_await g("asyncio").attr("to_thread")(builder.attr("ensure_default"));
    }
    // Otherwise the caller's template is used unchanged, which may be None.
    const object &template_ = ensured ? ensured : a["template"_p];
    span_attrs({{"TEMPLATE_ID", template_}});

    // These keys match _create_once's keyword-only parameters; `session_timeout` is renamed to the
    // SDK's `timeout` there.
    nb::dict named;
    named["api_key"] = api_key;
    named["domain"] = domain;
    named["template"] = template_;
    named["language"] = a["language"_p];
    named["additional_packages"] = a["additional_packages"_p];
    named["session_timeout"] = session_timeout;
    // The attempt is a partial, so the state it binds (cls, the keywords)
    // stays visible to the garbage collector; it is held by the awaited
    // retry loop alone.
    object creating = g("create_with_retry")(g("functools").attr("partial")(g("_attempt"), cls, named, a["kwargs"_p]),
                                             "is_transient"_a = cls.attr("_is_transient_create_error"),
                                             "attempts"_a = a["create_retries"_p], "backoff"_a = a["create_backoff"_p]);
    // Per the create docstring, the retry helper makes up to create_retries attempts,
    // create_backoff seconds apart, and retries only failures that _is_transient_create_error
    // accepts.
    object instance = co_await creating;
    // The sandbox id is added to the span only once an attempt has succeeded.
    span_attrs({{"SANDBOX_ID", instance.attr("sandbox_id")}});
    co_return instance;
}

Coro create_once(Params<"cls, *, api_key, domain, template, language, additional_packages, "
                        "session_timeout, **kwargs"> a) {
    const object &cls = a["cls"_p];
    object err;
    object handle_;
    try {
        // The SDK's keywords come first, and caller extras are merged afterwards.
        nb::dict call;
        call["api_key"] = a["api_key"_p];
        call["domain"] = a["domain"_p];
        call["template"] = a["template"_p];
        call["timeout"] = a["session_timeout"_p];
        for (auto &[key, value] : items_of(a["kwargs"_p])) {
            // An extra that repeats a fixed key raises TypeError instead of replacing the value.
            // For example, extras {"timeout": 5} fail because `timeout` already carries
            // session_timeout.
            if (call.contains(key))
                raise(g("TypeError")(text({"create() got multiple values for keyword argument '", key, "'"})));
            call[key] = value;
        }
        object started = call_kw(g("AsyncSandbox").attr("create"), call);
        handle_ = co_await started;
    } catch (nb::python_error &e) {
        // The exception is captured and handled after the catch block, so that building the start
        // error and raising from it happen outside the handler.
        err = except_exception();
    }
    if (err) {
        // The start error carries the CREATE stage and the transience classifier, so the retry
        // loop can decide whether another attempt is worth making.
        object message = nb::str("Failed to start E2B sandbox: ") + nb::str(err);
        object start_error = g("SandboxStartError")(message, "stage"_a = g("Stage").attr("CREATE"),
                                                    "classifier"_a = cls.attr("_is_transient_create_error"));
        // Secrets are masked in the SDK error's chain before it becomes the __cause__ of the start
        // error.
        g("_mask_exception_chain")(err);
        raise_from(start_error, err);
    }

    // From here the remote sandbox is live: any failure rolls it back.
    object instance;
    // From this point a remote sandbox exists. Attaching the handles and setting up the Python
    // channels may fail, and such a failure leads to the rollback below.
    try {
        instance = cls("language"_a = a["language"_p], "additional_packages"_a = a["additional_packages"_p]);
        instance.attr("sandbox") = handle_;
        instance.attr("files") = handle_.attr("files");
        instance.attr("commands") = handle_.attr("commands");
        co_await instance.attr("_setup_python_channels")();
    } catch (nb::python_error &e) {
        // Only Exception subclasses and asyncio.CancelledError, which is a BaseException, trigger
        // the rollback. Any other BaseException propagates at once and leaves the sandbox running.
        if (!is_exception(e.value()) && !matches(e.value(), g("asyncio").attr("CancelledError"))) throw;
        err = exc_of(e);
    }
    if (err) {
        // The rollback coroutine is created here and awaited through _shielded_rollback. The
        // original error is then rethrown, so the caller sees the setup failure rather than the
        // kill outcome.
        object teardown = cls.attr("_rollback")(handle_);
        co_await cls.attr("_shielded_rollback")(teardown);
        rethrow(err);
    }
    co_return instance;
}

// A kill failure is only logged as a warning, and None is returned either way, so the rollback
// never replaces the error that caused it.
Coro rollback(Params<"sandbox"> a) {
    object err;
    try {
        co_await a["sandbox"_p].attr("kill")();
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err) g("logger").attr("warning")(nb::str("Failed to kill E2B sandbox after a failed create: ") + nb::str(err));
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Code execution
// ---------------------------------------------------------------------------

// The longest partial line held back while its line break has not arrived
// (the sinks' budget): a stream that never ends a line is recorded in pieces
// of this size, so the held text stays bounded like the sinks themselves.
constexpr Py_ssize_t kMaxPendingChars = 262144;

// The text of a line whose line break has not arrived yet, per handler:
// `pending` is empty, or [length so far, piece, piece, ...].
Py_ssize_t pending_length(handle pending) {
    // The holder layout is [count, piece, ...]. An empty list means nothing is held.
    // PyList_GetItemRef returns a new reference, which is released right after reading.
    if (PyList_GET_SIZE(pending.ptr()) == 0) return 0;
    PyObject *count = PyList_GetItemRef(pending.ptr(), 0);
    if (!count) throw_error();
    Py_ssize_t n = PyLong_AsSsize_t(count);
    Py_DECREF(count);
    // -1 together with a set error means the count was not a valid Py_ssize_t.
    if (n == -1 && PyErr_Occurred()) throw_error();
    return n;
}

void hold(handle pending, handle piece, Py_ssize_t length) {
    // sat_add keeps the running total from overflowing. For example, a holder [5, "hello"] with
    // "ab" (length 2) becomes [7, "hello", "ab"].
    Py_ssize_t total = sat_add(pending_length(pending), length);
    object count = nb::steal(PyLong_FromSsize_t(total));
    if (!count) throw_error();
    // The first piece creates the count slot. Later pieces overwrite it, and PyList_SetItem steals
    // the reference, so ownership is released to it.
    if (PyList_GET_SIZE(pending.ptr()) == 0) {
        if (PyList_Append(pending.ptr(), count.ptr()) < 0) throw_error();
    } else if (PyList_SetItem(pending.ptr(), 0, count.release().ptr()) < 0) {
        throw_error();
    }
    if (PyList_Append(pending.ptr(), piece.ptr()) < 0) throw_error();
}

// The held text followed by `tail`, as one string; the holder is emptied.
object take_pending(handle pending, handle tail) {
    // Example: holder [7, "hello", "ab"] and tail "c" give "helloabc" and leave the holder as [].
    Py_ssize_t n = PyList_GET_SIZE(pending.ptr());
    // With nothing held, the tail object itself is returned, not a copy.
    if (n == 0) return nb::borrow(tail);
    object pieces = nb::steal(PyList_GetSlice(pending.ptr(), 1, n));
    if (!pieces) throw_error();
    // The whole list, count included, is cleared, so the next hold starts over with a fresh count.
    if (PyList_SetSlice(pending.ptr(), 0, n, nullptr) < 0) throw_error();
    // An empty tail is not appended, since it would add nothing to the join.
    if (PyUnicode_GET_LENGTH(tail.ptr()) > 0 && PyList_Append(pieces.ptr(), tail.ptr()) < 0) throw_error();
    PyObject *joined = PyUnicode_Join(istr<"">().ptr(), pieces.ptr());
    if (!joined) throw_error();
    return nb::steal(joined);
}

handle checked_pending(handle pending) {
    // The PyList_GET_SIZE and PyList_* calls in these helpers do no type checks of their own, so
    // only an exact list is accepted.
    if (!PyList_CheckExact(pending.ptr())) raise_type(PyExc_TypeError, "the pending-line holder must be a list");
    return pending;
}

// Record whole lines in the sink first, then hand them to the caller, so a
// failing caller's handler never costs the recording.
void emit(handle sink, handle forward, const std::vector<object> &lines) {
    // Every line is appended to the sink before any is forwarded. If the forward callback raises
    // partway through, all lines of this chunk are already recorded.
    for (const object &line : lines) mcall<"append">(sink, {line});
    if (!forward.is_none())
        for (const object &line : lines) vcall(forward, {line});
}

// The line handler bound by _make_output_handler:
// handler(sink, forward, pending, message). The SDK streams raw chunks that
// keep their line breaks and may end in the middle of a line, so chunks are
// put together into lines: a line is recorded and forwarded once its line
// feed arrives (the line feed removed; a carriage return stays), and the rest
// of a chunk waits for the next one (or for flush_output at the end of the run).
object handle_output(Params<"sink, forward, pending, message"> &a) {
    // `pending` is the list bound into this handler's partial, and it persists across the chunks
    // of one run.
    object sink = a["sink"_p], forward = a["forward"_p];
    handle pending = checked_pending(a["pending"_p]);
    object chunk = a["message"_p].attr(istr<"line">());
    // A None or empty chunk adds nothing and is ignored.
    if (!truthy(chunk)) return nb::none();
    if (!PyUnicode_Check(chunk.ptr()))
        raise(g("TypeError")(text({"streamed output must be str, not ", std::string_view(Py_TYPE(chunk.ptr())->tp_name)})));
    Py_ssize_t size = PyUnicode_GET_LENGTH(chunk.ptr());
    std::vector<object> lines;
    Py_ssize_t start = 0;
    while (start < size) {
        // The search runs forward from `start`. -2 signals an error and -1 means no line feed
        // remains.
        Py_ssize_t end = PyUnicode_FindChar(chunk.ptr(), '\n', start, size, 1);
        if (end == -2) throw_error();
        if (end == -1) break;
        object piece = nb::steal(PyUnicode_Substring(chunk.ptr(), start, end));
        if (!piece) throw_error();
        // Only the first line of a chunk takes the held text, because take_pending empties the
        // holder. With "ab" held and chunk "c\nd\ne", the lines are "abc" and "d", and "e" is
        // held.
        lines.push_back(take_pending(pending, piece));
        start = end + 1;
    }
    if (start < size) {
        object rest = nb::steal(PyUnicode_Substring(chunk.ptr(), start, size));
        if (!rest) throw_error();
        hold(pending, rest, size - start);
        // Once the held text reaches kMaxPendingChars (262144 characters), it is emitted as a line
        // without waiting for a line feed.
        if (pending_length(pending) >= kMaxPendingChars) lines.push_back(take_pending(pending, istr<"">()));
    }
    emit(sink, forward, lines);
    return nb::none();
}

// The end of a run: a last line that never got its line break is recorded and
// forwarded. Handlers that are not this module's own are left alone.
PyObject *partial_type = nullptr;

// Only exact functools.partial objects wrapping _handle_output with three bound arguments are
// flushed. Subclasses of partial and other callables are skipped.
void flush_output(handle handler) {
    if (Py_TYPE(handler.ptr()) != (PyTypeObject *) partial_type) return;
    object func = handler.attr(istr<"func">());
    if (func.ptr() != g("_handle_output").ptr()) return;
    object args = handler.attr(istr<"args">());
    if (!PyTuple_CheckExact(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 3) return;
    object sink = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    object forward = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 1));
    handle pending = checked_pending(PyTuple_GET_ITEM(args.ptr(), 2));
    // An empty holder means the run ended on a line break, so there is nothing to emit.
    if (PyList_GET_SIZE(pending.ptr()) == 0) return;
    std::vector<object> lines{take_pending(pending, istr<"">())};
    emit(sink, forward, lines);
}


// The report joins name and value, then strips ":" and spaces from both ends. Name "" with value
// "x" gives "x"; name "ValueError" with value "bad", plus a traceback, gives the traceback, a
// newline, then "ValueError: bad".
object format_execution_error(Params<"error"> &a) {
    object error = a["error"_p];
    if (!truthy(error)) return nb::str("");
    object name = attr_or_empty(error, "name");
    object value = attr_or_empty(error, "value");
    object head = (nb::str(name) + nb::str(": ") + nb::str(value)).attr("strip")(": ").attr("strip")();
    object traceback = attr_or_empty(error, "traceback");
    if (truthy(traceback)) {
        if (truthy(head)) return (nb::str(traceback) + nb::str("\n") + head).attr("strip")();
        return nb::str(traceback).attr("strip")();
    }
    // With neither a traceback nor a name or value, the report falls back to str(error).
    return truthy(head) ? head : object(nb::str(error));
}

// Joined log entries of one stream: the entries are raw output chunks that
// keep their own line breaks.
template <FixedString Stream> object joined_logs(handle logs) {
    // Missing logs or an empty stream yield the shared empty string. Otherwise the chunks are
    // concatenated with no separator, since they keep their own line breaks.
    if (!truthy(logs)) return nb::borrow(istr<"">());
    object entries = logs.attr(istr<Stream>());
    if (!truthy(entries)) return nb::borrow(istr<"">());
    return mcall<"join">(istr<"">(), {entries});
}

// ExecutionResult.create(status=, code=, stdout=, stderr=, error=, duration_ms=)
object make_result(handle status, handle code, handle stdout_text, handle stderr_text, handle error,
                   handle duration) {
    // The arguments are passed by keyword through vectorcall. Their order must match the kwnames
    // list.
    object create = g("ExecutionResult").attr(istr<"create">());
    return vcall(create, {status, code, stdout_text, stderr_text, error, duration},
                 kwnames<"status", "code", "stdout", "stderr", "error", "duration_ms">());
}

// Only httpx.ConnectError counts as retry-safe, because the request never reached the service. The
// error chain is redacted before it goes into the result.
object transport_failure_result(Params<"self, error, code, start_time, *, stdout='', stderr=''"> &a) {
    const object &error = a["error"_p];
    bool retry_safe = isinstance_of(error, g("httpx").attr("ConnectError"));
    return backend::transport_failure(error, retry_safe, g("redacted_chain")(error), a["code"_p], a["start_time"_p],
                                      a["stdout"_p], a["stderr"_p]);
}

// One run of the code with its two line handlers, which hold the caller's
// callbacks: they are this frame's parameters, seen by the garbage collector
// while the run is awaited. `code`, `language`, `limit` and `env` are held
// by the caller, which awaits this run, as is `*error`. The result is the
// SDK's execution, or empty with the ordinary exception the run (or flushing
// a last line) raised in `*error`.
Coro run_streamed(object self, object on_out, object on_err, handle code, handle language, handle limit,
                  handle env, object *error) {
    // `execution` stays empty when the run raised. Callers must check `*error` before using it.
    object execution, err;
    try {
        object run_code = self.attr(istr<"sandbox">()).attr(istr<"run_code">());
        // `envs` is passed only when the caller gave an env, so a None env leaves the SDK's own
        // default in place.
        object running = env.is_none()
                             ? vcall(run_code, {code, language, limit, on_out, on_err},
                                     kwnames<"language", "timeout", "on_stdout", "on_stderr">())
                             : vcall(run_code, {code, language, limit, env, on_out, on_err},
                                     kwnames<"language", "timeout", "envs", "on_stdout", "on_stderr">());
        execution = co_await running;
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    // The run has ended (returned or failed): a last line without its line
    // break is recorded and forwarded now. A failing handler is classified
    // like one that failed while the run streamed.
    try {
        // Both flushes run whether the run returned or failed. If a flush raises, the new error
        // takes the run's error as its context and replaces it.
        flush_output(on_out);
        flush_output(on_err);
    } catch (nb::python_error &e) {
        object failed = except_exception();
        if (err) chain_context(failed, err);
        err = failed;
    }
    *error = err;
    co_return execution;
}

Coro execute_code(Params<"self, code: str, timeout: float | None = None, files: list[Attachment] | None = None, "
                         "upload_dir: str | None = None, env: dict[str, str] | None = None, "
                         "on_stdout: Callable[[str], object] | None = None, "
                         "on_stderr: Callable[[str], object] | None = None, **kwargs: Any -> ExecutionResult"> a) {
    const object &self = a["self"_p], &code = a["code"_p], &files = a["files"_p];
    // Missing handles are the only case that raises. Every later failure becomes an
    // ExecutionResult.
    if (!truthy(self.attr(istr<"sandbox">())) || !truthy(self.attr(istr<"files">())) ||
        !truthy(self.attr(istr<"commands">())))
        raise(g("SandboxNotInitializedError")());
    object start = mcall<"time">(g("time"));
    span_attr<"SANDBOX_ID">(self.attr(istr<"sandbox_id">()));
    object BoundedOutputSink = g("BoundedOutputSink");
    // Each call gets its own pair of sinks. They record what streamed, which the failure paths
    // below report.
    object out_sink = vcall(BoundedOutputSink, {}), err_sink = vcall(BoundedOutputSink, {});
    handle empty = istr<"">();

    object effective, err;
    try {
        // A failure to resolve the time limit or to upload attachments returns an ERROR result
        // with empty output, and the code never runs.
        effective = vcall(g("resolve_timeout"), {a["timeout"_p]});
        if (truthy(files)) {
            object uploading = mcall<"_upload_files">(self, {files, a["upload_dir"_p]});
            co_await uploading;
        }
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err) {
        set_status("ERROR");
        co_return make_result(status_of<"ERROR">(), code, empty, empty, err, duration_since(start));
    }

    object language = self.attr(istr<"language">());
    // A None effective limit is sent to the SDK as 0.
    object limit = effective.is_none() ? object(nb::int_(0)) : effective;
    // Each handler is a partial with its own new pending list, so stdout and stderr never mix
    // their partial lines.
    object on_out = mcall<"_make_output_handler">(self, {out_sink, a["on_stdout"_p]});
    object on_err = mcall<"_make_output_handler">(self, {err_sink, a["on_stderr"_p]});
    // The handlers move into the run's frame: no local here keeps them.
    Coro running =
        run_streamed(self, std::move(on_out), std::move(on_err), code, language, limit, a["env"_p], &err);
    // `err` is filled by run_streamed through the pointer before this await returns.
    object execution = co_await std::move(running);
    // On success, the output comes from the SDK's execution logs, not from the sinks. An error in
    // the user's code gives status ERROR, not an exception.
    if (!err) {
        object duration = duration_since(start);
        object error = execution.attr(istr<"error">());
        object status_ = truthy(error) ? status_of<"ERROR">() : status_of<"SUCCESS">();
        set_status_of(status_);
        object logs = execution.attr(istr<"logs">());
        object error_text = mcall<"_format_execution_error">(self, {error});
        co_return make_result(status_, code, joined_logs<"stdout">(logs), joined_logs<"stderr">(logs), error_text,
                              duration);
    }

    // After a failure, the sinks hold whatever streamed before it, so partial output is kept in
    // the result.
    object streamed_out = mcall<"render">(out_sink), streamed_err = mcall<"render">(err_sink);
    // An E2B TimeoutException gives status TIMEOUT together with the partial output.
    if (isinstance_of(err, g("TimeoutException"))) {
        set_status("TIMEOUT");
        co_return make_result(status_of<"TIMEOUT">(), code, streamed_out, streamed_err, err, duration_since(start));
    }
    // A sandbox or authentication error counts as ERROR only when nothing streamed. If output
    // arrived, it falls through to the transport-failure result, which keeps that output.
    if (isinstance_of(err, nb::make_tuple(g("SandboxException"), g("AuthenticationException"))) &&
        !truthy(streamed_out) && !truthy(streamed_err)) {
        set_status("ERROR");
        co_return make_result(status_of<"ERROR">(), code, empty, empty, err, duration_since(start));
    }
    co_return self.attr(istr<"_transport_failure_result">())(err, code, start, "stdout"_a = streamed_out,
                                                          "stderr"_a = streamed_err);
}

// ---------------------------------------------------------------------------
// Command execution
// ---------------------------------------------------------------------------

Coro execute_command(Params<"self, cmd: str, *, env: dict[str, str] | None = None, "
                            "timeout: float | None = None -> ExecutionResult"> a) {
    // This needs only `sandbox` and `commands`, unlike execute_code, which also checks `files`.
    const object &self = a["self"_p], &cmd = a["cmd"_p], &env = a["env"_p];
    if (!truthy(self.attr("sandbox")) || !truthy(self.attr("commands"))) raise(g("SandboxNotInitializedError")());
    object start = g("time").attr("time")();
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    object effective = g("resolve_timeout")(a["timeout"_p]);
    nb::dict run;
    // As in execute_code, a None limit becomes 0, and `envs` is added only when given.
    run["timeout"] = effective.is_none() ? object(nb::int_(0)) : effective;
    if (!env.is_none()) run["envs"] = env;

    object ExecutionResult = g("ExecutionResult");
    object result, err;
    try {
        object running = call_kw(self.attr("commands").attr("run"), nb::make_tuple(cmd), run);
        result = co_await running;
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    // The SDK raises on a non-zero exit (handled as CommandExitException below), so reaching this
    // point counts as SUCCESS.
    if (!err) {
        object duration = duration_since(start);
        object status = status_of<"SUCCESS">();
        set_status("SUCCESS");
        co_return ExecutionResult.attr("create")("status"_a = status, "code"_a = cmd,
                                                 "stdout"_a = attr_or_empty(result, "stdout"),
                                                 "stderr"_a = attr_or_empty(result, "stderr"),
                                                 "duration_ms"_a = duration);
    }
    // A non-zero exit keeps the command's stdout and stderr. The error text is the exception's
    // `error` attribute, or str(err) when that is empty.
    if (isinstance_of(err, g("CommandExitException"))) {
        object status = status_of<"ERROR">();
        set_status("ERROR");
        object error_text = attr_or_empty(err, "error");
        if (!truthy(error_text)) error_text = nb::str(err);
        co_return ExecutionResult.attr("create")("status"_a = status, "code"_a = cmd,
                                                 "stdout"_a = attr_or_empty(err, "stdout"),
                                                 "stderr"_a = attr_or_empty(err, "stderr"),
                                                 "error"_a = nb::str(error_text),
                                                 "duration_ms"_a = duration_since(start));
    }
    // A time-out or a sandbox/auth failure is reported without output. Any other exception becomes
    // a transport-failure result.
    const char *member = nullptr;
    if (isinstance_of(err, g("TimeoutException")))
        member = "TIMEOUT";
    else if (isinstance_of(err, nb::make_tuple(g("SandboxException"), g("AuthenticationException"))))
        member = "ERROR";
    if (member) {
        object status = g("ExecutionStatus").attr(member);
        set_status(member);
        co_return ExecutionResult.attr("create")("status"_a = status, "code"_a = cmd, "error"_a = err,
                                                 "duration_ms"_a = duration_since(start));
    }
    co_return self.attr("_transport_failure_result")(err, cmd, start);
}

// ---------------------------------------------------------------------------
// Lease renewal and termination
// ---------------------------------------------------------------------------

Coro set_timeout(Params<"self, seconds: int -> None"> a) {
    // A missing sandbox, or a sandbox without set_timeout, makes this a silent no-op.
    const object &seconds = a["seconds"_p];
    object sandbox = a["self"_p].attr("sandbox");
    if (sandbox.is_none()) co_return nb::none();
    object renew = getattr_or(sandbox, "set_timeout", nb::none());
    if (renew.is_none()) co_return nb::none();
    object err;
    try {
        object value = renew(seconds);
        // The return value is awaited only when it has __await__, so both a synchronous and an
        // asynchronous set_timeout work.
        if (truthy(g("hasattr")(value, "__await__"))) co_await value;
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err)
        g("logger").attr("warning")(nb::str("Failed to set sandbox timeout to ") + nb::str(seconds) + nb::str("s: ") +
                                    nb::str(err));
    co_return nb::none();
}

// Nothing is attached when `sandbox` is None, so there is nothing to kill.
Coro terminate(Params<"self, *, timeout: float = @DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS -> None"> a) {
    const object &self = a["self"_p];
    object sandbox = self.attr("sandbox");
    if (sandbox.is_none()) co_return nb::none();
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    co_await g("terminate_with_retry")(sandbox.attr("kill"), "timeout"_a = a["timeout"_p],
                                       "error_message"_a = g("_TERMINATE_FAILED"));
    // The handles are cleared only after terminate_with_retry returns. If it raises, they stay
    // set, so terminate can be called again.
    self.attr("sandbox") = nb::none();
    self.attr("files") = nb::none();
    self.attr("commands") = nb::none();
    co_return nb::none();
}

// stacklevel 1 attributes the warning to the warn call itself.
object deprecated_reset() {
    warn(g("DeprecationWarning"), str_of(g("_RESET_TRANSPORT_DEPRECATION")), 1);
    return nb::none();
}

// ---------------------------------------------------------------------------
// File transfer
// ---------------------------------------------------------------------------

Coro download_file(Params<"self, file_path: str, *, timeout: float = @DEFAULT_DOWNLOAD_TIMEOUT -> bytes | None"> a) {
    // Only `files` is checked, yet _read_file uses `sandbox` too. The timeout falls back to
    // DEFAULT_DOWNLOAD_TIMEOUT.
    const object &self = a["self"_p], &path = a["file_path"_p];
    if (self.attr("files").is_none()) raise(g("SandboxNotInitializedError")());
    object effective = g("resolve_timeout")(a["timeout"_p], g("DEFAULT_DOWNLOAD_TIMEOUT"));
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    span_attrs({{"FILE_PATH", path}});

    object data, err;
    try {
        // The read refers to self: only the awaited object holds it.
        object waiting = g("asyncio").attr("wait_for")(self.attr("_read_file")(path, effective), effective);
        // asyncio.wait_for applies the same limit that _read_file splits between its two paths, so
        // the whole read is bounded.
        data = co_await waiting;
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (!err) {
        set_status("SUCCESS");
        co_return data;
    }
    object logger = g("logger");
    // A time-out from asyncio (TimeoutError) or from httpx gives TIMEOUT and None. It is logged
    // with the DOWNLOAD stage as error_code in `extra`.
    if (isinstance_of(err, nb::make_tuple(g("TimeoutError"), g("httpx").attr("TimeoutException")))) {
        set_status("TIMEOUT");
        nb::dict extra;
        extra["error_code"] = g("Stage").attr("DOWNLOAD");
        logger.attr("warning")(g("DOWNLOAD_TIMEOUT_MESSAGE").attr("format")(path, effective), "extra"_a = extra);
        co_return nb::none();
    }
    // Any other failure is logged and gives ERROR and None, never an exception.
    set_status("ERROR");
    logger.attr("warning")(nb::str("Failed to download file ") + nb::str(path) + nb::str(": ") + nb::str(err));
    co_return nb::none();
}

// With no limit, the URL path runs with no client timeout, and the filesystem read gets
// request_timeout 0.
Coro read_file(Params<"self, file_path, effective_timeout"> a) {
    const object &self = a["self"_p], &path = a["file_path"_p], &limit = a["effective_timeout"_p];
    if (limit.is_none()) {
        object data = co_await self.attr("_download_via_url")(path, nb::none());
        if (!data.is_none()) co_return data;
        object read = co_await self.attr("_read_via_filesystem")(path, nb::int_(0));
        co_return read;
    }
    object monotonic = g("time").attr("monotonic");
    // The URL path gets _URL_ATTEMPT_SHARE of the limit, and the filesystem gets what is left of
    // the deadline. With a 30 s limit, the URL client has 15 s; if it gives up after 4 s, the
    // filesystem has about 26 s.
    object deadline = monotonic() + limit;
    object data = co_await self.attr("_download_via_url")(path, limit * g("_URL_ATTEMPT_SHARE"));
    if (!data.is_none()) co_return data;
    object remaining = deadline - monotonic();
    // If the URL attempt used up the whole budget, the fallback is skipped and None is returned.
    if (remaining <= nb::int_(0)) co_return nb::none();
    object read = co_await self.attr("_read_via_filesystem")(path, remaining);
    co_return read;
}

Coro download_via_url(Params<"self, file_path, effective_timeout=None"> a) {
    const object &path = a["file_path"_p], &limit = a["effective_timeout"_p];
    object sandbox = a["self"_p].attr("sandbox");
    if (sandbox.is_none()) co_return nb::none();
    object url_of = getattr_or(sandbox, "download_url", handle());
    // A sandbox object without download_url makes this path unavailable, and the caller falls back
    // to the filesystem.
    if (!url_of.is_valid()) co_return nb::none();

    object logger = g("logger");
    object response, err;
    try {
        object url = url_of(path);
        // download_url may return the URL directly or an awaitable, and only a non-str result is
        // awaited.
        if (!PyUnicode_Check(url.ptr())) {
            object awaited = co_await url;
            url = awaited;
        }
        object client = g("httpx").attr("AsyncClient")("timeout"_a = limit);
        // The URL is captured by value, so the body does not depend on this frame's local.
        std::function<Coro(object)> body = [url](object opened) -> Coro {
            object got = co_await opened.attr("get")(url);
            co_return got;
        };
        // async_with enters the client, runs the GET, and exits the client, so the connection pool
        // is closed on both success and failure.
        Coro fetching = async_with(client, std::move(body));
        response = co_await std::move(fetching);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err) {
        logger.attr("warning")(nb::str("URL download failed for ") + nb::str(path) + nb::str(": ") + nb::str(err));
        co_return nb::none();
    }
    object status = response.attr("status_code");
    // Only HTTP 200 returns the body. Any other status is logged and gives None, which sends
    // _read_file to the filesystem fallback.
    if (status.equal(g("httpx").attr("codes").attr("OK"))) co_return response.attr("content");
    logger.attr("warning")(nb::str("URL download for ") + nb::str(path) + nb::str(" returned status ") +
                           nb::str(status));
    co_return nb::none();
}

Coro read_via_filesystem(Params<"self, file_path, request_timeout"> a) {
    // The bytes format is requested. A result that is not exactly bytes, such as a bytearray, is
    // copied into bytes.
    object data = co_await a["self"_p].attr("files").attr("read")(a["file_path"_p], "format"_a = "bytes",
                                                           "request_timeout"_a = a["request_timeout"_p]);
    if (PyBytes_CheckExact(data.ptr())) co_return data;
    PyObject *copy = PyBytes_FromObject(data.ptr());
    if (!copy) throw_error();
    co_return nb::steal(copy);
}

// Each entry must unpack into (path, data). All entries go to the SDK in one write_files call.
Coro write_files(Params<"self, entries"> a) {
    const object &self = a["self"_p];
    object WriteEntry = g("WriteEntry");
    nb::list batch;
    for_each(a["entries"_p], [&](object entry) {
        auto [path, data] = unpack2(entry);
        batch.append(WriteEntry("path"_a = path, "data"_a = data));
    });
    object written = co_await self.attr("files").attr("write_files")(batch);
    Py_ssize_t confirmed = PyObject_Length(written.ptr());
    if (confirmed < 0) throw_error();
    Py_ssize_t requested = PyList_GET_SIZE(batch.ptr());
    // A short confirmation raises SandboxExecutionError at the EXECUTION stage. For example, 2
    // confirmed out of 3 gives "Provider confirmed only 2 of 3 file(s) were written".
    if (confirmed != requested) {
        object message = g("UploadErrorMessage").attr("PARTIAL_WRITE").attr("format")(confirmed, requested);
        raise(g("SandboxExecutionError")(message, "stage"_a = g("Stage").attr("EXECUTION")));
    }
    co_return nb::none();
}

} // namespace

VELK_MODULE(e2b_sandbox,
            "Sandbox back end on the E2B code-interpreter service.\n\n"
            "`await E2BSandbox.create(api_key=...)` starts a remote sandbox (retrying while failures\n"
            "are transient, and killing a sandbox that came up but failed to initialise) and returns\n"
            "the live object; the plain constructor starts nothing. It can first ensure the system's\n"
            "shared default template (`ensure_default_template=True`, see `E2BTemplateBuilder`).\n\n"
            "The object runs code in the sandbox's kernel with streamed output, recorded in bounded\n"
            "sinks and handed line by line to the `on_stdout` / `on_stderr` callbacks; runs shell\n"
            "commands; uploads attachments in one batch; downloads files over the signed download URL\n"
            "with a filesystem fallback; renews its lease (`set_timeout`); and kills the sandbox with\n"
            "retries inside a teardown budget (`terminate`). Outcomes come back as\n"
            "`ExecutionResult`s: a time-out, an error of the user's code and a transport failure are\n"
            "results, not exceptions.\n\n"
            "    sandbox = await E2BSandbox.create(api_key=key, additional_packages=['pandas'])\n"
            "    try:\n"
            "        result = await sandbox.execute_code('print(1 + 1)', on_stdout=print)\n"
            "    finally:\n"
            "        await sandbox.terminate()") {
    import("asyncio");
    import("functools");
    import("time");
    import("warnings");
    from_import("collections.abc", {"Callable"});
    from_import("typing", {"Any", "Self"});
    import("httpx");
    from_import("e2b.exceptions",
                {"AuthenticationException", "RateLimitException", "SandboxException", "TimeoutException"});
    from_import("e2b.sandbox.commands.command_handle", {"CommandExitException"});
    from_import("e2b.sandbox_async.commands.command", {"Commands"});
    from_import("e2b.sandbox_async.filesystem.filesystem", {"Filesystem", "WriteEntry"});
    from_import("e2b_code_interpreter", {"AsyncSandbox"});
    from_import("velk_inference.schema", {"Attachment"});
    from_import("velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", "DEFAULT_UPLOAD_DIR",
                 "DOWNLOAD_TIMEOUT_MESSAGE", "Language", "UploadErrorMessage"});
    from_import("velk_tools.code_interpreter.code_sandbox.models",
                {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    from_import("velk_tools.code_interpreter.code_sandbox.utils",
                {"BoundedOutputSink", "calculate_duration_ms", "create_with_retry", "resolve_sandbox_timeout",
                 "resolve_timeout", "terminate_with_retry"});
    from_import("velk_tools.code_interpreter.errors",
                {"SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError", "Stage"});
    from_import("velk_tools.code_interpreter.observability",
                {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    from_import("velk_tools.code_interpreter.redaction",
                {"_mask_exception_chain", "get_redacting_logger", "qualified_type", "redacted_chain",
                 "register_secret"});

    // The logger is the redacting one, so secrets registered through register_secret are masked in
    // its output.
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    set_global("_TERMINATE_FAILED", nb::str("Failed to terminate E2B sandbox: {}"));
    // This is the fraction of a download's limit given to the URL attempt in _read_file; 0.5
    // splits it evenly.
    set_global("_URL_ATTEMPT_SHARE", nb::float_(0.5));
    set_global("_RESET_TRANSPORT_DEPRECATION",
               nb::str("E2BSandbox.reset_transport() is a no-op and is scheduled for removal in the next minor "
                       "release. E2B's pyqwest transports are not bound to an event loop, so there is no "
                       "transport state to reset; stop calling it."));

    // The reference to functools.partial is released and kept for the module's lifetime.
    // flush_output compares handler types against it by pointer.
    partial_type = object(g("functools").attr("partial")).release().ptr();
    // Helpers bound with functools.partial (the bound state stays visible to
    // the garbage collector): the line handler and one creation attempt.
    def("_handle_output", handle_output,
        "Put one streamed message's chunks together into lines, record and forward each whole line.");
    // _attempt is looked up through g() by create, so it must be bound before create runs.
    def("_attempt", create_attempt, "One creation attempt: `cls._create_once(**named, **extras)`.");

    // Every traced method's span carries the back-end name "e2b".
    auto traced_by = [](const char *span) { return backend::traced_as(span, "e2b"); };

    ClassBuilder c("E2BSandbox", g("CodeInterpreterSandbox"));
    c.doc("Sandbox back end on the E2B code-interpreter service.\n\n"
          "Obtain a live sandbox with ``await E2BSandbox.create(api_key=...)``; the plain constructor\n"
          "starts nothing. The object holds the remote sandbox handle (`sandbox`) and its file and\n"
          "command interfaces (`files`, `commands`) until a successful `terminate`.")
        .attr("_BACKEND", nb::str("e2b"))
        .attr("_DEFAULT_UPLOAD_DIR", g("DEFAULT_UPLOAD_DIR"));
    // All three handles start as None. execute_code, execute_command, download_file and sandbox_id
    // treat None as "not started".
    c.def("__init__",
          [](Params<"__class__; self, language: str = @Language.PYTHON, "
                    "additional_packages: list[str] | None = None -> None"> &a) -> object {
        const object &self = a["self"_p];
        super_of(a["__class__"_p], self)
            .attr("__init__")("language"_a = a["language"_p], "additional_packages"_a = a["additional_packages"_p]);
        self.attr("sandbox") = nb::none();
        self.attr("files") = nb::none();
        self.attr("commands") = nb::none();
        return nb::none();
    }, "Set up an unattached object; use the `create` factory to start a sandbox.");
    // Only these four exception types are retried. Any other creation failure ends create at once.
    c.classmethod("_is_transient_create_error",
                     [](Params<"cls, exc"> &a) -> object {
                         object httpx = g("httpx");
                         object types = nb::make_tuple(g("TimeoutException"), g("RateLimitException"),
                                                       httpx.attr("TimeoutException"), httpx.attr("ConnectError"));
                         return nb::bool_(isinstance_of(a["exc"_p], types));
                     },
                     "Whether one creation failure is worth another attempt: an E2B timeout or rate limit, an\n"
                     "HTTP timeout or a refused connection.");

    // The tracing wrapper is applied to the plain function first, and the result is then turned
    // into a classmethod, so the span covers the whole create call.
    object create_fn = c.method_async("create", create);
    create_fn.attr("__doc__") = nb::str(
        "Start an E2B sandbox and return the live object.\n\n"
        "Registers `api_key` for masking, resolves the session lifetime (`sandbox_timeout`, or the\n"
        "legacy keyword `timeout`, else 600 s), optionally ensures the shared default template first\n"
        "(`ensure_default_template` with no `template`), then makes up to `create_retries` attempts,\n"
        "`create_backoff` seconds apart, while failures are transient. Extra keywords go to the SDK's\n"
        "sandbox creation.");
    c.attr("create", nb::steal(PyClassMethod_New(traced_by("CREATE")(create_fn).ptr())));

    // _create_once is a classmethod, so _attempt's partial can call it on the subclass that create
    // was called on.
    object once_fn = c.method_async("_create_once", create_once);
    once_fn.attr("__doc__") = nb::str("One creation attempt: start the remote sandbox, attach it and install the "
                                      "additional packages, rolling the sandbox back on failure.");
    c.attr("_create_once", nb::steal(PyClassMethod_New(once_fn.ptr())));

    // This is a staticmethod because rollback needs only the SDK handle, not the class.
    object rollback_fn = c.method_async("_rollback", rollback);
    rollback_fn.attr("__doc__") = nb::str("Best-effort kill of a half-built sandbox; failures are logged, never raised.");
    c.attr("_rollback", nb::steal(PyStaticMethod_New(rollback_fn.ptr())));

    // Each traced method is defined first and then decorated by name. A decorate call placed
    // before its def would have no method to wrap.
    c.def_async("execute_code", execute_code,
                "Run code in the sandbox's kernel and classify the outcome into an ExecutionResult.\n\n"
                "Attachments are uploaded first in one batch. `timeout`: None means 30 s, 0 or less no limit.\n"
                "Streamed lines are recorded in bounded sinks and handed to `on_stdout` / `on_stderr` (pass\n"
                "them by keyword). Raises only when the sandbox is not started.")
        .decorate("execute_code", traced_by("EXECUTE_CODE"))
        .staticmethod("_format_execution_error", format_execution_error,
                      "The user code's error report: its traceback, then \"name: value\".")
        .staticmethod("_make_output_handler",
                      [](Params<"sink, forward"> &a) -> object {
                          // A new list is bound into every handler, so pending text never carries
                          // over between runs or streams.
                          return g("functools").attr("partial")(g("_handle_output"), a["sink"_p],
                                                                a["forward"_p], nb::list());
                      },
                      "A streamed-message handler that puts the streamed chunks together into lines, records\n"
                      "each whole line in `sink` and forwards it.")
        .def("_transport_failure_result", transport_failure_result,
             "The result of a failed provider call: \"error\" and retry-safe when the connection was never\n"
             "established, else \"unknown\".")
        .def_async("execute_command", execute_command,
                   "Run a shell command in the sandbox and classify the outcome into an ExecutionResult.")
        .decorate("execute_command", traced_by("EXECUTE_COMMAND"))
        .def_async("set_timeout", set_timeout,
                   "Renew the sandbox's session lifetime to `seconds`; failures are only logged.")
        .property("sandbox_id",
                  [](Params<"self -> str | None"> &a) -> object {
                      // getattr_or returns None when the handle lacks sandbox_id, so reading this
                      // property never raises for a missing attribute.
                      object sandbox = a["self"_p].attr("sandbox");
                      if (sandbox.is_none()) return nb::none();
                      return getattr_or(sandbox, "sandbox_id", nb::none());
                  },
                  "The E2B sandbox id, or None while no sandbox is attached.")
        .staticmethod("reset_transport_singleton", [](Params<"-> None"> &) { return deprecated_reset(); },
                      "Deprecated no-op.")
        .def("reset_transport", [](Params<"self -> None"> &) { return deprecated_reset(); }, "Deprecated no-op.")
        .def_async("terminate", terminate,
                   "Kill the remote sandbox with retries within `timeout` seconds; on failure raise\n"
                   "SandboxTerminateError and keep the handles for another attempt.")
        .decorate("terminate", traced_by("TERMINATE"))
        .def_async("download_file", download_file,
                   "Return a file's bytes from the sandbox, or None when the download fails or times out.")
        .decorate("download_file", traced_by("DOWNLOAD"))
        .def_async("_read_file", read_file,
                   "The download URL first, then the filesystem read with the time that remains.")
        .def_async("_read_via_filesystem", read_via_filesystem,
                   "Read a file's bytes through the SDK's filesystem interface.")
        .def_async("_download_via_url", download_via_url,
                   "Fetch a file over its download URL; None when that path is unavailable or fails.")
        .def_async("_write_files", write_files,
                   "Write (path, data) entries in one SDK batch and check that every file was confirmed.");
    // Every attribute and method must be added before this build call.
    c.build();
}
