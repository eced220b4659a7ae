// velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox: the
// sandbox back end on the AWS Bedrock AgentCore code interpreter.
//
// The code-interpreter session is started lazily by the first execution and
// stopped by `terminate`; code, shell commands (wrapped in a small Python
// program) and file transfers are `invoke_code_interpreter` calls whose
// results arrive on an event stream.
#include "velk/rt.hpp"

#include <string>
#include <utility>

using namespace velk;
using namespace nb::literals;

namespace {

// The class object, for the zero-argument `super()` of __init__.
PyObject *sandbox_cls = nullptr;
// Marks the end of an asynchronous iteration (see `next_event`).
PyObject *end_of_stream = nullptr;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

object field(const char *member) { return g("Field").attr(member); }
object client_config(const char *member) { return g("ClientConfig").attr(member); }
object error_message(const char *member) { return g("ErrorMessage").attr(member); }
object status_member(const char *member) { return g("ExecutionStatus").attr(member); }
object stage(const char *member) { return g("Stage").attr(member); }

// A special method looked up on the type, as the interpreter's own protocols do.
object special(handle o, const char *name) {
    return nb::handle((PyObject *) Py_TYPE(o.ptr())).attr(name);
}

object call_kw(handle f, nb::tuple args, const nb::dict &kwargs) {
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

// set_current_span_attributes(**{SpanAttr.<key>: value, ...})
void span_attrs(std::initializer_list<std::pair<const char *, object>> items) {
    nb::dict attrs;
    object keys = g("SpanAttr");
    for (auto &item : items) attrs[keys.attr(item.first)] = item.second;
    call_kw(g("set_current_span_attributes"), nb::tuple(), attrs);
}

void span_status(const char *member) { span_attrs({{"STATUS", status_member(member).attr("value")}}); }

object text_of(handle o) { return nb::str(o); }

// The text of a failure as a result carries it: the exception's message with
// registered credentials and credential-shaped text masked.
object failure_text(handle exc) { return g("redacted_message")(exc); }

// a + b + ... as Python text (each part through str()).
object concat(std::initializer_list<object> parts) {
    nb::list pieces;
    for (const object &p : parts) pieces.append(nb::str(p));
    return nb::str("").attr("join")(pieces);
}

// The quoted literal of a text (str.__repr__, whatever a subclass says);
// other values in their own printed form.
object literal(handle value) {
    PyObject *r = PyUnicode_Check(value.ptr()) ? PyUnicode_Type.tp_repr(value.ptr()) : PyObject_Repr(value.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

// mapping.get(key[, default]) through the object's own `get`.
object get(handle mapping, handle key) { return mapping.attr("get")(key); }
object get(handle mapping, handle key, handle fallback) { return mapping.attr("get")(key, fallback); }


// A plain integer (not a boolean).
bool is_int(handle o) { return PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr()); }

// `a, b = value` with the interpreter's messages.
std::pair<object, object> unpack_pair(handle value) {
    object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it) throw_error();
    object items[3];
    int n = 0;
    for (; n < 3; n++) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            break;
        }
        items[n] = nb::steal(item);
    }
    if (n != 2) {
        std::string msg = n < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(n) + ")"
                                : std::string("too many values to unpack (expected 2)");
        raise_type(PyExc_ValueError, msg);
    }
    return {items[0], items[1]};
}

// The items of a result tuple (`expected` of them) as a list.
nb::list unpack_n(handle value, size_t expected) {
    object seq = nb::steal(PySequence_List(value.ptr()));
    if (!seq) throw_error();
    nb::list items = nb::borrow<nb::list>(seq);
    if ((size_t) nb::len(items) != expected)
        raise_type(PyExc_ValueError, "expected a tuple of " + std::to_string(expected) + " values");
    return items;
}

object async_iter(handle iterable) {
    PyObject *it = PyObject_GetAIter(iterable.ptr());
    if (!it) throw_error();
    return nb::steal(it);
}

// await anext(it), or `end_of_stream` when the iteration is over.
Coro next_event(object it) {
    object item;
    bool end = false;
    try {
        item = co_await special(it, "__anext__")(it);
    } catch (nb::python_error &e) {
        if (!matches(e.value(), PyExc_StopAsyncIteration)) throw;
        end = true;
    }
    if (end) co_return nb::handle(end_of_stream);
    co_return item;
}

// await awaitable, as a C++ coroutine.
Coro await_object(object awaitable) {
    object r = co_await awaitable;
    co_return r;
}

// `async with deadline: return await body` for an `asyncio.timeout` context.
// An expired deadline leaves as the TimeoutError raised by the context.
Coro within(object deadline, Coro body) {
    co_await special(deadline, "__aenter__")(deadline);
    object result, err;
    try {
        result = co_await std::move(body);
    } catch (...) {
        err = capture_exception();
    }
    object aexit = special(deadline, "__aexit__");
    if (err) {
        object tb = nb::steal(PyException_GetTraceback(err.ptr()));
        if (!tb.is_valid()) tb = nb::none();
        object suppressed = co_await aexit(deadline, nb::handle((PyObject *) Py_TYPE(err.ptr())), err, tb);
        if (!truthy(suppressed)) rethrow(err);
        co_return nb::none();
    }
    co_await aexit(deadline, nb::none(), nb::none(), nb::none());
    co_return result;
}

bool deadline_expired(handle failure, handle deadline) {
    return matches(failure, PyExc_TimeoutError) && truthy(deadline.attr("expired")());
}

// self._client.invoke_code_interpreter(...) with the four keywords in order.
object invoke(handle self, const char *operation, const nb::dict &arguments) {
    return self.attr("_client").attr("invoke_code_interpreter")(
        "codeInterpreterIdentifier"_a = client_config("CODE_INTERPRETER_ID"), "sessionId"_a = self.attr("_session_id"),
        "name"_a = g("Operation").attr(operation), "arguments"_a = arguments);
}

// The language as the service spells it.
object service_language(handle language) {
    if (PyUnicode_Check(language.ptr())) return nb::borrow(language).attr("lower")();
    return nb::borrow(language);
}

// ---------------------------------------------------------------------------
// Construction and configuration
// ---------------------------------------------------------------------------

// Build the AWS session: the three named keywords, then the extra settings
// as `**extra` would pass them.
object build_aws_session(handle key_id, handle secret, handle region, handle extra) {
    nb::dict kwargs;
    kwargs["aws_access_key_id"] = key_id;
    kwargs["aws_secret_access_key"] = secret;
    kwargs["region_name"] = region;
    if (truthy(extra)) {
        object keys_method = nb::steal(PyObject_GetAttrString(extra.ptr(), "keys"));
        if (!keys_method) {
            PyErr_Clear();
            raise_type(PyExc_TypeError, std::string("aioboto3_session_kwargs must be a mapping, not ") +
                                            Py_TYPE(extra.ptr())->tp_name);
        }
        object keys = keys_method();
        for (nb::handle key : keys) {
            if (!PyUnicode_Check(key.ptr())) raise_type(PyExc_TypeError, "keywords must be strings");
            int present = PyDict_Contains(kwargs.ptr(), key.ptr());
            if (present < 0) throw_error();
            if (present)
                raise_type(PyExc_TypeError,
                           "aioboto3.Session() got multiple values for keyword argument '" + str_of(key) + "'");
            PyObject *value = PyObject_GetItem(extra.ptr(), key.ptr());
            if (!value) throw_error();
            kwargs[key] = nb::steal(value);
        }
    }
    return call_kw(g("aioboto3").attr("Session"), nb::tuple(), kwargs);
}

// __init__(self, region, aws_access_key_id, aws_secret_access_key, language,
//          session_timeout, sandbox_timeout, aioboto3_session_kwargs, additional_packages)
object init(Args &a) {
    object self = a[0], region = a[1], key_id = a[2], secret = a[3], language = a[4];
    object session_timeout = a[5], sandbox_timeout = a[6], session_kwargs = a[7], packages = a[8];

    nb::handle super_t((PyObject *) &PySuper_Type);
    object base_init = super_t(nb::handle(sandbox_cls), self).attr("__init__");
    base_init("language"_a = language, "additional_packages"_a = packages);

    bool python = PyUnicode_Check(language.ptr()) &&
                  nb::str(language.attr("lower")()).equal(nb::str("python"));
    if (!python) raise(g("ValueError")(error_message("UNSUPPORTED_LANGUAGE").attr("format")(language)));

    self.attr("region") = region;
    self.attr("session_timeout") = g("resolve_sandbox_timeout")(sandbox_timeout, "legacy_timeout"_a = session_timeout);
    self.attr("_warn_if_session_outlived_by_install")();
    self.attr("aioboto3_session") = build_aws_session(key_id, secret, region, session_kwargs);
    self.attr("_client") = nb::none();
    self.attr("_client_context") = nb::none();
    self.attr("_session_id") = nb::none();
    self.attr("_is_started") = nb::bool_(false);
    // Serialises the lazy start; made on the loop that first needs it.
    self.attr("_start_lock") = nb::none();
    self.attr("_start_lock_loop") = nb::none();
    g("logger").attr("info")(concat({nb::str("BedrockAgentCoreSandbox initialized in region "), region,
                                     nb::str(" (lazy start)")}));
    return nb::none();
}

// _warn_if_session_outlived_by_install(self)
object warn_if_session_outlived_by_install(Args &a) {
    object self = a[0];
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

// async def set_timeout(self, seconds)
Coro set_timeout(Args a) {
    object seconds = a[1];
    object printed;
    PyObject *s = PyObject_Str(seconds.ptr());
    if (s) {
        printed = nb::steal(s);
    } else {
        // A value whose str() fails is still named, never raised.
        PyErr_Clear();
        PyObject *r = PyBaseObject_Type.tp_repr(seconds.ptr());
        if (!r) throw_error();
        printed = nb::steal(r);
    }
    g("logger").attr("warning")(concat({nb::str("set_timeout("), printed,
                                        nb::str(") has no effect on BedrockAgentCoreSandbox. Pass session_timeout "
                                                "to __init__ instead.")}));
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Session lifecycle
// ---------------------------------------------------------------------------

// async def _ensure_started(self)
Coro ensure_started(Args a) {
    object self = a[0];
    if (truthy(self.attr("_is_started"))) co_return nb::none();
    // Two first operations running at once start one session: the start is
    // serialised by a lock belonging to the running loop.
    object asyncio = g("asyncio");
    object loop = asyncio.attr("get_running_loop")();
    object lock = nb::getattr(self, "_start_lock", nb::none());
    object lock_loop = nb::getattr(self, "_start_lock_loop", nb::none());
    if (lock.is_none() || !lock_loop.is(loop)) {
        lock = asyncio.attr("Lock")();
        self.attr("_start_lock") = lock;
        self.attr("_start_lock_loop") = loop;
    }
    co_await lock.attr("acquire")();
    object err;
    try {
        if (!truthy(self.attr("_is_started"))) co_await self.attr("_start_session")();
    } catch (...) {
        err = capture_exception();
    }
    lock.attr("release")();
    if (err) rethrow(err);
    co_return nb::none();
}

// async def _start_session(self)   (traced: sandbox creation span)
Coro start_session(Args a) {
    object self = a[0];
    object err;
    try {
        object context = self.attr("aioboto3_session").attr("client")(client_config("AWS_SERVICE_NAME"));
        self.attr("_client_context") = context;
        object client = co_await special(context, "__aenter__")(context);
        self.attr("_client") = client;
        object epoch = nb::int_(g("time").attr("time")());
        object name = concat({client_config("SESSION_NAME_PREFIX"), epoch});
        object response = co_await client.attr("start_code_interpreter_session")(
            "codeInterpreterIdentifier"_a = client_config("CODE_INTERPRETER_ID"), "name"_a = name,
            "sessionTimeoutSeconds"_a = self.attr("session_timeout"));
        PyObject *sid = PyObject_GetItem(response.ptr(), field("SESSION_ID").ptr());
        if (!sid) throw_error();
        object session_id = nb::steal(sid);
        self.attr("_session_id") = session_id;
        self.attr("_is_started") = nb::bool_(true);
        span_attrs({{"SANDBOX_ID", session_id}});
        g("logger").attr("info")(concat({nb::str("Started Bedrock session "), session_id, nb::str(" with "),
                                         self.attr("session_timeout"), nb::str("s timeout")}));
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        if (!is_exception(err)) {
            co_await self.attr("_shielded_rollback")(self.attr("terminate")());
            rethrow(err);
        }
        object text = error_message("SESSION_START_FAILED").attr("format")(text_of(err));
        nb::dict extra;
        extra["error_code"] = stage("SESSION_START");
        g("logger").attr("error")(text, "exc_info"_a = err, "extra"_a = extra);
        co_await self.attr("_shielded_rollback")(self.attr("terminate")());
        g("_mask_exception_chain")(err);
        raise_from(g("SandboxStartError")(text, "stage"_a = stage("SESSION_START"),
                                          "classifier"_a = g("_is_transient_start_error")),
                   err);
    }

    object install_err;
    try {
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

// async def terminate(self, *, timeout=10)   (traced: termination span)
Coro terminate(Args a) {
    object self = a[0], timeout = a[1];
    int positive = PyObject_RichCompareBool(timeout.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw_error();
    if (!positive) raise(g("ValueError")("`timeout` must be positive"));
    if (self.attr("_client_context").is_none()) co_return nb::none();

    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    object pending; // a cancellation (or other non-Exception) to re-raise at the end
    object client = self.attr("_client"), session_id = self.attr("_session_id");
    if (!client.is_none() && !session_id.is_none()) {
        object err;
        try {
            object stop = client.attr("stop_code_interpreter_session")(
                "codeInterpreterIdentifier"_a = client_config("CODE_INTERPRETER_ID"), "sessionId"_a = session_id);
            co_await g("asyncio").attr("wait_for")(stop, timeout);
            g("logger").attr("info")(concat({nb::str("Stopped Bedrock session "), session_id}));
        } catch (...) {
            err = capture_exception();
        }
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
        if (err && is_exception(err)) {
            g("logger").attr("warning")(concat({nb::str("Error closing client context: "), text_of(err)}));
        } else if (err && !pending) {
            pending = err;
        }
    }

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
    if (truthy(stderr_text)) {
        object pieces = nb::borrow(stderr_text).attr("strip")().attr("split")("\n");
        nb::list lines = nb::borrow<nb::list>(nb::steal(PySequence_List(pieces.ptr())));
        if (!lines.is_valid()) throw_error();
        for (Py_ssize_t i = (Py_ssize_t) nb::len(lines) - 1; i >= 0; i--) {
            object piece = lines[(size_t) i];
            int has_error = PySequence_Contains(piece.ptr(), nb::str("Error").ptr());
            if (has_error < 0) throw_error();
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

// async def _parse_execution_response(self, response)
Coro parse_execution_response(Args a) {
    object response = a[1];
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
            bool flagged = truthy(get(result, field("IS_ERROR"))) && truthy(stderr_text);
            // A run whose exit status is reported and non-zero failed, even
            // when the service did not flag the event.
            object exit_code = get(structured, nb::str("exitCode"));
            bool failed_exit = is_int(exit_code) && truthy(exit_code);
            if (flagged || failed_exit) error = error_line(stderr_text, error);
        }
    } catch (...) {
        failure = except_exception();
    }
    if (failure) {
        g("logger").attr("error")(concat({nb::str("Error parsing execution response: "), text_of(failure)}));
        co_return nb::make_tuple(stdout_text, stderr_text, nb::str(""), failure);
    }
    co_return nb::make_tuple(stdout_text, stderr_text, error, nb::none());
}

// _transport_failure_result(self, error, code, start_time, *, stdout='', stderr='')
object transport_failure_result(Args &a) {
    object error = a[1], code = a[2], start_time = a[3], out = a[4], err_text = a[5];
    bool retry_safe = matches(error, g("_NEVER_WRITTEN"));
    object status = status_member(retry_safe ? "ERROR" : "UNKNOWN");
    span_attrs({{"STATUS", status.attr("value")}});
    object failure = g("FailureDetail")("exception_type"_a = g("qualified_type")(error), "retry_safe"_a = retry_safe);
    return g("ExecutionResult").attr("create")(status, code, "stdout"_a = out, "stderr"_a = err_text,
                                               "error"_a = failure_text(error),
                                               "duration_ms"_a = g("calculate_duration_ms")(start_time),
                                               "failure"_a = failure);
}

// _is_refusal(error)   (static): a 4xx answer, the request declined unrun.
object is_refusal(Args &a) {
    object error = a[0];
    object status;
    try {
        object response = nb::getattr(error, "response", nb::none());
        if (response.is_none()) return nb::bool_(false);
        object metadata = get(response, nb::str("ResponseMetadata"), nb::dict());
        status = get(metadata, nb::str("HTTPStatusCode"));
    } catch (nb::python_error &e) {
        except_exception();
        return nb::bool_(false);
    }
    if (!is_int(status)) return nb::bool_(false);
    object http = g("HTTPStatus");
    bool refusal = status >= http.attr("BAD_REQUEST") && status < http.attr("INTERNAL_SERVER_ERROR");
    return nb::bool_(refusal);
}

// async def execute_code(self, code, timeout=None, files=None, upload_dir=None,
//                        on_stdout=None, on_stderr=None, **kwargs)   (traced)
Coro execute_code(Args a) {
    object self = a[0], code = a[1], timeout = a[2], files = a[3], upload_dir = a[4];
    co_await self.attr("_ensure_started")();
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    object effective_timeout = g("resolve_timeout")(timeout);
    object start_time = g("time").attr("time")();
    object logger = g("logger");
    object result_type = g("ExecutionResult");

    if (truthy(files)) {
        object err;
        try {
            co_await self.attr("_upload_files")(files, upload_dir);
        } catch (nb::python_error &e) {
            err = except_exception();
        }
        if (err) {
            span_status("ERROR");
            logger.attr("error")(concat({nb::str("Upload before execution failed: "), text_of(err)}));
            co_return result_type.attr("create")(status_member("ERROR"), code, "error"_a = failure_text(err),
                                                 "duration_ms"_a = g("calculate_duration_ms")(start_time));
        }
    }

    // One client deadline covers the invocation and the draining of its stream.
    nb::list holder;
    object deadline = g("asyncio").attr("timeout")(effective_timeout);
    object result, failure;
    try {
        Coro body = invoke_and_parse(self, code, holder);
        Coro guarded = within(deadline, std::move(body));
        object parsed = co_await std::move(guarded);
        nb::list parts = unpack_n(parsed, 4);
        object out = parts[0], err_text = parts[1], error = parts[2], stream_failure = parts[3];
        object duration = g("calculate_duration_ms")(start_time);
        if (!stream_failure.is_none()) {
            // The abandoned stream is closed rather than left to the collector.
            co_await self.attr("_close_stream")(holder[0]);
            result = self.attr("_transport_failure_result")(stream_failure, code, start_time, "stdout"_a = out,
                                                            "stderr"_a = err_text);
        } else {
            object status = status_member(truthy(error) ? "ERROR" : "SUCCESS");
            span_attrs({{"STATUS", status.attr("value")}});
            result = result_type.attr("create")(status, code, "stdout"_a = out, "stderr"_a = err_text,
                                                "error"_a = error, "duration_ms"_a = duration);
        }
    } catch (...) {
        failure = capture_exception();
    }
    if (!failure) co_return result;

    object response = nb::len(holder) ? object(holder[0]) : object(nb::none());
    if (!is_exception(failure)) {
        if (!response.is_none()) co_await self.attr("_close_stream")(response);
        rethrow(failure);
    }
    if (deadline_expired(failure, deadline)) {
        if (!response.is_none()) co_await self.attr("_close_stream")(response);
        span_status("TIMEOUT");
        object duration = g("calculate_duration_ms")(start_time);
        logger.attr("warning")(
            concat({nb::str("Code execution exceeded timeout of "), effective_timeout, nb::str("s")}));
        co_return result_type.attr("create")(status_member("TIMEOUT"), code,
                                             "error"_a = error_message("EXECUTION_TIMEOUT").attr("format")(effective_timeout),
                                             "duration_ms"_a = duration);
    }
    if (matches(failure, g("ClientError"))) {
        if (!truthy(self.attr("_is_refusal")(failure))) {
            logger.attr("error")(concat({nb::str("Code execution failed server-side: "), text_of(failure)}));
            co_return self.attr("_transport_failure_result")(failure, code, start_time);
        }
        span_status("ERROR");
        logger.attr("error")(concat({nb::str("Code execution rejected: "), text_of(failure)}));
        object detail = g("FailureDetail")("exception_type"_a = g("qualified_type")(failure), "retry_safe"_a = true);
        co_return result_type.attr("create")(status_member("ERROR"), code, "error"_a = failure_text(failure),
                                             "duration_ms"_a = g("calculate_duration_ms")(start_time),
                                             "failure"_a = detail);
    }
    logger.attr("error")(concat({nb::str("Code execution failed: "), text_of(failure)}));
    co_return self.attr("_transport_failure_result")(failure, code, start_time);
}

// async def execute_command(self, cmd, *, env=None, timeout=None)   (traced)
Coro execute_command(Args a) {
    object self = a[0], cmd = a[1], env = a[2], timeout = a[3];
    nb::list lines;
    if (truthy(env)) {
        lines.append(nb::str("import os"));
        object items = env.attr("items")();
        for (nb::handle item : items) {
            auto [key, value] = unpack_pair(item);
            lines.append(concat({nb::str("os.environ["), literal(key), nb::str("] = "), literal(value)}));
        }
    }
    lines.append(nb::str("import subprocess"));
    lines.append(concat({nb::str("_r = subprocess.run("), literal(cmd),
                         nb::str(", shell=True, capture_output=True, text=True)")}));
    lines.append(nb::str("print(_r.stdout, end='')"));
    lines.append(nb::str("import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)"));
    object program = nb::str("\n").attr("join")(lines) + nb::str("\n");

    object result = co_await self.attr("execute_code")(program, "timeout"_a = timeout);
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}, {"STATUS", result.attr("status").attr("value")}});
    co_return result;
}

// ---------------------------------------------------------------------------
// File transfer
// ---------------------------------------------------------------------------

// async def _write_files(self, entries)
Coro write_files(Args a) {
    object self = a[0], entries = a[1];
    nb::list content;
    for (nb::handle entry : entries) {
        auto [path, data] = unpack_pair(entry);
        nb::dict item;
        item[field("PATH")] = path;
        item[field("BLOB")] = data;
        content.append(item);
    }
    nb::dict arguments;
    arguments[field("CONTENT")] = content;
    object response = co_await invoke(self, "WRITE_FILES", arguments);

    nb::list errors;
    object stream = get(response, field("STREAM"));
    if (!stream.is_none()) {
        object err;
        try {
            object it = async_iter(stream);
            for (;;) {
                Coro step = next_event(it);
                object event = co_await std::move(step);
                if (event.ptr() == end_of_stream) break;
                object result = get(event, field("RESULT"), nb::dict());
                if (truthy(get(result, field("IS_ERROR")))) errors.append(text_of(result));
            }
        } catch (...) {
            err = capture_exception();
        }
        if (err) {
            co_await self.attr("_close_stream")(response);
            rethrow(err);
        }
    }
    if (nb::len(errors))
        raise(g("SandboxExecutionError")(nb::str("; ").attr("join")(errors), "stage"_a = stage("EXECUTION")));
    co_return nb::none();
}

// async def download_file(self, file_path, *, timeout=30)   (traced)
Coro download_file(Args a) {
    object self = a[0], file_path = a[1], timeout = a[2];
    if (!truthy(self.attr("_is_started")))
        raise(g("SandboxNotInitializedError")(error_message("SESSION_NOT_STARTED")));
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}, {"FILE_PATH", file_path}});
    object effective_timeout = g("resolve_timeout")(timeout, g("DEFAULT_DOWNLOAD_TIMEOUT"));
    object deadline = g("asyncio").attr("timeout")(effective_timeout);
    object result, failure;
    try {
        Coro body = await_object(self.attr("_read_file")(file_path));
        Coro guarded = within(deadline, std::move(body));
        result = co_await std::move(guarded);
    } catch (...) {
        failure = except_exception();
    }
    if (!failure) {
        span_status("SUCCESS");
        co_return result;
    }
    if (deadline_expired(failure, deadline)) {
        span_status("TIMEOUT");
        nb::dict extra;
        extra["error_code"] = stage("DOWNLOAD");
        g("logger").attr("warning")(g("DOWNLOAD_TIMEOUT_MESSAGE").attr("format")(file_path, effective_timeout),
                                    "extra"_a = extra);
        co_return nb::none();
    }
    span_status("ERROR");
    g("logger").attr("warning")(
        concat({nb::str("Failed to download file "), file_path, nb::str(": "), text_of(failure)}));
    co_return nb::none();
}

// async def _read_file(self, file_path)
Coro read_file(Args a) {
    object self = a[0], file_path = a[1];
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
    co_await self.attr("_close_stream")(response);
    if (err) rethrow(err);
    co_return payload;
}

// async def _close_stream(response)   (static)
Coro close_stream(Args a) {
    object response = a[0];
    object err;
    try {
        object stream = get(response, field("STREAM"));
        object close = nb::getattr(stream, "close", nb::none());
        if (!close.is_none()) {
            object r = close();
            if (truthy(g("inspect").attr("isawaitable")(r))) co_await r;
        }
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err) g("logger").attr("warning")(concat({nb::str("Failed to close response stream: "), text_of(err)}));
    co_return nb::none();
}

// _extract_image_data(self, content_item)
object extract_image_data(Args &a) {
    object item = a[1];
    if (!(get(item, field("TYPE")).equal(g("ContentType").attr("IMAGE")))) return nb::none();
    return get(item, field("DATA"));
}

// _extract_resource_data(self, content_item)
object extract_resource_data(Args &a) {
    object item = a[1];
    if (get(item, field("TYPE")).not_equal(g("ContentType").attr("RESOURCE"))) return nb::none();
    object resource = get(item, field("RESOURCE"), nb::dict());
    object text = get(resource, field("TEXT"));
    if (truthy(text)) return PyUnicode_Check(text.ptr()) ? object(text.attr("encode")("utf-8")) : text;
    object blob = get(resource, field("BLOB"));
    if (truthy(blob)) {
        if (PyBytes_Check(blob.ptr())) return blob;
        if (PyUnicode_Check(blob.ptr())) return blob.attr("encode")("utf-8");
    }
    return nb::none();
}

// async def _parse_file_response(self, response_stream)
Coro parse_file_response(Args a) {
    object self = a[0], response = a[1];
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
            int has_content = PySequence_Contains(result.ptr(), field("CONTENT").ptr());
            if (has_content < 0) throw_error();
            if (!has_content) continue;
            PyObject *items = PyObject_GetItem(result.ptr(), field("CONTENT").ptr());
            if (!items) throw_error();
            for (nb::handle item : nb::steal(items)) {
                object value = self.attr("_extract_image_data")(item);
                if (truthy(value)) co_return value;
                value = self.attr("_extract_resource_data")(item);
                if (truthy(value)) co_return value;
            }
        }
    } catch (...) {
        failure = except_exception();
    }
    if (failure) {
        g("logger").attr("error")(concat({nb::str("Error parsing file response: "), text_of(failure)}));
    }
    co_return nb::none();
}

// _is_transient_start_error(exc): the base test (timeouts and connection
// errors of the interpreter) or the AWS client's own connection failures and
// read time-outs, which do not derive from the interpreter's.
object is_transient_start_error(Args &a) {
    object exc = a[0];
    if (truthy(g("CodeInterpreterSandbox").attr("_is_transient_create_error")(exc))) return nb::bool_(true);
    return nb::bool_(matches(exc, g("_TRANSIENT_START_ERRORS")));
}

object traced_with_backend(const char *span) {
    nb::dict attrs;
    attrs[g("SpanAttr").attr("BACKEND")] = nb::str("bedrock");
    return call_kw(g("traced"), nb::make_tuple(g("SpanName").attr(span)), attrs);
}

} // namespace

VELK_MODULE(bedrock_agentcore_sandbox, "Sandbox back end on the AWS Bedrock AgentCore code interpreter.") {
    import("asyncio");
    import("inspect");
    import("time");
    from_import("http", {"HTTPStatus"});
    set_global("aioboto3", import_optional("aioboto3", "bedrock"));
    object boto_errors = import_optional("botocore.exceptions", "bedrock");
    set_global("BotoConnectionError", boto_errors.attr("ConnectionError"));
    set_global("ClientError", boto_errors.attr("ClientError"));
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
    def("_is_transient_start_error", "exc", is_transient_start_error,
        "Whether a failed session start is worth another attempt (connection failures and time-outs).");

    if (!end_of_stream) end_of_stream = PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type);
    if (!end_of_stream) throw_error();

    ClassBuilder c("BedrockAgentCoreSandbox", g("CodeInterpreterSandbox"));
    c.doc("Sandbox back end on the AWS Bedrock AgentCore code interpreter.\n\n"
          "Built by its plain constructor, without any network call; the code-interpreter\n"
          "session starts on the first execution (installing `additional_packages`) and is\n"
          "stopped by `terminate`, after which the next execution starts a fresh one. Runs\n"
          "Python code and shell commands, and moves files in and out of the session.")
        .attr("_BACKEND", nb::str("bedrock"))
        .attr("_DEFAULT_UPLOAD_DIR", nb::none())
        .def("__init__",
             "self, region: str = @ClientConfig.DEFAULT_REGION, aws_access_key_id: str | None = None, "
             "aws_secret_access_key: str | None = None, language: str = @Language.PYTHON, "
             "session_timeout: int | None = None, sandbox_timeout: int | None = None, "
             "aioboto3_session_kwargs: 'dict[str, Any] | None' = None, "
             "additional_packages: list[str] | None = None -> None",
             init)
        .def("_warn_if_session_outlived_by_install", "self", warn_if_session_outlived_by_install,
             "Warn when the session lifetime is shorter than the package-install budget.")
        .def_async("_ensure_started", "self", ensure_started, "Start the session unless it is running.")
        .def_async("_start_session", "self", start_session,
                   "Open the AWS client, start a code-interpreter session and install the packages.")
        .decorate("_start_session", traced_with_backend("CREATE"))
        .def_async("execute_code",
                   "self, code: str, timeout: float | None = None, files: 'list[Attachment] | None' = None, "
                   "upload_dir: str | None = None, on_stdout: 'Callable[[str], object] | None' = None, "
                   "on_stderr: 'Callable[[str], object] | None' = None, **kwargs: 'Any' -> ExecutionResult",
                   execute_code,
                   "Run Python code in the session and classify the outcome as an ExecutionResult.\n\n"
                   "Attachments are uploaded first. The output callbacks are accepted but never called:\n"
                   "the service returns a run's output only once it has finished.")
        .decorate("execute_code", traced_with_backend("EXECUTE_CODE"))
        .def_async("execute_command", "self, cmd: str, *, env: dict[str, str] | None = None, "
                                      "timeout: float | None = None -> ExecutionResult", execute_command,
                   "Run a shell command in the session through a small generated Python program.")
        .decorate("execute_command", traced_with_backend("EXECUTE_COMMAND"))
        .def_async("set_timeout", "self, seconds: int -> None", set_timeout,
                   "Log that a session's lifetime cannot be changed once it is created.")
        .property("sandbox_id", "self -> str | None",
                  [](Args &a) -> object { return a[0].attr("_session_id"); }, nullptr,
                  "The running session's id, or None.")
        .def("_transport_failure_result", "self, error, code, start_time, *, stdout='', stderr=''",
             transport_failure_result, "The result of a run whose transport failed.")
        .staticmethod("_is_refusal", "error", is_refusal,
                      "Whether a client error is a 4xx answer: the service declined the request unrun.")
        .def_async("_parse_execution_response", "self, response", parse_execution_response,
                   "Drain an executeCode event stream: (stdout, stderr, error, stream_failure).")
        .def_async("_write_files", "self, entries", write_files,
                   "Write (path, bytes) entries into the session in one writeFiles call.")
        .def_async("download_file", "self, file_path: str, *, "
                                    "timeout: float = @DEFAULT_DOWNLOAD_TIMEOUT -> bytes | None", download_file,
                   "Return the content of a file in the session, or None when it cannot be read.")
        .decorate("download_file", traced_with_backend("DOWNLOAD"))
        .def_async("_read_file", "self, file_path", read_file,
                   "Read one file with a readFiles call; the response stream is always closed.");
    object close = c.method_async("_close_stream", "response", close_stream);
    close.attr("__doc__") = nb::str("Close a response's event stream, if it has one; failures are only logged.");
    c.attr("_close_stream", nb::steal(PyStaticMethod_New(close.ptr())))
        .def("_extract_image_data", "self, content_item", extract_image_data,
             "The data of an image content item, else None.")
        .def("_extract_resource_data", "self, content_item", extract_resource_data,
             "The bytes of a resource content item (text before blob), else None.")
        .def_async("_parse_file_response", "self, response_stream", parse_file_response,
                   "The first payload of a readFiles event stream, or None.")
        .def_async("terminate", "self, *, timeout: float = @DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS -> None", terminate,
                   "Stop the session and close the client; never raises a provider failure.")
        .decorate("terminate", traced_with_backend("TERMINATE"));
    object cls = c.build();
    sandbox_cls = cls.release().ptr();
}
