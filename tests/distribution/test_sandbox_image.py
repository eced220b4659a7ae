"""The default sandbox image's sources in docker/qxsandbox-base: what the back
ends that start from it expect is there, the Dockerfile passes the linter, and
the E2B start-up script runs: against fake Jupyter and curl commands for its
paths and failures, and against a real Jupyter server with a real kernel, with
a stand-in for E2B's server (Docker does not run here)."""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
IMAGE_DIR = ROOT / "docker" / "qxsandbox-base"
DOCKERFILE = IMAGE_DIR / "Dockerfile"
START_UP = IMAGE_DIR / "start-up.sh"


def dockerfile_instructions():
    """(instruction, arguments) pairs, continuation lines joined, comments dropped."""
    text = re.sub(r"\\\n", " ", DOCKERFILE.read_text())
    out = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            word, _, rest = line.partition(" ")
            out.append((word.upper(), rest.strip()))
    return out


def test_the_image_holds_what_each_back_end_starts():
    from velk_tools.code_interpreter.code_sandbox import constants
    from velk_tools.code_interpreter.code_template import e2b_template_builder as e2b

    steps = dockerfile_instructions()
    # The make target builds the image every default names.
    makefile = (ROOT / "Makefile").read_text()
    assert re.search(r"^IMAGE \?= (\S+)$", makefile, re.M).group(1) == constants.DEFAULT_SANDBOX_IMAGE
    assert constants.OpenSandboxConfig.DEFAULT_IMAGE == constants.DEFAULT_SANDBOX_IMAGE
    # OpenSandbox: the default entrypoint is the code-interpreter script of the
    # OpenSandbox code-interpreter image this one extends (the version the
    # back end's execd message recommends), kept as the image's entrypoint.
    base = next(a for i, a in steps if i == "ARG" and a.startswith("OPENSANDBOX_CI_IMAGE="))
    base_ref = base.split("=", 1)[1]
    assert base_ref in constants.OpenSandboxErrorMessage.EXECD_NOT_REACHABLE
    assert ("FROM", "${OPENSANDBOX_CI_IMAGE}") in steps
    entry = [json.loads(a) for i, a in steps if i == "ENTRYPOINT"]
    assert entry == [constants.OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT[1:]]
    # Lite and package installs: python3 with IPython, and pip, on PATH.
    run = " ".join(a for i, a in steps if i == "RUN")
    assert "/usr/local/bin/python3" in run and "import IPython" in run and "/usr/local/bin/pip" in run
    # E2B: the default start command runs the script this tree ships, with
    # sudo, and the script serves the port the readiness check waits for.
    sudo, script = e2b._DEFAULT_CI_START_CMD.split()
    assert sudo == "sudo" and "sudo" in run
    copies = [a.split() for i, a in steps if i == "COPY"]
    assert ["--chmod=755", "start-up.sh", script] in copies
    assert f"CI_PORT:-{e2b._DEFAULT_CI_PORT}" in START_UP.read_text()


def hadolint():
    found = shutil.which("hadolint") or shutil.which("hadolint", path=str(Path(sys.executable).parent))
    if not found:
        pytest.skip("hadolint is in the test dependencies (make deps)")
    return found


def test_dockerfile_passes_the_linter():
    proc = subprocess.run([hadolint(), "--no-color", str(DOCKERFILE)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# Fake commands for start-up.sh: `python3 -m jupyter_server` records its
# arguments and waits; curl answers the status and session calls from files
# the test writes; the server's uvicorn records its arguments and directory.
FAKE_PYTHON = """\
#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = jupyter_server ]; then
    shift 2; printf '%s\\n' "$@" > "$FAKE/jupyter.args"; exec sleep 60
fi
exec {python} "$@"
"""
FAKE_CURL = """\
#!/bin/sh
printf '%s\\n' "$*" >> "$FAKE/curl.calls"
case "$*" in
    *api/status*) n=$(cat "$FAKE/status.polls" 2>/dev/null || echo 0); echo $((n + 1)) > "$FAKE/status.polls"
                  if [ "$n" -ge "$(cat "$FAKE/status.after")" ]; then printf 200; else printf 000; fi ;;
    *api/sessions*) cat "$FAKE/session.json" ;;
esac
"""
FAKE_UVICORN = """\
#!/bin/sh
printf '%s\\n' "$@" > "$FAKE/uvicorn.args"; pwd > "$FAKE/uvicorn.cwd"
"""


@pytest.fixture
def start_up(tmp_path):
    fake = tmp_path / "fake"
    (fake / "bin").mkdir(parents=True)
    server = tmp_path / "server"
    (server / ".venv" / "bin").mkdir(parents=True)
    state = tmp_path / "state"
    state.mkdir()
    for path, text in ((fake / "bin" / "python3", FAKE_PYTHON.format(python=shlex.quote(sys.executable))),
                       (fake / "bin" / "curl", FAKE_CURL), (server / ".venv" / "bin" / "uvicorn", FAKE_UVICORN)):
        path.write_text(text)
        path.chmod(0o755)

    def run(session, status_after=3, wait_seconds=20):
        (fake / "session.json").write_text(session)
        (fake / "status.after").write_text(str(status_after))
        env = {"PATH": f"{fake / 'bin'}{os.pathsep}{os.environ['PATH']}", "FAKE": str(fake),
               "CI_STATE_DIR": str(state), "CI_SERVER_DIR": str(server), "CI_WAIT_SECONDS": str(wait_seconds)}
        proc = subprocess.run(["bash", str(START_UP)], env=env, capture_output=True, text=True, timeout=60)
        return proc, fake, state, server

    return run


def test_start_up_starts_jupyter_then_the_interpreter_on_port_49999(start_up):
    session = json.dumps({"id": "s1", "kernel": {"id": "k-123", "name": "python3", "execution_state": "starting"}})
    proc, fake, state, server = start_up(session)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    jupyter = (fake / "jupyter.args").read_text().split()
    assert {"--ip=127.0.0.1", "--port=8888", "--IdentityProvider.token=", "--allow-root"} <= set(jupyter)
    calls = (fake / "curl.calls").read_text().splitlines()
    assert sum("api/status" in c for c in calls) == 4  # polled until it answered
    post = next(c for c in calls if "api/sessions" in c)
    assert "-X POST http://127.0.0.1:8888/api/sessions" in post and '"kernel": {"name": "python3"}' in post
    assert (state / "kernel_id").read_text() == "k-123\n"
    assert json.loads((state / ".session_info").read_text())["kernel"]["id"] == "k-123"
    args = (fake / "uvicorn.args").read_text().split()
    assert args[0] == "main:app" and args[args.index("--port") + 1] == "49999"
    assert args[args.index("--host") + 1] == "0.0.0.0"
    assert Path((fake / "uvicorn.cwd").read_text().strip()) == server


@pytest.mark.parametrize("session, status_after, wait, message", [
    ('{"message": "No such kernel"}', 0, 20, "Could not start the default kernel"),
    ("not json", 0, 20, "Could not start the default kernel"),
    ("{}", 10**6, 1, "did not answer within 1 s"),
])
def test_start_up_fails_without_a_kernel_and_starts_no_server(start_up, session, status_after, wait, message):
    proc, fake, state, _ = start_up(session, status_after=status_after, wait_seconds=wait)
    assert proc.returncode != 0 and message in proc.stderr, proc.stderr
    assert not (fake / "uvicorn.args").exists() and not (state / "kernel_id").exists()


# The script against a real Jupyter server (jupyter_server with ipykernel, on
# 127.0.0.1 as in the sandbox) and a stand-in for E2B's server that records
# how it was started and then serves until it is stopped, as uvicorn does.
SERVER_STAND_IN = """\
#!/bin/sh
printf '%s\\n' "$@" > "$RECORD/server.args.tmp"; pwd >> "$RECORD/server.args.tmp"; echo $$ >> "$RECORD/server.args.tmp"
mv "$RECORD/server.args.tmp" "$RECORD/server.args"
exec sleep 600
"""
REAL_PYTHON = """\
#!/bin/sh
exec {python} "$@"
"""


def free_loopback_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=180.0, proc=None, log=None):
    """Polls until `predicate()` is true; fails after `timeout` s, or at once when `proc` has exited."""
    import time

    deadline = time.monotonic() + timeout
    while not predicate():
        if proc is not None and proc.poll() is not None:
            pytest.fail(f"start-up.sh exited ({proc.returncode}) before {what}:\n{proc.stderr.read()}\n"
                        + (log.read_text() if log and log.exists() else ""))
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {timeout} s")
        time.sleep(0.05)


def get_json(url):
    import urllib.error
    import urllib.request

    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, None


def run_in_kernel(connection_file, code):
    """What `code` prints when run in the kernel of `connection_file`, as a Jupyter client runs it."""
    from jupyter_client import BlockingKernelClient

    client = BlockingKernelClient(connection_file=str(connection_file))
    client.load_connection_file()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=180)
        out = []
        reply = client.execute_interactive(code, timeout=180, output_hook=lambda msg: out.append(
            msg["content"]["text"] if msg["msg_type"] == "stream" else ""))
        assert reply["content"]["status"] == "ok", reply["content"]
        return "".join(out)
    finally:
        client.stop_channels()


@pytest.mark.timeout(600)
def test_start_up_starts_a_kernel_on_a_real_jupyter_server_then_the_interpreter(tmp_path):
    pytest.importorskip("jupyter_server", reason="jupyter-server is in the test dependencies (make deps)")
    pytest.importorskip("ipykernel", reason="ipykernel is in the test dependencies (make deps)")
    psutil = pytest.importorskip("psutil")
    bin_dir, server, state, home, record = (tmp_path / d for d in ("bin", "server", "state", "home", "record"))
    for d in (bin_dir, server / ".venv" / "bin", state, home, record):
        d.mkdir(parents=True)
    for path, text in ((bin_dir / "python3", REAL_PYTHON.format(python=shlex.quote(sys.executable))),
                       (server / ".venv" / "bin" / "uvicorn", SERVER_STAND_IN)):
        path.write_text(text)
        path.chmod(0o755)
    jupyter_port = free_loopback_port()
    jupyter = f"http://127.0.0.1:{jupyter_port}"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("JUPYTER", "IPYTHON", "JPY_"))}
    env.update(PATH=f"{bin_dir}{os.pathsep}{env['PATH']}", RECORD=str(record), HOME=str(home),
               JUPYTER_CONFIG_DIR=str(tmp_path / "jupyter" / "config"), JUPYTER_DATA_DIR=str(tmp_path / "jupyter" / "data"),
               JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter" / "runtime"), IPYTHONDIR=str(tmp_path / "ipython"),
               CI_JUPYTER_PORT=str(jupyter_port), CI_STATE_DIR=str(state), CI_SERVER_DIR=str(server),
               CI_HOME=str(home), CI_WAIT_SECONDS="300")
    proc = subprocess.Popen(["bash", str(START_UP)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    script = psutil.Process(proc.pid)
    started = {}  # every process of the script's tree seen, by pid

    def seen():
        try:
            for p in script.children(recursive=True):
                started.setdefault(p.pid, p)
        except psutil.NoSuchProcess:
            pass

    try:
        args = record / "server.args"
        wait_for(args.exists, "start of the interpreter server", proc=proc, log=state / "jupyter.log")
        *server_args, cwd, server_pid = args.read_text().splitlines()
        assert server_args[0] == "main:app" and server_args[server_args.index("--port") + 1] == "49999"
        assert server_args[server_args.index("--host") + 1] == "0.0.0.0" and Path(cwd) == server
        # The kernel the script wrote down runs in the Jupyter server, bound to the loopback only.
        kernel_id = (state / "kernel_id").read_text().strip()
        assert json.loads((state / ".session_info").read_text())["kernel"]["id"] == kernel_id
        status, model = get_json(f"{jupyter}/api/kernels/{kernel_id}")
        assert status == 200 and model["name"] == "python3", (status, model)
        assert run_in_kernel(tmp_path / "jupyter" / "runtime" / f"kernel-{kernel_id}.json", "print(6 * 7)") == "42\n"
        seen()
        jupyter_proc = next(p for p in started.values() if p.ppid() == proc.pid and p.pid != int(server_pid))
        listening = {c.laddr for c in jupyter_proc.net_connections("inet") if c.status == psutil.CONN_LISTEN}
        assert listening and {a.ip for a in listening} == {"127.0.0.1"}, listening
        assert any(p.ppid() == jupyter_proc.pid for p in started.values()), "no kernel process"
        # Stopping the server ends the script, which stops Jupyter, which stops its kernel.
        os.kill(int(server_pid), 15)
        proc.wait(timeout=120)
        gone, alive = psutil.wait_procs(list(started.values()), timeout=120)
        assert not alive, alive
    finally:
        seen()
        for p in [script, *started.values()]:
            try:
                p.kill()
            except psutil.NoSuchProcess:
                pass
        psutil.wait_procs([script, *started.values()], timeout=60)
        proc.wait(timeout=60)
        proc.stderr.close()

