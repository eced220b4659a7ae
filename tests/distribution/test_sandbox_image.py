"""The default sandbox image's sources in docker/qxsandbox-base: what the back
ends that start from it expect is there, the Dockerfile passes the linter, and
the E2B start-up script runs: against fake Jupyter and curl commands for its
paths and failures, and against a real Jupyter server with real kernels, with
a stand-in for E2B's server (Docker does not run here, and E2B's server, which
the image build fetches, is not in this tree)."""

from __future__ import annotations

import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import types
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


def test_the_image_holds_what_each_back_end_starts(tmp_path):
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
    # E2B's server is its pinned revision with this tree's patch applied; the
    # patch is well formed and changes the server's own files only.
    assert ["e2b-server.patch", "/e2b-server.patch"] in copies
    assert re.search(r'checkout --quiet "\$E2B_CI_REF" -- template/server\s+&& git -C /src apply /e2b-server.patch', run)
    if shutil.which("git"):
        numstat = subprocess.run(["git", "apply", "--numstat", str(IMAGE_DIR / "e2b-server.patch")], cwd=tmp_path,
                                 capture_output=True, text=True, timeout=60)
        assert numstat.returncode == 0, numstat.stderr
        assert [line.split("\t")[2] for line in numstat.stdout.splitlines()] == [
            "template/server/contexts.py", "template/server/main.py", "template/server/messaging.py",
            "template/server/stream.py"]
    # The recovery of the server's kernels is this tree's own file, put beside
    # the server's files once they are there; the patched server imports it.
    server = copies.index(["--from=e2b-server", "/src/template/server", "/root/.server"])
    assert copies.index(["kernel_recovery.py", "/root/.server/kernel_recovery.py"]) > server
    assert re.search(r"^\+from kernel_recovery import ", (IMAGE_DIR / "e2b-server.patch").read_text(), re.M)


# The Jupyter packages the image installs, exactly: the versions E2B's
# template pins at the server's pinned revision, which its server is checked against.
JUPYTER_PINS = {"ipython": "9.15.0", "ipykernel": "6.31.0", "jupyter-server": "2.20.0"}


def test_the_image_pins_jupyter_to_the_versions_checked_against():
    installs = [m.group(1) for i, a in dockerfile_instructions() if i == "RUN"
                for m in re.finditer(r'"\$py" -m pip install ([^&|;]*)', a)]
    assert len(installs) == 1, installs
    requirements = [r.strip("'\"") for r in installs[0].split()]
    assert all(re.fullmatch(r"[\w.-]+==[\w.]+", r) for r in requirements), requirements
    assert dict(r.split("==") for r in requirements) == JUPYTER_PINS


def e2b_server_stage():
    """The instructions of the stage that fetches and patches E2B's server, and
    the values of its ARGs."""
    steps = dockerfile_instructions()
    start = next(n for n, (i, a) in enumerate(steps) if i == "FROM" and a.endswith(" AS e2b-server"))
    end = next(n for n, (i, _) in enumerate(steps) if i == "FROM" and n > start)
    stage = steps[start + 1:end]
    args = dict(a.split("=", 1) for i, a in stage if i == "ARG")
    return stage, args


# The stage's RUN, run as the build runs it (sh -c, the ARGs in the
# environment) against a local repository: the server's files come out
# patched, and a patch that does not apply fails the build.
@pytest.mark.parametrize("applies", [True, False])
def test_the_server_stage_fails_when_the_patch_does_not_apply(tmp_path, applies):
    git = shutil.which("git") or pytest.skip("needs git")
    stage, args = e2b_server_stage()
    assert set(args) == {"E2B_CI_REPO", "E2B_CI_REF"}
    [run] = [a for i, a in stage if i == "RUN"]
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t"}
    upstream = tmp_path / "upstream"
    (upstream / "template" / "server").mkdir(parents=True)
    (upstream / "template" / "server" / "main.py").write_text("a = 1\nb = 2\nc = 3\n")
    for cmd in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "server"]):
        subprocess.run([git, "-C", str(upstream), *cmd], env=env, check=True, capture_output=True, timeout=60)
    ref = subprocess.run([git, "-C", str(upstream), "rev-parse", "HEAD"], env=env, check=True, capture_output=True,
                         text=True, timeout=60).stdout.strip()
    before = "b = 2" if applies else "b = 5"
    (tmp_path / "e2b-server.patch").write_text(
        "--- a/template/server/main.py\n+++ b/template/server/main.py\n"
        f"@@ -1,3 +1,3 @@\n a = 1\n-{before}\n+b = 4\n c = 3\n")
    # The stage's paths, moved under the test's directory.
    script = re.sub(r"(?<![\w.])/(src|e2b-server\.patch)\b", lambda m: f"{tmp_path}/{m.group(1)}", run)
    assert script != run
    proc = subprocess.run(["sh", "-c", script], env={**env, "E2B_CI_REPO": f"file://{upstream}", "E2B_CI_REF": ref},
                          capture_output=True, text=True, timeout=120)
    if applies:
        assert proc.returncode == 0, proc.stderr
        assert (tmp_path / "src" / "template" / "server" / "main.py").read_text() == "a = 1\nb = 4\nc = 3\n"
    else:
        assert proc.returncode != 0 and "patch does not apply" in proc.stderr, (proc.returncode, proc.stderr)


def hadolint():
    found = shutil.which("hadolint") or shutil.which("hadolint", path=str(Path(sys.executable).parent))
    if not found:
        pytest.skip("hadolint is in the test dependencies (make deps)")
    return found


def test_dockerfile_passes_the_linter():
    proc = subprocess.run([hadolint(), "--no-color", str(DOCKERFILE)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# Fake commands for start-up.sh: `python3 -m jupyter_server` records its pid
# and arguments and then, as the test says, serves (writes its runtime file,
# as Jupyter does once it has its port, and waits), serves and exits once the
# interpreter server has started, serves ignoring SIGTERM, hangs without
# serving, or exits as Jupyter does on a port already taken; curl answers the
# status calls from files the test writes; the server's uvicorn records its
# pid, arguments and directory, then exits, serves, or serves ignoring SIGTERM.
FAKE_PYTHON = """\
#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = jupyter_server ]; then
    echo $$ > "$FAKE/jupyter.pid"
    shift 2; printf '%s\\n' "$@" > "$FAKE/jupyter.args"
    mode=$(cat "$FAKE/jupyter.mode")
    if [ "$mode" = serve-ignoring-term ]; then trap '' TERM; fi
    case "$mode" in
        serve*) echo '{{"port": 8888}}' > "$JUPYTER_RUNTIME_DIR/jpserver-$$.json" ;;
        exit) echo "ERROR: the Jupyter server could not be started because port 8888 is not available."; exit 1 ;;
    esac
    case "$mode" in
        serve-then-exit) i=0; while [ ! -e "$FAKE/uvicorn.args" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
                         echo "Jupyter ends"; exit 3 ;;
    esac
    exec sleep 600
fi
exec {python} "$@"
"""
FAKE_CURL = """\
#!/bin/sh
printf '%s\\n' "$*" >> "$FAKE/curl.calls"
case "$*" in
    *api/status*) n=$(cat "$FAKE/status.polls" 2>/dev/null || echo 0); echo $((n + 1)) > "$FAKE/status.polls"
                  if [ "$n" -ge "$(cat "$FAKE/status.after")" ]; then printf 200; else printf 000; fi ;;
esac
"""
FAKE_UVICORN = """\
#!/bin/sh
mode=$(cat "$FAKE/uvicorn.mode")
if [ "$mode" = serve-ignoring-term ]; then trap '' TERM; fi
echo $$ > "$FAKE/uvicorn.pid"; pwd > "$FAKE/uvicorn.cwd"
printf '%s\\n' "$@" > "$FAKE/uvicorn.args.tmp"; mv "$FAKE/uvicorn.args.tmp" "$FAKE/uvicorn.args"
if [ "$mode" != exit ]; then exec sleep 600; fi
"""


@pytest.fixture
def start_up(tmp_path):
    """`run(...)` runs start-up.sh to its end with the fake commands (the
    CompletedProcess-like result, the fakes' directory, the state directory, the
    server directory); `start(...)` starts it (a Popen, text pipes). The script
    runs in a session of its own; the fixture kills what is left of it."""
    fake = tmp_path / "fake"
    (fake / "bin").mkdir(parents=True)
    server = tmp_path / "server"
    (server / ".venv" / "bin").mkdir(parents=True)
    state, home, runtime = tmp_path / "state", tmp_path / "home", tmp_path / "runtime"
    runtime.mkdir()
    for path, text in ((fake / "bin" / "python3", FAKE_PYTHON.format(python=shlex.quote(sys.executable))),
                       (fake / "bin" / "curl", FAKE_CURL), (server / ".venv" / "bin" / "uvicorn", FAKE_UVICORN)):
        path.write_text(text)
        path.chmod(0o755)
    procs = []

    def start(jupyter="serve", status_after=3, wait_seconds=20, server_mode="exit", real_curl=False, prefix=(), **ci):
        (fake / "jupyter.mode").write_text(jupyter)
        (fake / "uvicorn.mode").write_text(server_mode)
        (fake / "status.after").write_text(str(status_after))
        if real_curl:
            (fake / "bin" / "curl").unlink()
        env = {"PATH": f"{fake / 'bin'}{os.pathsep}{os.environ['PATH']}", "FAKE": str(fake),
               "JUPYTER_RUNTIME_DIR": str(runtime), "CI_STATE_DIR": str(state), "CI_SERVER_DIR": str(server),
               "CI_HOME": str(home), "CI_WAIT_SECONDS": str(wait_seconds), "CI_IPYTHON_DIR": str(tmp_path / "ipython"),
               **{f"CI_{k.upper()}": str(v) for k, v in ci.items()}}
        proc = subprocess.Popen([*prefix, "bash", str(START_UP)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        procs.append(proc)
        return proc

    def run(*args, **kwargs):
        proc = start(*args, **kwargs)
        out, err = proc.communicate(timeout=60)
        return types.SimpleNamespace(returncode=proc.returncode, stdout=out, stderr=err), fake, state, server

    run.start, run.fake, run.runtime = start, fake, runtime
    yield run
    for proc in procs:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate(timeout=60)


def read_pid(path):
    return int(path.read_text()) if path.exists() else None


def running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_start_up_starts_jupyter_then_the_interpreter_on_port_49999(start_up, tmp_path):
    proc, fake, state, server = start_up()
    # The fake server exits at once, and the script with it.
    assert proc.returncode == 1 and "The interpreter server exited (status 0)" in proc.stderr, proc.stdout + proc.stderr
    jupyter = (fake / "jupyter.args").read_text().split()
    assert {"--ip=127.0.0.1", "--port=8888", "--ServerApp.port_retries=0", "--IdentityProvider.token=",
            "--allow-root", f"--ServerApp.root_dir={tmp_path / 'home'}",
            "--ServerApp.iopub_data_rate_limit=1000000000"} <= set(jupyter)
    calls = (fake / "curl.calls").read_text().splitlines()
    assert calls and all("http://127.0.0.1:8888/api/status" in c for c in calls)  # no session, no kernel
    assert len(calls) == 4  # polled until it answered
    assert sorted(p.name for p in state.iterdir()) == ["jupyter.log"]
    args = (fake / "uvicorn.args").read_text().split()
    assert args[0] == "main:app" and args[args.index("--port") + 1] == "49999"
    assert args[args.index("--host") + 1] == "0.0.0.0"
    assert args[args.index("--timeout-keep-alive") + 1] == "640"
    assert Path((fake / "uvicorn.cwd").read_text().strip()) == server


# Another server answers /api/status on the port from the first poll in the
# first two rows: the script's own Jupyter exits (the port is taken) or never
# serves, and the script must not take the other server for its own.
@pytest.mark.parametrize("jupyter, status_after, wait, message", [
    ("exit", 0, 20, "The Jupyter server exited; its log:\nERROR: the Jupyter server could not be started"),
    ("hang", 0, 1, "did not answer within 1 s"),
    ("serve", 10**6, 1, "did not answer within 1 s"),
])
def test_start_up_fails_without_its_own_jupyter_and_starts_no_server(start_up, jupyter, status_after, wait, message):
    proc, fake, state, _ = start_up(jupyter, status_after=status_after, wait_seconds=wait)
    assert proc.returncode != 0 and message in proc.stderr, proc.stderr
    assert not (fake / "uvicorn.args").exists()


def wait_until(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {timeout} s")
        time.sleep(0.05)


# Once both run, the script supervises them: when one ends it stops the other
# and exits non-zero; SIGTERM or SIGINT to the script stops both; a child that
# ignores SIGTERM is killed after CI_STOP_SECONDS, and only such a child.
@pytest.mark.parametrize("jupyter, server, sig, status, message", [
    pytest.param("serve-then-exit", "serve", None, 3, "The Jupyter server exited (status 3); stopping the "
                 "interpreter server. The end of its log:\nJupyter ends", id="jupyter-ends"),
    pytest.param("serve", "exit", None, 1, "The interpreter server exited (status 0); stopping the Jupyter server.",
                 id="server-ends"),
    pytest.param("serve", "serve", signal.SIGTERM, 143, "", id="sigterm"),
    pytest.param("serve", "serve", signal.SIGINT, 130, "", id="sigint"),
    pytest.param("serve-ignoring-term", "exit", None, 1, "ignored SIGTERM; killed it", id="jupyter-ignores-sigterm"),
    pytest.param("serve", "serve-ignoring-term", signal.SIGTERM, 143, "ignored SIGTERM; killed it",
                 id="server-ignores-sigterm"),
    # A second SIGTERM while the script stops them (Jupyter gone, the server not yet).
    pytest.param("serve", "serve-ignoring-term", (signal.SIGTERM, signal.SIGTERM), 143, "ignored SIGTERM; killed it",
                 id="second-sigterm"),
])
def test_start_up_stops_both_when_either_ends_or_it_is_stopped(start_up, jupyter, server, sig, status, message):
    proc = start_up.start(jupyter, status_after=0, server_mode=server, stop_seconds=1)
    fake = start_up.fake
    wait_until((fake / "uvicorn.args").exists, "start of the interpreter server")
    children = [read_pid(fake / "jupyter.pid"), read_pid(fake / "uvicorn.pid")]
    for n, each in enumerate(sig if isinstance(sig, tuple) else [sig] if sig else []):
        if n:
            wait_until(lambda: not running(children[0]), "end of Jupyter")
        proc.send_signal(each)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status and message in err, (proc.returncode, err)
    # SIGKILL only for a child that ignored SIGTERM.
    assert ("ignored SIGTERM" in err) == ("ignoring-term" in jupyter + server), err
    wait_until(lambda: not any(map(running, children)), "end of Jupyter and the server")


# A Jupyter that accepts connections and never answers (a socket that listens
# and never reads; the real curl): the script still ends at its deadline.
def test_start_up_ends_at_its_deadline_when_jupyter_never_answers(start_up):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        proc, fake, _, _ = start_up("serve", wait_seconds=1, real_curl=True, jupyter_port=listener.getsockname()[1])
    assert proc.returncode == 1 and "did not answer within 1 s" in proc.stderr, proc.stderr
    assert not (fake / "uvicorn.args").exists()


# A runtime file an earlier run left for the pid this run's Jupyter gets does
# not pass for it; one of a server still running stays. The script runs in a
# pid namespace of its own, as pid 1 (so the runtime file of pid 1 belongs to
# a running process), where its Jupyter gets a pid below 1000: there is a file
# for each. Its Jupyter never serves while the port answers (another server).
def test_start_up_does_not_take_a_stale_runtime_file_for_its_jupyter(start_up):
    unshare = shutil.which("unshare")
    probe = unshare and subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "true"], capture_output=True,
                                       timeout=60)
    if not probe or probe.returncode != 0:
        pytest.skip("needs a pid namespace of its own (unshare, as root)")
    for p in range(1, 1000):
        (start_up.runtime / f"jpserver-{p}.json").write_text('{"port": 8888}')
    proc, fake, _, _ = start_up("hang", status_after=0, wait_seconds=1,
                                prefix=(unshare, "--pid", "--fork", "--mount-proc"))
    assert 1 < read_pid(fake / "jupyter.pid") < 1000
    assert proc.returncode == 1 and "did not answer within 1 s" in proc.stderr, proc.stderr
    assert not (fake / "uvicorn.args").exists()
    assert (start_up.runtime / "jpserver-1.json").exists()


# The script against a real Jupyter server (jupyter_server with ipykernel, on
# 127.0.0.1 as in the sandbox) and a stand-in for E2B's server that records
# how it was started and then serves until it is stopped, as uvicorn does.
# The test then does in Jupyter what E2B's server does there: it opens a
# session (a relative path, as the server names them), and runs a cell over
# the kernel's websocket.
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
BIG_CELL = "for i in range(4000):\n    print(f'{i:04d}' + 'x' * 995)"  # 4 MB in 4,000 lines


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


def http_json(url, body=None):
    import urllib.error
    import urllib.request

    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, None


def open_session(jupyter):
    """Opens a python3 session as E2B's server opens its contexts; the session model."""
    import uuid

    status, session = http_json(f"{jupyter}/api/sessions", {
        "path": str(uuid.uuid4()), "kernel": {"name": "python3"}, "type": "notebook", "name": str(uuid.uuid4())})
    assert status == 201, (status, session)
    return session


def run_over_websocket(jupyter, session, code, timeout=120.0):
    """What `code` writes to stdout and stderr (and the traceback of its error,
    if any), run through the kernel's websocket as E2B's server runs it (an
    execute request, then its IOPub messages until idle)."""
    import asyncio
    import datetime
    import uuid

    from tornado.websocket import websocket_connect

    async def run():
        url = jupyter.replace("http://", "ws://") + f"/api/kernels/{session['kernel']['id']}/channels"
        ws = await asyncio.wait_for(websocket_connect(url), 60)
        try:
            msg_id = str(uuid.uuid4())
            await ws.write_message(json.dumps({
                "header": {"msg_id": msg_id, "username": "e2b", "session": session["id"],
                           "msg_type": "execute_request", "version": "5.3",
                           "date": datetime.datetime.now(datetime.timezone.utc).isoformat()},
                "parent_header": {}, "metadata": {}, "channel": "shell",
                "content": {"code": code, "silent": False, "store_history": True, "user_expressions": {},
                            "stop_on_error": True, "allow_stdin": False}}))
            out = {"stdout": [], "stderr": []}
            async with asyncio.timeout(timeout):
                while True:
                    raw = await ws.read_message()
                    assert raw is not None, "the websocket closed"
                    msg = json.loads(raw)
                    if msg["parent_header"].get("msg_id") != msg_id:
                        continue
                    if msg["msg_type"] == "stream":
                        out[msg["content"]["name"]].append(msg["content"]["text"])
                    elif msg["msg_type"] == "error":
                        out["traceback"] = ["\n".join(msg["content"]["traceback"])]
                    elif msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                        return {k: "".join(v) for k, v in out.items()}
        finally:
            ws.close()

    return asyncio.run(run())


def image_ipython_dir(root):
    """The IPython directory start-up.sh gives the kernels, as the image has it,
    under `root` in place of /: the kernel configuration the Dockerfile copies
    there from this tree."""
    default = re.search(r"CI_IPYTHON_DIR:-(/\S+)\}", START_UP.read_text()).group(1)
    copies = [a.split() for i, a in dockerfile_instructions() if i == "COPY"]
    [(*sources, target)] = [c for c in copies if "ipython_kernel_config.py" in c]
    assert sources == ["ipython_kernel_config.py", "kernel_env.py"] and target == f"{default}/profile_default/"
    placed = root / target.lstrip("/")
    placed.mkdir(parents=True)
    for source in sources:
        shutil.copy(IMAGE_DIR / source, placed)
    return root / default.lstrip("/")


@pytest.fixture
def real_start_up(tmp_path):
    """Runs start-up.sh with a real Jupyter server: `run(jupyter_port)` starts it
    (stdout dropped, stderr piped); the fixture kills what is left of its tree."""
    pytest.importorskip("jupyter_server", reason="jupyter-server is in the test dependencies (make deps)")
    pytest.importorskip("ipykernel", reason="ipykernel is in the test dependencies (make deps)")
    psutil = pytest.importorskip("psutil")
    bin_dir, server, state, home, record = (tmp_path / d for d in ("bin", "server", "state", "home", "record"))
    for d in (bin_dir, server / ".venv" / "bin", record):
        d.mkdir(parents=True)
    for path, text in ((bin_dir / "python3", REAL_PYTHON.format(python=shlex.quote(sys.executable))),
                       (server / ".venv" / "bin" / "uvicorn", SERVER_STAND_IN)):
        path.write_text(text)
        path.chmod(0o755)
    # No IPYTHONDIR for the script: the one its kernels read is the one it
    # exports (an inherited IPYTHONDIR would reach them through a plain
    # assignment too). Without it they would read $HOME/.ipython, which has no
    # configuration.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("JUPYTER", "IPYTHON", "JPY_"))}
    env.update(PATH=f"{bin_dir}{os.pathsep}{env['PATH']}", RECORD=str(record), HOME=str(home),
               JUPYTER_CONFIG_DIR=str(tmp_path / "jupyter" / "config"), JUPYTER_DATA_DIR=str(tmp_path / "jupyter" / "data"),
               JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter" / "runtime"),
               CI_STATE_DIR=str(state), CI_SERVER_DIR=str(server), CI_HOME=str(home), CI_WAIT_SECONDS="300",
               CI_IPYTHON_DIR=str(image_ipython_dir(tmp_path / "root")))
    started = {}  # every process of the script's tree seen, by pid
    run = types.SimpleNamespace(psutil=psutil, server=server, state=state, home=home, record=record,
                                started=started, proc=None)

    def start(jupyter_port):
        run.proc = subprocess.Popen(["bash", str(START_UP)], env={**env, "CI_JUPYTER_PORT": str(jupyter_port)},
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
        run.script = psutil.Process(run.proc.pid)
        return run.proc

    def seen():
        try:
            for p in run.script.children(recursive=True):
                started.setdefault(p.pid, p)
        except psutil.NoSuchProcess:
            pass

    run.start, run.seen = start, seen
    yield run
    if run.proc is not None:
        seen()
        for p in [run.script, *started.values()]:
            try:
                p.kill()
            except psutil.NoSuchProcess:
                pass
        psutil.wait_procs([run.script, *started.values()], timeout=60)
        run.proc.wait(timeout=60)
        run.proc.stderr.close()


@pytest.mark.timeout(600)
def test_start_up_starts_a_kernel_on_a_real_jupyter_server_then_the_interpreter(real_start_up):
    run, psutil = real_start_up, real_start_up.psutil
    jupyter_port = free_loopback_port()
    jupyter = f"http://127.0.0.1:{jupyter_port}"
    proc = run.start(jupyter_port)
    args = run.record / "server.args"
    wait_for(args.exists, "start of the interpreter server", proc=proc, log=run.state / "jupyter.log")
    *server_args, cwd, server_pid = args.read_text().splitlines()
    assert server_args[0] == "main:app" and server_args[server_args.index("--port") + 1] == "49999"
    assert server_args[server_args.index("--host") + 1] == "0.0.0.0" and Path(cwd) == run.server
    # The script starts no kernel: the interpreter server opens its own.
    assert http_json(f"{jupyter}/api/kernels") == (200, [])
    session = open_session(jupyter)
    # All of a cell's output comes through the websocket, 4 MB of it too.
    assert run_over_websocket(jupyter, session, "import os\nprint(os.getcwd())") == {
        "stdout": f"{run.home}\n", "stderr": ""}
    # The kernel reads the image's configuration: tracebacks in plain text.
    failed = run_over_websocket(jupyter, session, "def f():\n    raise ValueError('bad value')\nf()")
    traceback = failed["traceback"]
    assert "\x1b" not in traceback, traceback
    assert "ValueError: bad value" in traceback and "----> 2     raise ValueError" in traceback, traceback
    big = run_over_websocket(jupyter, session, BIG_CELL)
    lines = big["stdout"].splitlines()
    assert (len(lines), big["stderr"]) == (4000, ""), (len(lines), big["stderr"][:300])
    assert lines == [f"{i:04d}" + "x" * 995 for i in range(4000)]
    run.seen()
    jupyter_proc = next(p for p in run.started.values() if p.ppid() == proc.pid and p.pid != int(server_pid))
    listening = {c.laddr for c in jupyter_proc.net_connections("inet") if c.status == psutil.CONN_LISTEN}
    assert listening and {a.ip for a in listening} == {"127.0.0.1"}, listening
    assert any(p.ppid() == jupyter_proc.pid for p in run.started.values()), "no kernel process"
    # Stopping the server ends the script, which stops Jupyter, which stops its kernel.
    os.kill(int(server_pid), 15)
    proc.wait(timeout=120)
    gone, alive = psutil.wait_procs(list(run.started.values()), timeout=120)
    assert not alive, alive


class StatusOnly(http.server.BaseHTTPRequestHandler):
    """Another server on the Jupyter port: it answers /api/status (with the
    body of Jupyter's reply) and a session request, as a Jupyter server would."""

    def do_GET(self):
        self.reply(200, {"started": "2026-01-01T00:00:00.000000Z", "last_activity": "2026-01-01T00:00:00.000000Z",
                         "connections": 0, "kernels": 0})

    def do_POST(self):
        self.reply(201, {"id": "other", "kernel": {"id": "other-kernel", "name": "python3"}})

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.mark.timeout(600)
def test_start_up_stops_when_another_server_holds_the_jupyter_port(real_start_up):
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StatusOnly)
    thread = threading.Thread(target=other.serve_forever, daemon=True)
    thread.start()
    try:
        proc = real_start_up.start(other.server_address[1])
        started = real_start_up.record / "server.args"
        wait_for(lambda: proc.poll() is not None or started.exists(), "end of start-up.sh", timeout=300)
        assert not started.exists(), "the interpreter server was started"
        proc.wait(timeout=60)
        err = proc.stderr.read()
        assert proc.returncode != 0 and "The Jupyter server exited; its log:" in err, err
        assert f"port {other.server_address[1]} is not available" in err, err
    finally:
        other.shutdown()
        other.server_close()
        thread.join(timeout=30)
