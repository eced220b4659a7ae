// velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox: the sandbox
// back end on an OpenSandbox server.  Code runs through the server's
// Jupyter-based code interpreter; commands, files and the start-up probes go
// through the sandbox's execd daemon.
#include "velk/rt.hpp"

#include "backend.hpp"

#include <functional>
#include <string>

using namespace velk;
using namespace nb::literals;

namespace {

using velk::backend::set_status;
using velk::backend::span_attrs;

object seconds(handle value) { return g("timedelta")("seconds"_a = value); }

object message(const char *member) { return g("ErrorMessage").attr(member); }

object not_initialized() {
    return g("SandboxNotInitializedError")(message("SANDBOX_NOT_INITIALIZED"));
}

// The connection settings of a creation (the system's default of
// `use_server_proxy`: see velk::backend::opensandbox_connection_config).
object new_connection_config(const char *type, handle domain, handle protocol, handle api_key,
                             handle ready_timeout, handle use_server_proxy) {
    return velk::backend::opensandbox_connection_config(g(type), domain, protocol, api_key, ready_timeout,
                                                        use_server_proxy);
}

// The texts of a list of output messages, each without its trailing line
// feeds, joined with one line feed.
object join_messages(handle messages) {
    nb::list parts;
    if (!messages.is_none() && truthy(messages))
        for_each(messages, [&](handle m) { parts.append(m.attr("text").attr("rstrip")("\n")); });
    return nb::str("\n").attr("join")(parts);
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

// Keeps a background task that nothing else holds alive while its loop lives,
// as asyncio requires: in a set kept on the loop itself (loop -> set -> task ->
// loop), so that a loop closed and dropped while the task is still pending
// lets the task, and the sandbox and clients it holds, be collected with it.
// `registry` (a WeakSet) lists the pending ones. A loop that takes no
// attributes keeps its tasks in a set of the module instead.
void hold_while_loop_lives(handle registry, handle task) {
    registry.attr("add")(task);
    task.attr("add_done_callback")(registry.attr("discard"));
    object loop = task.attr("get_loop")();
    handle name = istr<"_velk_tools_background_tasks">();
    object held = getattr_or(loop, name, nb::none());
    if (held.is_none() || !isinstance_of(held, g("set"))) {
        held = g("set")();
        try {
            nb::setattr(loop, name, held);
        } catch (nb::python_error &e) {
            except_exception();
            held = g("_UNANCHORED_TASKS");
        }
    }
    held.attr("add")(task);
    task.attr("add_done_callback")(held.attr("discard"));
    // Dropped with its closed loop, the task is work this module chose to do
    // in the background, not the caller's: asyncio's "destroyed but pending"
    // report would name a task the caller never made. Where the drop leaves
    // something up, the module reports it itself (watch_until_settled).
    if (nb::hasattr(task, "_log_destroy_pending")) nb::setattr(task, "_log_destroy_pending", nb::bool_(false));
}

// async def _kill_sandbox(sandbox): the handle's kill. A kill answered "not found"
// finds the sandbox already gone (an earlier kill landed but its answer was lost,
// or its caller stopped waiting), which is the state the kill asks for.
Coro kill_sandbox(Params<"sandbox"> a) {
    const object &sandbox = a["sandbox"_p];
    object err;
    try {
        co_await sandbox.attr("kill")();
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        if (!is_exception(err) || !getattr_or_none(err, "status_code").equal(nb::int_(404))) rethrow(err);
        g("logger").attr("info")("OpenSandbox %s was already gone", getattr_or_none(sandbox, "id"));
    }
    co_return nb::none();
}

// The reports of background work that may leave a sandbox up. A creation
// keeps a note (a dict) while that is so: "report", a text whose "{0}" takes
// what happened and "{1}" the sandbox's id ("id"); "gave_up", whether its
// caller gave up. The work clears "report" the moment nothing it started can
// be left up; else the report is logged as a warning (masked, as every record
// of the module), exactly once: by the work itself when it is cancelled, when
// it is collected unfinished with its closed loop, or at the latest at
// interpreter exit (report_unsettled), whichever comes first.
const char *const CANCELLED_AT_SHUTDOWN = "was cancelled as its event loop shut down";
const char *const LOOP_CLOSED_FIRST = "did not finish, as its event loop was closed first";
const char *const LOOP_NOT_RUN = "did not finish before the interpreter exited, as its event loop no longer ran it";

object request_report() {
    return nb::str("An OpenSandbox creation whose request had gone out {0}: a sandbox may have been started "
                   "(its id is unknown) and may stay up until its lifetime ends");
}

object handover_report() {
    return nb::str("OpenSandbox sandbox {1} was started but never reached its caller, whose task {0}: the "
                   "sandbox may stay up until its lifetime ends");
}

object teardown_report() {
    return nb::str("The teardown of OpenSandbox sandbox {1} {0}: the sandbox may stay up until its lifetime ends");
}

void report(handle note, const char *what) {
    object text = note.attr("get")("report");
    if (!truthy(text)) return;
    note["report"] = nb::none();
    g("logger").attr("warning")(text.attr("format")(nb::str(what), note.attr("get")("id")));
}

// A creation's note: nothing due yet. "request" tells when its report of a
// request gone out is armed: None, as the creation starts its request; else
// by its connection settings' request hook (announce_request): "announced"
// until the creation starts, "sending" while the SDK's create runs and the
// request has not gone out, "sent" once it has, "answered" once the create
// ended.
nb::dict new_note() {
    nb::dict note;
    note["report"] = nb::none();
    note["id"] = nb::none();
    note["gave_up"] = nb::bool_(false);
    note["request"] = nb::none();
    return note;
}

// The creation request is going out: from now on a sandbox may be started.
void arm_request_report(handle note) {
    if (!note.attr("get")("request").equal(nb::str("sending"))) return;
    note["request"] = nb::str("sent");
    note["report"] = request_report();
}

// The body of a creation request (an httpx.ByteStream of the same bytes, so
// the SDK's retries still resend it): the transport asks for it right after
// the request's head was written and writes it without yielding to the loop,
// so a creation stopped before has sent nothing the server would act on, and
// one stopped after has sent it all.
object announcing_body_init(Params<"self, content, note"> &a) {
    g("httpx").attr("ByteStream").attr("__init__")(a["self"_p], a["content"_p]);
    a["self"_p].attr("_note") = a["note"_p];
    return nb::none();
}

object announcing_body_aiter(Params<"self"> &a) {
    arm_request_report(a["self"_p].attr("_note"));
    return g("httpx").attr("ByteStream").attr("__aiter__")(a["self"_p]);
}

// async def _announce_request(note, request): a request hook (httpx's event
// hook) on a creation's connection settings. The creation request (POST
// .../sandboxes) arms the note's report as its body goes out; a body that is
// not held in memory arms it here, as the request is handed to the transport.
// Every other request of the sandbox's clients passes untouched.
Coro announce_request(Params<"note, request"> a) {
    const object &note = a["note"_p], &request = a["request"_p];
    if (!note.attr("get")("request").equal(nb::str("sending"))) co_return nb::none();
    if (!getattr_or_none(request, "method").equal(nb::str("POST"))) co_return nb::none();
    object path = getattr_or_none(getattr_or_none(request, "url"), "path");
    if (!PyUnicode_Check(path.ptr()) || !truthy(path.attr("endswith")("/sandboxes"))) co_return nb::none();
    object body = getattr_or_none(request, "stream");
    if (isinstance_of(body, g("_AnnouncingBody"))) co_return nb::none();  // a redirect or a retry
    if (isinstance_of(body, g("httpx").attr("ByteStream")))
        request.attr("stream") = g("_AnnouncingBody")(g("bytes")().attr("join")(body), note);
    else
        arm_request_report(note);
    co_return nb::none();
}

// The connection settings a creation hands to the SDK: a copy of `config`
// whose request hooks end with the creation's announce_request. Settings of
// another kind are passed on as they are, and the report is armed as the
// creation starts.
object announcing_config(handle config, handle note) {
    if (!isinstance_of(config, g("ConnectionConfig"))) return nb::borrow(config);
    nb::dict hooks;
    for (auto &[event, listed] : items_of(config.attr("event_hooks"))) hooks[event] = g("list")(listed);
    object request_hooks = hooks.attr("setdefault")("request", nb::list());
    request_hooks.attr("append")(g("functools").attr("partial")(g("_announce_request"), note));
    nb::dict update;
    update["event_hooks"] = hooks;
    object copy = config.attr("model_copy")("update"_a = update);
    note["request"] = nb::str("announced");
    return copy;
}

// The exit hook. `_EXIT_REPORTS`, a contextlib.ExitStack, is registered with
// atexit once per module copy, the first time anything is listed; it holds
// `_report_unsettled` (and so the copy) only while something is listed. So
// listing and settling work registers nothing more (atexit's table keeps a
// slot for every registration, unregistered or not), and a copy with nothing
// listed is not kept alive by the hook.
void sync_exit_hook() {
    // Checked again after each change: work listed or settled meanwhile (by
    // another thread, or a collection the change set off) is not missed.
    for (;;) {
        bool wanted = truthy(g("_UNSETTLED"));
        if (wanted == truthy(g("_EXIT_HOOK_HELD"))) return;
        if (wanted) {
            object reports = g("_EXIT_REPORTS");
            if (reports.is_none()) {
                reports = g("contextlib").attr("ExitStack")();
                g("atexit").attr("register")(reports.attr("close"));
                set_global("_EXIT_REPORTS", reports);
            }
            reports.attr("callback")(g("_report_unsettled"));
        } else {
            g("_EXIT_REPORTS").attr("pop_all")();
        }
        set_global("_EXIT_HOOK_HELD", nb::bool_(wanted));
    }
}

// Lists `task` with its note until the task is collected; collected with its
// report still due, it reports (report_dropped). The exit hook
// (report_unsettled) is held while the list holds anything. Returns the
// listing's key.
object watch_until_settled(handle task, handle note) {
    object ref = g("weakref").attr("ref")(task, g("functools").attr("partial")(g("_report_dropped"), note));
    g("_UNSETTLED")[ref] = note;
    sync_exit_hook();
    return ref;
}

// Ends a listing of watch_until_settled before its task is collected: nothing
// is due any more (None: nothing was listed).
void settle(handle ref, handle note) {
    if (ref.is_none()) return;
    note["report"] = nb::none();
    g("_UNSETTLED").attr("pop")(ref, nb::none());
    sync_exit_hook();
}

// The sandbox a creation received, while the attempt makes it ready for its
// caller: listed with its id under the task that runs the attempt, until the
// caller has the instance or the rollback's own listing takes over (settle).
// A task that never runs on (its loop closed, or no longer run at exit)
// reports it. Returns the listing's key; None outside a task.
object watch_handover(handle sandbox, handle note) {
    object task = g("asyncio").attr("current_task")();
    if (task.is_none()) return nb::none();
    note["id"] = getattr_or_none(sandbox, "id");
    note["report"] = handover_report();
    return watch_until_settled(task, note);
}

// Weak-reference callback of watch_until_settled.
object report_dropped(Params<"note, ref"> &a) {
    g("_UNSETTLED").attr("pop")(a["ref"_p], nb::none());
    sync_exit_hook();
    report(a["note"_p], LOOP_CLOSED_FIRST);
    return nb::none();
}

// At interpreter exit: the work whose report is still due will never run
// again (its loop closed, or left without running it to its end). A task kept
// alive by others (anyio's task states, while an SDK request is in flight) is
// never collected, so its report comes from here.
object report_unsettled(Params<""> &) {
    object unsettled = g("_UNSETTLED");
    for_each(g("list")(unsettled.attr("items")()), [&](handle item) {
        auto [ref, note] = unpack2(item);
        object task = ref();
        bool closed = task.is_none() || truthy(task.attr("get_loop")().attr("is_closed")());
        report(note, closed ? LOOP_CLOSED_FIRST : LOOP_NOT_RUN);
    });
    unsettled.attr("clear")();
    sync_exit_hook();
    return nb::none();
}

void log_abandoned_failure(handle err) {
    g("logger").attr("info")(nb::str("An OpenSandbox creation whose caller gave up failed: {}").attr("format")(err));
}

// async def _run_creation(note, pending): the task of a creation. Awaits the
// SDK's create (`pending`, or a finished run's task whose sandbox its caller
// never received); the sandbox of a creation whose caller gave up meanwhile is
// torn down in this same task, so that nothing can come between the two. A
// failure nobody waits for any more is logged (masked) and the task ends
// quietly: asyncio would log its text in clear.
Coro run_creation(Params<"note, pending"> a) {
    const object &note = a["note"_p];
    object asyncio = g("asyncio");
    if (!truthy(asyncio.attr("isfuture")(a["pending"_p]))) {
        // One turn before the request: a caller who gives up at once (a limit
        // of zero) is seen, and nothing is sent.
        co_await asyncio.attr("sleep")(nb::int_(0));
        if (truthy(note.attr("get")("gave_up"))) {
            object close = getattr_or_none(a["pending"_p], "close");
            if (!close.is_none()) close();
            co_return nb::none();
        }
        bool announced = note.attr("get")("request").equal(nb::str("announced"));
        note["request"] = nb::str("sending");
        if (!announced) arm_request_report(note);
    }
    object err;
    try {
        object sandbox = co_await a["pending"_p];
        // The sandbox replaces what produced it in `a` (seen by the collector)
        // for the teardown below.
        a.owned().v[decltype(a)::index_of<"pending">()] = sandbox;
    } catch (...) {
        err = capture_exception();
    }
    if (!note.attr("get")("request").is_none()) note["request"] = nb::str("answered");
    if (err) {
        if (is_exception(err)) {
            // A failed creation leaves nothing up (the SDK kills what it made).
            note["report"] = nb::none();
            if (!truthy(note.attr("get")("gave_up"))) rethrow(err);
            log_abandoned_failure(err);
            co_return nb::none();
        }
        if (matches(err, asyncio.attr("CancelledError"))) report(note, CANCELLED_AT_SHUTDOWN);
        rethrow(err);
    }
    const object &sandbox = a["pending"_p];
    note["id"] = getattr_or_none(sandbox, "id");
    if (!truthy(note.attr("get")("gave_up"))) {
        note["report"] = handover_report();
        co_return sandbox;
    }
    note["report"] = teardown_report();
    try {
        co_await g("_teardown_sandbox")(sandbox, nb::none(), note);
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        if (matches(err, asyncio.attr("CancelledError"))) report(note, CANCELLED_AT_SHUTDOWN);
        rethrow(err);
    }
    co_return nb::none();
}

// Holds a creation's task for its loop's life and watches its report.
void keep_in_background(handle task, handle note) {
    hold_while_loop_lives(g("_BACKGROUND_CREATIONS"), task);
    watch_until_settled(task, note);
}

// async def _await_creation(pending): awaits the SDK's create as a task of its
// own. A cancelled caller gets its CancelledError at once, but the creation is
// not interrupted: the SDK's own clean-up of a half-made sandbox is a kill
// that a caller who cancels again would cancel in turn. The sandbox a creation
// still yields after its caller gave up is torn down.
Coro await_creation(Params<"pending, note=None"> a) {
    object note = a["note"_p].is_none() ? object(new_note()) : a["note"_p];
    // The task replaces its coroutine in `a` (seen by the collector): a C++
    // local holding it across the await would keep an abandoned creation
    // alive.
    a.owned().v[decltype(a)::index_of<"pending">()] =
        g("asyncio").attr("ensure_future")(g("_run_creation")(note, a["pending"_p]));
    {
        const object &task = a["pending"_p];
        // A creation's task is this module's work, not the caller's: what
        // its loop drops is told by its own report, not asyncio's.
        if (nb::hasattr(task, "_log_destroy_pending")) nb::setattr(task, "_log_destroy_pending", nb::bool_(false));
        watch_until_settled(task, note);
    }
    object err;
    try {
        object shielded = g("asyncio").attr("shield")(a["pending"_p]);
        object sandbox = co_await shielded;
        note["report"] = nb::none();
        co_return sandbox;
    } catch (...) {
        err = capture_exception();
    }
    const object &task = a["pending"_p];
    note["gave_up"] = nb::bool_(true);
    if (!truthy(task.attr("done")())) {
        hold_while_loop_lives(g("_BACKGROUND_CREATIONS"), task);
    } else if (!truthy(task.attr("cancelled")())) {
        object failure = task.attr("exception")();
        if (failure.is_none()) {
            // Finished as the caller gave up: its sandbox reached no one and
            // is torn down the same way (awaiting the finished task yields
            // it), by a task whose note takes over the report.
            nb::dict late;
            late["report"] = teardown_report();
            late["id"] = note.attr("get")("id");
            late["gave_up"] = nb::bool_(true);
            note["report"] = nb::none();
            object teardown = g("asyncio").attr("ensure_future")(g("_run_creation")(late, task));
            keep_in_background(teardown, late);
        } else if (!failure.is(err)) {
            log_abandoned_failure(failure);
        }
    }
    rethrow(err);
}

// Releases the HTTP clients of a code-interpreter client (None: nothing to
// do); an ordinary failure is ignored.
Coro close_interpreter(object interpreter) {
    if (interpreter.is_none()) co_return nb::none();
    object aclose = getattr_or_none(interpreter, "aclose");
    if (aclose.is_none()) co_return nb::none();
    object err;
    // An interrupt still on its way through these clients (a run cancelled
    // just before) goes first, within the teardown budget: sent once they are
    // closed, it would open a connection that nothing closes.
    nb::list sending;
    for_each(g("list")(g("_BACKGROUND_INTERRUPTS")), [&](handle task) {
        if (g("_INTERRUPT_CLIENTS").attr("get")(task).equal(g("id")(interpreter)) && !truthy(task.attr("done")()))
            sending.append(task);
    });
    if (truthy(sending)) {
        try {
            co_await g("asyncio").attr("wait")(sending, "timeout"_a = g("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"));
        } catch (...) {
            err = capture_exception();
        }
        if (err) rethrow(err);
    }
    try {
        co_await aclose();
    } catch (...) {
        err = capture_exception();
    }
    if (err && !is_exception(err)) rethrow(err);
    co_return nb::none();
}

// A teardown with a note (see watch_until_settled) cancelled before its kill
// settled: as its loop shuts down, the note's report is due now.
void report_if_cancelled(handle note, handle err) {
    if (!note.is_none() && matches(err, g("asyncio").attr("CancelledError"))) report(note, CANCELLED_AT_SHUTDOWN);
}

// async def _teardown_sandbox(sandbox, interpreter=None, note=None): `note`, a
// creation's or a rollback's note (see watch_until_settled), is emptied once
// the kill is settled.
Coro teardown_sandbox(Params<"sandbox, interpreter=None, note=None"> a) {
    const object &sandbox = a["sandbox"_p];
    object err;
    try {
        Coro closing = close_interpreter(a["interpreter"_p]);
        co_await std::move(closing);
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        report_if_cancelled(a["note"_p], err);
        rethrow(err);
    }
    try {
        co_await g("terminate_with_retry")(g("functools").attr("partial")(g("_kill_sandbox"), sandbox),
                                           "timeout"_a = g("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"),
                                           "error_message"_a = message("SANDBOX_TERMINATE_FAILED"));
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        if (!is_exception(err)) {
            report_if_cancelled(a["note"_p], err);
            rethrow(err);
        }
        g("logger").attr("warning")(
            nb::str("Failed to kill a half-built OpenSandbox: {0}; sandbox {1} may stay up until its lifetime ends")
                .attr("format")(err, getattr_or_none(sandbox, "id")));
    }
    if (!a["note"_p].is_none()) a["note"_p].attr("clear")();
    try {
        co_await sandbox.attr("close")();
    } catch (nb::python_error &e) {
        except_exception();
    }
    co_return nb::none();
}

// cls._probe_jupyter(sandbox, timeout)
Coro probe_jupyter(Params<"cls, sandbox, timeout"> a) {
    const object &sandbox = a["sandbox"_p], &timeout = a["timeout"_p];
    object asyncio = g("asyncio");
    object loop = asyncio.attr("get_running_loop")();
    object deadline = loop.attr("time")() + timeout;
    object command = nb::str("curl -sf ") + g("_JUPYTER_HOST") + nb::str("/api && echo OK || echo FAIL");
    while (true) {
        object now = loop.attr("time")();
        if (!now.attr("__lt__")(deadline).equal(nb::bool_(true))) break;
        bool ok = false;
        try {
            object result = co_await sandbox.attr("commands").attr("run")(command);
            object logs = result.attr("logs");
            object out = logs.attr("stdout");
            nb::list texts;
            if (!out.is_none() && truthy(out)) for_each(out, [&](handle m) { texts.append(m.attr("text")); });
            object joined = nb::str(" ").attr("join")(texts);
            ok = truthy(joined.attr("__contains__")("OK"));
        } catch (nb::python_error &e) {
            except_exception();
        }
        if (ok) co_return nb::none();
        co_await asyncio.attr("sleep")(g("_JUPYTER_POLL_INTERVAL"));
    }
    co_return nb::none();
}

// OpenSandbox._startup_kwargs(entrypoint, kwargs)
object startup_kwargs(Params<"entrypoint, kwargs"> &a) {
    const object &entrypoint = a["entrypoint"_p], &kwargs = a["kwargs"_p];
    object env = kwargs.attr("pop")("env", nb::none());
    nb::dict merged;
    merged["JUPYTER_HOST"] = g("_JUPYTER_HOST");
    merged["JUPYTER_TOKEN"] = g("_JUPYTER_TOKEN");
    merged["EXECD_API_GRACE_SHUTDOWN"] = g("_EXECD_GRACE_SHUTDOWN");
    if (!env.is_none() && truthy(env)) {
        object mapping = g("Mapping");
        int is_map = PyObject_IsInstance(env.ptr(), mapping.ptr());
        if (is_map < 0) throw_error();
        if (!is_map)
            raise(g("TypeError")(nb::str("env must be a mapping of variable names to values, not {}")
                                     .attr("format")(nb::handle((PyObject *) Py_TYPE(env.ptr())).attr("__name__"))));
        merged.attr("update")(env);
    }
    nb::dict out;
    out["entrypoint"] = truthy(entrypoint) ? entrypoint : object(g("list")(g("Config").attr("DEFAULT_CI_ENTRYPOINT")));
    out["env"] = merged;
    return out;
}

// Whether an SDK transport exception was raised before its request left the
// client (its cause is one of the never-written HTTP client failures).
bool never_written(handle exc) {
    object transport = nb::make_tuple(g("SandboxConnectionException"), g("SandboxTimeoutException"));
    if (!matches(exc, transport)) return false;
    PyObject *cause = PyException_GetCause(exc.ptr());
    if (!cause) return false;
    object c = nb::steal(cause);
    return matches(c, g("_NEVER_WRITTEN"));
}

// OpenSandbox._is_transient_create_error(exc)
object is_transient_create_error(Params<"cls, exc"> &a) {
    const object &exc = a["exc"_p];
    int is_exc = PyObject_IsInstance(exc.ptr(), PyExc_BaseException);
    if (is_exc < 0) throw_error();
    if (!is_exc) return nb::bool_(false);
    object transient = nb::make_tuple(g("SandboxReadyTimeoutException"), g("SandboxUnhealthyException"),
                                      g("PoolEmptyException"), g("PoolAcquireFailedException"),
                                      g("PoolStateStoreUnavailableException"));
    if (matches(exc, transient)) return nb::bool_(true);
    // A retryable answer of the server: too many requests, bad gateway,
    // service unavailable.
    if (matches(exc, g("SandboxApiException"))) {
        object status = getattr_or_none(exc, "status_code");
        if (truthy(g("_RETRYABLE_STATUS_CODES").attr("__contains__")(status))) return nb::bool_(true);
    }
    return nb::bool_(never_written(exc));
}

// _attempt(cls, named, extra): one fresh creation attempt, its keywords
// spread into a new mapping.
object attempt(Params<"cls, named, extra"> &a) {
    return velk::backend::create_attempt(a["cls"_p], a["named"_p], a["extra"_p]);
}

// OpenSandbox.create(cls, api_key, domain, ..., **kwargs)
Coro create(Params<"cls, api_key: str | None = None, domain: str = @Config.DEFAULT_DOMAIN, "
        "protocol: str = @Config.DEFAULT_PROTOCOL, image: str = @Config.DEFAULT_IMAGE, "
        "use_server_proxy: bool = @_SERVER_PROXY_DEFAULT, ready_timeout: float = @Config.DEFAULT_READY_TIMEOUT, "
        "language: str = @Language.PYTHON, snapshot_id: str | None = None, snapshot_name: str | None = None, "
        "entrypoint: list[str] | None = None, additional_packages: list[str] | None = None, "
        "sandbox_timeout: int | None = None, create_retries: int = 3, create_backoff: float = 2.0, "
        "**kwargs: Any -> Self"> a) {
    const object &cls = a["cls"_p];
    const object &api_key = a["api_key"_p], &domain = a["domain"_p], &protocol = a["protocol"_p];
    const object &use_server_proxy = a["use_server_proxy"_p], &ready_timeout = a["ready_timeout"_p];
    const object &snapshot_id = a["snapshot_id"_p], &snapshot_name = a["snapshot_name"_p];
    const object &kwargs = a["kwargs"_p];  // this call's own dict, as Python makes for **kwargs

    span_attrs({{"BACKEND", cls.attr("_BACKEND")}});
    // The instance is made once the sandbox is up: a package list it would
    // refuse is refused before anything starts.
    velk::backend::check_package_list(a["additional_packages"_p]);
    g("register_secret")(api_key);
    object resolved = co_await cls.attr("_effective_snapshot_id")(
        snapshot_id, snapshot_name, "domain"_a = domain, "protocol"_a = protocol, "api_key"_a = api_key,
        "use_server_proxy"_a = use_server_proxy, "ready_timeout"_a = ready_timeout);
    span_attrs({{"TEMPLATE_ID", snapshot_name.is_none() ? resolved : snapshot_name}});
    object session_timeout = g("resolve_sandbox_timeout")(a["sandbox_timeout"_p], "kwargs"_a = kwargs);

    nb::dict named;
    named["snapshot_id"] = resolved;
    named["image"] = a["image"_p];
    named["language"] = a["language"_p];
    named["entrypoint"] = a["entrypoint"_p];
    named["domain"] = domain;
    named["protocol"] = protocol;
    named["api_key"] = api_key;
    named["use_server_proxy"] = use_server_proxy;
    named["ready_timeout"] = ready_timeout;
    named["additional_packages"] = a["additional_packages"_p];
    named["session_timeout"] = session_timeout;
    object attempt_fn = g("functools").attr("partial")(g("_attempt"), cls, named, kwargs);
    object instance = co_await g("create_with_retry")(attempt_fn,
                                                      "is_transient"_a = cls.attr("_is_transient_create_error"),
                                                      "attempts"_a = a["create_retries"_p],
                                                      "backoff"_a = a["create_backoff"_p]);
    span_attrs({{"SANDBOX_ID", instance.attr("sandbox_id")}});
    co_return instance;
}

// OpenSandbox._effective_snapshot_id(snapshot_id, snapshot_name, *, ...)
Coro effective_snapshot_id(Params<"snapshot_id, snapshot_name, *, domain, protocol, api_key, use_server_proxy, ready_timeout"> a) {
    const object &snapshot_id = a["snapshot_id"_p], &snapshot_name = a["snapshot_name"_p];
    if (snapshot_name.is_none()) co_return snapshot_id;
    if (!snapshot_id.is_none()) raise(g("ValueError")("Provide at most one of snapshot_id or snapshot_name"));
    object config = new_connection_config("ConnectionConfigSync", a["domain"_p], a["protocol"_p], a["api_key"_p],
                                          a["ready_timeout"_p], a["use_server_proxy"_p]);
    object resolved = co_await g("asyncio").attr("to_thread")(g("newest_ready_snapshot_id"), snapshot_name,
                                                              "connection_config"_a = config);
    if (resolved.is_none())
        raise(g("SandboxStartError")(nb::str("No Ready OpenSandbox snapshot named {!r}").attr("format")(snapshot_name),
                                     "stage"_a = g("Stage").attr("SNAPSHOT_RESOLVE")));
    co_return resolved;
}

// OpenSandbox._create_once(cls, *, snapshot_id, image, ..., **kwargs)
Coro create_once(Params<"cls, *, snapshot_id, image, language, entrypoint, domain, protocol, api_key, "
                        "use_server_proxy, ready_timeout, additional_packages, session_timeout, **kwargs"> a) {
    const object &cls = a["cls"_p];
    const object &snapshot_id = a["snapshot_id"_p], &image = a["image"_p], &ready_timeout = a["ready_timeout"_p];
    const object &kwargs = a["kwargs"_p];
    object sandbox = nb::none();
    object interpreter = nb::none();
    // The listing of the sandbox received until its caller has it (see
    // watch_handover).
    nb::dict handover = new_note();
    object handover_key = nb::none();
    object err;
    object instance;
    try {
        object config = new_connection_config("ConnectionConfig", a["domain"_p], a["protocol"_p], a["api_key"_p],
                                              ready_timeout, a["use_server_proxy"_p]);
        nb::dict create_kwargs;
        create_kwargs["connection_config"] = config;
        create_kwargs["ready_timeout"] = seconds(ready_timeout);
        create_kwargs["timeout"] = seconds(a["session_timeout"_p]);
        create_kwargs["skip_health_check"] = nb::bool_(true);
        create_kwargs["resource_requests"] = g("dict")(g("DEFAULT_SANDBOX_RESOURCE_REQUESTS"));
        object startup = cls.attr("_startup_kwargs")(a["entrypoint"_p], kwargs);
        create_kwargs.attr("update")(startup);
        create_kwargs.attr("update")(kwargs);
        // The creation's note (see watch_until_settled): its report of a
        // request gone out is armed by the connection settings' request hook.
        nb::dict note = new_note();
        create_kwargs["connection_config"] =
            announcing_config(create_kwargs.attr("get")("connection_config"), note);

        object start_error;
        try {
            if (!snapshot_id.is_none()) {
                nb::dict kw = dict_of_items(create_kwargs);
                kw["snapshot_id"] = snapshot_id;
                object pending = g("_await_creation")(call_kw(g("Sandbox").attr("create"), kw), note);
                sandbox = co_await pending;
            } else {
                object pending = g("_await_creation")(
                    call_kw(g("Sandbox").attr("create"), nb::make_tuple(image), create_kwargs), note);
                sandbox = co_await pending;
            }
        } catch (nb::python_error &e) {
            start_error = except_exception();
        }
        if (start_error) {
            object text = message("SANDBOX_START_FAILED").attr("format")(nb::str(start_error));
            g("_mask_exception_chain")(start_error);
            raise_from(g("SandboxStartError")(text, "stage"_a = g("Stage").attr("CREATE"), "classifier"_a = cls.attr("_is_transient_create_error")),
                       start_error);
        }
        handover_key = watch_handover(sandbox, handover);

        object probe_error;
        try {
            nb::list entries;
            entries.append(g("WriteEntry")("path"_a = g("Config").attr("UPLOAD_DIR")));
            co_await sandbox.attr("files").attr("create_directories")(entries);
        } catch (nb::python_error &e) {
            probe_error = except_exception();
        }
        if (probe_error) {
            object source = truthy(snapshot_id) ? snapshot_id : image;
            object text = message("EXECD_NOT_REACHABLE").attr("format")(source);
            g("_mask_exception_chain")(probe_error);
            raise_from(g("SandboxStartError")(text, "stage"_a = g("Stage").attr("EXECD_PROBE"),
                                              "classifier"_a = cls.attr("_is_transient_create_error")),
                       probe_error);
        }

        interpreter = co_await cls.attr("_start_interpreter")(sandbox);
        instance = cls("language"_a = a["language"_p], "additional_packages"_a = a["additional_packages"_p]);
        instance.attr("_sandbox") = sandbox;
        instance.attr("_interpreter") = interpreter;
        co_await instance.attr("_setup_python_channels")();
        settle(handover_key, handover);
    } catch (...) {
        err = capture_exception();
        if (!is_exception(err) && !matches(err, g("asyncio").attr("CancelledError"))) rethrow(err);
    }
    if (err) {
        if (!sandbox.is_none()) {
            // Listed, with the sandbox's id, until its kill settles: a
            // teardown its loop never finishes is reported like a creation's.
            // The wait leaves the kill its whole budget, after the clients
            // are closed, before it lets the teardown go on in the background.
            // Only the awaited wait holds the teardown's task across the await.
            object waiting;
            {
                nb::dict note = new_note();
                note["report"] = teardown_report();
                note["id"] = getattr_or_none(sandbox, "id");
                object teardown =
                    g("asyncio").attr("ensure_future")(g("_teardown_sandbox")(sandbox, interpreter, note));
                watch_until_settled(teardown, note);
                settle(handover_key, handover);
                object wait = g("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS") + g("_ROLLBACK_GRACE_SECONDS");
                waiting = cls.attr("_shielded_rollback")(teardown, "timeout"_a = wait);
            }
            co_await waiting;
        }
        rethrow(err);
    }
    co_return instance;
}

// cls._start_interpreter(sandbox)
Coro start_interpreter(Params<"cls, sandbox"> a) {
    const object &cls = a["cls"_p], &sandbox = a["sandbox"_p];
    co_await cls.attr("_probe_jupyter")(sandbox, "timeout"_a = g("_JUPYTER_PROBE_TIMEOUT"));
    object err;
    object interpreter;
    try {
        interpreter = co_await g("_OSCiInterpreter").attr("create")("sandbox"_a = sandbox);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err) {
        object text = message("SANDBOX_START_FAILED").attr("format")(nb::str(err));
        g("_mask_exception_chain")(err);
        raise_from(g("SandboxStartError")(text, "stage"_a = g("Stage").attr("INTERPRETER_INIT"),
                                          "classifier"_a = cls.attr("_is_transient_create_error")),
                   err);
    }
    co_return interpreter;
}

// ---------------------------------------------------------------------------
// Code execution
// ---------------------------------------------------------------------------

// _output_handler(sink, forward, message): one streamed line.
Coro output_handler(Params<"sink, forward, message"> a) {
    const object &sink = a["sink"_p], &forward = a["forward"_p], &msg = a["message"_p];
    object text = getattr_or_none(msg, "text");
    object line = truthy(text) ? object(text.attr("rstrip")("\n")) : object(nb::str(""));
    sink.attr("append")(line);
    if (!forward.is_none()) forward(line);
    co_return nb::none();
}

// _capture_init(holder, message): remembers the run's execution id.
Coro capture_init(Params<"holder, message"> a) {
    a["holder"_p].attr("__setitem__")(0, getattr_or_none(a["message"_p], "id"));
    co_return nb::none();
}

object make_output_handler(Params<"sink, forward"> &a) {
    return g("functools").attr("partial")(g("_output_handler"), a["sink"_p], a["forward"_p]);
}

// self._transport_failure_result(error, code, start_time, *, stdout='', stderr='')
object transport_failure_result(Params<"self, error, code, start_time, *, stdout='', stderr=''"> &a) {
    const object &error = a["error"_p], &code = a["code"_p], &start_time = a["start_time"_p];
    const object &stdout_text = a["stdout"_p], &stderr_text = a["stderr"_p];
    if (!PyExceptionInstance_Check(error.ptr())) raise(g("TypeError")("error must be an exception instance"));
    PyObject *cause_p = PyException_GetCause(error.ptr());
    object cause = cause_p ? nb::steal(cause_p) : object();
    if (!cause || !truthy(cause)) cause = error;
    object status = g("ExecutionStatus");
    object text = g("redacted_chain")(error);
    object httpx = g("httpx");
    if (matches(cause, httpx.attr("ReadTimeout"))) {
        set_status("TIMEOUT");
        return g("ExecutionResult").attr("create")(status.attr("TIMEOUT"), "code"_a = code, "stdout"_a = stdout_text,
                                                   "stderr"_a = stderr_text, "error"_a = text,
                                                   "duration_ms"_a = g("calculate_duration_ms")(start_time));
    }
    bool retry_safe = matches(cause, g("_NEVER_WRITTEN"));
    const char *member = retry_safe ? "ERROR" : "UNKNOWN";
    set_status(member);
    object failure = g("FailureDetail")("exception_type"_a = g("qualified_type")(cause),
                                        "retry_safe"_a = nb::bool_(retry_safe));
    return g("ExecutionResult").attr("create")(status.attr(member), "code"_a = code, "stdout"_a = stdout_text,
                                               "stderr"_a = stderr_text, "error"_a = text,
                                               "duration_ms"_a = g("calculate_duration_ms")(start_time),
                                               "failure"_a = failure);
}

// self._interrupt_kernel(execution_id)
Coro interrupt_kernel(Params<"self, execution_id"> a) {
    const object &self = a["self"_p], &execution_id = a["execution_id"_p];
    object interpreter = getattr_or_none(self, "_interpreter");
    if (!truthy(execution_id) || !truthy(interpreter)) co_return nb::none();
    object err;
    try {
        co_await interpreter.attr("codes").attr("interrupt")(execution_id);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (err)
        g("logger").attr("warning")(
            nb::str("Failed to interrupt kernel execution {}: {}").attr("format")(execution_id, err));
    co_return nb::none();
}

// Sends the interrupt of a cancelled run (its execution id known) as a task
// of its own, held while its loop lives and listed in _BACKGROUND_INTERRUPTS
// until it is done. The hook logs its own failure.
void interrupt_in_background(handle self, handle execution_id) {
    if (!truthy(execution_id)) return;
    object task = g("asyncio").attr("ensure_future")(self.attr("_interrupt_kernel")(execution_id));
    hold_while_loop_lives(g("_BACKGROUND_INTERRUPTS"), task);
    object interpreter = getattr_or_none(self, "_interpreter");
    if (!interpreter.is_none()) g("_INTERRUPT_CLIENTS")[task] = g("id")(interpreter);
}

object timeout_text(handle effective_timeout) {
    if (effective_timeout.is_none()) return nb::str("Execution timed out");
    return message("EXECUTION_TIMEOUT").attr("format")(effective_timeout);
}

// self.execute_code(code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None, **kwargs)
Coro execute_code(Params<"self, code: str, timeout: float | None = None, files: list[Attachment] | None = None, "
                   "upload_dir: str | None = None, on_stdout: Callable[[str], object] | None = None, "
                   "on_stderr: Callable[[str], object] | None = None, **kwargs: Any -> ExecutionResult"> a) {
    const object &self = a["self"_p], &code = a["code"_p], &files = a["files"_p];
    span_attrs({{"BACKEND", self.attr("_BACKEND")}});
    if (!truthy(getattr_or_none(self, "_sandbox")) || !truthy(getattr_or_none(self, "_interpreter")))
        raise(not_initialized());
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    object effective_timeout = g("resolve_timeout")(a["timeout"_p]);
    object start_time = g("time").attr("time")();
    nb::list holder;
    holder.append(nb::none());
    object capture = g("functools").attr("partial")(g("_capture_init"), holder);
    object sink_type = g("BoundedOutputSink");
    object out_sink = sink_type(), err_sink = sink_type();
    object status = g("ExecutionStatus");

    object err;
    object result;
    try {
        if (truthy(files)) co_await self.attr("_upload_files")(files, a["upload_dir"_p]);
        object handlers = g("ExecutionHandlers")("on_init"_a = capture,
                                                 "on_stdout"_a = self.attr("_make_output_handler")(out_sink, a["on_stdout"_p]),
                                                 "on_stderr"_a = self.attr("_make_output_handler")(err_sink, a["on_stderr"_p]));
        object run = self.attr("_interpreter").attr("codes").attr("run")(code, "language"_a = self.attr("language"),
                                                                         "handlers"_a = handlers);
        object execution;
        {
            object stopped;
            try {
                execution = co_await g("asyncio").attr("wait_for")(run, "timeout"_a = effective_timeout);
            } catch (...) {
                stopped = capture_exception();
            }
            if (stopped) {
                // A cancelled caller gets its cancellation at once; the kernel
                // is told to stop the run in the background.
                if (matches(stopped, g("asyncio").attr("CancelledError"))) interrupt_in_background(self, holder[0]);
                rethrow(stopped);
            }
        }
        object duration = g("calculate_duration_ms")(start_time);
        object stdout_text = execution.attr("text");
        object stderr_text = join_messages(execution.attr("logs").attr("stderr"));
        object error_obj = execution.attr("error");
        object error_text = nb::str("");
        const char *member = "SUCCESS";
        if (truthy(error_obj)) {
            error_text = nb::str(error_obj.attr("name")) + nb::str(": ") + nb::str(error_obj.attr("value"));
            member = "ERROR";
        } else if (getattr_or_none(execution, "complete").is_none()) {
            // The SDK returns what it gathered whenever the stream ends: a
            // run without its completion event may have been cut short.
            error_text = g("_INCOMPLETE_RUN_MESSAGE");
            member = "UNKNOWN";
        }
        set_status(member);
        result = g("ExecutionResult").attr("create")(status.attr(member), "code"_a = code, "stdout"_a = stdout_text,
                                                     "stderr"_a = stderr_text, "error"_a = error_text,
                                                     "duration_ms"_a = duration);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (!err) co_return result;

    if (matches(err, g("TimeoutError"))) {
        set_status("TIMEOUT");
        object execution_id = holder[0];
        co_await self.attr("_interrupt_kernel")(execution_id);
        object duration = g("calculate_duration_ms")(start_time);
        co_return g("ExecutionResult").attr("create")(status.attr("TIMEOUT"), "code"_a = code,
                                                      "stdout"_a = out_sink.attr("render")(),
                                                      "stderr"_a = err_sink.attr("render")(),
                                                      "error"_a = timeout_text(effective_timeout), "duration_ms"_a = duration);
    }
    if (matches(err, nb::make_tuple(g("SandboxConnectionException"), g("SandboxTimeoutException"))))
        co_return self.attr("_transport_failure_result")(err, code, start_time, "stdout"_a = out_sink.attr("render")(),
                                                         "stderr"_a = err_sink.attr("render")());
    set_status("ERROR");
    co_return g("ExecutionResult").attr("create")(status.attr("ERROR"), "code"_a = code,
                                                  "stdout"_a = out_sink.attr("render")(),
                                                  "stderr"_a = err_sink.attr("render")(), "error"_a = err,
                                                  "duration_ms"_a = g("calculate_duration_ms")(start_time));
}

// ---------------------------------------------------------------------------
// Commands, files, termination
// ---------------------------------------------------------------------------

// self.execute_command(cmd, *, env=None, timeout=None)
Coro execute_command(Params<"self, cmd: str, *, env: dict[str, str] | None = None, "
                                      "timeout: float | None = None -> ExecutionResult"> a) {
    const object &self = a["self"_p], &cmd = a["cmd"_p], &env = a["env"_p];
    span_attrs({{"BACKEND", self.attr("_BACKEND")}});
    object sandbox = getattr_or_none(self, "_sandbox");
    if (sandbox.is_none()) raise(not_initialized());
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    object effective_timeout = g("resolve_timeout")(a["timeout"_p]);
    object start_time = g("time").attr("time")();
    object status = g("ExecutionStatus");

    object err;
    object result;
    try {
        object run;
        if (!env.is_none())
            run = sandbox.attr("commands").attr("run")(cmd, "opts"_a = g("RunCommandOpts")("envs"_a = env));
        else
            run = sandbox.attr("commands").attr("run")(cmd);
        object outcome = co_await g("asyncio").attr("wait_for")(run, "timeout"_a = effective_timeout);
        object duration = g("calculate_duration_ms")(start_time);
        object logs = outcome.attr("logs");
        object stdout_text = join_messages(logs.attr("stdout"));
        object stderr_text = join_messages(logs.attr("stderr"));
        object error_obj = outcome.attr("error");
        object exit_code = outcome.attr("exit_code");
        const char *member = "SUCCESS";
        object error_text = nb::str("");
        bool failed = truthy(error_obj) || (!exit_code.is_none() && !exit_code.equal(nb::int_(0)));
        if (failed) {
            member = "ERROR";
            object stripped = stderr_text.attr("strip")();
            if (truthy(stripped))
                error_text = stripped;
            else if (truthy(error_obj))
                error_text = nb::str(error_obj.attr("name")) + nb::str(": ") + nb::str(error_obj.attr("value"));
            else
                error_text = nb::str("command exited with code ") + nb::str(exit_code);
        } else if (exit_code.is_none()) {
            // No exit code and no error: the stream ended before the
            // command's completion was reported.
            member = "UNKNOWN";
            error_text = g("_NO_EXIT_CODE_MESSAGE");
        }
        set_status(member);
        result = g("ExecutionResult").attr("create")(status.attr(member), "code"_a = cmd, "stdout"_a = stdout_text,
                                                     "stderr"_a = stderr_text, "error"_a = error_text,
                                                     "duration_ms"_a = duration);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (!err) co_return result;
    if (matches(err, g("TimeoutError"))) {
        set_status("TIMEOUT");
        co_return g("ExecutionResult").attr("create")(status.attr("TIMEOUT"), "code"_a = cmd,
                                                      "error"_a = timeout_text(effective_timeout),
                                                      "duration_ms"_a = g("calculate_duration_ms")(start_time));
    }
    if (matches(err, nb::make_tuple(g("SandboxConnectionException"), g("SandboxTimeoutException"))))
        co_return self.attr("_transport_failure_result")(err, cmd, start_time);
    set_status("ERROR");
    co_return g("ExecutionResult").attr("create")(status.attr("ERROR"), "code"_a = cmd, "error"_a = err,
                                                  "duration_ms"_a = g("calculate_duration_ms")(start_time));
}

// self.download_file(file_path, *, timeout=30)
Coro download_file(Params<"self, file_path: str, *, "
                                    "timeout: float = @DEFAULT_DOWNLOAD_TIMEOUT -> bytes | None"> a) {
    const object &self = a["self"_p], &file_path = a["file_path"_p], &timeout = a["timeout"_p];
    span_attrs({{"BACKEND", self.attr("_BACKEND")}});
    object sandbox = getattr_or_none(self, "_sandbox");
    if (sandbox.is_none()) raise(not_initialized());
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}, {"FILE_PATH", file_path}});
    object effective_timeout = g("resolve_timeout")(timeout, g("DEFAULT_DOWNLOAD_TIMEOUT"));
    object err;
    object content;
    try {
        object read = sandbox.attr("files").attr("read_bytes")(file_path);
        content = co_await g("asyncio").attr("wait_for")(read, "timeout"_a = effective_timeout);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (!err) {
        set_status("SUCCESS");
        co_return content;
    }
    if (matches(err, g("TimeoutError"))) {
        set_status("TIMEOUT");
        nb::dict extra;
        extra["error_code"] = g("Stage").attr("DOWNLOAD");
        g("logger").attr("warning")(g("DOWNLOAD_TIMEOUT_MESSAGE").attr("format")(file_path, effective_timeout),
                                    "extra"_a = extra);
        co_return nb::none();
    }
    set_status("ERROR");
    co_return nb::none();
}

// self._write_files(entries)
Coro write_files(Params<"self, entries"> a) {
    nb::list writes;
    object write_entry = g("WriteEntry");
    for_each(a["entries"_p], [&](handle pair) {
        object path = pair[nb::int_(0)], data = pair[nb::int_(1)];
        writes.append(write_entry("path"_a = path, "data"_a = data));
    });
    co_await a["self"_p].attr("_sandbox").attr("files").attr("write_files")(writes);
    co_return nb::none();
}

// self.terminate(*, timeout=10)
Coro terminate(Params<"self, *, timeout: float = @DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS -> None"> a) {
    const object &self = a["self"_p], &timeout = a["timeout"_p];
    span_attrs({{"BACKEND", self.attr("_BACKEND")}});
    object sandbox = getattr_or_none(self, "_sandbox");
    if (sandbox.is_none()) co_return nb::none();
    span_attrs({{"SANDBOX_ID", self.attr("sandbox_id")}});
    co_await g("terminate_with_retry")(g("functools").attr("partial")(g("_kill_sandbox"), sandbox),
                                       "timeout"_a = timeout,
                                       "error_message"_a = message("SANDBOX_TERMINATE_FAILED"));
    try {
        co_await sandbox.attr("close")();
    } catch (nb::python_error &e) {
        except_exception();
    }
    {
        Coro closing = close_interpreter(getattr_or_none(self, "_interpreter"));
        co_await std::move(closing);
    }
    self.attr("_sandbox") = nb::none();
    self.attr("_interpreter") = nb::none();
    co_return nb::none();
}

Coro set_timeout(Params<"self, seconds: int -> None"> a) {
    g("logger").attr("debug")("set_timeout(%s) is a no-op for OpenSandbox", a["seconds"_p]);
    co_return nb::none();
}

object sandbox_id(Params<"self -> str | None"> &a) {
    object sandbox = getattr_or_none(a["self"_p], "_sandbox");
    if (sandbox.is_none()) return nb::none();
    object id = getattr_or_none(sandbox, "id");
    if (truthy(id)) return id;
    return getattr_or_none(sandbox, "sandbox_id");
}

// configure_jupyter_token(token): the Jupyter access token of every sandbox
// created from now on.
object configure_jupyter_token(Params<"token: str -> None"> &a) {
    const object &token = a["token"_p];
    if (!PyUnicode_Check(token.ptr()) || !truthy(g("_TOKEN_FORM").attr("fullmatch")(token)))
        raise(g("ValueError")("the Jupyter token must be 33 lower-case ASCII letters"));
    g("register_secret")(token);
    set_global("_JUPYTER_TOKEN", token);
    return nb::none();
}

object generate_token() {
    object choice = g("secrets").attr("choice");
    object letters = g("string").attr("ascii_lowercase");
    std::string out;
    for (int i = 0; i < 33; i++) out += str_of(choice(letters));
    return nb::str(out.c_str());
}

} // namespace

VELK_MODULE(opensandbox_sandbox,
            "The sandbox back end on an OpenSandbox server.\n\n"
            "`OpenSandbox` is a `CodeInterpreterSandbox` whose code runs through the server's\n"
            "Jupyter-based code interpreter; commands, files and the start-up probes go through\n"
            "the sandbox's execd daemon. Build one with the asynchronous factory\n"
            "`OpenSandbox.create`, from a container image, a snapshot id or the newest Ready\n"
            "snapshot of a name; transient creation failures are retried and a half-built\n"
            "sandbox is always killed::\n\n"
            "    sandbox = await OpenSandbox.create(api_key=key, domain=\"osb.example:8080\")\n"
            "    result = await sandbox.execute_code(\"print(1 + 1)\")\n"
            "    await sandbox.terminate()\n\n"
            "Failures of a run come back as `ExecutionResult`s, never as exceptions.\n"
            "`configure_jupyter_token` sets the Jupyter access token injected into the sandboxes\n"
            "created afterwards (by default each process generates its own).") {
    import("asyncio");
    import("atexit");
    import("contextlib");
    import("functools");
    import("weakref");
    import("secrets");
    import("string");
    import("time");
    import("re");
    import("warnings");
    import("logging");
    from_import("collections.abc", {"Callable", "Mapping"});
    from_import("datetime", {"timedelta"});
    from_import("typing", {"Any", "Self"});
    optional_imports({"code_interpreter", "opensandbox", "opensandbox.config", "opensandbox.config.connection_sync",
                      "opensandbox.exceptions", "opensandbox.models.execd", "opensandbox.models.filesystem"},
                     "opensandbox and opensandbox-code-interpreter packages are required. "
                     "Install them with: pip install 'velk-tools[opensandbox]'",
                     [] {
        // The code-interpreter SDK's top-level module, never this package's
        // own `velk_tools.code_interpreter`.
        object ci = nb::module_::import_("code_interpreter");
        set_global("_OSCiInterpreter", ci.attr("CodeInterpreter"));
        from_import("opensandbox", {"Sandbox"});
        from_import("opensandbox.config", {"ConnectionConfig"});
        from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
        from_import("opensandbox.exceptions",
                    {"PoolAcquireFailedException", "PoolEmptyException", "PoolStateStoreUnavailableException",
                     "SandboxApiException", "SandboxConnectionException", "SandboxReadyTimeoutException",
                     "SandboxTimeoutException", "SandboxUnhealthyException"});
        from_import("opensandbox.models.execd", {"ExecutionHandlers", "RunCommandOpts"});
        from_import("opensandbox.models.filesystem", {"WriteEntry"});
                     });
    import("httpx");
    from_import("velk_inference.schema", {"Attachment"});
    from_import("velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                 "DEFAULT_SANDBOX_RESOURCE_REQUESTS", "DOWNLOAD_TIMEOUT_MESSAGE", "Language"});
    set_global("Config", nb::module_::import_("velk_tools.code_interpreter.code_sandbox.constants").attr("OpenSandboxConfig"));
    set_global("ErrorMessage",
               nb::module_::import_("velk_tools.code_interpreter.code_sandbox.constants").attr("OpenSandboxErrorMessage"));
    from_import("velk_tools.code_interpreter.code_sandbox.models", {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    from_import("velk_tools.code_interpreter.code_sandbox.opensandbox_snapshots", {"newest_ready_snapshot_id"});
    from_import("velk_tools.code_interpreter.code_sandbox.utils",
                {"BoundedOutputSink", "calculate_duration_ms", "create_with_retry", "resolve_sandbox_timeout",
                 "resolve_timeout", "terminate_with_retry"});
    from_import("velk_tools.code_interpreter.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
    from_import("velk_tools.code_interpreter.observability",
                {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    from_import("velk_tools.code_interpreter.redaction",
                {"_mask_exception_chain", "get_redacting_logger", "qualified_type",
                 "redacted_chain", "register_secret"});

    set_global("logger", g("get_redacting_logger")(g("__name__")));
    // The SDKs' own log records reach every handler masked.
    import("velk_tools.code_interpreter.sdk_log_masking");
    set_global("_JUPYTER_PORT", nb::int_(44771));
    set_global("_JUPYTER_POLL_INTERVAL", nb::float_(0.25));
    set_global("_JUPYTER_PROBE_TIMEOUT", nb::int_(15));
    // The Jupyter access token is a setting (configure_jupyter_token); by
    // default every process gets its own, from a secure random source.
    set_global("_TOKEN_FORM", g("re").attr("compile")("[a-z]{33}"));
    set_global("_JUPYTER_TOKEN", generate_token());
    g("register_secret")(g("_JUPYTER_TOKEN"));
    set_global("_JUPYTER_HOST", nb::str("http://127.0.0.1:") + nb::str(g("_JUPYTER_PORT")));
    set_global("_EXECD_GRACE_SHUTDOWN", nb::str("0s"));
    object httpx = g("httpx");
    set_global("_NEVER_WRITTEN",
               nb::make_tuple(httpx.attr("ConnectError"), httpx.attr("ConnectTimeout"), httpx.attr("PoolTimeout")));
    set_global("_RETRYABLE_STATUS_CODES", g("frozenset")(nb::make_tuple(429, 502, 503)));
    set_global("_INCOMPLETE_RUN_MESSAGE",
               nb::str("The code run's output stream ended before the run reported its completion"));
    set_global("_NO_EXIT_CODE_MESSAGE", nb::str("The command's output stream ended before it reported an exit code"));

    def("configure_jupyter_token", configure_jupyter_token,
        "Set the Jupyter access token injected into every OpenSandbox sandbox created from now on.\n\n"
        "The token is 33 lower-case ASCII letters; it is registered for masking. Without this\n"
        "call each process uses a token generated from a secure random source at import.");
    // Teardowns of sandboxes that abandoned creations still yielded, and
    // interrupts of cancelled code runs, while they are pending (each is
    // held by its loop: see hold_while_loop_lives).
    set_global("_BACKGROUND_CREATIONS", g("weakref").attr("WeakSet")());
    set_global("_BACKGROUND_INTERRUPTS", g("weakref").attr("WeakSet")());
    // The code-interpreter client (its id: a reference would keep the task
    // alive through the client) each pending interrupt is sent through.
    set_global("_INTERRUPT_CLIENTS", g("weakref").attr("WeakKeyDictionary")());
    set_global("_UNANCHORED_TASKS", g("set")());
    // Weak references to creation tasks -> their notes (watch_until_settled),
    // until the tasks are collected; what is still due is reported at exit.
    set_global("_UNSETTLED", g("dict")());
    // What a rollback's wait gives, beyond the kill's own budget, to closing
    // the clients before the kill and the sandbox's transport after it.
    set_global("_ROLLBACK_GRACE_SECONDS", nb::int_(2));
    // The exit hook (sync_exit_hook): made and registered once needed.
    set_global("_EXIT_REPORTS", nb::none());
    set_global("_EXIT_HOOK_HELD", nb::bool_(false));
    // The default of `use_server_proxy`: true, but told apart from a caller's
    // explicit True, so that the SDK's deprecation warning of that setting
    // reaches only callers who chose it.
    set_global("_SERVER_PROXY_WARNING", nb::str("use_server_proxy is deprecated"));
    {
        ClassBuilder d("_ServerProxyDefault");
        d.doc("The default of `use_server_proxy`: true, chosen by the system rather than the caller.")
            .def("__repr__", [](Params<"self"> &) -> object { return nb::str("True"); })
            .def("__bool__", [](Params<"self"> &) -> object { return nb::bool_(true); })
            .def("__eq__",
                 [](Params<"self, other"> &a) -> object {
                     // Equal to True (and so to 1), as the value it stands for.
                     const object &other = a["other"_p];
                     if (other.is(a["self"_p])) return nb::bool_(true);
                     if (PyLong_Check(other.ptr())) return nb::bool_(nb::bool_(true).equal(other));
                     return nb::borrow(Py_NotImplemented);
                 })
            .def("__hash__", [](Params<"self"> &) -> object { return nb::int_(1); })
            .def("__reduce__", [](Params<"self"> &) -> object { return nb::str("_SERVER_PROXY_DEFAULT"); });
        d.build();
    }
    set_global("_SERVER_PROXY_DEFAULT", g("_ServerProxyDefault")());
    {
        ClassBuilder b("_AnnouncingBody", g("httpx").attr("ByteStream"));
        b.doc("The body of an OpenSandbox creation request: arms the creation's report of a request gone\n"
              "out as the transport starts writing it.")
            .def("__init__", announcing_body_init)
            .def("__aiter__", announcing_body_aiter, "Arm the creation's report, then iterate the bytes.");
        b.build();
    }
    def_async("_announce_request", announce_request,
              "Request hook of a creation's connection settings: arms its report as its request goes out.");
    def_async("_kill_sandbox", kill_sandbox,
              "Kill the sandbox of a handle; one the server no longer knows counts as killed.");
    def("_report_dropped", report_dropped,
        "Log the report still due of a creation collected unfinished with its closed event loop.");
    def_async("_run_creation", run_creation,
              "Await a creation; tear down what it yields when its caller gave up meanwhile.\n\n"
              "``note`` (a dict) holds the report due while a sandbox it started may be left up.");
    def_async("_await_creation", await_creation,
              "Await a creation that the caller's cancellation does not interrupt.\n\n"
              "``note`` (a dict, by default a new one) holds the report due while a sandbox it started\n"
              "may be left up.");
    def("_report_unsettled", report_unsettled,
        "Log the reports of creations and teardowns still due (run at interpreter exit).");
    def_async("_teardown_sandbox", teardown_sandbox,
              "Kill a half-built sandbox within the teardown budget, then close its transport.\n\n"
              "A code-interpreter client opened on it is closed first; ``note``, a dict, is emptied\n"
              "once the kill is over.");
    def_async("_output_handler", output_handler);
    def_async("_capture_init", capture_init);
    def("_attempt", attempt);

    ClassBuilder c("OpenSandbox", g("CodeInterpreterSandbox"));
    c.doc("Sandbox back end on an OpenSandbox server.\n\n"
          "Sandboxes start from a container image, a snapshot id or the newest Ready snapshot of\n"
          "a name. Code runs through the server's Jupyter-based code interpreter with streamed,\n"
          "bounded output; commands and files go through the sandbox's execd daemon. Build\n"
          "instances with the asynchronous factory `create`.")
        .attr("_BACKEND", nb::str("opensandbox"))
        .attr("_DEFAULT_UPLOAD_DIR", g("Config").attr("UPLOAD_DIR"))
        .def("__init__",
             [](Params<"self, language: str = @Language.PYTHON, "
                       "additional_packages: list[str] | None = None -> None"> &a) -> object {
                 const object &self = a["self"_p];
                 object init = g("CodeInterpreterSandbox").attr("__init__");
                 init(self, "language"_a = a["language"_p], "additional_packages"_a = a["additional_packages"_p]);
                 self.attr("_sandbox") = nb::none();
                 self.attr("_interpreter") = nb::none();
                 return nb::none();
             })
        .classmethod_async("_probe_jupyter", probe_jupyter,
                           "Poll the in-sandbox Jupyter server until it answers or `timeout` seconds pass.")
        .staticmethod("_startup_kwargs", startup_kwargs,
                      "The entrypoint and environment handed to the SDK's sandbox creation.\n\n"
                      "Removes \"env\" from `kwargs` and merges it over the injected Jupyter environment.")
        .classmethod("_is_transient_create_error", is_transient_create_error,
                     "Whether a creation failure is worth another attempt.\n\n"
                     "True for a sandbox that did not become ready or came up unhealthy, a warm pool\n"
                     "that was empty, failed or lost its state store, a retryable server answer\n"
                     "(429, 502, 503) and a request that provably never left the client.");
    object create_fn = c.method_async("create", create);
    create_fn.attr("__doc__") = nb::str(
        "Create and start a sandbox on an OpenSandbox server.\n\n"
        "The sandbox starts from `snapshot_name` (its newest Ready snapshot), `snapshot_id` or\n"
        "`image`. Up to `create_retries` attempts are made, `create_backoff` seconds apart, while\n"
        "failures are transient; a half-built sandbox is always killed. Extra keyword arguments\n"
        "go to the SDK's sandbox creation (\"env\" is merged over the injected environment).");
    create_fn = g("traced")(g("SpanName").attr("CREATE"))(create_fn);
    c.attr("create", g("classmethod")(create_fn));
    c.classmethod_async("_create_once", create_once, "One creation attempt; rolls back a half-built sandbox on failure.")
        .classmethod_async("_start_interpreter", start_interpreter,
                           "Open the code-interpreter client on a sandbox whose execd answers.");
    object effective = c.method_async("_effective_snapshot_id", effective_snapshot_id);
    effective.attr("__doc__") = nb::str("The snapshot id to create from: a snapshot name resolves to the id of "
                                        "its newest Ready snapshot.");
    c.attr("_effective_snapshot_id", g("staticmethod")(effective))
        .def_async("execute_code", execute_code,
                   "Run code in the sandbox's kernel and classify the outcome.\n\n"
                   "Attachments are uploaded first, in one batch. Output lines are streamed to the\n"
                   "callbacks and recorded; failures come back as results, never as exceptions.")
        .decorate("execute_code", g("traced")(g("SpanName").attr("EXECUTE_CODE")))
        .def("_transport_failure_result", transport_failure_result,
             "The result of an SDK connection or timeout failure, classified by its cause.")
        .staticmethod("_make_output_handler", make_output_handler,
                      "The per-line stream handler: records the line and forwards it.")
        .def_async("execute_command", execute_command,
                   "Run a shell command through execd and classify the outcome.")
        .decorate("execute_command", g("traced")(g("SpanName").attr("EXECUTE_COMMAND")))
        .def_async("_interrupt_kernel", interrupt_kernel,
                   "Best-effort interrupt of a kernel execution that overran its deadline.")
        .def_async("set_timeout", set_timeout,
                   "No-op: the session lifetime is fixed at creation.")
        .property("sandbox_id", sandbox_id, "The sandbox's identifier, or None while not started.")
        .def_async("terminate", terminate,
                   "Kill the sandbox with retries, close its handle and forget it.")
        .decorate("terminate", g("traced")(g("SpanName").attr("TERMINATE")))
        .def_async("download_file", download_file,
                   "The bytes of a file in the sandbox, or None when it cannot be read.")
        .decorate("download_file", g("traced")(g("SpanName").attr("DOWNLOAD")))
        .def_async("_write_files", write_files,
                   "Write (path, data) entries into the sandbox in one request.");
    c.build();
}
