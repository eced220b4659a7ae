"""E2B's code-interpreter server with this tree's patch (docker/qxsandbox-base),
run as the image runs it: behind start-up.sh, on a real Jupyter server with the
image's kernel configuration, driven through the E2B back end with the real
SDK in debug mode (localhost:49999).

The suite cannot fetch the server, so these tests run only where it is at
hand: VELK_E2B_SERVER_SRC names a checkout of e2b-dev/code-interpreter at the
Dockerfile's E2B_CI_REF (its template/server is copied and patched here), and
VELK_E2B_SERVER_PYTHON a Python with that directory's requirements.txt
installed; VELK_E2B_JUPYTER_PYTHON, a Python with the image's Jupyter pins,
else this one. The server has its ports built in (Jupyter on 8888, itself on
49999): the tests skip while either is taken."""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from test_sandbox_image import IMAGE_DIR, START_UP, image_ipython_dir, running

SOURCE = os.environ.get("VELK_E2B_SERVER_SRC")
SERVER_PYTHON = os.environ.get("VELK_E2B_SERVER_PYTHON")
JUPYTER_PYTHON = os.environ.get("VELK_E2B_JUPYTER_PYTHON") or sys.executable

pytestmark = pytest.mark.skipif(not (SOURCE and SERVER_PYTHON),
                                reason="needs VELK_E2B_SERVER_SRC and VELK_E2B_SERVER_PYTHON (E2B's server)")

SWALLOW = "import time\nwhile True:\n    try:\n        time.sleep(0.05)\n    except KeyboardInterrupt:\n        pass"
RESTARTED_WHILE_WAITING = ("ContextRestarting: Context was restarted to end a cell that ignored the interrupt "
                           "while this execution waited: this code ran in the new kernel, the earlier state is gone\n")
RESTARTED_BEFORE_START = ("ContextRestarting: Context was restarted after the kernel died, before this code started: "
                          "it ran in the new kernel, the earlier state is gone\n")


def port_taken(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Server:
    """start-up.sh serving the patched server: its state directory (jupyter.log),
    the file that holds the script's output (the server's log), and stop().
    lose(rule) has the next kernel that starts lose messages as LOSE_MESSAGES
    says (a test that passes it as "startup")."""

    def __init__(self, proc, state, log, runtime):
        self.proc, self.state, self.log, self.runtime = proc, state, log, runtime

    def lose(self, **rule):
        (self.state / "lose.json").write_text(json.dumps(rule))

    def stop(self):
        if self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)  # the script stops Jupyter and the server
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=60)

    def kernels(self):
        """The pids of the kernel processes of this server's Jupyter (started with a
        connection file in its runtime directory), whether Jupyter lists them or not."""
        marker = f"{self.runtime}/kernel-".encode()
        pids = []
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and marker in (entry / "cmdline").read_bytes() and running(entry.name):
                    pids.append(int(entry.name))
            except OSError:
                pass
        return pids


@pytest.fixture
def server(tmp_path, request):
    """The server, its limits (in messaging.py or kernel_recovery.py) scaled
    down where a test passes them (indirect parametrization: {"READY_TIMEOUT":
    3}), "jupyter" the lines of Jupyter's configuration, "startup" an IPython
    start-up file of the kernels, "env" more variables for start-up.sh,
    "uvicorn" code the server's process runs before uvicorn starts."""
    if port_taken(8888) or port_taken(49999):
        pytest.skip("port 8888 or 49999 is taken")
    root = tmp_path / "src"
    shutil.copytree(Path(SOURCE) / "template" / "server", root / "template" / "server",
                    ignore=shutil.ignore_patterns(".venv", "__pycache__"))
    subprocess.run(["git", "apply", str(IMAGE_DIR / "e2b-server.patch")], cwd=root, check=True, timeout=60)
    server_dir = root / "template" / "server"
    # The image puts the recovery, a file of this tree's own, beside the server's files.
    if (IMAGE_DIR / "kernel_recovery.py").exists():
        shutil.copy(IMAGE_DIR / "kernel_recovery.py", server_dir)
    limits = [path for path in (server_dir / "messaging.py", server_dir / "kernel_recovery.py") if path.exists()]
    params = dict(getattr(request, "param", {}))
    config = tmp_path / "jupyter" / "config"
    config.mkdir(parents=True)
    (config / "jupyter_server_config.py").write_text(params.pop("jupyter", ""))
    startup, extra_env = params.pop("startup", None), params.pop("env", {})
    uvicorn = "-m uvicorn"
    if "uvicorn" in params:
        launcher = tmp_path / "uvicorn_launcher.py"
        launcher.write_text(params.pop("uvicorn") + "\nimport runpy\nrunpy.run_module('uvicorn', run_name='__main__')\n")
        uvicorn = shlex.quote(str(launcher))
    for name, value in params.items():
        counts = []
        for path in limits:
            text, count = re.subn(rf"^{name} = [0-9.]+", f"{name} = {value}", path.read_text(), flags=re.M)
            path.write_text(text)
            counts.append(count)
        assert sum(counts) == 1, name
    bin_dir = tmp_path / "bin"
    for path, target in ((server_dir / ".venv" / "bin" / "uvicorn", f"{shlex.quote(SERVER_PYTHON)} {uvicorn}"),
                         (bin_dir / "python3", shlex.quote(JUPYTER_PYTHON))):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f'#!/bin/sh\nexec {target} "$@"\n')
        path.chmod(0o755)
    state, home = tmp_path / "state", tmp_path / "home"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("JUPYTER", "IPYTHON", "JPY_", "E2B"))}
    env.update(PATH=f"{bin_dir}{os.pathsep}{env['PATH']}", HOME=str(home), E2B_LOCAL="1",
               JUPYTER_CONFIG_DIR=str(config),
               JUPYTER_DATA_DIR=str(tmp_path / "jupyter" / "data"),
               JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter" / "runtime"),
               CI_STATE_DIR=str(state), CI_SERVER_DIR=str(server_dir), CI_HOME=str(home), CI_WAIT_SECONDS="300",
               CI_IPYTHON_DIR=str(image_ipython_dir(tmp_path / "root")), **extra_env)
    state.mkdir()
    if startup is not None:
        startup_dir = Path(env["CI_IPYTHON_DIR"]) / "profile_default" / "startup"
        startup_dir.mkdir()
        (startup_dir / "00-test.py").write_text(startup.replace("STATE", repr(str(state))))
    log = tmp_path / "server.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen(["bash", str(START_UP)], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
    server = Server(proc, state, log, tmp_path / "jupyter" / "runtime")
    try:
        for _ in range(3000):
            try:
                with urllib.request.urlopen("http://127.0.0.1:49999/health", timeout=2):
                    break
            except OSError:
                if proc.poll() is not None:
                    pytest.fail(f"start-up.sh exited ({proc.returncode}):\n{log.read_text()}")
                time.sleep(0.1)
        else:
            pytest.fail(f"the server did not answer:\n{log.read_text()}")
        yield server
    finally:
        server.stop()


@pytest.fixture
async def sandbox():
    from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    return await E2BSandbox.create("e2b_" + "0" * 40, debug=True)


# A cell that survives the interrupt: the call after it gives up while it waits
# for the recovery (which must go on), and the calls that were waiting when the
# kernel was restarted answer with their code's own outcome, told on stderr
# that the earlier state is gone. The next call is told nothing.
@pytest.mark.timeout(300)
async def test_calls_waiting_across_a_restart_answer_and_are_told_on_stderr(server, sandbox):
    from velk_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool

    assert (await sandbox.execute_code(SWALLOW, timeout=2)).status.value == "timeout"
    # It gives up at once, the recovery (3 s of grace, then the restart) still running.
    assert (await sandbox.execute_code("print('second')", timeout=1)).status.value == "timeout"
    tool = create_execute_code_tool(sandbox, [], None)
    answer, failed, *printed = await asyncio.gather(
        tool.ainvoke({"code": "print('the answer is', 6 * 7)", "timeout": 60}),
        sandbox.execute_code("1/0", timeout=60),
        *(sandbox.execute_code(f"print({n})", timeout=60) for n in range(3)))
    assert answer == "the answer is 42"
    assert failed.status.value == "error" and "ZeroDivisionError" in failed.error
    assert failed.stderr == RESTARTED_WHILE_WAITING
    for n, result in enumerate(printed):
        assert (result.status.value, result.stdout, result.stderr) == ("success", f"{n}\n", RESTARTED_WHILE_WAITING)
    after = await sandbox.execute_code("print('after')", timeout=60)
    assert (after.status.value, after.stdout, after.stderr) == ("success", "after\n", "")


# Env values reach the cell exactly and nothing else: not the logs (the
# server's and Jupyter's), not the cell's traceback; an abandoned call's
# values are removed once its cell ends.
@pytest.mark.timeout(300)
async def test_env_values_stay_out_of_logs_and_tracebacks_and_leave_with_their_call(server, sandbox):
    state, log = server.state, server.log
    secret, token = "s3cr3t-'\\n\"-VALUE", "t0ken-VALUE"
    left = await sandbox.execute_code("import time\ntime.sleep(10)", timeout=2, env={"SECRET": secret})
    assert left.status.value == "timeout"
    gone = await sandbox.execute_code("import os\nprint('SECRET' in os.environ)", timeout=60)
    assert (gone.status.value, gone.stdout) == ("success", "False\n")
    exact = await sandbox.execute_code("import hashlib, os\nprint(hashlib.sha256(os.environ['TOKEN'].encode())"
                                       ".hexdigest())", timeout=60, env={"TOKEN": secret})
    assert exact.stdout == hashlib.sha256(secret.encode()).hexdigest() + "\n"
    failed = await sandbox.execute_code("1/0", timeout=60, env={"TOKEN": token})
    assert failed.status.value == "error" and "ZeroDivisionError" in failed.error
    assert token not in failed.error and "TOKEN" not in failed.error
    await asyncio.sleep(1)  # Jupyter's log is written by another process
    for text in (log.read_text(), (state / "jupyter.log").read_text()):
        assert secret not in text and token not in text
        assert "No channel specified" not in text


async def kernel_pid(sandbox):
    result = await sandbox.execute_code("import os\nprint(os.getpid())", timeout=60)
    assert result.status.value == "success", result
    return int(result.stdout.split()[-1])


async def until(condition, what):
    for _ in range(6000):
        if condition():
            return
        await asyncio.sleep(0.01)
    pytest.fail(f"{what} did not happen within 60 s")


def kernel_processes(cmdline):
    """The pids of the processes started with `cmdline` (a kernel's, which its
    restart keeps: the same connection file)."""
    pids = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "cmdline").read_bytes() == cmdline and running(entry.name):
                pids.append(int(entry.name))
        except OSError:
            pass
    return pids


DIE_SOON = "import os, threading\nthreading.Timer(0.3, lambda: os._exit(1)).start()"


def appends_pid(path, then):
    return f"import os, signal\nopen({str(path)!r}, 'a').write(f'{{os.getpid()}}\\n')\n{then}"


# Code is never sent twice. A request that reaches a kernel as it dies (one
# whose first messages die with the process, or one Jupyter holds for the
# new kernel) runs at most once: its call ends with an error saying it may
# have run (or that the kernel died while it ran), and the next call runs in
# the restarted kernel.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("killer, victim", [
    (DIE_SOON, "os._exit(1)"),
    ("exit()", "print('killing')\nos.kill(os.getpid(), signal.SIGKILL)"),
])
async def test_code_sent_as_its_kernel_dies_runs_at_most_once(server, sandbox, tmp_path, killer, victim):
    for attempt in range(2):  # how far the victim gets before it dies varies
        old = await kernel_pid(sandbox)
        assert (await sandbox.execute_code(killer, timeout=60)).status.value == "success"
        await until(lambda: not running(old), "the kernel's end")
        pids = tmp_path / f"pids{attempt}"
        ran = await sandbox.execute_code(appends_pid(pids, victim), timeout=60)
        after = await sandbox.execute_code("print('after')", timeout=60)
        assert (after.status.value, after.stdout) == ("success", "after\n"), after
        runs = pids.read_text().split() if pids.exists() else []
        assert len(runs) <= 1 and ran.status.value == "error", (ran, runs)
        assert "ContextRestarting" in ran.error and ("may have run" in ran.error or "was restarted" in ran.error), ran


# A request that reaches a kernel as it dies, before the kernel takes it up
# (stopped when the request goes out, then killed): nothing says whether it
# ran, and it is not sent again; its call says so.
@pytest.mark.timeout(300)
async def test_a_request_lost_with_its_kernel_is_not_sent_again(server, sandbox, tmp_path):
    pid = await kernel_pid(sandbox)
    os.kill(pid, signal.SIGSTOP)
    pids = tmp_path / "pids"
    call = asyncio.create_task(sandbox.execute_code(appends_pid(pids, "print('lost')"), timeout=60))
    await until(lambda: "print('lost')" in server.log.read_text(), "the request")
    await asyncio.sleep(0.2)  # Jupyter passes it on to the kernel's socket
    os.kill(pid, signal.SIGKILL)
    lost = await call
    after = await sandbox.execute_code("print('after')", timeout=60)
    assert (after.status.value, after.stdout) == ("success", "after\n"), after
    assert lost.status.value == "error" and "may have run" in lost.error and not pids.exists(), lost


# A call with env right after its kernel exits: its env request may run in the
# old kernel and its cell in the new one. It prints its own value, or fails.
@pytest.mark.timeout(300)
async def test_a_call_with_env_as_its_kernel_exits_runs_with_it_or_fails(server, sandbox):
    seen = []
    for delay in (0.01, 0.02, 0.03, 0.04):
        old = await kernel_pid(sandbox)
        assert (await sandbox.execute_code("exit()", timeout=60)).status.value == "success"
        await asyncio.sleep(delay)
        ran = await sandbox.execute_code("import os\nprint(os.environ.get('RQ_KEY'))", timeout=60,
                                         env={"RQ_KEY": "v"})
        seen.append((ran.status.value, ran.stdout, ran.error))
        await until(lambda: not running(old), "the kernel's end")
    assert all(status != "success" or stdout == "v\n" for status, stdout, _ in seen), seen


# A cell longer than the wait for a restarted kernel (scaled down here), sent
# just after a kernel death, runs in the new kernel: its call gets its whole
# answer, and the kernel that ran it stays the context's. Jupyter may drop
# the request during the restart instead (then the call says it may have
# run, and it ran nowhere): tried again until one reached the new kernel.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"READY_TIMEOUT": 3}], indirect=True)
async def test_a_long_cell_in_a_restarted_kernel_gets_its_whole_answer(server, sandbox):
    outcomes = []
    for _ in range(3):
        old = await kernel_pid(sandbox)
        assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
        await until(lambda: not running(old), "the kernel's end")
        # It prints a moment after it starts, after the lines that may be lost.
        ran = await sandbox.execute_code("import time\nmark = 'kept'\ntime.sleep(1)\nprint('started')\n"
                                         "time.sleep(5)\nprint('done')", timeout=60)
        kept = await sandbox.execute_code("print(mark)", timeout=60)
        outcomes.append((ran, kept))
        if ran.status.value == "success":
            assert ran.stdout == "started\ndone\n" and (kept.status.value, kept.stdout) == ("success", "kept\n")
            break
        assert "may have run" in ran.error and "NameError" in kept.error, outcomes
    else:
        pytest.fail(f"Jupyter dropped the request each time: {outcomes}")


# Invalid env fails the call before its code runs, naming the variable and the
# reason, never the value; nothing of that call's env stays set.
@pytest.mark.timeout(300)
async def test_invalid_env_fails_the_call_before_its_code_runs(server, sandbox, tmp_path):
    ran = tmp_path / "ran"
    for env, name, reason in (({"OK": "v4lue-ok", "V": "v4lue\x00nul"}, "V", "NUL"),
                              ({"OK": "v4lue-ok", "A=B": "v4lue-eq"}, "A=B", "'='"),
                              ({"OK": "v4lue-ok", "": "v4lue-empty"}, "", "empty")):
        failed = await sandbox.execute_code(f"open({str(ran)!r}, 'w')", timeout=60, env=env)
        assert failed.status.value == "error" and repr(name) in failed.error and reason in failed.error, failed
        assert "v4lue" not in failed.error and not ran.exists(), failed
    left = await sandbox.execute_code("import os\nprint([k for k in ('OK', 'V', 'A=B') if k in os.environ])",
                                      timeout=60)
    assert (left.status.value, left.stdout) == ("success", "[]\n"), left


# After a call each name of its env has the value it had before (a name it
# did not have is removed), each restored on its own: the call's code may
# have removed some of them.
@pytest.mark.timeout(300)
async def test_after_a_call_each_env_name_has_its_prior_value(server, sandbox):
    names = "('PRE', 'PATH', 'A', 'TOKEN')"
    before = await sandbox.execute_code(f"import os\nos.environ['PRE'] = 'orig'\n"
                                        f"print([os.environ.get(k) for k in {names}])", timeout=60)
    path = eval(before.stdout)[1]
    inside = await sandbox.execute_code(f"import os\nprint([os.environ.get(k) for k in {names}])", timeout=60,
                                        env={"PRE": "tmp", "PATH": path + ":/opt/x"})
    assert inside.stdout == f"{['tmp', path + ':/opt/x', None, None]}\n", inside
    removed = await sandbox.execute_code("import os\ndel os.environ['A']\nos.environ.pop('PRE')", timeout=60,
                                         env={"A": "1", "PRE": "tmp", "TOKEN": "s"})
    assert removed.status.value == "success", removed
    after = await sandbox.execute_code(f"import os\nprint([os.environ.get(k) for k in {names}])", timeout=60)
    assert after.stdout == before.stdout, after


# A call that gives up while its cell is held (the kernel's hook on the next
# cell sleeps past its limit; the call's env is set by then) leaves nothing
# set.
@pytest.mark.timeout(300)
async def test_a_call_that_gives_up_while_its_env_is_set_leaves_none(server, sandbox):
    hold = ("def hold(*args):\n    get_ipython().events.unregister('pre_execute', hold)\n"
            "    import time\n    time.sleep(2)\nget_ipython().events.register('pre_execute', hold)")
    assert (await sandbox.execute_code(hold, timeout=60)).status.value == "success"
    left = await sandbox.execute_code("print('never')", timeout=1, env={"GAVE_UP": "v"})
    assert left.status.value == "timeout", left
    after = await sandbox.execute_code("import os\nprint(os.environ.get('GAVE_UP'))", timeout=60)
    assert (after.status.value, after.stdout) == ("success", "None\n"), after


# A kernel that dies between calls: Jupyter restarts it, and the next call
# is told on its stderr that the earlier state is gone; the one after is not.
@pytest.mark.timeout(300)
async def test_the_call_after_a_kernel_death_between_calls_is_told(server, sandbox):
    old = await kernel_pid(sandbox)
    cmdline = Path(f"/proc/{old}/cmdline").read_bytes()
    assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
    await until(lambda: kernel_processes(cmdline) not in ([], [old]), "the kernel's restart")
    told = await sandbox.execute_code("print('told')", timeout=60)
    assert (told.status.value, told.stdout) == ("success", "told\n"), told
    assert told.stderr == ("ContextRestarting: Context was restarted after the kernel died since the previous "
                           "execution: this code ran in the new kernel, the earlier state is gone\n"), told
    again = await sandbox.execute_code("print('again')", timeout=60)
    assert (again.status.value, again.stdout, again.stderr) == ("success", "again\n", ""), again


# A call that gives up while it waits for the recovery of an earlier call
# (its cell ignores the interrupt for 4 s, then ends by itself) cuts nothing
# short and is never sent: the cell it left would run once the kernel is free.
@pytest.mark.timeout(300)
async def test_a_call_that_gives_up_waiting_for_a_recovery_is_never_sent(server, sandbox, tmp_path):
    stubborn = ("import time\nend = time.monotonic() + 4\nwhile time.monotonic() < end:\n    try:\n"
                "        time.sleep(0.05)\n    except KeyboardInterrupt:\n        pass")
    assert (await sandbox.execute_code(stubborn, timeout=2)).status.value == "timeout"
    sent = tmp_path / "sent"
    assert (await sandbox.execute_code(f"open({str(sent)!r}, 'w')", timeout=1)).status.value == "timeout"
    after = await sandbox.execute_code("print('after')", timeout=60)
    assert (after.status.value, after.stdout) == ("success", "after\n"), after
    assert not sent.exists()


# A kernel deleted through Jupyter: the next call's limit runs out, its
# interrupt and the restart fail, and the context is dead; the call after it
# runs in a new context. The shutdown then raises nothing.
@pytest.mark.timeout(300)
async def test_a_deleted_kernel_costs_one_call_and_shutdown_raises_nothing(server, sandbox):
    with urllib.request.urlopen("http://127.0.0.1:8888/api/kernels", timeout=10) as response:
        [kernel] = json.load(response)
    urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:8888/api/kernels/{kernel['id']}",
                                                  method="DELETE"), timeout=30).close()
    assert (await sandbox.execute_code("print('lost')", timeout=2)).status.value == "timeout"
    replaced = await sandbox.execute_code("print('replaced')", timeout=60)
    assert (replaced.status.value, replaced.stdout) == ("success", "replaced\n"), replaced
    server.stop()
    log = server.log.read_text()
    for word in ("Traceback", "never retrieved", "destroyed but it is pending", "RuntimeError"):
        assert word not in log, log


# An IPython start-up file of the kernels: a kernel whose start finds the
# rule Server.lose() wrote drops, for its first `seconds`, the IOPub messages
# of the types the rule names (of the parents' types, if it names them). So
# Jupyter loses a new kernel's first IOPub messages when its IOPub socket for
# the server's connection is not back yet: here on every try.
LOSE_MESSAGES = """
def _lose_messages():
    import json, os, time
    path = os.path.join(STATE, 'lose.json')
    try:
        with open(path) as f:
            rule = json.load(f)
        os.unlink(path)
    except OSError:
        return
    session = get_ipython().kernel.session
    send, until = session.send, time.monotonic() + rule['seconds']

    def losing(stream, msg_or_type, *args, **kwargs):
        msg_type = msg_or_type if isinstance(msg_or_type, str) else msg_or_type['header']['msg_type']
        parent = kwargs.get('parent', args[1] if len(args) > 1 else None) or {}
        if time.monotonic() < until and msg_type in rule['types'] and (
                not rule.get('parents') or parent.get('header', {}).get('msg_type') in rule['parents']):
            return None
        return send(stream, msg_or_type, *args, **kwargs)

    session.send = losing


_lose_messages()
del _lose_messages
"""
IOPUB = ["status", "execute_input", "stream", "execute_result", "display_data", "error"]


def writes(path, then):
    return f"open({str(path)!r}, 'a').write('start\\n')\n{then}"


async def after_death(sandbox, tmp_path, attempts, cell, lose=None, server=None):
    """Kill the kernel (DIE_SOON), then send `cell(marks)` (it appends 'start'
    to marks as it starts) as soon as the kernel is gone: a request Jupyter
    passes to the new kernel. Jupyter may drop it instead (it runs nowhere):
    tried again until one ran. The call's result and the marks."""
    outcomes = []
    for attempt in range(attempts):
        old = await kernel_pid(sandbox)
        if lose is not None:
            server.lose(**lose)
        assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
        await until(lambda: not running(old), "the kernel's end")
        marks = tmp_path / f"marks{attempt}"
        ran = await cell(marks)
        outcomes.append(ran)
        if marks.exists():
            return ran, marks.read_text()
        assert ran.status.value == "error" and "may have run" in ran.error, outcomes
        await until(lambda: not (server and (server.state / "lose.json").exists()), "the rule's use")
    pytest.fail(f"Jupyter dropped the request each time: {outcomes}")


# A cell the new kernel takes up after a death, whose first IOPub messages are
# lost, and that then says nothing for longer than the wait for a restarted
# kernel (scaled down): the kernel answers on its control channel, so it is
# alive, and the call gets its whole answer; the context stays.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"READY_TIMEOUT": 3, "startup": LOSE_MESSAGES}], indirect=True)
async def test_a_live_kernel_running_a_quiet_cell_is_never_declared_dead(server, sandbox, tmp_path):
    def cell(marks):
        return sandbox.execute_code(writes(marks, "import time\nmark = 'kept'\nprint('lost')\ntime.sleep(6)\n"
                                           f"open({str(marks)!r}, 'a').write('end\\n')\nprint('done')"), timeout=60)

    ran, marks = await after_death(sandbox, tmp_path, 3, cell, {"seconds": 2, "types": IOPUB}, server)
    assert marks == "start\nend\n", (ran, marks)
    assert (ran.status.value, ran.stdout) == ("success", "done\n"), ran
    assert "the start of its output may be missing" in ran.stderr, ran
    kept = await sandbox.execute_code("print(mark)", timeout=60)
    assert (kept.status.value, kept.stdout) == ("success", "kept\n"), kept


# The new kernel's output reaches the server (a moment after it starts, after
# what the restart may lose) but the IOPub status of the probes sent to it is
# lost for a while: the probes go on until one's status comes, and the next
# call runs.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"startup": LOSE_MESSAGES}], indirect=True)
async def test_the_wait_for_a_restarted_kernel_outlasts_lost_probe_statuses(server, sandbox, tmp_path):
    def cell(marks):
        return sandbox.execute_code(writes(marks, "import time\ntime.sleep(1.5)\nprint('adopted')"), timeout=60)

    lose = {"seconds": 3, "types": ["status"], "parents": ["kernel_info_request"]}
    ran, _ = await after_death(sandbox, tmp_path, 3, cell, lose, server)
    assert (ran.status.value, ran.stdout) == ("success", "adopted\n"), ran
    assert "Context was restarted after the kernel died, before this code started" in ran.stderr, ran
    after = await sandbox.execute_code("print('after')", timeout=20)
    assert (after.status.value, after.stdout) == ("success", "after\n"), after


# A restart is told to the first call whose client gets the notice. "unheard":
# the first call after a death gives up (a 5 s limit) before it hears of the
# restart: its request went to the kernel as it was stopped, then killed
# (the request dies with it), and the new kernel's probe statuses are lost
# for 8 s, so the call's end comes after its client left. "interrupt": the
# server restarts the kernel to end a cell that ignored the interrupt after
# its client left. The next call is told. "heard": a call whose client had
# the notice before its limit passed; the next call is not told again.
SINCE_PREVIOUS = ("ContextRestarting: Context was restarted {} since the previous execution: this code ran in the "
                  "new kernel, the earlier state is gone\n")


@pytest.mark.timeout(300)
@pytest.mark.parametrize("server, kind", [
    ({"startup": LOSE_MESSAGES, "INTERRUPT_GRACE": 30}, "unheard"),
    ({}, "interrupt"),
    ({}, "heard"),
], indirect=["server"])
async def test_a_restart_is_told_to_the_first_call_whose_client_hears_it(server, sandbox, kind):
    assert (await sandbox.execute_code("x_state = 41", timeout=60)).status.value == "success"
    pid = await kernel_pid(sandbox)
    if kind == "unheard":
        server.lose(seconds=8, types=["status"], parents=["kernel_info_request"])
        os.kill(pid, signal.SIGSTOP)
        call = asyncio.create_task(sandbox.execute_code("import time\ntime.sleep(20)", timeout=5))
        await until(lambda: "time.sleep(20)" in server.log.read_text(), "the request")
        await asyncio.sleep(0.2)  # Jupyter passes it on to the kernel's socket
        os.kill(pid, signal.SIGKILL)
        cause = "after the kernel died"
    elif kind == "interrupt":
        call = sandbox.execute_code(SWALLOW, timeout=2)
        cause = "to end a cell that ignored the interrupt"
    else:
        assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
        cause = "after the kernel died"
        await until(lambda: f"restarted {cause}" in server.log.read_text(), "the restart")
        call = sandbox.execute_code("x_state = 1\nimport time\ntime.sleep(20)", timeout=10)
    left = await call
    told = SINCE_PREVIOUS.format(cause)
    # A timed-out call keeps the lines it streamed, without their line feeds.
    assert (left.status.value, left.stderr) == ("timeout", told.rstrip("\n") if kind == "heard" else ""), left
    await until(lambda: f"restarted {cause}" in server.log.read_text(), "the restart")
    after = await sandbox.execute_code("print(x_state + 1)", timeout=60)
    if kind == "heard":
        assert (after.status.value, after.stdout, after.stderr) == ("success", "2\n", ""), after
    else:
        assert (after.status.value, after.stderr) == ("error", told) and "NameError" in after.error, after


# A cell the new kernel takes up after a death runs there with exactly its
# env: the sandbox's (E2B_TEST_VARIABLE with E2B_LOCAL) and its call's own,
# which travel with the cell.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("env, expected", [
    (None, ("success", "true None", "")),
    ({"OWN_KEY": "own"}, ("success", "true own", "")),
])
async def test_a_cell_taken_up_by_a_restarted_kernel_runs_with_its_env(server, sandbox, tmp_path, env, expected):
    # What it sees goes to the file: its output may be lost in the restart.
    def cell(marks):
        return sandbox.execute_code(writes(marks, f"import os\nopen({str(marks)!r}, 'a').write("
                                                  "f\"{os.environ.get('E2B_TEST_VARIABLE')} "
                                                  "{os.environ.get('OWN_KEY')}\\n\")"), timeout=60, env=env)

    ran, marks = await after_death(sandbox, tmp_path, 4, cell)
    status, seen, error = expected
    assert (ran.status.value, marks) == (status, f"start\n{seen}\n") and error in ran.error, (ran, marks)


HASH_TOKEN = ("import hashlib as _h, os as _os\n_t = _os.environ.get('TOKEN')\n"
              "print(_t and _h.sha256(_t.encode()).hexdigest())")


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest() + "\n"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("binding", [
    "exec = print",
    "exec = lambda *args: None",
    "def exec(*args):\n    raise RuntimeError('no exec')",
    "import sys\nsys.modules['types'] = None",
    "os = None\neval = print",
])
async def test_env_requests_use_nothing_the_users_code_binds(server, sandbox, binding):
    token = "t0k3n-VALUE"
    assert (await sandbox.execute_code(binding, timeout=60)).status.value == "success"
    ran = await sandbox.execute_code(HASH_TOKEN, timeout=60, env={"TOKEN": token})
    assert (ran.status.value, ran.stdout, ran.stderr) == ("success", sha256(token), ""), ran
    itself = await sandbox.execute_code(binding, timeout=60, env={"TOKEN": token})
    assert (itself.status.value, itself.stdout, itself.stderr) == ("success", "", ""), itself
    gone = await sandbox.execute_code(HASH_TOKEN, timeout=60)
    assert (gone.status.value, gone.stdout) == ("success", "None\n"), gone
    assert token not in server.log.read_text()


# A call's env is put back whatever its code does with what it can reach
# (the modules, the kernel's namespace); the next calls with env still run
# with theirs.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("meddling", [
    "import sys\nsys.modules.pop('_e2b_env', None)",
    "import sys\nsys.modules['_e2b_env'] = 42",
    "import sys\nfor _name in [n for n in sys.modules if 'env' in n.lower()]:\n    sys.modules[_name] = 42",
    "get_ipython().user_ns.clear()",
])
async def test_env_restore_depends_on_nothing_the_code_reaches(server, sandbox, meddling):
    names = "('A', 'B', 'PRE')"
    before = await sandbox.execute_code(f"import os\nos.environ['PRE'] = 'orig'\n"
                                        f"print([os.environ.get(k) for k in {names}])", timeout=60)
    ran = await sandbox.execute_code(meddling, timeout=60, env={"A": "call-a", "B": "call-b", "PRE": "tmp"})
    assert ran.status.value == "success", ran
    after = await sandbox.execute_code(f"import os\nprint([os.environ.get(k) for k in {names}])", timeout=60)
    assert after.stdout == before.stdout, after
    again = await sandbox.execute_code("import os\nprint(os.environ.get('A'))", timeout=60, env={"A": "again"})
    assert (again.status.value, again.stdout) == ("success", "again\n"), again


# The user's display settings change nothing of a call's env: a text/plain
# printer for str (what rich's pretty.install() does for every type), one that
# raises, a display hook that takes every object. The call whose cell installs
# the setting and the calls after it run with exactly their env, whose names
# get their prior values back without a word; the user's last error (what %tb
# shows) is still theirs.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("setting", [
    "_ = get_ipython().display_formatter.formatters['text/plain'].for_type(str, lambda obj, p, cycle: p.text('<s>'))",
    "_ = get_ipython().display_formatter.formatters['text/plain'].for_type(str, lambda obj: obj)",
    "_ = get_ipython().display_formatter.ipython_display_formatter.for_type(object, lambda obj: True)",
], ids=["str-printer", "raising-str-printer", "display-hook"])
async def test_env_calls_do_not_depend_on_the_users_display_settings(server, sandbox, setting):
    prior, token = "pr'i\"or\\n-\u00e9\n-\U0001f600", "t0k3n-'\\n\"-\u00fc-VALUE"
    last = "import sys\nprint(repr(sys.last_value), sys.last_exc is sys.last_value)"
    assert (await sandbox.execute_code(f"import os\nos.environ['TOKEN'] = {prior!r}\n1/0", timeout=60)).status.value == "error"
    itself = await sandbox.execute_code(setting, timeout=60, env={"TOKEN": token})
    assert (itself.status.value, itself.stderr) == ("success", ""), itself
    ran = await sandbox.execute_code(HASH_TOKEN, timeout=60, env={"TOKEN": token})
    assert (ran.status.value, ran.stdout, ran.stderr) == ("success", sha256(token), ""), ran
    after = await sandbox.execute_code(f"{HASH_TOKEN}\n{last}", timeout=60)
    assert (after.status.value, after.stderr) == ("success", ""), after
    assert after.stdout == f"{sha256(prior)}ZeroDivisionError('division by zero') True\n", after
    assert token not in server.log.read_text()


def kernel_ids():
    with urllib.request.urlopen("http://127.0.0.1:8888/api/kernels", timeout=10) as response:
        return [kernel["id"] for kernel in json.load(response)]


GIVEN_UP = {"jupyter": "c.KernelRestarter.restart_limit = 0\n"}
REPLACED = ("ContextRestarting: Context was replaced after its kernel died: this code ran in a new context, the "
            "earlier state is gone\n")


# Jupyter gives up on the context's kernel between calls (at its first death
# here): the next call runs in a new context and is told that the earlier
# state is gone; the one after is not.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [GIVEN_UP], indirect=True)
async def test_the_call_after_a_kernel_given_up_between_calls_is_told(server, sandbox):
    [kernel] = kernel_ids()
    assert (await sandbox.execute_code("x = 1\n" + DIE_SOON, timeout=60)).status.value == "success"
    await until(lambda: kernel not in kernel_ids(), "Jupyter's giving up")
    await until(lambda: "is dead: Jupyter gave up" in server.log.read_text(), "the server's word")
    told = await sandbox.execute_code("print('x' in globals())", timeout=60)
    assert (told.status.value, told.stdout, told.stderr) == ("success", "False\n", REPLACED), told
    again = await sandbox.execute_code("print('again')", timeout=60)
    assert (again.status.value, again.stdout, again.stderr) == ("success", "again\n", ""), again


# A context made with the SDK whose kernel Jupyter gives up on keeps its id:
# calls on it run in the new context (the first told so), it is listed once
# under that id, and deleting it deletes the new kernel.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [GIVEN_UP], indirect=True)
async def test_an_sdk_context_keeps_its_id_after_its_kernel_is_given_up(server):
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    context = await sdk.create_code_context()
    assert (await sdk.run_code("x = 1", context=context)).error is None
    assert (await sdk.run_code(DIE_SOON, context=context)).error is None
    await until(lambda: context.id not in kernel_ids(), "Jupyter's giving up")
    await until(lambda: "is dead: Jupyter gave up" in server.log.read_text(), "the server's word")
    told = await sdk.run_code("print('x' in globals())", context=context)
    assert (told.error, told.logs.stdout, told.logs.stderr) == (None, ["False\n"], [REPLACED]), told
    again = await sdk.run_code("print('again')", context=context)
    assert (again.error, again.logs.stdout, again.logs.stderr) == (None, ["again\n"], []), again
    listed = [c.id for c in await sdk.list_code_contexts()]
    assert listed.count(context.id) == 1 and len(listed) == 2, listed
    before = set(kernel_ids())
    await sdk.remove_code_context(context)
    assert len(before - set(kernel_ids())) == 1 and len(kernel_ids()) == 1
    assert [c.id for c in await sdk.list_code_contexts()] == [c for c in listed if c != context.id]


# A cell that restarts its own kernel through Jupyter's REST API, which says
# nothing of it on the websocket; the new kernel's first IOPub messages are
# lost. The next call ends (it ran in the new kernel, told so, or it was
# lost and says it may have run), the state is gone, and the calls after run.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"startup": LOSE_MESSAGES}], indirect=True)
async def test_a_restart_through_jupyters_api_is_recognised(server, sandbox, tmp_path):
    [kernel] = kernel_ids()
    old = await kernel_pid(sandbox)
    server.lose(seconds=3, types=IOPUB)
    restart = ("import threading, urllib.request\nx = 1\nthreading.Thread(target=urllib.request.urlopen, args=("
               f"urllib.request.Request('http://127.0.0.1:8888/api/kernels/{kernel}/restart', method='POST'),"
               ")).start()")
    assert (await sandbox.execute_code(restart, timeout=60)).status.value == "success"
    await until(lambda: not running(old), "the kernel's end")
    marks = tmp_path / "marks"
    ran = await sandbox.execute_code(writes(marks, "print('ran')"), timeout=20)
    if marks.exists():
        assert ran.status.value == "success" and "Context was restarted" in ran.stderr, ran
    else:
        assert ran.status.value == "error" and "may have run" in ran.error, ran
    after = await sandbox.execute_code("print('x' in globals())", timeout=20)
    assert (after.status.value, after.stdout) == ("success", "False\n"), after


# The replaced context's session and kernel, which Jupyter already deleted
# (it gave up on the kernel), are done with at once: not asked for again.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [GIVEN_UP], indirect=True)
async def test_a_gone_session_and_kernel_are_not_deleted_again(server, sandbox):
    [kernel] = kernel_ids()
    assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
    await until(lambda: kernel not in kernel_ids(), "Jupyter's giving up")
    await until(lambda: "is dead: Jupyter gave up" in server.log.read_text(), "the server's word")
    ran = await sandbox.execute_code("print('new')", timeout=60)
    assert (ran.status.value, ran.stdout) == ("success", "new\n"), ran
    await until(lambda: server.log.read_text().count("Done with the replaced context's ") == 2, "the deletions")
    assert "Failed to delete" not in server.log.read_text()


# The sandbox's env vars are in each kernel Jupyter restarts, from its first
# cell on.
@pytest.mark.timeout(300)
async def test_the_sandbox_env_is_set_again_after_a_restart(server, sandbox):
    for _ in range(2):
        old = await kernel_pid(sandbox)
        cmdline = Path(f"/proc/{old}/cmdline").read_bytes()
        ran = await sandbox.execute_code("import os\nprint(os.environ.get('E2B_TEST_VARIABLE'))", timeout=60)
        assert (ran.status.value, ran.stdout) == ("success", "true\n"), ran
        assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
        await until(lambda: kernel_processes(cmdline) not in ([], [old]), "the kernel's restart")


API = "http://127.0.0.1:49999"


async def started(client, **request):
    """A call through the server's REST API, once the server has taken it (its
    answer has started): a task that reads the rest of the answer, as its
    stdout, its stderr and its errors ("name: value")."""
    response = await client.send(client.build_request("POST", f"{API}/execute", json=request), stream=True)

    async def rest():
        try:
            lines = [json.loads(line) async for line in response.aiter_lines() if line]
        finally:
            await response.aclose()
        assert lines[-1] == {"type": "end_of_execution"}, lines
        return ("".join(line["text"] for line in lines if line["type"] == "stdout"),
                "".join(line["text"] for line in lines if line["type"] == "stderr"),
                [f"{line['name']}: {line['value']}" for line in lines if line["type"] == "error"])

    return asyncio.create_task(rest())


def connections():
    """Jupyter's count of the websockets open on each kernel."""
    with urllib.request.urlopen("http://127.0.0.1:8888/api/kernels", timeout=10) as response:
        return {kernel["id"]: kernel["connections"] for kernel in json.load(response)}


RESTARTED_ON_REQUEST = ("ContextRestarting: Context was restarted at a client's request while this execution "
                        "waited: this code ran in the new kernel, the earlier state is gone\n")


# A restart a client asks for (the SDK's restart_code_context) while calls
# wait behind a running cell: the running cell ends with the restart as its
# cause; each waiting call (with env or not) runs once, in the restarted
# kernel, told on stderr that the earlier state is gone; the context keeps
# its one websocket; a call after a restart is told nothing. Calls waiting
# on a context removed meanwhile end saying they were not run, and nothing
# connects to the removed kernel again.
@pytest.mark.timeout(300)
async def test_calls_waiting_across_a_restart_a_client_asks_for_run_once_in_the_new_kernel(server, tmp_path):
    import httpx
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    [kernel] = kernel_ids()
    pids, marks, sent = tmp_path / "pids", tmp_path / "marks", tmp_path / "sent"
    async with httpx.AsyncClient(timeout=60) as client:
        running = await started(client, code=appends_pid(marks, "x = 1\nimport time\ntime.sleep(30)"))
        await until(marks.exists, "the running cell's start")
        waiting = [await started(client, code=appends_pid(pids, f"print({n}, 'x' in globals(), os.environ.get('Q'))"),
                                 **({"env_vars": {"Q": "q"}} if n % 2 else {})) for n in range(4)]
        await sdk.restart_code_context("default")
        ended, *ran = await asyncio.gather(running, *waiting, return_exceptions=True)
        assert ran == [(f"{n} False {'q' if n % 2 else None}\n", RESTARTED_ON_REQUEST, []) for n in range(4)], ran
        assert ended == ("", "", ["ContextRestarting: Context was restarted at a client's request before this code "
                                  "finished; the earlier state is gone"]), ended
        runs = pids.read_text().split()
        assert len(runs) == 4 and len(set(runs)) == 1 and runs[0] != marks.read_text().split()[0], runs
        assert await (await started(client, code="y = 1")) == ("", "", [])
        await sdk.restart_code_context("default")  # between calls
        assert await (await started(client, code="print('y' in globals())")) == ("False\n", "", [])
        assert connections() == {kernel: 1}

        context = (await client.post(f"{API}/contexts", json={})).json()["id"]
        running = await started(client, code=writes(sent, "import time\ntime.sleep(30)"), context_id=context)
        await until(sent.exists, "the running cell's start")
        waiting = [await started(client, code=f"open({str(sent)!r}, 'a').write('sent')", context_id=context)
                   for _ in range(2)]
        (await client.delete(f"{API}/contexts/{context}")).raise_for_status()
        ended, *ran = await asyncio.gather(running, *waiting)
        assert ended[2] and ended[2][-1].startswith("UnexpectedEndOfExecution"), ended
        assert ran == [("", "", ["ContextRemoved: The context was removed before this code was sent; the code was "
                                 "not run"])] * 2, ran
        await asyncio.sleep(1)  # a connection opened again would show by now
        assert sent.read_text() == "start\n" and connections() == {kernel: 1}
    assert "reconnecting" not in server.log.read_text()


# The server's ASGI send raises once the client is gone (ASGI 2.4 lets a
# server do so; uvicorn 0.30 returns instead, and anyio then cancels the
# stream inside the server's code, never at a yield): Starlette leaves the
# response's body stopped at a yield, closed whenever the garbage collector
# gets to it.
SEND_RAISES = """
from uvicorn.protocols.http import h11_impl, httptools_impl


def _raise_once_disconnected(cycle):
    send = cycle.send

    async def raising(self, message):
        if self.disconnected:
            raise OSError("the client disconnected")
        await send(self, message)

    cycle.send = raising


_raise_once_disconnected(h11_impl.RequestResponseCycle)
_raise_once_disconnected(httptools_impl.RequestResponseCycle)
"""


def stop_reading(code):
    """A client that sends a call, reads the first bytes of the answer, then
    reads no more (its receive buffer small): the socket."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", 49999))
    body = json.dumps({"code": code}).encode()
    client.sendall(b"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    client.settimeout(60)
    assert client.recv(100).startswith(b"HTTP/1.1 200")
    return client


# A client stops reading a call's answer while its cell still prints, then
# leaves, with the next call waiting: the response is closed while stopped
# at a yield (once the server's buffers toward the client are full and more
# output waits: tried again until the server says so). The cell is
# interrupted before the next call is sent, and that call runs.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"uvicorn": SEND_RAISES}], indirect=True)
async def test_a_response_closed_at_a_yield_ends_its_cell_before_the_next_call(server, tmp_path):
    import httpx

    for attempt in range(5):
        marks = tmp_path / f"marks{attempt}"
        cell = writes(marks, f"import time\nend = time.monotonic() + 20\nwhile time.monotonic() < end:\n"
                             f"    print('x' * 20000)\n    time.sleep(0.005)\nopen({str(marks)!r}, 'a').write('end\\n')")
        client = await asyncio.to_thread(stop_reading, cell)
        await until(marks.exists, "the cell's start")
        async with httpx.AsyncClient(timeout=60) as http:
            waiting = await started(http, code="print('next')")
            await asyncio.sleep(2)  # the server's buffers toward the client fill up, more output waits
            client.close()
            assert await waiting == ("next\n", "", [])
        await asyncio.sleep(1)
        assert marks.read_text() == "start\n"
        if "interrupting kernel (the response was closed)" in server.log.read_text():
            break
    else:
        pytest.fail("the response was never closed at a yield")


# Jupyter's side of windows tests force, set up with files in the state
# directory:
# - deaf: Jupyter's restarter does not look at the kernel, so a death is
#   noticed only once the file is gone;
# - hold.json {"mark", "then", "seconds"}: once the idle of the request that
#   carries `mark` (the call has ended) has gone to the server, Jupyter stalls for `seconds`, reading nothing ("stall"), or closes
#   the server's websocket and holds new ones that long ("close").
# Its websockets take messages of up to 64 MiB.
JUPYTER_WINDOWS = """
import asyncio, json, os, socket, time
from jupyter_client.ioloop.restarter import AsyncIOLoopKernelRestarter
from jupyter_server.services.kernels.connection.channels import ZMQChannelsWebsocketConnection
from jupyter_server.services.kernels.websocket import KernelWebsocketHandler

_state = os.environ['CI_STATE_DIR']
_held = {}
_closed_until = [0.0]
_poll = AsyncIOLoopKernelRestarter.poll
_incoming = ZMQChannelsWebsocketConnection.handle_incoming_message
_reply = ZMQChannelsWebsocketConnection._on_zmq_reply
_get = KernelWebsocketHandler.get


async def _deaf_poll(self):
    if not os.path.exists(os.path.join(_state, 'deaf')):
        await _poll(self)


def _watch_incoming(self, message):
    path = os.path.join(_state, 'hold.json')
    if isinstance(message, str) and os.path.exists(path):
        with open(path) as f:
            rule = json.load(f)
        if rule['mark'] in message:
            os.unlink(path)
            _held[json.loads(message)['header']['msg_id']] = rule
    _incoming(self, message)


def _hold_after_reply(self, stream, msg):
    rule = None
    if isinstance(msg, dict) and msg['msg_type'] == 'status' and msg['content'].get('execution_state') == 'idle':
        rule = _held.pop(msg['parent_header'].get('msg_id'), None)
    if rule is None:
        _reply(self, stream, msg)
    elif rule['then'] == 'stall':
        _reply(self, stream, msg)
        time.sleep(rule['seconds'])
    else:
        # The idle and the close in one segment: the server reads both at once.
        sock = self.websocket_handler.ws_connection.stream.socket
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        _reply(self, stream, msg)
        _closed_until[0] = time.monotonic() + rule['seconds']
        self.websocket_handler.close()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


async def _held_get(self, *args, **kwargs):
    while time.monotonic() < _closed_until[0]:
        await asyncio.sleep(0.05)
    return await _get(self, *args, **kwargs)


AsyncIOLoopKernelRestarter.poll = _deaf_poll
ZMQChannelsWebsocketConnection.handle_incoming_message = _watch_incoming
ZMQChannelsWebsocketConnection._on_zmq_reply = _hold_after_reply
KernelWebsocketHandler.get = _held_get
c.ServerApp.tornado_settings = {'websocket_max_message_size': 64 << 20}
"""
WINDOWS = {"jupyter": JUPYTER_WINDOWS}


# A call with env whose client leaves (its limit passes) while its code is
# on its way, after a call that marks the moment: the websocket found closed
# is being opened again, or the code is being written (Jupyter reads nothing
# meanwhile; the code is larger than the sockets between them hold). Code not
# sent by then is never sent; code that went out is interrupted (before its
# first line, or in its sleep); either way no env is left set, and the
# context keeps one websocket.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [WINDOWS], indirect=True)
@pytest.mark.parametrize("then, padding, window, marked", [
    ("close", "", "Client disconnected before its code was sent", [None]),
    ("stall", f"#{'x' * (16 << 20)}\n", "Client disconnected while its code was sent", [None, "start\n"]),
], ids=["reconnecting", "sending"])
async def test_a_client_that_leaves_while_its_code_is_sent_leaves_nothing_behind(
        server, sandbox, tmp_path, then, padding, window, marked):
    [kernel] = kernel_ids()
    mark, marks = "h0ld-mark-VALUE", tmp_path / "marks"
    (server.state / "hold.json").write_text(json.dumps({"mark": mark, "then": then, "seconds": 6}))
    assert (await sandbox.execute_code(f"# {mark}", timeout=60)).status.value == "success"
    cell = padding + writes(marks, f"import time\ntime.sleep(6)\nopen({str(marks)!r}, 'a').write('end\\n')")
    left = await sandbox.execute_code(cell, timeout=2, env={"HOLD_KEY": "v"})
    assert left.status.value == "timeout", left
    after = await sandbox.execute_code("import os\nprint(os.environ.get('HOLD_KEY'))", timeout=60)
    assert (after.status.value, after.stdout) == ("success", "None\n"), after
    await asyncio.sleep(1)
    assert (marks.read_text() if marks.exists() else None) in marked
    assert connections() == {kernel: 1}
    log = server.log.read_text()
    assert window in log and "restarted" not in log


# A call with a short limit sent just after its kernel died, whose client
# leaves before the death is noticed (Jupyter's restarter held deaf): the
# interrupt reaches the dead kernel, and Jupyter hands the cell to the new
# one. The cell, which obeys interrupts, is interrupted there as soon as
# that kernel answers: the kernel is restarted once (for the death), not
# again, and the next call runs in the kernel that took the cell up. Jupyter
# may drop the request instead (it runs nowhere): tried again.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [WINDOWS], indirect=True)
async def test_a_cell_left_before_its_kernels_death_is_noticed_is_interrupted_in_the_new_kernel(
        server, sandbox, tmp_path):
    for attempt in range(3):
        old = await kernel_pid(sandbox)
        (server.state / "deaf").touch()
        assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
        await until(lambda: not running(old), "the kernel's end")
        await asyncio.sleep(0.3)  # sent at once, the request is more often lost with the kernel
        pids = tmp_path / f"pids{attempt}"
        left = await sandbox.execute_code(appends_pid(pids, f"import time\ntime.sleep(20)\n"
                                                            f"open({str(pids)!r}, 'a').write('end\\n')"), timeout=1)
        assert left.status.value == "timeout", left
        (server.state / "deaf").unlink()
        after = await kernel_pid(sandbox)
        if pids.exists():
            break
    else:
        pytest.fail("Jupyter dropped the request each time")
    assert pids.read_text() == f"{after}\n"
    log = server.log.read_text()
    assert log.count("restarted after the kernel died") == attempt + 1 and "restarted to end" not in log, log
    assert "the kernel restarted after the interrupt was sent" in log


def jupyter(path):
    with urllib.request.urlopen(f"http://127.0.0.1:8888/api/{path}", timeout=10) as response:
        return json.load(response)


async def one_kernel_left(server, sandbox):
    """One kernel and one session in Jupyter's lists, one kernel process, and
    that process runs the context's code."""
    await until(lambda: len(server.kernels()) == 1, "the end of every other kernel process")
    assert server.kernels() == [await kernel_pid(sandbox)]
    assert (len(jupyter("kernels")), len(jupyter("sessions"))) == (1, 1), (jupyter("kernels"), jupyter("sessions"))


def overlapping_restarts(server):
    """What shows restarts of a kernel that overlapped: Jupyter's refusals (it
    starts a second kernel on the first one's ports), the context declared
    dead."""
    jupyter_log = (server.state / "jupyter.log").read_text()
    return [line for line in (jupyter_log + server.log.read_text()).splitlines()
            if "Exception restarting kernel" in line or "Address already in use" in line or "is dead" in line]


ENDED_ON_REQUEST = ("ContextRestarting: Context was restarted at a client's request before this code finished; the "
                    "earlier state is gone")


# Restarts a client asks for at the same moment (two clients of one sandbox, a
# client that retries), on an idle context and on one running a cell: each is
# answered as done once a kernel with none of the earlier state answers, the
# running cell ends with the request as its cause, and the next call runs,
# told of no death; one kernel is left, and the context is not replaced.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("at_once", [2, 3])
@pytest.mark.parametrize("busy", [False, True], ids=["idle", "running"])
async def test_restarts_asked_at_once_leave_one_fresh_kernel(server, sandbox, tmp_path, at_once, busy):
    import httpx
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    assert (await sandbox.execute_code("x_state = 1", timeout=60)).status.value == "success"
    async with httpx.AsyncClient(timeout=60) as client:
        if busy:
            marks = tmp_path / "marks"
            running = await started(client, code=writes(marks, "import time\ntime.sleep(30)"))
            await until(marks.exists, "the running cell's start")
        await asyncio.gather(*(sdk.restart_code_context("default") for _ in range(at_once)))
        if busy:
            assert await running == ("", "", [ENDED_ON_REQUEST])
    after = await sandbox.execute_code("print('x_state' in globals())", timeout=60)
    assert (after.status.value, after.stdout, after.stderr) == ("success", "False\n", ""), after
    await one_kernel_left(server, sandbox)
    assert not overlapping_restarts(server)


IGNORES_SIGINT = "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\ntime.sleep(60)"


# A client's restart of a context whose kernel the server is about to
# restart, is restarting or has just restarted (a call gave up on a cell that
# ignores SIGINT: 3 s of grace, then the server's restart), or whose kernel
# has just died (before Jupyter notices, or as its restart is announced):
# answered as done, the next call runs, told of no death, and one kernel is
# left.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("before, delays", [
    ("ignored", (2.5, 3.5, 4.5, 5.5, 6.5)),
    ("died", (0, 0.5, 1, "announced")),
])
async def test_a_clients_restart_meets_the_servers_own_or_a_death(server, sandbox, before, delays):
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    for delay in delays:
        if before == "ignored":
            assert (await sandbox.execute_code(IGNORES_SIGINT, timeout=1)).status.value == "timeout"
        else:
            old = await kernel_pid(sandbox)
            restarts = server.log.read_text().count("restarted after the kernel died")
            assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
            await until(lambda: not running(old), "the kernel's end")
            if delay == "announced":
                await until(lambda: server.log.read_text().count("restarted after the kernel died") > restarts,
                            "the restart")
                delay = 0
        await asyncio.sleep(delay)
        await sdk.restart_code_context("default")
        after = await sandbox.execute_code("print('after')", timeout=60)
        assert (after.status.value, after.stdout, after.stderr) == ("success", "after\n", ""), (delay, after)
        await one_kernel_left(server, sandbox)
    assert not overlapping_restarts(server)


# A kernel asked to exit (exit(), quit(), ask_exit()) ends after its reply:
# the call sent right after it, or a moment later, waits for the new kernel
# and runs there once, with its own output, told that the earlier state is
# gone.
@pytest.mark.timeout(300)
async def test_the_call_after_a_kernel_is_asked_to_exit_runs_once_in_the_new_kernel(server, sandbox, tmp_path):
    rounds = [("exit()", 0), ("exit()", 0.01), ("exit()", 0.05), ("exit()", 0.3),
              ("quit()", 0), ("get_ipython().ask_exit()", 0)]
    for n, (how, delay) in enumerate(rounds):
        old = await kernel_pid(sandbox)
        assert (await sandbox.execute_code(f"x_state = 1\n{how}", timeout=60)).status.value == "success"
        await asyncio.sleep(delay)
        pids = tmp_path / f"pids{n}"
        ran = await sandbox.execute_code(appends_pid(pids, "print('x_state' in globals())"), timeout=60)
        assert (ran.status.value, ran.stdout) == ("success", "False\n"), (how, delay, ran)
        assert ran.stderr.startswith("ContextRestarting: Context was restarted after the kernel was asked to exit"), ran
        assert ran.stderr.endswith("this code ran in the new kernel, the earlier state is gone\n"), ran
        [pid] = map(int, pids.read_text().split())
        assert pid != old and server.kernels() == [pid], (how, delay, pid, old)
        await one_kernel_left(server, sandbox)


# The next kernel that starts takes 6 s once the file "slow" is in the state
# directory (it removes the file).
SLOW_START = ("import os, time\ntry:\n    os.unlink(os.path.join(STATE, 'slow'))\nexcept OSError:\n    pass\n"
              "else:\n    time.sleep(6)\n")


# A call waits behind a cell whose kernel Jupyter gives up on, and its client
# leaves while the context that replaces the dead one is being made: the
# making goes on, and the next call runs in that context; no other kernel is
# left and no half-made context is listed.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{**GIVEN_UP, "startup": SLOW_START}], indirect=True)
async def test_a_client_that_leaves_while_a_successor_is_made_leaves_no_kernel_behind(server, sandbox):
    import httpx

    (server.state / "slow").touch()
    async with httpx.AsyncClient(timeout=60) as client:
        dying = await started(client, code="import os, time\ntime.sleep(0.5)\nos._exit(1)")
        left = await sandbox.execute_code("print('left')", timeout=5)
        assert left.status.value == "timeout", left
        assert (await dying)[2] and (await dying)[2][-1].startswith("ContextDead"), await dying
        ran = await sandbox.execute_code("print('ran')", timeout=60)
        assert (ran.status.value, ran.stdout, ran.stderr) == ("success", "ran\n", REPLACED), ran
        await one_kernel_left(server, sandbox)
        assert len((await client.get(f"{API}/contexts")).json()) == 1


# A restarted kernel that answers but whose IOPub never reaches the server
# (the statuses of the probes sent to it are lost for good): the wait for it
# ends, the context is replaced, and the call waiting runs in the new one,
# told so; the lost kernel's process is ended.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"READY_TIMEOUT": 3, "startup": LOSE_MESSAGES}], indirect=True)
async def test_a_restarted_kernel_never_heard_is_replaced(server, sandbox):
    old = await kernel_pid(sandbox)
    server.lose(seconds=1000, types=["status"], parents=["kernel_info_request"])
    assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
    await until(lambda: "restarted after the kernel died" in server.log.read_text(), "the restart")
    ran = await sandbox.execute_code("print('ran')", timeout=30)
    assert (ran.status.value, ran.stdout, ran.stderr) == ("success", "ran\n", (
        "ContextRestarting: Context was replaced after its restarted kernel's output did not reach the server: "
        "this code ran in a new context, the earlier state is gone\n")), ran
    await one_kernel_left(server, sandbox)


# A context removed whose kernel forked a process of its own in a new session
# (which Jupyter's shutdown of the kernel does not reach): once the removal is
# answered, no process started with that kernel's connection file is left.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"END_TIMEOUT": 1}], indirect=True)
async def test_no_process_of_a_removed_kernel_outlives_it(server):
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    before = set(server.kernels())
    context = await sdk.create_code_context()
    fork = "import os, time\nif os.fork() == 0:\n    os.setsid()\n    time.sleep(600)\n    os._exit(0)"
    assert (await sdk.run_code(fork, context=context)).error is None
    assert len(set(server.kernels()) - before) == 2
    await sdk.remove_code_context(context)
    assert set(server.kernels()) == before


# A kernel hung just after a call with env: a thread the call's cell leaves
# runs a computation in C, which never lets go of the interpreter, from
# 0.01 s after the cell's end ("after-reply": the reply mostly gets out
# first) or from the next request the kernel takes up ("next-request": the
# server's own, after the cell), so a request of the server's gets no
# answer. A client's restart is answered as done within the SDK's limit
# whatever step is under way, and the next call runs, in one fresh kernel.
HANG_AFTER_REPLY = ("import threading, time\n"
                    "threading.Thread(target=lambda: (time.sleep(0.01), sum(range(10 ** 12)))).start()")
HANG_AT_NEXT_REQUEST = ("def hang(*args):\n    get_ipython().events.unregister('pre_execute', hang)\n"
                        "    import threading\n    threading.Thread(target=lambda: sum(range(10 ** 12))).start()\n"
                        "get_ipython().events.register('pre_execute', hang)")


@pytest.mark.timeout(300)
@pytest.mark.parametrize("hang", [HANG_AFTER_REPLY, HANG_AT_NEXT_REQUEST], ids=["after-reply", "next-request"])
async def test_a_clients_restart_mends_a_kernel_hung_after_a_call_with_env(server, sandbox, hang):
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    assert (await sandbox.execute_code("x_state = 1", timeout=60)).status.value == "success"
    await sandbox.execute_code(hang, timeout=5, env={"HUNG_KEY": "v"})
    await sdk.restart_code_context("default")
    after = await sandbox.execute_code("import os\nprint('x_state' in globals(), os.environ.get('HUNG_KEY'))",
                                       timeout=60)
    assert (after.status.value, after.stdout) == ("success", "False None\n"), after
    await one_kernel_left(server, sandbox)


# Kernels that cannot start for a while (as under memory pressure; here each
# new kernel exits at start-up while the file "cannot-start" is in the state
# directory), from the default context's kernel's death on, over three calls
# (about 30 s: Jupyter gives up on the kernel, a new context cannot be made):
# the calls fail; once kernels can start, the default context runs again,
# with one kernel.
CANNOT_START = "import os\nif os.path.exists(os.path.join(STATE, 'cannot-start')):\n    os._exit(1)\n"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"startup": CANNOT_START}], indirect=True)
async def test_the_default_context_runs_again_once_kernels_can_start(server, sandbox):
    old = await kernel_pid(sandbox)
    (server.state / "cannot-start").touch()
    assert (await sandbox.execute_code(DIE_SOON, timeout=60)).status.value == "success"
    await until(lambda: not running(old), "the kernel's end")
    meanwhile = [await sandbox.execute_code("print('ran')", timeout=60) for _ in range(3)]
    assert [result.status.value for result in meanwhile] == ["error"] * 3, meanwhile
    (server.state / "cannot-start").unlink()
    ran = await sandbox.execute_code("print('ran')", timeout=60)
    assert (ran.status.value, ran.stdout) == ("success", "ran\n"), (ran, [result.error for result in meanwhile])
    await one_kernel_left(server, sandbox)


# A context removed while a client's restart of it is under way and a call
# waits on it (its cell a long sleep: it may be sent to the new kernel
# before the removal): the removal is answered as done, the call is
# answered at once (its code not run, or ended), and nothing of the context
# is left: Jupyter lists only the default context's kernel and session, and
# no process of the removed kernel runs.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("delay", [0.3, 0.9, 1.6, 2.2])
async def test_a_removal_during_a_clients_restart_ends_everything_of_the_context(server, tmp_path, delay):
    import httpx

    loop = asyncio.get_running_loop()
    kernels, sessions, processes = jupyter("kernels"), jupyter("sessions"), set(server.kernels())
    marks = tmp_path / "marks"
    async with httpx.AsyncClient(timeout=60) as client:
        context = (await client.post(f"{API}/contexts", json={})).json()["id"]
        asked = loop.time()
        restart = asyncio.create_task(client.post(f"{API}/contexts/{context}/restart"))
        await asyncio.sleep(0.05)  # the restart reaches the server first
        waiting = await started(client, code=writes(marks, "import time\ntime.sleep(30)"), context_id=context)
        await asyncio.sleep(asked + delay - loop.time())
        removal = await client.delete(f"{API}/contexts/{context}")
        assert removal.is_success, (removal.status_code, removal.text)
        _, _, errors = await asyncio.wait_for(waiting, 15)
        assert errors[-1].startswith("UnexpectedEndOfExecution") or (
            errors[-1].startswith("ContextRemoved") and not marks.exists()), (errors, marks.exists())
        await asyncio.wait_for(restart, 60)
    assert (jupyter("kernels"), jupyter("sessions")) == (kernels, sessions)
    assert set(server.kernels()) == processes


# A context removed whose kernel forked children that ignore SIGTERM (each
# in a session of its own, which Jupyter's shutdown of the kernel does not
# reach): its processes are waited for together, against one deadline, then
# killed; the removal is answered within 15 s, and none of them is left.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"END_TIMEOUT": 5}], indirect=True)
@pytest.mark.parametrize("children", [1, 3, 6])
async def test_a_removal_ends_every_process_of_the_kernel_at_once(server, children):
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    before = set(server.kernels())
    context = await sdk.create_code_context()
    fork = (f"import os, signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nfor _ in range({children}):\n"
            "    if os.fork() == 0:\n        os.setsid()\n        time.sleep(600)\n        os._exit(0)\n"
            "signal.signal(signal.SIGTERM, signal.SIG_DFL)")
    try:
        assert (await sdk.run_code(fork, context=context)).error is None
        assert len(set(server.kernels()) - before) == children + 1
        await asyncio.wait_for(sdk.remove_code_context(context), 15)
        assert set(server.kernels()) == before
    finally:
        for pid in set(server.kernels()) - before:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


# The requests the kernel takes up, counted by an IPython start-up file: a
# line "request" for each, "cell" for each client's cell. A call with env
# costs no request of the server's own (its env travels with its cell), nor
# does one without. The time of a call with two env vars against one
# without, made 0.5 s apart as a model's loop makes them, is printed.
COUNT_REQUESTS = """
def _counter(line):
    import os

    def count(*args):
        with open(os.path.join(STATE, 'requests'), 'a') as f:
            f.write(line)
    return count


get_ipython().events.register('pre_execute', _counter('request\\n'))
get_ipython().events.register('pre_run_cell', _counter('cell\\n'))
del _counter
"""


@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"startup": COUNT_REQUESTS}], indirect=True)
async def test_a_call_with_env_costs_no_request_of_the_servers_own(server, sandbox):
    requests = server.state / "requests"
    assert (await sandbox.execute_code("x = 1", timeout=60)).status.value == "success"  # the sandbox's env
    first = len(requests.read_text().split())
    times = {"env": [], "plain": []}
    for n in range(7):
        for kind in ("env", "plain") if n % 2 else ("plain", "env"):
            await asyncio.sleep(0.5)
            start = time.perf_counter()
            ran = await sandbox.execute_code("x = 1", timeout=60, env={"A_KEY": "a", "B_KEY": "b"} if kind == "env"
                                             else None)
            times[kind].append(time.perf_counter() - start)
            assert (ran.status.value, ran.stderr) == ("success", ""), ran
    assert (await sandbox.execute_code("x = 1", timeout=60)).status.value == "success"  # after every put back
    env, plain = (sorted(times[kind]) for kind in ("env", "plain"))
    print(f"a call with env: {env[0] / plain[0]:.2f}x a call without (median {env[3] / plain[3]:.2f}x), "
          f"{plain[0] * 1000:.0f} ms without")
    counted = requests.read_text().split()[first:]
    own = counted.count("request") - counted.count("cell")
    assert counted.count("cell") == 15 and own == 0, counted


# ---------------------------------------------------------------------------
# A call's env against the sandbox's, and a kernel busy in C.
# ---------------------------------------------------------------------------

READ_SANDBOX_VAR = "import os\nprint(os.environ.get('E2B_TEST_VARIABLE'))"


# A call's env that overrides a sandbox env var (E2B_TEST_VARIABLE, "true"
# under E2B_LOCAL) holds inside that call only: the calls after it see the
# sandbox's value again. The call is the first of the first kernel (the
# sandbox made none before it), a later one, or the first after exit().
@pytest.mark.timeout(300)
@pytest.mark.parametrize("before", [[], ["x = 1"], ["exit()"]], ids=["first-call", "later-call", "after-exit"])
async def test_a_call_overriding_a_sandbox_env_var_leaves_the_sandbox_value(server, sandbox, before):
    for code in before:
        assert (await sandbox.execute_code(code, timeout=60)).status.value == "success"
    inside = await sandbox.execute_code(READ_SANDBOX_VAR, timeout=60, env={"E2B_TEST_VARIABLE": "over"})
    assert (inside.status.value, inside.stdout) == ("success", "over\n"), inside
    for _ in range(2):
        after = await sandbox.execute_code(READ_SANDBOX_VAR, timeout=60)
        assert (after.status.value, after.stdout, after.stderr) == ("success", "true\n", ""), after


def busy_in_c_when_a_request_arrives(mark):
    """A cell that sets x_state and, when the next request (the server's own
    or a client's) reaches the kernel, writes `mark` and starts a thread that
    holds the interpreter in C for 20 s before the kernel takes the request
    up: nothing of the kernel's is heard meanwhile. (A thread the cell starts
    itself takes the interpreter before the cell's reply goes out: its own
    call then waits the 20 s, and no later request meets the busy kernel.)"""
    return ("x_state = 1\n"
            "import ctypes, functools, threading\n"
            "def busy(msg, kernel=get_ipython().kernel):\n"
            "    dispatch = functools.partial(kernel.schedule_dispatch, kernel.dispatch_shell)\n"
            "    kernel.shell_stream.on_recv(dispatch, copy=False)\n"
            f"    open({str(mark)!r}, 'w').close()\n"
            "    threading.Thread(target=lambda: ctypes.PyDLL(None).sleep(20)).start()\n"
            "    dispatch(msg)\n"
            "get_ipython().kernel.shell_stream.on_recv(busy, copy=False)")


# A kernel busy in C for 20 s from the first request after a call (an
# interrupt does nothing meanwhile) met by a call with env, by a plain call
# after the busy cell's call had env, or by a plain call: the call waits and
# runs in that kernel, with the state kept and its own env.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("cell_env, call_env, seen", [
    (None, {"BUSY_KEY": "v"}, "1 v\n"),
    ({"BUSY_KEY": "v"}, None, "1 None\n"),
    (None, None, "1 None\n"),
], ids=["call-with-env", "plain-call-after-env", "plain-call"])
async def test_a_call_meeting_a_kernel_busy_in_c_waits_and_keeps_the_state(
        server, sandbox, tmp_path, cell_env, call_env, seen):
    mark = tmp_path / "busy"
    cell = await sandbox.execute_code(busy_in_c_when_a_request_arrives(mark), timeout=60, env=cell_env)
    assert cell.status.value == "success", cell
    start = time.monotonic()
    ran = await sandbox.execute_code("import os\nprint(x_state, os.environ.get('BUSY_KEY'))", timeout=60,
                                     env=call_env)
    waited = time.monotonic() - start
    assert (ran.status.value, ran.stdout) == ("success", seen) and "ContextRestarting" not in ran.stderr, (waited, ran)
    assert mark.exists() and waited > 10, waited  # it met the busy kernel


# A client's restart while the kernel is busy in C (from the first request
# after a call with env; the next call waits): answered within seconds, not
# once the 20 s are over; the waiting call ends without the earlier state,
# and the next call runs in a fresh kernel, the only one left.
@pytest.mark.timeout(300)
async def test_a_clients_restart_of_a_kernel_busy_in_c_is_answered_within_seconds(server, sandbox, tmp_path):
    from e2b_code_interpreter import AsyncSandbox

    sdk = await AsyncSandbox.create(debug=True)
    mark = tmp_path / "busy"
    cell = await sandbox.execute_code(busy_in_c_when_a_request_arrives(mark), timeout=60, env={"BUSY_KEY": "v"})
    assert cell.status.value == "success", cell
    waiting = asyncio.create_task(sandbox.execute_code("print('x_state' in globals())", timeout=60))
    await until(mark.exists, "the busy kernel")
    start = time.monotonic()
    await asyncio.wait_for(sdk.restart_code_context("default"), 60)
    took = time.monotonic() - start
    waited = await asyncio.wait_for(waiting, 60)
    after = await sandbox.execute_code("print('x_state' in globals())", timeout=60)
    assert took < 8, (took, waited, after)
    assert waited.status.value in ("success", "error") and waited.stdout in ("", "False\n"), waited
    assert (after.status.value, after.stdout, after.stderr) == ("success", "False\n", ""), after
    await one_kernel_left(server, sandbox)


# Jupyter slow to make the default context's session (as on a machine under
# load; here its first session takes 7 s, past httpx's default 5 s read
# limit): the server waits for it within its start-up deadline and serves,
# with one kernel.
SLOW_SESSION = """
import asyncio
from jupyter_server.services.sessions.sessionmanager import SessionManager

_create_session = SessionManager.create_session
_delays = [7]


async def _slow_create_session(self, *args, **kwargs):
    if _delays:
        await asyncio.sleep(_delays.pop())
    return await _create_session(self, *args, **kwargs)


SessionManager.create_session = _slow_create_session
"""


@pytest.mark.timeout(300)
@pytest.mark.parametrize("server", [{"jupyter": SLOW_SESSION}], indirect=True)
async def test_the_server_waits_for_a_slow_jupyter_at_start_up(server, sandbox):
    ran = await sandbox.execute_code("print('ran')", timeout=60)
    assert (ran.status.value, ran.stdout) == ("success", "ran\n"), ran
    await one_kernel_left(server, sandbox)
