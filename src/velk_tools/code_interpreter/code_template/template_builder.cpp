// velk_tools.code_interpreter.code_template.template_builder: the one
// interface of all template builders, with the shared ensure-or-build step.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// The body of an abstract member: one impl per signature.
template <FixedString Sig> object abstract_body(Params<Sig> &) { raise(g("NotImplementedError")); }

object status_member(const char *name) { return g("TemplateBuildStatus").attr(name); }

// The steps of ensure that run under its exception handler.
object ensure_steps(const object &self, const object &spec) {
    // With force_rebuild set, this pre-check is skipped, so build runs even when a usable template
    // already resolves for the handle.
    if (!truthy(spec.attr("force_rebuild"))) {
        object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        if (!ref.is_none()) return self.attr("_skipped")(ref, "already usable");
    }
    // build is the subclass's abstract method; whatever it raises leaves ensure_steps untouched
    // and is handled in ensure.
    object result = self.attr("build")(spec);
    // The status is compared by identity, so it must be the very TemplateBuildStatus.FAILED
    // member, not an equal string. A failed build is re-checked: if a concurrent builder made the
    // template meanwhile, the result turns into SKIPPED with its reference. Under force_rebuild
    // the failure is returned as it is.
    if (result.attr("status").is(status_member("FAILED")) && !truthy(spec.attr("force_rebuild"))) {
        object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        if (!ref.is_none()) return self.attr("_skipped")(ref, "usable after failed build (concurrent build?)");
    }
    // Any status other than FAILED, or a FAILED one with still no usable template behind it, comes
    // back unchanged.
    return result;
}

object ensure(Params<"self, spec: TemplateSpec -> TemplateBuildResult"> &a) {
    const object &self = a["self"_p], &spec = a["spec"_p];
    object err;
    // A successful run returns from inside the try, so the code after the handler only runs once a
    // Python error was caught and err holds it.
    try {
        return ensure_steps(self, spec);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    // The stage defaults to TEMPLATE_BUILD and is taken from the error only for a
    // CodeInterpreterError. For example, a SandboxStartError raised with stage=Stage.CREATE gives
    // CREATE in both the log record and the result.
    object stage = g("Stage").attr("TEMPLATE_BUILD");
    if (matches(err, g("CodeInterpreterError"))) stage = err.attr("stage");
    object text = nb::str(err);
    // The id is formatted with repr. Template id analytics and error text timeout give: ensure
    // failed for template 'analytics': timeout.
    object message = nb::str("ensure failed for template {!r}: {}").attr("format")(spec.attr("template_id"), text);
    nb::dict extra;
    extra["error_code"] = stage;
    // The stage travels in the log record's extra as error_code, and exc_info hands the logger the
    // caught exception for its traceback.
    g("logger").attr("warning")(message, "exc_info"_a = err, "extra"_a = extra);
    // The failed result has no template_ref, and its detail is the same str(err) text used in the
    // log message.
    return g("TemplateBuildResult")("status"_a = status_member("FAILED"), "template_ref"_a = nb::none(),
                                    "detail"_a = text, "stage"_a = stage);
}

} // namespace

VELK_MODULE(template_builder,
            "The one interface of all template builders, with the shared ensure-or-build step.\n\n"
            "A template is a reusable sandbox image prepared at a provider (an E2B alias, an\n"
            "OpenSandbox snapshot). `BaseTemplateBuilder` is the abstract base of the builders of\n"
            "every back end: a builder names its `provider`, says whether it can build at all\n"
            "(`supports_build`), checks whether a handle resolves to a usable template\n"
            "(`is_usable`) and builds one from a `TemplateSpec` (`build`). Every builder inherits\n"
            "`ensure(spec)`, the idempotent step applications call: it skips a template that is\n"
            "already usable (unless `spec.force_rebuild`), builds otherwise, and never raises an\n"
            "ordinary exception: a failure comes back as a failed `TemplateBuildResult` naming its\n"
            "stage.\n\n"
            "    builder = E2BTemplateBuilder(api_key=key)\n"
            "    result = builder.ensure(TemplateSpec(template_id='analytics', image='python:3.13'))\n"
            "    if result.template_ref is not None:\n"
            "        template = result.template_ref.value") {
    from_import("abc", {"ABC"});
    from_import("velk_tools.code_interpreter.code_template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
    from_import("velk_tools.code_interpreter.errors", {"CodeInterpreterError", "Stage"});
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger"});
    // The module logger is named after this module; ensure looks it up by name on each call.
    set_global("logger", g("get_redacting_logger")(g("__name__")));

    // Combined with the .abstract marks below, the ABC base requires a subclass to define
    // provider, supports_build, is_usable and build.
    ClassBuilder c("BaseTemplateBuilder", g("ABC"));
    c.doc("Interface of every template builder.\n\n"
          "A builder turns a TemplateSpec into a reusable template at its provider and hands back a\n"
          "TemplateRef. `supports_build` tells up front whether the provider can build at all;\n"
          "`ensure` is the idempotent ensure-or-build step every builder inherits.")
        .property("provider", abstract_body<"self -> SandboxProvider">, "The back end this builder targets.")
        .abstract("provider")
        .property("supports_build", abstract_body<"self -> bool">,
                  "Whether `build` produces a reusable reference for this provider.")
        .abstract("supports_build")
        .def("is_usable", abstract_body<"self, template_id: str -> bool">,
             "Whether a usable template resolves for the handle now.")
        .abstract("is_usable")
        .def("build", abstract_body<"self, spec: TemplateSpec -> TemplateBuildResult">,
             "Build or rebuild the template that `spec` describes.")
        .abstract("build")
        .def("ensure", ensure,
             "Skip a usable template unless a rebuild is forced, build otherwise; never raises an\n"
             "ordinary exception (a failure comes back as a failed result naming its stage).")
        .def("_resolve_ref",
             [](Params<"self, template_id: str"> &a) -> object {
                 // The reference is the handle itself: for a usable template the template_id is
                 // returned unchanged, otherwise None, which ensure reads as not usable.
                 if (truthy(a["self"_p].attr("is_usable")(a["template_id"_p]))) return a["template_id"_p];
                 return nb::none();
             },
             "The provider-native reference for the handle when the template is usable, else None.")
        .def("_make_ref",
             [](Params<"self, value: str"> &a) -> object {
                 // The provider is read from the subclass's provider property, so this only works
                 // on a concrete builder.
                 return g("TemplateRef")("provider"_a = a["self"_p].attr("provider"), "value"_a = a["value"_p]);
             },
             "A TemplateRef of this builder's provider.")
        .def("_skipped",
             [](Params<"self, value: str, detail: str"> &a) -> object {
                 // Used for both of ensure's skip paths; detail says why the build was skipped.
                 return g("TemplateBuildResult")("status"_a = status_member("SKIPPED"),
                                                 "template_ref"_a = a["self"_p].attr("_make_ref")(a["value"_p]),
                                                 "detail"_a = a["detail"_p]);
             },
             "A skipped result with a reference to the usable template.");
    c.build();
}
