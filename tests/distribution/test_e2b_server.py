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
import hashlib
import os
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


@pytest.fixture
def server(tmp_path):
    """start-up.sh serving the patched server; yields the state directory
    (jupyter.log) and the file that holds the script's output (the server's log)."""
    if port_taken(8888) or port_taken(49999):
        pytest.skip("port 8888 or 49999 is taken")
    root = tmp_path / "src"
    shutil.copytree(Path(SOURCE) / "template" / "server", root / "template" / "server",
                    ignore=shutil.ignore_patterns(".venv", "__pycache__"))
    subprocess.run(["git", "apply", str(IMAGE_DIR / "e2b-server.patch")], cwd=root, check=True, timeout=60)
    server_dir = root / "template" / "server"
    bin_dir = tmp_path / "bin"
    for path, target in ((server_dir / ".venv" / "bin" / "uvicorn", f"{shlex.quote(SERVER_PYTHON)} -m uvicorn"),
                         (bin_dir / "python3", shlex.quote(JUPYTER_PYTHON))):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f'#!/bin/sh\nexec {target} "$@"\n')
        path.chmod(0o755)
    state, home = tmp_path / "state", tmp_path / "home"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("JUPYTER", "IPYTHON", "JPY_", "E2B"))}
    env.update(PATH=f"{bin_dir}{os.pathsep}{env['PATH']}", HOME=str(home), E2B_LOCAL="1",
               JUPYTER_CONFIG_DIR=str(tmp_path / "jupyter" / "config"),
               JUPYTER_DATA_DIR=str(tmp_path / "jupyter" / "data"),
               JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter" / "runtime"),
               CI_STATE_DIR=str(state), CI_SERVER_DIR=str(server_dir), CI_HOME=str(home), CI_WAIT_SECONDS="300",
               CI_IPYTHON_DIR=str(image_ipython_dir(tmp_path / "root")))
    log = tmp_path / "server.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen(["bash", str(START_UP)], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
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
        yield state, log
    finally:
        proc.send_signal(signal.SIGTERM)  # the script stops Jupyter and the server
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=60)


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
    state, log = server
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


# A request sent to a kernel that has just died (a timer in the previous cell
# ends the process) runs once, in the new kernel: the call gets its answer,
# not a "restarted" error that would make a retry run it twice. Jupyter runs
# it in the new kernel, whose first IOPub messages may be lost (the line on
# stderr then says what of the output may be missing), or drops it during
# the restart (seen under load: the server sends it again). The call is told
# on stderr unless Jupyter announced the restart before the request reached
# the server (its restarter looks every 3 s; the request goes out as soon as
# the old kernel is gone): then it simply runs in the new kernel. With env
# vars, the request that meets the dead kernel is the one that sets them:
# they are set again in the new kernel, and the code runs there with them.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("env", [None, {"MARK": "it's \\ marked"}])
async def test_a_request_the_dead_kernel_never_took_up_gets_the_new_kernels_answer(server, sandbox, tmp_path, env):
    armed = await sandbox.execute_code(
        "import os, threading\nthreading.Timer(0.3, lambda: os._exit(1)).start()\nprint(os.getpid())", timeout=60)
    assert armed.status.value == "success"
    old = int(armed.stdout)
    for _ in range(3000):
        if not running(old):
            break
        await asyncio.sleep(0.01)
    else:
        pytest.fail("the kernel did not end")
    pids = tmp_path / "pids"
    # It prints a moment after it starts, after the lines that may be lost.
    ran = await sandbox.execute_code(
        f"import os, time\nopen({str(pids)!r}, 'a').write(f'{{os.getpid()}}\\n')\n"
        "time.sleep(0.5)\nprint(os.environ.get('MARK'))", timeout=60, env=env)
    runs = pids.read_text().split() if pids.exists() else []
    assert (ran.status.value, len(runs)) == ("success", 1) and runs[0] != str(old), (ran, runs)
    printed = f"{(env or {}).get('MARK')}\n"
    if env:
        told = {("ContextRestarting: Context was restarted after the kernel died while this execution waited: "
                 "this code ran in the new kernel, the earlier state is gone\n"): printed}
    else:
        told = {RESTARTED_BEFORE_START: printed,
                RESTARTED_BEFORE_START.replace("\n", " (the start of its output may be missing)\n"): printed,
                RESTARTED_BEFORE_START.replace("\n", "; its output did not reach the server\n"): ""}
    assert ran.stderr in (*told, ""), ran.stderr
    assert ran.stdout == told.get(ran.stderr, printed), ran
