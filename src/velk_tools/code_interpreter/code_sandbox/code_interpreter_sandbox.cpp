// velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox: the
// abstract interface of every back end that runs code and shell commands,
// with the package setup after start and the batched attachment upload.
#include "velk/rt.hpp"

#include "backend.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// Looks up the module global named by holder, such as PackageInstallErrorMessage or
// UploadErrorMessage, and returns its member, which callers then fill in with format.
object message(const char *holder, const char *member) { return g(holder).attr(member); }

// _detail(self, result)
object result_detail(Params<"self, result"> &a) {
    // Picks the first non-empty source of failure text: the result's error, else its stderr, else
    // a line built from the status value and exit code. For example, with no error or stderr and
    // an exit code of 1, this gives "<status value> (exit code 1)".
    const object &result = a["result"_p];
    object error = result.attr("error");
    if (truthy(error)) return error;
    object stderr_text = result.attr("stderr");
    if (truthy(stderr_text)) return stderr_text;
    return nb::str("{} (exit code {})").attr("format")(result.attr("status").attr("value"),
                                                      result.attr("exit_code"));
}

// _non_python_skip_message(self)
object non_python_skip_message(Params<"self"> &a) {
    const object &self = a["self"_p];
    object packages = self.attr("additional_packages");
    // Stays an empty string when there are no packages, so the warning then gets an empty slot
    // instead of a list of dropped packages.
    object dropped = nb::str("");
    if (truthy(packages)) dropped = message("PackageInstallErrorMessage", "PACKAGES_DROPPED").attr("format")(packages);
    object language = self.attr("language");
    // The language fills two of the three slots in the NON_PYTHON_SKIPPED template, around the
    // dropped-packages text.
    return message("PackageInstallErrorMessage", "NON_PYTHON_SKIPPED").attr("format")(language, dropped, language);
}

// _raise_if_failed(self, result)
object raise_if_failed(Params<"self, result"> &a) {
    const object &self = a["self"_p], &result = a["result"_p];
    // Compares by identity against ExecutionStatus.SUCCESS, so every other status, including an
    // unexpected one, raises below.
    if (result.attr("status").is(g("ExecutionStatus").attr("SUCCESS"))) return nb::none();
    object text = message("PackageInstallErrorMessage", "INSTALL_FAILED")
                      .attr("format")(self.attr("additional_packages"), self.attr("_detail")(result));
    // Tags the error with Stage.PACKAGE_INSTALL so callers can tell an install failure from a
    // failure in the user's own code.
    raise(g("SandboxExecutionError")(text, "stage"_a = g("Stage").attr("PACKAGE_INSTALL")));
}

// async def _setup_python_channels(self)
Coro setup_python_channels(Params<"self"> a) {
    const object &self = a["self"_p];
    // For a language without automatic install, this only logs a warning and returns, so
    // additional_packages are never installed for it.
    if (!truthy(g("supports_automatic_install")(self.attr("language")))) {
        g("logger").attr("warning")(self.attr("_non_python_skip_message")());
        co_return nb::none();
    }
    // Goes through the instance attribute, so a subclass that overrides
    // _install_additional_packages is the one used.
    co_await self.attr("_install_additional_packages")();
    co_return nb::none();
}

// async def _install_additional_packages(self)
Coro install_additional_packages(Params<"self"> a) {
    const object &self = a["self"_p];
    object packages = self.attr("additional_packages");
    // An empty list skips install, so no code is run in the sandbox.
    if (!truthy(packages)) co_return nb::none();
    object code = g("get_install_code")(self.attr("language"), packages);
    // Runs the install code through the subclass's own execute_code, with DEFAULT_INSTALL_TIMEOUT
    // instead of the caller's timeout.
    object result = co_await self.attr("execute_code")(code, "timeout"_a = g("DEFAULT_INSTALL_TIMEOUT"));
    self.attr("_raise_if_failed")(result);
    co_return nb::none();
}

// async def _upload_files(self, files, upload_dir=None)   (traced: file upload span)
Coro upload_files(Params<"self, files: 'list[Attachment]', upload_dir: str | None = None -> None"> a) {
    const object &self = a["self"_p], &files = a["files"_p], &upload_dir = a["upload_dir"_p];
    object backend = self.attr("_BACKEND");
    // _BACKEND defaults to an empty string on the class, which is falsy, so a subclass that does
    // not set it is reported by its class name.
    if (!truthy(backend)) backend = nb::handle((PyObject *) Py_TYPE(self.ptr())).attr("__name__");
    object file_count = nb::int_(nb::len(files));
    object sandbox_id = self.attr("sandbox_id");

    object total = nb::int_(0);
    // Adds up the byte length of every attachment's data. For example, files of 10 and 5 bytes
    // give 15. Files is walked twice, here and below, so it must be re-iterable, such as a list.
    for (nb::handle f : files) total = total + nb::int_(nb::len(object(f.attr("data"))));
    velk::backend::span_attrs(
        {{"BACKEND", backend}, {"FILE_COUNT", file_count}, {"TOTAL_BYTES", total}, {"SANDBOX_ID", sandbox_id}});

    nb::list entries;
    object build_upload_path = g("build_upload_path");
    for (nb::handle f : files) {
        // An explicit upload_dir is passed with the class's _DEFAULT_UPLOAD_DIR, and
        // build_upload_path decides the final path from the filename and these two.
        object path = build_upload_path(f.attr("filename"), upload_dir, self.attr("_DEFAULT_UPLOAD_DIR"));
        entries.append(nb::make_tuple(path, f.attr("data")));
    }

    // Only Python exceptions raised by _write_files are caught here. err stays empty when the
    // write succeeds.
    object err;
    try {
        co_await self.attr("_write_files")(entries);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    if (!err) {
        velk::backend::set_status("SUCCESS");
        co_return nb::none();
    }

    // Marks the span as failed before logging and raising, so the status is recorded even though
    // the method exits by exception.
    velk::backend::set_status("ERROR");
    // The message carries the file count, the backend name and the text of the caught exception.
    object text = message("UploadErrorMessage", "UPLOAD_FAILED").attr("format")(file_count, backend, nb::str(err));
    object stage = g("Stage").attr("EXECUTION");
    nb::dict extra;
    // The logged error_code is the EXECUTION stage, which is the same stage given to the raised
    // error.
    extra["error_code"] = stage;
    extra["backend"] = backend;
    extra["sandbox_id"] = sandbox_id;
    extra["file_count"] = file_count;
    // Logs the warning with the original exception attached and with the sandbox and batch details
    // as extra fields.
    g("logger").attr("warning")(text, "exc_info"_a = err, "extra"_a = extra);
    // Chains the caught exception as the cause, so the provider's failure stays visible under
    // SandboxExecutionError.
    raise_from(g("SandboxExecutionError")(text, "stage"_a = stage), err);
    co_return nb::none();
}

// async def _write_files(self, entries)   (provider hook)
Coro write_files(Params<"self, entries: list[tuple[str, bytes]] -> None"> a) {
    // Uses the concrete class name, so the message names the back end that left _write_files
    // unimplemented.
    object name = nb::handle((PyObject *) Py_TYPE(a["self"_p].ptr())).attr("__name__");
    raise(g("NotImplementedError")(message("UploadErrorMessage", "WRITE_FILES_NOT_IMPLEMENTED").attr("format")(name)));
    co_return nb::none();
}

// The abstract operations: each raises NotImplementedError.
Coro execute_code(Params<"self, code: str, timeout: float | None = None, files: 'list[Attachment] | None' = None, "
                         "upload_dir: str | None = None, on_stdout: 'Callable[[str], object] | None' = None, "
                         "on_stderr: 'Callable[[str], object] | None' = None, **kwargs: 'Any' -> ExecutionResult">) {
    // Reached only when a subclass calls up to the base method. The .abstract calls below mark it
    // as abstract.
    raise(g("NotImplementedError"));
    co_return nb::none();
}

Coro execute_command(Params<"self, cmd: str, *, env: dict[str, str] | None = None, "
                            "timeout: float | None = None -> ExecutionResult">) {
    raise(g("NotImplementedError"));
    co_return nb::none();
}

Coro set_timeout(Params<"self, seconds: int -> None">) {
    raise(g("NotImplementedError"));
    co_return nb::none();
}

} // namespace

VELK_MODULE(code_interpreter_sandbox,
            "Abstract interface of sandboxes that run code and shell commands.\n\n"
            "``CodeInterpreterSandbox`` extends ``BaseSandbox`` with what every code-running back\n"
            "end offers:\n\n"
            "- ``execute_code(code, timeout=None, files=None, ...)`` and\n"
            "  ``execute_command(cmd, env=None, timeout=None)`` run code or a shell command and\n"
            "  return an ``ExecutionResult``; ``set_timeout(seconds)`` renews the sandbox's\n"
            "  lifetime and ``sandbox_id`` names it at the provider (all four abstract).\n"
            "- ``language`` and ``additional_packages``: the packages are installed with pip once\n"
            "  the sandbox is ready (Python only; other languages are run as they are, with a\n"
            "  warning), and a failed install raises ``SandboxExecutionError``.\n"
            "- ``_upload_files`` uploads the attachments of an ``execute_code`` call in one traced\n"
            "  batch through the provider hook ``_write_files``, under ``_DEFAULT_UPLOAD_DIR``\n"
            "  unless an ``upload_dir`` is given.\n\n"
            "A back end derives from the class, implements the abstract operations and\n"
            "``_write_files``, and awaits ``_setup_python_channels()`` once its sandbox is up.\n") {
    // These imports become module globals, which the g() lookups in the functions above resolve at
    // call time.
    from_import("velk_tools.code_interpreter.code_sandbox.base_sandbox", {"BaseSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_INSTALL_TIMEOUT", "DEFAULT_UPLOAD_DIR", "Language", "PackageInstallErrorMessage",
                 "UploadErrorMessage"});
    from_import("velk_tools.code_interpreter.code_sandbox.models", {"ExecutionResult", "ExecutionStatus"});
    from_import("velk_tools.code_interpreter.code_sandbox.utils",
                {"build_upload_path", "get_install_code", "supports_automatic_install"});
    from_import("velk_tools.code_interpreter.errors", {"SandboxExecutionError", "Stage"});
    from_import("velk_tools.code_interpreter.observability",
                {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger"});
    // The logger is created at import and named after this module, and the functions above reach
    // it through g("logger").
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    ClassBuilder c("CodeInterpreterSandbox", g("BaseSandbox"));
    c.doc("Abstract interface of sandbox back ends that run code and shell commands.\n\n"
          "Adds to BaseSandbox the sandbox language and the extra packages installed once the\n"
          "sandbox is ready, the batched and traced attachment upload built on the provider\n"
          "hook `_write_files`, and the abstract operations `execute_code`, `execute_command`,\n"
          "`set_timeout` and `sandbox_id`.")
        .attr("_BACKEND", nb::str(""))
        .field("_DEFAULT_UPLOAD_DIR", g("str") | nb::none(), g("DEFAULT_UPLOAD_DIR"))
        .field("language", g("str"))  // instance state, set by __init__ (declared for type checkers)
        .field("additional_packages", g("list")[g("str")]);
    c.def("__init__",
          [](Params<"__class__; self, language: str = @Language.PYTHON, "
                    "additional_packages: list[str] | None = None, **kwargs: 'Any' -> None"> &a)
              -> object {
        const object &self = a["self"_p], &packages = a["additional_packages"_p];
        // Validates the package list before the base __init__ runs, so an invalid list fails
        // before any base state is set.
        velk::backend::check_package_list(packages);
        object init = super_of(a["__class__"_p], self).attr("__init__");
        // Passes the remaining keyword arguments on to the BaseSandbox constructor, through
        // super() bound to this class.
        call_kw(init, a["kwargs"_p]);
        self.attr("language") = a["language"_p];
        // None or an empty value becomes a new list, so each instance gets its own list and later
        // code can treat it as a list.
        self.attr("additional_packages") = truthy(packages) ? packages : object(nb::list());
        return nb::none();
    });
    c.def("_detail", result_detail, "The failure text of an execution result.")
        .def_async("_setup_python_channels", setup_python_channels,
                   "Install the additional packages, or warn when the language has no installer.")
        .def("_non_python_skip_message", non_python_skip_message,
             "The warning logged when the language has no automatic package installer.")
        .def_async("_install_additional_packages", install_additional_packages,
                   "Install `additional_packages` through `execute_code`.")
        .def("_raise_if_failed", raise_if_failed,
             "Raise SandboxExecutionError unless the install result succeeded.")
        .def_async("_upload_files", upload_files,
                   "Upload attachments in one batch through `_write_files`.")
        .decorate("_upload_files", g("traced")(g("SpanName").attr("UPLOAD")))
        .def_async("_write_files", write_files,
                   "Write (path, data) entries into the sandbox in one provider operation.")
        .def_async("execute_code", execute_code, "Run code in the sandbox and return its ExecutionResult.")
        .abstract("execute_code")
        .def_async("execute_command", execute_command,
                   "Run a shell command in the sandbox and return its ExecutionResult.")
        .abstract("execute_command")
        .def_async("set_timeout", set_timeout, "Renew or change the sandbox's lifetime.")
        .abstract("set_timeout")
        .property("sandbox_id",
                  [](Params<"self -> str | None"> &) -> object { raise(g("NotImplementedError")); },
                  "The provider's identifier of the sandbox, or None while it is not started.")
        .abstract("sandbox_id");
    c.build();
}
