"""Code and command execution: outcome classification, deadline, uploads, commands."""

from __future__ import annotations

import asyncio
import logging

import pytest
from botocore.exceptions import EndpointConnectionError

from agentcore_server import Reply, run_result
from bedrock_support import AsyncStream, DeadlineSpy, messages
from velk_tools.code_interpreter.code_sandbox import bedrock_agentcore_sandbox as module
from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from velk_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from velk_tools.code_interpreter.errors import SandboxStartError
from velk_inference.schema import Attachment

TRACE = "Traceback (most recent call last):\n  File \"<stdin>\", line 1\nValueError: bad value\n"


def ev(stdout=None, stderr=None, *, is_error=None, exit_code=None, structured=True):
    """An event as the client yields it."""
    content = {}
    if stdout is not None:
        content["stdout"] = stdout
    if stderr is not None:
        content["stderr"] = stderr
    if exit_code is not None:
        content["exitCode"] = exit_code
    result = {"content": []}
    if structured:
        result["structuredContent"] = content
    if is_error is not None:
        result["isError"] = is_error
    return {"result": result}


# --- draining the event stream ---------------------------------------------------------

PARSE_CASES = {
    "plain": ([ev("a\n", "")], ("a\n", "", "")),
    "last-event-wins": ([ev("a"), ev(stderr="w")], ("", "w", "")),
    "traceback": ([ev("", TRACE, is_error=True)], ("", TRACE, "ValueError: bad value")),
    "last-matching-line": ([ev("", "KeyError: 'k'\n\nRuntimeError: late", is_error=True)],
                           ("", "KeyError: 'k'\n\nRuntimeError: late", "RuntimeError: late")),
    "custom-exception": ([ev("", "boom CustomException here\nmore", is_error=True)],
                         ("", "boom CustomException here\nmore", "boom CustomException here")),
    "lower-case-only": ([ev("", "an error happened", is_error=True)], ("", "an error happened", "Execution failed")),
    "only-line-feed": ([ev("", "\n", is_error=True)], ("", "\n", "Execution failed")),
    "flagged-empty-stderr": ([ev("x", "", is_error=True)], ("x", "", "")),
    "error-then-clean": ([ev("", TRACE, is_error=True), ev("later", "")], ("later", "", "ValueError: bad value")),
    "empty-result-skipped": ([{"result": {}}, {}, ev("a", structured=True), {"result": {"content": []}}],
                             ("a", "", "")),
    # The reported exit status of the run: non-zero is a failure even unflagged
    # and without a word on standard error; zero adds nothing.
    "exit-status-nonzero": ([ev("out\n", "", exit_code=2)], ("out\n", "", "Execution failed")),
    "exit-status-with-line": ([ev("", "OSError: no\n", exit_code=1)], ("", "OSError: no\n", "OSError: no")),
    "exit-status-zero": ([ev("out", "warning: x", exit_code=0)], ("out", "warning: x", "")),
    "exit-status-not-int": ([ev("out", "", exit_code=True)], ("out", "", "")),
}


@pytest.mark.parametrize("events, expected", PARSE_CASES.values(), ids=PARSE_CASES.keys())
async def test_parse_execution_response(events, expected):
    parsed = await BedrockAgentCoreSandbox()._parse_execution_response({"stream": AsyncStream(events)})
    assert parsed == (*expected, None)


@pytest.mark.parametrize("response, failure_type", [
    ({}, KeyError),
    ({"stream": AsyncStream([ev("partial")], fail=EndpointConnectionError(endpoint_url="x"))},
     EndpointConnectionError),
    ({"stream": AsyncStream([ev("", TRACE, is_error=True), 5])}, AttributeError),
])
async def test_parse_failure_is_returned(records, response, failure_type):
    out, err, error, failure = await BedrockAgentCoreSandbox()._parse_execution_response(response)
    assert isinstance(failure, failure_type) and error == ""
    assert messages(records, logging.ERROR) == [f"Error parsing execution response: {failure}"]


# --- outcomes against the endpoint ---------------------------------------------------


async def test_outcomes_through_the_service(server, make, spans):
    sandbox = make()
    seen = []
    server.script("executeCode", Reply(events=[run_result("hi\n", TRACE, is_error=True, exit_code=1)]),
                  Reply(events=[run_result("ok\n", exit_code=0)]))
    failed = await sandbox.execute_code("raise ValueError('bad value')", on_stdout=seen.append, extra=1)
    assert (failed.status, failed.error, failed.text, failed.exit_code, failed.failure) == (
        ExecutionStatus.ERROR, "ValueError: bad value", "ValueError: bad value", 1, None)
    assert failed.stdout == "hi\n" and failed.stderr == TRACE and failed.code == "raise ValueError('bad value')"
    passed = await sandbox.execute_code("print('ok')", on_stdout=seen.append)
    assert (passed.status, passed.stdout, passed.text, passed.exit_code) == (ExecutionStatus.SUCCESS, "ok\n", "ok\n", 0)
    assert seen == []  # the service returns output only at the end
    statuses = [s.attributes["qx_sandbox.status"] for s in spans.get_finished_spans()
                if s.name == "qx_sandbox.execute_code"]
    assert statuses == ["error", "success"]


TRANSPORT_CASES = {
    "validation-400": (Reply(error=(400, "ValidationException", "bad")), "error", True, "Code execution rejected: "),
    "denied-403": (Reply(error=(403, "AccessDeniedException", "no")), "error", True, "Code execution rejected: "),
    "throttled-429": (Reply(error=(429, "ThrottlingException", "slow")), "error", True, "Code execution rejected: "),
    "internal-500": (Reply(error=(500, "InternalServerException", "oops")), "unknown", False,
                     "Code execution failed server-side: "),
    "unavailable-503": (Reply(error=(503, "ServiceUnavailable", "later")), "unknown", False,
                        "Code execution failed server-side: "),
    "dropped-before-answer": (Reply(drop=True), "unknown", False, "Code execution failed: "),
    "dropped-mid-stream": (Reply(events=[run_result("partial\n"), "drop"]), "unknown", False,
                           "Error parsing execution response: "),
    "error-event-mid-stream": (Reply(events=[run_result("partial\n"), ("exception", "throttlingException", "slow")]),
                               "unknown", False, "Error parsing execution response: "),
}


@pytest.mark.parametrize("reply, status, retry_safe, logged", TRANSPORT_CASES.values(), ids=TRANSPORT_CASES.keys())
async def test_transport_failures(server, make, records, reply, status, retry_safe, logged):
    sandbox = make()
    await sandbox.execute_code("pass")
    server.script("executeCode", reply)
    records.clear()
    result = await asyncio.wait_for(sandbox.execute_code("work()"), 10)
    assert result.status.value == status and result.failure.retry_safe is retry_safe
    assert result.error and result.text == result.error and result.exit_code == 1
    assert "." in result.failure.exception_type
    assert any(m.startswith(logged) for m in messages(records, logging.ERROR))
    if reply.events:  # output drained before the failure is kept
        assert result.stdout == "partial\n"
    assert sandbox._is_started  # the session is kept


async def test_unreachable_service_is_retry_safe(server, make):
    sandbox = make()
    await sandbox.execute_code("pass")
    server.stop()
    # The kept-alive connection breaks under the request: it may have been written.
    stale = await asyncio.wait_for(sandbox.execute_code("work()"), 10)
    assert stale.status is ExecutionStatus.UNKNOWN and stale.failure.retry_safe is False
    # A new connection is refused: the request was never written.
    refused = await asyncio.wait_for(sandbox.execute_code("work()"), 10)
    assert refused.status is ExecutionStatus.ERROR and refused.failure.retry_safe is True
    assert refused.failure.exception_type == "botocore.exceptions.EndpointConnectionError"


async def test_refusal_test():
    from botocore.exceptions import ClientError

    def error(metadata):
        return ClientError({"Error": {"Code": "X", "Message": "m"}, "ResponseMetadata": metadata}, "Op")

    cases = [({"HTTPStatusCode": 400}, True), ({"HTTPStatusCode": 499}, True), ({"HTTPStatusCode": 500}, False),
             ({"HTTPStatusCode": "400"}, False), ({}, False), ({"HTTPStatusCode": True}, False)]
    assert [BedrockAgentCoreSandbox._is_refusal(error(m)) for m, _ in cases] == [r for _, r in cases]
    assert BedrockAgentCoreSandbox._is_refusal(ClientError({}, "Op")) is False
    assert BedrockAgentCoreSandbox._is_refusal(ValueError("not a client error")) is False


# --- the deadline ----------------------------------------------------------------------


class Closing(BedrockAgentCoreSandbox):
    """Records which responses had their stream closed."""

    closed = []

    @staticmethod
    async def _close_stream(response):
        Closing.closed.append(response)
        await BedrockAgentCoreSandbox._close_stream(response)


@pytest.mark.parametrize("reply", [Reply(stall=True), Reply(events=[run_result("partial\n"), "stall"])],
                         ids=["no-answer", "stream-stalls"])
async def test_deadline_covers_invocation_and_stream(server, make, records, spans, reply):
    Closing.closed = []
    sandbox = make(Closing)
    await sandbox.execute_code("pass")
    server.script("executeCode", reply)
    records.clear()
    result = await asyncio.wait_for(sandbox.execute_code("slow()", timeout=0.5), 10)
    assert (result.status, result.error, result.failure, result.stdout) == (
        ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 0.5 seconds", None, "")
    assert 400 <= result.duration_ms < 5000
    assert messages(records, logging.WARNING) == ["Code execution exceeded timeout of 0.5s"]
    assert len(Closing.closed) == (1 if reply.events else 0)  # a stream already received is closed
    assert [s.attributes["qx_sandbox.status"] for s in spans.get_finished_spans()
            if s.name == "qx_sandbox.execute_code"][-1] == "timeout"
    assert (await sandbox.execute_code("pass")).status is ExecutionStatus.SUCCESS  # the session is kept


@pytest.mark.parametrize("timeout, deadline", [(None, 30), (0, None), (-5, None), (2.5, 2.5)])
async def test_deadline_value(make, monkeypatch, timeout, deadline):
    sandbox = make()
    spy = DeadlineSpy()
    monkeypatch.setattr(module, "asyncio", spy)
    await sandbox.execute_code("pass", timeout=timeout)
    assert spy.delays == [deadline]


async def test_cancellation_propagates_and_closes_the_stream(server, make):
    draining = asyncio.Event()

    class Draining(Closing):
        async def _parse_execution_response(self, response):
            draining.set()
            return await super()._parse_execution_response(response)

    Closing.closed = []
    sandbox = make(Draining)
    await sandbox.execute_code("pass")
    draining.clear()
    server.script("executeCode", Reply(events=[run_result("partial\n"), "stall"]))
    task = asyncio.ensure_future(sandbox.execute_code("slow()"))
    await asyncio.wait_for(draining.wait(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 10)
    assert len(Closing.closed) == 1


# --- uploads, language, start failures -------------------------------------------------


async def test_attachments_are_uploaded_first(server, make):
    sandbox = make()
    await sandbox.execute_code("pass", files=[])
    await sandbox.execute_code("pass", files=None)
    assert server.count("writeFiles") == 0
    files = [Attachment(filename="a.bin", data=b"\x00\xff"), Attachment(filename="b.txt", data=b"b")]
    result = await sandbox.execute_code("pass", files=files, upload_dir="/mnt/in/")
    assert result.status is ExecutionStatus.SUCCESS
    assert [op for op, _, _ in server.calls][-2:] == ["writeFiles", "executeCode"]
    assert server.files == {"/mnt/in/a.bin": b"\x00\xff", "/mnt/in/b.txt": b"b"}


async def test_failed_upload_skips_the_run(server, make, records):
    sandbox = make()
    await sandbox.execute_code("pass")
    server.script("writeFiles", Reply(events=[{"content": [], "isError": True}]))
    runs = server.count("executeCode")
    files = [Attachment(filename="a.txt", data=b"a"), Attachment(filename="b.txt", data=b"b")]
    result = await sandbox.execute_code("pass", files=files)
    assert result.status is ExecutionStatus.ERROR and result.failure is None
    assert result.error == "Failed to upload 2 file(s) to sandbox backend 'bedrock': {'content': [], 'isError': True}"
    assert server.count("executeCode") == runs
    assert f"Upload before execution failed: {result.error}" in messages(records, logging.ERROR)


@pytest.mark.parametrize("language", ["python", "PYTHON", "Python"])
async def test_language_is_sent_lower_case(server, make, language):
    sandbox = make(language=language)
    await sandbox.execute_code("pass")
    assert server.bodies("executeCode")[-1]["arguments"]["language"] == "python"
    assert sandbox.language == language


async def test_failed_start_raises_from_execution(server, make):
    sandbox = make()
    server.script("start", Reply(error=(403, "AccessDeniedException", "no")),
                  Reply(error=(403, "AccessDeniedException", "no")))
    with pytest.raises(SandboxStartError):
        await sandbox.execute_code("pass")
    with pytest.raises(SandboxStartError):
        await sandbox.execute_command("true")
    assert server.count("executeCode") == 0


# --- commands --------------------------------------------------------------------------

RUN = "_r = subprocess.run({}, shell=True, capture_output=True, text=True)"
TAIL = ["print(_r.stdout, end='')", "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)"]


@pytest.mark.parametrize("cmd, env, head", [
    ("ls -la", None, []),
    ("ls -la", {}, []),
    ("ls -la", {"A": "1"}, ["import os", "os.environ['A'] = '1'"]),
    ("echo 'hi'", {"B": "x'y", "A": "a\nb"}, ["import os", "os.environ['B'] = \"x'y\"", "os.environ['A'] = 'a\\nb'"]),
])
async def test_command_program(server, make, cmd, env, head):
    sandbox = make()
    result = await sandbox.execute_command(cmd, env=env)
    program = "\n".join([*head, "import subprocess", RUN.format(repr(cmd)), *TAIL]) + "\n"
    assert server.bodies("executeCode")[-1]["arguments"]["code"] == program
    assert result.code == program and result.status is ExecutionStatus.SUCCESS


async def test_command_program_ignores_a_subclass_repr(server, make):
    class Sly(str):
        def __repr__(self):
            return "'x'); import os; os.system('boom'); ('"

    await make().execute_command(Sly("ls"))
    assert RUN.format("'ls'") in server.bodies("executeCode")[-1]["arguments"]["code"]


@pytest.mark.parametrize("events, status", [
    ([run_result("out\n", "", exit_code=0)], ExecutionStatus.SUCCESS),
    ([run_result("out\n", "", exit_code=2)], ExecutionStatus.ERROR),  # silent non-zero exit
    ([run_result("", "ls: cannot access 'x': No such file or directory\n", is_error=True, exit_code=2)],
     ExecutionStatus.ERROR),
])
async def test_command_exit_status(server, make, spans, events, status):
    sandbox = make()
    server.script("executeCode", Reply(events=events))
    result = await sandbox.execute_command("ls x", timeout=5)
    assert result.status is status and result.exit_code == (0 if status is ExecutionStatus.SUCCESS else 1)
    if status is ExecutionStatus.ERROR:
        assert result.error == "Execution failed"
    (span,) = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.execute_command"]
    assert span.attributes["qx_sandbox.status"] == status.value
    assert span.attributes["qx_sandbox.sandbox_id"] == sandbox.sandbox_id
