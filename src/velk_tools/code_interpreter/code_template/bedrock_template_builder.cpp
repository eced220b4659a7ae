// velk_tools.code_interpreter.code_template.bedrock_template_builder: the
// builder of Bedrock AgentCore, which has no template mechanism.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

VELK_MODULE(bedrock_template_builder, "The Bedrock AgentCore template builder: templates are unsupported.") {
    from_import("velk_tools.code_interpreter.code_template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
    from_import("velk_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    set_global("_UNSUPPORTED_DETAIL",
               nb::str("Bedrock AgentCore has no template mechanism; install packages per session via "
                       "BedrockAgentCoreSandbox.execute_command('pip install ...')."));

    ClassBuilder c("BedrockTemplateBuilder", g("BaseTemplateBuilder"));
    c.doc("Template builder of Bedrock AgentCore, which runs a fixed code interpreter.\n\n"
          "It cannot build (`supports_build` is false); `build`, and with it `ensure`, answers with\n"
          "an unsupported result. Extra packages are installed per session instead.")
        .property("provider", "self -> SandboxProvider",
                  [](Args &) -> object { return g("SandboxProvider").attr("BEDROCK"); }, nullptr,
                  "SandboxProvider.BEDROCK.")
        .property("supports_build", "self -> bool", [](Args &) -> object { return nb::bool_(false); }, nullptr,
                  "Always false, as Bedrock AgentCore has no templates.")
        .def("is_usable", "self, template_id: str -> bool", [](Args &) -> object { return nb::bool_(false); },
             "False for any handle.")
        .def("build", "self, spec: TemplateSpec -> TemplateBuildResult",
             [](Args &) -> object {
                 return g("TemplateBuildResult")("status"_a = g("TemplateBuildStatus").attr("UNSUPPORTED"),
                                                 "template_ref"_a = nb::none(),
                                                 "detail"_a = g("_UNSUPPORTED_DETAIL"));
             },
             "An unsupported result, whatever the template asks for.");
    c.build();
}
