// velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox: the
// sandbox back end on the AWS Bedrock AgentCore code interpreter.
//
// The code-interpreter session is started lazily by the first execution and
// stopped by `terminate`; code, shell commands (wrapped in a small Python
// program) and file transfers are `invoke_code_interpreter` calls whose
// results arrive on an event stream.
#include "velk/rt.hpp"

#include "backend.hpp"

#include <string>
#include <utility>
#include <vector>

using namespace velk;
using namespace nb::literals;

namespace {

using backend::failure_text;
using backend::set_status;
using backend::span_attrs;

// Marks the end of an asynchronous iteration (see `next_event`).
PyObject *end_of_stream = nullptr;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

object field(const char *member) { return g("Field").attr(member); }
// Each of these helpers looks its member up through the module global at call time, so the
// constants classes imported at module init are the only source of the field names, operation
// names and messages used below.
object client_config(const char *member) { return g("ClientConfig").attr(member); }
object error_message(const char *member) { return g("ErrorMessage").attr(member); }
object status_member(const char *member) { return g("ExecutionStatus").attr(member); }
object stage(const char *member) { return g("Stage").attr(member); }

// A special method looked up on the type, as the interpreter's own protocols do.
object special(handle o, const char *name) {
    // The attribute is taken from the type, so an instance attribute of the same name is ignored;
    // what comes back is the plain function, which is why every caller passes the object again as
    // its first argument, as in `special(it, "__anext__")(it)`.
    return nb::handle((PyObject *) Py_TYPE(o.ptr())).attr(name);
}

// The `str()` of a value; used for exception messages in log lines and in failure texts.
object text_of(handle o) { return nb::str(o); }


// The quoted literal of a text (str.__repr__, whatever a subclass says);
// other values in their own printed form.
object literal(handle value) {
    // A `str` or any subclass of it is quoted by the base `str.__repr__`, so an overridden
    // `__repr__` cannot change the text that `execute_command` writes into generated source. For
    // example the command `echo 'hi'` becomes `"echo 'hi'"`, a valid Python literal.
    PyObject *r = PyUnicode_Check(value.ptr()) ? PyUnicode_Type.tp_repr(value.ptr()) : PyObject_Repr(value.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

// mapping.get(key[, default]) through the object's own `get`.
object get(handle mapping, handle key) { return mapping.attr("get")(key); }
// The three-argument form returns `fallback` when the key is absent; the two-argument form returns
// None there.
object get(handle mapping, handle key, handle fallback) { return mapping.attr("get")(key, fallback); }


// A plain integer (not a boolean).
bool is_int(handle o) { return PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr()); }

// The `aiter()` of a value: a value that cannot be iterated asynchronously raises here, and
// callers handle that as a failure of the stream.
object async_iter(handle iterable) {
    PyObject *it = PyObject_GetAIter(iterable.ptr());
    if (!it) throw_error();
    return nb::steal(it);
}

// await anext(it), or `end_of_stream` when the iteration is over.
Coro next_event(object it) {
    // Only StopAsyncIteration is read as the end; any other failure of `__anext__` propagates to
    // the caller's loop.
    object item;
    bool end = false;
    try {
        item = co_await special(it, "__anext__")(it);
    } catch (nb::python_error &e) {
        if (!matches(e.value(), PyExc_StopAsyncIteration)) throw;
        end = true;
    }
    // Callers test the end by pointer identity with the module's sentinel, which no event from a
    // stream can be.
    if (end) co_return nb::handle(end_of_stream);
    co_return item;
}

// await awaitable, as a C++ coroutine.
Coro await_object(object awaitable) {
    // Wraps a Python awaitable as a Coro so that it can be passed as the body of `run_within`,
    // which takes only a Coro.
    object r = co_await awaitable;
    co_return r;
}

// `async with deadline: return await body` for an `asyncio.timeout` context.
// An expired deadline leaves as the TimeoutError raised by the context.
Coro within(object deadline, Coro body) {
    // Entering the context arms the deadline on the running task before the body starts, so the
    // body's first await already counts against it.
    co_await special(deadline, "__aenter__")(deadline);
    object result, err;
    try {
        result = co_await std::move(body);
    } catch (...) {
        err = capture_exception();
    }
    object aexit = special(deadline, "__aexit__");
    if (err) {
        // A failure without a traceback passes None as the third argument, as `async with` does.
        object tb = nb::steal(PyException_GetTraceback(err.ptr()));
        if (!tb.is_valid()) tb = nb::none();
        // On expiry `asyncio.timeout` turns the cancellation it caused into a TimeoutError raised
        // from `__aexit__`; that error leaves this coroutine here instead of the original one. A
        // truthy answer suppresses the failure and the result is None.
        object suppressed = co_await aexit(deadline, nb::handle((PyObject *) Py_TYPE(err.ptr())), err, tb);
        if (!truthy(suppressed)) rethrow(err);
        co_return nb::none();
    }
    // The success path exits with three Nones; a failure raised by `__aexit__` here still
    // propagates.
    co_await aexit(deadline, nb::none(), nb::none(), nb::none());
    co_return result;
}

// Expiry needs both a TimeoutError and a deadline reporting `expired()`, so a TimeoutError that
// the body itself raised before the deadline passed is not counted as the deadline's.
bool deadline_expired(handle failure, handle deadline) {
    return matches(failure, PyExc_TimeoutError) && truthy(deadline.attr("expired")());
}

// Runs `body` under `deadline` (an `asyncio.timeout` context), as the tuple
// (result, failure, expired): the failure (None on success; any exception,
// or with `only_exceptions` one of the Exception family, the others passing
// through) and whether it is the deadline's own expiry. The deadline refers to the
// running task, so no frame but this one (which holds it as a parameter,
// seen by the garbage collector) keeps it across an await.
Coro run_within(object deadline, Coro body, bool only_exceptions) {
    // The `within` coroutine is built inside the try, so a failure in making it is reported in the
    // tuple like one of the body.
    object result, failure;
    try {
        Coro guarded = within(deadline, std::move(body));
        result = co_await std::move(guarded);
    } catch (...) {
        // With `only_exceptions` a cancellation or other non-Exception leaves this coroutine
        // unchanged; without it such a failure is returned in the tuple, so the caller can clean
        // up before re-raising it.
        failure = only_exceptions ? except_exception() : capture_exception();
    }
    if (!failure) co_return nb::make_tuple(result, nb::none(), false);
    // `is_exception` comes first because, without `only_exceptions`, the failure can be a
    // cancellation, which is never an expiry. Example: a 5-second deadline that runs out gives
    // (None, TimeoutError, True).
    bool expired = is_exception(failure) && deadline_expired(failure, deadline);
    co_return nb::make_tuple(nb::none(), failure, expired);
}

// self._client.invoke_code_interpreter(...) with the four keywords in order.
object invoke(handle self, const char *operation, const nb::dict &arguments) {
    // Returns the client's awaitable unawaited; it names the current `_session_id`, so a caller
    // must have started the session first.
    return self.attr("_client").attr("invoke_code_interpreter")(
        "codeInterpreterIdentifier"_a = client_config("CODE_INTERPRETER_ID"), "sessionId"_a = self.attr("_session_id"),
        "name"_a = g("Operation").attr(operation), "arguments"_a = arguments);
}

// The language as the service spells it.
object service_language(handle language) {
    // For example "PYTHON" becomes "python"; a value that is not a str is passed on unchanged.
    if (PyUnicode_Check(language.ptr())) return nb::borrow(language).attr("lower")();
    return nb::borrow(language);
}

// ---------------------------------------------------------------------------
// Construction and configuration
// ---------------------------------------------------------------------------

// Build the AWS session: the three named keywords, then the extra settings
// as `**extra` would pass them.
object build_aws_session(handle key_id, handle secret, handle region, handle extra) {
    // The three named keywords go in first, so the checks below can find a clash with them.
    nb::dict kwargs;
    kwargs["aws_access_key_id"] = key_id;
    kwargs["aws_secret_access_key"] = secret;
    kwargs["region_name"] = region;
    // None and an empty mapping both skip the extra settings.
    if (truthy(extra)) {
        // A value without `keys` is refused with the TypeError that `**` gives for a non-mapping:
        // a list gives "aioboto3_session_kwargs must be a mapping, not list".
        object keys_method = nb::steal(PyObject_GetAttrString(extra.ptr(), "keys"));
        if (!keys_method) {
            PyErr_Clear();
            raise_type(PyExc_TypeError, std::string("aioboto3_session_kwargs must be a mapping, not ") +
                                            Py_TYPE(extra.ptr())->tp_name);
        }
        for_each(keys_method(), [&](object key) {
            // As with `**`, every key must be a str; values are then read through `__getitem__`.
            if (!PyUnicode_Check(key.ptr())) raise_type(PyExc_TypeError, "keywords must be strings");
            int present = PyDict_Contains(kwargs.ptr(), key.ptr());
            if (present < 0) throw_error();
            // The region is always passed, so for example `{"region_name": "eu-west-1"}` raises
            // "aioboto3.Session() got multiple values for keyword argument 'region_name'".
            if (present)
                raise_type(PyExc_TypeError,
                           "aioboto3.Session() got multiple values for keyword argument '" + str_of(key) + "'");
            PyObject *value = PyObject_GetItem(extra.ptr(), key.ptr());
            if (!value) throw_error();
            kwargs[key] = nb::steal(value);
        });
    }
    return call_kw(g("aioboto3").attr("Session"), kwargs);
}

// Makes no network call: it checks the language, resolves the session lifetime, builds the AWS
// session and leaves the client and session unset so that the first execution starts them.
object init(Params<"__class__; self, region: str = @ClientConfig.DEFAULT_REGION, aws_access_key_id: str | None = None, "
                   "aws_secret_access_key: str | None = None, language: str = @Language.PYTHON, "
                   "session_timeout: int | None = None, sandbox_timeout: int | None = None, "
                   "aioboto3_session_kwargs: 'dict[str, Any] | None' = None, "
                   "additional_packages: list[str] | None = None -> None"> &a) {
    const object &self = a["self"_p], &region = a["region"_p], &language = a["language"_p];

    // The base constructor runs first, before the language check, and receives both the language
    // and the package list.
    object base_init = super_of(a["__class__"_p], self).attr("__init__");
    base_init("language"_a = language, "additional_packages"_a = a["additional_packages"_p]);

    // Only a str equal to "python" ignoring case is accepted: "Python" passes, "javascript" or a
    // non-str raises ValueError with the UNSUPPORTED_LANGUAGE message.
    bool python = PyUnicode_Check(language.ptr()) &&
                  nb::str(language.attr("lower")()).equal(nb::str("python"));
    if (!python) raise(g("ValueError")(error_message("UNSUPPORTED_LANGUAGE").attr("format")(language)));

    self.attr("region") = region;
    // Both the current and the legacy keyword go to `resolve_sandbox_timeout`, which decides
    // between them.
    self.attr("session_timeout") = g("resolve_sandbox_timeout")(a["sandbox_timeout"_p], "legacy_timeout"_a = a["session_timeout"_p]);
    // Runs after `session_timeout` is set and after the base constructor, as the warning reads
    // both `session_timeout` and `additional_packages`.
    self.attr("_warn_if_session_outlived_by_install")();
    self.attr("aioboto3_session") = build_aws_session(a["aws_access_key_id"_p], a["aws_secret_access_key"_p], region,
                                                       a["aioboto3_session_kwargs"_p]);
    self.attr("_client") = nb::none();
    self.attr("_client_context") = nb::none();
    self.attr("_session_id") = nb::none();
    // False here is what makes `_ensure_started` start a session on the first execution.
    self.attr("_is_started") = nb::bool_(false);
    // Serialises the lazy start; made on the loop that first needs it.
    self.attr("_start_lock") = nb::none();
    // The loop that made `_start_lock`; `_ensure_started` replaces the lock when it is needed on
    // another loop.
    self.attr("_start_lock_loop") = nb::none();
    g("logger").attr("info")(text({nb::str("BedrockAgentCoreSandbox initialized in region "), region,
                                     nb::str(" (lazy start)")}));
    return nb::none();
}

// Nothing is logged when there are no packages (None or empty) or when the lifetime reaches the
// install budget. Example: a lifetime of 120 below a budget of 300 with `['numpy']` logs the
// warning.
object warn_if_session_outlived_by_install(Params<"self"> &a) {
    const object &self = a["self"_p];
    object packages = self.attr("additional_packages");
    object lifetime = self.attr("session_timeout");
    object budget = g("DEFAULT_INSTALL_TIMEOUT");
    if (!truthy(packages) || lifetime >= budget) return nb::none();
    object text = nb::str("sandbox_timeout={}s is below the {}s install budget, so installing {} may outlive the "
                          "session. Pass sandbox_timeout={} or higher when using additional_packages.")
                      .attr("format")(lifetime, budget, packages, g("DEFAULT_SANDBOX_TIMEOUT"));
    g("logger").attr("warning")(text);
    return nb::none();
}

// Accepts any value and only logs: the session's lifetime is fixed when `_start_session` starts
// it.
Coro set_timeout(Params<"self, seconds: int -> None"> a) {
    const object &seconds = a["seconds"_p];
    object printed;
    PyObject *s = PyObject_Str(seconds.ptr());
    if (s) {
        printed = nb::steal(s);
    } else {
        // A value whose str() fails is still named, never raised.
        PyErr_Clear();
        // Fallback naming of the value by the base `object.__repr__`, which needs nothing from the
        // value's own class.
        PyObject *r = PyBaseObject_Type.tp_repr(seconds.ptr());
        if (!r) throw_error();
        printed = nb::steal(r);
    }
    g("logger").attr("warning")(text({nb::str("set_timeout("), printed,
                                        nb::str(") has no effect on BedrockAgentCoreSandbox. Pass session_timeout "
                                                "to __init__ instead.")}));
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Session lifecycle
// ---------------------------------------------------------------------------

// The start under the lock. The lock's waiters lead back to the tasks that
// wait for it, so only this frame's parameter (seen by the garbage
// collector) holds it across an await.
Coro start_locked(object self, object lock) {
    // The flag is tested again after the lock is taken: a task that waited while another started
    // the session finds it started and returns without starting a second one.
    co_await lock.attr("acquire")();
    object err;
    try {
        if (!truthy(self.attr("_is_started"))) co_await self.attr("_start_session")();
    } catch (...) {
        err = capture_exception();
    }
    // The lock is released on every outcome, a cancellation included, before the captured failure
    // is re-raised.
    lock.attr("release")();
    if (err) rethrow(err);
    co_return nb::none();
}

Coro ensure_started(Params<"self"> a) {
    const object &self = a["self"_p];
    // The fast path once started takes no lock.
    if (truthy(self.attr("_is_started"))) co_return nb::none();
    // Two first operations running at once start one session: the start is
    // serialised by a lock belonging to the running loop.
    object asyncio = g("asyncio");
    object loop = asyncio.attr("get_running_loop")();
    object lock = getattr_or_none(self, "_start_lock");
    object lock_loop = getattr_or_none(self, "_start_lock_loop");
    // A missing lock, or one made on another loop, is replaced by a lock of the running loop;
    // there is no await between this test and the assignment, so tasks of one loop share a single
    // lock.
    if (lock.is_none() || !lock_loop.is(loop)) {
        lock = asyncio.attr("Lock")();
        self.attr("_start_lock") = lock;
        self.attr("_start_lock_loop") = loop;
    }
    // The lock is moved into the coroutine's parameter, so this frame holds no reference of its
    // own across the await.
    Coro started = start_locked(self, std::move(lock));
    co_await std::move(started);
    co_return nb::none();
}

// _start_session (traced: sandbox creation span)
Coro start_session(Params<"self"> a) {
    // Opens the client, starts the session and installs packages; a failure at any step rolls the
    // sandbox back through `_shielded_rollback(self.terminate())` before leaving.
    const object &self = a["self"_p];
    object err;
    try {
        object context = self.attr("aioboto3_session").attr("client")(client_config("AWS_SERVICE_NAME"));
        // The context is stored before it is entered, so that `terminate` can exit it even if a
        // later step fails.
        self.attr("_client_context") = context;
        object client = co_await special(context, "__aenter__")(context);
        self.attr("_client") = client;
        object epoch = nb::int_(g("time").attr("time")());
        // The session name is the configured prefix followed by the whole seconds of
        // `time.time()`.
        object name = text({client_config("SESSION_NAME_PREFIX"), epoch});
        object response = co_await client.attr("start_code_interpreter_session")(
            "codeInterpreterIdentifier"_a = client_config("CODE_INTERPRETER_ID"), "name"_a = name,
            "sessionTimeoutSeconds"_a = self.attr("session_timeout"));
        // The id is read with `__getitem__`: a response without it raises KeyError, which takes
        // the SandboxStartError path below.
        PyObject *sid = PyObject_GetItem(response.ptr(), field("SESSION_ID").ptr());
        if (!sid) throw_error();
        object session_id = nb::steal(sid);
        self.attr("_session_id") = session_id;
        // The started flag is set only once the session id is stored, so `terminate` can rely on
        // both being present.
        self.attr("_is_started") = nb::bool_(true);
        span_attrs({{"SANDBOX_ID", session_id}});
        g("logger").attr("info")(text({nb::str("Started Bedrock session "), session_id, nb::str(" with "),
                                         self.attr("session_timeout"), nb::str("s timeout")}));
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        // A cancellation or other non-Exception is rolled back and re-raised as it is, without
        // logging or wrapping.
        if (!is_exception(err)) {
            co_await self.attr("_shielded_rollback")(self.attr("terminate")());
            rethrow(err);
        }
        object text = error_message("SESSION_START_FAILED").attr("format")(text_of(err));
        nb::dict extra;
        extra["error_code"] = stage("SESSION_START");
        g("logger").attr("error")(text, "exc_info"_a = err, "extra"_a = extra);
        // The rollback runs before the error is raised, so the half-open client and session are
        // closed first.
        co_await self.attr("_shielded_rollback")(self.attr("terminate")());
        // The original failure passes through `_mask_exception_chain` before it becomes the cause
        // of the SandboxStartError.
        g("_mask_exception_chain")(err);
        // `_is_transient_start_error` goes along as the classifier of the new error.
        raise_from(g("SandboxStartError")(text, "stage"_a = stage("SESSION_START"),
                                          "classifier"_a = g("_is_transient_start_error")),
                   err);
    }

    object install_err;
    try {
        // The install runs with the session already marked started; any failure of it rolls back
        // and is re-raised unwrapped.
        co_await self.attr("_install_additional_packages")();
    } catch (...) {
        install_err = capture_exception();
    }
    if (install_err) {
        co_await self.attr("_shielded_rollback")(self.attr("terminate")());
        rethrow(install_err);
    }
    co_return nb::none();
}

// terminate (traced: termination span)
Coro terminate(Params<"self, *, timeout: float = @DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS -> None"> a) {
    const object &self = a["self"_p], &timeout = a["timeout"_p];
    // A timeout of zero or below raises ValueError; a value that cannot be compared with 0 raises
    // the comparison's own error.
    int positive = PyObject_RichCompareBool(timeout.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw_error();
    if (!positive) raise(g("ValueError")("`timeout` must be positive"));
    // Without a client context (never started, or already terminated) there is nothing to stop, so
    // a second `terminate` returns at once.
    if (self.attr("_client_context").is_none()) co_return nb::none();

    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    // Holds the first cancellation or other non-Exception, re-raised only after every clean-up
    // step has run.
    object pending; // a cancellation (or other non-Exception) to re-raise at the end
    object client = self.attr("_client"), session_id = self.attr("_session_id");
    // A start that failed before the session id was read has a context but no session, so only the
    // context is closed.
    if (!client.is_none() && !session_id.is_none()) {
        object err;
        try {
            object stop = client.attr("stop_code_interpreter_session")(
                "codeInterpreterIdentifier"_a = client_config("CODE_INTERPRETER_ID"), "sessionId"_a = session_id);
            // The stop is bounded by `timeout`; a TimeoutError from it is an Exception and is only
            // logged below.
            co_await g("asyncio").attr("wait_for")(stop, timeout);
            g("logger").attr("info")(text({nb::str("Stopped Bedrock session "), session_id}));
        } catch (...) {
            err = capture_exception();
        }
        // Exception failures of the stop are logged as warnings and absorbed; any other kind is
        // kept for re-raising so the context below still closes.
        if (err && is_exception(err)) {
            nb::dict extra;
            extra["error_code"] = stage("TERMINATE");
            g("logger").attr("warning")(error_message("SESSION_STOP_FAILED").attr("format")(text_of(err)),
                                        "extra"_a = extra);
        } else if (err) {
            pending = err;
        }
    }

    object context = self.attr("_client_context");
    if (!context.is_none()) {
        object err;
        try {
            co_await special(context, "__aexit__")(context, nb::none(), nb::none(), nb::none());
        } catch (...) {
            err = capture_exception();
        }
        // A non-Exception from closing the context is kept only when none came from the stop; the
        // stop's one is re-raised first.
        if (err && is_exception(err)) {
            g("logger").attr("warning")(text({nb::str("Error closing client context: "), text_of(err)}));
        } else if (err && !pending) {
            pending = err;
        }
    }

    // The state is cleared on every path, so the next execution's `_ensure_started` starts a fresh
    // session.
    self.attr("_is_started") = nb::bool_(false);
    self.attr("_client") = nb::none();
    self.attr("_client_context") = nb::none();
    self.attr("_session_id") = nb::none();
    if (pending) rethrow(pending);
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Code and command execution
// ---------------------------------------------------------------------------

// Invoke "executeCode" and drain its stream; the response goes into `holder`
// as soon as it arrives, so that a caller can close its stream.
Coro invoke_and_parse(object self, object code, nb::list holder) {
    // The response is added to `holder` before its stream is drained: if the deadline or a
    // cancellation stops the draining, `execute_code` finds it at `holder[0]` and closes the
    // stream. When the invocation itself fails, `holder` stays empty.
    nb::dict arguments;
    arguments[field("LANGUAGE")] = service_language(self.attr("language"));
    arguments[field("CODE")] = code;
    object response = co_await invoke(self, "EXECUTE_CODE", arguments);
    holder.append(response);
    object parsed = co_await self.attr("_parse_execution_response")(response);
    co_return parsed;
}

// The error line of a flagged event: the last line of the standard error
// that names an error or exception, else the standing error, else the
// generic message.
object error_line(handle stderr_text, object current) {
    // Lines are searched from the last. Example: the standard error "Traceback ...\n  File
    // ...\nValueError: bad" gives "ValueError: bad". When no line mentions "Error" or "Exception"
    // the standing error is kept; when that is empty too, the EXECUTION_FAILED message is used.
    if (truthy(stderr_text)) {
        object pieces = nb::borrow(stderr_text).attr("strip")().attr("split")("\n");
        nb::list lines = nb::borrow<nb::list>(nb::steal(PySequence_List(pieces.ptr())));
        if (!lines.is_valid()) throw_error();
        for (Py_ssize_t i = (Py_ssize_t) nb::len(lines) - 1; i >= 0; i--) {
            object piece = lines[(size_t) i];
            int has_error = PySequence_Contains(piece.ptr(), nb::str("Error").ptr());
            if (has_error < 0) throw_error();
            // "Exception" is looked for only when the line does not already contain "Error".
            int has_exception = has_error ? 0 : PySequence_Contains(piece.ptr(), nb::str("Exception").ptr());
            if (has_exception < 0) throw_error();
            if (has_error || has_exception) {
                current = piece.attr("strip")();
                break;
            }
        }
    }
    if (!truthy(current)) current = error_message("EXECUTION_FAILED");
    return current;
}

// Drains an executeCode stream into (stdout, stderr, error, stream_failure). Each event with
// structured content replaces the output read so far, so the last such event's output is what
// returns; the error text passes from event to event as the fallback of `error_line`.
Coro parse_execution_response(Params<"self, response"> a) {
    const object &response = a["response"_p];
    object stdout_text = nb::str(""), stderr_text = nb::str(""), error = nb::str("");
    object failure;
    try {
        PyObject *s = PyObject_GetItem(response.ptr(), field("STREAM").ptr());
        if (!s) throw_error();
        object it = async_iter(nb::steal(s));
        for (;;) {
            Coro step = next_event(it);
            object event = co_await std::move(step);
            if (event.ptr() == end_of_stream) break;
            object result = get(event, field("RESULT"));
            if (!truthy(result)) continue;
            object structured = get(result, field("STRUCTURED_CONTENT"));
            if (!truthy(structured)) continue;
            stdout_text = get(structured, field("STDOUT"), nb::str(""));
            stderr_text = get(structured, field("STDERR"), nb::str(""));
            // A flagged event sets the error only when its standard error has text; a flag alone
            // is not enough.
            bool flagged = truthy(get(result, field("IS_ERROR"))) && truthy(stderr_text);
            // A run whose exit status is reported and non-zero failed, even
            // when the service did not flag the event.
            object exit_code = get(structured, nb::str("exitCode"));
            // `is_int` keeps a boolean `exitCode` from being read as 1; a missing or None code and
            // a zero code do not mark failure.
            bool failed_exit = is_int(exit_code) && truthy(exit_code);
            if (flagged || failed_exit) error = error_line(stderr_text, error);
        }
    } catch (...) {
        // Only failures of the Exception family are captured here; a cancellation leaves the
        // coroutine unchanged.
        failure = except_exception();
    }
    if (failure) {
        g("logger").attr("error")(text({nb::str("Error parsing execution response: "), text_of(failure)}));
        // A stream failure keeps the output read so far but an empty error text, and goes back as
        // the fourth element rather than being raised.
        co_return nb::make_tuple(stdout_text, stderr_text, nb::str(""), failure);
    }
    co_return nb::make_tuple(stdout_text, stderr_text, error, nb::none());
}

object transport_failure_result(Params<"self, error, code, start_time, *, stdout='', stderr=''"> &a) {
    const object &error = a["error"_p], &code = a["code"_p], &start_time = a["start_time"_p];
    const object &out = a["stdout"_p], &err_text = a["stderr"_p];
    // The run is retry-safe only for botocore connection errors, the family `_NEVER_WRITTEN`
    // holds; every other failure gives an "unknown" result.
    bool retry_safe = matches(error, g("_NEVER_WRITTEN"));
    return backend::transport_failure(error, retry_safe, failure_text(error), code, start_time, out, err_text);
}

// _is_refusal (static): a 4xx answer, the request declined unrun.
object is_refusal(Params<"error"> &a) {
    const object &error = a["error"_p];
    object status;
    try {
        // Any failure while reading the response's status answers False, so such an error is
        // handled as a server-side failure rather than a refusal.
        object response = getattr_or_none(error, "response");
        if (response.is_none()) return nb::bool_(false);
        object metadata = get(response, nb::str("ResponseMetadata"), nb::dict());
        status = get(metadata, nb::str("HTTPStatusCode"));
    } catch (nb::python_error &e) {
        except_exception();
        return nb::bool_(false);
    }
    // A status that is not a plain integer is never a refusal.
    if (!is_int(status)) return nb::bool_(false);
    object http = g("HTTPStatus");
    // 400 to 499: for example 403 answers True, while 500 and 399 answer False.
    bool refusal = status >= http.attr("BAD_REQUEST") && status < http.attr("INTERNAL_SERVER_ERROR");
    return nb::bool_(refusal);
}

// execute_code (traced)
Coro execute_code(Params<"self, code: str, timeout: float | None = None, files: 'list[Attachment] | None' = None, "
                         "upload_dir: str | None = None, on_stdout: 'Callable[[str], object] | None' = None, "
                         "on_stderr: 'Callable[[str], object] | None' = None, **kwargs: 'Any' -> ExecutionResult"> a) {
    const object &self = a["self"_p], &code = a["code"_p];
    // Starting the session comes first; a SandboxStartError from it is raised, not returned as a
    // result.
    co_await self.attr("_ensure_started")();
    // Set after the start, so `sandbox_id` is the session's id.
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    object effective_timeout = g("resolve_timeout")(a["timeout"_p]);
    object start_time = g("time").attr("time")();
    object logger = g("logger");
    object result_type = g("ExecutionResult");

    // An upload failure of the Exception family gives an ERROR result without a failure detail,
    // and no code runs; a cancellation propagates.
    if (truthy(a["files"_p])) {
        object err;
        try {
            co_await self.attr("_upload_files")(a["files"_p], a["upload_dir"_p]);
        } catch (nb::python_error &e) {
            err = except_exception();
        }
        if (err) {
            set_status("ERROR");
            logger.attr("error")(text({nb::str("Upload before execution failed: "), text_of(err)}));
            co_return result_type.attr("create")(status_member("ERROR"), code, "error"_a = failure_text(err),
                                                 "duration_ms"_a = g("calculate_duration_ms")(start_time));
        }
    }

    // One client deadline covers the invocation and the draining of its stream.
    nb::list holder;
    Coro body = invoke_and_parse(self, code, holder);
    // Without `only_exceptions`, a cancellation during the run also comes back in the tuple, so
    // the stream can be closed below before it is re-raised.
    Coro guarded = run_within(g("asyncio").attr("timeout")(effective_timeout), std::move(body), false);
    object outcome = co_await std::move(guarded);
    std::vector<object> ran = unpack_n(outcome, 3);
    object result, failure = ran[1];
    bool expired = truthy(ran[2]);
    if (failure.is_none()) {
        // An absent failure is made empty so that `!failure` below tests it; a failure while
        // building the result is captured into the same variable.
        failure = object();
        try {
            std::vector<object> parts = unpack_n(ran[0], 4);
            object out = parts[0], err_text = parts[1], error = parts[2], stream_failure = parts[3];
            object duration = g("calculate_duration_ms")(start_time);
            if (!stream_failure.is_none()) {
                // The abandoned stream is closed rather than left to the collector.
                co_await self.attr("_close_stream")(holder[0]);
                // A stream that failed while draining gives the transport-failure result, with the
                // output read before the failure.
                result = self.attr("_transport_failure_result")(stream_failure, code, start_time, "stdout"_a = out,
                                                                "stderr"_a = err_text);
            } else {
                // A non-empty error text, from `error_line`, makes the run ERROR; otherwise it is
                // SUCCESS.
                object status = status_member(truthy(error) ? "ERROR" : "SUCCESS");
                span_attrs({{"STATUS", status.attr("value")}});
                result = result_type.attr("create")(status, code, "stdout"_a = out, "stderr"_a = err_text,
                                                    "error"_a = error, "duration_ms"_a = duration);
            }
        } catch (...) {
            failure = capture_exception();
        }
    }
    if (!failure) co_return result;

    // The response, when the invocation got that far, so its stream can be closed on the failure
    // paths below.
    object response = nb::len(holder) ? object(holder[0]) : object(nb::none());
    // A cancellation or other non-Exception closes the stream and is re-raised rather than
    // returned as a result.
    if (!is_exception(failure)) {
        if (!response.is_none()) co_await self.attr("_close_stream")(response);
        rethrow(failure);
    }
    // Only the deadline's own expiry is a TIMEOUT; a TimeoutError from elsewhere takes the general
    // branch at the end.
    if (expired) {
        if (!response.is_none()) co_await self.attr("_close_stream")(response);
        set_status("TIMEOUT");
        object duration = g("calculate_duration_ms")(start_time);
        logger.attr("warning")(
            text({nb::str("Code execution exceeded timeout of "), effective_timeout, nb::str("s")}));
        co_return result_type.attr("create")(status_member("TIMEOUT"), code,
                                             "error"_a = error_message("EXECUTION_TIMEOUT").attr("format")(effective_timeout),
                                             "duration_ms"_a = duration);
    }
    if (matches(failure, g("ClientError"))) {
        // A ClientError that is not a 4xx answer (a 5xx, or no readable status) gives an "unknown"
        // result, since the code may have run.
        if (!truthy(self.attr("_is_refusal")(failure))) {
            logger.attr("error")(text({nb::str("Code execution failed server-side: "), text_of(failure)}));
            co_return self.attr("_transport_failure_result")(failure, code, start_time);
        }
        set_status("ERROR");
        logger.attr("error")(text({nb::str("Code execution rejected: "), text_of(failure)}));
        // A 4xx answer means the request was declined unrun, so this ERROR result is marked
        // retry-safe.
        object detail = g("FailureDetail")("exception_type"_a = g("qualified_type")(failure), "retry_safe"_a = true);
        co_return result_type.attr("create")(status_member("ERROR"), code, "error"_a = failure_text(failure),
                                             "duration_ms"_a = g("calculate_duration_ms")(start_time),
                                             "failure"_a = detail);
    }
    logger.attr("error")(text({nb::str("Code execution failed: "), text_of(failure)}));
    // Any other failure: retry-safe only when it is a botocore connection error, else "unknown".
    co_return self.attr("_transport_failure_result")(failure, code, start_time);
}

// execute_command (traced)
Coro execute_command(Params<"self, cmd: str, *, env: dict[str, str] | None = None, "
                            "timeout: float | None = None -> ExecutionResult"> a) {
    // The command runs through generated Python. Example: `cmd="ls"`, `env={"A": "1"}` gives the
    // lines `import os`, `os.environ['A'] = '1'`, `import subprocess`, `_r = subprocess.run('ls',
    // shell=True, capture_output=True, text=True)`, then the two output lines below.
    const object &self = a["self"_p], &cmd = a["cmd"_p], &env = a["env"_p];
    nb::list lines;
    // An empty or None `env` writes no environment lines and no `import os`.
    if (truthy(env)) {
        lines.append(nb::str("import os"));
        for_each(env.attr("items")(), [&](object item) {
            auto [key, value] = unpack2(item);
            lines.append(text({nb::str("os.environ["), literal(key), nb::str("] = "), literal(value)}));
        });
    }
    lines.append(nb::str("import subprocess"));
    lines.append(text({nb::str("_r = subprocess.run("), literal(cmd),
                         nb::str(", shell=True, capture_output=True, text=True)")}));
    lines.append(nb::str("print(_r.stdout, end='')"));
    // The command's standard error is copied out and its return code becomes the program's exit
    // status, which `_parse_execution_response` can read as `exitCode`.
    lines.append(nb::str("import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)"));
    object program = nb::str("\n").attr("join")(lines) + nb::str("\n");

    // Only the timeout is passed on; the run is an ordinary `execute_code` call, with its own
    // start, deadline and classification.
    object result = co_await self.attr("execute_code")(program, "timeout"_a = a["timeout"_p]);
    // The run's status is copied from the result it returned.
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}, {"STATUS", result.attr("status").attr("value")}});
    co_return result;
}

// ---------------------------------------------------------------------------
// File transfer
// ---------------------------------------------------------------------------

Coro write_files(Params<"self, entries"> a) {
    // Writes every (path, bytes) pair in one writeFiles call; the error events of the stream are
    // gathered after it is fully drained and raised together.
    const object &self = a["self"_p];
    nb::list content;
    for_each(a["entries"_p], [&](object entry) {
        auto [path, data] = unpack2(entry);
        nb::dict item;
        item[field("PATH")] = path;
        item[field("BLOB")] = data;
        content.append(item);
    });
    nb::dict arguments;
    arguments[field("CONTENT")] = content;
    object response = co_await invoke(self, "WRITE_FILES", arguments);

    nb::list errors;
    object stream = get(response, field("STREAM"));
    // A response without a stream reports no errors.
    if (!stream.is_none()) {
        object err;
        try {
            object it = async_iter(stream);
            for (;;) {
                Coro step = next_event(it);
                object event = co_await std::move(step);
                if (event.ptr() == end_of_stream) break;
                // The fallback dict makes an event without a result count as no error.
                object result = get(event, field("RESULT"), nb::dict());
                if (truthy(get(result, field("IS_ERROR")))) errors.append(text_of(result));
            }
        } catch (...) {
            err = capture_exception();
        }
        // A failure while draining, of any kind, closes the stream before it is re-raised.
        if (err) {
            co_await self.attr("_close_stream")(response);
            rethrow(err);
        }
    }
    // The texts of all flagged events are joined with "; " into one SandboxExecutionError at the
    // EXECUTION stage.
    if (nb::len(errors))
        raise(g("SandboxExecutionError")(nb::str("; ").attr("join")(errors), "stage"_a = stage("EXECUTION")));
    co_return nb::none();
}

// download_file (traced)
Coro download_file(Params<"self, file_path: str, *, timeout: float = @DEFAULT_DOWNLOAD_TIMEOUT -> bytes | None"> a) {
    const object &self = a["self"_p], &file_path = a["file_path"_p];
    // A download does not start a session: before the first execution it raises
    // SandboxNotInitializedError.
    if (!truthy(self.attr("_is_started")))
        raise(g("SandboxNotInitializedError")(error_message("SESSION_NOT_STARTED")));
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}, {"FILE_PATH", file_path}});
    object effective_timeout = g("resolve_timeout")(a["timeout"_p], g("DEFAULT_DOWNLOAD_TIMEOUT"));
    Coro body = await_object(self.attr("_read_file")(file_path));
    // With `only_exceptions`, a cancellation propagates out of `run_within` instead of being
    // returned.
    Coro guarded = run_within(g("asyncio").attr("timeout")(effective_timeout), std::move(body), true);
    object outcome = co_await std::move(guarded);
    std::vector<object> ran = unpack_n(outcome, 3);
    object result = ran[0], failure = ran[1];
    if (failure.is_none()) failure = object();
    // Success is reported even when the payload is None, as `_parse_file_response` answers when it
    // finds nothing.
    if (!failure) {
        set_status("SUCCESS");
        co_return result;
    }
    // The deadline's expiry logs the DOWNLOAD_TIMEOUT_MESSAGE and returns None with status
    // TIMEOUT; any other failure returns None with status ERROR.
    if (truthy(ran[2])) {
        set_status("TIMEOUT");
        nb::dict extra;
        extra["error_code"] = stage("DOWNLOAD");
        g("logger").attr("warning")(g("DOWNLOAD_TIMEOUT_MESSAGE").attr("format")(file_path, effective_timeout),
                                    "extra"_a = extra);
        co_return nb::none();
    }
    set_status("ERROR");
    g("logger").attr("warning")(
        text({nb::str("Failed to download file "), file_path, nb::str(": "), text_of(failure)}));
    co_return nb::none();
}

// The request names the one path; a failure of the invocation itself propagates with no response
// to close.
Coro read_file(Params<"self, file_path"> a) {
    const object &self = a["self"_p], &file_path = a["file_path"_p];
    nb::dict arguments;
    nb::list paths;
    paths.append(file_path);
    arguments[field("PATHS")] = paths;
    object response = co_await invoke(self, "READ_FILES", arguments);
    object payload, err;
    try {
        payload = co_await self.attr("_parse_file_response")(response);
    } catch (...) {
        err = capture_exception();
    }
    // The stream is closed whether parsing succeeded or failed; the parse failure, if any, is
    // re-raised after it.
    co_await self.attr("_close_stream")(response);
    if (err) rethrow(err);
    co_return payload;
}

// _close_stream (static)
Coro close_stream(Params<"response"> a) {
    // Static: callers pass only the response. A missing stream, or one without `close`, is left
    // alone.
    const object &response = a["response"_p];
    object err;
    try {
        object stream = get(response, field("STREAM"));
        object close = getattr_or_none(stream, "close");
        if (!close.is_none()) {
            object r = close();
            // `close` may be plain or asynchronous; its result is awaited only when it is
            // awaitable.
            if (truthy(g("inspect").attr("isawaitable")(r))) co_await r;
        }
    } catch (nb::python_error &e) {
        // Only Exception failures are caught and logged; a cancellation while closing propagates.
        err = except_exception();
    }
    if (err) g("logger").attr("warning")(text({nb::str("Failed to close response stream: "), text_of(err)}));
    co_return nb::none();
}

object extract_image_data(Params<"self, content_item"> &a) {
    const object &item = a["content_item"_p];
    // Only an item whose type equals the image content type counts; its data is returned as it is,
    // None when absent.
    if (!(get(item, field("TYPE")).equal(g("ContentType").attr("IMAGE")))) return nb::none();
    return get(item, field("DATA"));
}

object extract_resource_data(Params<"self, content_item"> &a) {
    const object &item = a["content_item"_p];
    // Text is preferred to blob: a str text is encoded as UTF-8, any other truthy text is returned
    // unchanged.
    if (get(item, field("TYPE")).not_equal(g("ContentType").attr("RESOURCE"))) return nb::none();
    object resource = get(item, field("RESOURCE"), nb::dict());
    object text = get(resource, field("TEXT"));
    if (truthy(text)) return PyUnicode_Check(text.ptr()) ? object(text.attr("encode")("utf-8")) : text;
    // An empty text falls through to the blob: `{"text": "", "blob": b"x"}` gives `b"x"`. A blob
    // that is neither bytes nor str gives None.
    object blob = get(resource, field("BLOB"));
    if (truthy(blob)) {
        if (PyBytes_Check(blob.ptr())) return blob;
        if (PyUnicode_Check(blob.ptr())) return blob.attr("encode")("utf-8");
    }
    return nb::none();
}

// Returns the first truthy payload, image data before resource data, across events and their
// items; the rest of the stream is left unread for `_read_file` to close.
Coro parse_file_response(Params<"self, response_stream"> a) {
    const object &self = a["self"_p], &response = a["response_stream"_p];
    object failure;
    try {
        object stream = get(response, field("STREAM"));
        if (stream.is_none()) co_return nb::none();
        object it = async_iter(stream);
        for (;;) {
            Coro step = next_event(it);
            object event = co_await std::move(step);
            if (event.ptr() == end_of_stream) break;
            object result = get(event, field("RESULT"), nb::dict());
            // `result` must support `in`; events whose result has no content are skipped.
            int has_content = PySequence_Contains(result.ptr(), field("CONTENT").ptr());
            if (has_content < 0) throw_error();
            if (!has_content) continue;
            PyObject *items = PyObject_GetItem(result.ptr(), field("CONTENT").ptr());
            if (!items) throw_error();
            for (const object &item : list_of(nb::steal(items))) {
                object value = self.attr("_extract_image_data")(item);
                if (truthy(value)) co_return value;
                value = self.attr("_extract_resource_data")(item);
                if (truthy(value)) co_return value;
            }
        }
    } catch (...) {
        failure = except_exception();
    }
    // Failures of the Exception family are logged and give None, the same answer as a stream with
    // no payload.
    if (failure) {
        g("logger").attr("error")(text({nb::str("Error parsing file response: "), text_of(failure)}));
    }
    co_return nb::none();
}

// _is_transient_start_error(exc): the base test (timeouts and connection
// errors of the interpreter) or the AWS client's own connection failures and
// read time-outs, which do not derive from the interpreter's.
object is_transient_start_error(Params<"exc"> &a) {
    // The base test is asked first; the botocore connection, read-timeout and connection-closed
    // errors follow, through `_TRANSIENT_START_ERRORS`.
    const object &exc = a["exc"_p];
    if (truthy(g("CodeInterpreterSandbox").attr("_is_transient_create_error")(exc))) return nb::bool_(true);
    return nb::bool_(matches(exc, g("_TRANSIENT_START_ERRORS")));
}

// The `traced` decorator of one operation, with the span's backend attribute "bedrock".
object traced_with_backend(const char *span) { return backend::traced_as(span, "bedrock"); }

} // namespace

VELK_MODULE(bedrock_agentcore_sandbox,
            "Sandbox back end on the AWS Bedrock AgentCore code interpreter.\n\n"
            "`BedrockAgentCoreSandbox(region=..., aws_access_key_id=..., aws_secret_access_key=...)`\n"
            "makes no network call: the code-interpreter session is started lazily by the first\n"
            "execution (which also installs `additional_packages`) and stopped by `terminate`, after\n"
            "which the next execution starts a fresh one. Python code, shell commands (wrapped in a\n"
            "small generated Python program) and file transfers are `invoke_code_interpreter` calls\n"
            "whose results arrive on an event stream; one client deadline covers each call and the\n"
            "draining of its stream. Outcomes come back as `ExecutionResult`s: a time-out, a request\n"
            "the service declined and a transport failure are results, not exceptions. The session\n"
            "lifetime is fixed when it starts (`sandbox_timeout`); `set_timeout` only logs.\n\n"
            "    sandbox = BedrockAgentCoreSandbox(region='us-east-1')\n"
            "    result = await sandbox.execute_code('print(1 + 1)')\n"
            "    await sandbox.terminate()\n\n"
            "Needs the optional AWS SDK: pip install 'velk-tools[bedrock]'.") {
    import("asyncio");
    import("inspect");
    import("time");
    from_import("http", {"HTTPStatus"});
    // The AWS SDK modules are imported through `import_optional` with the "bedrock" extra.
    set_global("aioboto3", import_optional("aioboto3", "bedrock"));
    object boto_errors = import_optional("botocore.exceptions", "bedrock");
    set_global("BotoConnectionError", boto_errors.attr("ConnectionError"));
    set_global("ClientError", boto_errors.attr("ClientError"));
    // These are the botocore classes `_is_transient_start_error` treats as transient.
    set_global("_TRANSIENT_START_ERRORS",
               nb::make_tuple(boto_errors.attr("ConnectionError"), boto_errors.attr("ReadTimeoutError"),
                              boto_errors.attr("ConnectionClosedError")));

    from_import("velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_INSTALL_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                 "DEFAULT_SANDBOX_TIMEOUT", "DOWNLOAD_TIMEOUT_MESSAGE", "Language",
                 "BedrockAgentCoreSandboxContentType as ContentType",
                 "BedrockAgentCoreSandboxErrorMessage as ErrorMessage", "BedrockAgentCoreSandboxField as Field",
                 "BedrockAgentCoreSandboxOperation as Operation", "BedrockClientConfig as ClientConfig"});
    from_import("velk_tools.code_interpreter.code_sandbox.models",
                {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    from_import("velk_tools.code_interpreter.code_sandbox.utils",
                {"calculate_duration_ms", "resolve_sandbox_timeout", "resolve_timeout"});
    from_import("velk_tools.code_interpreter.errors",
                {"SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError", "Stage"});
    from_import("velk_tools.code_interpreter.observability",
                {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    from_import("velk_tools.code_interpreter.redaction",
                {"_mask_exception_chain", "get_redacting_logger", "qualified_type", "redacted_message"});
    set_global("logger", g("get_redacting_logger")(g("__name__")));
    // Failures that prove a request never reached the service.
    set_global("_NEVER_WRITTEN", nb::make_tuple(g("BotoConnectionError")));
    // Module-level so that `_start_session` can hand it to SandboxStartError as its classifier.
    def("_is_transient_start_error", is_transient_start_error,
        "Whether a failed session start is worth another attempt (connection failures and time-outs).");

    // The end-of-stream sentinel is a bare object made once; a later run of the module init keeps
    // the existing one.
    if (!end_of_stream) end_of_stream = PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type);
    if (!end_of_stream) throw_error();

    // Derives from CodeInterpreterSandbox, whose `_is_transient_create_error` the start classifier
    // also asks.
    ClassBuilder c("BedrockAgentCoreSandbox", g("CodeInterpreterSandbox"));
    c.doc("Sandbox back end on the AWS Bedrock AgentCore code interpreter.\n\n"
          "Built by its plain constructor, without any network call; the code-interpreter\n"
          "session starts on the first execution (installing `additional_packages`) and is\n"
          "stopped by `terminate`, after which the next execution starts a fresh one. Runs\n"
          "Python code and shell commands, and moves files in and out of the session.")
        .attr("_BACKEND", nb::str("bedrock"))
        .attr("_DEFAULT_UPLOAD_DIR", nb::none());
    // Each `decorate` follows the `def` of the same name and wraps the function just registered;
    // `_ensure_started` is not traced.
    c.def("__init__", init)
        .def("_warn_if_session_outlived_by_install", warn_if_session_outlived_by_install,
             "Warn when the session lifetime is shorter than the package-install budget.")
        .def_async("_ensure_started", ensure_started, "Start the session unless it is running.")
        .def_async("_start_session", start_session,
                   "Open the AWS client, start a code-interpreter session and install the packages.")
        .decorate("_start_session", traced_with_backend("CREATE"))
        .def_async("execute_code", execute_code,
                   "Run Python code in the session and classify the outcome as an ExecutionResult.\n\n"
                   "Attachments are uploaded first. The output callbacks are accepted but never called:\n"
                   "the service returns a run's output only once it has finished.")
        .decorate("execute_code", traced_with_backend("EXECUTE_CODE"))
        .def_async("execute_command", execute_command,
                   "Run a shell command in the session through a small generated Python program.")
        .decorate("execute_command", traced_with_backend("EXECUTE_COMMAND"))
        .def_async("set_timeout", set_timeout,
                   "Log that a session's lifetime cannot be changed once it is created.")
        .property("sandbox_id", [](Params<"self -> str | None"> &a) -> object { return a["self"_p].attr("_session_id"); },
                  "The running session's id, or None.")
        .def("_transport_failure_result", transport_failure_result, "The result of a run whose transport failed.")
        .staticmethod("_is_refusal", is_refusal,
                      "Whether a client error is a 4xx answer: the service declined the request unrun.")
        .def_async("_parse_execution_response", parse_execution_response,
                   "Drain an executeCode event stream: (stdout, stderr, error, stream_failure).")
        .def_async("_write_files", write_files,
                   "Write (path, bytes) entries into the session in one writeFiles call.")
        .def_async("download_file", download_file,
                   "Return the content of a file in the session, or None when it cannot be read.")
        .decorate("download_file", traced_with_backend("DOWNLOAD"))
        .def_async("_read_file", read_file,
                   "Read one file with a readFiles call; the response stream is always closed.");
    // Wrapped as a static method after registration, since `_close_stream` is called as
    // `self._close_stream(response)` with no instance argument.
    object close = c.method_async("_close_stream", close_stream);
    close.attr("__doc__") = nb::str("Close a response's event stream, if it has one; failures are only logged.");
    c.attr("_close_stream", nb::steal(PyStaticMethod_New(close.ptr())))
        .def("_extract_image_data", extract_image_data,
             "The data of an image content item, else None.")
        .def("_extract_resource_data", extract_resource_data,
             "The bytes of a resource content item (text before blob), else None.")
        .def_async("_parse_file_response", parse_file_response,
                   "The first payload of a readFiles event stream, or None.")
        .def_async("terminate", terminate,
                   "Stop the session and close the client; never raises a provider failure.")
        .decorate("terminate", traced_with_backend("TERMINATE"));
    // Builds the class from everything registered above.
    c.build();
}
