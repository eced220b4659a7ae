"""PydanticExecutorSandbox against a stand-in executor speaking the same JSON-RPC lines."""

import asyncio
import html
import json
import logging
import math
import os
import threading
import time
import uuid
import warnings
from dataclasses import dataclass

import pytest

from velk_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pes
from velk_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
from velk_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from velk_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox
from velk_tools.code_interpreter.errors import SandboxStartError, Stage
from velk_tools.code_interpreter.redaction import register_secret
from executor_support import alive, wait_gone
import fake_executor

WAIT = 20  # seconds: the bound on every await of these tests


@dataclass
class Attachment:
    filename: str
    data: object


async def run(sandbox, code, **kwargs):
    return await asyncio.wait_for(sandbox.execute_code(code, **kwargs), WAIT)


def requests(executor_log, method=None):
    out = [json.loads(line) for line in executor_log()]
    return [m for m in out if method is None or m.get("method") == method]


# --- construction ---------------------------------------------------------------------


def test_construction_and_handshake(make_sandbox, executor_log):
    sandbox = make_sandbox(language="PYTHON", sandbox_timeout=-5)
    assert isinstance(sandbox, BaseSandbox)
    assert (sandbox.language, sandbox.initialized, sandbox.request_id) == ("python", True, 1)
    assert sandbox.mcp_args == ["run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto",
                                "jsr:@pydantic/mcp-run-python@0.0.13", "stdio"]
    sandbox._send_mcp_request("tools/list", {}, timeout=5)  # the stand-in reads its input in order
    init, note = executor_log()[:2]
    assert init == ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
                    '"capabilities":{"tools":{}},"clientInfo":{"name":"pydantic-code-executor","version":"1.0.0"}}}')
    assert note == '{"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}'
    other = make_sandbox(executor_version="0.0.12")
    assert other.mcp_args[5] == "jsr:@pydantic/mcp-run-python@0.0.12" and other.initialized


def test_default_program_and_version_setting(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))  # no deno here: the start fails, naming it
    with pytest.warns(DeprecationWarning):
        with pytest.raises(SandboxStartError) as info:
            PydanticExecutorSandbox(mcp_server_path="")
    assert isinstance(info.value.__cause__, FileNotFoundError) and "deno" in str(info.value)
    assert info.value.stage is Stage.PROCESS_START and info.value.transient is False
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="executor_version"):
        PydanticExecutorSandbox(executor_version="")


def test_deprecation_warning_points_at_the_caller(launcher):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="^PydanticCodeExecutor only supports Python language$"):
            PydanticExecutorSandbox(mcp_server_path=launcher, language="python3")
    [warning] = caught
    assert warning.category is DeprecationWarning and warning.filename == __file__
    assert str(warning.message).startswith(
        "PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was archived "
        "read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead. See ")
    assert str(warning.message).endswith(".")


@pytest.mark.parametrize(
    "mode, kwargs, message",
    [
        ("init-error", {}, "Failed to initialize MCP server: MCP initialization error: "
                           "{'code': -32600, 'message': 'bad', 'data': None}"),
        ("no-init", {}, "Failed to initialize MCP server: Command "),  # the handshake's deadline expired
        ("exit-at-start", {}, "Failed to initialize MCP server: "),
        ("", {"stdin": None}, "Failed to initialize MCP server: subprocess.Popen() got multiple values for "
                              "keyword argument 'stdin'"),
        ("", {"no_such_option": 1}, "Failed to initialize MCP server: "),
    ],
)
def test_failed_start(make_sandbox, monkeypatch, mode, kwargs, message):
    if mode == "no-init":
        # The one case that waits for the handshake's deadline: shortened. The
        # others answer (or fail) at once and keep the real deadline, so a slow
        # start of the stand-in on a loaded machine never reaches it.
        monkeypatch.setattr(pes, "_MCP_START_TIMEOUT", 0.5)
    started = []
    real_start = PydanticExecutorSandbox._start_process

    def spy(self):
        started.append(real_start(self))
        return started[-1]

    monkeypatch.setattr(PydanticExecutorSandbox, "_start_process", spy)
    with pytest.raises(SandboxStartError) as info:
        make_sandbox(mode=mode, **kwargs)
    assert str(info.value).startswith(message)
    for proc in started:  # a started process is stopped in the background
        assert wait_gone(proc.pid)
        proc.wait(5)


def test_interrupted_start_leaves_no_process(make_sandbox, monkeypatch):
    started = []
    real_start = PydanticExecutorSandbox._start_process

    def spy(self):
        started.append(real_start(self))
        return started[-1]

    def interrupted(self, **kwargs):
        raise KeyboardInterrupt("stop")

    monkeypatch.setattr(PydanticExecutorSandbox, "_start_process", spy)
    monkeypatch.setattr(PydanticExecutorSandbox, "_send_initialize_request", interrupted)
    with pytest.raises(KeyboardInterrupt, match="^stop$"):
        make_sandbox()
    [proc] = started
    assert wait_gone(proc.pid)
    proc.wait(5)


# --- code execution ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "code, status, stdout, error",
    [
        # the executor frames an element's content with line feeds; the caller gets the
        # printed lines as the executor saw them
        ("print('hi')\n42", "success", "hi\n42", ""),
        # an unfinished last line never reaches the executor's output
        ("print('a')\nprint()\nprint('b', end='')", "success", "a\n", ""),
        ("'text'", "success", "text", ""),
        ("None", "success", "", ""),
        ("x = 1", "success", "", ""),
        ("print('before')\nraise ValueError('nope')", "error", "before", "ValueError: nope"),
        ("import velk_no_such_package", "error", "", "Can't find a pure Python 3 wheel for: 'velk_no_such_package'"),
        # the traceback names the program's own lines
        ("x = 1\nprint(unknown)", "error", "",
         "File \"main.py\", line 2, in <module>\n    print(unknown)\n          ^^^^^^^\nNameError: "),
        ("print('a')\n1 + 1;", "success", "a", ""),
        ("import asyncio\nawait asyncio.sleep(0)\n'awaited'", "success", "awaited", ""),
        # the executor collects each stream by lines: a line joins the output when it is
        # finished, after a line of standard error finished before it
        ("import sys\nprint('partial', end='')\nprint('err', file=sys.stderr)\nprint(' done')", "success",
         "err\npartial done", ""),
        # standard error's unfinished text is written in front of the traceback
        ("import sys\nprint('oops', end='', file=sys.stderr)\nraise ValueError('v')", "error", "",
         "oopsTraceback (most recent call last):\n  File \"main.py\", line 3"),
        # a return value that cannot be converted fails the run; the executor lives on
        ("class Sly:\n    def __repr__(self):\n        raise ValueError('no repr')\nprint('before')\nSly()", "error",
         "before", "PydanticSerializationError: Error serializing to JSON: ValueError: no repr"),
        ("# /// script\n# dependencies = [\"annotated-types\"]\n# ///\nprint('installed')", "success", "installed", ""),
        # the executor escapes inside an element only that element's own tags: other
        # tags in printed text or in a traceback are text, not elements of the reply
        ("print('<error>printed</error>')\nraise ValueError('raised')", "error", "<error>printed</error>",
         "    raise ValueError('raised')\nValueError: raised"),
        ("print('<return_value>5</return_value>')", "success", "<return_value>5</return_value>", ""),
        ("raise ValueError('<output>quoted</output>')", "error", "", "ValueError: <output>quoted</output>"),
        ("print('<status>x</status> <output>y</output>')\n'<error>z</error>'", "success",
         "<status>x</status> &lt;output&gt;y&lt;/output&gt;\n<error>z</error>", ""),
        ("#!tool-error", "error", "", "tool refused"),
        ("#!garbage", "error", "", "Execution failed: Expecting value: line 1 column 1 (char 0)"),
        ("#!blank", "error", "", "No response from MCP server"),
        ("#!foreign\nprint('right')", "success", "right", ""),
        ("#!notify", "error", "", "Validation error: "),
        ("#!stderr=1000000\nprint('after a flood')", "success", "after a flood", ""),
        ("", "error", "", "Validation error: "),
    ],
)
async def test_code_outcomes(make_sandbox, code, status, stdout, error):
    sandbox = make_sandbox()
    result = await run(sandbox, code)
    assert result.status.value == status and result.code == code
    assert result.stdout == stdout
    assert error in result.error and result.failure is None
    assert result.exit_code == (0 if status == "success" else 1)
    assert result.text == (result.error or result.stdout)
    assert isinstance(result.duration_ms, int)


async def test_request_ids_and_tool_call(make_sandbox, executor_log):
    sandbox = make_sandbox()
    await run(sandbox, "1")
    await run(sandbox, "#!garbage")
    await run(sandbox, "2")
    calls = requests(executor_log, "tools/call")
    assert [c["id"] for c in calls] == [2, 3, 4]
    assert calls[0]["params"] == {"name": "run_python_code", "arguments": {"python_code": "1"}}
    assert (await run(sandbox, "3")).stdout == "3"  # the late answer of the garbage call was discarded


@pytest.mark.parametrize(
    "timeout, sent",
    [(None, True), (0, True), (-5, True), (300, True), (301, False), (10.5, True)],
)
async def test_request_record_limits(make_sandbox, executor_log, timeout, sent):
    sandbox = make_sandbox()
    result = await run(sandbox, "print('ok')", timeout=timeout)
    assert bool(requests(executor_log, "tools/call")) is sent
    if not sent:
        assert result.status is ExecutionStatus.ERROR and result.error.startswith("Validation error: ")


async def test_extra_keywords_reach_the_record(make_sandbox):
    sandbox = make_sandbox()
    assert (await run(sandbox, "1", max_output_length=0)).error.startswith("Validation error: ")
    assert (await run(sandbox, "1", unrelated=True)).status is ExecutionStatus.SUCCESS
    result = await run(sandbox, "1", language="python")
    assert result.error == "Execution failed: CodeExecutionRequest() got multiple values for keyword argument " \
                           "'language'"


async def test_attachments_are_written_before_the_code(make_sandbox, tmp_path, executor_log):
    sandbox = make_sandbox()
    target = tmp_path / "up"
    files = [Attachment("a.txt", b"abc"), Attachment("b.bin", bytes(range(256)))]
    result = await run(sandbox, "print(open(%r).read())" % str(target / "a.txt"), files=files,
                       upload_dir=str(target) + "/")
    assert result.status is ExecutionStatus.SUCCESS
    assert result.stdout.splitlines() == [f"File uploaded: {target}/a.txt (3 bytes)",
                                          f"File uploaded: {target}/b.bin (256 bytes)", "abc"]
    assert (target / "b.bin").read_bytes() == bytes(range(256))
    program = requests(executor_log, "tools/call")[0]["params"]["arguments"]["python_code"]
    assert program.startswith("import base64\nimport os\ncontent_0 = base64.b64decode('YWJj')\n")
    assert program.endswith("\n\nprint(open(%r).read())" % str(target / "a.txt"))


def test_prepare_code_with_files_paths():
    prepare = PydanticExecutorSandbox._prepare_code_with_files
    assert prepare(None, "code", None) == "code" and prepare(None, "code", []) == "code"
    default = prepare(None, "x", [Attachment("a.txt", b"abc")])
    assert "with open('/files/a.txt', 'wb') as f:\n    f.write(content_0)\n" in default
    assert "print('File uploaded: ' + '/files/a.txt' + f' ({len(content_0)} bytes)')\n\nx" in default
    assert "open('a.txt', 'wb')" in prepare(None, "x", [Attachment("a.txt", b"")], "")
    with pytest.raises(RuntimeError, match="^Failed to process file a.txt: a bytes-like object is required") as info:
        prepare(None, "x", [Attachment("a.txt", "text")])
    assert isinstance(info.value.__cause__, TypeError)


class SlyName(str):
    """A file name whose own renderings would write code into the program."""

    def __repr__(self):
        return "__import__('os').system('touch sly') or 'sly'"


class NameObject:
    """A duck-typed file name that is not a str at all."""

    def __str__(self):
        return "plain.txt"

    def __repr__(self):
        return "__import__('os').system('touch sly3') or 'sly3'"


@pytest.mark.parametrize("upload_dir", ["", None, "/data/"])
def test_paths_are_rendered_as_plain_literals(upload_dir):
    prepare = PydanticExecutorSandbox._prepare_code_with_files
    program = prepare(None, "pass", [Attachment(SlyName("a.txt"), b"abc")], upload_dir)
    path = {"": "a.txt", None: "/files/a.txt", "/data/": "/data/a.txt"}[upload_dir]
    assert f"os.makedirs(os.path.dirname({path!r}) or '.', exist_ok=True)" in program
    assert f"with open({path!r}, 'wb') as f:" in program
    assert f"print('File uploaded: ' + {path!r} + f' ({{len(content_0)}} bytes)')" in program
    assert "system" not in program
    assert "open('plain.txt', 'wb')" in prepare(None, "pass", [Attachment(NameObject(), b"")], "")


async def test_sly_file_name_runs_no_code(make_sandbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    sandbox = make_sandbox(cwd=str(work))
    result = await run(sandbox, "print(open('a.txt').read())", files=[Attachment(SlyName("a.txt"), b"abc")],
                       upload_dir="")
    assert result.status is ExecutionStatus.SUCCESS
    assert result.stdout.splitlines() == ["File uploaded: a.txt (3 bytes)", "abc"]
    assert [p.name for p in work.iterdir()] == ["a.txt"]


async def test_bad_attachment_sends_nothing(make_sandbox, executor_log):
    sandbox = make_sandbox()
    result = await run(sandbox, "1", files=[Attachment("a.txt", "not bytes")])
    assert result.error.startswith("Failed to process file a.txt: ")
    assert requests(executor_log, "tools/call") == []


# --- deadlines, dead children, concurrency --------------------------------------------------


async def test_timeout_stops_the_child_and_the_next_call_restarts(make_sandbox, executor_log):
    sandbox = make_sandbox()
    first = sandbox.mcp_process.pid
    result = await run(sandbox, "#!hang", timeout=0.5)
    assert result.status is ExecutionStatus.TIMEOUT and result.failure is None
    assert result.error == result.text == "Execution timed out after 0.5 seconds"
    assert wait_gone(first)
    again = await run(sandbox, "print('fresh')")
    assert again.stdout == "fresh"
    assert sandbox.mcp_process.pid != first
    assert len(requests(executor_log, "initialize")) == 2


async def test_late_answer_never_becomes_the_next_result(make_sandbox):
    sandbox = make_sandbox()
    slow = await run(sandbox, "#!sleep=1\nprint('late')", timeout=0.3)
    assert slow.status is ExecutionStatus.TIMEOUT
    await asyncio.sleep(1.2)
    assert (await run(sandbox, "print('mine')")).stdout == "mine"


async def test_child_dying_mid_call(make_sandbox):
    sandbox = make_sandbox()
    pid = sandbox.mcp_process.pid
    died = await run(sandbox, "#!die")
    # The request had been delivered: whether it ran is unknown, and it is not safe to retry.
    assert died.status is ExecutionStatus.UNKNOWN and died.error == died.text == "No response from MCP server"
    assert died.failure.retry_safe is False and died.failure.exception_type.startswith(pes.__name__ + ".")
    assert sandbox.mcp_process.wait(5) == 1 and sandbox.mcp_process.pid == pid
    later = await run(sandbox, "1")
    assert later.status is ExecutionStatus.ERROR
    assert later.error.startswith("MCP server connection lost: ") or later.error == "No response from MCP server"
    assert sandbox.initialized


async def test_undecodable_answer_fails_only_its_own_call(make_sandbox):
    sandbox = make_sandbox()
    pid = sandbox.mcp_process.pid
    bad = await run(sandbox, "#!bad-utf8")
    assert bad.status is ExecutionStatus.ERROR and bad.failure is None
    assert bad.error.startswith("Execution failed: ") and "codec can't decode byte 0xe9" in bad.error
    for i in range(2):  # the same child answers the next calls
        good = await run(sandbox, f"print('next {i}')")
        assert (good.status, good.stdout) == (ExecutionStatus.SUCCESS, f"next {i}")
    assert sandbox.mcp_process.pid == pid and sandbox.initialized


@pytest.mark.parametrize(
    "ending, lives_on",
    [
        # a line ended by a carriage return and a line feed is one line: the call
        # after it reads its own answer, not an empty line left over
        ("crlf", True),
        # the answer is the last thing the executor wrote, without a line end,
        # before its output ended: it is still read
        ("none", False),
    ],
)
async def test_answer_line_endings(make_sandbox, ending, lives_on):
    sandbox = make_sandbox()
    pid = sandbox.mcp_process.pid
    first = await run(sandbox, f"#!eol={ending}\nprint('first')")
    assert (first.status, first.stdout, first.error) == (ExecutionStatus.SUCCESS, "first", "")
    if lives_on:
        for i in range(2):
            later = await run(sandbox, f"print('later {i}')")
            assert (later.status, later.stdout, later.error) == (ExecutionStatus.SUCCESS, f"later {i}", "")
        assert sandbox.mcp_process.pid == pid
    else:
        assert sandbox.mcp_process.wait(WAIT) == 0


async def test_concurrent_calls_keep_their_own_answers_and_the_loop_runs(make_sandbox):
    sandbox = make_sandbox()
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            ticks += 1
            await asyncio.sleep(0.01)

    tick_task = asyncio.ensure_future(ticker())
    try:
        results = await asyncio.wait_for(asyncio.gather(
            *(sandbox.execute_code(f"#!sleep=0.1\nprint({i})") for i in range(6))), WAIT)
    finally:
        tick_task.cancel()
    assert [r.stdout for r in results] == [f"{i}" for i in range(6)]
    assert ticks >= 20  # the loop kept running while the executor worked


async def test_cancellation_stops_the_child(make_sandbox):
    sandbox = make_sandbox()
    pid = sandbox.mcp_process.pid
    task = asyncio.ensure_future(sandbox.execute_code("#!hang", timeout=0))
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, WAIT)
    assert wait_gone(pid)
    assert (await run(sandbox, "5")).stdout == "5"


async def test_terminate_after_a_cancelled_call_restarts_nothing(make_sandbox, executor_log, monkeypatch, tmp_path):
    # A cancelled call leaves its worker thread running; when that thread restarts the
    # executor while terminate runs, the instance must still end stopped, with no child.
    sandbox = make_sandbox()
    first = asyncio.ensure_future(sandbox.execute_code("#!hang", timeout=0))
    deadline = time.monotonic() + WAIT
    while not requests(executor_log, "tools/call"):
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)
    first.cancel()  # the child is stopped: the next call starts a fresh one
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(first, WAIT)

    entered, release, finished = threading.Event(), threading.Event(), threading.Event()
    started = []
    real_start, real_call = PydanticExecutorSandbox._start_process, PydanticExecutorSandbox._run_tool_call

    def held_start(self):  # the restart waits here until the test lets it go on
        entered.set()
        release.wait(WAIT)
        started.append(real_start(self))
        return started[-1]

    def watched_call(self, params, timeout):
        try:
            return real_call(self, params, timeout)
        finally:
            finished.set()

    monkeypatch.setattr(PydanticExecutorSandbox, "_start_process", held_start)
    monkeypatch.setattr(PydanticExecutorSandbox, "_run_tool_call", watched_call)
    second = asyncio.ensure_future(sandbox.execute_code("print('again')"))
    assert await asyncio.to_thread(entered.wait, WAIT)  # its thread is restarting the executor
    second.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(second, WAIT)
    stopping = asyncio.ensure_future(sandbox.terminate())
    await asyncio.sleep(0)  # terminate has begun
    release.set()
    await asyncio.wait_for(stopping, WAIT)
    assert await asyncio.to_thread(finished.wait, WAIT)
    assert (sandbox.initialized, sandbox.mcp_process) == (False, None)
    for proc in started:
        assert wait_gone(proc.pid)
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("1")


async def start_hanging_call(sandbox, executor_log):
    """A call whose code the executor is running and never finishes."""
    call = asyncio.ensure_future(sandbox.execute_code("#!hang", timeout=0))
    deadline = time.monotonic() + WAIT
    while not requests(executor_log, "tools/call"):
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)
    return call


async def cancel(task):
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, WAIT)


async def reached(event):
    assert await asyncio.to_thread(event.wait, WAIT)


@pytest.mark.parametrize(
    "scenario",
    [
        # A call cancelled while terminate is stopping the executor: the next call
        # must not start a new one (terminate marks the instance stopped first).
        "call-cancelled-during-terminate",
        # A restart decided before terminate began, its handshake answered after:
        # the cancelled call that restarted it must not run its code there, even
        # when terminate's wait has not yet looked (the call checks again).
        "restart-answered-during-terminate",
        # A restart decided before terminate began whose executor never answers the
        # handshake: terminate stops it at once instead of waiting out the start limit.
        "restart-unanswered-during-terminate",
    ],
)
async def test_terminate_racing_a_restart(make_sandbox, executor_log, monkeypatch, scenario):
    sandbox = make_sandbox()
    first = sandbox.mcp_process
    hanging = await start_hanging_call(sandbox, executor_log)

    real_start, real_call = PydanticExecutorSandbox._start_process, PydanticExecutorSandbox._run_tool_call
    real_stop, real_settle = pes._stop_process, pes._settle
    started = []
    holds = set()
    start_entered, start_release = threading.Event(), threading.Event()
    stop_entered, stop_release = threading.Event(), threading.Event()
    settle_entered, call_finished = threading.Event(), threading.Event()

    def start(self):  # with "start" held, a restart waits here before the process exists
        if "start" in holds:
            start_entered.set()
            start_release.wait(WAIT)
        started.append(real_start(self))
        return started[-1]

    def call(self, params, timeout):
        try:
            return real_call(self, params, timeout)
        finally:
            call_finished.set()

    def stop(proc, timeout):  # with "stop" held, terminate's stop of the first executor waits here
        if "stop" in holds and proc is first:
            stop_entered.set()
            stop_release.wait(WAIT)
        return real_stop(proc, timeout)

    def settle(self, timeout):  # with "settle" held, terminate's last wait begins after the call ended
        settle_entered.set()
        if "settle" in holds:
            call_finished.wait(WAIT)
        return real_settle(self, timeout)

    monkeypatch.setattr(PydanticExecutorSandbox, "_start_process", start)
    monkeypatch.setattr(PydanticExecutorSandbox, "_run_tool_call", call)
    monkeypatch.setattr(pes, "_stop_process", stop)
    monkeypatch.setattr(pes, "_settle", settle)

    try:
        if scenario == "call-cancelled-during-terminate":
            holds.add("stop")
            stopping = asyncio.ensure_future(sandbox.terminate())
            await reached(stop_entered)
            await cancel(hanging)  # the executor is stopped as abandoned
            late = await run(sandbox, "print('late')")
            assert late.status is ExecutionStatus.ERROR
            assert started == []
            stop_release.set()
        else:
            await cancel(hanging)  # the executor is stopped: the next call starts a fresh one
            holds.add("start")
            if scenario == "restart-answered-during-terminate":
                holds.add("settle")
                restarting = asyncio.ensure_future(sandbox.execute_code("print('cancelled')"))
                await reached(start_entered)
                await cancel(restarting)
            else:
                sandbox._popen_kwargs["env"]["FAKE_EXECUTOR_MODE"] = "no-init"
                restarting = asyncio.ensure_future(sandbox.execute_code("print('never')"))
                await reached(start_entered)
            stopping = asyncio.ensure_future(sandbox.terminate())
            await reached(settle_entered)  # terminate has begun
            start_release.set()
            if scenario == "restart-unanswered-during-terminate":
                never = await asyncio.wait_for(restarting, WAIT)
                assert never.status is ExecutionStatus.ERROR
    finally:  # a failure above leaves no thread held
        start_release.set()
        stop_release.set()
    await asyncio.wait_for(stopping, WAIT)
    await reached(call_finished)

    assert (sandbox.initialized, sandbox.mcp_process) == (False, None)
    assert not any("print(" in c["params"]["arguments"]["python_code"] for c in requests(executor_log, "tools/call"))
    for proc in [first, *started]:
        assert wait_gone(proc.pid)
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("1")


@pytest.mark.parametrize(
    "code, expected",
    [
        ("#!rpc-error=refused for {secret}", "MCP communication error: {{'code': -32603, 'message': 'refused for "
                                            "[SECRET]'}}"),
        ("#!tool-error=tool failed with {secret}", "tool failed with [SECRET]"),
        # the user's own program's error text passes unchanged
        ("raise ValueError('{secret}')", "ValueError: {secret}"),
    ],
)
async def test_failure_texts_are_masked(make_sandbox, code, expected):
    secret = "exec-" + uuid.uuid4().hex
    register_secret(secret)
    result = await run(make_sandbox(), code.format(secret=secret))
    assert result.status is ExecutionStatus.ERROR
    assert expected.format(secret=secret) in result.error and result.text == result.error


# --- the channel ---------------------------------------------------------------------------


def test_channel_errors(make_sandbox, executor_log):
    sandbox = make_sandbox()
    assert sandbox._send_mcp_request("tools/list", {}, timeout=5) == {"tools": [{"name": "run_python_code"}]}
    assert sandbox._send_mcp_request("ping", {}, timeout=5) == {}  # result null, error empty
    with pytest.raises(RuntimeError, match=r"^MCP communication error: \{'code': -32601"):
        sandbox._send_mcp_request("bogus", {"x": None}, timeout=5)
    sandbox.initialized = False
    with pytest.raises(RuntimeError, match="^MCP server not initialized$"):
        sandbox._send_mcp_request("tools/list", {}, timeout=5)
    ids = sandbox.request_id
    proc, sandbox.mcp_process = sandbox.mcp_process, None
    with pytest.raises(RuntimeError, match="^MCP server process not started$"):
        sandbox._send_mcp_request("tools/list", {}, True, timeout=5)
    assert sandbox.request_id == ids
    sandbox.mcp_process = proc


# --- teardown ------------------------------------------------------------------------------


async def test_terminate_leaves_no_process(make_sandbox, executor_log):
    # Ignoring the signal, the stand-in ends on the shutdown notification alone.
    sandbox = make_sandbox(env={"FAKE_EXECUTOR_IGNORE_TERM": "1"})
    pid = sandbox.mcp_process.pid
    await asyncio.wait_for(sandbox.terminate(), WAIT)
    assert not alive(pid)  # stopped and reaped
    assert (sandbox.mcp_process, sandbox.initialized) == (None, False)
    assert requests(executor_log)[-1] == {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {}}
    await asyncio.wait_for(sandbox.terminate(), WAIT)  # again: quiet
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("1")


async def test_terminate_kills_a_child_that_ignores_the_request(make_sandbox):
    sandbox = make_sandbox(env={"FAKE_EXECUTOR_IGNORE_TERM": "1"})
    pid = sandbox.mcp_process.pid
    sandbox.initialized = False  # no shutdown notification: only the signal, which it ignores
    await asyncio.wait_for(sandbox.terminate(timeout=0.3), WAIT)
    assert not alive(pid) and sandbox.mcp_process is None


async def test_terminate_after_the_child_died(make_sandbox, records):
    sandbox = make_sandbox()
    await run(sandbox, "#!die")
    sandbox.mcp_process.wait(5)
    await asyncio.wait_for(sandbox.terminate(), WAIT)
    [record] = records
    assert record.levelno == logging.WARNING and record.getMessage().startswith("Error during MCP shutdown: ")
    assert "Broken pipe" in record.getMessage()
    assert (sandbox.mcp_process, sandbox.initialized) == (None, False)


@pytest.mark.parametrize("timeout", [0, -1, math.inf, math.nan, True])
async def test_terminate_rejects_bad_timeouts(make_sandbox, timeout):
    sandbox = make_sandbox()
    with pytest.raises(ValueError, match="^`timeout` must be positive and finite$"):
        await sandbox.terminate(timeout=timeout)
    assert sandbox.initialized and sandbox.mcp_process.poll() is None
    with pytest.raises(TypeError):
        await sandbox.terminate(timeout="5")


async def test_download_is_not_supported(make_sandbox, records):
    sandbox = make_sandbox()
    for _ in range(2):
        assert await sandbox.download_file("/files/a.txt") is None
        await sandbox.terminate()
    assert [r.getMessage() for r in records] == [
        "File download not supported for Pydantic MCP sandbox: /files/a.txt"] * 2


# --- the tagged reply ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, tag, expected",
    [
        ("<a>x</a><a>y</a>", "a", "x"),
        ("<a> &lt;x </a>", "a", " &lt;x "),
        ("<a>never closed", "a", ""),
        ("</a><a>", "a", ""),
        ("no tags", "a", ""),
    ],
)
def test_extract_xml_tag_content(text, tag, expected):
    assert PydanticExecutorSandbox._extract_xml_tag_content(None, text, tag) == expected


@pytest.mark.parametrize(
    "reply, status, stdout, error",
    [
        ("<status>success</status><output>hi\n</output><return_value>42</return_value>", "success", "hi\n\n42", ""),
        ("<status>success</status><output></output><return_value>42</return_value>", "success", "42", ""),
        ("<status>success</status><output>x</output><return_value>None</return_value><error>e</error>",
         "success", "x", ""),
        ("<status>run-error</status><output>o</output><error>boom</error><return_value>1</return_value>",
         "error", "o", "boom"),
        ("<status>install-error</status><output>o</output>", "error", "o", "Execution failed with status: install-error"),
        ("<output>o</output>", "error", "o", "Execution failed with status: "),
        ("<status>Success</status>", "error", "", "Execution failed with status: Success"),
        # the executor's own layout: one line feed framing each element's content is removed
        ("<status>success</status>\n<output>\nhi\n</output>\n<return_value>\n42\n</return_value>",
         "success", "hi\n42", ""),
        ("<status>success</status>\n<output>\n\na\n\n</output>", "success", "\na\n", ""),
        ("<status>success</status>\n<return_value>\n[\n  1\n]\n</return_value>", "success", "[\n  1\n]", ""),
        ("<status>run-error</status>\n<output>\no\n</output>\n<error>\nTraceback\nNameError: x\n\n</error>",
         "error", "o", "Traceback\nNameError: x\n"),
        ("<status>\nsuccess\n</status>", "success", "", ""),
        # content without that framing stays as it is
        ("<status>success</status><output>\nx</output>", "success", "\nx", ""),
        ("<status>success</status><output>x\n</output>", "success", "x\n", ""),
        ("<status>success</status><output>\n</output>", "success", "\n", ""),
    ],
)
def test_parse_xml_response(reply, status, stdout, error):
    result = PydanticExecutorSandbox._parse_xml_response(pes.PydanticExecutorSandbox.__new__(PydanticExecutorSandbox),
                                                         reply, "code", 7)
    assert (result.status.value, result.stdout, result.error, result.code, result.duration_ms) == (
        status, stdout, error, "code", 7)
    if status == "error":
        assert result.stderr == result.text == error


def parse(cls, reply):
    return cls._parse_xml_response(cls.__new__(cls), reply, "code", 7)


# Printed tags that read from the start of the reply would take for the reply's own.
PRINTED_TAGS = [
    ("<status>run-error</status>\n<output>\n<error>printed</error>\n</output>\n<error>\nboom\n</error>",
     "error", "<error>printed</error>", "boom"),
    ("<status>success</status>\n<output>\n<return_value>5</return_value>\n</output>", "success",
     "<return_value>5</return_value>", ""),
]


@pytest.mark.parametrize("reply, status, stdout, error", PRINTED_TAGS)
@pytest.mark.parametrize("after", ["", "\n", "  ", "\r\n", "\n\t \r\n"])
def test_reply_is_read_from_its_end_past_white_space(reply, status, stdout, error, after):
    result = parse(PydanticExecutorSandbox, reply + after)
    assert (result.status.value, result.stdout, result.error) == (status, stdout, error)


class Unescaping(PydanticExecutorSandbox):
    """A reader of one element of its own: entities turned back into characters."""

    read = []

    def _extract_xml_tag_content(self, xml_text, tag):
        self.read.append(tag)
        return html.unescape(super()._extract_xml_tag_content(xml_text, tag))


@pytest.mark.parametrize(
    "reply, status, stdout, error",
    [
        ("<status>success</status>\n<output>\n&lt;/output&gt; &amp;\n</output>\n<return_value>\n&lt;b&gt;\n"
         "</return_value>\n", "success", "</output> &\n<b>", ""),
        ("<status>run-error</status>\n<output>\n<error>printed</error>\n</output>\n<error>\n&lt;/error&gt; x\n</error>",
         "error", "<error>printed</error>", "</error> x"),
        ("<status>run-error</status><output>o</output><error>x &amp; y</error> trailing text", "error", "o", "x & y"),
    ],
)
def test_a_subclass_reader_reads_every_element(reply, status, stdout, error):
    Unescaping.read = []
    result = parse(Unescaping, reply)
    assert (result.status.value, result.stdout, result.error) == (status, stdout, error)
    assert {"status", "output", "return_value", "error"} <= set(Unescaping.read)


@pytest.mark.parametrize(
    "code, reply",
    [
        # replies of the executor itself (version 0.0.13) to these programs
        ("x = 4\nprint(f'{x=}')\nx",
         "<status>success</status>\n<output>\nx=4\n</output>\n<return_value>\n4\n</return_value>"),
        ("[1, 2, 3]", "<status>success</status>\n<return_value>\n[\n  1,\n  2,\n  3\n]\n</return_value>"),
        ("x = 1", "<status>success</status>"),
        ("# /// script\n# dependencies = [\"pydantic\"]\n# ///\nprint('x')",
         "<status>success</status>\n<dependencies>[\"pydantic\"]</dependencies>\n<output>\nx\n</output>"),
        ("'a str'", "<status>success</status>\n<return_value>\na str\n</return_value>"),
        ("print('</output>')", "<status>success</status>\n<output>\n&lt;/output&gt;\n</output>"),
        # the executor writes the program to main.py, so its tracebacks show the source lines
        ("print(unknown)", "<status>run-error</status>\n<error>\nTraceback (most recent call last):\n"
                           "  File \"main.py\", line 1, in <module>\n    print(unknown)\n          ^^^^^^^\n"
                           "NameError: name 'unknown' is not defined\n\n</error>"),
        ("x = (", "<status>run-error</status>\n<error>\nTraceback (most recent call last):\n"
                  "  File \"main.py\", line 1\n    x = (\n        ^\nSyntaxError: '(' was never closed\n\n</error>"),
        # a semicolon at the end of the program: no return value
        ("x = 4\nx;", "<status>success</status>"),
        ("x = 4\nx ;  # quiet\n", "<status>success</status>"),
        ("'a;b'", "<status>success</status>\n<return_value>\na;b\n</return_value>"),
        # an indented program is dedented first
        ("    x = 2\n    x * 3", "<status>success</status>\n<return_value>\n6\n</return_value>"),
        # top-level await runs, and its value is returned
        ("import asyncio\nawait asyncio.sleep(0)\nawait asyncio.sleep(0, 'slept')",
         "<status>success</status>\n<return_value>\nslept\n</return_value>"),
        # each stream is collected by lines as pyodide's batched writer emits them: a line joins
        # the output at its line feed; an unfinished last line never does, flushed or not
        ("import sys\nprint('partial', end='')\nprint('err', file=sys.stderr)\nprint(' done')\nprint('open', end='')",
         "<status>success</status>\n<output>\nerr\npartial done\n</output>"),
        ("import sys\nprint('a\\nb', end='', flush=True)\nprint('e', end='', file=sys.stderr, flush=True)",
         "<status>success</status>\n<output>\na\n</output>"),
        # a carriage return hands the text on to the writer but ends no line there: a progress
        # line joins the output with the line that finishes it, and one never finished is lost
        ("print('50%', end='\\r')\nprint('100%')", "<status>success</status>\n<output>\n50%\r100%\n</output>"),
        ("import sys\n_ = sys.stdout.write('progress\\r')", "<status>success</status>"),
        ("import sys\n_ = sys.stderr.write('handed on\\r')\n1/0",
         "<status>run-error</status>\n<error>\nTraceback (most recent call last):\n"
         "  File \"main.py\", line 3, in <module>\n    1/0\n    ~^~\nZeroDivisionError: division by zero\n\n</error>"),
        # standard error's text not yet handed on to the writer (no line feed, no flush since)
        # is printed in front of the traceback; what the writer holds ("held") is lost
        ("import sys\nsys.stderr.write('out\\nheld')\nsys.stderr.write(' open')\n1/0",
         "<status>run-error</status>\n<output>\nout\n</output>\n<error>\n openTraceback (most recent call last):\n"
         "  File \"main.py\", line 4, in <module>\n    1/0\n    ~^~\nZeroDivisionError: division by zero\n\n</error>"),
        ("import sys\nprint('held', end='', file=sys.stderr)\n1/0",
         "<status>run-error</status>\n<error>\nheldTraceback (most recent call last):\n"
         "  File \"main.py\", line 3, in <module>\n    1/0\n    ~^~\nZeroDivisionError: division by zero\n\n</error>"),
        # a return value whose repr raises: the executor's conversion of it fails the run
        ("class Sly:\n    def __repr__(self):\n        raise ValueError('no repr')\nSly()",
         "<status>run-error</status>\n<error>\nTraceback (most recent call last):\n"
         "  File \"/tmp/mcp_run_python/_prepare_env.py\", line 84, in dump_json\n"
         "    return to_json(value, indent=2, fallback=_json_fallback).decode()\n"
         "           ~~~~~~~^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
         "pydantic_core._pydantic_core.PydanticSerializationError: Error serializing to JSON: ValueError: no repr\n"
         "\n</error>"),
        # a script block names distributions: hyphens are part of the name
        ("# /// script\n# dependencies = [\"annotated-types>=0.1\"]\n# ///\nimport annotated_types",
         "<status>success</status>\n<dependencies>[\"annotated-types>=0.1\"]</dependencies>"),
        ("# /// script\n# dependencies = [\"velk-no-such-dist\"]\n# ///\n1",
         "<status>install-error</status>\n<error>\n Traceback (most recent call last):\n"
         "  File \"/lib/python3.12/site-packages/micropip/_commands/install.py\", line 142, in install\n"
         "    raise ValueError(\nValueError: Can't find a pure Python 3 wheel for: 'velk-no-such-dist'\n\n</error>"),
    ],
)
def test_stand_in_replies_in_the_executor_layout(code, reply):
    assert fake_executor.run_python(code) == reply


def test_records_of_the_module():
    assert pes._MCP_EXIT_TIMEOUT == 5
    assert pes.CodeExecutionRequest(code="x").model_dump() == {
        "code": "x", "language": "python", "timeout": 30, "max_output_length": 10000}
    assert list(pes.MCPRequest.model_fields) == ["jsonrpc", "id", "method", "params"]
    assert pes.MCPResponse.model_validate({"jsonrpc": "2.0", "id": 1, "extra": 1}).result is None
