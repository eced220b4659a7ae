// velk_tools.code_interpreter.code_template.bedrock_template_builder: the
// builder of Bedrock AgentCore, which has no template mechanism.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

// Every name the class uses is looked up by `g` while the class is being built or called, so each
// import and `set_global` below must come before the `ClassBuilder` that refers to it.
VELK_MODULE(bedrock_template_builder,
            "The template builder of AWS Bedrock AgentCore, which has no template mechanism.\n\n"
            "Bedrock AgentCore runs one fixed code interpreter, so `BedrockTemplateBuilder` cannot\n"
            "build: `supports_build` is false, `is_usable` is false for any handle, and `build` (and\n"
            "with it the inherited `ensure`) answers with a `TemplateBuildResult` whose status is\n"
            "UNSUPPORTED. It exists so that code written against `BaseTemplateBuilder` runs unchanged\n"
            "on every back end; extra packages are installed per session instead, for example with\n"
            "``await sandbox.execute_command('pip install ...')``.") {
    from_import("velk_tools.code_interpreter.code_template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
    from_import("velk_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    // The text is stored once in the module globals and read back by `build` each time it is
    // called, so every unsupported result carries the same detail.
    set_global("_UNSUPPORTED_DETAIL",
               nb::str("Bedrock AgentCore has no template mechanism; install packages per session via "
                       "BedrockAgentCoreSandbox.execute_command('pip install ...')."));

    // Subclassing `BaseTemplateBuilder` lets callers treat this builder like any other; only the
    // members defined here are replaced.
    ClassBuilder c("BedrockTemplateBuilder", g("BaseTemplateBuilder"));
    c.doc("Template builder of Bedrock AgentCore, which runs a fixed code interpreter.\n\n"
          "It cannot build (`supports_build` is false); `build`, and with it `ensure`, answers with\n"
          "an unsupported result. Extra packages are installed per session instead.")
        .property("provider",
                  [](Params<"self -> SandboxProvider"> &) -> object { return g("SandboxProvider").attr("BEDROCK"); },
                  "SandboxProvider.BEDROCK.")
        .property("supports_build", [](Params<"self -> bool"> &) -> object { return nb::bool_(false); },
                  "Always false, as Bedrock AgentCore has no templates.")
        .def("is_usable", [](Params<"self, template_id: str -> bool"> &) -> object { return nb::bool_(false); },
             "False for any handle.")
        .def("build",
             [](Params<"self, spec: TemplateSpec -> TemplateBuildResult"> &) -> object {
                 // The spec is ignored entirely. `template_ref` is None because nothing was built,
                 // so there is no handle to return.
                 return g("TemplateBuildResult")("status"_a = g("TemplateBuildStatus").attr("UNSUPPORTED"),
                                                 "template_ref"_a = nb::none(),
                                                 "detail"_a = g("_UNSUPPORTED_DETAIL"));
             },
             "An unsupported result, whatever the template asks for.");
    // Nothing is registered until this call, so any member chained after it would be missing from
    // the class.
    c.build();
}
