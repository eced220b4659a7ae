"""The Lite back end end to end: the real OpenSandbox SDK against the local
OpenSandbox-protocol server, with the daemon and relay running in the sandbox."""

import asyncio
import json
import logging
import os
import shutil
import signal
import tempfile

import httpx
import pytest
from opensandbox.config import ConnectionConfig

from lite_programs import (CLOSE_PIPES, DEATHS, FORKED_WORKERS, TAG, forking_death, native_fork, python_38,
                           python_without_ipython)
from opensandbox_server import Fail, FaultTransport, Run
from support import ListHandler
from velk_inference.schema import Attachment
from velk_tools.code_interpreter.code_sandbox import constants, opensandbox_lite_scripts
from velk_tools.code_interpreter.code_sandbox import opensandbox_lite_sandbox as lite
from velk_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from velk_tools.code_interpreter.errors import SandboxExecutionError, SandboxNotInitializedError, SandboxStartError

WAIT = 60
# A time limit far above what a warm run takes to start and print: whatever it
# prints first arrives before the limit expires.
LIMIT = 5
Messages = constants.OpenSandboxLiteErrorMessage
OpenSandboxLite = lite.OpenSandboxLite


async def bounded(awaitable, timeout=WAIT):
    return await asyncio.wait_for(awaitable, timeout)


@pytest.fixture
def records():
    logger = logging.getLogger(lite.__name__)
    handler = ListHandler()
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)


def command_requests(server, method):
    return [path for m, path in server.requests if m == method and path.endswith("/command")]


# -- creation ---------------------------------------------------------------------------

async def test_create_installs_the_programs_and_launches_the_daemon(lite, osb_server):
    sandbox = await bounded(lite.create(env={"EXTRA": "1", "EXECD_API_GRACE_SHUTDOWN": "2s"}, language="Python"))
    files = osb_server.files(sandbox.sandbox_id)
    assert files["/tmp/.qx_lite_daemon.py"] == opensandbox_lite_scripts.DAEMON_SOURCE.encode()
    assert files["/tmp/.qx_lite_client.py"] == opensandbox_lite_scripts.CLIENT_SOURCE.encode()
    assert files["/tmp/.qx_lite.pid"].isdigit()  # launched
    body = osb_server.create_calls[-1]
    assert body["entrypoint"] == ["tail", "-f", "/dev/null"]
    env = body["env"]
    assert env["EXTRA"] == "1" and env["EXECD_API_GRACE_SHUTDOWN"] == "2s"
    assert "JUPYTER_TOKEN" not in env and "JUPYTER_HOST" not in env
    assert sandbox._interpreter is None
    result = await bounded(sandbox.execute_code("import os; os.environ.get('JUPYTER_TOKEN')"))
    assert result.status is ExecutionStatus.SUCCESS and result.stdout == ""
    await bounded(sandbox.terminate())
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.execute_code("1")


async def test_create_keeps_a_given_entrypoint(lite, osb_server):
    sandbox = await bounded(lite.create(entrypoint=["sleep", "infinity"]))
    assert osb_server.create_calls[-1]["entrypoint"] == ["sleep", "infinity"]
    await bounded(sandbox.terminate())


@pytest.fixture
def path_without_python():
    """A PATH with the tools the test server itself needs, but no python3."""
    if not os.path.isdir("/var/tmp"):
        pytest.skip("no /var/tmp")
    directory = tempfile.mkdtemp(prefix="nopy", dir="/var/tmp")
    for tool in ("unshare", "mount", "sh"):
        found = shutil.which(tool)
        if found:
            os.symlink(found, os.path.join(directory, tool))
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


async def test_launch_failure_rolls_the_sandbox_back(lite, osb_server, path_without_python):
    # No python3 on the sandbox's PATH: the launch command fails.
    with pytest.raises(SandboxStartError) as info:
        await bounded(lite.create(env={"PATH": path_without_python}))
    assert info.value.stage == "interpreter_init"
    assert str(info.value).startswith("Failed to start OpenSandbox: ")
    assert "python3" in str(info.value) and "not found" in str(info.value)
    assert not info.value.transient
    assert osb_server.kills == 1


async def test_launch_failure_without_stderr_names_the_exit_code(lite, osb_server):
    osb_server.script_command(Run(end="error", exit_code=9))
    with pytest.raises(SandboxStartError) as info:
        await bounded(lite.create())
    assert str(info.value) == "Failed to start OpenSandbox: 9"
    assert osb_server.kills == 1


async def test_program_write_failure_is_a_start_error_with_its_cause(lite, osb_server):
    osb_server.script_upload(Fail(500, "disk full"))
    with pytest.raises(SandboxStartError) as info:
        await bounded(lite.create(create_retries=1))
    assert info.value.stage == "interpreter_init"
    assert "disk full" in str(info.value) and info.value.__cause__ is not None
    assert osb_server.kills == 1


# -- cells ---------------------------------------------------------------------------------

CELLS = [
    # code, status, stdout, stderr, error, streamed stdout lines
    ("x = 41", "success", "", "", "", []),
    ("x + 1", "success", "42", "", "", []),
    ("print('a\\rb\\r\\nc')", "success", "a\rb\r\nc", "", "", ["a\rb\r", "c"]),
    ("print('one\\n\\nthree')", "success", "one\n\nthree", "", "", ["one", "", "three"]),
    ("import sys; print('warn', file=sys.stderr); 0", "success", "0", "warn", "", []),
    ("print('before'); 1/0", "error", "before", "", "ZeroDivisionError: division by zero", ["before"]),
    ("print('\\u00e9\\U0001f600 \"quoted\"')", "success", "\u00e9\U0001f600 \"quoted\"", "", "",
     ["\u00e9\U0001f600 \"quoted\""]),
    ("raise ExceptionGroup('g', [ValueError(1)])", "error", "", "", "ExceptionGroup: g (1 sub-exception)", []),
    ("input()", "error", "", "", "StdinNotImplementedError: raw_input was called, but this frontend does not "
     "support input requests.", []),
]


async def test_cells_table(lite):
    sandbox = await bounded(lite.create())
    for code, status, stdout, stderr, error, streamed in CELLS:
        seen_out, seen_err = [], []
        result = await bounded(sandbox.execute_code(code, on_stdout=seen_out.append, on_stderr=seen_err.append))
        got = (result.status.value, result.stdout, result.stderr, result.error)
        assert got == (status, stdout, stderr, error), code
        if streamed:
            assert seen_out == streamed, code
        assert seen_err == ([stderr] if stderr else []), code
        assert all("QX_LITE_REPORT" not in line for line in seen_err)
    await bounded(sandbox.terminate())


async def test_large_output_comes_back_exact(lite):
    sandbox = await bounded(lite.create())
    seen = []
    result = await bounded(sandbox.execute_code(
        "for i in range(3000):\n    print(f'{i:05d}\\r' + 'y' * (i % 50))", on_stdout=seen.append))
    expected = [f"{i:05d}\r" + "y" * (i % 50) for i in range(3000)]
    assert result.status is ExecutionStatus.SUCCESS
    assert result.stdout.split("\n") == expected
    assert seen == expected
    await bounded(sandbox.terminate())


async def test_attachments_are_uploaded_before_the_cell(lite, osb_server):
    sandbox = await bounded(lite.create())
    result = await bounded(sandbox.execute_code(
        "print(open('/tmp/files/data.csv').read().strip())", files=[Attachment(filename="data.csv", data=b"a,b")]))
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "a,b")

    osb_server.script_upload(Fail(500, "upload refused"))
    failed = await bounded(sandbox.execute_code("print('never')", files=[Attachment(filename="x", data=b"x")]))
    assert failed.status is ExecutionStatus.ERROR and "upload refused" in failed.error
    assert (failed.stdout, failed.stderr) == ("", "")
    assert not [p for p in osb_server.files(sandbox.sandbox_id) if "_cell_" in p]
    await bounded(sandbox.terminate())


# -- time limits and interrupts ------------------------------------------------------------

async def test_server_budget_interrupts_the_cell_and_keeps_state(lite, osb_server):
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("kept = 'yes'"))
    seen = []
    result = await bounded(sandbox.execute_code(
        "import time\nprint('started', flush=True)\ntime.sleep(600)", timeout=LIMIT, on_stdout=seen.append))
    assert result.status is ExecutionStatus.TIMEOUT
    assert result.error == f"Execution exceeded timeout of {LIMIT} seconds"
    assert (result.stdout, seen) == ("started", ["started"])
    assert command_requests(osb_server, "DELETE") == []  # the server's budget ended the relay: no interrupt
    after = await bounded(sandbox.execute_code("kept"))
    assert after.stdout == "'yes'"
    await bounded(sandbox.terminate())


async def test_cell_that_ignores_the_interrupt_is_killed_and_state_is_lost(lite, monkeypatch):
    monkeypatch.setattr(constants.OpenSandboxLiteConfig, "INTERRUPT_GRACE_SECONDS", 1)
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("kept = 1"))
    code = "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nwhile True: time.sleep(0.01)"
    result = await bounded(sandbox.execute_code(code, timeout=LIMIT))
    assert result.status is ExecutionStatus.TIMEOUT
    assert result.error == f"Execution exceeded timeout of {LIMIT} seconds" + Messages.STATE_LOST_AFTER_TIMEOUT
    after = await bounded(sandbox.execute_code("'kept' in dir()"))
    assert (after.status, after.stdout) == (ExecutionStatus.SUCCESS, "False")
    await bounded(sandbox.terminate())


async def test_client_deadline_interrupts_the_relay(lite, osb_server, monkeypatch):
    monkeypatch.setattr(constants.OpenSandboxLiteConfig, "STREAM_GRACE_SECONDS", 0.2)
    sandbox = await bounded(lite.create())
    # A run whose end never reaches the host: the client deadline fires.
    osb_server.script_command(Run(stdout=[json.dumps("partial")], end="hang"))
    result = await bounded(sandbox.execute_code("print(1)", timeout=LIMIT))
    assert result.status is ExecutionStatus.TIMEOUT
    assert result.stdout == "partial"
    assert len(command_requests(osb_server, "DELETE")) == 1
    assert (await bounded(sandbox.execute_code("2"))).stdout == "2"
    await bounded(sandbox.terminate())


async def test_no_time_limit(lite):
    sandbox = await bounded(lite.create())
    result = await bounded(sandbox.execute_code("import time; time.sleep(1.2); 'done'", timeout=0))
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "'done'")
    await bounded(sandbox.terminate())


async def test_cancellation_passes_through(lite, osb_server):
    sandbox = await bounded(lite.create())
    task = asyncio.ensure_future(sandbox.execute_code("import time; time.sleep(30)", timeout=20))
    await asyncio.sleep(1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(task)
    assert command_requests(osb_server, "DELETE") == []
    await bounded(sandbox.terminate())


# -- the interpreter going wrong ----------------------------------------------------------

async def test_busy_interpreter(lite, osb_server):
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("1"))
    started = asyncio.Event()
    slow = asyncio.ensure_future(sandbox.execute_code(
        "import os, time\nprint('slow', flush=True)\nwhile not os.path.exists('release'): time.sleep(0.01)",
        on_stdout=lambda _line: started.set()))
    await bounded(started.wait())
    busy = await bounded(sandbox.execute_code("print('never')"))
    osb_server.put_file(sandbox.sandbox_id, "/tmp/release", b"")
    assert (busy.status, busy.error, busy.stdout, busy.stderr) == (
        ExecutionStatus.ERROR, Messages.SESSION_BUSY, "", "")
    assert (await bounded(slow)).stdout == "slow"
    await bounded(sandbox.terminate())


async def test_interpreter_that_dies_is_reported_and_replaced(lite, records):
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("kept = 1"))
    died = await bounded(sandbox.execute_code("import os, time\nprint('bye', flush=True)\ntime.sleep(0.3)\nos._exit(3)"))
    assert (died.status, died.error, died.stdout) == (ExecutionStatus.ERROR, Messages.INTERPRETER_DIED, "bye")
    fresh = await bounded(sandbox.execute_code("'kept' in dir()"))
    assert (fresh.status, fresh.stdout) == (ExecutionStatus.SUCCESS, "False")
    assert records == []  # the relay had already started a new one

    # Killed between calls: the next call restarts it and warns.
    await bounded(sandbox.execute_command("kill -9 $(cat /tmp/.qx_lite.pid)"))
    again = await bounded(sandbox.execute_code("'again'"))
    assert (again.status, again.stdout) == (ExecutionStatus.SUCCESS, "'again'")
    assert [r.getMessage() for r in records] == [
        f"The OpenSandboxLite interpreter in sandbox {sandbox.sandbox_id} had exited and was restarted before "
        "this call; state from earlier calls is gone."]
    await bounded(sandbox.terminate())


# Launches the interpreter program 2 s late: a fresh interpreter starts slowly.
SLOW_START = """import importlib.util, sys, time
time.sleep(2)
spec = importlib.util.spec_from_file_location("daemon", "/tmp/.qx_real_daemon.py")
daemon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(daemon)
daemon.start(sys.argv[1])
daemon.main_loop()
"""
RESTARTED = "The OpenSandboxLite interpreter in sandbox {} had exited and was restarted before this call; state from " \
            "earlier calls is gone."


@pytest.mark.parametrize("end", ["time-limit", "cancellation"])
async def test_a_call_ended_while_a_fresh_interpreter_starts_leaves_the_loss_to_be_told_once(lite, osb_server, records,
                                                                                         end):
    # The interpreter died between calls; the next call's relay starts a fresh
    # one, which takes 2 s to start, and the call ends first: the settle after
    # its time limit, or the call after the cancelled one, tells that the state
    # is gone, and no later call does.
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("kept = 1"))
    sid = sandbox.sandbox_id
    osb_server.put_file(sid, "/tmp/.qx_real_daemon.py", opensandbox_lite_scripts.DAEMON_SOURCE.encode())
    osb_server.put_file(sid, "/tmp/.qx_lite_daemon.py", SLOW_START.encode())
    dead = osb_server.files(sid)["/tmp/.qx_lite.pid"]
    await bounded(sandbox.execute_command("kill -9 %s" % dead.decode()))
    if end == "time-limit":
        ended = await bounded(sandbox.execute_code("'kept' in dir()", timeout=1))
        assert (ended.status, ended.error) == (
            ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 1 seconds" + Messages.STATE_LOST_AFTER_TIMEOUT)
        told = []
    else:
        call = asyncio.ensure_future(sandbox.execute_code("'kept' in dir()", timeout=WAIT))
        deadline = asyncio.get_running_loop().time() + WAIT
        while osb_server.files(sid)["/tmp/.qx_lite.pid"] == dead:
            assert asyncio.get_running_loop().time() < deadline, "the relay started no interpreter"
            await asyncio.sleep(0.02)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await bounded(call)
        told = [RESTARTED.format(sid)]
    for _ in range(2):
        later = await bounded(sandbox.execute_code("'kept' in dir()"))
        assert (later.status, later.stdout, later.error) == (ExecutionStatus.SUCCESS, "False", "")
    assert [r.getMessage() for r in records] == told
    await bounded(sandbox.terminate())


# Far above what telling a death takes; a call that waited for the worker would
# run out of it.
DEATH_LIMIT = 20


@pytest.mark.parametrize("death", sorted(DEATHS))
@pytest.mark.parametrize("worker", sorted(FORKED_WORKERS))
async def test_an_interpreter_that_dies_is_told_dead_while_the_workers_it_forked_live_on(lite, osb_server, worker,
                                                                                        death):
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("kept = 1"))
    died = await bounded(sandbox.execute_code(forking_death(worker, death, "/tmp/worker", lives=10 * DEATH_LIMIT),
                                              timeout=DEATH_LIMIT))
    assert (died.status, died.error) == (ExecutionStatus.ERROR, Messages.INTERPRETER_DIED)
    assert _daemon_alive(int(osb_server.files(sandbox.sandbox_id)["/tmp/worker"]))  # the worker lives on
    after = await bounded(sandbox.execute_code("print('next'); 'kept' in dir()"))
    assert (after.status, after.stdout, after.error) == (ExecutionStatus.SUCCESS, "next\nFalse", "")
    await bounded(sandbox.terminate())


async def test_calls_after_an_interpreter_whose_socket_a_native_fork_holds_died_between_calls(lite, osb_server,
                                                                                              records):
    # A process the cell forked from C keeps the interpreter's listening socket
    # open after the interpreter died: the calls made at once wait for the fresh
    # interpreter, run there once each, and the first says the state is gone.
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("kept = 1"))
    forked = await bounded(sandbox.execute_code(native_fork("between-calls", "/tmp/child", "/tmp/go")))
    assert (forked.status, forked.error) == (ExecutionStatus.SUCCESS, "")
    pid = int(osb_server.files(sandbox.sandbox_id)["/tmp/.qx_lite.pid"])
    osb_server.put_file(sandbox.sandbox_id, "/tmp/go", b"")
    deadline = asyncio.get_running_loop().time() + WAIT
    while _daemon_alive(pid) and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.02)
    assert not _daemon_alive(pid)
    assert _daemon_alive(int(osb_server.files(sandbox.sandbox_id)["/tmp/child"]))
    cell = "open('/tmp/ran', 'a').write('x'); print('next'); 'kept' in dir()"
    for _ in range(2):
        later = await bounded(sandbox.execute_code(cell, timeout=DEATH_LIMIT))
        assert (later.status, later.stdout, later.error) == (ExecutionStatus.SUCCESS, "next\nFalse", "")
    assert [r.getMessage() for r in records] == [
        f"The OpenSandboxLite interpreter in sandbox {sandbox.sandbox_id} had exited and was restarted before "
        "this call; state from earlier calls is gone."]
    assert osb_server.files(sandbox.sandbox_id)["/tmp/ran"] == b"xx"  # each call ran once
    await bounded(sandbox.terminate())


async def test_a_call_is_told_of_the_interpreter_another_relay_started_a_moment_earlier(lite, monkeypatch):
    # The daemon's program is deleted and the daemon ends: the next call's relay
    # finds no daemon and none it could start. Right before the programs are
    # back and "ensure" runs, another relay starts a daemon.
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("kept = 1"))
    died = await bounded(sandbox.execute_code("import os; os.remove('/tmp/.qx_lite_daemon.py'); os._exit(1)"))
    assert died.error == Messages.INTERPRETER_DIED
    relay = OpenSandboxLite._relay

    def raced(*args):
        line = relay(*args)
        return relay("launch") + " && " + line if args == ("ensure",) else line

    monkeypatch.setattr(OpenSandboxLite, "_relay", staticmethod(raced))
    result = await bounded(sandbox.execute_code("print('kept' in dir())"))
    assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.SUCCESS, "False",
                                                             Messages.PROGRAMS_RESTORED)
    await bounded(sandbox.terminate())


# A cell that closes, redirects or replaces the standard streams: its own result,
# then the calls after it run once each and report their own output; the first
# of them is told when the interpreter undid a redirection, or did not run when
# the interpreter could not take it.
NOTE_1 = ("Descriptor 1 (standard output) had been pointed at /dev/null; the interpreter put it back on the captured "
          "output, so what is written to it now appears here, not there.")
BREAKING = [
    # code, status, stdout (None: not checked), error, standard error of the next call, whether the next call
    # is refused
    ("print('before'); import os; os.close(1); os.close(2)", "success", "before", "", "", False),
    ("import sys; sys.stdout = None", "success", "", "", "", False),
    ("import os; os.dup2(os.open('/dev/null', os.O_WRONLY), 1)", "success", "1", "", NOTE_1, False),
    # the capture cannot be put back: the interpreter is replaced, and the result says so
    (CLOSE_PIPES, "error", "", Messages.INTERPRETER_DIED, "", False),
    # no descriptor left to take the next cell: that call says the code did not run
    # (IPython's history thread may print its own failure: stdout is not checked)
    ("import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (3, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))",
     "success", None, "", "", True),
    # a clean-up deleting the socket and the ready mark: the next call is refused at once
    ("import os; os.remove('/tmp/.qx_lite.sock'); os.remove('/tmp/.qx_lite.ready')", "success", "", "", "", True),
    # a clean-up deleting every file of the interpreter, its programs too: they are written
    # again, and the next call runs on a fresh interpreter and says the state is gone
    ("import glob, os\nfor path in glob.glob('/tmp/.qx_lite*'): os.remove(path)", "success", "", "",
     Messages.PROGRAMS_RESTORED, False),
    # the daemon's program deleted, then the daemon gone: the same once a daemon must start
    ("import os; os.remove('/tmp/.qx_lite_daemon.py'); os._exit(1)", "error", "", Messages.INTERPRETER_DIED,
     Messages.PROGRAMS_RESTORED, False),
]


async def test_a_cell_that_breaks_the_capture_spoils_no_later_call(lite):
    sandbox = await bounded(lite.create())
    refused_prefix = Messages.INTERPRETER_REPLACED.split("{}")[0]
    for case, (code, status, stdout, error, next_stderr, refused) in enumerate(BREAKING):
        ran = "/tmp/ran_%d" % case
        result = await bounded(sandbox.execute_code(code))
        assert (result.status.value, result.error) == (status, error), code
        assert stdout is None or result.stdout == stdout, code
        cell = "open(%r, 'a').write('x'); print('next')" % ran
        if refused:
            first = await bounded(sandbox.execute_code(cell))
            assert (first.status, first.stdout) == (ExecutionStatus.ERROR, ""), code
            assert first.error.startswith(refused_prefix) and "could not take a cell" in first.error, first.error
        for calls in range(1, 4):
            later = await bounded(sandbox.execute_code(cell))
            assert (later.status, later.stdout, later.error) == (ExecutionStatus.SUCCESS, "next", ""), code
            assert later.stderr == (next_stderr if calls == 1 else ""), code
            check = await bounded(sandbox.execute_code("open(%r).read()" % ran))
            assert check.stdout == repr("x" * calls), code  # each call ran once
    await bounded(sandbox.terminate())


async def test_a_fresh_interpreter_ends_no_other_sandbox_s(lite, osb_server):
    # Sandboxes sharing the system's processes, each with a /tmp of its own, run
    # daemons with the same command line: replacing one spares the others.
    if not osb_server.isolated:
        pytest.skip("the local server cannot give its sandboxes their own /tmp here")
    first, second = await bounded(lite.create()), await bounded(lite.create())
    assert (await bounded(first.execute_code("kept = 'first'"))).status is ExecutionStatus.SUCCESS
    await bounded(second.execute_code("import os; os.remove('/tmp/.qx_lite.pid'); os.remove('/tmp/.qx_lite.sock')"))
    fresh = await bounded(second.execute_code("print('fresh')"))
    assert (fresh.status, fresh.stdout) == (ExecutionStatus.SUCCESS, "fresh")
    kept = await bounded(first.execute_code("kept"))
    assert (kept.status, kept.stdout) == (ExecutionStatus.SUCCESS, "'first'")
    await bounded(first.terminate())
    await bounded(second.terminate())


async def test_relay_stream_without_completion_is_unknown(lite, osb_server):
    # The command service's stream ended cleanly before the relay's exit code or
    # report arrived: the cell may have run, so nothing can be claimed.
    sandbox = await bounded(lite.create())
    osb_server.script_command(Run(stdout=[json.dumps("partial")], end="eof"))
    seen = []
    result = await bounded(sandbox.execute_code("print('partial')", on_stdout=seen.append))
    assert (result.status, result.stdout, result.failure, seen) == (ExecutionStatus.UNKNOWN, "partial", None, ["partial"])
    assert result.error and result.exit_code == 1
    await bounded(sandbox.terminate())


def _daemon_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 1:].split()[:1] != [b"Z"]


def _sandbox_daemons(tag):
    """Pids of the live daemons of the test sandbox tagged ``tag``, each leading its group."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if f"{TAG}={tag}".encode() in environ and b"/tmp/.qx_lite_daemon.py" in args and \
                fields[0] != b"Z" and fields[2] == entry.encode():
            found.append(int(entry))
    return found


async def test_calls_at_once_after_the_interpreter_died_leave_one_interpreter(lite, osb_server):
    # The interpreter is killed between calls (a timer, an OOM kill); the next two
    # calls come at once, each finding no interpreter: one is started between them.
    sandbox = await bounded(lite.create())
    tag = lite.tags[-1]
    for round in range(3):
        assert (await bounded(sandbox.execute_code("kept = %d" % round))).status is ExecutionStatus.SUCCESS
        pid = int(osb_server.files(sandbox.sandbox_id)["/tmp/.qx_lite.pid"])
        os.kill(pid, signal.SIGKILL)
        deadline = asyncio.get_running_loop().time() + WAIT
        while _daemon_alive(pid) and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.02)
        results = await bounded(asyncio.gather(*(sandbox.execute_code("print('ran')") for _ in range(4))))
        # Each ran on the fresh interpreter, or found it busy with the other.
        assert {r.stdout for r in results} <= {"ran", ""} and "ran" in {r.stdout for r in results}, results
        recorded = int(osb_server.files(sandbox.sandbox_id)["/tmp/.qx_lite.pid"])
        assert _sandbox_daemons(tag) == [recorded], round
    await bounded(sandbox.terminate())


@pytest.mark.parametrize("end", ["terminate", "server_stop"])
async def test_the_server_ends_the_daemon_with_its_sandbox(lite, osb_server, end):
    # The daemon leaves the command's session on purpose; the server still owns it.
    sandbox = await bounded(lite.create())
    assert (await bounded(sandbox.execute_code("1"))).stdout == "1"
    pid = int(osb_server.files(sandbox.sandbox_id)["/tmp/.qx_lite.pid"])
    assert _daemon_alive(pid)
    if end == "terminate":
        await bounded(sandbox.terminate())
    else:
        osb_server.stop()
    deadline = asyncio.get_running_loop().time() + WAIT
    while _daemon_alive(pid) and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.02)
    assert not _daemon_alive(pid)
    if end == "server_stop":  # nothing left to kill: release the SDK's connections
        await bounded(sandbox._sandbox.close())


def _python_dir_without_ipython():
    python = python_38() or python_without_ipython()
    if python is None:
        pytest.skip("no local Python without IPython")
    return os.path.dirname(python)


async def test_image_without_ipython(lite, osb_server):
    path = _python_dir_without_ipython() + ":/usr/bin:/bin"
    sandbox = await bounded(lite.create(env={"PATH": path}))
    result = await bounded(sandbox.execute_code("print('never')"))
    assert result.status is ExecutionStatus.ERROR
    assert result.error.startswith("The Python interpreter failed to start: ")
    assert result.error.endswith("No module named 'IPython'")
    await bounded(sandbox.terminate())

    with pytest.raises(SandboxExecutionError) as info:
        await bounded(lite.create(env={"PATH": path}, additional_packages=["six"]))
    assert info.value.stage == "package_install"
    assert osb_server.kills == 2


async def test_relay_without_a_report(lite):
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_command("""echo 'raise RuntimeError("relay broke")' > /tmp/.qx_lite_client.py"""))
    seen = []
    result = await bounded(sandbox.execute_code("print(1)", on_stderr=seen.append))
    assert result.status is ExecutionStatus.ERROR
    assert result.error.startswith("OpenSandboxLite could not run the code (exit code 1): Traceback ")
    assert result.error.endswith("RuntimeError: relay broke")
    assert (result.stdout, result.stderr) == ("", "")
    assert seen == []  # the relay's traceback is no line of the code's
    await bounded(sandbox.terminate())


async def test_a_cell_that_deletes_the_relay_program_keeps_the_interpreter(lite, osb_server):
    # The programs are written again; the daemon still answers, so it keeps its
    # state, and no line of the failed first try reaches the callbacks.
    sandbox = await bounded(lite.create())
    deleted = await bounded(sandbox.execute_code("kept = 'yes'\nimport os; os.remove('/tmp/.qx_lite_client.py')"))
    assert deleted.status is ExecutionStatus.SUCCESS
    pid = osb_server.files(sandbox.sandbox_id)["/tmp/.qx_lite.pid"]
    out, err = [], []
    result = await bounded(sandbox.execute_code("import sys; print(kept); print('e', file=sys.stderr)",
                                                on_stdout=out.append, on_stderr=err.append))
    assert (result.status, result.stdout, result.stderr, result.error) == (ExecutionStatus.SUCCESS, "yes", "e", "")
    assert (out, err) == (["yes"], ["e"])
    files = osb_server.files(sandbox.sandbox_id)
    assert files["/tmp/.qx_lite_client.py"] == opensandbox_lite_scripts.CLIENT_SOURCE.encode()
    assert files["/tmp/.qx_lite.pid"] == pid
    # A call that then runs out of time reports only what the cell wrote.
    await bounded(sandbox.execute_code("import os; os.remove('/tmp/.qx_lite_client.py')"))
    err = []
    late = await bounded(sandbox.execute_code("import time; print(kept, flush=True); time.sleep(600)", timeout=LIMIT,
                                              on_stderr=err.append))
    assert (late.status, late.stdout, late.stderr, err) == (ExecutionStatus.TIMEOUT, "yes", "", [])
    await bounded(sandbox.terminate())


@pytest.mark.parametrize(
    "error, status, exception_type",
    [
        (httpx.ReadTimeout("read timed out"), ExecutionStatus.TIMEOUT, None),
        (httpx.ReadError("connection reset"), ExecutionStatus.UNKNOWN, "httpx.ReadError"),
    ],
)
async def test_broken_transport_keeps_the_streamed_output(lite, osb_server, error, status, exception_type):
    transport = FaultTransport()
    config = ConnectionConfig(domain=osb_server.domain, transport=transport)
    sandbox = await bounded(lite.create(connection_config=config))
    transport.break_next("/command", error)
    seen = []
    result = await bounded(sandbox.execute_code("print('line 1'); print('line 2')", on_stdout=seen.append))
    assert result.status is status
    assert result.stdout == "line 1\nline 2" and seen == ["line 1", "line 2"]
    if exception_type is None:
        assert result.failure is None
    else:
        assert (result.failure.exception_type, result.failure.retry_safe) == (exception_type, False)
    await bounded(sandbox.terminate())


async def test_spans(lite, spans):
    sandbox = await bounded(lite.create())
    await bounded(sandbox.execute_code("1/0"))
    (create,) = spans("qx_sandbox.sandbox.create")
    assert create.attributes["qx_sandbox.backend"] == "opensandbox-lite"
    assert create.attributes["qx_sandbox.sandbox_id"] == sandbox.sandbox_id
    (run,) = spans("qx_sandbox.execute_code")
    assert run.attributes["qx_sandbox.backend"] == "opensandbox-lite"
    assert run.attributes["qx_sandbox.sandbox_id"] == sandbox.sandbox_id
    assert run.attributes["qx_sandbox.status"] == "error"
    await bounded(sandbox.terminate())
