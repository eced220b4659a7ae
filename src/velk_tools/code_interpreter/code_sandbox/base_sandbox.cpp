// velk_tools.code_interpreter.code_sandbox.base_sandbox: the abstract root of
// every sandbox back end (lifecycle contract: transient creation failures,
// shielded rollback of a half-built sandbox, termination, download).
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// Done callback of a background rollback task: drop the strong reference
// kept while it ran and mark its outcome as retrieved, so that a teardown
// failing after the bounded wait is neither collected early nor reported
// by asyncio's own (unmasked) "exception was never retrieved" handler.
object rollback_done(Params<"task"> &a) {
    const object &task = a["task"_p];
    g("_ROLLBACK_TASKS").attr("discard")(task);
    if (!truthy(task.attr("cancelled")())) task.attr("exception")();
    return nb::none();
}

Coro shielded_rollback(Params<"teardown, *, timeout=@DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"> a) {
    object cancelled_error = g("asyncio").attr("CancelledError");
    try {
        // Runs the teardown as its own task that outlives this wait; the
        // module keeps it alive until it ends.  Only the awaited wait holds
        // the task across the await.
        object waiting;
        {
            object asyncio = g("asyncio");
            object task = asyncio.attr("ensure_future")(a["teardown"_p]);
            if (!truthy(task.attr("done")())) {
                g("_ROLLBACK_TASKS").attr("add")(task);
                task.attr("add_done_callback")(g("_rollback_done"));
            }
            waiting = asyncio.attr("wait_for")(asyncio.attr("shield")(task), a["timeout"_p]);
        }
        co_await waiting;
    } catch (nb::python_error &e) {
        // contextlib.suppress(Exception, asyncio.CancelledError)
        if (!is_exception(e.value()) && !matches(e.value(), cancelled_error)) throw;
    }
    co_return nb::none();
}

} // namespace

VELK_MODULE(base_sandbox,
            "Abstract base class of every sandbox back end.\n\n"
            "``BaseSandbox`` fixes the lifecycle contract that all back ends share, whatever the\n"
            "provider:\n\n"
            "- ``terminate(timeout=...)`` tears the sandbox down and releases its resources, and\n"
            "  ``download_file(file_path, timeout=...)`` returns the content of a file inside it\n"
            "  (None when that fails); both are abstract.\n"
            "- ``_is_transient_create_error(exc)`` tells which creation failures are worth\n"
            "  another attempt (timeouts and connection errors); the retry loops and the error\n"
            "  family's ``transient`` property ask it.\n"
            "- ``_shielded_rollback(teardown, timeout=...)`` rolls back a sandbox that came up but\n"
            "  failed to initialise, shielded from the caller's cancellation, so that a\n"
            "  half-built sandbox is never leaked.\n\n"
            "Back ends derive from ``BaseSandbox`` (code-running ones through\n"
            "``CodeInterpreterSandbox``) and are imported by their own module paths.\n") {
    import("asyncio");
    from_import("abc", {"ABC"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"});
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger"});
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    // Teardown tasks still running after their rollback call returned.
    set_global("_ROLLBACK_TASKS", nb::set());
    set_global("_rollback_done", fn("_rollback_done", rollback_done));

    ClassBuilder c("BaseSandbox", g("ABC"));
    c.doc("Abstract base of every sandbox back end.\n\n"
          "Fixes the lifecycle contract shared by all back ends: which creation failures are\n"
          "transient, how a half-built sandbox is rolled back without leaking it, termination\n"
          "and file download.");
    c.def("__init__", [](Params<"__class__; self, **kwargs: 'Any' -> None"> &a) -> object {
        // Extra keyword arguments are accepted and dropped.
        super_of(a["__class__"_p], a["self"_p]).attr("__init__")();
        return nb::none();
    });
    c.classmethod("_is_transient_create_error",
                     [](Params<"cls, exc: BaseException -> bool"> &a) -> object {
                         object types = nb::make_tuple(g("TimeoutError"), g("ConnectionError"));
                         int r = PyObject_IsInstance(a["exc"_p].ptr(), types.ptr());
                         if (r < 0) throw_error();
                         return nb::bool_(r == 1);
                     },
                     "Whether a failure raised while creating a sandbox is worth another attempt.\n\n"
                     "True for timeout and connection errors; looks only at the exception given.");
    object rollback = c.method_async("_shielded_rollback", shielded_rollback);
    rollback.attr("__doc__") = nb::str(
        "Run the rollback of a half-built sandbox so that a cancellation cannot leak it.\n\n"
        "The teardown runs shielded, as a task of its own, and is awaited for at most\n"
        "`timeout` seconds. Its failures, the timeout and a cancellation of the caller are\n"
        "absorbed; a teardown still running when the call returns finishes in the background.");
    c.attr("_shielded_rollback", nb::steal(PyStaticMethod_New(rollback.ptr())))
        .def_async("terminate",
                   [](Params<"self, *, timeout: float = @DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS -> None">) -> Coro {
                       raise(g("NotImplementedError"));
                       co_return nb::none();
                   },
                   "Tear the sandbox down and release its resources.")
        .abstract("terminate")
        .def_async("download_file",
                   [](Params<"self, file_path: str, *, timeout: float = @DEFAULT_DOWNLOAD_TIMEOUT -> bytes | None">)
                       -> Coro {
                       raise(g("NotImplementedError"));
                       co_return nb::none();
                   },
                   "Return the content of a file inside the sandbox, or None when it fails.")
        .abstract("download_file");
    c.build();
}
