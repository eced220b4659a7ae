"""Session lifecycle: lazy start, rollback, serialised first start, terminate."""

from __future__ import annotations

import asyncio
import logging
import time

import pytest
from botocore.exceptions import ClientError, ConnectionClosedError

from agentcore_server import Reply, client_settings, run_result
from bedrock_support import messages
from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from velk_tools.code_interpreter.errors import SandboxExecutionError, SandboxStartError, Stage

FAILED_INSTALL = Reply(events=[run_result("", "ERROR: No matching distribution found for nope", is_error=True,
                                          exit_code=1)])


async def test_first_execution_starts_the_session(server, make, records, spans):
    sandbox = make(language="PYTHON", sandbox_timeout=120)
    before = int(time.time())
    result = await sandbox.execute_code("print(1)")
    assert result.status.value == "success"
    start = server.bodies("start")
    assert len(start) == 1
    assert start[0]["codeInterpreterIdentifier"] == "aws.codeinterpreter.v1"
    assert start[0]["sessionTimeoutSeconds"] == 120
    prefix, epoch = start[0]["name"].rsplit("-", 1)
    assert prefix == "bedrock-sandbox" and before <= int(epoch) <= int(time.time())
    assert sandbox.sandbox_id == server.sessions[0] and sandbox._is_started
    invoke = server.bodies("executeCode")[0]
    assert invoke == {"name": "executeCode", "arguments": {"language": "python", "code": "print(1)"}}
    assert server.calls[-1][1] == sandbox.sandbox_id  # the session id travels in its header
    assert f"Started Bedrock session {sandbox.sandbox_id} with 120s timeout" in messages(records, logging.INFO)

    await sandbox.execute_code("print(2)")
    assert server.count("start") == 1  # reused
    create = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.sandbox.create"]
    assert len(create) == 1
    assert create[0].attributes["qx_sandbox.backend"] == "bedrock"
    assert create[0].attributes["qx_sandbox.sandbox_id"] == sandbox.sandbox_id


async def test_concurrent_first_calls_start_one_session(server, make):
    sandbox = make()
    server.script("start", Reply(stall=False))
    results = await asyncio.wait_for(asyncio.gather(*(sandbox.execute_code(f"print({i})") for i in range(3))), 10)
    assert [r.status.value for r in results] == ["success"] * 3
    assert server.count("start") == 1
    assert {sid for op, sid, _ in server.calls if op == "executeCode"} == {sandbox.sandbox_id}


def test_start_lock_belongs_to_the_running_loop(server, monkeypatch):
    """The same object used from two loops in turn, with contended first calls on each."""
    sandbox = BedrockAgentCoreSandbox(**client_settings(server, monkeypatch))

    async def round_trip():
        results = await asyncio.wait_for(asyncio.gather(sandbox.execute_code("a"), sandbox.execute_code("b")), 10)
        await sandbox.terminate()
        return [r.status.value for r in results]

    assert asyncio.run(round_trip()) == ["success", "success"]
    assert asyncio.run(round_trip()) == ["success", "success"]
    assert server.count("start") == 2 and len(server.stopped) == 2


@pytest.mark.parametrize("reply, transient", [
    (Reply(error=(403, "AccessDeniedException", "not authorized")), False),
    (Reply(error=(429, "ThrottlingException", "slow down")), False),
    (Reply(drop=True), True),
])
async def test_refused_start(server, make, records, reply, transient):
    sandbox = make()
    server.script("start", reply)
    with pytest.raises(SandboxStartError) as info:
        await sandbox.execute_code("print(1)")
    error = info.value
    assert error.stage == Stage.SESSION_START and error.transient is transient
    assert str(error) == f"Failed to start Bedrock session: {error.__cause__}"
    assert isinstance(error.__cause__, ClientError if reply.error else ConnectionClosedError)
    failures = [r for r in records if r.levelno == logging.ERROR]
    assert len(failures) == 1 and failures[0].error_code == Stage.SESSION_START and failures[0].exc_text
    assert failures[0].getMessage() == str(error)
    assert server.count("stop") == 0 and server.count("executeCode") == 0
    assert (sandbox._client, sandbox._client_context, sandbox.sandbox_id, sandbox._is_started) == (None,) * 3 + (False,)

    assert (await sandbox.execute_code("print(2)")).status.value == "success"  # a fresh start


async def test_failed_install_stops_the_new_session(server, make, records):
    sandbox = make(additional_packages=["nope"])
    server.script("executeCode", FAILED_INSTALL)
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox.execute_code("print(1)")
    assert info.value.stage == Stage.PACKAGE_INSTALL
    assert server.stopped == server.sessions[:1]
    assert sandbox.sandbox_id is None and sandbox._client_context is None
    assert not [r for r in records if r.levelno == logging.ERROR and getattr(r, "error_code", None)]
    assert server.count("executeCode") == 1  # the install only: the user's code never ran

    await sandbox.execute_code("print(2)")  # the next start installs again
    assert server.count("start") == 2
    assert server.bodies("executeCode")[1]["arguments"]["code"] == server.bodies("executeCode")[0]["arguments"]["code"]


async def test_cancelled_start_rolls_back(server, make):
    sandbox = make()
    server.script("start", Reply(stall=True))
    task = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    while not server.stalling.is_set():
        await asyncio.sleep(0.01)
    context = sandbox._client_context
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 10)
    assert context is not None and sandbox._client_context is None and not sandbox._is_started
    assert server.count("stop") == 0  # no session id arrived


async def test_terminate_stops_and_closes(server, make, records, spans):
    sandbox = make()
    await sandbox.execute_code("pass")
    session_id, client = sandbox.sandbox_id, sandbox._client
    assert client._endpoint.http_session._sessions  # open
    records.clear()
    assert await sandbox.terminate() is None
    assert server.stopped == [session_id]
    assert messages(records) == [f"Stopped Bedrock session {session_id}"]
    assert sandbox.sandbox_id is None and sandbox._client is None and not sandbox._is_started
    assert client._endpoint.http_session._sessions == {}  # the AWS client was closed
    (span,) = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.sandbox.terminate"]
    assert dict(span.attributes) == {"qx_sandbox.backend": "bedrock", "qx_sandbox.sandbox_id": session_id}

    await sandbox.terminate()  # a second one does nothing
    assert server.count("stop") == 1

    await sandbox.execute_code("pass")  # usable again: a new session
    assert sandbox.sandbox_id == server.sessions[1] != session_id


async def test_terminate_before_start_does_nothing(server, records):
    sandbox = BedrockAgentCoreSandbox()
    records.clear()
    await sandbox.terminate()
    assert records == [] and server.calls == []


@pytest.mark.parametrize("timeout", [0, -1, float("nan")])
async def test_terminate_rejects_a_non_positive_limit(make, timeout):
    sandbox = make()
    await sandbox.execute_code("pass")
    state = (sandbox._client, sandbox._client_context, sandbox.sandbox_id)
    with pytest.raises(ValueError, match="^`timeout` must be positive$"):
        await sandbox.terminate(timeout=timeout)
    assert (sandbox._client, sandbox._client_context, sandbox.sandbox_id) == state and sandbox._is_started


@pytest.mark.parametrize("reply", [Reply(error=(500, "InternalServerException", "stop failed")), Reply(stall=True)],
                         ids=["refused", "too-slow"])
async def test_failed_stop_is_logged_and_dropped(server, make, records, reply):
    sandbox = make()
    await sandbox.execute_code("pass")
    server.script("stop", reply)
    records.clear()
    started = time.monotonic()
    await asyncio.wait_for(sandbox.terminate(timeout=0.3), 10)
    assert time.monotonic() - started < 5
    (warning,) = [r for r in records if r.levelno == logging.WARNING]
    assert warning.getMessage().startswith("Error stopping session: ")
    assert warning.error_code == Stage.TERMINATE
    assert sandbox.sandbox_id is None and sandbox._client_context is None


@pytest.mark.parametrize("timeout", [28800, 28801, 10**9])
async def test_session_timeout_above_the_services_maximum_is_refused_by_the_service(server, make, records, timeout):
    sandbox = make(sandbox_timeout=timeout)  # taken as given: the service holds the bound
    if timeout <= 28800:
        assert (await sandbox.execute_code("print(1)")).status.value == "success"
        assert server.start_calls()[0]["sessionTimeoutSeconds"] == timeout
        return
    with pytest.raises(SandboxStartError) as info:
        await sandbox.execute_code("print(1)")
    error, cause = info.value, info.value.__cause__
    service = (f"1 validation error detected: Value '{timeout}' at 'sessionTimeoutSeconds' failed to satisfy "
               "constraint: Member must have value less than or equal to 28800")
    assert isinstance(cause, ClientError) and cause.response["Error"] == {"Code": "ValidationException",
                                                                          "Message": service}
    assert cause.response["reason"] == "FieldValidationFailed"
    assert str(error) == f"Failed to start Bedrock session: {cause}" and str(cause).endswith(f": {service}")
    assert error.stage == Stage.SESSION_START and error.transient is False
    assert server.start_calls()[0]["sessionTimeoutSeconds"] == timeout
    assert server.sessions == [] and server.count("stop") == 0 and server.count("executeCode") == 0
    assert [r.getMessage() for r in records if r.levelno == logging.ERROR] == [str(error)]
    assert sandbox.sandbox_id is None and sandbox._client_context is None and not sandbox._is_started
