"""The OpenSandbox back end, through the real SDKs against the local server."""

from __future__ import annotations

import asyncio
import functools
import gc
import inspect
import logging
import uuid
import warnings
import weakref
from datetime import timedelta
from types import SimpleNamespace

import httpx
import pytest
from code_interpreter import CodeInterpreter
from opensandbox.exceptions import (
    PoolAcquireFailedException,
    PoolEmptyException,
    PoolNotRunningException,
    PoolStateStoreUnavailableException,
    SandboxApiException,
    SandboxConnectionException,
    SandboxRateLimitException,
    SandboxReadyTimeoutException,
    SandboxTimeoutException,
    SandboxUnhealthyException,
)

from opensandbox_server import HANG, Fail, Run
from velk_inference.schema import Attachment
from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb
from velk_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
from velk_tools.code_interpreter.errors import (
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
)
from velk_tools.code_interpreter.redaction import redact, register_secret

OpenSandbox = osb.OpenSandbox
WAIT = 60  # seconds: the bound on every wait, far above what any takes


async def bounded(awaitable):
    return await asyncio.wait_for(awaitable, WAIT)


async def start(server, **kwargs):
    kwargs.setdefault("use_server_proxy", False)
    kwargs.setdefault("create_backoff", 0)
    return await bounded(OpenSandbox.create(domain=server.domain, **kwargs))


def last_body(server):
    return server.create_calls[-1]


# --- frame ----------------------------------------------------------------------------


async def test_constructed_instance_is_not_started(records):
    sandbox = OpenSandbox()
    assert (sandbox.language, sandbox.additional_packages, sandbox.sandbox_id) == ("python", [], None)
    assert await sandbox.set_timeout(60) is None
    assert [r.getMessage() for r in records] == ["set_timeout(60) is a no-op for OpenSandbox"]
    for call in (sandbox.execute_code("1"), sandbox.execute_command("true"), sandbox.download_file("/x")):
        with pytest.raises(SandboxNotInitializedError, match="Sandbox is not initialized"):
            await call
    assert await sandbox.terminate() is None
    assert OpenSandbox(language="r", additional_packages=[]).language == "r"
    assert osb._JUPYTER_HOST == "http://127.0.0.1:44771"


@pytest.mark.parametrize("handle, expected", [
    (SimpleNamespace(id="", sandbox_id="sbx-2"), "sbx-2"),
    (SimpleNamespace(id="sbx-1", sandbox_id="sbx-2"), "sbx-1"),
    (SimpleNamespace(), None),
])
def test_sandbox_id_property(handle, expected):
    sandbox = OpenSandbox()
    sandbox._sandbox = handle
    assert sandbox.sandbox_id == expected


def test_jupyter_token_is_a_masked_setting(monkeypatch):
    token = osb._JUPYTER_TOKEN
    assert len(token) == 33 and token.isascii() and token.isalpha() and token.islower()
    assert redact(f"token={token}") == "token=[SECRET]"
    with pytest.raises(ValueError):
        osb.configure_jupyter_token("short")
    monkeypatch.setattr(osb, "_JUPYTER_TOKEN", token)
    chosen = "q" * 33
    osb.configure_jupyter_token(chosen)
    assert OpenSandbox._startup_kwargs(None, {})["env"]["JUPYTER_TOKEN"] == chosen
    assert chosen not in redact(chosen)


def test_startup_kwargs_merge_the_callers_environment():
    kwargs = {"env": {"JUPYTER_TOKEN": "mine", "EXTRA": "1"}, "other": 2}
    out = OpenSandbox._startup_kwargs([], kwargs)
    assert kwargs == {"other": 2}
    assert out["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert out["env"] == {"JUPYTER_HOST": "http://127.0.0.1:44771", "JUPYTER_TOKEN": "mine",
                          "EXECD_API_GRACE_SHUTDOWN": "0s", "EXTRA": "1"}
    assert OpenSandbox._startup_kwargs(["sh"], {"env": None})["entrypoint"] == ["sh"]
    with pytest.raises(TypeError):
        OpenSandbox._startup_kwargs(None, {"env": ["A=1"]})


def _api(status):
    return SandboxApiException("api error", status_code=status)


def _caused(cls, cause):
    return cls("transport failure", cause=cause)


@pytest.mark.parametrize("exc, transient", [
    (SandboxReadyTimeoutException("not ready"), True),
    (SandboxUnhealthyException("unhealthy"), True),
    (PoolEmptyException("empty"), True),
    (PoolAcquireFailedException("acquire"), True),
    (PoolStateStoreUnavailableException("store"), True),
    (PoolNotRunningException("stopped"), False),
    (SandboxRateLimitException("slow down"), True),
    (_api(502), True),
    (_api(503), True),
    (_api(500), False),
    (_api(400), False),
    (_caused(SandboxConnectionException, httpx.ConnectError("refused")), True),
    (_caused(SandboxTimeoutException, httpx.PoolTimeout("pool")), True),
    (_caused(SandboxConnectionException, httpx.ReadError("reset")), False),
    (SandboxConnectionException("no cause"), False),
    (TimeoutError(), False),
    (ConnectionError(), False),
])
def test_transient_creation_failures(exc, transient):
    assert OpenSandbox._is_transient_create_error(exc) is transient


# --- creation -------------------------------------------------------------------------


async def test_create_from_image_injects_environment_and_lifetime(osb_server, spans):
    sandbox = await start(osb_server, image="base:1.0", env={"JUPYTER_TOKEN": "mine", "EXTRA": "1"},
                          timeout=timedelta(minutes=5), skip_health_check=False,
                          resource_requests={"cpu": "1", "memory": "2Gi"})
    body = last_body(osb_server)
    assert body["image"]["uri"] == "base:1.0" and "snapshotId" not in body
    assert body["env"] == {"JUPYTER_HOST": "http://127.0.0.1:44771", "JUPYTER_TOKEN": "mine",
                           "EXECD_API_GRACE_SHUTDOWN": "0s", "EXTRA": "1"}
    assert body["timeout"] == 300
    assert body["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert body["resourceRequests"] == {"cpu": "1", "memory": "2Gi"}
    assert osb_server.files(sandbox.sandbox_id).keys() == set()  # /tmp/files exists, empty
    await bounded(sandbox.terminate())
    [create_span] = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.sandbox.create"]
    assert create_span.attributes["qx_sandbox.backend"] == "opensandbox"
    assert "qx_sandbox.template_id" not in create_span.attributes
    assert create_span.attributes["qx_sandbox.sandbox_id"] == sandbox_id_of(osb_server)


def sandbox_id_of(server):
    return list(server.sandboxes)[-1]


async def test_lifetime_prefers_sandbox_timeout(osb_server):
    sandbox = await start(osb_server, sandbox_timeout=120, timeout=900)
    assert last_body(osb_server)["timeout"] == 120
    await bounded(sandbox.terminate())


async def test_create_from_snapshot_name_uses_newest_ready(osb_server, spans):
    osb_server.add_snapshot("tpl", created_at="2026-01-01T00:00:00+00:00")
    newest = osb_server.add_snapshot("tpl", created_at="2026-02-01T00:00:00+00:00")
    osb_server.add_snapshot("tpl", state="Failed", created_at="2026-03-01T00:00:00+00:00")
    osb_server.add_snapshot("TPL", created_at="2026-04-01T00:00:00+00:00")
    sandbox = await start(osb_server, snapshot_name="tpl")
    body = last_body(osb_server)
    assert body["snapshotId"] == newest and "image" not in body
    await bounded(sandbox.terminate())
    [span] = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.sandbox.create"]
    assert span.attributes["qx_sandbox.template_id"] == "tpl"


async def test_create_from_snapshot_id(osb_server, spans):
    snap = osb_server.add_snapshot("whatever")
    sandbox = await start(osb_server, snapshot_id=snap)
    assert last_body(osb_server)["snapshotId"] == snap
    assert not [r for r in osb_server.requests if r[1] == "/v1/snapshots"]
    await bounded(sandbox.terminate())
    [span] = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.sandbox.create"]
    assert span.attributes["qx_sandbox.template_id"] == snap


async def test_missing_snapshot_name_fails_before_any_attempt(osb_server):
    osb_server.add_snapshot("other")
    with pytest.raises(SandboxStartError) as info:
        await start(osb_server, snapshot_name="base")
    assert info.value.stage == Stage.SNAPSHOT_RESOLVE
    assert str(info.value).endswith("'base'") and info.value.transient is False
    assert osb_server.create_calls == []


@pytest.mark.parametrize("kwargs, message", [
    ({"snapshot_id": "s", "snapshot_name": "n"}, "Provide at most one of snapshot_id or snapshot_name"),
    ({"create_retries": 0}, "`attempts` must be at least 1"),
    ({"sandbox_timeout": 0.5}, "sandbox timeout must be a positive number"),
])
async def test_invalid_arguments_raise_before_any_sandbox(osb_server, kwargs, message):
    with pytest.raises(ValueError, match=message):
        await start(osb_server, **kwargs)
    assert osb_server.create_calls == []


async def test_a_named_keyword_among_the_extras_is_a_type_error(osb_server):
    # Each attempt spreads the caller's extra keywords after the named ones, as
    # `cls._create_once(**named, **extra)` would, with Python's own message.
    with pytest.raises(TypeError) as info:
        await start(osb_server, session_timeout=120)
    assert str(info.value) == "OpenSandbox._create_once() got multiple values for keyword argument 'session_timeout'"
    assert osb_server.create_calls == []


async def test_lifetime_below_the_servers_minimum_fails_once(osb_server, no_backoff):
    # The server refuses a lifetime under 60 seconds (422): not worth a retry.
    with pytest.raises(SandboxStartError) as info:
        await start(osb_server, sandbox_timeout=30)
    assert info.value.stage == Stage.CREATE and info.value.transient is False
    assert "Input should be greater than or equal to 60" in str(info.value)
    assert isinstance(info.value.__cause__, SandboxApiException) and info.value.__cause__.status_code == 422
    assert len(osb_server.create_calls) == 1 and osb_server.sandboxes == {}


async def test_transient_failures_are_retried_with_the_same_environment(osb_server, records, no_backoff):
    osb_server.script_create(Fail(503, "no capacity"), Fail(429, "slow down"))
    sandbox = await start(osb_server, env={"A": "1"})
    assert len(osb_server.create_calls) == 3
    assert osb_server.create_calls[0]["env"] == osb_server.create_calls[2]["env"]
    retries = [r.getMessage() for r in records if r.getMessage().startswith("Sandbox operation retry")]
    assert [m[:30] for m in retries] == ["Sandbox operation retry 1/3 af", "Sandbox operation retry 2/3 af"]
    assert all("Failed to start OpenSandbox: " in m for m in retries)
    await bounded(sandbox.terminate())


async def test_execd_probe_failure_rolls_back_once(osb_server, records):
    snap = osb_server.add_snapshot("s")
    osb_server.script_mkdir(Fail(500, "filesystem API missing"))
    with pytest.raises(SandboxStartError) as info:
        await start(osb_server, snapshot_id=snap)
    assert info.value.stage == Stage.EXECD_PROBE
    assert str(info.value).startswith(f"Image '{snap}' does not appear")
    assert isinstance(info.value.__cause__, SandboxApiException)
    assert len(osb_server.create_calls) == 1 and osb_server.kills == 1


async def test_failed_rollback_kill_is_logged_once(osb_server, records, no_backoff):
    osb_server.script_mkdir(Fail(500, "filesystem API missing"))
    osb_server.script_kill(*[Fail(500, "kill refused")] * 3)
    with pytest.raises(SandboxStartError) as info:
        await start(osb_server, image="img")
    assert info.value.stage == Stage.EXECD_PROBE
    assert osb_server.kills == 3
    warnings = [r.getMessage() for r in records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith("Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: ")


async def test_a_rollback_waits_for_its_kill_to_settle(osb_server, records, monkeypatch):
    # The caller gives up while the package install runs, and the kill never
    # answers: the kill's budget starts once the interpreter's clients are
    # closed, and the caller's wait leaves it all of it, so the failure is told
    # (naming the sandbox) before the caller's cancellation reaches it.
    monkeypatch.setattr(osb, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 2)
    osb_server.script_code(Run(stdout=["collecting"], end="hang"))
    osb_server.script_kill(HANG)
    task = asyncio.ensure_future(start(osb_server, additional_packages=["pandas"]))
    await until(osb_server.hanging.is_set)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(task)
    [sandbox_id] = osb_server.sandboxes
    assert [r.getMessage() for r in records if r.levelno >= logging.WARNING] == [
        "Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: ; "
        f"sandbox {sandbox_id} may stay up until its lifetime ends"]


async def test_a_failed_creation_its_caller_received_is_not_logged_as_given_up(osb_server, records):
    osb_server.script_create(Fail(400, "no such image"))
    with pytest.raises(SandboxStartError) as info:
        await start(osb_server, create_retries=1)
    assert info.value.stage == Stage.CREATE
    await collect()
    assert not [r for r in records if "gave up" in r.getMessage()]
    assert not osb._UNSETTLED


async def test_creations_keep_the_exit_callbacks_flat():
    # Each creation is listed until it settles, and the exit hook is held
    # meanwhile: holding and letting go of it adds nothing to atexit's table.
    import atexit

    async def provider_create():
        return SimpleNamespace(id="sbx")

    async def one():
        assert (await osb._await_creation(provider_create())).id == "sbx"
        for _ in range(3):  # the finished task is freed (no collection needed) and unlisted
            await asyncio.sleep(0)
        assert not osb._UNSETTLED

    await one()
    before = atexit._ncallbacks()
    for _ in range(1000):
        await one()
    assert atexit._ncallbacks() == before


async def test_interpreter_that_never_comes_up(osb_server, monkeypatch, records):
    class QuickInterpreter(CodeInterpreter):
        @classmethod
        async def create(cls, sandbox, **kwargs):
            return await super().create(sandbox, ready_timeout=timedelta(seconds=0.3))

    monkeypatch.setattr(osb, "_OSCiInterpreter", QuickInterpreter)
    # Long enough for several probes however slow the machine is.
    monkeypatch.setattr(osb, "_JUPYTER_PROBE_TIMEOUT", 2.0)
    monkeypatch.setattr(osb, "_JUPYTER_POLL_INTERVAL", 0.05)
    osb_server.jupyter = False
    with pytest.raises(SandboxStartError) as info:
        await start(osb_server, create_retries=1)
    assert info.value.stage == Stage.INTERPRETER_INIT
    assert info.value.transient is True  # the SDK's readiness timeout
    assert osb_server.kills == 1
    probes = [p for p in osb_server.requests if p[1].endswith("/command")]
    assert len(probes) >= 2  # polled, then gave up without a record
    assert not [r for r in records if r.levelno >= logging.WARNING]


async def test_failed_package_install_is_not_retried(osb_server):
    osb_server.script_code(Run(end="error", ename="RuntimeError", evalue="pip failed"))
    with pytest.raises(SandboxExecutionError) as info:
        await start(osb_server, additional_packages=["pandas"])
    assert info.value.stage == Stage.PACKAGE_INSTALL
    assert len(osb_server.create_calls) == 1 and osb_server.kills == 1


async def test_other_languages_skip_the_install(osb_server, records):
    sandbox = await start(osb_server, language="r", additional_packages=["ggplot2"])
    assert sandbox.language == "r"
    assert any(r.levelno == logging.WARNING for r in records)
    assert not [p for p in osb_server.requests if p[1].endswith("/code")]
    await bounded(sandbox.terminate())


# --- code execution ---------------------------------------------------------------------


async def test_code_runs_in_a_persistent_kernel_with_uploads(osb_server):
    sandbox = await start(osb_server)
    out, err = [], []
    files = [Attachment(filename="data.csv", data=b"a,b\n1,2\n")]
    result = await bounded(sandbox.execute_code(
        "import sys\nx = open('/tmp/files/data.csv').read()\nprint('one')\nprint('two', file=sys.stderr)\nlen(x)",
        files=files, on_stdout=out.append, on_stderr=err.append))
    assert result.status is ExecutionStatus.SUCCESS and result.exit_code == 0
    assert (result.stdout, result.stderr) == ("one\n8", "two")
    assert (out, err) == (["one"], ["two"])
    assert osb_server.files(sandbox.sandbox_id)["/tmp/files/data.csv"] == b"a,b\n1,2\n"
    failed = await bounded(sandbox.execute_code("print(len(x)); undefined_name"))
    assert failed.status is ExecutionStatus.ERROR and failed.failure is None
    assert failed.error == "NameError: name 'undefined_name' is not defined" == failed.text
    assert failed.stdout == "8"
    await bounded(sandbox.terminate())


async def test_local_deadline_interrupts_the_kernel(osb_server):
    sandbox = await start(osb_server)
    await bounded(sandbox.execute_code("pass"))  # the kernel is up
    # The limit is far above what printing takes: the line arrives before it expires.
    result = await bounded(sandbox.execute_code("import time\nprint('started')\ntime.sleep(600)", timeout=5))
    assert result.status is ExecutionStatus.TIMEOUT and result.failure is None
    assert result.error == "Execution exceeded timeout of 5 seconds"
    assert result.stdout == "started"
    assert len([p for p in osb_server.requests if p[0] == "DELETE" and p[1].endswith("/code")]) == 1
    after = await bounded(sandbox.execute_code("print('alive')"))
    assert (after.status, after.stdout) == (ExecutionStatus.SUCCESS, "alive")
    await bounded(sandbox.terminate())


async def test_stream_without_completion_is_unknown(osb_server):
    sandbox = await start(osb_server)
    osb_server.script_code(Run(stdout=["partial"], end="eof"))
    result = await bounded(sandbox.execute_code("print('partial')"))
    assert result.status is ExecutionStatus.UNKNOWN and result.exit_code == 1
    assert result.stdout == "partial" and result.error
    await bounded(sandbox.terminate())


async def test_truncated_output_before_timeout(osb_server):
    sandbox = await start(osb_server)
    lines = [f"{i:05d}" + "y" * 994 for i in range(300)]
    osb_server.script_code(Run(stdout=lines, end="hang"))
    # The limit is far above what streaming the lines takes: all arrive before it expires.
    result = await bounded(sandbox.execute_code("spam()", timeout=5))
    assert result.status is ExecutionStatus.TIMEOUT
    assert result.stdout.startswith("[... earlier output truncated, keeping the last 256K characters ...]\n")
    assert result.stdout.endswith(lines[-1])
    await bounded(sandbox.terminate())


@pytest.mark.parametrize("text, line", [
    ("plain\n", "plain"), ("two\n\n", "two"), ("crlf\r\n", "crlf\r"), ("cr\r", "cr\r"),
    ("", ""), (None, ""),
])
async def test_output_handler_strips_line_feeds(text, line):
    sink, seen = BoundedOutputSink(), []
    handler = OpenSandbox._make_output_handler(sink, seen.append)
    await handler(SimpleNamespace(text=text))
    assert seen == [line] and sink.render() == line
    await OpenSandbox._make_output_handler(sink, None)(SimpleNamespace(text="x"))
    assert sink.render() == f"{line}\nx"


def _sdk_error(cause):
    exc = SandboxConnectionException("Network connectivity error: broken", cause=cause)
    return exc


@pytest.mark.parametrize("error, status, exc_type, retry_safe", [
    (_sdk_error(httpx.ConnectError("refused")), ExecutionStatus.ERROR, "httpx.ConnectError", True),
    (_sdk_error(httpx.ConnectTimeout("slow")), ExecutionStatus.ERROR, "httpx.ConnectTimeout", True),
    (SandboxTimeoutException("t", cause=httpx.PoolTimeout("pool")), ExecutionStatus.ERROR,
     "httpx.PoolTimeout", True),
    (SandboxTimeoutException("t", cause=httpx.ReadTimeout("read")), ExecutionStatus.TIMEOUT, None, None),
    (_sdk_error(httpx.ReadError("reset")), ExecutionStatus.UNKNOWN, "httpx.ReadError", False),
    (SandboxTimeoutException("t", cause=httpx.WriteTimeout("w")), ExecutionStatus.UNKNOWN,
     "httpx.WriteTimeout", False),
    (SandboxConnectionException("bare"), ExecutionStatus.UNKNOWN,
     "opensandbox.exceptions.sandbox.SandboxConnectionException", False),
])
def test_transport_failure_classification(error, status, exc_type, retry_safe):
    result = OpenSandbox()._transport_failure_result(error, "code", 0.0, stdout="o", stderr="e")
    assert result.status is status and (result.stdout, result.stderr) == ("o", "e")
    assert result.error.startswith(type(error).__qualname__ + ": ")
    assert ("\ncaused by " in result.error) is (error.__cause__ is not None)
    if exc_type is None:
        assert result.failure is None
    else:
        assert (result.failure.exception_type, result.failure.retry_safe) == (exc_type, retry_safe)


async def test_dropped_stream_is_unknown_with_streamed_lines(osb_server):
    sandbox = await start(osb_server)
    osb_server.script_code(Run(stdout=["a", "b"], end="drop"))
    result = await bounded(sandbox.execute_code("x"))
    assert result.status is ExecutionStatus.UNKNOWN
    assert result.failure.retry_safe is False and result.stdout == "a\nb"
    await bounded(sandbox.terminate())


async def test_failed_interrupt_is_a_warning(records):
    class Codes:
        async def interrupt(self, execution_id):
            raise RuntimeError("gone")

    sandbox = OpenSandbox()
    sandbox._interpreter = SimpleNamespace(codes=Codes())
    await sandbox._interrupt_kernel("exec-1")
    await sandbox._interrupt_kernel(None)
    assert [r.getMessage() for r in records] == ["Failed to interrupt kernel execution exec-1: gone"]


async def test_upload_failure_is_an_error_result(osb_server):
    sandbox = await start(osb_server)
    osb_server.script_upload(Fail(500, "disk full"))
    result = await bounded(sandbox.execute_code("1", files=[Attachment(filename="a", data=b"a")],
                                                upload_dir="/tmp/in"))
    assert result.status is ExecutionStatus.ERROR and result.failure is None
    assert result.error.startswith("Failed to upload 1 file(s) to sandbox backend 'opensandbox': ")
    assert not [p for p in osb_server.requests if p[1].endswith("/code")]
    await bounded(sandbox.terminate())


# --- commands, files, termination -----------------------------------------------------


@pytest.mark.parametrize("cmd, env, status, stdout, stderr, error", [
    ("echo one; echo two", None, "success", "one\ntwo", "", ""),
    ("echo \"$FOO\"", {"FOO": "bar"}, "success", "bar", "", ""),
    ("printf '  boom\\n' >&2; exit 2", {}, "error", "", "  boom", "boom"),
    ("exit 2", None, "error", "", "", "CommandExecError: 2"),  # execd reports the exit as an error
])
async def test_commands(osb_server, cmd, env, status, stdout, stderr, error):
    sandbox = await start(osb_server)
    result = await bounded(sandbox.execute_command(cmd, env=env))
    assert (result.status.value, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
    await bounded(sandbox.terminate())


@pytest.mark.parametrize("run, timeout, status", [
    (Run(end="hang"), 0.3, "timeout"),
    (Run(stdout=["x"], end="eof"), None, "unknown"),
    (Run(stdout=["x"], end="drop"), None, "unknown"),
])
async def test_command_failures(osb_server, run, timeout, status):
    sandbox = await start(osb_server)
    osb_server.script_command(run)
    result = await bounded(sandbox.execute_command("true", timeout=timeout))
    assert result.status.value == status and result.exit_code == 1 and result.error
    if status == "timeout":
        assert result.error == "Execution exceeded timeout of 0.3 seconds" and result.failure is None
    await bounded(sandbox.terminate())


async def test_downloads(osb_server, records):
    sandbox = await start(osb_server)
    osb_server.put_file(sandbox.sandbox_id, "/out/r.bin", b"\x00\x01")
    assert await bounded(sandbox.download_file("/out/r.bin")) == b"\x00\x01"
    assert await bounded(sandbox.download_file("/out/missing")) is None
    assert not records
    osb_server.script_download(HANG)
    assert await bounded(sandbox.download_file("/out/r.bin", timeout=0.2)) is None
    [record] = records
    assert record.getMessage() == "Download of /out/r.bin exceeded timeout of 0.2 seconds"
    assert record.error_code == Stage.DOWNLOAD
    await bounded(sandbox.terminate())


async def test_terminate_keeps_handles_on_failure_and_ignores_close(osb_server, monkeypatch):
    sandbox = await start(osb_server)
    with pytest.raises(ValueError, match="`timeout` must be positive"):
        await sandbox.terminate(timeout=0)
    assert sandbox.sandbox_id is not None

    async def broken_close():
        raise RuntimeError("close failed")

    handle = sandbox._sandbox
    real_close = handle.close
    monkeypatch.setattr(handle, "close", broken_close)
    await bounded(sandbox.terminate())
    assert sandbox.sandbox_id is None and sandbox._interpreter is None
    assert osb_server.kills == 1
    await bounded(real_close())  # the connections the broken close left open


async def test_subclass_backend_name_reaches_every_span(osb_server, spans):
    class Custom(OpenSandbox):
        _BACKEND = "custom"

    sandbox = await start_cls(Custom, osb_server)
    assert isinstance(sandbox, Custom)
    await bounded(sandbox.execute_code("1"))
    await bounded(sandbox.execute_command("true"))
    await bounded(sandbox.download_file("/nope"))
    await bounded(sandbox.terminate())
    names = {"qx_sandbox.sandbox.create", "qx_sandbox.execute_code", "qx_sandbox.execute_command",
             "qx_sandbox.file.download", "qx_sandbox.sandbox.terminate"}
    seen = {s.name: s.attributes.get("qx_sandbox.backend") for s in spans.get_finished_spans() if s.name in names}
    assert seen == dict.fromkeys(names, "custom")


async def start_cls(cls, server, **kwargs):
    return await bounded(cls.create(domain=server.domain, use_server_proxy=False, create_backoff=0, **kwargs))


def code_interrupts(server):
    return [p for p in server.requests if p[0] == "DELETE" and p[1].endswith("/code")]


async def until(predicate, limit=60.0):
    """Wait (bounded far above the normal time) until ``predicate()`` holds."""
    async with asyncio.timeout(limit):
        while not predicate():
            await asyncio.sleep(0.01)


async def cancel_once_started(server, printed, task):
    """Cancels ``task`` once its run hangs on the server and the run's first line
    reached the client (``printed`` is set). The server's hang alone does not say
    that the client has read the run's start, the execution id its interrupt
    names: cancelled before that, the run is rightly left without one."""
    await until(lambda: printed.is_set() and server.hanging.is_set())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(task)


async def test_cancelled_run_propagates_and_interrupts_in_background(osb_server, spans, records):
    sandbox = await start(osb_server)
    await _cancel_a_run(sandbox, osb_server)
    [span] = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.execute_code"]
    assert "qx_sandbox.status" not in span.attributes
    await until(lambda: code_interrupts(osb_server) and not osb._BACKGROUND_INTERRUPTS)
    assert len(code_interrupts(osb_server)) == 1
    assert not [r for r in records if r.levelno >= logging.WARNING]
    await bounded(sandbox.terminate())


async def test_cancelled_run_before_its_start_sends_no_interrupt(osb_server):
    sandbox = await start(osb_server)
    osb_server.hanging.clear()
    osb_server.script_upload(HANG)
    task = asyncio.ensure_future(sandbox.execute_code("1", files=[Attachment(filename="a", data=b"a")]))
    await until(osb_server.hanging.is_set)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(task)
    await asyncio.sleep(0.05)
    assert code_interrupts(osb_server) == [] and not osb._BACKGROUND_INTERRUPTS
    await bounded(sandbox.terminate())


async def test_failed_background_interrupt_is_a_warning(osb_server, records):
    sandbox = await start(osb_server)
    osb_server.hanging.clear()
    osb_server.script_code(Run(stdout=["x"], end="hang"))
    printed = asyncio.Event()
    task = asyncio.ensure_future(sandbox.execute_code("spin()", timeout=0, on_stdout=lambda _line: printed.set()))
    await until(lambda: printed.is_set() and osb_server.hanging.is_set())
    osb_server.sandboxes[sandbox.sandbox_id].code_release.clear()  # the interrupt finds no run: 404
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(task)
    await until(lambda: code_interrupts(osb_server) and not osb._BACKGROUND_INTERRUPTS)
    [warning] = [r.getMessage() for r in records if r.levelno == logging.WARNING]
    assert warning.startswith("Failed to interrupt kernel execution ")
    await bounded(sandbox.terminate())


def _holding_interrupts(waiting):
    """A back end whose interrupt hook awaits a future that only its own frame
    holds: nothing but the back end keeps the interrupt's task from the collector."""

    class Held(OpenSandbox):
        async def _interrupt_kernel(self, execution_id):
            done = asyncio.get_running_loop().create_future()
            waiting.append(weakref.ref(done))
            await done

    return Held


async def _cancel_a_run(sandbox, server):
    server.hanging.clear()
    server.script_code(Run(stdout=["x"], end="hang"))
    printed = asyncio.Event()
    task = asyncio.ensure_future(sandbox.execute_code("spin()", timeout=0, on_stdout=lambda _line: printed.set()))
    await cancel_once_started(server, printed, task)


async def test_pending_background_interrupt_is_kept_alive_by_its_loop(osb_server):
    waiting = []
    sandbox = await start_cls(_holding_interrupts(waiting), osb_server)
    await _cancel_a_run(sandbox, osb_server)
    await until(lambda: waiting)
    for _ in range(3):
        gc.collect()
    assert len(osb._BACKGROUND_INTERRUPTS) == 1
    [task] = osb._BACKGROUND_INTERRUPTS
    task = weakref.ref(task)
    waiting[0]().set_result(None)
    await until(lambda: not osb._BACKGROUND_INTERRUPTS)
    await asyncio.sleep(0)
    gc.collect()
    assert task() is None  # finished, it is no longer held for the loop's life
    await bounded(sandbox.terminate())


async def _pending_interrupt(server):
    """A cancelled run whose interrupt never ends."""
    waiting = []
    sandbox = await start_cls(_holding_interrupts(waiting), server)
    await _cancel_a_run(sandbox, server)
    await until(lambda: waiting)
    assert len(osb._BACKGROUND_INTERRUPTS) == 1
    return [sandbox, sandbox._sandbox, sandbox._interpreter], None


class _Payload:
    pass


async def _pending_creation(server):
    """A creation abandoned by its caller while the provider's create never ends."""
    payload = _Payload()
    requested = asyncio.Event()

    async def provider_create(held):
        requested.set()
        await asyncio.get_running_loop().create_future()

    caller = asyncio.ensure_future(osb._await_creation(provider_create(payload)))
    await bounded(requested.wait())
    caller.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(caller)
    assert len(osb._BACKGROUND_CREATIONS) == 1
    return [payload], ("An OpenSandbox creation whose request had gone out did not finish, as its event loop "
                       "was closed first: a sandbox may have been started (its id is unknown) and may stay up "
                       "until its lifetime ends")


async def _creation_being_made_ready(server):
    """A creation whose caller still waits while its sandbox is made ready: the
    interpreter start never ends."""
    starting = asyncio.Event()

    class Held(osb.OpenSandbox):
        @classmethod
        async def _start_interpreter(cls, sandbox):
            starting.set()
            await asyncio.get_running_loop().create_future()

    caller = asyncio.ensure_future(start_cls(Held, server))
    caller._log_destroy_pending = False  # the caller's own task: not what is tested here
    await bounded(starting.wait())
    [sandbox_id] = server.sandboxes
    return [caller], (f"OpenSandbox sandbox {sandbox_id} was started but never reached its caller, whose task "
                      "did not finish, as its event loop was closed first: the sandbox may stay up until its "
                      "lifetime ends")


async def _late_teardown(server, kill_ends):
    """A creation abandoned by its caller yields a sandbox, whose id holds a secret;
    its kill ends, or never does."""
    sandbox = await start(server)
    handle = sandbox._sandbox
    sandbox._sandbox = None
    await bounded(sandbox._interpreter.aclose())
    secret = f"late-{uuid.uuid4().hex}"
    register_secret(secret)
    handle.id = f"sbx-{secret}"
    killing = asyncio.Event()

    async def kill():
        killing.set()
        if not kill_ends:
            await asyncio.get_running_loop().create_future()

    handle.kill = kill
    gate, requested = asyncio.Event(), asyncio.Event()

    async def provider_create():
        requested.set()
        await gate.wait()
        return handle

    caller = asyncio.ensure_future(osb._await_creation(provider_create()))
    await bounded(requested.wait())
    caller.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(caller)
    gate.set()
    await bounded(killing.wait())
    if kill_ends:
        await until(lambda: not osb._BACKGROUND_CREATIONS)
        return [handle], None
    assert len(osb._BACKGROUND_CREATIONS) == 1
    return [handle], ("The teardown of OpenSandbox sandbox sbx-[SECRET] did not finish, as its event loop was "
                      "closed first: the sandbox may stay up until its lifetime ends")


async def test_creation_finished_as_its_caller_gave_up_is_torn_down(osb_server, records):
    sandbox = await start(osb_server)
    handle = sandbox._sandbox
    sandbox._sandbox = None
    await bounded(sandbox._interpreter.aclose())

    async def provider_create():
        return handle

    caller = asyncio.ensure_future(osb._await_creation(provider_create()))
    await asyncio.sleep(0)  # the caller starts the creation and waits for it
    await asyncio.sleep(0)  # the creation ends; the caller has not heard of it yet
    caller.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(caller)
    await until(lambda: not osb._BACKGROUND_CREATIONS)
    assert osb_server.sandboxes[handle.id].killed
    assert not [r for r in records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("scenario", [
    _pending_interrupt,
    _pending_creation,
    _creation_being_made_ready,
    functools.partial(_late_teardown, kill_ends=False),
    functools.partial(_late_teardown, kill_ends=True),
], ids=["background-interrupt", "creation", "being-made-ready", "late-teardown", "finished-late-teardown"])
def test_background_work_dropped_with_its_closed_loop(osb_server, scenario, records, caplog, capfd):
    # The work is freed with its loop; what it left undone is told through the
    # module's logger, masked, in place of asyncio's "Task was destroyed" report.
    # (A request the SDK has in flight would keep its task, loop included,
    # through anyio's task states: the work here waits on plain futures.)
    loop = asyncio.new_event_loop()
    try:
        held, expected = loop.run_until_complete(scenario(osb_server))
    finally:
        loop.close()  # its tasks are not cancelled: the caller dropped the loop as it was
    refs = [weakref.ref(o) for o in held]
    del held, loop
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the dropped loop's sockets
        for _ in range(3):
            gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
    assert not osb._BACKGROUND_INTERRUPTS and not osb._BACKGROUND_CREATIONS
    reported = [(r.name, r.levelno, r.getMessage()) for r in records if r.levelno >= logging.WARNING]
    assert reported == ([] if expected is None else [(osb.__name__, logging.WARNING, expected)])
    assert "Task was destroyed" not in caplog.text + capfd.readouterr().err


def _cancel_by(how):
    """Runs ``execute_code`` and cancels it, the way ``how`` names, once it printed."""

    async def run(sandbox, code):
        started = asyncio.Event()
        if how == "timeout":
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(None) as scope:
                    def printed(_line):
                        scope.reschedule(asyncio.get_running_loop().time())

                    await sandbox.execute_code(code, timeout=0, on_stdout=printed)
            return
        call = sandbox.execute_code(code, timeout=0, on_stdout=lambda _line: started.set())
        task = asyncio.ensure_future(asyncio.wait_for(call, 60) if how == "wait_for" else call)
        await bounded(started.wait())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await bounded(task)

    return run


@pytest.mark.parametrize("how", ["timeout", "wait_for", "task"])
async def test_cancelled_run_does_not_hold_up_the_next(osb_server, how):
    sandbox = await start(osb_server)
    await _cancel_by(how)(sandbox, "import time\nprint('started', flush=True)\ntime.sleep(600)")
    # Without the interrupt the kernel would still sleep for ten minutes.
    after = await bounded(sandbox.execute_code("print('alive')", timeout=0))
    assert (after.status, after.stdout) == (ExecutionStatus.SUCCESS, "alive")
    await until(lambda: not osb._BACKGROUND_INTERRUPTS)
    await bounded(sandbox.terminate())


# --- clients the back end opens, and warnings about choices it made ---------------------------


def leftovers(seen):
    return [str(w.message) for w in seen if issubclass(w.category, ResourceWarning)]


async def collect():
    for _ in range(3):
        await asyncio.sleep(0)
        gc.collect()


def _telling_output(printed):
    """A back end whose runs (a package install's too) set ``printed`` as their
    output reaches the client."""

    class Telling(OpenSandbox):
        async def execute_code(self, code, **kwargs):
            return await super().execute_code(code, on_stdout=lambda _line: printed.set(), **kwargs)

    return Telling


@pytest.mark.parametrize("failure", ["package_install", "cancelled"])
async def test_rollback_closes_the_interpreter_clients(osb_server, failure, records):
    await collect()  # what earlier tests left behind
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always", ResourceWarning)
        if failure == "package_install":
            osb_server.script_code(Run(stdout=["collecting"], end="error", ename="RuntimeError", evalue="pip failed"))
            with pytest.raises(SandboxExecutionError):
                await start(osb_server, additional_packages=["pandas"])
        else:
            osb_server.hanging.clear()
            osb_server.script_code(Run(stdout=["collecting"], end="hang"))
            printed = asyncio.Event()
            creation = start_cls(_telling_output(printed), osb_server, additional_packages=["pandas"])
            task = asyncio.ensure_future(creation)
            await cancel_once_started(osb_server, printed, task)
            # The install's interrupt went out in the background, before the
            # clients it travels on were closed.
            await until(lambda: code_interrupts(osb_server) and not osb._BACKGROUND_INTERRUPTS)
            assert not [r.getMessage() for r in records if r.levelno >= logging.WARNING]
        assert osb_server.kills == 1
        await collect()
        assert leftovers(seen) == []


async def test_terminate_closes_the_interpreter_clients(osb_server, monkeypatch, no_backoff):
    closed = []

    class Recording(CodeInterpreter):
        async def aclose(self):
            closed.append(self.id)
            await super().aclose()

    monkeypatch.setattr(osb, "_OSCiInterpreter", Recording)
    sandbox = await start(osb_server)
    sandbox_id = sandbox.sandbox_id
    assert (await bounded(sandbox.execute_code("print(1)"))).stdout == "1"
    osb_server.script_kill(*[Fail(500, "kill refused")] * 3)
    with pytest.raises(SandboxTerminateError):
        await bounded(sandbox.terminate())
    assert closed == []  # kept for a retry
    await bounded(sandbox.terminate())
    assert closed == [sandbox_id]


SERVER_PROXY_WARNING = "use_server_proxy is deprecated"


@pytest.mark.parametrize("cls_name", ["OpenSandbox", "OpenSandboxLite"])
@pytest.mark.parametrize("source", ["image", "snapshot_name"])
async def test_server_proxy_warning_only_for_an_explicit_choice(osb_server, cls_name, source):
    from velk_tools.code_interpreter.code_sandbox import opensandbox_lite_sandbox as lite

    cls = OpenSandbox if cls_name == "OpenSandbox" else lite.OpenSandboxLite
    assert inspect.signature(cls.create).parameters["use_server_proxy"].default == True  # noqa: E712
    extra = {}
    if source == "snapshot_name":
        osb_server.add_snapshot("base")
        extra["snapshot_name"] = "base"
    if cls_name == "OpenSandboxLite":
        extra["env"] = {"OSB_TEST": "1"}
    for explicit in ({}, {"use_server_proxy": True}):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            sandbox = await bounded(cls.create(domain=osb_server.domain, create_backoff=0, **explicit, **extra))
            await bounded(sandbox.terminate())
        proxy = [w for w in seen if SERVER_PROXY_WARNING in str(w.message)]
        if explicit:
            assert proxy and all(w.category is DeprecationWarning for w in proxy)
        else:
            assert proxy == []
        assert osb_server.create_calls[-1]


# --- a sandbox already gone, and a caller that keeps cancelling ---------------------------


async def test_terminate_of_a_sandbox_already_gone(osb_server):
    # An earlier kill landed but its answer was lost (or the caller stopped waiting):
    # the server no longer knows the sandbox, which is what terminate asks for.
    sandbox = await start(osb_server)
    osb_server.sandboxes[sandbox.sandbox_id].killed = True
    await bounded(sandbox.terminate())
    assert sandbox.sandbox_id is None and sandbox._interpreter is None


class _CancelOnEndpoints(httpx.AsyncBaseTransport):
    """Passes requests on; once the SDK asks for the new sandbox's endpoints, the task
    that is creating it is cancelled at every loop turn until it ends."""

    def __init__(self):
        self.inner = httpx.AsyncHTTPTransport()
        self.task = None

    async def handle_async_request(self, request):
        if "/endpoints/" in request.url.path and self.task is not None:
            task, self.task = self.task, None

            async def insist():
                while not task.done():
                    task.cancel()
                    await asyncio.sleep(0)

            asyncio.ensure_future(insist())
        return await self.inner.handle_async_request(request)

    async def aclose(self):
        await self.inner.aclose()


async def test_insistent_cancellation_of_create_leaves_no_sandbox(osb_server):
    from opensandbox.config import ConnectionConfig

    transport = _CancelOnEndpoints()
    config = ConnectionConfig(domain=osb_server.domain, transport=transport)
    task = asyncio.ensure_future(OpenSandbox.create(domain=osb_server.domain, use_server_proxy=False,
                                                    create_backoff=0, connection_config=config))
    transport.task = task
    with pytest.raises(asyncio.CancelledError):
        await bounded(task)
    for _ in range(500):  # the creation finishes in the background, then its sandbox is killed
        if osb_server.sandboxes and all(s.killed for s in osb_server.sandboxes.values()):
            break
        await asyncio.sleep(0.01)
    assert osb_server.sandboxes and all(s.killed for s in osb_server.sandboxes.values())
    await until(lambda: not osb._BACKGROUND_CREATIONS)
    await transport.aclose()


# --- the SDKs' own log records ------------------------------------------------------------------


@pytest.mark.parametrize("family", ["opensandbox", "code_interpreter"])
@pytest.mark.parametrize("made", ["existing", "after_import"])
def test_sdk_log_records_are_masked_whenever_their_logger_was_made(family, made):
    # A filter on a family's top logger never sees its children's records:
    # every record of both SDKs' loggers, made before the module or after it,
    # reaches the application's handler masked.
    secret = f"sdk-{uuid.uuid4().hex}"
    register_secret(secret)
    name = {"opensandbox": "opensandbox.sandbox", "code_interpreter": "code_interpreter.code_interpreter"}[family]
    if made == "after_import":
        name = f"{family}.made_later_{uuid.uuid4().hex[:8]}"
        assert name not in logging.root.manager.loggerDict
    logger = logging.getLogger(name)
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(self.format(record))

    handler = Keep(logging.DEBUG)
    logging.root.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        logger.debug("token %s", secret)
        try:
            raise RuntimeError(f"refused {secret}")
        except RuntimeError:
            logger.exception("failed")
    finally:
        logger.setLevel(level)
        logging.root.removeHandler(handler)
    assert seen[0] == "token [SECRET]"
    assert seen[1].startswith("failed\n") and "RuntimeError: refused [SECRET]" in seen[1]
    assert secret not in "".join(seen)


def test_sdk_records_without_a_handler_still_reach_the_last_resort(capfd, monkeypatch):
    # The masking writes nothing itself: a warning with no handler of the
    # application's goes to logging's last resort as before, masked.
    secret = f"sdk-{uuid.uuid4().hex}"
    register_secret(secret)
    monkeypatch.setattr(logging.root, "handlers", [])
    capfd.readouterr()
    logging.getLogger(f"opensandbox.made_later_{uuid.uuid4().hex[:8]}").warning("lost %s", secret)
    assert capfd.readouterr().err == "lost [SECRET]\n"
