// velk_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox: the
// deprecated back end that runs Python through the Pydantic MCP code executor,
// a local child process spoken to in JSON-RPC lines over its pipes.
//
// The child's standard output is read by a pump thread into a queue and its
// standard error is drained by another, so that every read of an answer has a
// deadline and the child can never block on a full pipe. Exchanges run in a
// worker thread, one at a time per instance; a call that times out stops the
// child, and the next call starts a fresh one, until terminate: after it
// nothing starts the executor again.
//
// The executor puts each element of its tagged reply on lines of its own
// ("<output>\n" + lines + "\n</output>"); that framing is removed when the
// reply is read, so callers get the program's output as the executor saw it.
#include "velk/rt.hpp"

#include <vector>

using namespace velk;
using namespace nb::literals;

namespace {

object runtime_error(const char *msg) { return g("RuntimeError")(msg); }


// ---------------------------------------------------------------------------
// Threads of one executor process
// ---------------------------------------------------------------------------

void close_quietly(handle stream) {
    try {
        stream.attr("close")();
    } catch (nb::python_error &e) {
        except_exception();
    }
}

// One line of the child's output, as read: its text, or the error of decoding
// it when it is not valid text in the stream's encoding. A line may end in
// "\n", "\r\n" or "\r", as in the interpreter's text mode.
void put_line(handle lines, handle raw, handle encoding) {
    object line = nb::borrow(raw);
    if (truthy(line.attr("endswith")(nb::bytes("\r")))) line = line[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    for (handle piece : line.attr("split")(nb::bytes("\r"))) {
        object text;
        try {
            text = piece.attr("decode")(encoding);
        } catch (nb::python_error &e) {
            text = except_exception();
        }
        lines.attr("put")(text);
    }
}

// _pump_lines(stream, lines): every line of the child's standard output into
// the queue, then None once the output has ended. The pipe is read as bytes
// and each line decoded on its own, so a line that is not valid text reaches
// the reader as its decoding error while the lines after it arrive as usual.
object pump_lines(Params<"stream, lines"> &a) {
    const object &stream = a["stream"_p], &lines = a["lines"_p];
    object read = g("os").attr("read");
    object encoding = getattr_or_none(stream, "encoding");
    if (!truthy(encoding)) encoding = g("locale").attr("getpreferredencoding")(false);
    object buffer = g("bytearray")();
    object newline = nb::bytes("\n");
    try {
        object fd = stream.attr("fileno")();
        for (;;) {
            object chunk = read(fd, 65536);
            if (!truthy(chunk)) break;
            object from = g("len")(buffer);
            buffer.attr("__iadd__")(chunk);
            object start = nb::int_(0);
            object end = buffer.attr("find")(newline, from);
            while (end >= nb::int_(0)) {
                put_line(lines, g("bytes")(buffer[nb::slice(start, end, nb::none())]), encoding);
                start = end + nb::int_(1);
                end = buffer.attr("find")(newline, start);
            }
            if (start > nb::int_(0)) buffer.attr("__delitem__")(nb::slice(nb::none(), start, nb::none()));
        }
    } catch (...) {
        except_exception(); // a closed or broken pipe ends the output
    }
    if (truthy(buffer)) put_line(lines, g("bytes")(buffer), encoding);
    lines.attr("put")(nb::none());
    close_quietly(stream);
    return nb::none();
}

// _drain(stream): read the child's standard error until it ends, discarding it.
object drain(Params<"stream"> &a) {
    object read = g("os").attr("read");
    object fd;
    try {
        fd = a["stream"_p].attr("fileno")();
        while (truthy(read(fd, 65536))) {
        }
    } catch (nb::python_error &e) {
        except_exception();
    }
    close_quietly(a["stream"_p]);
    return nb::none();
}

void start_thread(const char *target, nb::tuple args) {
    object t = g("threading").attr("Thread")("target"_a = g(target), "args"_a = args, "daemon"_a = true,
                                             "name"_a = nb::str("velk-") + nb::str(target));
    t.attr("start")();
}

// _stop_process(proc, timeout): ask the process to end, wait up to `timeout`
// seconds, then kill it and wait for it.
object stop_process(Params<"proc, timeout"> &a) {
    const object &proc = a["proc"_p];
    proc.attr("terminate")();
    try {
        proc.attr("wait")("timeout"_a = a["timeout"_p]);
        close_quietly(proc.attr("stdin"));
        return nb::none();
    } catch (nb::python_error &e) {
        if (!matches(e.value(), g("subprocess").attr("TimeoutExpired"))) throw;
    }
    proc.attr("kill")();
    proc.attr("wait")();
    close_quietly(proc.attr("stdin"));
    return nb::none();
}

// _reap_in_background(proc): stop a process that is no longer ours without
// waiting for it here.
void reap_in_background(handle proc) {
    start_thread("_stop_process", nb::make_tuple(proc, g("_MCP_EXIT_TIMEOUT")));
}

// ---------------------------------------------------------------------------
// The sandbox
// ---------------------------------------------------------------------------

const char *const kFixedOptions[] = {"stdin", "stdout", "stderr", "text", "bufsize"};

// _start_process(self): start the executor process with the instance's
// command line and the caller's further start options.
object start_process(Params<"self"> &a) {
    const object &self = a["self"_p];
    nb::dict extra = dict_of_items(self.attr("_popen_kwargs"));
    object pipe = g("subprocess").attr("PIPE");
    nb::dict kw;
    kw["stdin"] = pipe;
    kw["stdout"] = pipe;
    kw["stderr"] = pipe;
    kw["text"] = true;
    kw["bufsize"] = 0;
    for (auto item : extra) {
        for (const char *fixed : kFixedOptions) {
            if (nb::str(fixed).equal(item.first))
                raise(g("TypeError")(nb::str("subprocess.Popen() got multiple values for keyword argument '") +
                                     nb::str(fixed) + nb::str("'")));
        }
        kw[item.first] = item.second;
    }
    nb::list argv;
    argv.append(self.attr("mcp_server_path"));
    for_each(self.attr("mcp_args"), [&](object arg) { argv.append(arg); });
    object proc = call_kw(g("subprocess").attr("Popen"), nb::make_tuple(argv), kw);
    self.attr("mcp_process") = proc;
    object lines = g("queue").attr("SimpleQueue")();
    self.attr("_lines") = lines;
    start_thread("_pump_lines", nb::make_tuple(proc.attr("stdout"), lines));
    start_thread("_drain", nb::make_tuple(proc.attr("stderr")));
    return proc;
}

// Start the process and run the handshake; on a failure stop what was
// started and raise SandboxStartError. An interruption (a keyboard interrupt,
// an exit request) stops the process too and passes through unchanged.
// `handshake_timeout` bounds the wait for the answer to "initialize".
void start_and_handshake(const object &self, handle handshake_timeout) {
    object err;
    bool ordinary = true;
    try {
        self.attr("_start_process")();
        self.attr("_send_initialize_request")("timeout"_a = handshake_timeout);
        self.attr("initialized") = true;
    } catch (nb::python_error &e) {
        ordinary = is_exception(e.value());
        err = exc_of(e);
    }
    if (!err) return;
    object proc = self.attr("mcp_process");
    if (!proc.is_none()) {
        self.attr("mcp_process") = nb::none();
        try {
            if (!ordinary) proc.attr("kill")();
            reap_in_background(proc);
        } catch (nb::python_error &e) {
            except_exception();
        }
    }
    if (!ordinary) rethrow(err);
    object msg = nb::str("Failed to initialize MCP server: ") + nb::str(err);
    g("_mask_exception_chain")(err);
    raise_from(g("SandboxStartError")(msg, "stage"_a = g("Stage").attr("PROCESS_START")), err);
}

object init(Params<"self, mcp_server_path: str | None = None, language: str = @Language.PYTHON, "
                   "sandbox_timeout: int | None = None, *, executor_version: str | None = None, "
                   "**kwargs: Any -> None"> &a) {
    const object &self = a["self"_p], &path = a["mcp_server_path"_p], &language = a["language"_p];
    object version = a["executor_version"_p];
    warn(g("DeprecationWarning"),
         "PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was archived "
         "read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead. See " +
             str_of(g("_DEPRECATION_NOTICE")) + ".",
         1);
    g("super")(g("PydanticExecutorSandbox"), self).attr("__init__")();

    if (version.is_none()) version = g("_EXECUTOR_VERSION");
    if (!PyUnicode_Check(version.ptr()) || !truthy(version))
        raise(g("ValueError")("executor_version must be a non-empty string"));

    bool is_text = PyUnicode_Check(language.ptr());
    object lowered = is_text ? object(language.attr("lower")()) : language;
    self.attr("language") = lowered;
    self.attr("initialized") = false;
    self.attr("mcp_process") = nb::none();
    self.attr("request_id") = 0;
    self.attr("mcp_server_path") = truthy(path) ? path : object(nb::str("deno"));
    nb::list args;
    for (const char *arg : {"run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto"})
        args.append(nb::str(arg));
    args.append(nb::str("{}@{}").attr("format")(g("_EXECUTOR_PACKAGE"), version));
    args.append(nb::str("stdio"));
    self.attr("mcp_args") = args;
    self.attr("_popen_kwargs") = g("dict")(a["kwargs"_p]);
    self.attr("_lock") = g("threading").attr("RLock")();
    self.attr("_lines") = nb::none();
    self.attr("_restart_pending") = false;
    self.attr("_stopped") = false;

    if (!is_text || !lowered.equal(g("Language").attr("PYTHON")))
        raise(g("ValueError")("PydanticCodeExecutor only supports Python language"));

    start_and_handshake(self, g("_MCP_START_TIMEOUT"));
    return nb::none();
}

object next_request_id(Params<"self"> &a) {
    const object &self = a["self"_p];
    object next = self.attr("request_id") + nb::int_(1);
    self.attr("request_id") = next;
    return next;
}

// The remaining seconds before `deadline` (None: no deadline).
object remaining(handle deadline) {
    if (deadline.is_none()) return nb::none();
    object left = deadline - g("time").attr("monotonic")();
    return (left > nb::int_(0)) ? left : object(nb::int_(0));
}

[[noreturn]] void raise_timeout(handle proc, handle timeout) {
    object args = proc.is_none() ? object(nb::str("executor")) : object(proc.attr("args"));
    raise(g("subprocess").attr("TimeoutExpired")(args, timeout));
}

// The next line of the executor's output within the deadline; None once the
// output has ended (the end stays visible to later reads).
object next_line(const object &self, handle proc, handle deadline, handle timeout) {
    object lines = self.attr("_lines");
    if (lines.is_none()) return nb::none();
    object line;
    try {
        line = lines.attr("get")("timeout"_a = remaining(deadline));
    } catch (nb::python_error &e) {
        if (!matches(e.value(), g("queue").attr("Empty"))) throw;
        raise_timeout(proc, timeout);
    }
    if (line.is_none()) lines.attr("put")(nb::none());
    // A line that could not be decoded: this exchange fails with the
    // decoder's error, and the lines after it stay readable.
    if (PyExceptionInstance_Check(line.ptr())) raise(line);
    return line;
}

object send_mcp_request(
    Params<"self, method: str, params: dict, bypass_init_check: bool = False, *, timeout=None"> &a) {
    const object &self = a["self"_p], &method = a["method"_p], &params = a["params"_p];
    const object &bypass = a["bypass_init_check"_p], &timeout = a["timeout"_p];
    object deadline = timeout.is_none() ? object(nb::none()) : object(g("time").attr("monotonic")() + timeout);
    object lock = self.attr("_lock");
    bool acquired = truthy(timeout.is_none() ? lock.attr("acquire")()
                                             : lock.attr("acquire")("timeout"_a = remaining(deadline)));
    if (!acquired) raise_timeout(self.attr("mcp_process"), timeout);
    object err, answer;
    try {
        object proc = self.attr("mcp_process");
        if (proc.is_none()) raise(runtime_error("MCP server process not started"));
        if (!truthy(bypass) && !truthy(self.attr("initialized"))) raise(runtime_error("MCP server not initialized"));
        object id = self.attr("_get_next_request_id")();
        object request = g("MCPRequest")("id"_a = id, "method"_a = method, "params"_a = params);
        object line = request.attr("model_dump_json")() + nb::str("\n");
        object stdin_ = proc.attr("stdin");
        stdin_.attr("write")(line);
        stdin_.attr("flush")();
        for (;;) {
            object raw = next_line(self, proc, deadline, timeout);
            // The output ended after the request was written: the executor
            // may have run it before it went away.
            if (raw.is_none()) raise(g("_ConnectionLost")("No response from MCP server"));
            object text = raw.attr("strip")();
            if (!truthy(text)) raise(runtime_error("No response from MCP server"));
            object value = g("json").attr("loads")(text);
            object response = g("MCPResponse").attr("model_validate")(value);
            object got = response.attr("id");
            if (!got.equal(id)) {
                // A late answer to an earlier request (one that timed out or
                // was abandoned): not this request's answer.
                g("logger").attr("debug")(nb::str("Discarding MCP response with id {} while waiting for {}")
                                              .attr("format")(got, id));
                continue;
            }
            object error = response.attr("error");
            if (truthy(error)) {
                object kind = method.equal(nb::str("initialize")) ? nb::str("initialization") : nb::str("communication");
                raise(g("RuntimeError")(nb::str("MCP ") + kind + nb::str(" error: ") + nb::str(error)));
            }
            object result = response.attr("result");
            answer = truthy(result) ? result : object(nb::dict());
            break;
        }
    } catch (...) {
        err = capture_exception();
    }
    lock.attr("release")();
    if (err) rethrow(err);
    return answer;
}

object send_initialize_request(Params<"self, *, timeout=None"> &a) {
    const object &self = a["self"_p];
    object timeout = a["timeout"_p];
    if (timeout.is_none()) timeout = g("_MCP_START_TIMEOUT");
    nb::dict client_info;
    client_info["name"] = "pydantic-code-executor";
    client_info["version"] = "1.0.0";
    nb::dict capabilities;
    capabilities["tools"] = nb::dict();
    nb::dict params;
    params["protocolVersion"] = "2024-11-05";
    params["capabilities"] = capabilities;
    params["clientInfo"] = client_info;
    self.attr("_send_mcp_request")("initialize", params, true, "timeout"_a = timeout);
    nb::dict note;
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/initialized";
    note["params"] = nb::dict();
    object stdin_ = self.attr("mcp_process").attr("stdin");
    stdin_.attr("write")(g("json").attr("dumps")(note) + nb::str("\n"));
    stdin_.attr("flush")();
    return nb::none();
}

// Stop the current process as abandoned: the next call starts a new one.
// Only `proc` is stopped, and only while it is still the instance's process.
void abandon(const object &self, handle proc) {
    if (proc.is_none() || !self.attr("mcp_process").is(proc)) return;
    self.attr("mcp_process") = nb::none();
    // After terminate nothing starts the executor again.
    if (!truthy(self.attr("_stopped"))) self.attr("_restart_pending") = true;
    try {
        proc.attr("kill")();
    } catch (nb::python_error &e) {
        except_exception();
    }
    reap_in_background(proc);
}

// _run_tool_call: one tool call on the executor, run in a worker thread. Starts a fresh executor first when the previous one was
// stopped after a timeout; stops the executor when this call times out.
object run_tool_call(Params<"self, params: dict, timeout"> &a) {
    const object &self = a["self"_p], &params = a["params"_p], &timeout = a["timeout"_p];
    object lock = self.attr("_lock");
    object deadline = timeout.is_none() ? object(nb::none()) : object(g("time").attr("monotonic")() + timeout);
    bool acquired = truthy(timeout.is_none() ? lock.attr("acquire")()
                                             : lock.attr("acquire")("timeout"_a = remaining(deadline)));
    if (!acquired) raise_timeout(self.attr("mcp_process"), timeout);
    object err, answer;
    object proc = nb::none();
    try {
        if (truthy(self.attr("_restart_pending")) && self.attr("mcp_process").is_none() &&
            !truthy(self.attr("_stopped"))) {
            object start_timeout = g("_MCP_START_TIMEOUT");
            object left = remaining(deadline);
            if (!left.is_none() && (left < start_timeout)) start_timeout = left;
            start_and_handshake(self, start_timeout);
            self.attr("_restart_pending") = false;
            if (truthy(self.attr("_stopped"))) {
                // terminate ran while the executor was starting: the new
                // process is nobody's, stop it again.
                object fresh = self.attr("mcp_process");
                self.attr("mcp_process") = nb::none();
                self.attr("initialized") = false;
                if (!fresh.is_none()) {
                    fresh.attr("kill")();
                    reap_in_background(fresh);
                }
                raise(runtime_error("Executor is not initialized"));
            }
        }
        proc = self.attr("mcp_process");
        answer = self.attr("_send_mcp_request")("tools/call", params, "timeout"_a = remaining(deadline));
    } catch (...) {
        err = capture_exception();
    }
    try {
        if (err && matches(err, g("subprocess").attr("TimeoutExpired"))) {
            abandon(self, proc);
            // Report the call's own limit, not what was left of it.
            err = g("subprocess").attr("TimeoutExpired")(err.attr("cmd"), timeout);
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    if (err) rethrow(err);
    return answer;
}

struct Failure {
    object message, status, detail;
};

// The message, status and failure detail of a failed exchange (the failure
// mapping). Output that ended after the request went out leaves its outcome
// unknown; nothing else carries a detail.
Failure classify(handle err, handle effective) {
    object status = g("ExecutionStatus");
    object text = nb::str(err);
    if (matches(err, g("_ConnectionLost")))
        return {text, status.attr("UNKNOWN"),
                g("FailureDetail")("exception_type"_a = g("qualified_type")(err), "retry_safe"_a = false)};
    if (matches(err, PyExc_RuntimeError)) return {text, status.attr("ERROR")};
    if (matches(err, g("ValidationError"))) return {nb::str("Validation error: ") + text, status.attr("ERROR")};
    if (matches(err, g("subprocess").attr("TimeoutExpired")))
        return {nb::str("Execution timed out after ") + nb::str(effective) + nb::str(" seconds"),
                status.attr("TIMEOUT")};
    if (matches(err, PyExc_BrokenPipeError) || matches(err, PyExc_EOFError) ||
        matches(err, PyExc_ConnectionResetError))
        return {nb::str("MCP server connection lost: ") + text, status.attr("ERROR")};
    return {nb::str("Execution failed: ") + text, status.attr("ERROR")};
}

// The reply text of a tool result: the text items joined, other items skipped.
object reply_text(handle content) {
    nb::list parts;
    for_each(content, [&](object item) {
        object type = item.attr("get")("type");
        if (!type.equal(nb::str("text"))) return;
        object text = item.attr("get")("text");
        if (!text.is_none()) parts.append(text);
    });
    return nb::str("").attr("join")(parts);
}

// The tool call's outcome as a message to report, or the parsed result.
object read_tool_result(const object &self, handle result, handle code, handle duration, object *message) {
    object is_error = result.attr("get")("isError", false);
    if (truthy(is_error)) {
        nb::list one_empty;
        one_empty.append(nb::dict());
        object content = result.attr("get")("content", one_empty);
        object first = content[nb::int_(0)];
        *message = nb::str(first.attr("get")("text", "Unknown error"));
        return object();
    }
    object content = result.attr("get")("content", nb::list());
    object reply = reply_text(content);
    if (!truthy(reply.attr("strip")())) {
        *message = nb::str("Empty XML response from MCP server");
        return object();
    }
    return self.attr("_parse_xml_response")(reply, code, duration);
}

// _retrieve(task): done callback of an exchange's task, so that a failure
// nobody awaits any more is not reported as "never retrieved".
object retrieve(Params<"task"> &a) {
    const object &task = a["task"_p];
    if (!truthy(task.attr("cancelled")())) task.attr("exception")();
    return nb::none();
}

// The exchange's task, waited for up to `bound` seconds: (True, its result),
// or (False, None) while it has not finished. The task refers to the
// instance, so only this frame's parameter (seen by the garbage collector)
// holds it across the wait.
Coro await_exchange(object task, object bound) {
    object waiting;
    {
        nb::set tasks;
        tasks.add(task);
        waiting = g("asyncio").attr("wait")(tasks, "timeout"_a = bound);
    }
    co_await waiting;
    if (!truthy(task.attr("done")())) co_return nb::make_tuple(false, nb::none());
    co_return nb::make_tuple(true, task.attr("result")());
}

// A failed exchange's result. Its message comes from the executor or the
// channel, not from the user's program, and is masked like every provider
// failure text.
object failed_result(handle status, handle code, handle message, handle start, handle detail = nb::none()) {
    object masked = g("redact")(message);
    return g("ExecutionResult")("status"_a = status, "code"_a = code, "error"_a = masked, "text"_a = masked,
                                "exit_code"_a = 1, "duration_ms"_a = g("calculate_duration_ms")(start),
                                "failure"_a = detail);
}

Coro execute_code(Params<"self, code: str, timeout: int | None = None, files: list[Attachment] | None = None, "
                         "upload_dir: str | None = None, **kwargs: Any -> ExecutionResult"> a) {
    const object &self = a["self"_p], &code = a["code"_p];
    if (!truthy(self.attr("initialized"))) raise(runtime_error("Executor is not initialized"));
    object start = g("time").attr("time")();
    object effective = g("resolve_timeout")(a["timeout"_p]);
    object asyncio = g("asyncio");

    object err, message, done;
    bool expired = false, started = false;
    try {
        object program = self.attr("_prepare_code_with_files")(code, a["files"_p], a["upload_dir"_p]);
        nb::dict fields;
        fields["code"] = program;
        fields["language"] = self.attr("language");
        fields["timeout"] = effective.is_none() ? object(nb::int_(0)) : effective;
        for (auto &[key, value] : items_of(a["kwargs"_p])) {
            if (fields.contains(key))
                raise(g("TypeError")(nb::str("CodeExecutionRequest() got multiple values for keyword argument '") +
                                     nb::str(key) + nb::str("'")));
            fields[key] = value;
        }
        object request = call_kw(g("CodeExecutionRequest"), fields);
        nb::dict arguments;
        arguments["python_code"] = request.attr("code");
        nb::dict params;
        params["name"] = "run_python_code";
        params["arguments"] = arguments;

        // The exchange runs in a worker thread with its own deadline; the
        // bound here only catches a write that cannot complete because the
        // executor stopped reading.
        object task =
            asyncio.attr("ensure_future")(asyncio.attr("to_thread")(self.attr("_run_tool_call"), params, effective));
        started = true;
        task.attr("add_done_callback")(g("_retrieve"));
        object bound = effective.is_none() ? object(nb::none()) : object(effective + g("_WRITE_GRACE"));
        Coro waiting = await_exchange(std::move(task), bound);
        object outcome = co_await std::move(waiting);
        std::vector<object> finished = unpack_n(outcome, 2);
        if (!truthy(finished[0])) {
            expired = true;
        } else {
            object duration = g("calculate_duration_ms")(start);
            done = read_tool_result(self, finished[1], code, duration, &message);
        }
    } catch (...) {
        err = capture_exception();
    }
    if (done) co_return done;
    if (expired || (err && matches(err, asyncio.attr("CancelledError")) && started)) {
        // The exchange may still be running in its thread: stop the executor
        // so that it ends, and start afresh on the next call.
        abandon(self, self.attr("mcp_process"));
    }
    if (err && !is_exception(err)) rethrow(err);
    if (expired) {
        object text = nb::str("Execution timed out after ") + nb::str(effective) + nb::str(" seconds");
        co_return failed_result(g("ExecutionStatus").attr("TIMEOUT"), code, text, start);
    }
    if (err) {
        Failure f = classify(err, effective);
        co_return failed_result(f.status, code, f.message, start, f.detail.is_valid() ? f.detail : object(nb::none()));
    }
    co_return failed_result(g("ExecutionStatus").attr("ERROR"), code, nb::str(message), start);
}

// A path as a Python string literal: str.__repr__ of a plain str copy, so a
// subclass's own __repr__ (or __str__) never writes into the program; any
// other value is taken as its str() first.
object path_literal(handle path) {
    PyObject *plain = PyUnicode_Check(path.ptr()) ? PyUnicode_FromObject(path.ptr()) : PyObject_Str(path.ptr());
    if (!plain) throw_error();
    object text = nb::steal(plain);
    PyObject *r = PyUnicode_Type.tp_repr(text.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

object prepare_code_with_files(
    Params<"self, code: str, files: list[Attachment] | None, upload_dir: str | None = None"> &a) {
    const object &code = a["code"_p], &files = a["files"_p], &upload_dir = a["upload_dir"_p];
    if (files.is_none() || !truthy(files)) return code;
    nb::list lines;
    lines.append(nb::str("import base64"));
    lines.append(nb::str("import os"));
    long index = 0;
    for_each(files, [&](object attachment) {
        object err;
        try {
            object path = g("build_upload_path")(attachment.attr("filename"), upload_dir, g("DEFAULT_UPLOAD_DIR"));
            object encoded = g("base64").attr("b64encode")(attachment.attr("data")).attr("decode")("ascii");
            object variable = nb::str("content_") + nb::str(nb::int_(index));
            object path_lit = path_literal(path);
            object encoded_lit = g("repr")(encoded);
            lines.append(variable + nb::str(" = base64.b64decode(") + encoded_lit + nb::str(")"));
            lines.append(nb::str("os.makedirs(os.path.dirname(") + path_lit + nb::str(") or '.', exist_ok=True)"));
            lines.append(nb::str("with open(") + path_lit + nb::str(", 'wb') as f:"));
            lines.append(nb::str("    f.write(") + variable + nb::str(")"));
            lines.append(nb::str("print('File uploaded: ' + ") + path_lit + nb::str(" + f' ({len(") + variable +
                         nb::str(")} bytes)')"));
            lines.append(nb::str(""));
        } catch (nb::python_error &e) {
            err = except_exception();
        }
        if (err) {
            object msg = nb::str("Failed to process file ") + nb::str(attachment.attr("filename")) + nb::str(": ") +
                         nb::str(err);
            raise_from(g("RuntimeError")(msg), err);
        }
        index++;
    });
    return nb::str("\n").attr("join")(lines) + nb::str("\n") + code;
}

object extract_tag(Params<"self, xml_text: str, tag: str"> &a) {
    const object &text = a["xml_text"_p], &tag = a["tag"_p];
    object open_tag = nb::str("<") + nb::str(tag) + nb::str(">");
    object close_tag = nb::str("</") + nb::str(tag) + nb::str(">");
    object start = text.attr("find")(open_tag);
    if ((start < nb::int_(0))) return nb::str("");
    object content_start = start + g("len")(open_tag);
    object end = text.attr("find")(close_tag, content_start);
    if ((end < nb::int_(0))) return nb::str("");
    return text[nb::slice(content_start, end, nb::none())];
}

// An element's content without the executor's framing: the executor puts
// its content on lines of its own ("<output>\n" ... "\n</output>"), so content
// that both begins and ends with a line feed loses exactly one at each end.
// Anything else is returned unchanged.
object unframe(handle content) {
    nb::str lf("\n");
    if (!PyUnicode_Check(content.ptr()) || PyUnicode_GetLength(content.ptr()) < 2) return nb::borrow(content);
    if (!truthy(content.attr("startswith")(lf)) || !truthy(content.attr("endswith")(lf))) return nb::borrow(content);
    return content[nb::slice(nb::int_(1), nb::int_(-1), nb::none())];
}

// The elements of the executor's reply, by tag. The executor writes them in a
// fixed order (status, dependencies, output, then return_value or error) and
// escapes, inside each element, only that element's own tags: printed output
// may hold an "<error>" or "<return_value>" of its own, and a traceback quotes
// whatever the program's source holds. So the elements are found from the end
// of the reply, white space after each one set aside: an element that ends the
// text opens at the last opening tag of its name before its closing tag, and
// what precedes it is read the same way. Each element found is read by the
// instance's `_extract_xml_tag_content` from that element's own text, so a
// subclass's reader is used for every element; a tag not found so is read by
// it from what is left.
nb::dict reply_elements(const object &self, handle xml) {
    static const char *const kTags[] = {"status", "dependencies", "output", "return_value", "error"};
    object len = g("len");
    object extract = self.attr("_extract_xml_tag_content");
    nb::dict found;
    object rest = nb::borrow(xml);
    for (bool peeled = true; peeled;) {
        peeled = false;
        object trimmed = rest.attr("rstrip")();
        for (const char *tag : kTags) {
            nb::str name(tag);
            if (found.contains(name)) continue;
            object open_tag = nb::str("<") + name + nb::str(">");
            object close_tag = nb::str("</") + name + nb::str(">");
            if (!truthy(trimmed.attr("endswith")(close_tag))) continue;
            object end = len(trimmed) - len(close_tag);
            object start = trimmed.attr("rfind")(open_tag, 0, end);
            if (start < nb::int_(0)) continue;
            found[name] = extract(trimmed[nb::slice(start, nb::none(), nb::none())], name);
            rest = trimmed[nb::slice(nb::none(), start, nb::none())];
            peeled = true;
            break;
        }
    }
    for (const char *tag : kTags) {
        nb::str name(tag);
        if (!found.contains(name)) found[name] = extract(rest, name);
    }
    return found;
}

object parse_xml_response(Params<"self, xml_text: str, code: str, duration_ms: int"> &a) {
    const object &self = a["self"_p], &xml = a["xml_text"_p], &code = a["code"_p], &duration = a["duration_ms"_p];
    object create = g("ExecutionResult").attr("create");
    object status_enum = g("ExecutionStatus");
    object err;
    try {
        nb::dict elements = reply_elements(self, xml);
        object status = unframe(elements["status"]);
        object output = unframe(elements["output"]);
        object value = unframe(elements["return_value"]);
        object error = unframe(elements["error"]);
        if (status.equal(nb::str("success"))) {
            object stdout_text = output;
            if (truthy(value) && !value.equal(nb::str("None")))
                stdout_text = truthy(stdout_text) ? object(stdout_text + nb::str("\n") + value) : value;
            return create(status_enum.attr("SUCCESS"), code, "stdout"_a = stdout_text, "duration_ms"_a = duration);
        }
        object message = truthy(error) ? error : object(nb::str("Execution failed with status: ") + nb::str(status));
        return create(status_enum.attr("ERROR"), code, "stdout"_a = output, "stderr"_a = message, "error"_a = message,
                      "duration_ms"_a = duration);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    object message = nb::str("Error parsing response: ") + nb::str(err);
    return create(status_enum.attr("ERROR"), code, "stderr"_a = message, "error"_a = message,
                  "duration_ms"_a = duration);
}

// _settle: the end of terminate, in a worker thread. Waits
// until no exchange is running, so that none is left to start the executor
// again, stopping any process an exchange started meanwhile; then leaves the
// instance stopped. The wait is bounded: once `timeout` plus the start limit
// have passed, the state is cleared all the same.
object settle(Params<"self, timeout"> &a) {
    const object &self = a["self"_p], &timeout = a["timeout"_p];
    object lock = self.attr("_lock");
    object monotonic = g("time").attr("monotonic");
    object deadline = monotonic() + timeout + g("_MCP_START_TIMEOUT");
    bool acquired = false;
    for (;;) {
        acquired = truthy(lock.attr("acquire")("timeout"_a = 0.05));
        if (acquired) break;
        object fresh = self.attr("mcp_process");
        if (!fresh.is_none()) {
            // Started by an exchange after terminate began: it ends that
            // exchange's handshake at once.
            self.attr("mcp_process") = nb::none();
            fresh.attr("kill")();
            reap_in_background(fresh);
        }
        if (monotonic() >= deadline) break;
    }
    object err;
    try {
        object fresh = self.attr("mcp_process");
        self.attr("mcp_process") = nb::none();
        self.attr("initialized") = false;
        self.attr("_restart_pending") = false;
        if (!fresh.is_none()) {
            fresh.attr("kill")();
            reap_in_background(fresh);
        }
    } catch (...) {
        err = capture_exception();
    }
    if (acquired) lock.attr("release")();
    if (err) rethrow(err);
    return nb::none();
}

Coro terminate(Params<"self, *, timeout: float = @_MCP_EXIT_TIMEOUT -> None"> a) {
    const object &self = a["self"_p], &timeout = a["timeout"_p];
    // A bool is a number to math.isfinite; it is not a time limit.
    if (PyBool_Check(timeout.ptr()) || !truthy(g("math").attr("isfinite")(timeout)) ||
        !(timeout > nb::int_(0)))
        raise(g("ValueError")("`timeout` must be positive and finite"));
    self.attr("_stopped") = true;
    self.attr("_restart_pending") = false;
    object proc = self.attr("mcp_process");
    if (!proc.is_none()) {
        if (truthy(self.attr("initialized"))) {
            try {
                nb::dict note;
                note["jsonrpc"] = "2.0";
                note["method"] = "notifications/cancelled";
                note["params"] = nb::dict();
                object stdin_ = proc.attr("stdin");
                stdin_.attr("write")(g("json").attr("dumps")(note) + nb::str("\n"));
                stdin_.attr("flush")();
            } catch (nb::python_error &e) {
                except_exception();
                g("logger").attr("warning")(nb::str("Error during MCP shutdown: ") + nb::str(exc_of(e)));
            }
        }
        // The wait runs in a worker thread, so the event loop keeps running.
        object stop = g("asyncio").attr("to_thread")(g("_stop_process"), proc, timeout);
        co_await stop;
        if (self.attr("mcp_process").is(proc)) self.attr("mcp_process") = nb::none();
    }
    // An exchange still running (a cancelled call's worker thread) may be
    // starting the executor again: wait for it and stop what it started.
    object settled = g("asyncio").attr("to_thread")(g("_settle"), self, timeout);
    co_await settled;
    self.attr("initialized") = false;
    co_return nb::none();
}

Coro download_file(Params<"self, file_path: str, *, timeout: float = @DEFAULT_DOWNLOAD_TIMEOUT -> None"> a) {
    g("logger").attr("warning")(nb::str("File download not supported for Pydantic MCP sandbox: ") +
                                nb::str(a["file_path"_p]));
    co_return nb::none();
}

} // namespace

VELK_MODULE(pydantic_executor_sandbox,
            "Deprecated sandbox back end on the Pydantic MCP code executor (a local child process).\n\n"
            "`PydanticExecutorSandbox` starts Deno running 'jsr:@pydantic/mcp-run-python' (at a pinned\n"
            "`executor_version`) and speaks JSON-RPC lines to it over its pipes; constructing it\n"
            "starts the executor and completes the MCP handshake, and warns that the back end is\n"
            "deprecated (its upstream engine is archived): use E2BSandbox, OpenSandbox or\n"
            "BedrockAgentCoreSandbox instead. It runs Python only; there are no shell commands, no\n"
            "downloads and no spans.\n\n"
            "The child's output is read by a pump thread and its standard error drained by another,\n"
            "so every read of an answer has a deadline and the child never blocks on a full pipe.\n"
            "Exchanges run in a worker thread, one at a time per instance: a call that times out\n"
            "stops the child and the next call starts a fresh one, until `terminate`.\n"
            "`CodeExecutionRequest`, `MCPRequest` and `MCPResponse` are the pydantic models of the\n"
            "exchanges.\n\n"
            "    sandbox = PydanticExecutorSandbox()\n"
            "    result = await sandbox.execute_code('print(1 + 1)')\n"
            "    await sandbox.terminate()") {
    import("asyncio");
    import("base64");
    import("json");
    import("locale");
    import("math");
    import("os");
    import("queue");
    import("subprocess");
    import("threading");
    import("time");
    import("warnings");
    from_import("typing", {"Any"});
    from_import("pydantic", {"BaseModel", "Field", "ValidationError"});
    from_import("velk_inference.schema", {"Attachment"});
    from_import("velk_tools.code_interpreter.code_sandbox.base_sandbox", {"BaseSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_UPLOAD_DIR", "Language"});
    from_import("velk_tools.code_interpreter.errors", {"SandboxStartError", "Stage"});
    from_import("velk_tools.code_interpreter.code_sandbox.models",
                {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    from_import("velk_tools.code_interpreter.code_sandbox.utils",
                {"build_upload_path", "calculate_duration_ms", "resolve_timeout"});
    from_import("velk_tools.code_interpreter.redaction",
                {"_mask_exception_chain", "get_redacting_logger", "qualified_type", "redact"});
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    ClassBuilder("_ConnectionLost", g("RuntimeError"))
        .doc("The executor's output ended after a request was written to it.")
        .build();

    set_global("_MCP_EXIT_TIMEOUT", nb::int_(5));
    // The executor package and the version it is run at (never "latest").
    set_global("_EXECUTOR_PACKAGE", nb::str("jsr:@pydantic/mcp-run-python"));
    set_global("_EXECUTOR_VERSION", nb::str("0.0.13"));
    // Seconds allowed for the executor's answer to the handshake.
    set_global("_MCP_START_TIMEOUT", nb::int_(60));
    // Seconds beyond a call's limit before a stuck write is given up.
    set_global("_WRITE_GRACE", nb::int_(2));
    set_global("_DEPRECATION_NOTICE", nb::str("https://github.com/pydantic/mcp-run-python"));

    set_global("_pump_lines", fn("_pump_lines", pump_lines));
    set_global("_drain", fn("_drain", drain));
    set_global("_stop_process", fn("_stop_process", stop_process));
    set_global("_settle", fn("_settle", settle));
    set_global("_retrieve", fn("_retrieve", retrieve));

    object dict_any = g("dict")[nb::make_tuple(g("str"), g("Any"))];
    object str_t = g("str");

    ClassBuilder("CodeExecutionRequest", g("BaseModel"))
        .doc("Pydantic model for validating code execution requests.")
        .field("code", str_t, pydantic_field(object(), {{"min_length", nb::int_(1)}, {"description", nb::str("Python code to execute")}}))
        .field("language", str_t,
               pydantic_field(nb::str("python"), {{"pattern", nb::str("^python$")}, {"description", nb::str("Programming language")}}))
        .field("timeout", g("float"),
               pydantic_field(nb::int_(30), {{"ge", nb::int_(0)}, {"le", nb::int_(300)},
                                    {"description", nb::str("Execution timeout in seconds (advisory)")}}))
        .field("max_output_length", g("int"),
               pydantic_field(nb::int_(10000), {{"ge", nb::int_(1)}, {"description", nb::str("Maximum output length")}}))
        .build();

    ClassBuilder("MCPRequest", g("BaseModel"))
        .doc("Model for MCP server requests.")
        .field("jsonrpc", str_t, nb::str("2.0"))
        .field("id", g("int"))
        .field("method", str_t)
        .field("params", dict_any)
        .build();

    ClassBuilder("MCPResponse", g("BaseModel"))
        .doc("Model for MCP server responses.")
        .field("jsonrpc", str_t)
        .field("id", g("int"))
        .field("result", dict_any | nb::none(), nb::none())
        .field("error", dict_any | nb::none(), nb::none())
        .build();

    ClassBuilder c("PydanticExecutorSandbox", g("BaseSandbox"));
    c.doc("Deprecated sandbox on the Pydantic MCP code executor (Deno running\n"
          "'jsr:@pydantic/mcp-run-python'), started as a local child process and spoken to in\n"
          "JSON-RPC lines over its pipes. Python only; no commands, no downloads, no spans.\n\n"
          "Construction starts the executor and completes the MCP handshake.")
        .def("__init__", init)
        .def_async("execute_code", execute_code, "Run Python code in the executor and return its ExecutionResult.")
        .def_async("terminate", terminate,
                   "Stop the executor process: ask it to end, then kill it after `timeout` seconds.")
        .def_async("download_file", download_file,
                   "Downloads are not supported by this back end: always None.")
        .def("_extract_xml_tag_content", extract_tag,
             "The text between the first opening tag and the closing tag after it, or ''.")
        .def("_parse_xml_response", parse_xml_response,
             "The ExecutionResult of the executor's tagged reply.")
        .def("_get_next_request_id", next_request_id, "The next JSON-RPC request id.")
        .def("_send_mcp_request", send_mcp_request,
             "Send one request line and return the answer's result mapping.\n\n"
             "`timeout` bounds the wait for the answer (None: no limit); answers with another id are\n"
             "discarded.")
        .def("_send_initialize_request", send_initialize_request,
             "The MCP handshake: the initialize request, then the initialized notification.")
        .def("_prepare_code_with_files", prepare_code_with_files, "The program that writes the attachments and then runs `code`.")
        .def("_start_process", start_process, "Start the executor process with its output threads.")
        .def("_run_tool_call", run_tool_call,
             "One tool call, in a worker thread: restarts a stopped executor and stops a timed-out one.");
    c.build();
}
