"""Running the OpenSandbox Lite in-sandbox programs on this machine.

A `Runtime` is one runtime prefix in a short temporary directory (AF_UNIX
paths are limited to 107 bytes) holding the daemon and relay programs, driven
with a local Python exactly as the sandbox's command service drives them.
`stop()` kills every daemon started under the prefix, with its process group.
"""

import json
import os
import shutil
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PROGRAMS = ROOT / "src" / "sandbox_programs" / "opensandbox_lite"
DAEMON_FILE = PROGRAMS / "daemon.py"
RELAY_FILE = PROGRAMS / "relay.py"
REPORT_MARK = "QX_LITE_REPORT:"
RUN_TIMEOUT = 60
TAG = "VELK_LITE_TEST_SANDBOX"

# A cell closing every pipe of the daemon above descriptor 2 (the pumps' own
# ends): the capture cannot be put back.
CLOSE_PIPES = (
    "import os\n"
    "for fd in os.listdir('/proc/self/fd'):\n"
    "    try:\n"
    "        target = os.readlink('/proc/self/fd/' + fd)\n"
    "    except OSError:\n"
    "        continue\n"
    "    if int(fd) > 2 and target.startswith('pipe:'):\n"
    "        os.close(int(fd))"
)

# How a cell starts a worker process that holds a copy of every descriptor of the
# daemon, the relay's connection among them, and lives LIVES seconds; the cell has
# its pid in `worker`. A fork from C (as native libraries fork) runs none of the
# daemon's fork handlers: the worker keeps the daemon's listening socket open too.
# Nor does it set the interpreter's locks up afresh: in the child of a daemon whose
# other threads were taking and dropping the interpreter's lock at the fork (the
# history thread after every cell), the first drop of that lock can wait for good.
# So that worker runs only C calls that keep the lock (`PyDLL`), and the daemon,
# not the worker, tells its pid: a worker stuck on its way still lives and holds
# the descriptors.
FORKED_WORKERS = {
    "os.fork": "worker = os.fork()\nif worker == 0:\n    time.sleep(LIVES)\n    os._exit(0)\n",
    "multiprocessing": ("process = multiprocessing.get_context('fork').Process(target=time.sleep, args=(LIVES,))\n"
                        "process.start()\nworker = process.pid\n"),
    "ctypes.fork": ("libc = ctypes.PyDLL(None)\nworker = libc.fork()\n"
                    "if worker == 0:\n    libc.sleep(LIVES)\n    libc._exit(0)\n"),
}

# How the daemon then dies.
DEATHS = {"os._exit": "os._exit(3)", "SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)"}


def forking_death(worker, death, pid_path, lives=120):
    """A cell that starts a worker (`FORKED_WORKERS`) that lives ``lives`` seconds,
    writes the worker's pid to ``pid_path`` and ends the daemon (`DEATHS`)."""
    return (
        "import ctypes, multiprocessing, os, signal, time\n"
        + FORKED_WORKERS[worker].replace("LIVES", str(int(lives)))
        + "with open(%r, 'w') as f:\n    f.write(str(worker))\n" % (pid_path + ".tmp")
        + "os.rename(%r, %r)\n" % (pid_path + ".tmp", pid_path)
        + DEATHS[death] + "\n"
    )


# How the daemon dies after a cell forked from C (`native_fork`): while the cell
# runs, or between calls, once the file GO is there.
NATIVE_FORK_DEATHS = {
    "in-call": "os.kill(os.getpid(), signal.SIGKILL)\n",
    "between-calls": (
        "def later():\n"
        "    while not os.path.exists(GO): time.sleep(0.01)\n"
        "    os.kill(os.getpid(), signal.SIGKILL)\n"
        "threading.Thread(target=later, daemon=True).start()\n"
    ),
}


def native_fork(death, child_path, go_path, lives=120):
    """A cell that forks from C, as native libraries do (`PyDLL`: see FORKED_WORKERS):
    none of the daemon's fork handlers runs, so the child, which sleeps ``lives``
    seconds, keeps the daemon's listening socket open. The daemon writes the
    child's pid to ``child_path``, then dies as NATIVE_FORK_DEATHS[death] says."""
    return (
        "import ctypes, os, signal, threading, time\n"
        "libc = ctypes.PyDLL(None)\n"
        "child = libc.fork()\n"
        "if child == 0:\n"
        "    libc.sleep(%d)\n"
        "    libc._exit(0)\n"
        "with open(CHILD + '.tmp', 'w') as f:\n"
        "    f.write(str(child))\n"
        "os.rename(CHILD + '.tmp', CHILD)\n" % lives
        + NATIVE_FORK_DEATHS[death]
    ).replace("CHILD", repr(child_path)).replace("GO", repr(go_path))


PATCHED_DAEMON = """import importlib.util, sys
spec = importlib.util.spec_from_file_location("daemon", %r)
daemon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(daemon)
daemon.start(sys.argv[1])
%s
daemon.main_loop()
"""


def python_without_ipython():
    """A local Python interpreter that cannot import IPython, or None."""
    candidates = sorted(Path("/root/.pyenv/versions").glob("3.8*/bin/python3"))
    candidates += [Path("/usr/bin/python3")]
    for candidate in candidates:
        if not candidate.exists():
            continue
        probe = subprocess.run(
            [str(candidate), "-c", "import IPython"],
            capture_output=True,
            timeout=30,
        )
        if probe.returncode != 0:
            return str(candidate)
    return None


def kill_tagged(tag):
    """Kill every process (with its group) whose environment carries ``TAG=tag``."""
    needle = f"{TAG}={tag}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if needle in environ:
            for kill in (os.killpg, os.kill):
                try:
                    kill(int(entry), signal.SIGKILL)
                    break
                except OSError:
                    continue


def sandbox_env(tag):
    """Environment of a test sandbox: `python3` is this interpreter (it has IPython)."""
    return {"PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""), TAG: tag}


def python_38():
    found = sorted(Path("/root/.pyenv/versions").glob("3.8*/bin/python3"))
    return str(found[0]) if found else None


def daemon_pids(daemon_path):
    """Pids of live processes whose command line names `daemon_path`."""
    needle = daemon_path.encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        state = stat[stat.rfind(b")") + 1:].split()[:1]
        if needle in cmdline and state != [b"Z"]:
            pids.append(int(entry))
    return pids


BUSY = b'{"t": "busy"}\n'


def converse(sock_path, request, timeout=60, wait_free=True):
    """Send ``request`` on a fresh connection to the daemon and read until it hangs up.

    A daemon that answers "busy" hangs up at once, sometimes before the request
    is sent or read: a refused send, and a reset after the answer, end the
    exchange as they do for the relay. The daemon also hangs up on a connection a
    moment before it is free for the next one, so with ``wait_free`` a "busy"
    answer (given before the request was read) is taken as "not yet" and the
    request is sent again. Every wait is bounded by ``timeout``.
    """
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(sock_path)
            try:
                s.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        answer = b"".join(chunks)
        if not wait_free or answer != BUSY or time.monotonic() > deadline:
            return answer
        time.sleep(0.01)


class Result:
    def __init__(self, completed, nonce):
        self.exit_code = completed.returncode
        self.stdout_lines = completed.stdout.decode("ascii").splitlines()
        raw_err = completed.stderr.decode("utf-8", "replace").splitlines()
        marker = REPORT_MARK + nonce + ":"
        self.report_lines = [line for line in raw_err if line.startswith(marker)]
        self.stderr_lines = [line for line in raw_err if not line.startswith(marker)]
        self.report = json.loads(self.report_lines[-1][len(marker):]) if self.report_lines else None

    @property
    def out(self):
        return [json.loads(line) for line in self.stdout_lines]

    @property
    def err(self):
        return [json.loads(line) for line in self.stderr_lines]



def _set_constant(path, name, value):
    """Give the module constant ``name`` of the program at ``path`` a new value."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    source, count = re.subn(r"(?m)^%s = .*$" % re.escape(name), "%s = %r" % (name, value), source)
    assert count == 1, name
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)

class Runtime:
    def __init__(self, python=None):
        self.dir = tempfile.mkdtemp(prefix="ql", dir="/tmp")
        self.prefix = os.path.join(self.dir, "q")
        self.python = python or sys.executable
        self.daemon = self.prefix + "_daemon.py"
        self.client = self.prefix + "_client.py"
        shutil.copyfile(DAEMON_FILE, self.daemon)
        shutil.copyfile(RELAY_FILE, self.client)
        self.env = dict(os.environ, IPYTHONDIR=os.path.join(self.dir, "ipython"))
        self.counter = 0

    def set_daemon_constant(self, name, value):
        """Change a module constant in this runtime's copy of the daemon (for short waits)."""
        _set_constant(self.daemon, name, value)

    def set_relay_constant(self, name, value):
        """Change a module constant in this runtime's copy of the relay."""
        _set_constant(self.client, name, value)

    def patch_daemon(self, patch):
        """Make this runtime's daemon a launcher of its copy of the daemon program that
        runs ``patch`` (source code, with the program as the module ``daemon``) once the
        daemon has started, before it serves; every daemon launched later runs it too."""
        real = self.prefix + "_unpatched.py"
        if not os.path.exists(real):
            os.replace(self.daemon, real)
        with open(self.daemon, "w", encoding="utf-8") as f:
            f.write(PATCHED_DAEMON % (real, patch))

    # -- paths ---------------------------------------------------------------
    @property
    def sock(self):
        return self.prefix + ".sock"

    @property
    def pid_file(self):
        return self.prefix + ".pid"

    def cell_files(self):
        """Cell files left under the prefix."""
        return [p for p in os.listdir(self.dir) if p.startswith("q_cell_")]

    def pid(self):
        with open(self.pid_file) as f:
            return int(f.read())

    def log(self):
        try:
            with open(self.prefix + ".log", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # -- relay commands ----------------------------------------------------
    def argv(self, *args):
        return [self.python, "-u", self.client, self.prefix, *args]

    def relay(self, *args, timeout=RUN_TIMEOUT):
        return subprocess.run(self.argv(*args), capture_output=True, timeout=timeout, env=self.env)

    def cell(self, code, nonce=None):
        self.counter += 1
        nonce = nonce or "%032x" % self.counter
        path = "%s_cell_%s.py" % (self.prefix, nonce)
        with open(path, "wb") as f:
            f.write(code.encode("utf-8") if isinstance(code, str) else code)
        return path, nonce

    def run(self, code, timeout=RUN_TIMEOUT):
        path, nonce = self.cell(code)
        return Result(self.relay("run", path, nonce, timeout=timeout), nonce)

    def start_run(self, code):
        """Start a relay "run" without waiting; returns (process, cell path, nonce)."""
        path, nonce = self.cell(code)
        proc = subprocess.Popen(
            self.argv("run", path, nonce),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env,
        )
        return proc, path, nonce

    def settle(self, grace=5):
        done = self.relay("settle", str(grace))
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def launch(self):
        return self.relay("launch")

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "ready pid=%d" % self.pid() in self.log():
                return
            time.sleep(0.02)
        raise AssertionError("daemon not ready:\n" + self.log())

    # -- clean-up ------------------------------------------------------------
    def stop(self):
        for pid in daemon_pids(self.daemon):
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        deadline = time.monotonic() + 60
        while daemon_pids(self.daemon) and time.monotonic() < deadline:
            time.sleep(0.02)
        shutil.rmtree(self.dir, ignore_errors=True)
