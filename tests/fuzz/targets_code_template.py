"""Fuzz targets of the template builders: the model constructors and every builder operation.

The E2B builder runs against the real SDK's template definitions with the service
calls answered locally, so no target reaches the network.
"""


def targets():
    from e2b import Template
    from e2b.exceptions import BuildException

    from velk_tools.code_interpreter.code_template import e2b_template_builder as e2b_module
    from velk_tools.code_interpreter.code_template.bedrock_template_builder import BedrockTemplateBuilder
    from velk_tools.code_interpreter.code_template.models import (
        AwsAuth,
        BasicAuth,
        GcpAuth,
        TemplateBuildResult,
        TemplateBuildStatus,
        TemplateRef,
        TemplateSpec,
    )
    from velk_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder

    class LocalTemplate(Template):
        """The SDK's Template with its service calls answered here."""

        @classmethod
        def exists(cls, name, **opts):
            return bool(hash(repr(name)) % 2)

        @classmethod
        def get_tags(cls, template_id, **opts):
            return ["default"]

        @classmethod
        def build(cls, template, *args, **kwargs):
            raise BuildException("no service here")

    e2b_module.Template = LocalTemplate

    class ScriptedBuilder(BaseTemplateBuilder):
        provider = property(lambda self: "e2b")
        supports_build = property(lambda self: True)

        def is_usable(self, template_id):
            return False

        def build(self, spec):
            return TemplateBuildResult(status=TemplateBuildStatus.FAILED, detail="no")

    e2b = e2b_module.E2BTemplateBuilder(api_key="fuzz-key-0123456789", domain="localhost.invalid")
    bedrock = BedrockTemplateBuilder()
    scripted = ScriptedBuilder()
    gcp = GcpAuth(service_account_json='{"type": "service_account"}')

    yield "TemplateSpec", TemplateSpec
    yield "TemplateRef", TemplateRef
    yield "TemplateBuildResult", TemplateBuildResult
    yield "BasicAuth", BasicAuth
    yield "AwsAuth", AwsAuth
    yield "GcpAuth", GcpAuth
    yield "BasicAuth.reveal_password", BasicAuth(username="u", password="p").reveal_password
    yield "AwsAuth.reveal_secret_key", AwsAuth(access_key_id="a", secret_access_key="s", region="r").reveal_secret_key
    yield "GcpAuth.resolved_service_account_json", gcp.resolved_service_account_json
    yield "BaseTemplateBuilder.ensure", scripted.ensure
    yield "BaseTemplateBuilder._resolve_ref", scripted._resolve_ref
    yield "BaseTemplateBuilder._make_ref", scripted._make_ref
    yield "BaseTemplateBuilder._skipped", scripted._skipped
    yield "E2BTemplateBuilder", e2b_module.E2BTemplateBuilder
    yield "E2BTemplateBuilder.build", e2b.build
    yield "E2BTemplateBuilder.ensure", e2b.ensure
    yield "E2BTemplateBuilder.is_usable", e2b.is_usable
    yield "E2BTemplateBuilder._alias_exists", e2b._alias_exists
    yield "E2BTemplateBuilder._create_template", e2b._create_template
    yield "E2BTemplateBuilder._from_registry", e2b._from_registry
    yield "E2BTemplateBuilder._api_opts", e2b._api_opts
    yield "E2BTemplateBuilder._failed", e2b._failed
    yield "E2BTemplateBuilder.ensure_default", e2b.ensure_default
    yield "BedrockTemplateBuilder", BedrockTemplateBuilder
    yield "BedrockTemplateBuilder.build", bedrock.build
    yield "BedrockTemplateBuilder.ensure", bedrock.ensure
    yield "BedrockTemplateBuilder.is_usable", bedrock.is_usable
