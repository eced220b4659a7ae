// velk_tools.code_interpreter.code_template.template_builder: the one
// interface of all template builders, with the shared ensure-or-build step.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

object abstract_body(Args &) { raise(g("NotImplementedError")); }

object status_member(const char *name) { return g("TemplateBuildStatus").attr(name); }

// The steps of ensure that run under its exception handler.
object ensure_steps(const object &self, const object &spec) {
    if (!truthy(spec.attr("force_rebuild"))) {
        object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        if (!ref.is_none()) return self.attr("_skipped")(ref, "already usable");
    }
    object result = self.attr("build")(spec);
    if (result.attr("status").is(status_member("FAILED")) && !truthy(spec.attr("force_rebuild"))) {
        object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        if (!ref.is_none()) return self.attr("_skipped")(ref, "usable after failed build (concurrent build?)");
    }
    return result;
}

// ensure(self, spec)
object ensure(Args &a) {
    object self = a[0], spec = a[1];
    object err;
    try {
        return ensure_steps(self, spec);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    object stage = g("Stage").attr("TEMPLATE_BUILD");
    if (matches(err, g("CodeInterpreterError"))) stage = err.attr("stage");
    object text = nb::str(err);
    object message = nb::str("ensure failed for template {!r}: {}").attr("format")(spec.attr("template_id"), text);
    nb::dict extra;
    extra["error_code"] = stage;
    g("logger").attr("warning")(message, "exc_info"_a = err, "extra"_a = extra);
    return g("TemplateBuildResult")("status"_a = status_member("FAILED"), "template_ref"_a = nb::none(),
                                    "detail"_a = text, "stage"_a = stage);
}

} // namespace

VELK_MODULE(template_builder, "The template-builder interface and its ensure-or-build step.") {
    from_import("abc", {"ABC"});
    from_import("velk_tools.code_interpreter.code_template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
    from_import("velk_tools.code_interpreter.errors", {"CodeInterpreterError", "Stage"});
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger"});
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    ClassBuilder c("BaseTemplateBuilder", g("ABC"));
    c.doc("Interface of every template builder.\n\n"
          "A builder turns a TemplateSpec into a reusable template at its provider and hands back a\n"
          "TemplateRef. `supports_build` tells up front whether the provider can build at all;\n"
          "`ensure` is the idempotent ensure-or-build step every builder inherits.")
        .property("provider", "self -> SandboxProvider", abstract_body, nullptr, "The back end this builder targets.")
        .abstract("provider")
        .property("supports_build", "self -> bool", abstract_body, nullptr,
                  "Whether `build` produces a reusable reference for this provider.")
        .abstract("supports_build")
        .def("is_usable", "self, template_id: str -> bool", abstract_body,
             "Whether a usable template resolves for the handle now.")
        .abstract("is_usable")
        .def("build", "self, spec: TemplateSpec -> TemplateBuildResult", abstract_body,
             "Build or rebuild the template that `spec` describes.")
        .abstract("build")
        .def("ensure", "self, spec: TemplateSpec -> TemplateBuildResult", ensure,
             "Skip a usable template unless a rebuild is forced, build otherwise; never raises an\n"
             "ordinary exception (a failure comes back as a failed result naming its stage).")
        .def("_resolve_ref", "self, template_id: str",
             [](Args &a) -> object {
                 if (truthy(a[0].attr("is_usable")(a[1]))) return a[1];
                 return nb::none();
             },
             "The provider-native reference for the handle when the template is usable, else None.")
        .def("_make_ref", "self, value: str",
             [](Args &a) -> object {
                 return g("TemplateRef")("provider"_a = a[0].attr("provider"), "value"_a = a[1]);
             },
             "A TemplateRef of this builder's provider.")
        .def("_skipped", "self, value: str, detail: str",
             [](Args &a) -> object {
                 return g("TemplateBuildResult")("status"_a = status_member("SKIPPED"),
                                                 "template_ref"_a = a[0].attr("_make_ref")(a[1]),
                                                 "detail"_a = a[2]);
             },
             "A skipped result with a reference to the usable template.");
    c.build();
}
