"""The execution result model and its factory."""

import enum

import pydantic
import pytest

from velk_tools.code_interpreter import redaction
from velk_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus, FailureDetail

SECRET = "velk-models-test-secret-71d0aa"
redaction.register_secret(SECRET)


def test_status_is_a_plain_enum():
    assert not issubclass(ExecutionStatus, str) and issubclass(ExecutionStatus, enum.Enum)
    assert [(m.name, m.value) for m in ExecutionStatus] == [
        ("SUCCESS", "success"),
        ("ERROR", "error"),
        ("TIMEOUT", "timeout"),
        ("UNKNOWN", "unknown"),
    ]
    assert ExecutionStatus.SUCCESS != "success" and ExecutionStatus("error") is ExecutionStatus.ERROR


def test_defaults_with_status_alone():
    r = ExecutionResult(status=ExecutionStatus.SUCCESS)
    assert r.model_dump() == {
        "status": ExecutionStatus.SUCCESS,
        "code": "",
        "stdout": "",
        "stderr": "",
        "text": "",
        "error": "",
        "exit_code": 0,
        "duration_ms": None,
        "failure": None,
    }
    assert list(ExecutionResult.model_fields) == list(r.model_dump())


@pytest.mark.parametrize(
    ("cls", "kwargs"),
    [
        (ExecutionResult, {}),
        (ExecutionResult, {"status": "finished"}),
        (ExecutionResult, {"status": ExecutionStatus.ERROR, "exit_code": "one"}),
        (ExecutionResult, {"status": ExecutionStatus.ERROR, "failure": {"retry_safe": True}}),
        (FailureDetail, {"retry_safe": True}),
        (FailureDetail, {"exception_type": "builtins.ValueError"}),
    ],
)
def test_validation_failures(cls, kwargs):
    with pytest.raises(pydantic.ValidationError):
        cls(**kwargs)


def test_models_use_library_defaults():
    detail = FailureDetail(exception_type="builtins.ConnectionError", retry_safe=True, ignored="x")
    assert detail.model_dump() == {"exception_type": "builtins.ConnectionError", "retry_safe": True}
    r = ExecutionResult(status="timeout", failure={"exception_type": "e.X", "retry_safe": False})
    assert r.status is ExecutionStatus.TIMEOUT and r.failure == FailureDetail(exception_type="e.X", retry_safe=False)
    r.stdout = "mutable"
    assert r.stdout == "mutable"
    assert ExecutionResult.__module__ == FailureDetail.__module__ == "velk_tools.code_interpreter.code_sandbox.models"


@pytest.mark.parametrize(
    ("status", "stdout", "error", "text", "exit_code"),
    [
        (ExecutionStatus.SUCCESS, "out", "", "out", 0),
        (ExecutionStatus.SUCCESS, "out", "odd error", "odd error", 0),
        (ExecutionStatus.ERROR, "partial", "", "partial", 1),
        (ExecutionStatus.ERROR, "partial", "Traceback: boom", "Traceback: boom", 1),
        (ExecutionStatus.TIMEOUT, "", "", "", 1),
        (ExecutionStatus.UNKNOWN, "x", "", "x", 1),
    ],
)
def test_create_text_and_exit_code(status, stdout, error, text, exit_code):
    r = ExecutionResult.create(status, "print(1)", stdout=stdout, error=error)
    assert (r.status, r.code, r.stdout, r.text, r.error, r.exit_code) == (
        status, "print(1)", stdout, text, error, exit_code,
    )  # fmt: skip


def test_create_keeps_a_string_error_unchanged():
    text = f"NameError: {SECRET} is not defined"  # the user program's own text
    r = ExecutionResult.create(ExecutionStatus.ERROR, "x", error=text)
    assert r.error == r.text == text


def test_create_masks_an_exception():
    r = ExecutionResult.create(ExecutionStatus.UNKNOWN, "x", error=ConnectionError(f"auth {SECRET} failed"))
    assert r.error == r.text == "auth [SECRET] failed"
    assert r.exit_code == 1


def test_create_masking_failure_gives_the_qualified_type(monkeypatch):
    from velk_core.masking.text import MaskingRuleError

    def broken(text, rules):
        raise MaskingRuleError("rule failed")

    monkeypatch.setattr(redaction, "mask_text", broken)
    r = ExecutionResult.create(ExecutionStatus.ERROR, "x", stdout="out", error=ValueError(f"bad {SECRET}"))
    assert r.error == r.text == "builtins.ValueError"


def test_create_with_an_empty_exception_message_falls_back_to_stdout():
    r = ExecutionResult.create(ExecutionStatus.ERROR, "x", stdout="partial", error=TimeoutError())
    assert (r.error, r.text) == ("", "partial")


def test_create_all_positional_and_subclass():
    class Custom(ExecutionResult):
        pass

    detail = FailureDetail(exception_type="httpx.ReadError", retry_safe=False)
    r = Custom.create(ExecutionStatus.ERROR, "c", "o", "e", "err", 12, detail)
    assert type(r) is Custom
    assert (r.stdout, r.stderr, r.error, r.duration_ms, r.failure) == ("o", "e", "err", 12, detail)


def test_create_validates_like_construction():
    with pytest.raises(pydantic.ValidationError):
        ExecutionResult.create(ExecutionStatus.ERROR, "x", error=42)
    with pytest.raises(pydantic.ValidationError):
        ExecutionResult.create(ExecutionStatus.ERROR, "x", duration_ms="soon")
    with pytest.raises(TypeError):
        ExecutionResult.create(ExecutionStatus.ERROR)


def test_create_propagates_a_failing_exception_check():
    failure = RuntimeError("no class")

    class Opaque:
        @property
        def __class__(self):
            raise failure

    with pytest.raises(RuntimeError) as info:
        ExecutionResult.create(ExecutionStatus.ERROR, "x", error=Opaque())
    assert info.value is failure
