// velk_tools.code_interpreter.code_sandbox.constants: the fixed values of the
// sandbox layer (time limits, default image and sizes, message templates and
// per-provider configuration defaults).
#include "velk/rt.hpp"

using namespace velk;

namespace {

using Members = std::initializer_list<std::pair<const char *, const char *>>;

// A plain class (no base, never instantiated) whose members are strings.
object string_class(const char *name, const char *doc, Members members) {
    // Each pair becomes a class attribute holding a Python str, so consumers read values such as
    // UploadErrorMessage.PARTIAL_WRITE and fill any {} placeholders themselves with str.format.
    // The callers in this module ignore the object that build() returns.
    ClassBuilder c(name);
    c.doc(doc);
    // Attributes are added in the order the initializer list gives them, and every value is
    // wrapped as a str when the module loads.
    for (auto &m : members) c.attr(m.first, nb::str(m.second));
    return c.build();
}

// Each call builds a new Python list of str. The config classes below use it for command-line
// argument vectors, such as an entrypoint given as program followed by its arguments.
nb::list text_list(std::initializer_list<const char *> items) {
    nb::list l;
    for (auto s : items) l.append(nb::str(s));
    return l;
}

} // namespace

// The bindings run top to bottom, and later bindings read earlier globals through g(). The derived
// sizes and OpenSandboxConfig.DEFAULT_IMAGE therefore depend on the base values being set first.
VELK_MODULE(constants,
            "Shared constants, limits and message templates of the code sandboxes.\n\n"
            "- Time limits, in seconds: ``DEFAULT_EXECUTION_TIMEOUT`` (one execution),\n"
            "  ``DEFAULT_INSTALL_TIMEOUT`` (installing ``additional_packages``),\n"
            "  ``DEFAULT_SANDBOX_TIMEOUT`` (a sandbox's lifetime), ``DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS``\n"
            "  (teardown) and ``DEFAULT_DOWNLOAD_TIMEOUT``.\n"
            "- The default sandbox image and its size: ``DEFAULT_SANDBOX_IMAGE``,\n"
            "  ``DEFAULT_SANDBOX_CPU_CORES``, ``DEFAULT_SANDBOX_MEMORY_MB`` and the values derived\n"
            "  from them (``DEFAULT_SANDBOX_RESOURCE_REQUESTS``, ``DEFAULT_SANDBOX_CPU_COUNT``);\n"
            "  ``DEFAULT_UPLOAD_DIR`` is where attachments land.\n"
            "- ``Language``: the languages the sandboxes run.\n"
            "- Message templates (``str.format`` patterns) of package installation, attachment\n"
            "  upload and each back end: ``PackageInstallErrorMessage``, ``UploadErrorMessage``,\n"
            "  ``OpenSandboxErrorMessage``, ``OpenSandboxLiteErrorMessage``,\n"
            "  ``BedrockAgentCoreSandboxErrorMessage``.\n"
            "- Per-provider configuration defaults and names: ``E2BConfig``, ``OpenSandboxConfig``,\n"
            "  ``OpenSandboxLiteConfig``, ``BedrockClientConfig`` and the Bedrock AgentCore\n"
            "  operation, field and content-type names.\n") {
    import("math");
    import("enum");

    // This is the default directory for attachment uploads. E2BSandbox copies it into its
    // _DEFAULT_UPLOAD_DIR class attribute.
    set_global("DEFAULT_UPLOAD_DIR", nb::str("/files"));
    // All the *_TIMEOUT values are integers in seconds. The module docstring lists what each one
    // bounds.
    set_global("DEFAULT_EXECUTION_TIMEOUT", nb::int_(30));
    set_global("DEFAULT_INSTALL_TIMEOUT", nb::int_(300));
    set_global("DEFAULT_SANDBOX_TIMEOUT", nb::int_(600));
    set_global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", nb::int_(10));
    set_global("DEFAULT_DOWNLOAD_TIMEOUT", nb::int_(30));
    // The two placeholders take the file path and the effective time limit, in that order.
    // E2BSandbox.download_file formats it that way when it logs a download time-out.
    set_global("DOWNLOAD_TIMEOUT_MESSAGE", nb::str("Download of {} exceeded timeout of {} seconds"));
    set_global("DEFAULT_SANDBOX_IMAGE", nb::str("ghcr.io/velk-tools/qxsandbox-base:1.0.0"));
    // This is a fractional number of CPU cores, stored as a float. Both derived values below start
    // from it.
    set_global("DEFAULT_SANDBOX_CPU_CORES", nb::float_(0.2));
    set_global("DEFAULT_SANDBOX_MEMORY_MB", nb::int_(1024));

    // Derived sizes, computed once from the values bound above.
    {
        // These lookups read the globals bound just above. Moving this block before them would
        // fail the lookup.
        object cores = g("DEFAULT_SANDBOX_CPU_CORES");
        object memory = g("DEFAULT_SANDBOX_MEMORY_MB");
        nb::dict requests;
        // The CPU request is written in millicores: 0.2 * 1000 gives 200.0, round with one
        // argument gives the int 200, and "{}m" turns it into "200m". Memory gives "1024Mi" in the
        // same way.
        requests["cpu"] = nb::str("{}m").attr("format")(g("round")(cores * nb::int_(1000)));
        requests["memory"] = nb::str("{}Mi").attr("format")(memory);
        set_global("DEFAULT_SANDBOX_RESOURCE_REQUESTS", requests);
        // The whole CPU count is ceil(cores), kept at least 1 by max. With 0.2 cores, ceil gives 1
        // and max(1, 1) gives 1; with 0 cores, ceil gives 0 and max lifts it to 1.
        set_global("DEFAULT_SANDBOX_CPU_COUNT", g("max")(nb::int_(1), g("math").attr("ceil")(cores)));
    }

    // Members of a StrEnum are str instances, so Language.PYTHON compares equal to "python" and
    // can be passed wherever a plain language string is expected.
    make_enum("Language", g("enum").attr("StrEnum"), {{"PYTHON", nb::str("python")}},
              "Programming languages supported by the code sandbox.");

    // Every message here is a str.format template. In NON_PYTHON_SKIPPED the middle placeholder
    // sits directly before "The sandbox" with no space. PACKAGES_DROPPED ends in a space, so its
    // formatted text can fill that slot, and an empty string leaves the sentence intact.
    string_class(
        "PackageInstallErrorMessage", "Messages of installing `additional_packages` into a running sandbox.",
        {
            {"UNSUPPORTED_LANGUAGE",
             "`additional_packages` cannot install packages for language '{}': automatic installs cover "
             "Python (pip) only. The sandbox still executes '{}' normally \u2014 install packages yourself "
             "via `execute_command(...)`."},
            {"INSTALL_FAILED", "Failed to install additional packages {}: {}"},
            {"NON_PYTHON_SKIPPED",
             "Skipping automatic Python setup for language '{}': `additional_packages` installs cover "
             "Python (pip) only. {}The sandbox still executes '{}' normally \u2014 install packages "
             "yourself via `execute_command(...)`."},
            {"PACKAGES_DROPPED", "{} was NOT installed. "},
            {"PIP_UNAVAILABLE",
             "pip is not available in the sandbox interpreter '{}'. Automatic installs of "
             "`additional_packages` require pip \u2014 use a sandbox image that ships pip, or install "
             "packages yourself via `execute_command(...)`."},
        });

    // UPLOAD_FAILED takes a file count, a back-end name and an error. PARTIAL_WRITE takes
    // confirmed then requested counts; for example, _write_files formats it with (2, 3) when one
    // of three files is missing.
    string_class("UploadErrorMessage", "Messages of uploading attachments before code execution.",
                 {
                     {"UPLOAD_FAILED", "Failed to upload {} file(s) to sandbox backend '{}': {}"},
                     {"WRITE_FILES_NOT_IMPLEMENTED", "{} does not implement _write_files"},
                     {"PARTIAL_WRITE", "Provider confirmed only {} of {} file(s) were written"},
                 });

    // This is the template alias used by the E2B back end when it needs its default template.
    string_class("E2BConfig", "E2B configuration defaults.", {{"DEFAULT_TEMPLATE_ALIAS", "qxsandbox-base"}});

    // These are fixed names for the AWS client and session. Session names start with
    // SESSION_NAME_PREFIX.
    string_class("BedrockClientConfig", "AWS Bedrock AgentCore client configuration.",
                 {
                     {"AWS_SERVICE_NAME", "bedrock-agentcore"},
                     {"CODE_INTERPRETER_ID", "aws.codeinterpreter.v1"},
                     {"DEFAULT_REGION", "us-east-1"},
                     {"SESSION_NAME_PREFIX", "bedrock-sandbox-"},
                 });

    // These are the operation names sent to the Bedrock AgentCore code interpreter, in its
    // camelCase spelling.
    string_class("BedrockAgentCoreSandboxOperation", "Bedrock AgentCore code-interpreter operation names.",
                 {
                     {"EXECUTE_CODE", "executeCode"},
                     {"WRITE_FILES", "writeFiles"},
                     {"READ_FILES", "readFiles"},
                 });

    // These are the dictionary keys used to build requests and to read responses. Several of them
    // (TEXT, RESOURCE, BLOB) share their string values with the content-type enum below.
    string_class("BedrockAgentCoreSandboxField", "Keys of Bedrock AgentCore code-interpreter requests and responses.",
                 {
                     {"STREAM", "stream"},
                     {"RESULT", "result"},
                     {"SESSION_ID", "sessionId"},
                     {"IS_ERROR", "isError"},
                     {"CONTENT", "content"},
                     {"TYPE", "type"},
                     {"TEXT", "text"},
                     {"DATA", "data"},
                     {"BLOB", "blob"},
                     {"RESOURCE", "resource"},
                     {"PATHS", "paths"},
                     {"PATH", "path"},
                     {"LANGUAGE", "language"},
                     {"CODE", "code"},
                     {"STRUCTURED_CONTENT", "structuredContent"},
                     {"STDOUT", "stdout"},
                     {"STDERR", "stderr"},
                 });

    // This is a StrEnum, so a response item's type string can be compared directly with members
    // such as BedrockAgentCoreSandboxContentType.TEXT.
    make_enum("BedrockAgentCoreSandboxContentType", g("enum").attr("StrEnum"),
              {
                  {"TEXT", nb::str("text")},
                  {"IMAGE", nb::str("image")},
                  {"RESOURCE", nb::str("resource")},
                  {"BLOB", nb::str("blob")},
              },
              "Content-item types of Bedrock AgentCore responses.");

    {
        // DEFAULT_IMAGE reads DEFAULT_SANDBOX_IMAGE once, while the class is built. Rebinding the
        // global afterwards does not change this attribute.
        ClassBuilder c("OpenSandboxConfig");
        c.doc("OpenSandbox configuration defaults.")
            .attr("DEFAULT_IMAGE", g("DEFAULT_SANDBOX_IMAGE"))
            .attr("DEFAULT_DOMAIN", nb::str("localhost:8080"))
            .attr("DEFAULT_PROTOCOL", nb::str("http"))
            .attr("DEFAULT_READY_TIMEOUT", nb::int_(60))
            .attr("UPLOAD_DIR", nb::str("/tmp/files"))
            .attr("DEFAULT_CI_ENTRYPOINT", text_list({"bash", "/opt/opensandbox/code-interpreter.sh"}))
            .staticmethod(
                "pool_extension",
                [](Params<"pool_ref: str -> dict[str, str]"> &a) -> object {
                    // The result maps the fixed key "poolRef" to the caller's value:
                    // pool_extension("gpu") returns {"poolRef": "gpu"}. A new dict is made on
                    // every call.
                    nb::dict d;
                    d["poolRef"] = a["pool_ref"_p];
                    return d;
                },
                "Extensions that pin a new sandbox to the pool `pool_ref`.");
        // The built class is not kept in a local; only build() makes it.
        c.build();
    }

    // SANDBOX_NOT_INITIALIZED has no placeholder. EXECD_NOT_REACHABLE takes the image name.
    string_class(
        "OpenSandboxErrorMessage", "Messages of the OpenSandbox back end.",
        {
            {"SANDBOX_NOT_INITIALIZED", "Sandbox is not initialized"},
            {"SANDBOX_START_FAILED", "Failed to start OpenSandbox: {}"},
            {"SANDBOX_TERMINATE_FAILED", "Failed to terminate OpenSandbox: {}"},
            {"EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"},
            {"EXECD_NOT_REACHABLE",
             "Image '{}' does not appear to have the OpenSandbox execd daemon, or ships one too old to serve "
             "the filesystem API. Use an image that includes an up-to-date opensandbox runtime (e.g. "
             "opensandbox/code-interpreter:v1.0.2)."},
        });

    // "tail -f /dev/null" never exits, so a container started with NOOP_ENTRYPOINT stays alive
    // with no work of its own. The two GRACE values are integer seconds.
    ClassBuilder("OpenSandboxLiteConfig")
        .doc("OpenSandbox Lite configuration.")
        .attr("NOOP_ENTRYPOINT", text_list({"tail", "-f", "/dev/null"}))
        .attr("RUNTIME_PREFIX", nb::str("/tmp/.qx_lite"))
        .attr("INTERRUPT_GRACE_SECONDS", nb::int_(5))
        .attr("STREAM_GRACE_SECONDS", nb::int_(5))
        .build();

    // STATE_LOST_AFTER_TIMEOUT starts with a space so it can be appended to another message.
    // SESSION_BUSY, INTERPRETER_DIED, OUTPUT_CUT and PROGRAMS_RESTORED have no placeholders.
    string_class(
        "OpenSandboxLiteErrorMessage", "Messages of the OpenSandbox Lite back end.",
        {
            {"UNSUPPORTED_LANGUAGE", "OpenSandboxLite only supports Python, got: {}"},
            {"SESSION_BUSY", "RUNTIME_ERROR: error running codes session is busy"},
            {"INTERPRETER_DIED",
             "The Python interpreter exited while running this code. It was restarted, so variables and "
             "imports from earlier calls are gone."},
            {"INTERPRETER_START_FAILED", "The Python interpreter failed to start: {}"},
            {"INTERPRETER_FAILED", "The Python interpreter failed while running this code: {}"},
            {"INTERPRETER_REPLACED",
             "The Python interpreter could not take this code, so it did not run; the interpreter was restarted, "
             "so variables and imports from earlier calls are gone. Interpreter log: {}"},
            {"OUTPUT_CUT",
             "The output of this code is incomplete: the Python interpreter lost part of it and is restarted "
             "for the next call, so variables and imports from earlier calls will be gone."},
            {"PROGRAMS_RESTORED",
             "The Python interpreter's programs had been deleted; they were written again and the interpreter "
             "was restarted, so variables and imports from earlier calls are gone."},
            {"RELAY_FAILED", "OpenSandboxLite could not run the code (exit code {}): {}"},
            {"STATE_LOST_AFTER_TIMEOUT",
             " The code did not stop when interrupted, so the interpreter was restarted; variables and "
             "imports from earlier calls are gone."},
        });

    // UNSUPPORTED_LANGUAGE and EXECUTION_TIMEOUT each take one value: the rejected language and
    // the limit in seconds.
    string_class("BedrockAgentCoreSandboxErrorMessage", "Messages of the Bedrock AgentCore back end.",
                 {
                     {"EXECUTION_FAILED", "Execution failed"},
                     {"UNSUPPORTED_LANGUAGE", "Bedrock AgentCore only supports Python, got: {}"},
                     {"SESSION_START_FAILED", "Failed to start Bedrock session: {}"},
                     {"SESSION_NOT_STARTED", "Sandbox is not started"},
                     {"SESSION_STOP_FAILED", "Error stopping session: {}"},
                     {"EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"},
                 });
}
