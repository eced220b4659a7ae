// velk_tools.code_interpreter.code_sandbox.models: the outcome of one code or
// command execution.
#include "velk/rt.hpp"

using namespace velk;

// Defines the models that describe one sandbox execution: an outcome enum, a failure detail, and
// the result model. The result's `create` classmethod takes the raw pieces of a run and turns them
// into the stored fields. It turns an exception passed as `error` into a masked message, chooses
// `text`, and derives `exit_code` from the status before calling the class with every field by
// keyword.
VELK_MODULE(models,
            "The execution result model of the code sandboxes.\n\n"
            "Every ``execute_code`` and ``execute_command`` of a sandbox returns an\n"
            "``ExecutionResult``: its ``status`` (an ``ExecutionStatus``: success, error, timeout\n"
            "or unknown), the ``code`` run, the captured ``stdout`` and ``stderr``, ``text`` (the\n"
            "error, or else the standard output), ``error``, ``exit_code``, ``duration_ms`` and,\n"
            "for some failures, a ``FailureDetail`` naming the exception type and whether the\n"
            "request may safely be retried.\n\n"
            "Build results with ``ExecutionResult.create``, which masks an exception given as\n"
            "the error and derives ``text`` and ``exit_code``::\n\n"
            "    ExecutionResult.create(ExecutionStatus.SUCCESS, code, stdout=\"42\\n\")\n"
            "    ExecutionResult.create(ExecutionStatus.ERROR, code, error=exc)\n") {
    // These come first: the enum and both models are built on Enum and BaseModel, and `create`
    // calls redacted_message.
    from_import("enum", {"Enum"});
    from_import("pydantic", {"BaseModel"});
    from_import("velk_tools.code_interpreter.redaction", {"redacted_message"});

    make_enum("ExecutionStatus", g("Enum"),
              {
                  {"SUCCESS", nb::str("success")},
                  {"ERROR", nb::str("error")},
                  {"TIMEOUT", nb::str("timeout")},
                  {"UNKNOWN", nb::str("unknown")},
              },
              "Outcome of one execution.");

    ClassBuilder("FailureDetail", g("BaseModel"))
        .doc("Structured detail about a failed execution.\n\n"
             "`exception_type` is the module-qualified type name of the classified exception; "
             "`retry_safe` is true only when the request provably never ran or was refused.")
        .field("exception_type", g("str"))
        .field("retry_safe", g("bool"))
        .build();

    // The builder is kept in a variable so the class is only built at the end, after its
    // classmethod is attached.
    ClassBuilder res("ExecutionResult", g("BaseModel"));
    res.doc("The outcome of one code or command execution.")
        .field("status", g("ExecutionStatus"))
        .field("code", g("str"), nb::str(""))
        .field("stdout", g("str"), nb::str(""))
        .field("stderr", g("str"), nb::str(""))
        .field("text", g("str"), nb::str(""))
        .field("error", g("str"), nb::str(""))
        .field("exit_code", g("int"), nb::int_(0))
        .field("duration_ms", g("int") | nb::none(), nb::none())
        .field("failure", g("FailureDetail") | nb::none(), nb::none())
        .classmethod(
            "create",
            [](Params<"cls, status: ExecutionStatus, code: str, stdout: str = '', stderr: str = '', "
                      "error: str | BaseException = '', duration_ms: int | None = None, "
                      "failure: FailureDetail | None = None -> 'ExecutionResult'"> &a) -> object {
                const object &cls = a["cls"_p], &status = a["status"_p], &stdout = a["stdout"_p];
                object error = a["error"_p];
                // PyObject_IsInstance gives -1 on failure, and 0 or 1 otherwise.
                int is_exc = PyObject_IsInstance(error.ptr(), PyExc_BaseException);
                if (is_exc < 0) throw_error();
                // An exception is swapped for its masked message before it is stored, so the
                // `error` field only ever holds a string.
                if (is_exc) error = g("redacted_message")(error);
                // Any truthy error wins. For example, error '' with stdout "42\n" gives text
                // "42\n", while error "boom" gives text "boom". An exception whose masked message
                // is empty also falls back to stdout.
                object text = truthy(error) ? error : stdout;
                // The exit code is 0 only when status equals SUCCESS; ERROR, TIMEOUT and UNKNOWN
                // all give 1, whatever the error text.
                bool success = status.equal(g("ExecutionStatus").attr("SUCCESS"));
                // `code`, `stderr`, `duration_ms` and `failure` pass through unchanged; `cls` lets
                // a subclass build its own type.
                return cls(nb::arg("status") = status, nb::arg("code") = a["code"_p], nb::arg("stdout") = stdout,
                           nb::arg("stderr") = a["stderr"_p], nb::arg("text") = text, nb::arg("error") = error,
                           nb::arg("exit_code") = nb::int_(success ? 0 : 1),
                           nb::arg("duration_ms") = a["duration_ms"_p], nb::arg("failure") = a["failure"_p]);
            },
            "Build a result: an exception given as `error` is masked, `text` is the error or else the "
            "standard output, and `exit_code` is 0 only for a success.");
    res.build();
}
