// velk_tools.code_interpreter.code_template.models: the provider-neutral
// vocabulary of the template builders (`TemplateSpec`, reference, build
// result and registry credentials).
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// The models that carry registry credentials keep their input out of
// validation errors: the rendering of a failed mapping would show a password
// or key in the clear.
object hidden_input_config() { return pydantic_config({{"hide_input_in_errors", nb::bool_(true)}}); }

// Literal["tag"]
object literal_of(const char *tag) { return g("Literal")[nb::str(tag)]; }

// Reads the secret once, then tries it as a filesystem path. When it names a regular file, that
// file's UTF-8 text is returned; otherwise the secret string itself is returned. Example: a value
// naming a readable key file yields the file's JSON, while a value that already holds the JSON
// text is not a file and comes back unchanged.
object resolved_service_account_json(Params<"self -> str"> &a) {
    object value = a["self"_p].attr("service_account_json").attr("get_secret_value")();
    // content stays an invalid (null) object unless a file was actually read, and that is exactly
    // what the final check tests.
    object content;
    try {
        object path = g("Path")(value);
        // Both is_file and read_text may raise OSError. The catch below turns that into the
        // fallback instead of a failed call.
        if (truthy(path.attr("is_file")())) content = path.attr("read_text")("encoding"_a = "utf-8");
    } catch (nb::python_error &e) {
        // A file that cannot be opened or read: the value is handed on as is.
        if (!matches(e.value(), PyExc_OSError)) throw;
        content = object();
    }
    // An empty file still gives a valid (empty) string, so in that case the empty text is returned
    // rather than the path.
    return content.is_valid() ? content : value;
}

// TemplateSpec._registry_auth_requires_image (an "after" model validator)
object registry_auth_requires_image(Params<"self"> &a) {
    // This runs after field validation, so both attributes hold parsed values.
    // TemplateSpec(template_id='x', registry_auth=BasicAuth(...)) without an image is rejected
    // here. An image alone, or neither field, passes.
    const object &self = a["self"_p];
    if (!self.attr("registry_auth").is_none() && self.attr("image").is_none())
        raise(g("ValueError")("registry_auth requires 'image' (the registry reference it authenticates)"));
    // An after-mode model validator hands back the instance, which pydantic then uses as the
    // validated model.
    return self;
}

} // namespace

VELK_MODULE(models,
            "The provider-neutral vocabulary of the template builders, as pydantic models.\n\n"
            "- `TemplateSpec`: what to build: the stable handle `template_id` (an E2B alias or an\n"
            "  OpenSandbox snapshot name), the source `image` with optional `registry_auth` (or the\n"
            "  deprecated `dockerfile` / `base_template`), pip `packages`, the start and readiness\n"
            "  commands, CPU and memory, and `force_rebuild`.\n"
            "- `TemplateRef`: a built template, as its `provider` (`SandboxProvider`) and the\n"
            "  provider's native `value`.\n"
            "- `TemplateBuildResult`: the outcome of a build or ensure: a `TemplateBuildStatus`\n"
            "  (success, skipped, unsupported, failed), the reference, a masked `detail`, the failing\n"
            "  `stage` and build `logs`.\n"
            "- `BasicAuth`, `AwsAuth`, `GcpAuth` (the `RegistryAuth` union, told apart by `type`):\n"
            "  registry credentials held as secrets, never shown in validation errors or reprs.\n\n"
            "    spec = TemplateSpec(template_id='analytics', image='python:3.13', packages=['pandas'])") {
    // Each import binds a module global that later code reads back through g(), so these must run
    // before any class below is built.
    from_import("enum", {"Enum"});
    from_import("pathlib", {"Path"});
    from_import("typing", {"Annotated", "Literal"});
    from_import("pydantic", {"BaseModel", "Field", "SecretStr", "field_validator", "model_validator"});
    from_import("velk_tools.code_interpreter.errors", {"Stage"});
    from_import("velk_tools.code_interpreter.redaction", {"redact"});

    // Members carry lowercase string values, so a status serialises as 'success', 'skipped',
    // 'unsupported' or 'failed'.
    make_enum("TemplateBuildStatus", g("Enum"),
              {
                  {"SUCCESS", nb::str("success")},
                  {"SKIPPED", nb::str("skipped")},
                  {"UNSUPPORTED", nb::str("unsupported")},
                  {"FAILED", nb::str("failed")},
              },
              "Outcome of one template build or ensure.");

    // Putting str among the bases makes every member a string as well, so SandboxProvider.E2B ==
    // 'e2b' holds and it serialises as its value.
    ClassBuilder("SandboxProvider", nb::make_tuple(g("str"), g("Enum")), nb::dict())
        .doc("The sandbox back end a template reference belongs to.")
        .attr("E2B", nb::str("e2b"))
        .attr("OPENSANDBOX", nb::str("opensandbox"))
        .attr("BEDROCK", nb::str("bedrock"))
        .build();

    object str_t = g("str");
    object secret_t = g("SecretStr");

    // Each credential model pins `type` to one literal and defaults it to that same literal. The
    // discriminated union below keys on it. Secret fields are SecretStr, whose str and repr show a
    // mask, and the reveal method is the one path to the plain value.
    ClassBuilder("BasicAuth", g("BaseModel"))
        .attr("model_config", hidden_input_config())
        .doc("User name and password for a registry with basic authentication.")
        .field("type", literal_of("basic"), nb::str("basic"))
        .field("username", str_t)
        .field("password", secret_t)
        .def("reveal_password",
             [](Params<"self -> str"> &a) -> object { return a["self"_p].attr("password").attr("get_secret_value")(); },
             "The plain password, for the moment it is handed to a provider SDK.")
        .build();

    ClassBuilder("AwsAuth", g("BaseModel"))
        .attr("model_config", hidden_input_config())
        .doc("AWS container registry access through IAM credentials.")
        .field("type", literal_of("aws"), nb::str("aws"))
        .field("access_key_id", str_t)
        .field("secret_access_key", secret_t)
        .field("region", str_t)
        .def("reveal_secret_key",
             [](Params<"self -> str"> &a) -> object { return a["self"_p].attr("secret_access_key").attr("get_secret_value")(); },
             "The plain secret access key, for the moment it is handed to a provider SDK.")
        .build();

    // Unlike the other two models, the secret here may be a path. resolved_service_account_json
    // decides which by probing the filesystem.
    ClassBuilder("GcpAuth", g("BaseModel"))
        .attr("model_config", hidden_input_config())
        .doc("GCP Artifact Registry or Container Registry access through a service account.\n\n"
             "`service_account_json` holds the JSON content itself or a path to the JSON file.")
        .field("type", literal_of("gcp"), nb::str("gcp"))
        .field("service_account_json", secret_t)
        .def("resolved_service_account_json", resolved_service_account_json,
             "The service-account JSON content: the file's text when the value names a readable\n"
             "regular file, else the value itself.")
        .build();

    {
        // The three models are joined into one union and annotated with
        // Field(discriminator='type'). Pydantic then picks the model from the input's `type`, so
        // {'type': 'aws', ...} is validated only as AwsAuth and an unknown type fails.
        object un = g("BasicAuth") | g("AwsAuth") | g("GcpAuth");
        object disc = call_kw(g("Field"), [] {
            nb::dict d;
            d["discriminator"] = "type";
            return d;
        }());
        set_global("RegistryAuth", g("Annotated")[nb::make_tuple(un, disc)]);
    }

    // Optional types shared by several TemplateSpec fields. Each of those fields defaults to None.
    object opt_str = str_t | nb::none();
    object opt_int = g("int") | nb::none();

    ClassBuilder spec("TemplateSpec", g("BaseModel"));
    // Hidden input matters here because registry_auth nests credentials inside the spec.
    spec.attr("model_config", hidden_input_config());
    // cpu_count must be at least 1 and memory_mb at least 128 when given, and None skips both
    // bounds. The deprecated fields still store their values, but pydantic warns whenever they are
    // read.
    spec.doc("Provider-neutral description of a template to build.\n\n"
             "`template_id` is the stable handle (an E2B alias or an OpenSandbox snapshot name); the\n"
             "source is `image` (with optional `registry_auth`), or one of the deprecated\n"
             "`dockerfile` and `base_template`.")
        .field("template_id", str_t)
        .field("image", opt_str, nb::none())
        .field("registry_auth", g("RegistryAuth") | nb::none(), nb::none())
        .field("packages", g("list")[str_t] | nb::none(), nb::none())
        .field("start_cmd", opt_str, nb::none())
        .field("ready_cmd", opt_str, nb::none())
        .field("cpu_count", opt_int, pydantic_field(nb::none(), {{"ge", nb::int_(1)}}))
        .field("memory_mb", opt_int, pydantic_field(nb::none(), {{"ge", nb::int_(128)}}))
        .field("base_template", opt_str,
               pydantic_field(nb::none(), {{"deprecated",
                            nb::str("base_template is deprecated; use 'image' (an image registry reference) instead.")}}))
        .field("dockerfile", opt_str,
               pydantic_field(nb::none(), {{"deprecated",
                            nb::str("dockerfile is deprecated; use 'image' (an image registry reference) instead.")}}))
        .field("force_rebuild", g("bool"), nb::bool_(false));
    {
        // The function is made a method, wrapped by model_validator(mode='after') and set as a
        // class attribute before build(). Pydantic only collects validators present when the class
        // is created.
        object f = spec.method("_registry_auth_requires_image", registry_auth_requires_image);
        spec.attr("_registry_auth_requires_image", g("model_validator")("mode"_a = "after")(f));
    }
    spec.build();

    ClassBuilder("TemplateRef", g("BaseModel"))
        .doc("A self-describing reference to a built template: the provider and its native value\n"
             "(an E2B alias or an OpenSandbox snapshot name).")
        .field("provider", g("SandboxProvider"))
        .field("value", str_t)
        .build();

    ClassBuilder res("TemplateBuildResult", g("BaseModel"));
    // Pydantic does not validate defaults unless asked, so the default empty detail never passes
    // through the mask.
    res.doc("Outcome of one template build or ensure; `detail` is masked when it is set.")
        .field("status", g("TemplateBuildStatus"))
        .field("template_ref", g("TemplateRef") | nb::none(), nb::none())
        .field("detail", str_t, nb::str(""))
        .field("stage", g("Stage") | nb::none(), nb::none())
        .field("logs", str_t, nb::str(""));
    {
        // Every detail given to the model goes through redact, so a result built from raw error
        // text stores only the redacted form.
        object f = res.method("_mask_detail",
                              [](Params<"cls, detail: str"> &a) -> object { return g("redact")(a["detail"_p]); });
        // field_validator is given a classmethod here. steal takes ownership of the new reference,
        // and a null result means Python already set an error.
        object cm = nb::steal(PyClassMethod_New(f.ptr()));
        if (!cm) throw_error();
        res.attr("_mask_detail", g("field_validator")("detail")(cm));
    }
    res.build();
}
