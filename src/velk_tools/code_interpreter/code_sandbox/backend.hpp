// What the sandbox back ends and template builders share: span attributes
// and statuses of the traced operation, and the texts of failure results.
//
// Every function here looks its names up in the globals of the module that
// includes it (each module has its own copy), so a module imports, at its
// top: SpanAttr and set_current_span_attributes (observability),
// ExecutionStatus (models) and redacted_message (redaction), as the
// functions it uses need them.
#pragma once

#include "velk/rt.hpp"

#include <initializer_list>
#include <utility>

namespace velk::backend {
namespace {

/// set_current_span_attributes(**{SpanAttr.<member>: value, ...})
inline void span_attrs(std::initializer_list<std::pair<const char *, object>> items) {
    nb::dict attrs;
    object keys = g("SpanAttr");
    for (auto &item : items) attrs[keys.attr(item.first)] = item.second;
    call_kw(g("set_current_span_attributes"), attrs);
}

/// The operation's status attribute: `ExecutionStatus.<member>.value`.
inline void set_status(const char *member) {
    span_attrs({{"STATUS", g("ExecutionStatus").attr(member).attr("value")}});
}

/// The text of a failure as a result carries it: the exception's message
/// with registered credentials and credential-shaped text masked.
inline object failure_text(handle exc) { return g("redacted_message")(exc); }

/// Refuses a package list given as one string (str, bytes or bytearray),
/// which would be read one character per package: TypeError naming
/// `additional_packages`. Any other value is taken as it is.
inline void check_package_list(handle packages) {
    PyObject *p = packages.ptr();
    if (!PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p)) return;
    object kind = nb::handle((PyObject *) Py_TYPE(p)).attr("__name__");
    raise(nb::handle(PyExc_TypeError)(
        nb::str("additional_packages must be a list of package requirements, such as ['numpy'], not a {}")
            .attr("format")(kind)));
}

// --- E2B, Bedrock AgentCore and the E2B template builder ------------------
// These also read `traced` and `SpanName` (observability), `ExecutionResult`
// and `FailureDetail` (models), `qualified_type` (redaction) and
// `calculate_duration_ms` (utils) from the including module's globals.

/// One span attribute, `set_current_span_attributes(**{SpanAttr.<M>: value})`,
/// without building a dict: the form for hot paths.
template <FixedString M> void span_attr(handle value) {
    object key = g("SpanAttr").attr(istr<M>());
    object names = nb::steal(PyTuple_Pack(1, key.ptr()));
    if (!names) throw_error();
    vcall(g("set_current_span_attributes"), {value}, names);
}

/// The status attribute from an `ExecutionStatus` member already at hand.
inline void set_status_of(handle status) { span_attr<"STATUS">(status.attr(istr<"value">())); }

/// The decorator of a traced operation of one back end:
/// `traced(SpanName.<span>, **{SpanAttr.BACKEND: backend})`.
inline object traced_as(const char *span, const char *backend) {
    nb::dict statics;
    statics[g("SpanAttr").attr("BACKEND")] = nb::str(backend);
    return call_kw(g("traced"), nb::make_tuple(g("SpanName").attr(span)), statics);
}

/// The result of a run whose provider call failed: "error" and retry-safe
/// when the request provably never reached the provider, else "unknown" (it
/// may have run); sets the operation's status attribute. `error_text` is the
/// failure as the result shows it; `out` / `err` the output streamed so far.
inline object transport_failure(handle error, bool retry_safe, handle error_text, handle code, handle start_time,
                                handle out, handle err) {
    const char *member = retry_safe ? "ERROR" : "UNKNOWN";
    object status = g("ExecutionStatus").attr(member);
    set_status(member);
    object failure = g("FailureDetail")(nb::arg("exception_type") = g("qualified_type")(error),
                                        nb::arg("retry_safe") = nb::bool_(retry_safe));
    return g("ExecutionResult")
        .attr("create")(nb::arg("status") = status, nb::arg("code") = code, nb::arg("stdout") = out,
                        nb::arg("stderr") = err, nb::arg("error") = error_text,
                        nb::arg("duration_ms") = g("calculate_duration_ms")(start_time),
                        nb::arg("failure") = failure);
}

} // namespace
} // namespace velk::backend

// ---------------------------------------------------------------------------
// OpenSandbox: the SDK's connection settings.
//
// The modules that use these import, at their top: warnings, timedelta
// (datetime), _SERVER_PROXY_DEFAULT and _SERVER_PROXY_WARNING (defined by
// opensandbox_sandbox, the one home of that default).
// ---------------------------------------------------------------------------
namespace velk::backend {
namespace {

/// `config_type(domain=..., protocol=..., api_key=...,
/// request_timeout=timedelta(seconds=ready_timeout), use_server_proxy=...)`.
/// A `use_server_proxy` left at the system's own default
/// (`_SERVER_PROXY_DEFAULT`) routes through the server's gateway as a
/// caller's True does, with the SDK's deprecation warning about that setting
/// silenced: the choice was the system's, not the caller's.  An explicit
/// True keeps the warning.
inline object opensandbox_connection_config(handle config_type, handle domain, handle protocol, handle api_key,
                                            handle ready_timeout, handle use_server_proxy) {
    using namespace nb::literals;
    object timeout = g("timedelta")("seconds"_a = ready_timeout);
    if (!use_server_proxy.is(g("_SERVER_PROXY_DEFAULT")))
        return config_type("domain"_a = domain, "protocol"_a = protocol, "api_key"_a = api_key,
                           "request_timeout"_a = timeout, "use_server_proxy"_a = use_server_proxy);
    object warnings = g("warnings");
    std::function<object(object)> body = [&](object) -> object {
        warnings.attr("filterwarnings")("ignore", "message"_a = g("_SERVER_PROXY_WARNING"),
                                        "category"_a = g("DeprecationWarning"));
        return config_type("domain"_a = domain, "protocol"_a = protocol, "api_key"_a = api_key,
                           "request_timeout"_a = timeout, "use_server_proxy"_a = nb::bool_(true));
    };
    return with_(warnings.attr("catch_warnings")(), body);
}

/// One creation attempt of a back end's retried creation:
/// `cls._create_once(**named, **extras)`, with the TypeError Python raises
/// when an extra keyword repeats a named one.  (Not OpenSandbox's alone: any
/// back end whose `create` retries `_create_once` through a partial of its
/// `_attempt` can call it.)
inline object create_attempt(handle cls, handle named, handle extras) {
    nb::dict merged = dict_of_items(named);
    for (auto &[key, value] : items_of(extras)) {
        if (merged.contains(key))
            raise(g("TypeError")(text({cls.attr("__name__"),
                                         "._create_once() got multiple values for keyword argument '", key, "'"})));
        merged[key] = value;
    }
    return call_kw(cls.attr("_create_once"), merged);
}

} // namespace
} // namespace velk::backend
