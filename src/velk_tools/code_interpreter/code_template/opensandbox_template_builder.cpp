// velk_tools.code_interpreter.code_template.opensandbox_template_builder:
// templates as named OpenSandbox snapshots.  A build starts a disposable
// sandbox from the base image, installs the packages, snapshots it under the
// template id, waits until the snapshot is Ready and replaces the older
// snapshots of that name.  The registry login a build reveals never reaches a
// log in the clear, the SDK's own log records included.
#include "velk/rt.hpp"

#include "../code_sandbox/backend.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace velk;
using namespace nb::literals;

namespace {

// Builds a positional argument list and calls str.format. For example, fmt('{!r}: {}', {name,
// err}) gives repr(name), then str(err).
object fmt(const char *templ, std::initializer_list<handle> values) {
    nb::list args;
    for (handle v : values) args.append(v);
    return call_kw(nb::str(templ).attr("format"), nb::tuple(args), nb::dict());
}

// traced(name, **{SpanAttr.BACKEND: "opensandbox"})
object build_span() {
    // The span attributes are keyed by SpanAttr.BACKEND. The decorator returned by traced is
    // applied to build when the class is created.
    nb::dict attrs;
    attrs[g("SpanAttr").attr("BACKEND")] = nb::str("opensandbox");
    return call_kw(g("traced"), nb::make_tuple(g("SpanName").attr("TEMPLATE_BUILD")), attrs);
}

// The module logger is the redacting logger set up at import, so registered secrets are masked in
// these messages too.
void log(const char *level, handle text) { g("logger").attr(level)(text); }

// Callers rethrow a caught error for which this is false, and turn the rest into warnings or empty
// results.
bool is_exc(const nb::python_error &e) { return is_exception(e.value()); }

// Close a manager made for one operation; a failing close changes nothing.
void close_quietly(handle manager) {
    // A null handle or None means no manager was made, for example because _manager() itself
    // raised.
    if (!manager.is_valid() || manager.is_none()) return;
    try {
        manager.attr("close")();
    } catch (nb::python_error &e) {
        // The close error is consumed so the caller's own result or exception stands.
        except_exception();
    }
}

bool isinst(handle obj, handle cls) {
    // A negative result means Python set an error, which is raised. 1 means an instance and 0
    // means not.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r == 1;
}

// A `TemplateSpec` field read without the deprecation warning that pydantic
// raises for the deprecated fields on every read, set or not.
object spec_field(handle spec, const char *name) {
    // Pydantic keeps field values in the instance __dict__, so reading them there skips the
    // deprecated-field property and its warning. If the dict is missing or lacks the name, normal
    // attribute access is the fallback.
    PyObject *d = PyObject_GenericGetDict(spec.ptr(), nullptr);
    if (d) {
        PyObject *v = nullptr;
        // PyDict_GetItemStringRef hands back a new reference: 1 when found, 0 when missing, -1 on
        // error.
        int found = PyDict_GetItemStringRef(d, name, &v);
        Py_DECREF(d);
        if (found < 0) throw_error();
        if (found == 1) return nb::steal(v);
    } else {
        // With no instance dict, the pending error is cleared before falling back to attribute
        // access.
        PyErr_Clear();
    }
    return spec.attr(name);
}

// Only a str of length one or more counts, so None, non-strings and '' are all false.
bool nonempty_str(handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

// The packages quoted for a POSIX shell and joined by spaces.  An entry
// starting with "-" would reach pip as an option (another index, a
// requirements file, ...) and change what the build installs.
object quoted_packages(handle packages) {
    // Example: ['pandas', 'numpy>=2'] becomes pandas 'numpy>=2', since shlex.quote puts single
    // quotes around entries with shell metacharacters.
    nb::list quoted;
    object quote = g("shlex").attr("quote");
    for_each(packages, [&](handle entry) {
        // The check comes before quoting, because quoting keeps the shell from splitting an entry
        // but pip would still read '--index-url=x' as an option.
        if (nonempty_str(entry) && PyUnicode_READ_CHAR(entry.ptr(), 0) == '-')
            raise(g("ValueError")(nb::str("package entry {!r} starts with '-' and would be passed to pip "
                                          "as an option; only requirements are accepted")
                                      .attr("format")(entry)));
        quoted.append(quote(entry));
    });
    return nb::str(" ").attr("join")(quoted);
}

// Replace every revealed credential value in `text` by the mask, longest
// first.  Registry tokens change on every build, so they are scrubbed here
// rather than registered for masking.
object scrub(handle text, handle secrets) {
    // Longest first: with 'abc123' and 'abc' both revealed, replacing 'abc' first would leave
    // '123' readable after the mask.
    object out = nb::str(text);
    std::vector<object> values;
    for_each(secrets, [&](handle s) {
        // Empty and non-string values are skipped; an empty string would match everywhere in the
        // text.
        if (nonempty_str(s)) values.push_back(nb::borrow(s));
    });
    std::sort(values.begin(), values.end(),
              [](const object &a, const object &b) { return nb::len(a) > nb::len(b); });
    for (auto &v : values) out = out.attr("replace")(v, "[SECRET]");
    return out;
}

// The secret values a build may have revealed from its registry credentials.
void collect_secrets(handle spec, handle image_arg, nb::list &out) {
    // Each getter runs in its own try, so one credential that cannot be read does not stop the
    // later ones from being collected.
    auto add = [&](auto &&get) {
        try {
            object v = get();
            if (nonempty_str(v)) out.append(v);
        } catch (nb::python_error &e) {
            except_exception();
        }
    };
    // image_arg is null when _image_arg raised. It is a bare string when there is no login, and
    // getattr_or_none then yields None.
    if (image_arg.is_valid() && !image_arg.is_none()) {
        add([&] {
            object auth = getattr_or_none(image_arg, "auth");
            return auth.is_none() ? object(nb::none()) : object(getattr_or_none(auth, "password"));
        });
    }
    object auth = getattr_or_none(spec, "registry_auth");
    if (auth.is_none()) return;
    if (isinst(auth, g("BasicAuth"))) add([&] { return auth.attr("reveal_password")(); });
    if (isinst(auth, g("AwsAuth"))) add([&] { return auth.attr("reveal_secret_key")(); });
    // For GCP, both the raw secret (a path or the JSON) and the resolved file text are collected,
    // since either may have been revealed.
    if (isinst(auth, g("GcpAuth"))) {
        add([&] { return auth.attr("service_account_json").attr("get_secret_value")(); });
        add([&] { return auth.attr("resolved_service_account_json")(); });
    }
}

// The SDKs' records are masked by each filter of the masking module's
// _SDK_LOG_MASKS (see sdk_log_masking.cpp); those made while a build runs
// also lose that build's revealed registry credentials (held in
// _BUILD_SECRETS, a context variable, so concurrent builds in other threads
// never see each other's). This filter goes first among those masks, once: at
// import, in place of an earlier copy's (whose context variable it takes
// over, so a build still running on that copy stays masked), and again at
// each build should something have removed it.
object sdk_log_filter(Params<"self, record: logging.LogRecord -> bool"> &a) {
    const object &record = a["record"_p];
    // The tuple belongs to the record's own context. The default empty tuple means no build is
    // running there, so only the shared redacting filter applies.
    object secrets = g("_BUILD_SECRETS").attr("get")();
    if (truthy(secrets)) {
        // The build's values go first, whole: a credential-shape rule run
        // before would mask a part of one and leave the rest in the clear.
        record.attr("msg") = scrub(record.attr("getMessage")(), secrets);
        // The message is already rendered with its args, so args are cleared to stop logging from
        // formatting it a second time.
        record.attr("args") = nb::none();
        object exc_info = getattr_or_none(record, "exc_info");
        if (truthy(exc_info)) {
            // The traceback is rendered now and stored as exc_text, with exc_info cleared.
            // Handlers then print this scrubbed and redacted text instead of formatting the live
            // exception.
            object rendered = g("logging").attr("Formatter")().attr("formatException")(exc_info);
            record.attr("exc_text") = g("redact")(scrub(rendered, secrets));
            record.attr("exc_info") = nb::none();
        }
    }
    // Every record, whether or not a build is running, then goes through the shared redacting
    // filter, and its answer is returned.
    return g("_REDACTING_FILTER").attr("filter")(record);
}

// Whether `mask` is the build filter of a copy of this module.
bool build_filter(handle mask) {
    // The match is by module name and class name rather than identity, so a filter made by an
    // earlier import of this same module, which has a different class object, is still recognised.
    object kind = type_of(mask);
    return getattr_or(kind, "__module__", nb::none()).equal(g("__name__")) &&
           getattr_or(kind, "__qualname__", nb::none()).equal(nb::str("_SdkLogFilter"));
}

void attach_sdk_log_filter() {
    object masks = g("_SDK_LOG_MASKS"), filter = g("_SDK_LOG_FILTER");
    // Inserts at the front only when missing, so the call made at every build never stacks copies.
    if (!truthy(masks.attr("__contains__")(filter))) masks.attr("insert")(0, filter);
}

object init(Params<"self, *, api_key: str | None = None, domain: str = @Config.DEFAULT_DOMAIN, "
                   "protocol: str = @Config.DEFAULT_PROTOCOL, use_server_proxy: bool = @_SERVER_PROXY_DEFAULT, "
                   "ready_timeout: float = @Config.DEFAULT_READY_TIMEOUT, "
                   "snapshot_ready_timeout: float = @_SNAPSHOT_READY_TIMEOUT_SECONDS, "
                   "snapshot_poll_interval: float = @_SNAPSHOT_POLL_INTERVAL_SECONDS, "
                   "pool_ref: str | None = None -> None"> &a) {
    const object &self = a["self"_p];
    // The key is registered for masking before it is stored, so later log text containing it is
    // redacted.
    g("register_secret")(a["api_key"_p]);
    self.attr("_api_key") = a["api_key"_p];
    self.attr("_domain") = a["domain"_p];
    self.attr("_protocol") = a["protocol"_p];
    self.attr("_use_server_proxy") = a["use_server_proxy"_p];
    self.attr("_ready_timeout") = a["ready_timeout"_p];
    self.attr("_snapshot_ready_timeout") = a["snapshot_ready_timeout"_p];
    self.attr("_snapshot_poll_interval") = a["snapshot_poll_interval"_p];
    self.attr("_pool_ref") = a["pool_ref"_p];
    return nb::none();
}

object connection_config(Params<"self"> &a) {
    const object &self = a["self"_p];
    // Built fresh on every call from the stored settings. Each manager and build sandbox gets its
    // own.
    return velk::backend::opensandbox_connection_config(g("ConnectionConfigSync"), self.attr("_domain"),
                                                        self.attr("_protocol"), self.attr("_api_key"),
                                                        self.attr("_ready_timeout"), self.attr("_use_server_proxy"));
}

object manager(Params<"self"> &a) {
    // Each call makes a new manager. Callers own it and must close it.
    return g("SandboxManagerSync").attr("create")("connection_config"_a = a["self"_p].attr("_connection_config")());
}

object failed(Params<"self, detail, *, logs=''"> &a) {
    return g("TemplateBuildResult")("status"_a = g("TemplateBuildStatus").attr("FAILED"), "template_ref"_a = nb::none(),
                                    "detail"_a = a["detail"_p], "logs"_a = a["logs"_p]);
}

object snapshots_named(Params<"self, name, *, ready_only"> &a) {
    const object &self = a["self"_p], &name = a["name"_p], &ready_only = a["ready_only"_p];
    // mgr stays null if _manager() raises, which close_quietly treats as nothing to close.
    object mgr;
    object found, err;
    try {
        mgr = self.attr("_manager")();
        found = g("list_snapshots_named")(mgr, name, "ready_only"_a = ready_only);
    } catch (nb::python_error &e) {
        // Non-Exception errors close the manager and propagate. Ordinary ones are kept so the
        // lookup can degrade to an empty list.
        if (!is_exc(e)) {
            close_quietly(mgr);
            throw;
        }
        err = exc_of(e);
    }
    close_quietly(mgr);
    // A failed lookup reads to callers exactly like "no snapshots of that name", apart from the
    // warning.
    if (!err) return found;
    log("warning", fmt("OpenSandbox snapshot lookup failed for {!r}: {}", {name, err}));
    return nb::list();
}

object resolve_ref(Params<"self, template_id"> &a) {
    // Only Ready snapshots count, so a name whose snapshots are all still building resolves to
    // None. The reference is the name itself, never a snapshot id.
    object found = a["self"_p].attr("_snapshots_named")(a["template_id"_p], "ready_only"_a = true);
    return truthy(found) ? object(a["template_id"_p]) : object(nb::none());
}

object ecr_credentials(Params<"auth"> &a) {
    const object &auth = a["auth"_p];
    object base64 = nb::module_::import_("base64");
    object boto3 = nb::module_::import_("boto3");
    // A fresh ECR token is fetched on every call using the revealed secret key, so each build gets
    // a new login.
    object client = boto3.attr("client")("ecr", "aws_access_key_id"_a = auth.attr("access_key_id"),
                                         "aws_secret_access_key"_a = auth.attr("reveal_secret_key")(),
                                         "region_name"_a = auth.attr("region"));
    object response = client.attr("get_authorization_token")();
    // Only the first authorization entry is used.
    object token = response["authorizationData"][nb::int_(0)]["authorizationToken"];
    object text = base64.attr("b64decode")(token).attr("decode")("utf-8");
    // The decoded token is split at the first ':' only, so a password containing ':' stays whole.
    // Example: 'user:pa:ss' gives ('user', 'pa:ss'). A token with no ':' gives one part and is
    // rejected below.
    object parts = text.attr("split")(":", 1);
    if (nb::len(parts) != 2)
        raise(g("ValueError")(nb::str("not enough values to unpack (expected 2, got {})").attr("format")(nb::len(parts))));
    return nb::make_tuple(parts[nb::int_(0)], parts[nb::int_(1)]);
}

object to_basic_credentials(Params<"self, auth"> &a) {
    const object &self = a["self"_p], &auth = a["auth"_p];
    // Every credential kind ends up as a (username, password) pair. GCP uses the fixed username
    // shown, with the service-account JSON as the password.
    if (isinst(auth, g("BasicAuth"))) return nb::make_tuple(auth.attr("username"), auth.attr("reveal_password")());
    if (isinst(auth, g("AwsAuth"))) return self.attr("_ecr_credentials")(auth);
    if (isinst(auth, g("GcpAuth"))) return nb::make_tuple(nb::str("_json_key"), auth.attr("resolved_service_account_json")());
    // Any other type, which validation through RegistryAuth would not produce, raises with the
    // type's name.
    raise(g("ValueError")(nb::str("Unsupported registry auth: {}")
                              .attr("format")(nb::handle((PyObject *) Py_TYPE(auth.ptr())).attr("__name__"))));
}

object image_arg(Params<"self, spec"> &a) {
    const object &self = a["self"_p], &spec = a["spec"_p];
    object image = spec.attr("image");
    // The image is spec.image when it is a non-empty string, else the deprecated base_template
    // (read without a warning), else Config.DEFAULT_IMAGE. For example, image=None with
    // base_template='py:3' gives 'py:3'.
    if (!nonempty_str(image)) {
        object base = spec_field(spec, "base_template");
        image = nonempty_str(base) ? base : object(g("Config").attr("DEFAULT_IMAGE"));
    }
    object auth = spec.attr("registry_auth");
    // Without a login, the SDK gets the bare image string. With one, it gets a SandboxImageSpec
    // carrying the credentials.
    if (auth.is_none()) return image;
    object pair = self.attr("_to_basic_credentials")(auth);
    object user = pair[nb::int_(0)], password = pair[nb::int_(1)];
    return g("SandboxImageSpec")("image"_a = image,
                                 "auth"_a = g("SandboxImageAuth")("username"_a = user, "password"_a = password));
}

object join_texts(handle messages) {
    nb::list parts;
    // Each message's text loses its trailing newlines and is joined with single newlines. None or
    // an empty sequence gives ''.
    if (!messages.is_none() && truthy(messages))
        for_each(messages, [&](handle m) { parts.append(m.attr("text").attr("rstrip")("\n")); });
    return nb::str("\n").attr("join")(parts);
}

object execution_output(Params<"execution"> &a) {
    object logs = getattr_or_none(a["execution"_p], "logs");
    // With no logs attribute, both texts are empty, which the install step treats as no output.
    if (logs.is_none()) return nb::make_tuple(nb::str(""), nb::str(""));
    return nb::make_tuple(join_texts(getattr_or_none(logs, "stdout")), join_texts(getattr_or_none(logs, "stderr")));
}

object install_packages(Params<"self, sandbox, packages"> &a) {
    const object &self = a["self"_p], &sandbox = a["sandbox"_p], &packages = a["packages"_p];
    object joined = quoted_packages(packages);
    log("info", nb::str("Installing packages into OpenSandbox build sandbox: ") + joined);
    object result = sandbox.attr("commands").attr("run")(nb::str("pip install -q ") + joined);
    object texts = self.attr("_execution_output")(result);
    object out = texts[nb::int_(0)], err = texts[nb::int_(1)];
    object error = getattr_or_none(result, "error");
    object exit_code = getattr_or_none(result, "exit_code");
    object success = getattr_or_none(result, "success");
    // Any of three signals marks a failure: an error object, a non-zero exit code, or success
    // exactly False. For example, exit_code=1 with success=None fails.
    bool failed_run = truthy(error) || (!exit_code.is_none() && !exit_code.equal(nb::int_(0))) ||
                      success.is(Py_False);
    if (failed_run) {
        // The error message prefers stderr, then the error's string form, then stdout.
        object output = truthy(err) ? err : (truthy(error) ? object(nb::str(error)) : out);
        raise(g("RuntimeError")(nb::str("pip install failed: ") + nb::str(output)));
    }
    if (exit_code.is_none() && !success.is(Py_True)) {
        // No exit code and no error: the command's stream ended before it
        // reported its outcome, so the install cannot be taken as done.
        raise(g("RuntimeError")(nb::str("pip install failed: the command ended without reporting an exit code")));
    }
    // On success, the returned log is stdout, then stderr, each included only when non-empty.
    nb::list parts;
    if (truthy(out)) parts.append(out);
    if (truthy(err)) parts.append(err);
    return nb::str("\n").attr("join")(parts);
}

object wait_until_ready(Params<"self, snapshot_id"> &a) {
    const object &self = a["self"_p], &snapshot_id = a["snapshot_id"_p];
    // Made outside the try, so a failure to create the manager propagates without a close.
    object mgr = self.attr("_manager")();
    object err;
    try {
        object time = g("time");
        object timeout = self.attr("_snapshot_ready_timeout");
        // The monotonic clock keeps wall-clock changes from moving the deadline. With the defaults
        // of 180 s and 2 s, that allows at most about 90 status reads.
        object deadline = time.attr("monotonic")() + timeout;
        while (PyObject_RichCompareBool(time.attr("monotonic")().ptr(), deadline.ptr(), Py_LT) == 1) {
            object record, read_error;
            try {
                record = mgr.attr("get_snapshot")(snapshot_id);
            } catch (nb::python_error &e) {
                read_error = except_exception();
            }
            // A failed status read ends the wait at once, chained to the original error as its
            // cause.
            if (read_error)
                raise_from(g("RuntimeError")(fmt("could not read the status of snapshot {}: {}", {snapshot_id, read_error})),
                           read_error);
            object status = getattr_or_none(record, "status");
            // A record without a status gives '', which matches neither state, so polling simply
            // continues.
            object state = truthy(status) ? object(status.attr("state")) : object(nb::str(""));
            if (state.equal(g("SNAPSHOT_READY_STATE"))) {
                // The success path closes here itself, because the capture below only sees the
                // raising paths.
                close_quietly(mgr);
                return nb::none();
            }
            if (state.equal(g("SNAPSHOT_FAILED_STATE"))) {
                object reason = getattr_or_none(status, "message");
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
        // Every exit by exception, timeout included, is captured so the manager is closed before
        // the error is rethrown.
        err = capture_exception();
    }
    close_quietly(mgr);
    rethrow(err);
}

object dispose_build_sandbox(Params<"sandbox"> &a) {
    const object &sandbox = a["sandbox"_p];
    // None means no sandbox was created, for example when the image or login could not be
    // prepared.
    if (sandbox.is_none()) return nb::none();
    try {
        // Kill and close each get their own try, so a failed kill still lets close run, and
        // neither failure reaches the caller.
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

object replace_older_snapshots(Params<"self, name, *, keep_id"> &a) {
    const object &self = a["self"_p], &name = a["name"_p], &keep_id = a["keep_id"_p];
    object mgr;
    try {
        mgr = self.attr("_manager")();
        // Listed with ready_only=False, so snapshots of the name that are still building or have
        // failed are deleted too. The lookup makes its own manager, and this one is used only for
        // deletes.
        object listed = self.attr("_snapshots_named")(name, "ready_only"_a = false);
        for_each(listed, [&](handle snap) {
            object sid = snap.attr("id");
            // The newly built snapshot is the one kept.
            if (sid.equal(keep_id)) return;
            try {
                mgr.attr("delete_snapshot")(sid);
                log("info", fmt("Deleted old OpenSandbox snapshot {} (name={})", {sid, name}));
            } catch (nb::python_error &e) {
                // A single failed delete is logged and the loop moves on to the rest.
                except_exception();
                log("warning", fmt("Failed to delete old snapshot {}: {}", {sid, exc_of(e)}));
            }
        });
    } catch (nb::python_error &e) {
        if (!is_exc(e)) {
            close_quietly(mgr);
            throw;
        }
        // Any other ordinary error ends cleanup with a warning. Cleanup never turns a built
        // snapshot into a failed result.
        log("warning", fmt("OpenSandbox snapshot cleanup failed for {!r}: {}", {name, exc_of(e)}));
    }
    close_quietly(mgr);
    return nb::none();
}

object build(Params<"self, spec: TemplateSpec -> TemplateBuildResult"> &a) {
    const object &self = a["self"_p], &spec = a["spec"_p];
    object template_id = spec.attr("template_id");
    velk::backend::span_attrs({{"TEMPLATE_ID", template_id}});
    // Re-attached on every build in case something removed the filter from the masks since import.
    attach_sdk_log_filter();
    if (truthy(spec_field(spec, "dockerfile")))
        log("info", nb::str("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"));

    object sandbox = nb::none();
    object install_logs = nb::str("");
    object snapshot_id;
    object image;
    object err;
    object fatal;
    object secrets_token;
    try {
        try {
            object packages = spec.attr("packages");
            // Only for validation, with the quoted result discarded, so option-like entries are
            // refused before any sandbox or login exists.
            if (truthy(packages)) quoted_packages(packages);  // refuse option-like entries before any sandbox
            image = self.attr("_image_arg")(spec);
            // The build's secrets are set only when there is a registry login. The token is kept
            // so the exact previous value can be restored afterwards.
            if (!spec.attr("registry_auth").is_none()) {
                // The SDK logs what it is handed (an echoed login included):
                // its records lose this build's credentials until it ends.
                nb::list revealed;
                collect_secrets(spec, image, revealed);
                // Set before the sandbox is created, because the SDK may log the login while it
                // creates the sandbox.
                secrets_token = g("_BUILD_SECRETS").attr("set")(nb::tuple(revealed));
            }
            nb::dict kw;
            kw["connection_config"] = self.attr("_connection_config")();
            kw["ready_timeout"] = g("timedelta")("seconds"_a = self.attr("_ready_timeout"));
            kw["skip_health_check"] = nb::bool_(true);
            object start_cmd = spec.attr("start_cmd");
            // A start_cmd is split shell-style, so 'python -m http.server' becomes ['python',
            // '-m', 'http.server']. Otherwise a fresh list is made from the default entrypoint.
            kw["entrypoint"] = nonempty_str(start_cmd) ? object(g("shlex").attr("split")(start_cmd))
                                                       : object(g("list")(g("Config").attr("DEFAULT_CI_ENTRYPOINT")));
            object pool = self.attr("_pool_ref");
            if (nonempty_str(pool)) kw["extensions"] = g("Config").attr("pool_extension")(pool);
            sandbox = call_kw(g("SandboxSync").attr("create"), nb::make_tuple(image), kw);
            if (truthy(packages)) install_logs = self.attr("_install_packages")(sandbox, packages);
            // The snapshot is named after the template id, and that name is the reference later
            // handed out.
            object snapshot = sandbox.attr("create_snapshot")("name"_a = template_id);
            snapshot_id = snapshot.attr("id");
            self.attr("_wait_until_ready")(snapshot_id);
        } catch (nb::python_error &e) {
            // Errors caught here become a FAILED result. Anything that reaches the outer handler
            // is kept as fatal and rethrown after cleanup.
            err = except_exception();
        }
    } catch (...) {
        fatal = capture_exception();
    }
    object result;
    if (err) {
        nb::list secrets;
        // Secrets are collected again here because the context variable is empty when there is no
        // registry_auth, and the error text may still hold a revealed value.
        collect_secrets(spec, image, secrets);
        object text = scrub(err, secrets);
        log("warning", fmt("OpenSandbox snapshot build failed for {!r}: {}", {template_id, text}));
        result = self.attr("_failed")(nb::str("snapshot build failed: ") + text, "logs"_a = install_logs);
    }
    try {
        // The sandbox is disposed of on every path. A raise from disposal is kept as fatal only
        // when nothing fatal was captured before.
        self.attr("_dispose_build_sandbox")(sandbox);
    } catch (...) {
        if (!fatal) fatal = capture_exception();
    }
    // Reset only after disposal, so SDK records logged during kill and close are still scrubbed.
    if (secrets_token) g("_BUILD_SECRETS").attr("reset")(secrets_token);
    if (fatal) rethrow(fatal);
    // A failed build returns before cleanup, so earlier snapshots of the name are left untouched.
    if (result) return result;
    self.attr("_replace_older_snapshots")(template_id, "keep_id"_a = snapshot_id);
    log("info", fmt("OpenSandbox snapshot built: name={} id={}", {template_id, snapshot_id}));
    return g("TemplateBuildResult")("status"_a = g("TemplateBuildStatus").attr("SUCCESS"),
                                    "template_ref"_a = self.attr("_make_ref")(template_id), "logs"_a = install_logs);
}

} // namespace

VELK_MODULE(opensandbox_template_builder,
            "Templates as named OpenSandbox snapshots.\n\n"
            "`OpenSandboxTemplateBuilder` builds a template by starting a disposable sandbox from\n"
            "the base image (with the registry login of ``spec.registry_auth``: a username and\n"
            "password, AWS keys exchanged for a container-registry token, or a GCP service\n"
            "account), installing ``spec.packages`` with pip, snapshotting it under the template\n"
            "id, waiting until the snapshot is Ready and deleting the older snapshots of that\n"
            "name. The reference it hands out carries the name; the sandbox side resolves it to\n"
            "the newest Ready snapshot at every creation. Every failure comes back as a FAILED\n"
            "`TemplateBuildResult`, and the build sandbox is always disposed of.\n\n"
            "The builder is synchronous: run it in a worker thread from asynchronous code::\n\n"
            "    builder = OpenSandboxTemplateBuilder(api_key=key, domain=\"osb.example:8080\")\n"
            "    result = await asyncio.to_thread(builder.build, TemplateSpec(template_id=\"py\", packages=[\"numpy\"]))\n\n"
            "Registry credentials revealed for a build are masked in its results and in the log\n"
            "records of this module and of the OpenSandbox SDK.") {
    import("contextvars");
    import("logging");
    import("shlex");
    import("time");
    import("warnings");
    from_import("datetime", {"timedelta"});
    from_import("typing", {"Any"});
    // The opensandbox imports run through optional_imports, with the install hint given as the
    // message.
    optional_imports({"opensandbox.config.connection_sync", "opensandbox.models.sandboxes", "opensandbox.sync.manager",
                      "opensandbox.sync.sandbox"},
                     "opensandbox is required for OpenSandboxTemplateBuilder. "
                     "Install it with: pip install 'velk-tools[opensandbox]'",
                     [] {
                         from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
                         from_import("opensandbox.models.sandboxes",
                                     {"SandboxImageAuth", "SandboxImageSpec", "SnapshotInfo"});
                         from_import("opensandbox.sync.manager", {"SandboxManagerSync"});
                         from_import("opensandbox.sync.sandbox", {"SandboxSync"});
                     });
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
    from_import("velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox",
                {"_SERVER_PROXY_DEFAULT", "_SERVER_PROXY_WARNING"});
    from_import("velk_tools.code_interpreter.sdk_log_masking", {"_SDK_LOG_MASKS"});
    from_import("velk_tools.code_interpreter.redaction",
                {"_REDACTING_FILTER", "get_redacting_logger", "redact", "register_secret"});
    // A redacting logger, so registered secrets are masked in this module's own messages.
    set_global("logger", g("get_redacting_logger")(g("__name__")));
    // The registry credentials the current build revealed (see _SdkLogFilter):
    // an earlier copy's filter among the masks is replaced, its variable kept.
    {
        ClassBuilder f("_SdkLogFilter", g("logging").attr("Filter"));
        f.doc("Masks the OpenSandbox SDK's log records: registered secrets, credential-shaped text and\n"
              "the registry credentials of the build running in the record's context.")
            .def("filter", sdk_log_filter, "Mask the record in place; always True.");
        f.build();
    }
    {
        object masks = g("_SDK_LOG_MASKS");
        object earlier = nb::none();
        // The masks are iterated over a copy, and only the first matching earlier filter is taken.
        for_each(g("list")(masks), [&](handle mask) {
            if (earlier.is_none() && build_filter(mask)) earlier = nb::borrow(mask);
        });
        // An earlier copy's context variable is reused, so a build still running on that copy
        // keeps having its secrets masked.
        object secrets = earlier.is_none()
                             ? g("contextvars").attr("ContextVar")("_BUILD_SECRETS", "default"_a = nb::tuple())
                             : earlier.attr("build_secrets");
        set_global("_BUILD_SECRETS", secrets);
        object filter = g("_SdkLogFilter")();
        // The variable is stored on the filter instance, so a later re-import can find it through
        // build_filter.
        filter.attr("build_secrets") = secrets;
        set_global("_SDK_LOG_FILTER", filter);
        // The earlier filter is removed before attaching, so the new one takes first place exactly
        // once.
        if (!earlier.is_none()) masks.attr("remove")(earlier);
        attach_sdk_log_filter();
    }
    // These defaults are read by __init__'s signature, so they must be set before the class is
    // built.
    set_global("_SNAPSHOT_POLL_INTERVAL_SECONDS", nb::float_(2.0));
    set_global("_SNAPSHOT_READY_TIMEOUT_SECONDS", nb::int_(180));

    ClassBuilder c("OpenSandboxTemplateBuilder", g("BaseTemplateBuilder"));
    c.doc("Template builder for OpenSandbox: a template is a named, package-preloaded snapshot.\n\n"
          "The snapshot name is the template id, and the reference handed out carries that name;\n"
          "the sandbox side resolves it to the newest Ready snapshot at every creation. The\n"
          "builder is synchronous: run it in a worker thread from asynchronous code.")
        .def("__init__", init, "Store the server settings and register the API key for masking.")
        .property("provider",
                  [](Params<"self -> SandboxProvider"> &) -> object { return g("SandboxProvider").attr("OPENSANDBOX"); },
                  "The provider of this builder's references: opensandbox.")
        .property("supports_build", [](Params<"self -> bool"> &) -> object { return nb::bool_(true); },
                  "Always true, as OpenSandbox templates can be built.")
        .def("is_usable",
             [](Params<"self, template_id: str -> bool"> &a) -> object {
                 // True only when a Ready snapshot of that exact name exists. A failed lookup
                 // counts as not usable.
                 return nb::bool_(!a["self"_p].attr("_resolve_ref")(a["template_id"_p]).is_none());
             },
             "Whether a Ready snapshot named exactly `template_id` exists.")
        .def("build", build,
             "Build a Ready, package-preloaded snapshot named after `spec.template_id`.\n\n"
             "Every failure comes back as a FAILED result; the build sandbox is always disposed of.")
        .decorate("build", build_span())
        .def("_image_arg", image_arg, "The build sandbox's image argument, with the registry login.")
        .def("_to_basic_credentials", to_basic_credentials,
             "Any registry credential as a (username, password) login.")
        .staticmethod("_ecr_credentials", ecr_credentials,
                      "A fresh AWS container-registry login for AWS keys.")
        .def("_resolve_ref", resolve_ref,
             "The template id when a Ready snapshot of that name exists, else None.")
        .def("_snapshots_named", snapshots_named,
             "Snapshots named exactly `name`, newest first; an empty list when the lookup fails.")
        .def("_wait_until_ready", wait_until_ready,
             "Poll a new snapshot until it is Ready; raise when it fails or the wait runs out.")
        .def("_replace_older_snapshots", replace_older_snapshots,
             "Delete every other snapshot of the name, best effort.")
        .def("_install_packages", install_packages,
             "Install the packages in the build sandbox with pip; return its output.")
        .staticmethod("_execution_output", execution_output,
                      "The standard output and error texts of a command result.")
        .staticmethod("_dispose_build_sandbox", dispose_build_sandbox,
                      "Kill and close the build sandbox, logging failures.")
        .def("_connection_config", connection_config, "New synchronous connection settings.")
        .def("_manager", manager, "A new synchronous sandbox manager.")
        .def("_failed", failed, "The FAILED result of a build.");
    // The class is built last, after every global its methods and defaults read has been set.
    c.build();
}
