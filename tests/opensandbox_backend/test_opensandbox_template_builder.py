"""The OpenSandbox template builder: snapshots built on the local server through the
real synchronous SDK; registry tokens through botocore's Stubber."""

from __future__ import annotations

import base64
import contextvars
import io
import json
import logging
import time
import warnings
from datetime import timedelta
from types import SimpleNamespace

import boto3
import pytest
from botocore.stub import Stubber
from opensandbox.models.sandboxes import SandboxImageSpec
from opensandbox.transport import _sync_retry

from opensandbox_server import Fail, Run
from velk_tools.code_interpreter.code_template import opensandbox_template_builder as otb
from velk_tools.code_interpreter.code_template.models import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)
from velk_tools.code_interpreter.redaction import redact

Builder = otb.OpenSandboxTemplateBuilder


@pytest.fixture
def builder(osb_server):
    return Builder(domain=osb_server.domain, use_server_proxy=False, snapshot_poll_interval=0.0)


@pytest.fixture
def managers(monkeypatch):
    """Every manager the builder makes, with the number of times it was closed."""
    made = []
    real = otb.SandboxManagerSync.create.__func__

    def create(cls, connection_config=None):
        manager = real(cls, connection_config)
        entry = {"closed": 0}
        original = manager.close
        manager.close = lambda: (entry.__setitem__("closed", entry["closed"] + 1), original())
        made.append(entry)
        return manager

    monkeypatch.setattr(otb.SandboxManagerSync, "create", classmethod(create))
    return made


def spec(**kwargs):
    kwargs.setdefault("template_id", "tpl")
    return TemplateSpec(**kwargs)


def messages(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelno == level]


# --- configuration and usability --------------------------------------------------------


def test_defaults_and_key_registration():
    b = Builder()
    assert (b._domain, b._protocol, b._use_server_proxy, b._ready_timeout, b._snapshot_ready_timeout,
            b._snapshot_poll_interval, b._api_key, b._pool_ref) == ("localhost:8080", "http", True, 60, 180,
                                                                    2.0, None, None)
    assert b.provider is SandboxProvider.OPENSANDBOX and b.supports_build is True
    with pytest.raises(TypeError):
        Builder("key")
    Builder(api_key="osb-key-registered-123")
    Builder(api_key="seven77")
    assert redact("osb-key-registered-123 seven77") == "[SECRET] seven77"
    assert b._connection_config().request_timeout == timedelta(seconds=60)


SERVER_PROXY_WARNING = "use_server_proxy is deprecated"


@pytest.mark.parametrize("explicit", [{}, {"use_server_proxy": True}])
def test_server_proxy_warning_only_for_an_explicit_choice(explicit):
    # The default is the system's choice: the SDK's deprecation warning about it
    # reaches only a caller who passed True.
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        config = Builder(**explicit)._connection_config()
    assert config.use_server_proxy is True
    proxy = [w for w in seen if SERVER_PROXY_WARNING in str(w.message)]
    assert len(proxy) == (1 if explicit else 0)
    assert all(w.category is DeprecationWarning for w in proxy)


@pytest.mark.parametrize("snapshots, usable", [
    ([("tpl", "Ready")], True),
    ([("tpl", "Failed"), ("tpl", "Creating")], False),
    ([("TPL", "Ready"), ("tpl-2", "Ready")], False),
])
def test_is_usable(builder, osb_server, managers, snapshots, usable):
    for name, state in snapshots:
        osb_server.add_snapshot(name, state=state)
    assert builder.is_usable("tpl") is usable
    assert builder._resolve_ref("tpl") == ("tpl" if usable else None)
    assert managers == [{"closed": 1}, {"closed": 1}]  # one per check, closed after it


def test_lookup_failures_mean_not_usable(monkeypatch, records):
    monkeypatch.setattr(_sync_retry, "time", SimpleNamespace(monotonic=time.monotonic, sleep=lambda s: None))
    unreachable = Builder(domain="127.0.0.1:9", use_server_proxy=False, ready_timeout=2)
    assert unreachable.is_usable("tpl") is False
    assert len(messages(records, logging.WARNING)) == 1

    def refuse(cls, connection_config=None):
        raise RuntimeError("no manager")

    monkeypatch.setattr(otb.SandboxManagerSync, "create", classmethod(refuse))
    records.clear()
    assert unreachable._snapshots_named("tpl", ready_only=True) == []
    assert messages(records) == ["OpenSandbox snapshot lookup failed for 'tpl': no manager"]


def test_ensure_skips_an_existing_snapshot(builder, osb_server):
    osb_server.add_snapshot("tpl")
    result = builder.ensure(spec(packages=["numpy"]))
    assert result.status is TemplateBuildStatus.SKIPPED and result.detail == "already usable"
    assert (result.template_ref.provider, result.template_ref.value) == (SandboxProvider.OPENSANDBOX, "tpl")
    assert osb_server.create_calls == []


# --- builds ------------------------------------------------------------------------------


def test_build_installs_snapshots_and_replaces_older(builder, osb_server, records, managers):
    old = [osb_server.add_snapshot("tpl", state=s, created_at=f"2026-01-0{i + 1}T00:00:00+00:00")
           for i, s in enumerate(["Ready", "Failed", "Creating"])]
    other = osb_server.add_snapshot("other")
    osb_server.snapshot_states = ["Creating", "Creating", "Ready"]
    osb_server.script_command(Run(stdout=["installed"], stderr=["a warning"]))
    osb_server.script_snapshot_delete(Fail(500, "busy"))  # the first deletion (the newest) fails
    result = builder.build(spec(packages=["numpy", "pandas>=2"], dockerfile="FROM x", image="base:1.0"))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert (result.template_ref.value, result.logs, result.detail, result.stage) == (
        "tpl", "installed\na warning", "", None)
    assert osb_server.commands_run[-1]["command"] == "pip install -q numpy 'pandas>=2'"
    body = osb_server.create_calls[-1]
    assert body["image"] == {"uri": "base:1.0"}
    assert body["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert not body.get("extensions")
    [new_id] = [s for s in osb_server.snapshots if s not in old and s != other]
    assert osb_server.snapshots[new_id]["name"] == "tpl"
    assert set(osb_server.snapshots) == {new_id, other, old[2]}  # the newest old one failed to delete
    assert osb_server.kills == 1
    log = messages(records)
    assert log[0] == "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"
    assert log[1] == "Installing packages into OpenSandbox build sandbox: numpy 'pandas>=2'"
    assert log[-1] == f"OpenSandbox snapshot built: name=tpl id={new_id}"
    assert f"Failed to delete old snapshot {old[2]}: " in log[-4]
    assert all(m["closed"] == 1 for m in managers)


def test_scans_page_past_the_largest_page_the_server_answers(builder, osb_server, records):
    # 451 snapshots: more than two of the server's largest pages (200), with
    # those of the template listed last.
    for i in range(449):
        osb_server.add_snapshot(f"noise-{i}")
    older = [osb_server.add_snapshot("tpl", state=state, created_at=f"2026-01-0{i + 1}T00:00:00+00:00")
             for i, state in enumerate(["Ready", "Failed"])]
    assert builder.is_usable("tpl") is True
    osb_server.script_command(Run(stdout=["installed"]))
    result = builder.build(spec(packages=["numpy"]))
    assert result.status is TemplateBuildStatus.SUCCESS
    [kept] = [sid for sid, snap in osb_server.snapshots.items() if snap["name"] == "tpl"]
    assert kept not in older  # both older ones, found on the last page, are deleted
    assert not messages(records, logging.WARNING)


def test_build_options_reach_the_sandbox(osb_server):
    b = Builder(domain=osb_server.domain, use_server_proxy=False, snapshot_poll_interval=0.0, pool_ref="pool-7")
    result = b.build(spec(start_cmd="sh -c 'echo hi'", image="", base_template="legacy:2"))
    assert result.status is TemplateBuildStatus.SUCCESS and result.logs == ""
    body = osb_server.create_calls[-1]
    assert body["entrypoint"] == ["sh", "-c", "echo hi"]
    assert body["extensions"] == {"poolRef": "pool-7"}
    assert body["image"] == {"uri": "legacy:2"}
    assert osb_server.commands_run == []


@pytest.mark.parametrize("setup, spec_kwargs, builder_kwargs, detail, kills", [
    (lambda s: s.script_create(Fail(400, "no such image")), {"packages": ["x"]}, {},
     "snapshot build failed: Create sandbox failed: no such image", 0),
    (lambda s: s.script_command(Run(stderr=["ERROR: no matching distribution"], end="error", exit_code=1)),
     {"packages": ["nope"]}, {}, "snapshot build failed: pip install failed: ERROR: no matching distribution", 1),
    (lambda s: s.script_command(Run(stdout=["Collecting x"], end="eof")), {"packages": ["x"]}, {},
     "snapshot build failed: pip install failed: the command ended without reporting an exit code", 1),
    (lambda s: setattr(s, "snapshot_states", ["Failed"]), {}, {},
     "reached 'Failed' state: the server gave no reason", 1),
    (lambda s: setattr(s, "snapshot_states", ["Creating"]), {}, {"snapshot_ready_timeout": 0.2},
     "did not reach 'Ready' state within 0.2s; increase snapshot_ready_timeout to wait longer", 1),
    (lambda s: s.script_snapshot_get(Fail(500, "status store down")), {}, {},
     "snapshot build failed: could not read the status of snapshot ", 1),
    (lambda s: None, {"packages": ["-r", "evil.txt"]}, {},
     "snapshot build failed: package entry '-r' starts with '-'", 0),
    (lambda s: None, {"start_cmd": "sh -c 'unbalanced"}, {}, "snapshot build failed: No closing quotation", 0),
])
def test_build_failures_are_results(osb_server, records, setup, spec_kwargs, builder_kwargs, detail, kills):
    osb_server.add_snapshot("tpl", created_at="2020-01-01T00:00:00+00:00")  # a forced rebuild's old snapshot
    b = Builder(domain=osb_server.domain, use_server_proxy=False, snapshot_poll_interval=0.05, **builder_kwargs)
    setup(osb_server)
    result = b.build(spec(**spec_kwargs))
    assert result.status is TemplateBuildStatus.FAILED and result.template_ref is None and result.stage is None
    assert detail in result.detail and result.detail.startswith("snapshot build failed: ")
    assert result.logs == ""
    assert osb_server.kills == kills
    assert "tpl" in [s["name"] for s in osb_server.snapshots.values()]  # nothing deleted
    assert messages(records, logging.WARNING)[0].startswith("OpenSandbox snapshot build failed for 'tpl': ")


def test_an_empty_template_id_fails_its_build_as_on_the_real_server(builder, osb_server, records):
    # TemplateSpec takes an empty id; the server refuses an empty snapshot name.
    result = builder.build(spec(template_id=""))
    assert result.status is TemplateBuildStatus.FAILED and result.template_ref is None
    assert result.detail.startswith("snapshot build failed: ") and "HTTP 422" in result.detail
    assert "String should have at least 1 character" in result.detail
    assert osb_server.kills == 1 and osb_server.snapshots == {}
    assert messages(records, logging.WARNING)[-1].startswith("OpenSandbox snapshot build failed for '': ")


def test_zero_ready_timeout_reads_nothing(osb_server):
    b = Builder(domain=osb_server.domain, use_server_proxy=False, snapshot_ready_timeout=0)
    result = b.build(spec())
    assert "within 0s" in result.detail
    assert not [r for r in osb_server.requests if r[0] == "GET" and r[1].startswith("/v1/snapshots/")]


def test_kill_failure_is_only_a_warning(builder, osb_server, records):
    osb_server.script_kill(Fail(500, "kill refused"))
    assert builder.build(spec()).status is TemplateBuildStatus.SUCCESS
    assert any(m.startswith("Error killing build sandbox: ") for m in messages(records, logging.WARNING))


def test_failed_listing_deletes_nothing(builder, osb_server, records):
    old = osb_server.add_snapshot("tpl")
    osb_server.script_snapshot_list(Fail(500, "listing down"))
    assert builder.build(spec()).status is TemplateBuildStatus.SUCCESS
    assert old in osb_server.snapshots
    assert any(m.startswith("OpenSandbox snapshot lookup failed for 'tpl': ") for m in messages(records))


# --- registry credentials -----------------------------------------------------------------


class Weird:
    pass


def test_image_arguments(tmp_path):
    b = Builder()
    assert b._image_arg(spec(image="base:1.0")) == "base:1.0"
    assert b._image_arg(spec(image="", base_template="legacy:1")) == "legacy:1"
    assert b._image_arg(spec()) == otb.Config.DEFAULT_IMAGE
    basic = b._image_arg(spec(image="r.io/a:1", registry_auth=BasicAuth(username="u", password="p@ss")))
    assert isinstance(basic, SandboxImageSpec)
    assert (basic.image, basic.auth.username, basic.auth.password) == ("r.io/a:1", "u", "p@ss")
    key = tmp_path / "key.json"
    key.write_text('{"type": "service_account"}')
    for value, expected in [(str(key), '{"type": "service_account"}'), ('{"k": 1}', '{"k": 1}')]:
        gcp = b._to_basic_credentials(GcpAuth(service_account_json=value))
        assert gcp == ("_json_key", expected)
    with pytest.raises(ValueError, match="Unsupported registry auth: Weird"):
        b._to_basic_credentials(Weird())


@pytest.fixture
def ecr(monkeypatch):
    """boto3's ECR client under a Stubber; records the client keywords."""
    made = []
    real_client = boto3.client

    def client(service, **kwargs):
        made.append((service, kwargs))
        c = real_client(service, **kwargs)
        stubber = Stubber(c)
        stubber.add_response("get_authorization_token",
                             {"authorizationData": [{"authorizationToken": ecr.tokens.pop(0)}]}, {})
        stubber.activate()
        return c

    ecr.tokens = []
    monkeypatch.setattr(boto3, "client", client)
    return SimpleNamespace(made=made, tokens=ecr.tokens)


def aws():
    return AwsAuth(access_key_id="AKIAEXAMPLE", secret_access_key="aws-secret-key-value-1", region="eu-west-1")


def test_ecr_login(ecr):
    ecr.tokens.append(base64.b64encode(b"AWS:pass:with:colons").decode())
    assert Builder._ecr_credentials(aws()) == ("AWS", "pass:with:colons")
    assert ecr.made == [("ecr", {"aws_access_key_id": "AKIAEXAMPLE",
                                 "aws_secret_access_key": "aws-secret-key-value-1", "region_name": "eu-west-1"})]


def test_build_with_aws_credentials(builder, osb_server, ecr, records):
    ecr.tokens.append(base64.b64encode(b"AWS:ecr-token-password-xyz").decode())
    result = builder.build(spec(image="1.dkr.ecr.eu-west-1.amazonaws.com/a:1", registry_auth=aws()))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert osb_server.create_calls[-1]["image"]["auth"] == {"username": "AWS", "password": "ecr-token-password-xyz"}
    assert "ecr-token-password-xyz" not in json.dumps(messages(records)) + result.model_dump_json()

    ecr.tokens.append(base64.b64encode(b"no-colon").decode())
    failed = builder.build(spec(image="1.dkr.ecr.eu-west-1.amazonaws.com/a:1", registry_auth=aws()))
    assert failed.detail == "snapshot build failed: not enough values to unpack (expected 2, got 1)"


@pytest.mark.parametrize("auth, revealed", [
    (BasicAuth(username="u", password="registry-pw-0042"), "registry-pw-0042"),
    (GcpAuth(service_account_json='{"private_key": "gcp-key-material-77"}'), '{"private_key": "gcp-key-material-77"}'),
])
def test_revealed_credentials_are_scrubbed(builder, osb_server, records, auth, revealed):
    osb_server.script_create(Fail(400, f"pull denied for login {revealed}"))
    result = builder.build(spec(image="r.io/a:1", registry_auth=auth))
    assert result.status is TemplateBuildStatus.FAILED and "[SECRET]" in result.detail
    assert revealed not in result.detail
    assert all(revealed not in m for m in messages(records))


@pytest.fixture
def root_log():
    """Everything the root logger's handlers write, as a real stream handler writes it,
    with the SDK's loggers at DEBUG."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
    root, sdk = logging.getLogger(), logging.getLogger("opensandbox")
    levels = root.level, sdk.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    sdk.setLevel(logging.DEBUG)
    try:
        yield stream
    finally:
        root.removeHandler(handler)
        root.setLevel(levels[0])
        sdk.setLevel(levels[1])


@pytest.mark.parametrize("auth, needle", [
    (lambda: BasicAuth(username="u", password="registry-pw-in-log-0042"), "registry-pw-in-log-0042"),
    (lambda: GcpAuth(service_account_json='{"private_key": "gcp-key-in-log-77"}'), "gcp-key-in-log-77"),
    (aws, "ecr-token-in-log-xyz"),
])
def test_sdk_log_records_never_carry_a_revealed_credential(builder, osb_server, ecr, root_log, auth, needle):
    # The SDK logs the failed creation (with the server's answer, which echoes the
    # login) on a logger below `opensandbox`: its record reaches the handlers masked.
    ecr.tokens.append(base64.b64encode(f"AWS:{needle}".encode()).decode())
    made = auth()
    revealed = needle if isinstance(made, (BasicAuth, AwsAuth)) else made.resolved_service_account_json()
    osb_server.script_create(Fail(400, f"pull denied for login {revealed}"))
    result = builder.build(spec(image="r.io/a:1", registry_auth=made))
    assert result.status is TemplateBuildStatus.FAILED
    written = root_log.getvalue()
    sdk_warnings = [line for line in written.splitlines() if line.startswith("opensandbox.") and " WARNING " in line]
    assert sdk_warnings and all("[SECRET]" in line for line in sdk_warnings)
    assert needle not in written


def test_sdk_log_tracebacks_never_carry_a_revealed_credential(builder, osb_server, root_log):
    # A record the SDK logs with its exception, while a build's credential is in
    # force in the logging context, on a logger below `opensandbox`.
    builder.build(spec(image="r.io/a:1"))
    password = "registry-pw-traceback-31"
    sdk_logger = logging.getLogger("opensandbox.sync.sandbox")

    def log_during_build():
        otb._BUILD_SECRETS.set((password,))
        try:
            raise RuntimeError(f"login {password} refused")
        except RuntimeError:
            sdk_logger.warning("closing failed for %s", password, exc_info=True)

    contextvars.copy_context().run(log_during_build)
    written = root_log.getvalue()
    assert "closing failed for [SECRET]" in written and "RuntimeError: login [SECRET] refused" in written
    assert password not in written


def test_the_build_filter_is_among_the_sdk_masks_once_however_many_builds(builder, osb_server):
    # A build puts its credential filter back first among the SDK records'
    # masks when something took it out, and never adds it twice.
    masks = otb._SDK_LOG_MASKS
    masks.remove(otb._SDK_LOG_FILTER)
    try:
        for _ in range(3):
            osb_server.script_create(Fail(400, "pull denied"))
            assert builder.build(spec(image="r.io/a:1")).status is TemplateBuildStatus.FAILED
        assert [m for m in masks if isinstance(m, otb._SdkLogFilter)] == [otb._SDK_LOG_FILTER]
        assert masks[0] is otb._SDK_LOG_FILTER
    finally:
        while otb._SDK_LOG_FILTER in masks:
            masks.remove(otb._SDK_LOG_FILTER)
        masks.insert(0, otb._SDK_LOG_FILTER)


def test_a_credential_holding_another_is_masked_whole(builder, osb_server, ecr, records):
    # The registry password contains the AWS secret key: masking the shorter one
    # first would leave the rest of the longer one in the text.
    password = "ECRHEAD-aws-secret-key-value-1-ECRTAIL"
    ecr.tokens.append(base64.b64encode(f"AWS:{password}".encode()).decode())
    osb_server.script_create(Fail(400, f"pull denied for login {password}"))
    result = builder.build(spec(image="1.dkr.ecr.eu-west-1.amazonaws.com/a:1", registry_auth=aws()))
    assert result.status is TemplateBuildStatus.FAILED
    assert result.detail.endswith("pull denied for login [SECRET]")
    for text in [result.detail, *messages(records)]:
        assert "ECRHEAD" not in text and "ECRTAIL" not in text


def test_unsupported_auth_fails_the_build(builder):
    weird = spec(image="r.io/a:1").model_copy(update={"registry_auth": Weird()})
    result = builder.build(weird)
    assert result.detail == "snapshot build failed: Unsupported registry auth: Weird"
