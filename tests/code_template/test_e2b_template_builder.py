"""E2BTemplateBuilder: real SDK template definitions, with the service calls faked."""

import json
import logging
import os
import subprocess
import sys
import warnings

import pytest
from e2b.exceptions import AuthenticationException, BuildException, TemplateException

from velk_tools.code_interpreter.code_template import e2b_template_builder as e2b_module
from velk_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder
from velk_tools.code_interpreter.code_template.models import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)
from velk_tools.code_interpreter.code_sandbox.constants import DEFAULT_SANDBOX_IMAGE
from velk_tools.code_interpreter import redaction
from template_support import fresh_secret

PORT_CHECK = '[ -n "$(ss -Htuln sport = :49999)" ]'  # what the SDK makes of wait_for_port(49999)
CI_START = "sudo /root/.jupyter/start-up.sh"
NO_SOURCE = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"
DOCKERFILE = "FROM python:3.12\nRUN echo ready"

# Reading the legacy sources warns by design (see test_image_source_reads_no_legacy_field).
pytestmark = pytest.mark.filterwarnings("ignore:(dockerfile|base_template) is deprecated:DeprecationWarning")


def messages(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelno == level]


def build_one(service, **fields):
    """Build a spec through a fresh builder; return (result, definition JSON or None, build kwargs)."""
    result = E2BTemplateBuilder().build(TemplateSpec(template_id="tpl", **fields))
    if service.builds:
        definition, kwargs = service.builds[-1]
        return result, definition, kwargs
    return result, None, None


# --- construction and shape ------------------------------------------------------------


def test_shape_and_construction(service):
    key = fresh_secret("e2b")
    builder = E2BTemplateBuilder(api_key=key, domain="e2b.example")
    assert builder.provider is SandboxProvider.E2B and builder.provider == "e2b"
    assert builder.supports_build is True
    assert service.calls == []
    assert (builder._api_key, builder._domain) == (key, "e2b.example")
    assert builder._api_opts() == {"api_key": key, "domain": "e2b.example"}
    assert redaction.redact(f"x {key}") == "x [SECRET]"
    assert e2b_module._DEFAULT_CI_START_CMD == CI_START and e2b_module._DEFAULT_CI_PORT == 49999
    with pytest.raises(TypeError):
        E2BTemplateBuilder("positional-key")


def test_api_options_reach_every_call(service):
    E2BTemplateBuilder().ensure(TemplateSpec(template_id="t", image="i"))
    service.exists_answer = False
    E2BTemplateBuilder(api_key="", domain="").ensure(TemplateSpec(template_id="t", image="i"))
    assert [(name, kw.get("api_key"), kw.get("domain"), "api_key" in kw) for name, _, kw in service.calls] == [
        ("exists", None, None, False),
        ("get_tags", None, None, False),
        ("exists", "", "", True),
        ("build", "", "", True),
    ]
    assert redaction.redact("an empty key is not a secret") == "an empty key is not a secret"


# --- template definitions ----------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, source, start, ready, record",
    [
        # image wins over the deprecated sources and gets the code-interpreter start
        ({"image": "reg/img:1", "dockerfile": DOCKERFILE, "base_template": "base"},
         {"fromImage": "reg/img:1"}, CI_START, PORT_CHECK, "Creating E2B template from image registry: reg/img:1"),
        ({"image": "reg/img:1", "start_cmd": ""}, {"fromImage": "reg/img:1"}, CI_START, PORT_CHECK, None),
        ({"image": "reg/img:1", "start_cmd": "run", "ready_cmd": "check"}, {"fromImage": "reg/img:1"}, "run", "check",
         None),
        # an empty image falls through to the Dockerfile, which sets no start command
        ({"image": "", "dockerfile": DOCKERFILE, "ready_cmd": "ignored"}, {"fromImage": "python:3.12"}, None, None,
         "Creating E2B template from Dockerfile: inline content (31 characters)"),
        ({"base_template": "base", "start_cmd": "run"}, {"fromTemplate": "base"}, "run", PORT_CHECK,
         "Creating E2B template from base: base"),
        ({"base_template": "base"}, {"fromTemplate": "base"}, None, None, None),
    ],
)
def test_sources_and_start_command(service, records, fields, source, start, ready, record):
    result, definition, _ = build_one(service, **fields)
    assert result.status is TemplateBuildStatus.SUCCESS
    for key, value in source.items():
        assert definition[key] == value
    assert "fromImageRegistry" not in definition
    assert definition.get("startCmd") == start and definition.get("readyCmd") == ready
    if record:
        assert record in messages(records)
    if start:
        assert f"Setting E2B start command: {start}" in messages(records)


def test_image_source_reads_no_legacy_field(service):
    spec = TemplateSpec(template_id="tpl", image="i", dockerfile=DOCKERFILE, base_template="b")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert E2BTemplateBuilder().build(spec).status is TemplateBuildStatus.SUCCESS
    with pytest.warns(DeprecationWarning):
        E2BTemplateBuilder().build(TemplateSpec(template_id="tpl", base_template="b"))


def test_dockerfile_path_is_logged_as_is(service, records, tmp_path):
    path = tmp_path / "Dockerfile"
    path.write_text(DOCKERFILE)
    _, definition, _ = build_one(service, dockerfile=str(path))
    assert definition["fromImage"] == "python:3.12"
    assert f"Creating E2B template from Dockerfile: {path}" in messages(records)


def test_dockerfile_content_is_not_logged(service, records):
    token = fresh_secret("ghp")
    content = f"FROM python:3.12\nRUN git clone https://x:{token}@example.com/repo.git"
    build_one(service, dockerfile=content)
    assert f"Creating E2B template from Dockerfile: inline content ({len(content)} characters)" in messages(records)
    assert not any(token in m for m in messages(records))


@pytest.mark.parametrize(
    "packages, command, record",
    [
        (["numpy", "pandas>=2"], "pip install -q numpy 'pandas>=2'", "Baking packages into template: numpy 'pandas>=2'"),
        (["a b", "it's", ""], "pip install -q 'a b' 'it'\"'\"'s' ''", None),
        ([], None, None),
        (None, None, None),
    ],
)
def test_packages(service, records, packages, command, record):
    _, definition, _ = build_one(service, image="i", packages=packages)
    runs = [step["args"] for step in definition["steps"] if step["type"] == "RUN"]
    assert runs == ([[command]] if command else [])
    if record:
        assert record in messages(records)
    if not packages:
        assert not any(m.startswith("Baking packages") for m in messages(records))


@pytest.mark.parametrize("entry", ["-r", "--index-url=https://evil.example/simple", "-e."])
def test_option_shaped_packages_are_rejected(service, records, entry):
    result, definition, _ = build_one(service, image="i", packages=["numpy", entry])
    assert definition is None and service.builds == []
    assert result.status is TemplateBuildStatus.FAILED
    assert result.detail.startswith("template creation failed: package entry ")
    assert repr(entry) in result.detail
    assert len(messages(records, logging.WARNING)) == 1


def test_no_source_fails_without_building(service, records):
    result = E2BTemplateBuilder().build(TemplateSpec(template_id="tpl", image=""))
    assert (result.status, result.template_ref, result.stage, result.logs) == (TemplateBuildStatus.FAILED, None, None, "")
    assert result.detail == f"template creation failed: {NO_SOURCE}"
    assert messages(records, logging.WARNING) == [f"E2B template creation failed for 'tpl': {NO_SOURCE}"]
    assert service.calls == []


@pytest.mark.parametrize(
    "cpu, memory, expected",
    [(None, None, (1, 1024)), (4, 4096, (4, 4096)), (None, 2048, (1, 2048))],
)
def test_build_call(service, cpu, memory, expected):
    result, _, kwargs = build_one(service, image="i", cpu_count=cpu, memory_mb=memory)
    assert list(kwargs) == ["alias", "cpu_count", "memory_mb", "on_build_logs"]
    assert (kwargs["alias"], kwargs["cpu_count"], kwargs["memory_mb"]) == ("tpl", *expected)
    assert callable(kwargs["on_build_logs"])
    assert result.status is TemplateBuildStatus.SUCCESS


def test_success_result_record_and_span(service, records, spans):
    result = E2BTemplateBuilder().build(TemplateSpec(template_id="tpl", image="i", force_rebuild=False))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert (result.template_ref.provider, result.template_ref.value) == (SandboxProvider.E2B, "tpl")
    assert (result.detail, result.stage, result.logs) == ("", None, "")
    assert messages(records)[-1] == "E2B template built: tpl"
    [span] = spans("qx_sandbox.template.build")
    assert dict(span.attributes) == {"qx_sandbox.backend": "e2b", "qx_sandbox.template_id": "tpl"}
    assert span.status.is_ok or span.status.status_code.name == "UNSET"


def test_build_rebuilds_a_usable_alias(service):
    builder = E2BTemplateBuilder()
    for force in (False, True):
        builder.build(TemplateSpec(template_id="tpl", image="i", force_rebuild=force))
    assert service.names() == ["build", "build"]  # build never looks the alias up


@pytest.mark.parametrize(
    "error",
    [BuildException("layer 3 failed"), AuthenticationException("bad key"), TemplateException("Name must be provided")],
)
def test_sdk_build_failure(service, records, spans, error):
    service.build_answer = error
    result, _, _ = build_one(service, image="i")
    assert (result.status, result.template_ref, result.stage) == (TemplateBuildStatus.FAILED, None, None)
    assert result.detail == f"build failed: {error}"
    assert messages(records, logging.WARNING) == [f"E2B template build failed for 'tpl': {error}"]
    [span] = spans("qx_sandbox.template.build")
    assert span.status.status_code.name != "ERROR"  # a failure returned as a result leaves no error mark


def test_api_key_is_masked_in_failures(service, records):
    key = fresh_secret("e2b")
    service.build_answer = AuthenticationException(f"key {key} was rejected")
    result = E2BTemplateBuilder(api_key=key).build(TemplateSpec(template_id="tpl", image="i"))
    assert result.detail == "build failed: key [SECRET] was rejected"
    assert messages(records, logging.WARNING) == ["E2B template build failed for 'tpl': key [SECRET] was rejected"]


# --- registry credentials -------------------------------------------------------------------


def test_basic_and_aws_credentials(service):
    _, definition, _ = build_one(service, image="reg/i", registry_auth=BasicAuth(username="u", password="pw-1234567"))
    assert definition["fromImageRegistry"] == {"type": "registry", "username": "u", "password": "pw-1234567"}
    _, definition, _ = build_one(service, image="reg/i", registry_auth=AwsAuth(
        access_key_id="AKID", secret_access_key="aws-secret", region="eu-west-1"))
    assert definition["fromImageRegistry"] == {
        "type": "aws", "awsAccessKeyId": "AKID", "awsSecretAccessKey": "aws-secret", "awsRegion": "eu-west-1"}
    assert definition["fromImage"] == "reg/i" and definition["startCmd"] == CI_START


def test_gcp_credentials_inline_and_from_file(service, tmp_path):
    key_material = {"type": "service_account", "private_key": fresh_secret("pk")}
    path = tmp_path / "sa.json"
    path.write_text(json.dumps(key_material), encoding="utf-8")
    for value in (json.dumps(key_material), str(path)):
        _, definition, _ = build_one(service, image="gcr.io/p/i", registry_auth=GcpAuth(service_account_json=value))
        registry = definition["fromImageRegistry"]
        assert registry["type"] == "gcp" and json.loads(registry["serviceAccountJson"]) == key_material


@pytest.mark.parametrize(
    "value",
    ['{"private_key": "KEYMATERIAL-0123456789"', "KEYMATERIAL-0123456789", '"KEYMATERIAL-0123456789"',
     "[\"KEYMATERIAL-0123456789\"]", "/no/such/KEYMATERIAL-0123456789.json"],
)
def test_gcp_credentials_that_are_not_json(service, records, value):
    result, definition, _ = build_one(service, image="gcr.io/p/i", registry_auth=GcpAuth(service_account_json=value))
    assert definition is None and service.calls == []
    assert result.detail == "template creation failed: GCP service account JSON is not a valid JSON object"
    shown = [result.detail, *messages(records)] + [r.exc_text or "" for r in records]
    assert not any("KEYMATERIAL" in text for text in shown)


def test_unsupported_credential_kind(service, records):
    class Other:
        pass

    spec = TemplateSpec.model_construct(template_id="tpl", image="i", registry_auth=Other(), packages=None,
                                        start_cmd=None, ready_cmd=None, cpu_count=None, memory_mb=None,
                                        force_rebuild=False)
    result = E2BTemplateBuilder().build(spec)
    assert result.detail == "template creation failed: Unsupported registry auth: Other"
    assert service.calls == []


# --- usability -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "exists, tags, usable, calls, warning",
    [
        (True, ["default"], True, ["exists", "get_tags"], None),
        (1, ("v1",), True, ["exists", "get_tags"], None),
        (False, ["default"], False, ["exists"], None),
        (True, [], False, ["exists", "get_tags"], None),
        (True, None, False, ["exists", "get_tags"], None),
        (AuthenticationException("bad key"), ["x"], False, ["exists"], "E2B template exists check failed for 'al': bad key"),
        (True, TemplateException("boom"), False, ["exists", "get_tags"], "E2B template tag check failed for 'al': boom"),
    ],
)
def test_is_usable(service, records, exists, tags, usable, calls, warning):
    service.exists_answer, service.tags_answer = exists, tags
    answer = E2BTemplateBuilder().is_usable("al")
    assert answer is usable
    assert service.names() == calls
    assert messages(records) == ([warning] if warning else [])


# --- the default template ----------------------------------------------------------------


def test_default_template_already_usable(service, records):
    assert E2BTemplateBuilder().ensure_default() == "qxsandbox-base"
    assert service.names() == ["exists", "get_tags"]
    assert records == []


def test_default_template_built_when_missing(service, records):
    service.exists_answer = False
    assert E2BTemplateBuilder().ensure_default() == "qxsandbox-base"
    [(definition, kwargs)] = service.builds
    assert definition["fromImage"] == DEFAULT_SANDBOX_IMAGE and "fromImageRegistry" not in definition
    assert (definition["startCmd"], definition["readyCmd"], definition["steps"]) == (CI_START, PORT_CHECK, [])
    assert (kwargs["alias"], kwargs["cpu_count"], kwargs["memory_mb"]) == ("qxsandbox-base", 1, 1024)
    assert messages(records, logging.WARNING) == []


def test_default_template_build_fails(service, records):
    service.exists_answer = False
    service.build_answer = BuildException("no capacity")
    assert E2BTemplateBuilder().ensure_default() is None
    assert messages(records, logging.WARNING) == [
        "E2B template build failed for 'qxsandbox-base': no capacity",
        "Could not ensure default E2B template 'qxsandbox-base' (failed: build failed: no capacity); "
        "falling back to E2B's default template",
    ]
    assert service.names() == ["exists", "build", "exists"]


def test_default_template_concurrent_build_wins(service, records):
    service.exists_answer = False
    service.build_answer = BuildException("alias taken")

    def another_builder_finished():
        service.exists_answer = True

    service.on_build = another_builder_finished
    assert E2BTemplateBuilder().ensure_default() == "qxsandbox-base"
    assert not any(m.startswith("Could not ensure") for m in messages(records))


def test_default_template_with_key_and_domain(service):
    E2BTemplateBuilder(api_key="k" * 12, domain="d.example").ensure_default()
    assert all(kw == {"api_key": "k" * 12, "domain": "d.example"} for _, _, kw in service.calls)


# --- import guard ----------------------------------------------------------------------


def test_import_guard_names_the_extra():
    code = (
        "import sys\n"
        "sys.modules['e2b'] = None\n"
        "try:\n"
        "    import velk_tools.code_interpreter.code_template.e2b_template_builder\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(type(e.__cause__).__name__)\n"
        "import velk_tools.code_interpreter.code_template\n"
        "print('package ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ)).stdout.splitlines()
    assert out == [
        "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'velk-tools[e2b]'",
        "ModuleNotFoundError",
        "package ok",
    ]
