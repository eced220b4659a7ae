// velk_tools.code_interpreter.code_template.opensandbox_template_builder:
// templates as named OpenSandbox snapshots.  A build starts a disposable
// sandbox from the base image, installs the packages, snapshots it under the
// template id, waits until the snapshot is Ready and replaces the older
// snapshots of that name.
#include "velk/rt.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace velk;
using namespace nb::literals;

namespace {

object fmt(const char *templ, std::initializer_list<handle> values) {
    nb::list args;
    for (handle v : values) args.append(v);
    object format = nb::str(templ).attr("format");
    PyObject *r = PyObject_Call(format.ptr(), nb::tuple(args).ptr(), nullptr);
    if (!r) throw_error();
    return nb::steal(r);
}

// traced(name, **{SpanAttr.BACKEND: "opensandbox"})
object build_span() {
    nb::dict attrs;
    attrs[g("SpanAttr").attr("BACKEND")] = nb::str("opensandbox");
    PyObject *r = PyObject_Call(g("traced").ptr(), nb::make_tuple(g("SpanName").attr("TEMPLATE_BUILD")).ptr(),
                                attrs.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

void log(const char *level, handle text) { g("logger").attr(level)(text); }

bool is_exc(const nb::python_error &e) { return is_exception(e.value()); }

// Close a manager made for one operation; a failing close changes nothing.
void close_quietly(handle manager) {
    if (!manager.is_valid() || manager.is_none()) return;
    try {
        manager.attr("close")();
    } catch (nb::python_error &e) {
        except_exception();
    }
}

bool isinst(handle obj, handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r == 1;
}

// A `TemplateSpec` field read without the deprecation warning that pydantic
// raises for the deprecated fields on every read, set or not.
object spec_field(handle spec, const char *name) {
    PyObject *d = PyObject_GenericGetDict(spec.ptr(), nullptr);
    if (d) {
        PyObject *v = nullptr;
        int found = PyDict_GetItemStringRef(d, name, &v);
        Py_DECREF(d);
        if (found < 0) throw_error();
        if (found == 1) return nb::steal(v);
    } else {
        PyErr_Clear();
    }
    return spec.attr(name);
}

bool nonempty_str(handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

// The packages quoted for a POSIX shell and joined by spaces.  An entry
// starting with "-" would reach pip as an option (another index, a
// requirements file, ...) and change what the build installs.
object quoted_packages(handle packages) {
    nb::list quoted;
    object quote = g("shlex").attr("quote");
    for (handle entry : packages) {
        if (nonempty_str(entry) && PyUnicode_READ_CHAR(entry.ptr(), 0) == '-')
            raise(g("ValueError")(nb::str("package entry {!r} starts with '-' and would be passed to pip "
                                          "as an option; only requirements are accepted")
                                      .attr("format")(entry)));
        quoted.append(quote(entry));
    }
    return nb::str(" ").attr("join")(quoted);
}

// Replace every revealed credential value in `text` by the mask, longest
// first.  Registry tokens change on every build, so they are scrubbed here
// rather than registered for masking.
object scrub(handle text, const nb::list &secrets) {
    object out = nb::str(text);
    std::vector<object> values;
    for (handle s : secrets)
        if (nonempty_str(s)) values.push_back(nb::borrow(s));
    std::sort(values.begin(), values.end(),
              [](const object &a, const object &b) { return nb::len(a) > nb::len(b); });
    for (auto &v : values) out = out.attr("replace")(v, "[SECRET]");
    return out;
}

// The secret values a build may have revealed from its registry credentials.
void collect_secrets(handle spec, handle image_arg, nb::list &out) {
    auto add = [&](auto &&get) {
        try {
            object v = get();
            if (nonempty_str(v)) out.append(v);
        } catch (nb::python_error &e) {
            except_exception();
        }
    };
    if (image_arg.is_valid() && !image_arg.is_none()) {
        add([&] {
            object auth = g("getattr")(image_arg, "auth", nb::none());
            return auth.is_none() ? object(nb::none()) : object(g("getattr")(auth, "password", nb::none()));
        });
    }
    object auth = g("getattr")(spec, "registry_auth", nb::none());
    if (auth.is_none()) return;
    if (isinst(auth, g("BasicAuth"))) add([&] { return auth.attr("reveal_password")(); });
    if (isinst(auth, g("AwsAuth"))) add([&] { return auth.attr("reveal_secret_key")(); });
    if (isinst(auth, g("GcpAuth"))) {
        add([&] { return auth.attr("service_account_json").attr("get_secret_value")(); });
        add([&] { return auth.attr("resolved_service_account_json")(); });
    }
}

// __init__(self, *, api_key, domain, protocol, use_server_proxy, ready_timeout,
//          snapshot_ready_timeout, snapshot_poll_interval, pool_ref)
object init(Args &a) {
    object self = a[0];
    g("register_secret")(a[1]);
    const char *fields[] = {"_api_key", "_domain", "_protocol", "_use_server_proxy", "_ready_timeout",
                            "_snapshot_ready_timeout", "_snapshot_poll_interval", "_pool_ref"};
    for (size_t i = 0; i < 8; i++) self.attr(fields[i]) = a[i + 1];
    return nb::none();
}

object connection_config(Args &a) {
    object self = a[0];
    return g("ConnectionConfigSync")(
        "domain"_a = self.attr("_domain"), "protocol"_a = self.attr("_protocol"), "api_key"_a = self.attr("_api_key"),
        "request_timeout"_a = g("timedelta")("seconds"_a = self.attr("_ready_timeout")),
        "use_server_proxy"_a = self.attr("_use_server_proxy"));
}

object manager(Args &a) {
    return g("SandboxManagerSync").attr("create")("connection_config"_a = a[0].attr("_connection_config")());
}

object failed(Args &a) {
    return g("TemplateBuildResult")("status"_a = g("TemplateBuildStatus").attr("FAILED"), "template_ref"_a = nb::none(),
                                    "detail"_a = a[1], "logs"_a = a[2]);
}

// _snapshots_named(self, name, *, ready_only)
object snapshots_named(Args &a) {
    object self = a[0], name = a[1], ready_only = a[2];
    object mgr;
    object found, err;
    try {
        mgr = self.attr("_manager")();
        found = g("list_snapshots_named")(mgr, name, "ready_only"_a = ready_only);
    } catch (nb::python_error &e) {
        if (!is_exc(e)) {
            close_quietly(mgr);
            throw;
        }
        err = exc_of(e);
    }
    close_quietly(mgr);
    if (!err) return found;
    log("warning", fmt("OpenSandbox snapshot lookup failed for {!r}: {}", {name, err}));
    return nb::list();
}

object resolve_ref(Args &a) {
    object found = a[0].attr("_snapshots_named")(a[1], "ready_only"_a = true);
    return truthy(found) ? object(a[1]) : object(nb::none());
}

// _ecr_credentials(auth)
object ecr_credentials(Args &a) {
    object auth = a[0];
    object base64 = nb::module_::import_("base64");
    object boto3 = nb::module_::import_("boto3");
    object client = boto3.attr("client")("ecr", "aws_access_key_id"_a = auth.attr("access_key_id"),
                                         "aws_secret_access_key"_a = auth.attr("reveal_secret_key")(),
                                         "region_name"_a = auth.attr("region"));
    object response = client.attr("get_authorization_token")();
    object token = response["authorizationData"][nb::int_(0)]["authorizationToken"];
    object text = base64.attr("b64decode")(token).attr("decode")("utf-8");
    object parts = text.attr("split")(":", 1);
    if (nb::len(parts) != 2)
        raise(g("ValueError")(nb::str("not enough values to unpack (expected 2, got {})").attr("format")(nb::len(parts))));
    return nb::make_tuple(parts[nb::int_(0)], parts[nb::int_(1)]);
}

// _to_basic_credentials(self, auth)
object to_basic_credentials(Args &a) {
    object self = a[0], auth = a[1];
    if (isinst(auth, g("BasicAuth"))) return nb::make_tuple(auth.attr("username"), auth.attr("reveal_password")());
    if (isinst(auth, g("AwsAuth"))) return self.attr("_ecr_credentials")(auth);
    if (isinst(auth, g("GcpAuth"))) return nb::make_tuple(nb::str("_json_key"), auth.attr("resolved_service_account_json")());
    raise(g("ValueError")(nb::str("Unsupported registry auth: {}")
                              .attr("format")(nb::handle((PyObject *) Py_TYPE(auth.ptr())).attr("__name__"))));
}

// _image_arg(self, spec)
object image_arg(Args &a) {
    object self = a[0], spec = a[1];
    object image = spec.attr("image");
    if (!nonempty_str(image)) {
        object base = spec_field(spec, "base_template");
        image = nonempty_str(base) ? base : object(g("Config").attr("DEFAULT_IMAGE"));
    }
    object auth = spec.attr("registry_auth");
    if (auth.is_none()) return image;
    object pair = self.attr("_to_basic_credentials")(auth);
    object user = pair[nb::int_(0)], password = pair[nb::int_(1)];
    return g("SandboxImageSpec")("image"_a = image,
                                 "auth"_a = g("SandboxImageAuth")("username"_a = user, "password"_a = password));
}

object join_texts(handle messages) {
    nb::list parts;
    if (!messages.is_none() && truthy(messages))
        for (handle m : messages) parts.append(m.attr("text").attr("rstrip")("\n"));
    return nb::str("\n").attr("join")(parts);
}

// _execution_output(execution)
object execution_output(Args &a) {
    object logs = g("getattr")(a[0], "logs", nb::none());
    if (logs.is_none()) return nb::make_tuple(nb::str(""), nb::str(""));
    return nb::make_tuple(join_texts(g("getattr")(logs, "stdout", nb::none())),
                          join_texts(g("getattr")(logs, "stderr", nb::none())));
}

// _install_packages(self, sandbox, packages)
object install_packages(Args &a) {
    object self = a[0], sandbox = a[1], packages = a[2];
    object joined = quoted_packages(packages);
    log("info", nb::str("Installing packages into OpenSandbox build sandbox: ") + joined);
    object result = sandbox.attr("commands").attr("run")(nb::str("pip install -q ") + joined);
    object texts = self.attr("_execution_output")(result);
    object out = texts[nb::int_(0)], err = texts[nb::int_(1)];
    object error = g("getattr")(result, "error", nb::none());
    object exit_code = g("getattr")(result, "exit_code", nb::none());
    object success = g("getattr")(result, "success", nb::none());
    bool failed_run = truthy(error) || (!exit_code.is_none() && !exit_code.equal(nb::int_(0))) ||
                      success.is(Py_False);
    if (failed_run) {
        object output = truthy(err) ? err : (truthy(error) ? object(nb::str(error)) : out);
        raise(g("RuntimeError")(nb::str("pip install failed: ") + nb::str(output)));
    }
    if (exit_code.is_none() && !success.is(Py_True)) {
        // No exit code and no error: the command's stream ended before it
        // reported its outcome, so the install cannot be taken as done.
        raise(g("RuntimeError")(nb::str("pip install failed: the command ended without reporting an exit code")));
    }
    nb::list parts;
    if (truthy(out)) parts.append(out);
    if (truthy(err)) parts.append(err);
    return nb::str("\n").attr("join")(parts);
}

// _wait_until_ready(self, snapshot_id)
object wait_until_ready(Args &a) {
    object self = a[0], snapshot_id = a[1];
    object mgr = self.attr("_manager")();
    object err;
    try {
        object time = g("time");
        object timeout = self.attr("_snapshot_ready_timeout");
        object deadline = time.attr("monotonic")() + timeout;
        while (PyObject_RichCompareBool(time.attr("monotonic")().ptr(), deadline.ptr(), Py_LT) == 1) {
            object record, read_error;
            try {
                record = mgr.attr("get_snapshot")(snapshot_id);
            } catch (nb::python_error &e) {
                read_error = except_exception();
            }
            if (read_error)
                raise_from(g("RuntimeError")(fmt("could not read the status of snapshot {}: {}", {snapshot_id, read_error})),
                           read_error);
            object status = g("getattr")(record, "status", nb::none());
            object state = truthy(status) ? object(status.attr("state")) : object(nb::str(""));
            if (state.equal(g("SNAPSHOT_READY_STATE"))) {
                close_quietly(mgr);
                return nb::none();
            }
            if (state.equal(g("SNAPSHOT_FAILED_STATE"))) {
                object reason = g("getattr")(status, "message", nb::none());
                if (!truthy(reason)) reason = nb::str("the server gave no reason");
                raise(g("RuntimeError")(
                    fmt("snapshot {} reached '{}' state: {}", {snapshot_id, g("SNAPSHOT_FAILED_STATE"), reason})));
            }
            time.attr("sleep")(self.attr("_snapshot_poll_interval"));
        }
        raise(g("TimeoutError")(fmt("snapshot {} did not reach '{}' state within {}s; increase "
                                    "snapshot_ready_timeout to wait longer",
                                    {snapshot_id, g("SNAPSHOT_READY_STATE"), timeout})));
    } catch (...) {
        err = capture_exception();
    }
    close_quietly(mgr);
    rethrow(err);
}

// _dispose_build_sandbox(sandbox)
object dispose_build_sandbox(Args &a) {
    object sandbox = a[0];
    if (sandbox.is_none()) return nb::none();
    try {
        sandbox.attr("kill")();
    } catch (nb::python_error &e) {
        except_exception();
        log("warning", fmt("Error killing build sandbox: {}", {exc_of(e)}));
    }
    try {
        sandbox.attr("close")();
    } catch (nb::python_error &e) {
        except_exception();
        log("warning", fmt("Error closing build sandbox: {}", {exc_of(e)}));
    }
    return nb::none();
}

// _replace_older_snapshots(self, name, *, keep_id)
object replace_older_snapshots(Args &a) {
    object self = a[0], name = a[1], keep_id = a[2];
    object mgr;
    try {
        mgr = self.attr("_manager")();
        object listed = self.attr("_snapshots_named")(name, "ready_only"_a = false);
        for (handle snap : listed) {
            object sid = snap.attr("id");
            if (sid.equal(keep_id)) continue;
            try {
                mgr.attr("delete_snapshot")(sid);
                log("info", fmt("Deleted old OpenSandbox snapshot {} (name={})", {sid, name}));
            } catch (nb::python_error &e) {
                except_exception();
                log("warning", fmt("Failed to delete old snapshot {}: {}", {sid, exc_of(e)}));
            }
        }
    } catch (nb::python_error &e) {
        if (!is_exc(e)) {
            close_quietly(mgr);
            throw;
        }
        log("warning", fmt("OpenSandbox snapshot cleanup failed for {!r}: {}", {name, exc_of(e)}));
    }
    close_quietly(mgr);
    return nb::none();
}

// build(self, spec)
object build(Args &a) {
    object self = a[0], spec = a[1];
    object template_id = spec.attr("template_id");
    nb::dict attrs;
    attrs[g("SpanAttr").attr("TEMPLATE_ID")] = template_id;
    PyObject *r = PyObject_Call(g("set_current_span_attributes").ptr(), nb::tuple().ptr(), attrs.ptr());
    if (!r) throw_error();
    Py_DECREF(r);
    if (truthy(spec_field(spec, "dockerfile")))
        log("info", nb::str("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"));

    object sandbox = nb::none();
    object install_logs = nb::str("");
    object snapshot_id;
    object image;
    object err;
    object fatal;
    try {
        try {
            object packages = spec.attr("packages");
            if (truthy(packages)) quoted_packages(packages);  // refuse option-like entries before any sandbox
            image = self.attr("_image_arg")(spec);
            nb::dict kw;
            kw["connection_config"] = self.attr("_connection_config")();
            kw["ready_timeout"] = g("timedelta")("seconds"_a = self.attr("_ready_timeout"));
            kw["skip_health_check"] = nb::bool_(true);
            object start_cmd = spec.attr("start_cmd");
            kw["entrypoint"] = nonempty_str(start_cmd) ? object(g("shlex").attr("split")(start_cmd))
                                                       : object(g("list")(g("Config").attr("DEFAULT_CI_ENTRYPOINT")));
            object pool = self.attr("_pool_ref");
            if (nonempty_str(pool)) kw["extensions"] = g("Config").attr("pool_extension")(pool);
            PyObject *created = PyObject_Call(g("SandboxSync").attr("create").ptr(), nb::make_tuple(image).ptr(), kw.ptr());
            if (!created) throw_error();
            sandbox = nb::steal(created);
            if (truthy(packages)) install_logs = self.attr("_install_packages")(sandbox, packages);
            object snapshot = sandbox.attr("create_snapshot")("name"_a = template_id);
            snapshot_id = snapshot.attr("id");
            self.attr("_wait_until_ready")(snapshot_id);
        } catch (nb::python_error &e) {
            err = except_exception();
        }
    } catch (...) {
        fatal = capture_exception();
    }
    object result;
    if (err) {
        nb::list secrets;
        collect_secrets(spec, image, secrets);
        object text = scrub(err, secrets);
        log("warning", fmt("OpenSandbox snapshot build failed for {!r}: {}", {template_id, text}));
        result = self.attr("_failed")(nb::str("snapshot build failed: ") + text, "logs"_a = install_logs);
    }
    self.attr("_dispose_build_sandbox")(sandbox);
    if (fatal) rethrow(fatal);
    if (result) return result;
    self.attr("_replace_older_snapshots")(template_id, "keep_id"_a = snapshot_id);
    log("info", fmt("OpenSandbox snapshot built: name={} id={}", {template_id, snapshot_id}));
    return g("TemplateBuildResult")("status"_a = g("TemplateBuildStatus").attr("SUCCESS"),
                                    "template_ref"_a = self.attr("_make_ref")(template_id), "logs"_a = install_logs);
}

} // namespace

VELK_MODULE(opensandbox_template_builder, "Templates as named OpenSandbox snapshots.") {
    import("shlex");
    import("time");
    from_import("datetime", {"timedelta"});
    from_import("typing", {"Any"});
    try {
        from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
        from_import("opensandbox.models.sandboxes", {"SandboxImageAuth", "SandboxImageSpec", "SnapshotInfo"});
        from_import("opensandbox.sync.manager", {"SandboxManagerSync"});
        from_import("opensandbox.sync.sandbox", {"SandboxSync"});
    } catch (nb::python_error &e) {
        if (!matches(e.value(), PyExc_ImportError)) throw;
        object cause = exc_of(e);
        raise_from(g("ImportError")("opensandbox is required for OpenSandboxTemplateBuilder. "
                                    "Install it with: pip install 'velk-tools[opensandbox]'"),
                   cause);
    }
    set_global("Config",
               nb::module_::import_("velk_tools.code_interpreter.code_sandbox.constants").attr("OpenSandboxConfig"));
    from_import("velk_tools.code_interpreter.code_sandbox.opensandbox_snapshots",
                {"SNAPSHOT_FAILED_STATE", "SNAPSHOT_READY_STATE", "list_snapshots_named"});
    from_import("velk_tools.code_interpreter.code_template.models",
                {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
                 "TemplateBuildStatus", "TemplateSpec"});
    from_import("velk_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    from_import("velk_tools.code_interpreter.observability",
                {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger", "register_secret"});
    set_global("logger", g("get_redacting_logger")(g("__name__")));
    set_global("_SNAPSHOT_POLL_INTERVAL_SECONDS", nb::float_(2.0));
    set_global("_SNAPSHOT_READY_TIMEOUT_SECONDS", nb::int_(180));

    ClassBuilder c("OpenSandboxTemplateBuilder", g("BaseTemplateBuilder"));
    c.doc("Template builder for OpenSandbox: a template is a named, package-preloaded snapshot.\n\n"
          "The snapshot name is the template id, and the reference handed out carries that name;\n"
          "the sandbox side resolves it to the newest Ready snapshot at every creation. The\n"
          "builder is synchronous: run it in a worker thread from asynchronous code.")
        .def("__init__",
             "self, *, api_key: str | None = None, domain: str = @Config.DEFAULT_DOMAIN, "
             "protocol: str = @Config.DEFAULT_PROTOCOL, use_server_proxy: bool = True, "
             "ready_timeout: float = @Config.DEFAULT_READY_TIMEOUT, "
             "snapshot_ready_timeout: float = @_SNAPSHOT_READY_TIMEOUT_SECONDS, "
             "snapshot_poll_interval: float = @_SNAPSHOT_POLL_INTERVAL_SECONDS, "
             "pool_ref: str | None = None -> None",
             init, "Store the server settings and register the API key for masking.")
        .property("provider", "self -> SandboxProvider",
                  [](Args &) -> object { return g("SandboxProvider").attr("OPENSANDBOX"); }, nullptr,
                  "The provider of this builder's references: opensandbox.")
        .property("supports_build", "self -> bool", [](Args &) -> object { return nb::bool_(true); }, nullptr,
                  "Always true, as OpenSandbox templates can be built.")
        .def("is_usable", "self, template_id: str -> bool",
             [](Args &a) -> object { return nb::bool_(!a[0].attr("_resolve_ref")(a[1]).is_none()); },
             "Whether a Ready snapshot named exactly `template_id` exists.")
        .def("build", "self, spec: TemplateSpec -> TemplateBuildResult", build,
             "Build a Ready, package-preloaded snapshot named after `spec.template_id`.\n\n"
             "Every failure comes back as a FAILED result; the build sandbox is always disposed of.")
        .decorate("build", build_span())
        .def("_image_arg", "self, spec", image_arg, "The build sandbox's image argument, with the registry login.")
        .def("_to_basic_credentials", "self, auth", to_basic_credentials,
             "Any registry credential as a (username, password) login.")
        .staticmethod("_ecr_credentials", "auth", ecr_credentials,
                      "A fresh AWS container-registry login for AWS keys.")
        .def("_resolve_ref", "self, template_id", resolve_ref,
             "The template id when a Ready snapshot of that name exists, else None.")
        .def("_snapshots_named", "self, name, *, ready_only", snapshots_named,
             "Snapshots named exactly `name`, newest first; an empty list when the lookup fails.")
        .def("_wait_until_ready", "self, snapshot_id", wait_until_ready,
             "Poll a new snapshot until it is Ready; raise when it fails or the wait runs out.")
        .def("_replace_older_snapshots", "self, name, *, keep_id", replace_older_snapshots,
             "Delete every other snapshot of the name, best effort.")
        .def("_install_packages", "self, sandbox, packages", install_packages,
             "Install the packages in the build sandbox with pip; return its output.")
        .staticmethod("_execution_output", "execution", execution_output,
                      "The standard output and error texts of a command result.")
        .staticmethod("_dispose_build_sandbox", "sandbox", dispose_build_sandbox,
                      "Kill and close the build sandbox, logging failures.")
        .def("_connection_config", "self", connection_config, "New synchronous connection settings.")
        .def("_manager", "self", manager, "A new synchronous sandbox manager.")
        .def("_failed", "self, detail, *, logs=''", failed, "The FAILED result of a build.");
    c.build();
}
