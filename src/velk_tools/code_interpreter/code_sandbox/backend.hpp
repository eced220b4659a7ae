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

} // namespace
} // namespace velk::backend
