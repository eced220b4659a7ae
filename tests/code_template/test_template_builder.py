"""BaseTemplateBuilder: the interface and the ensure-or-build step every builder inherits."""

import abc
import logging

import pytest

from velk_tools.code_interpreter.code_template import BaseTemplateBuilder
from velk_tools.code_interpreter.code_template import template_builder as tb_module
from velk_tools.code_interpreter.code_template.models import (
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from velk_tools.code_interpreter.errors import SandboxExecutionError, Stage, TemplateBuildError
from velk_tools.code_interpreter.redaction import register_secret
from template_support import fresh_secret

FAILED = TemplateBuildResult(status=TemplateBuildStatus.FAILED, detail="broke", logs="build log")
UNSUPPORTED = TemplateBuildResult(status=TemplateBuildStatus.UNSUPPORTED, detail="no templates")


class ScriptedBuilder(BaseTemplateBuilder):
    """A builder whose usability answers and build outcome are scripted."""

    def __init__(self, usable=(), outcome=None):
        self.usable = list(usable)  # answers of successive is_usable calls
        self.outcome = outcome
        self.calls = []

    @property
    def provider(self):
        return SandboxProvider.OPENSANDBOX

    @property
    def supports_build(self):
        raise AssertionError("ensure never reads supports_build")

    def is_usable(self, template_id):
        self.calls.append(("is_usable", template_id))
        answer = self.usable.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def build(self, spec):
        self.calls.append(("build", spec.template_id))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        if self.outcome is None:
            return TemplateBuildResult(status=TemplateBuildStatus.SUCCESS, template_ref=self._make_ref(spec.template_id))
        return self.outcome


def spec(force=False, template_id="tpl"):
    return TemplateSpec(template_id=template_id, force_rebuild=force)


def test_interface_shape():
    assert BaseTemplateBuilder.__bases__ == (abc.ABC,)
    assert BaseTemplateBuilder.__abstractmethods__ == {"provider", "supports_build", "is_usable", "build"}
    with pytest.raises(TypeError):
        BaseTemplateBuilder()

    class Partial(BaseTemplateBuilder):
        provider = SandboxProvider.E2B

    with pytest.raises(TypeError):
        Partial()

    class Calls(ScriptedBuilder):
        def build(self, spec):
            return super().build(spec)

    with pytest.raises(NotImplementedError):
        BaseTemplateBuilder.build(Calls(), spec())
    with pytest.raises(NotImplementedError):
        BaseTemplateBuilder.provider.fget(Calls())


def test_reference_helpers():
    builder = ScriptedBuilder(usable=[1, 0])
    assert builder._make_ref("v") == TemplateRef(provider=SandboxProvider.OPENSANDBOX, value="v")
    skipped = builder._skipped("v", "why")
    assert (skipped.status, skipped.template_ref.value, skipped.detail, skipped.stage, skipped.logs) == (
        TemplateBuildStatus.SKIPPED, "v", "why", None, "")
    assert builder._resolve_ref("a") == "a"  # true by truth value
    assert builder._resolve_ref("a") is None


# usable: scripted is_usable answers; outcome: build result or exception;
# expected: (status, detail, ref value, stage), calls made.
@pytest.mark.parametrize(
    "force, usable, outcome, expected, calls",
    [
        (False, [True], None, ("skipped", "already usable", "tpl", None), ["is_usable"]),
        (False, ["yes"], None, ("skipped", "already usable", "tpl", None), ["is_usable"]),
        (False, [False], None, ("success", "", "tpl", None), ["is_usable", "build"]),
        (False, [False, True], FAILED,
         ("skipped", "usable after failed build (concurrent build?)", "tpl", None), ["is_usable", "build", "is_usable"]),
        (False, [False, False], FAILED, ("failed", "broke", None, None), ["is_usable", "build", "is_usable"]),
        (False, [False], UNSUPPORTED, ("unsupported", "no templates", None, None), ["is_usable", "build"]),
        (True, [], FAILED, ("failed", "broke", None, None), ["build"]),  # forced: no look-up either side
        (True, [], None, ("success", "", "tpl", None), ["build"]),
        (False, [False], SandboxExecutionError("pip broke", stage=Stage.PACKAGE_INSTALL),
         ("failed", "pip broke", None, Stage.PACKAGE_INSTALL), ["is_usable", "build"]),
        (False, [False], ValueError("bad spec"), ("failed", "bad spec", None, Stage.TEMPLATE_BUILD), ["is_usable", "build"]),
        (False, [OSError("lookup down")], None, ("failed", "lookup down", None, Stage.TEMPLATE_BUILD), ["is_usable"]),
        (False, [False, RuntimeError("recheck down")], FAILED,
         ("failed", "recheck down", None, Stage.TEMPLATE_BUILD), ["is_usable", "build", "is_usable"]),
    ],
)
def test_ensure(records, force, usable, outcome, expected, calls):
    builder = ScriptedBuilder(usable=usable, outcome=outcome)
    result = builder.ensure(spec(force))
    ref_value = result.template_ref.value if result.template_ref else None
    assert (result.status.value, result.detail, ref_value, result.stage) == expected
    assert [c[0] for c in builder.calls] == calls
    if result.template_ref is not None:
        assert result.template_ref.provider is SandboxProvider.OPENSANDBOX
    if isinstance(outcome, TemplateBuildResult) and expected[1] == outcome.detail:
        assert result is outcome  # the build's own result, unchanged
    caught = expected[3] is not None
    assert len(records) == (1 if caught else 0)
    if caught:
        [record] = records
        assert record.levelno == logging.WARNING and record.name == tb_module.__name__
        assert record.getMessage() == f"ensure failed for template 'tpl': {expected[1]}"
        assert record.error_code is expected[3]
        assert result.logs == ""


def test_ensure_masks_and_escapes(records):
    secret = fresh_secret()
    register_secret(secret)
    builder = ScriptedBuilder(usable=[False], outcome=TemplateBuildError(f"token {secret}", stage=Stage.TEMPLATE_BUILD))
    result = builder.ensure(spec(template_id="it's"))
    assert result.detail == "token [SECRET]"
    [record] = records
    assert record.getMessage() == "ensure failed for template \"it's\": token [SECRET]"
    assert secret not in (record.exc_text or "") and record.exc_info is None

    records.clear()
    result = ScriptedBuilder(usable=[False], outcome=KeyError()).ensure(spec())
    assert result.detail == ""
    assert records[0].getMessage() == "ensure failed for template 'tpl': "


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)])
def test_ensure_lets_base_exceptions_through(records, exc):
    with pytest.raises(type(exc)):
        ScriptedBuilder(usable=[False], outcome=exc).ensure(spec())
    assert records == []
