// velk_tools.code_interpreter.code_template.e2b_template_builder: templates
// as E2B aliases, built with the E2B template SDK, and the system's shared
// default template.
#include "velk/rt.hpp"

#include "../code_sandbox/backend.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// Formats a two-placeholder template with `str.format`, so `{!r}` in `templ` shows the first
// argument as its repr.
object fmt(const char *templ, handle a, handle b) { return nb::str(templ).attr("format")(a, b); }

object status_member(const char *name) { return g("TemplateBuildStatus").attr(name); }

// A failed lookup or build step: one warning, no traceback, no extra keys.
void warn_failed(const char *what, handle template_id, handle err) {
    // For example, "E2B template build failed for" becomes "E2B template build failed for {!r}:
    // {}", which then reads "... for 'analytics': <message>".
    std::string templ = std::string(what) + " {!r}: {}";
    // Only `str(err)` is logged, which keeps the warning to a single line with the exception's
    // message.
    g("logger").attr("warning")(fmt(templ.c_str(), template_id, nb::str(err)));
}

// Runs `body`; an exception of the Exception family is returned, others pass.
template <typename F>
object catching(F &&body, object *result) {
    // On success the returned object is left empty, so callers test `if (!err)` to pick between
    // `*result` and the error. A C++ exception other than `nb::python_error` is not caught here.
    try {
        *result = body();
        return object();
    } catch (nb::python_error &e) {
        except_exception();
        return exc_of(e);
    }
}

// The key is handed to `register_secret` before it is stored, so the redacting logger can hide it
// in any later log line, including the failure warnings.
object init(Params<"self, *, api_key: str | None = None, domain: str | None = None -> None"> &a) {
    const object &self = a["self"_p];
    g("register_secret")(a["api_key"_p]);
    self.attr("_api_key") = a["api_key"_p];
    self.attr("_domain") = a["domain"_p];
    return nb::none();
}

// A None setting is left out rather than passed as None, so the SDK applies its own default for
// it. For example, api_key "k" with domain None gives {"api_key": "k"}.
object api_opts(Params<"self"> &a) {
    const object &self = a["self"_p];
    nb::dict opts;
    object key = self.attr("_api_key");
    if (!key.is_none()) opts["api_key"] = key;
    object domain = self.attr("_domain");
    if (!domain.is_none()) opts["domain"] = domain;
    return opts;
}

// The options are reached through `self._api_opts`, so a subclass override is honoured. The result
// is a new dict on each call, which callers may extend without touching the source.
nb::dict opts_of(const object &self) {
    object opts = self.attr("_api_opts")();
    // A subclass may hand back any mapping: copy it into a dict.
    return nb::borrow<nb::dict>(g("dict")(opts));
}

// Any truthy SDK answer is normalised to a bool. A lookup that raises logs one warning and counts
// as "does not exist".
object alias_exists(Params<"self, template_id: str"> &a) {
    const object &self = a["self"_p], &template_id = a["template_id"_p];
    object answer;
    object err = catching([&] {
        object r = call_kw(g("Template").attr("exists"), nb::make_tuple(template_id), opts_of(self));
        return object(nb::bool_(truthy(r)));
    }, &answer);
    if (!err) return answer;
    warn_failed("E2B template exists check failed for", template_id, err);
    return nb::bool_(false);
}

// There are two service calls. The tag lookup is made only once `_alias_exists` (possibly
// overridden) says yes. An alias that exists but has an empty tag list is not usable.
object is_usable(Params<"self, template_id: str -> bool"> &a) {
    const object &self = a["self"_p], &template_id = a["template_id"_p];
    if (!truthy(self.attr("_alias_exists")(template_id))) return nb::bool_(false);
    object answer;
    object err = catching([&] {
        object r = call_kw(g("Template").attr("get_tags"), nb::make_tuple(template_id), opts_of(self));
        return object(nb::bool_(truthy(r)));
    }, &answer);
    if (!err) return answer;
    warn_failed("E2B template tag check failed for", template_id, err);
    return nb::bool_(false);
}

// Whether a Dockerfile value names a file, decided as the SDK decides it.
bool names_file(handle value) {
    // If the path check itself raises, the value is treated as inline Dockerfile content, so its
    // text is not logged.
    try {
        return truthy(g("os").attr("path").attr("isfile")(value));
    } catch (nb::python_error &e) {
        except_exception();
        return false;
    }
}

// The package specifiers quoted for a POSIX shell and joined by spaces.
object quoted_packages(handle packages) {
    // For example, ["pandas", "numpy>=2"] becomes "pandas 'numpy>=2'", because `shlex.quote` wraps
    // any entry that contains shell-special characters.
    nb::list quoted;
    object quote = g("shlex").attr("quote");
    for (handle entry : packages) {
        // An entry starting with "-" would reach pip as an option (another
        // index, a requirements file, ...) and change what the build installs.
        if (PyUnicode_Check(entry.ptr()) && PyUnicode_GET_LENGTH(entry.ptr()) > 0 &&
            PyUnicode_READ_CHAR(entry.ptr(), 0) == '-') {
            raise(g("ValueError")(nb::str("package entry {!r} starts with '-' and would be passed to pip "
                                          "as an option; only requirements are accepted")
                                      .attr("format")(entry)));
        }
        // Each entry is quoted on its own, so a specifier containing spaces or `;` stays a single
        // pip argument and cannot end the shell command.
        quoted.append(quote(entry));
    }
    return nb::str(" ").attr("join")(quoted);
}

// The source is chosen by precedence: a non-empty image, then a Dockerfile, then a base template.
// A ValueError is raised when none is set. Errors propagate to `build`, which turns them into a
// failed result.
object create_template(Params<"self, spec: TemplateSpec"> &a) {
    const object &self = a["self"_p], &spec = a["spec"_p];
    object logger = g("logger");
    object definition;
    bool from_image = false;

    object image = spec.attr("image");
    if (truthy(image)) {
        logger.attr("info")(nb::str("Creating E2B template from image registry: ") + nb::str(image));
        definition = self.attr("_from_registry")(image, spec.attr("registry_auth"));
        from_image = true;
    } else {
        object dockerfile = spec.attr("dockerfile");
        if (truthy(dockerfile)) {
            // Dockerfile content carries build secrets often enough: only its
            // size is logged. A path is logged as it is.
            object shown = names_file(dockerfile)
                               ? object(nb::str(dockerfile))
                               : object(nb::str("inline content ({} characters)")
                                            .attr("format")(nb::len(dockerfile)));
            logger.attr("info")(nb::str("Creating E2B template from Dockerfile: ") + shown);
            definition = g("Template")().attr("from_dockerfile")(dockerfile);
        } else {
            object base = spec.attr("base_template");
            if (!truthy(base))
                raise(g("ValueError")("E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"));
            logger.attr("info")(nb::str("Creating E2B template from base: ") + nb::str(base));
            definition = g("Template")().attr("from_template")(base);
        }
    }

    // The install step is chained after the source, so it runs inside the chosen image.
    object packages = spec.attr("packages");
    if (truthy(packages)) {
        object joined = quoted_packages(packages);
        logger.attr("info")(nb::str("Baking packages into template: ") + nb::str(joined));
        // The output is `pip install -q` followed by the quoted specifiers; `-q` keeps pip's build
        // log short.
        definition = definition.attr("run_cmd")(nb::str("pip install -q ") + nb::str(joined));
    }

    object start_cmd = spec.attr("start_cmd");
    // An image source always receives a start command, falling back to the default
    // code-interpreter script. Dockerfile and base-template sources get one only when `start_cmd`
    // is given.
    if (truthy(start_cmd) || from_image) {
        object start = truthy(start_cmd) ? start_cmd : g("_DEFAULT_CI_START_CMD");
        object ready_cmd = spec.attr("ready_cmd");
        // Without an explicit readiness check, the template waits for port 49999 to accept
        // connections.
        object ready = truthy(ready_cmd) ? ready_cmd : g("wait_for_port")(g("_DEFAULT_CI_PORT"));
        logger.attr("info")(nb::str("Setting E2B start command: ") + nb::str(start));
        definition = definition.attr("set_start_cmd")(start, ready);
    }
    return definition;
}

// The parsed service-account JSON. The SDK reads a string as a file path (and
// repeats the string in its error), so it is handed the mapping instead. The
// failure text never shows the value.
object service_account_mapping(handle auth) {
    // Only decode-style failures (ValueError, which includes JSON decode errors, RecursionError
    // and TypeError) are turned into the generic message below; any other exception is rethrown
    // unchanged.
    object content = auth.attr("resolved_service_account_json")();
    object parsed;
    try {
        parsed = g("json").attr("loads")(content);
    } catch (nb::python_error &e) {
        if (!matches(e.value(), PyExc_ValueError) && !matches(e.value(), PyExc_RecursionError) &&
            !matches(e.value(), PyExc_TypeError))
            throw;
        // An empty object marks the failed parse, so the single check below covers both bad JSON
        // and valid JSON that is not an object, such as "[1]".
        parsed = object();
    }
    // The ValueError text never includes the content, so credential material stays out of the
    // error.
    if (!parsed.is_valid() || !PyDict_Check(parsed.ptr()))
        raise(g("ValueError")("GCP service account JSON is not a valid JSON object"));
    return parsed;
}


object from_registry(Params<"self, image: str, auth: RegistryAuth | None"> &a) {
    const object &image = a["image"_p], &auth = a["auth"_p];
    // With no credentials, the image is pulled as a public one.
    if (auth.is_none()) return g("Template")().attr("from_image")(image);
    // Secrets are revealed only at the point where they are passed to the SDK call.
    if (isinstance_of(auth, g("BasicAuth")))
        return g("Template")().attr("from_image")(image, "username"_a = auth.attr("username"),
                                                  "password"_a = auth.attr("reveal_password")());
    if (isinstance_of(auth, g("AwsAuth")))
        return g("Template")().attr("from_aws_registry")(image, "access_key_id"_a = auth.attr("access_key_id"),
                                                         "secret_access_key"_a = auth.attr("reveal_secret_key")(),
                                                         "region"_a = auth.attr("region"));
    if (isinstance_of(auth, g("GcpAuth"))) {
        object mapping = service_account_mapping(auth);
        return g("Template")().attr("from_gcp_registry")(image, "service_account_json"_a = mapping);
    }
    // Any other auth type is rejected by its class name alone, so none of its field values appear
    // in the error.
    object type_name = nb::handle((PyObject *) Py_TYPE(auth.ptr())).attr("__name__");
    raise(g("ValueError")(nb::str("Unsupported registry auth: ") + nb::str(type_name)));
}

// `template_ref` stays None on failure, so callers that expect a reference must check the status
// first.
object failed(Params<"self, detail: str"> &a) {
    return g("TemplateBuildResult")("status"_a = status_member("FAILED"), "template_ref"_a = nb::none(),
                                    "detail"_a = a["detail"_p]);
}

// build (traced: template-build span)
object build(Params<"self, spec: TemplateSpec -> TemplateBuildResult"> &a) {
    // The template id is attached to the current trace span before any step that can fail, so
    // failed builds are traced with their alias as well.
    const object &self = a["self"_p], &spec = a["spec"_p];
    object template_id = spec.attr("template_id");
    backend::span_attrs({{"TEMPLATE_ID", template_id}});

    object definition;
    // Creation goes through `self._create_template`, so a subclass can replace how the definition
    // is made. A failure becomes a detail of the form "template creation failed: <message>".
    object err = catching([&] { return self.attr("_create_template")(spec); }, &definition);
    if (err) {
        warn_failed("E2B template creation failed for", template_id, err);
        return self.attr("_failed")(nb::str("template creation failed: ") + nb::str(err));
    }

    object ignored;
    // The SDK's return value is discarded; success is judged only by the absence of an exception.
    err = catching([&] {
        nb::dict kw;
        kw["alias"] = spec.attr("template_id");
        object cpu = spec.attr("cpu_count");
        // Only None selects the default; any other value, including 0, is passed through as given.
        kw["cpu_count"] = cpu.is_none() ? g("DEFAULT_SANDBOX_CPU_COUNT") : cpu;
        object memory = spec.attr("memory_mb");
        kw["memory_mb"] = memory.is_none() ? g("DEFAULT_SANDBOX_MEMORY_MB") : memory;
        kw["on_build_logs"] = g("default_build_logger")();
        nb::dict opts = opts_of(self);
        // The API options are merged last, so a key returned by `_api_opts` replaces an earlier
        // entry of the same name.
        for (auto item : opts) kw[item.first] = item.second;
        return call_kw(g("Template").attr("build"), nb::make_tuple(definition), kw);
    }, &ignored);
    if (err) {
        warn_failed("E2B template build failed for", template_id, err);
        return self.attr("_failed")(nb::str("build failed: ") + nb::str(err));
    }

    g("logger").attr("info")(nb::str("E2B template built: ") + nb::str(template_id));
    // `_make_ref` turns the alias into the returned `template_ref`.
    return g("TemplateBuildResult")("status"_a = status_member("SUCCESS"),
                                    "template_ref"_a = self.attr("_make_ref")(template_id));
}

object ensure_default(Params<"self -> str | None"> &a) {
    const object &self = a["self"_p];
    object alias = g("E2BConfig").attr("DEFAULT_TEMPLATE_ALIAS");
    object spec = g("TemplateSpec")("template_id"_a = alias, "image"_a = g("DEFAULT_SANDBOX_IMAGE"));
    // `ensure` may skip the build, so both SUCCESS and SKIPPED count as usable below.
    object result = self.attr("ensure")(spec);
    object status = result.attr("status");
    // The identity test handles the usual enum members. The tuple fallback also accepts a status
    // that only compares equal to one of them.
    bool ok = status.is(status_member("SUCCESS")) || status.is(status_member("SKIPPED"));
    // The membership test of a pair compares by identity first, then by ==.
    if (!ok) ok = truthy(nb::make_tuple(status_member("SUCCESS"), status_member("SKIPPED")).attr("__contains__")(status));
    object ref = result.attr("template_ref");
    // A usable status without a reference still falls through to the warning, because there is no
    // alias to return.
    if (ok && truthy(ref)) return ref.attr("value");
    // The warning includes the status value and the detail, and None tells the caller to use E2B's
    // own default template.
    object msg = nb::str("Could not ensure default E2B template {!r} ({}: {}); falling back to E2B's default template")
                     .attr("format")(alias, status.attr("value"), result.attr("detail"));
    g("logger").attr("warning")(msg);
    return nb::none();
}

} // namespace

VELK_MODULE(e2b_template_builder,
            "Templates of the E2B service, built with the E2B template SDK, and the system's shared\n"
            "default template.\n\n"
            "On E2B a template is a server-side alias. `E2BTemplateBuilder(api_key=..., domain=...)`\n"
            "describes a `TemplateSpec` with the SDK (the image, with its registry credentials, or the\n"
            "deprecated Dockerfile or base template; a `pip install` step for `packages`; the start\n"
            "command and its readiness check) and runs one blocking SDK build under the alias\n"
            "`spec.template_id`. Failures come back as failed `TemplateBuildResult`s, never raised.\n"
            "`is_usable` asks the service whether the alias exists with at least one tag;\n"
            "`ensure_default()` ensures the system's shared default template and returns its alias\n"
            "(None to fall back to E2B's own default). Every call is synchronous: from a coroutine,\n"
            "run it with ``asyncio.to_thread``.\n\n"
            "    builder = E2BTemplateBuilder(api_key=key)\n"
            "    result = builder.ensure(TemplateSpec(template_id='analytics', image='python:3.13',\n"
            "                                         packages=['pandas']))\n\n"
            "Needs the optional 'e2b' package: pip install 'velk-tools[e2b]'.") {
    import("json");
    import("os");
    import("shlex");
    // `Any` is imported only as a module global.
    from_import("typing", {"Any"});
    // All SDK names are imported as a group. If `e2b` is missing, the install hint is the message
    // the caller sees.
    optional_imports({"e2b"},
                     "The 'e2b' package is required for E2BTemplateBuilder. "
                     "Install it with: pip install 'velk-tools[e2b]'",
                     [] {
                         from_import("e2b", {"Template", "default_build_logger", "wait_for_port"});
                         from_import("e2b.template.main", {"TemplateBuilder"});
                     });
    from_import("velk_tools.code_interpreter.code_sandbox.constants",
                {"DEFAULT_SANDBOX_CPU_COUNT", "DEFAULT_SANDBOX_IMAGE", "DEFAULT_SANDBOX_MEMORY_MB", "E2BConfig"});
    from_import("velk_tools.code_interpreter.code_template.models",
                {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
                 "TemplateBuildStatus", "TemplateSpec"});
    from_import("velk_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    from_import("velk_tools.code_interpreter.observability",
                {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger", "register_secret"});
    // All logging in this module goes through a redacting logger named after the module, which is
    // what makes `register_secret` effective.
    set_global("logger", g("get_redacting_logger")(g("__name__")));
    // The start command and port used for image-based templates that set no `start_cmd` or
    // `ready_cmd`.
    set_global("_DEFAULT_CI_START_CMD", nb::str("sudo /root/.jupyter/start-up.sh"));
    set_global("_DEFAULT_CI_PORT", nb::int_(49999));

    // The span attribute key is the `SpanAttr.BACKEND` member itself, and its value marks the span
    // as belonging to the E2B backend.
    nb::dict span_attrs;
    span_attrs[g("SpanAttr").attr("BACKEND")] = "e2b";
    // Builds the tracing decorator once, at module load; it wraps `build` when the class is
    // assembled below.
    object traced_build = call_kw(g("traced"), nb::make_tuple(g("SpanName").attr("TEMPLATE_BUILD")), span_attrs);

    // Members such as `ensure` and `_make_ref` are not defined here, so they come from
    // `BaseTemplateBuilder`.
    ClassBuilder c("E2BTemplateBuilder", g("BaseTemplateBuilder"));
    c.doc("Template builder of the E2B service: a template is a server-side alias.\n\n"
          "`build` describes the template with the E2B template SDK (a source, an optional pip\n"
          "install step, a start command with its readiness check) and runs one blocking SDK\n"
          "build; `ensure_default` ensures the system's shared default template. All operations\n"
          "are synchronous.")
        .def("__init__", init)
        .property("provider", [](Params<"self -> SandboxProvider"> &) -> object { return g("SandboxProvider").attr("E2B"); },
                  "SandboxProvider.E2B.")
        .property("supports_build", [](Params<"self -> bool"> &) -> object { return nb::bool_(true); },
                  "Always true, as E2B builds reusable aliases.")
        .def("is_usable", is_usable,
             "Whether the alias exists and has at least one tag; false when the service cannot be asked.")
        .def("_alias_exists", alias_exists,
             "Whether the alias exists at the service; false on any failure of the lookup.")
        .def("build", build,
             "Build or rebuild the alias `spec.template_id`; failures come back as failed results.")
        .decorate("build", traced_build)
        .def("_create_template", create_template,
             "The configured template definition, ready to build.")
        .def("_from_registry", from_registry,
             "The template definition started from the image with the source that fits the credentials.")
        .def("_api_opts", api_opts, "Keyword options passed to every SDK call that reaches the service.")
        .def("_failed", failed, "A failed build result with the given detail.")
        .def("ensure_default", ensure_default,
             "Ensure the system's shared default template; return its alias, or None to fall back to\n"
             "E2B's own default template.");
    // The class exists in the module only after this call, with `build` already wrapped by the
    // tracing decorator.
    c.build();
}
