"""Template builders under provider faults: every E2B service call in turn fails with a
planted secret; `build` and `ensure` return a classified result (never raise), and
no secret or credential shape reaches the build detail, the build logs, a log
record or a span."""

from __future__ import annotations

import asyncio

import httpx
import pytest

import engine
import findings

CALLS = ("exists", "get_tags", "build")


def _faults():
    from e2b.exceptions import AuthenticationException, BuildException, TemplateException

    return {
        "auth": AuthenticationException("invalid API key" + f" ({engine.PLANTED})", {"api_key": engine.SECRET}),
        "build": BuildException("layer 3 failed" + f" ({engine.PLANTED})"),
        "template": TemplateException(f"bad template ({engine.PLANTED})"),
        "connect": httpx.ConnectError(f"[Errno 111] Connection refused ({engine.PLANTED})"),
    }


class Service:
    """The E2B service behind the SDK's class-level template calls: `fail` names the
    call that raises `error`; the others answer as for a missing alias."""

    def __init__(self, fail, error):
        self.fail, self.error, self.calls = fail, error, []

    def _call(self, name, answer):
        self.calls.append(name)
        if name == self.fail:
            raise self.error
        return answer

    def exists(self, name, **opts):
        return self._call("exists", False)

    def get_tags(self, template_id, **opts):
        return self._call("get_tags", ["default"])

    def build(self, template, *args, **kwargs):
        return self._call("build", None)


@pytest.fixture(scope="module", autouse=True)
def _registered():
    engine.register()


@pytest.mark.parametrize("fault", ["auth", "build", "template", "connect"])
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("entry", ["build", "ensure"])
async def test_e2b_template_builder_under_faults(monkeypatch, entry, call, fault):
    from e2b import Template
    from velk_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder
    from velk_tools.code_interpreter.code_template.models import TemplateBuildStatus, TemplateSpec

    service = Service(call, _faults()[fault])
    for name in CALLS:
        monkeypatch.setattr(Template, name, getattr(service, name))
    spec = TemplateSpec(template_id="tpl", image="img", packages=["pandas"])
    with engine.Sinks() as sinks:
        builder = E2BTemplateBuilder(api_key="e2b_sweep_template_key_0123456789")
        result = await asyncio.to_thread(getattr(builder, entry), spec)
        sinks.texts.append(("build result", result.model_dump_json()))
        sinks.texts.append(("build detail", str(result.detail)))
        sinks.texts.append(("build logs", repr(result.logs)))
    assert result.status in set(TemplateBuildStatus)
    if call in service.calls:
        assert result.status is TemplateBuildStatus.FAILED or call != "build"
    report = engine.Report("e2b-template", engine.Case(entry, "call", fault, CALLS.index(call)))
    report.secrets = engine.leaked_secrets(sinks)
    _known, rest = findings.split(report)
    assert rest.ok, rest.describe()


# The OpenSandbox builder against the local OpenSandbox-protocol server: each call
# of a build fails in turn with the planted text; every sandbox it made is killed.
OSB_STEPS = [("create", 400), ("create", 503), ("command", None), ("snapshot_create", 500), ("snapshot_get", 500),
             ("snapshot_list", 500), ("snapshot_delete", 500), ("kill", 500)]


@pytest.fixture
def osb_server_sweep(monkeypatch):
    import time
    from types import SimpleNamespace

    from opensandbox.transport import _sync_retry
    from opensandbox_server import OpenSandboxServer

    monkeypatch.setattr(_sync_retry, "time", SimpleNamespace(monotonic=time.monotonic, sleep=lambda s: None))
    server = OpenSandboxServer().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.mark.parametrize("step, status", OSB_STEPS, ids=[f"{step}-{status}" for step, status in OSB_STEPS])
async def test_opensandbox_template_builder_under_faults(osb_server_sweep, step, status):
    from opensandbox_server import Fail, Run
    from velk_tools.code_interpreter.code_template.models import TemplateBuildStatus, TemplateSpec
    from velk_tools.code_interpreter.code_template.opensandbox_template_builder import OpenSandboxTemplateBuilder

    server = osb_server_sweep
    server.add_snapshot("tpl", created_at="2020-01-01T00:00:00+00:00")  # replaced by the build
    text = f"refused ({engine.PLANTED})"
    if step == "command":
        server.script_command(Run(stderr=[text], end="error", exit_code=1))
    else:
        getattr(server, f"script_{step}")(Fail(status, text))
    builder = OpenSandboxTemplateBuilder(domain=server.domain, use_server_proxy=False, snapshot_poll_interval=0.0)
    with engine.Sinks() as sinks:
        result = await asyncio.to_thread(builder.build, TemplateSpec(template_id="tpl", packages=["pandas"],
                                                                     force_rebuild=True))
        sinks.texts.append(("build result", result.model_dump_json()))
    assert result.status in set(TemplateBuildStatus)
    assert all(sandbox.killed for sandbox in server.sandboxes.values()) or step == "kill"
    report = engine.Report("opensandbox-template", engine.Case("build", "call", f"{step}:{status}"))
    report.secrets = engine.leaked_secrets(sinks)
    _known, rest = findings.split(report)
    assert rest.ok, rest.describe()
