"""E2BSandbox.execute_code and execute_command: provider calls, streamed capture and the
classification of every outcome."""

from __future__ import annotations

import asyncio

import httpx
import pytest
from e2b.exceptions import AuthenticationException, SandboxException, TimeoutException
from e2b.sandbox.commands.command_handle import CommandExitException

from e2b_fake import API_KEY
from e2b_fake import Run, execution_error
from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from velk_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
from velk_tools.code_interpreter.errors import SandboxNotInitializedError, Stage
from velk_tools.code_interpreter.redaction import register_secret
from velk_inference.schema import Attachment

CODE_SPAN = "qx_sandbox.execute_code"
COMMAND_SPAN = "qx_sandbox.execute_command"
S = ExecutionStatus


# --- provider call ----------------------------------------------------------------------


@pytest.mark.parametrize("timeout, sent", [(None, 30), (0, 0), (-5, 0), (2.5, 2.5), (45, 45)])
async def test_code_timeout_reaches_the_provider(sandbox, timeout, sent):
    await sandbox.execute_code("1", timeout=timeout)
    assert sandbox.sandbox.run_calls[-1]["timeout"] == sent


@pytest.mark.parametrize("env", [None, {}, {"A": "1"}])
async def test_code_env(sandbox, env):
    await sandbox.execute_code("1", env=env, unknown_keyword=True)
    call = sandbox.sandbox.run_calls[-1]
    assert ("envs" in call) is (env is not None) and call.get("envs") == env
    assert call["language"] == "python" and call["code"] == "1"


async def test_language_is_read_at_the_call(sandbox):
    sandbox.language = "r"
    await sandbox.execute_code("1")
    assert sandbox.sandbox.run_calls[-1]["language"] == "r"


@pytest.mark.parametrize(
    "upload_dir, path",
    [(None, "/files/data.csv"), ("/work/", "/work/data.csv"), ("/work", "/work/data.csv")],
)
async def test_attachments_are_uploaded_first(sandbox, spans, upload_dir, path):
    files = [Attachment(filename="data.csv", data=b"a,b\n")]
    result = await sandbox.execute_code("1", files=files, upload_dir=upload_dir)
    assert result.status is S.SUCCESS
    (batch,) = sandbox.files.write_calls
    assert batch == [{"path": path, "data": b"a,b\n"}]
    assert len(spans("qx_sandbox.file.upload")) == 1


@pytest.mark.parametrize("files", [None, []])
async def test_no_attachments_no_upload(sandbox, spans, files):
    await sandbox.execute_code("1", files=files)
    assert sandbox.files.write_calls == [] and spans("qx_sandbox.file.upload") == []


async def test_upload_failure_is_an_error_result(sandbox, records):
    sandbox.files.write_script.append(SandboxException("disk full"))
    result = await sandbox.execute_code("1", files=[Attachment(filename="a", data=b"x")])
    assert result.status is S.ERROR and result.failure is None
    assert result.error == "Failed to upload 1 file(s) to sandbox backend 'e2b': disk full"
    assert result.text == result.error and result.exit_code == 1
    assert sandbox.sandbox.run_calls == []  # the code is not run
    (warning,) = [r for r in records if r.getMessage().startswith("Failed to upload")]
    assert (warning.error_code, warning.backend, warning.file_count) == (Stage.EXECUTION, "e2b", 1)


async def test_uncomparable_timeout_is_an_error_result(sandbox):
    result = await sandbox.execute_code("1", timeout="soon")
    assert result.status is S.ERROR and "not supported" in result.error
    assert sandbox.sandbox.run_calls == []


# --- line handler and error formatting --------------------------------------------------


@pytest.mark.parametrize(
    "chunks, lines",
    [
        (["two\n\n"], ["two", ""]),
        ([None], []),
        ([""], []),
        (["crlf\r\n"], ["crlf\r"]),
        (["a\nb\n"], ["a", "b"]),
        (["par", "tial\n", "next"], ["partial"]),  # "next" waits for its line break
        (["\n"], [""]),
    ],
)
def test_output_handler(chunks, lines):
    sink, seen = BoundedOutputSink(), []
    handler = E2BSandbox._make_output_handler(sink, seen.append)
    for chunk in chunks:
        assert handler(type("Msg", (), {"line": chunk})()) is None
    assert list(sink._lines) == lines and seen == lines
    E2BSandbox._make_output_handler(sink, None)(type("Msg", (), {"line": "x\n"})())
    assert sink._lines[-1] == "x"


# The SDK streams raw chunks (line breaks kept, lines split anywhere): what a timeout
# reports and what the caller's handler sees are the lines of the joined chunks.
@pytest.mark.parametrize(
    "chunks, lines",
    [
        (["one\n", "two", " halves\n"], ["one", "two halves"]),
        (["a\nb\n\n"], ["a", "b", ""]),
        (["50%", "\r100%"], ["50%\r100%"]),  # the last line never got its line break
        (["x" * 200000, "y" * 100000, "z\n"], ["x" * 200000 + "y" * 100000, "z"]),  # held text is bounded
    ],
    ids=["split-line", "blank-line", "unterminated", "bounded"],
)
async def test_streamed_chunks_become_lines(sandbox, chunks, lines):
    sandbox.sandbox.run_script.append(Run(stdout=chunks, hang=True))
    seen = []
    result = await sandbox.execute_code("1", timeout=0.05, on_stdout=seen.append)
    assert result.status is S.TIMEOUT and seen == lines
    reference = BoundedOutputSink()
    for line in lines:
        reference.append(line)
    assert result.stdout == reference.render()


async def test_last_partial_line_on_success_and_failing_flush(sandbox):
    seen = []
    sandbox.sandbox.run_script.append(Run(stdout=["done\n", "no newline"]))
    result = await sandbox.execute_code("1", on_stdout=seen.append)
    assert result.status is S.SUCCESS and result.stdout == "done\nno newline" and seen == ["done", "no newline"]

    def explode(line):
        raise ValueError("handler broke")

    sandbox.sandbox.run_script.append(Run(stdout=["no newline"], hang=True))
    result = await sandbox.execute_code("1", timeout=0.05, on_stdout=explode)
    assert result.status is S.UNKNOWN and result.stdout == "no newline"
    assert "handler broke" in result.error and "Execution timed out" in result.error  # the timeout is its context


class Anything:
    def __str__(self):
        return "<opaque error>"


@pytest.mark.parametrize(
    "error, text",
    [
        (None, ""),
        (execution_error("ValueError", "bad", ""), "ValueError: bad"),
        (execution_error("ValueError", "bad", "Traceback:\n  line 1\n"), "Traceback:\n  line 1\n\nValueError: bad"),
        (execution_error("", "only value", ""), "only value"),
        (execution_error("OnlyName", "", ""), "OnlyName"),
        (execution_error("", "", "  tb only  "), "tb only"),
        (Anything(), "<opaque error>"),
    ],
)
def test_format_execution_error(error, text):
    assert E2BSandbox._format_execution_error(error) == text


# --- classification of code runs --------------------------------------------------------


async def test_success_joins_raw_chunks(sandbox, spans):
    # The SDK's log entries are raw chunks that keep their own line breaks.
    sandbox.sandbox.run_script.append(Run(stdout=["one\n", "two", " halves\n"], stderr=["warn\n"]))
    seen = []
    result = await sandbox.execute_code("1", on_stdout=seen.append)
    assert result.stdout == "one\ntwo halves\n" and result.stderr == "warn\n"
    assert (result.status, result.error, result.exit_code, result.failure) == (S.SUCCESS, "", 0, None)
    assert result.text == result.stdout and result.duration_ms >= 0 and result.code == "1"
    assert seen == ["one", "two halves"]
    (span,) = spans(CODE_SPAN)
    assert span.attributes["qx_sandbox.status"] == "success"
    assert span.attributes["qx_sandbox.sandbox_id"] == sandbox.sandbox_id
    assert span.attributes["qx_sandbox.backend"] == "e2b"


async def test_falsy_logs_give_empty_output(sandbox):
    class NoLogs:
        logs = None
        error = None

    async def run_code(code, **kwargs):
        return NoLogs()

    sandbox.sandbox.run_code = run_code
    result = await sandbox.execute_code("1")
    assert (result.status, result.stdout, result.stderr) == (S.SUCCESS, "", "")


async def test_user_error(sandbox, spans):
    err = execution_error("NameError", "name 'x' is not defined", "Traceback ...")
    sandbox.sandbox.run_script.append(Run(stdout=["before\n"], error=err))
    result = await sandbox.execute_code("x")
    assert result.status is S.ERROR and result.failure is None and result.exit_code == 1
    assert result.error == "Traceback ...\nNameError: name 'x' is not defined" == result.text
    assert result.stdout == "before\n"
    assert spans(CODE_SPAN)[0].attributes["qx_sandbox.status"] == "error"


async def test_timeout_keeps_streamed_output(sandbox, spans):
    sandbox.sandbox.run_script.append(Run(stdout=["printed\n"], stderr=["oops\n"], hang=True))
    result = await sandbox.execute_code("loop()", timeout=0.05)
    assert result.status is S.TIMEOUT and result.failure is None
    assert (result.stdout, result.stderr) == ("printed", "oops")
    assert result.error.startswith("Execution timed out") and result.text == result.error
    assert spans(CODE_SPAN)[0].attributes["qx_sandbox.status"] == "timeout"


async def test_truncated_output_before_a_timeout(sandbox):
    lines = [f"{i:05d}" + "y" * 1000 for i in range(300)]
    sandbox.sandbox.run_script.append(Run(stdout=[line + "\n" for line in lines], hang=True))
    result = await sandbox.execute_code("spam()", timeout=0.01)
    assert result.stdout.startswith("[... earlier output truncated, keeping the last 256K characters ...]\n")
    assert result.stdout.endswith(lines[-1]) and len(result.stdout) < 262144 + 100


@pytest.mark.parametrize(
    "failure, stdout, status, detailed, retry_safe",
    [
        (SandboxException("502 gone"), ["partial\n"], S.UNKNOWN, True, False),
        (AuthenticationException("expired"), ["partial\n"], S.UNKNOWN, True, False),
        (SandboxException("502 gone"), [], S.ERROR, False, None),
        (AuthenticationException("expired"), [], S.ERROR, False, None),
        (SandboxException("502 gone"), ["\n"], S.ERROR, False, None),  # one empty line is no output
        (SandboxException("502 gone"), ["\n", "\n"], S.UNKNOWN, True, False),
        (httpx.ConnectError("refused"), [], S.ERROR, True, True),
        (httpx.ConnectError("refused"), ["partial\n"], S.ERROR, True, True),
        (httpx.ConnectTimeout("slow"), [], S.UNKNOWN, True, False),
        (httpx.RemoteProtocolError("peer closed"), ["partial\n"], S.UNKNOWN, True, False),
        (RuntimeError("odd"), [], S.UNKNOWN, True, False),
    ],
)
async def test_provider_failures(sandbox, spans, failure, stdout, status, detailed, retry_safe):
    sandbox.sandbox.run_script.append(Run(stdout=stdout, raise_=failure))
    result = await sandbox.execute_code("1")
    assert result.status is status and result.exit_code == 1
    if detailed:
        assert result.failure.retry_safe is retry_safe
        assert result.failure.exception_type == f"{type(failure).__module__}.{type(failure).__qualname__}"
        assert result.error.startswith(f"{type(failure).__qualname__}: ")  # the masked chain
        streamed = BoundedOutputSink()
        for chunk in stdout:
            streamed.append(chunk.rstrip("\n"))
        assert result.stdout == streamed.render()
    else:
        assert result.failure is None and result.error == str(failure) and result.stdout == ""
    assert spans(CODE_SPAN)[0].attributes["qx_sandbox.status"] == status.value


async def test_masking_of_provider_text_but_not_of_user_output(sandbox):
    secret = "sk-live-e2b-0123456789abcdef"
    register_secret(secret)
    sandbox.sandbox.run_script.append(Run(stdout=[f"my key is {secret}\n"]))
    printed = await sandbox.execute_code("print(key)")
    assert secret in printed.stdout
    sandbox.sandbox.run_script.append(Run(raise_=SandboxException(f"bad token {secret}")))
    failed = await sandbox.execute_code("1")
    assert secret not in failed.error and "[SECRET]" in failed.error
    sandbox.sandbox.run_script.append(Run(stdout=["x\n"], raise_=httpx.ReadError(f"reset {secret}")))
    broken = await sandbox.execute_code("1")
    assert secret not in broken.error and "[SECRET]" in broken.error


async def test_handler_failure_is_classified(sandbox):
    def explode(line):
        raise ValueError("handler broke")

    sandbox.sandbox.run_script.append(Run(stdout=["x\n"]))
    result = await sandbox.execute_code("1", on_stdout=explode)
    assert result.status is S.UNKNOWN and "handler broke" in result.error


async def test_cancellation_passes_through(sandbox, spans):
    sandbox.sandbox.run_script.append(Run(hang=True))
    task = asyncio.ensure_future(sandbox.execute_code("1", timeout=0))
    await asyncio.wait_for(sandbox.sandbox.hanging.wait(), 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert "qx_sandbox.status" not in spans(CODE_SPAN)[0].attributes


@pytest.mark.parametrize("handle", ["sandbox", "files", "commands"])
async def test_code_needs_every_handle(sandbox, spans, handle):
    setattr(sandbox, handle, None)
    with pytest.raises(SandboxNotInitializedError) as info:
        await sandbox.execute_code("1")
    assert str(info.value) == "Sandbox is not initialized" and info.value.stage == Stage.NOT_INITIALIZED
    assert "qx_sandbox.sandbox_id" not in spans(CODE_SPAN)[0].attributes


async def test_concurrent_runs_keep_their_own_output(sandbox):
    gates = [asyncio.Event(), asyncio.Event()]
    sandbox.sandbox.run_script.extend([Run(stdout=["a\n"], gate=gates[0], hang=True),
                                       Run(stdout=["b\n"], gate=gates[1], hang=True)])
    tasks = [asyncio.ensure_future(sandbox.execute_code("1", timeout=0.05)) for _ in range(2)]
    await asyncio.sleep(0)
    gates[1].set()
    gates[0].set()
    first, second = await asyncio.wait_for(asyncio.gather(*tasks), 5)
    assert (first.stdout, second.stdout) == ("a", "b")


# --- commands ---------------------------------------------------------------------------


@pytest.mark.parametrize("timeout, sent", [(None, 30), (0, 0), (-1, 0), (0.5, 0.5)])
@pytest.mark.parametrize("env", [None, {}])
async def test_command_call(sandbox, timeout, sent, env):
    await sandbox.execute_command("ls", env=env, timeout=timeout)
    call = sandbox.commands.calls[-1]
    expected = {"cmd": "ls", "timeout": sent}
    if env is not None:
        expected["envs"] = env
    assert call == expected


@pytest.mark.parametrize(
    "run, status, stdout, stderr, error",
    [
        (Run(stdout=["hello\n"]), S.SUCCESS, "hello\n", "", ""),
        (Run(stdout=["out\n"], stderr=["bad\n"], exit_code=2, exit_error="exit status 2"),
         S.ERROR, "out\n", "bad\n", "exit status 2"),
        (Run(stderr=["bad\n"], exit_code=2), S.ERROR, "", "bad\n", "Command exited with code 2 and error:\nbad\n"),
        (Run(stdout=["printed\n"], hang=True), S.TIMEOUT, "", "", "context deadline exceeded: the command timed out"),
        (Run(raise_=SandboxException("sandbox gone")), S.ERROR, "", "", "sandbox gone"),
        (Run(raise_=AuthenticationException("expired")), S.ERROR, "", "", "expired"),
    ],
    ids=["success", "exit-error", "exit-no-error-text", "timeout", "sandbox-exception", "auth"],
)
async def test_command_outcomes(sandbox, spans, run, status, stdout, stderr, error):
    sandbox.commands.script.append(run)
    result = await sandbox.execute_command("cmd", timeout=0.05)
    assert (result.status, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
    assert result.failure is None and result.code == "cmd"
    assert result.text == (error or stdout)
    assert result.exit_code == (0 if status is S.SUCCESS else 1)
    assert spans(COMMAND_SPAN)[0].attributes["qx_sandbox.status"] == status.value


async def test_command_exit_without_any_text(sandbox):
    class Quiet(CommandExitException):
        def __str__(self):
            return ""

    sandbox.commands.script.append(Run(raise_=Quiet(stderr="", stdout="partial", exit_code=1, error="")))
    result = await sandbox.execute_command("cmd")
    assert (result.status, result.error, result.text) == (S.ERROR, "", "partial")


@pytest.mark.parametrize(
    "failure, status, retry_safe",
    [(httpx.ConnectError("refused"), S.ERROR, True), (httpx.ReadError("reset"), S.UNKNOWN, False),
     (OSError("odd"), S.UNKNOWN, False)],
)
async def test_command_transport_failures(sandbox, failure, status, retry_safe):
    sandbox.commands.script.append(Run(raise_=failure))
    result = await sandbox.execute_command("cmd")
    assert result.status is status and result.failure.retry_safe is retry_safe
    assert (result.stdout, result.stderr) == ("", "")


async def test_command_output_is_not_masked(sandbox):
    register_secret(API_KEY)
    sandbox.commands.script.append(Run(stdout=[API_KEY + "\n"]))
    assert (await sandbox.execute_command("env")).stdout == API_KEY + "\n"


async def test_command_uncomparable_timeout_raises(sandbox, spans):
    with pytest.raises(TypeError):
        await sandbox.execute_command("ls", timeout="soon")
    assert sandbox.commands.calls == []
    assert spans(COMMAND_SPAN)[0].status.is_ok is False


async def test_command_needs_sandbox_and_commands_only(sandbox):
    sandbox.files = None
    assert (await sandbox.execute_command("ls")).status is S.SUCCESS
    sandbox.commands = None
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.execute_command("ls")


async def test_operations_before_create_raise():
    box = E2BSandbox()
    with pytest.raises(SandboxNotInitializedError):
        await box.execute_code("1")
    with pytest.raises(SandboxNotInitializedError):
        await box.execute_command("ls")
    with pytest.raises(SandboxNotInitializedError):
        await box.download_file("/x")


async def test_install_uses_a_real_timeout_exception(sdk):
    # The SDK's timeout during the package install fails the creation cleanly.
    from e2b_fake import FakeHandle

    handle = FakeHandle("sbx-slow")
    handle.run_script.append(Run(raise_=TimeoutException("Execution timed out")))
    sdk.script.append(handle)
    with pytest.raises(Exception) as info:
        await E2BSandbox.create(API_KEY, additional_packages=["big"])
    assert info.value.stage == Stage.PACKAGE_INSTALL and handle.kills == 1
