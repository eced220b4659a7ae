"""BedrockTemplateBuilder: the provider without templates answers "unsupported"."""

import pytest

from velk_tools.code_interpreter.code_template import BaseTemplateBuilder
from velk_tools.code_interpreter.code_template.bedrock_template_builder import (
    _UNSUPPORTED_DETAIL,
    BedrockTemplateBuilder,
)
from velk_tools.code_interpreter.code_template.models import SandboxProvider, TemplateBuildStatus, TemplateSpec

SPECS = [
    TemplateSpec(template_id="t"),
    TemplateSpec(template_id="t", force_rebuild=True),
    TemplateSpec(template_id="t", image="i", packages=["numpy"],
                 registry_auth={"type": "basic", "username": "u", "password": "p"}),
]


def test_shape():
    builder = BedrockTemplateBuilder()
    assert BedrockTemplateBuilder.__bases__ == (BaseTemplateBuilder,)
    assert builder.provider is SandboxProvider.BEDROCK
    assert builder.supports_build is False
    assert [builder.is_usable(h) for h in ("", "t", "qxsandbox-base")] == [False, False, False]
    assert _UNSUPPORTED_DETAIL == (
        "Bedrock AgentCore has no template mechanism; install packages per session via "
        "BedrockAgentCoreSandbox.execute_command('pip install ...').")


@pytest.mark.parametrize("spec", SPECS)
@pytest.mark.parametrize("operation", ["build", "ensure"])
def test_every_answer_is_unsupported(records, spec, operation):
    result = getattr(BedrockTemplateBuilder(), operation)(spec)
    assert (result.status, result.template_ref, result.detail, result.stage, result.logs) == (
        TemplateBuildStatus.UNSUPPORTED, None, _UNSUPPORTED_DETAIL, None, "")
    assert records == []
