"""The template model: template specs, credentials, reference and build result."""

import json
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pydantic
import pytest

from velk_tools.code_interpreter import redaction
from velk_tools.code_interpreter.code_template import models
from velk_tools.code_interpreter.code_template.models import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from velk_tools.code_interpreter.errors import Stage
from velk_tools.code_interpreter.redaction import register_secret
from velk_core.masking.text import MaskingRuleError
from template_support import fresh_secret

AUTH_NEEDS_IMAGE = "registry_auth requires 'image' (the registry reference it authenticates)"
BASIC = {"type": "basic", "username": "u", "password": "pw-123456789"}
AWS = {"type": "aws", "access_key_id": "AKIDEXAMPLE", "secret_access_key": "aws-secret-value", "region": "eu-west-1"}


def test_module_shape_and_enums():
    names = [n for n in vars(models) if n in {
        "TemplateBuildStatus", "SandboxProvider", "BasicAuth", "AwsAuth", "GcpAuth", "RegistryAuth",
        "TemplateSpec", "TemplateRef", "TemplateBuildResult"}]
    assert names == ["TemplateBuildStatus", "SandboxProvider", "BasicAuth", "AwsAuth", "GcpAuth",
                     "RegistryAuth", "TemplateSpec", "TemplateRef", "TemplateBuildResult"]
    assert [m.value for m in TemplateBuildStatus] == ["success", "skipped", "unsupported", "failed"]
    assert [m.value for m in SandboxProvider] == ["e2b", "opensandbox", "bedrock"]
    assert SandboxProvider.E2B == "e2b" and isinstance(SandboxProvider.E2B, str)
    assert TemplateBuildStatus.SUCCESS != "success"
    for cls in (TemplateSpec, TemplateRef, TemplateBuildResult, BasicAuth, AwsAuth, GcpAuth):
        assert issubclass(cls, pydantic.BaseModel) and cls.__module__ == models.__name__


def test_spec_defaults():
    spec = TemplateSpec(template_id="t")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        dumped = spec.model_dump()
    assert dumped == {
        "template_id": "t", "image": None, "registry_auth": None, "packages": None, "start_cmd": None,
        "ready_cmd": None, "cpu_count": None, "memory_mb": None, "base_template": None, "dockerfile": None,
        "force_rebuild": False,
    }
    assert list(TemplateSpec.model_fields) == list(dumped)


@pytest.mark.parametrize(
    "kwargs, ok",
    [
        ({"image": "", "registry_auth": BASIC}, True),  # an empty image still counts as an image
        ({"image": "reg/x:1", "registry_auth": AWS}, True),
        ({"registry_auth": BASIC}, False),
        ({"registry_auth": BASIC, "dockerfile": "FROM x"}, False),
        ({"registry_auth": AWS, "base_template": "base"}, False),
        ({"cpu_count": 0}, False),
        ({"cpu_count": 1}, True),
        ({"cpu_count": 10_000}, True),
        ({"memory_mb": 127}, False),
        ({"memory_mb": 128}, True),
        ({"cpu_count": None, "memory_mb": None}, True),
        ({"image": "x", "registry_auth": {"username": "u", "password": "p"}}, False),  # no tag
        ({"image": "x", "registry_auth": {**BASIC, "type": "ftp"}}, False),
        ({"image": "x", "registry_auth": {k: v for k, v in AWS.items() if k != "region"}}, False),
        ({"image": "x", "registry_auth": {"type": "gcp", "service_account_json": "{}"}}, True),
        ({"image": "x", "registry_auth": BasicAuth(username="u", password="p")}, True),
        ({"packages": ["numpy", 3]}, False),
        ({"template_id_typo": "x"}, True),  # unknown keys are dropped
    ],
)
def test_spec_validation(kwargs, ok):
    if ok:
        spec = TemplateSpec(template_id="t", **kwargs)
        assert not hasattr(spec, "template_id_typo")
        return
    with pytest.raises(pydantic.ValidationError) as info:
        TemplateSpec(template_id="t", **kwargs)
    if "registry_auth" in kwargs and "image" not in kwargs:
        assert AUTH_NEEDS_IMAGE in str(info.value)


def test_registry_auth_is_told_apart_by_tag():
    assert isinstance(TemplateSpec(template_id="t", image="i", registry_auth=AWS).registry_auth, AwsAuth)
    assert isinstance(TemplateSpec(template_id="t", image="i", registry_auth=BASIC).registry_auth, BasicAuth)
    assert BasicAuth(username="u", password="p").type == "basic"  # built directly, no tag needed
    with pytest.raises(pydantic.ValidationError):
        BasicAuth(type="aws", username="u", password="p")


def test_secrets_never_show():
    gcp_key = fresh_secret("gcp")
    spec = TemplateSpec(template_id="t", image="i", registry_auth={"type": "gcp", "service_account_json": gcp_key})
    basic = BasicAuth(username="u", password="pw-123456789")
    aws = AwsAuth(**AWS)
    for text in (repr(spec), spec.model_dump_json(), repr(basic), str(aws), aws.model_dump_json()):
        for secret in (gcp_key, "pw-123456789", "aws-secret-value"):
            assert secret not in text
    assert basic.reveal_password() == "pw-123456789"
    assert aws.reveal_secret_key() == "aws-secret-value"
    # A failed validation does not show the credentials it was given either.
    for bad in ({"registry_auth": {**BASIC, "password": gcp_key}},
                {"image": "i", "registry_auth": {"type": "gcp", "service_account_json": gcp_key, "x": 1},
                 "cpu_count": 0}):
        with pytest.raises(pydantic.ValidationError) as info:
            TemplateSpec(template_id="t", **bad)
        assert gcp_key not in str(info.value)


def test_deprecated_sources_warn_on_read_only():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        spec = TemplateSpec(template_id="t", dockerfile="FROM x", base_template=None)
    for field, value in (("dockerfile", "FROM x"), ("base_template", None)):
        with pytest.warns(DeprecationWarning, match=rf"^{field} is deprecated; use 'image' \(an image registry "
                                                     r"reference\) instead\.$"):
            assert getattr(spec, field) == value
    props = TemplateSpec.model_json_schema()["properties"]
    assert props["dockerfile"]["deprecated"] and props["base_template"]["deprecated"]


def test_template_ref_round_trip():
    ref = TemplateRef(provider="opensandbox", value="snap")
    text = ref.model_dump_json()
    assert json.loads(text) == {"provider": "opensandbox", "value": "snap"}
    assert list(json.loads(text)) == ["provider", "value"]
    back = TemplateRef.model_validate_json(text)
    assert back == ref and back.provider is SandboxProvider.OPENSANDBOX
    assert TemplateRef.model_validate({"provider": "e2b", "value": "a"}).provider is SandboxProvider.E2B


def test_result_masks_detail_but_not_logs(monkeypatch):
    secret = fresh_secret()
    register_secret(secret)
    result = TemplateBuildResult(status=TemplateBuildStatus.FAILED, detail=f"boom {secret}", logs=f"log {secret}")
    assert result.detail == "boom [SECRET]"
    assert result.logs == f"log {secret}"
    assert result.stage is None and result.template_ref is None
    assert TemplateBuildResult(status=TemplateBuildStatus.SUCCESS).detail == ""
    assert TemplateBuildResult(status="failed", stage="package_install").stage is Stage.PACKAGE_INSTALL

    def fail(text, rules):
        raise MaskingRuleError("rule failed", rule_name="X")

    monkeypatch.setattr(redaction, "mask_text", fail)
    assert TemplateBuildResult(status=TemplateBuildStatus.FAILED, detail="x").detail == "[REDACTION FAILED]"


def test_models_are_mutable_without_revalidation():
    result = TemplateBuildResult(status=TemplateBuildStatus.FAILED)
    result.detail = "unmasked after construction"
    assert result.detail == "unmasked after construction"


@pytest.fixture
def sa_file(tmp_path):
    path = tmp_path / "sa.json"
    path.write_bytes(b'{"type": "service_account"}\r\n')
    return path


@pytest.mark.parametrize(
    "make_value, expected",
    [
        (lambda p: '{"inline": true}', lambda p: '{"inline": true}'),
        (lambda p: str(p), lambda p: '{"type": "service_account"}\n'),  # text read, line endings normalised
        (lambda p: str(p.parent / "missing.json"), lambda p: str(p.parent / "missing.json")),
        (lambda p: str(p.parent), lambda p: str(p.parent)),  # a directory
        (lambda p: "x" * 5000, lambda p: "x" * 5000),  # a name too long for the filesystem
        (lambda p: "a\x00b", lambda p: "a\x00b"),
    ],
)
def test_resolved_service_account_json(sa_file, make_value, expected):
    auth = GcpAuth(service_account_json=make_value(sa_file))
    assert auth.resolved_service_account_json() == expected(sa_file)


def test_resolved_service_account_json_read_failures(sa_file, monkeypatch):
    sa_file.write_bytes(b"\xff\xfe not utf-8")
    with pytest.raises(UnicodeDecodeError):
        GcpAuth(service_account_json=str(sa_file)).resolved_service_account_json()

    def refuse(self, *a, **k):
        raise PermissionError("no")

    monkeypatch.setattr(Path, "read_text", refuse)
    assert GcpAuth(service_account_json=str(sa_file)).resolved_service_account_json() == str(sa_file)


def test_package_imports_no_provider_sdk():
    code = (
        "import sys\n"
        "import velk_tools.code_interpreter.code_template as p\n"
        "print(p.__all__)\n"
        "print(sorted(m for m in ('e2b', 'opensandbox', 'aioboto3', 'boto3') if m in sys.modules))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ)).stdout.splitlines()
    assert out == [
        "['AwsAuth', 'BaseTemplateBuilder', 'BasicAuth', 'GcpAuth', 'RegistryAuth', 'SandboxProvider', "
        "'TemplateBuildResult', 'TemplateBuildStatus', 'TemplateRef', 'TemplateSpec']",
        "[]",
    ]
