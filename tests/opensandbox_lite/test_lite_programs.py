"""The in-sandbox interpreter daemon and relay, run for real with a local Python."""

import errno
import fcntl
import importlib.util
import json
import os
import platform
import random
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

from lite_programs import (
    CLOSE_PIPES,
    DAEMON_FILE,
    DEATHS,
    FORKED_WORKERS,
    NATIVE_FORK_DEATHS,
    RELAY_FILE,
    Runtime,
    converse,
    daemon_pids,
    forking_death,
    native_fork,
    python_38,
    python_without_ipython,
)

WAIT = 60  # seconds: the bound on every wait, far above what any takes
ERR = {"error": {"name": "ZeroDivisionError", "value": "division by zero"}}

# code, stdout lines, stderr lines, report, exit code (None: not checked)
CELLS = [
    ("pass", [], [], {}, 0),
    ("2", [], [], {"result": "2"}, 0),
    ("x = 41", [], [], {}, 0),
    ("x + 1", [], [], {"result": "42"}, 0),
    ("print('a\\rb')", ["a\rb"], [], {}, 0),
    ("print('a\\n\\nb')", ["a", "", "b"], [], {}, 0),
    ("import sys; _ = sys.stdout.write('x')", ["x"], [], {}, 0),
    ("import os; _ = os.write(1, b'\\xffA\\n')", ["\ufffdA"], [], {}, 0),
    ("print('\\u00e9\\u20ac\\U0001f600\\x00\\x1b[0m')", ["\u00e9\u20ac\U0001f600\x00\x1b[0m"], [], {}, 0),
    ("import sys\nprint(1)\nprint(2, file=sys.stderr)\nprint(3)", ["1", "3"], ["2"], {}, 0),
    ("1/0", [], [], ERR, 1),
    ("print('before')\n1/0", ["before"], [], ERR, 1),
    ("def f(:\n  pass", [], [], None, 1),
    (
        "input()",
        [],
        [],
        {"error": {"name": "StdinNotImplementedError",
                   "value": "raw_input was called, but this frontend does not support input requests."}},
        1,
    ),
    (
        "import getpass; getpass.getpass()",
        [],
        [],
        {"error": {"name": "StdinNotImplementedError",
                   "value": "getpass was called, but this frontend does not support input requests."}},
        1,
    ),
    ("import sys; sys.stdout.buffer", [], [], None, 1),
    ("raise SystemExit(3)", [], None, {"error": {"name": "SystemExit", "value": "3"}}, 1),
    ("class E(Exception):\n  def __str__(self): raise RuntimeError\nraise E()", [], [], None, 1),
    ("print('shown'); 'last'", ["shown"], [], {"result": "'last'"}, 0),
    # The end-of-cell marker is the daemon's own secret: no text a cell writes ends its output.
    ("print('a\\x00\\x1fQX_LITE_MARK\\x1f\\x00b')", ["a\x00\x1fQX_LITE_MARK\x1f\x00b"], [], {}, 0),
    # Each stream keeps the interpreter's own error handler: standard error's escapes what it cannot encode.
    ("import sys; print('\\udcff', file=sys.stderr)", [], ["\\udcff"], {}, 0),
]


def _end(proc):
    """Kill a relay process (if still running), reap it and close its pipes."""
    proc.kill()
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()


@pytest.mark.parametrize("code, out, err, report, exit_code", CELLS, ids=[c[0][:40] for c in CELLS])
def test_cells(shared_runtime, code, out, err, report, exit_code):
    result = shared_runtime.run(code)
    assert result.exit_code == exit_code, (result.stderr_lines, shared_runtime.log())
    assert result.out == out
    if err is not None:
        assert result.err == err
    assert len(result.report_lines) == 1
    if report is not None:
        assert {k: v for k, v in result.report.items() if k != "restarted"} == report
    else:
        assert set(result.report) - {"restarted"} == {"error"}
    # Every relayed line is one JSON string literal in ASCII.
    assert all(line.startswith('"') and line.isascii() for line in result.stdout_lines)


def test_cell_errors_name_their_type(shared_runtime):
    syntax = shared_runtime.run("def f(:\n  pass")
    assert syntax.report["error"]["name"] == "SyntaxError"
    assert shared_runtime.run("import sys; sys.stdout.buffer").report["error"]["name"] == "AttributeError"
    if sys.version_info >= (3, 11):
        group = shared_runtime.run("raise ExceptionGroup('g', [ValueError(1)])")
        assert group.exit_code == 1 and group.report["error"]["name"] == "ExceptionGroup"


def test_report_line_format_and_empty_cell(runtime):
    path, nonce = runtime.cell("")
    done = runtime.relay("run", path, nonce)
    assert done.returncode == 0
    assert done.stdout == b""
    assert done.stderr.decode().splitlines()[-1] == "QX_LITE_REPORT:%s:{\"restarted\": true}" % nonce
    path, nonce = runtime.cell("pass")
    done = runtime.relay("run", path, nonce)
    assert done.stderr == ("QX_LITE_REPORT:%s:{}\n" % nonce).encode()
    assert not os.path.exists(path)  # the daemon deleted the cell file


def test_large_output_is_exact(shared_runtime):
    code = "for i in range(20000):\n    print('line %06d ' % i + 'x' * (i % 97) + '\\r')"
    result = shared_runtime.run(code)
    assert result.exit_code == 0
    assert result.out == ["line %06d " % i + "x" * (i % 97) + "\r" for i in range(20000)]


def test_markers_differ_between_daemons(runtime):
    daemons = [_load(runtime.daemon, "lite_daemon_mark_%d" % n) for n in range(2)]
    assert daemons[0].MARK != daemons[1].MARK
    assert OLD_MARK not in daemons[0].MARK


def test_a_cell_output_is_relayed_whole_before_its_report_however_slow_the_reader(runtime):
    # The daemon checks its pumps often; a wait bounded by anything but the
    # relay's reading would end long before the reader comes back.
    runtime.set_daemon_constant("DRAIN_CHECK_SECONDS", 0.02)
    ended = os.path.join(runtime.dir, "ended")
    runtime.launch()
    runtime.wait_ready()
    proc, _, nonce = runtime.start_run("for k in range(200000): print('%%06d ' %% k)\nopen(%r, 'w').close()" % ended)
    chunks = []
    try:
        fd = proc.stdout.fileno()
        deadline = time.monotonic() + WAIT
        # A slow reader until the cell has ended, with about a MiB still on its way...
        while not os.path.exists(ended):
            assert time.monotonic() < deadline, "the cell did not end"
            if select.select([fd], [], [], 0.01)[0]:
                chunks.append(os.read(fd, 8192))
            time.sleep(0.005)
        # ...then none for a while.
        time.sleep(0.5)
        out, err = proc.communicate(timeout=WAIT)
    finally:
        _end(proc)
    lines = (b"".join(chunks) + out).decode("ascii").splitlines()
    assert lines == [json.dumps("%06d " % k) for k in range(200000)]
    assert (proc.returncode, err) == (0, ("QX_LITE_REPORT:%s:{}\n" % nonce).encode())


def test_the_drain_wait_ends_for_a_pump_that_stopped(runtime, monkeypatch):
    daemon = _load(runtime.daemon, "lite_daemon_drain")
    monkeypatch.setattr(daemon, "DRAIN_CHECK_SECONDS", 0.01)
    drained = SimpleNamespace(kind="out", synced=threading.Event(), is_alive=lambda: True)
    drained.synced.set()
    stopped = SimpleNamespace(kind="err", synced=threading.Event(), is_alive=lambda: False)
    monkeypatch.setattr(daemon, "pumps", [drained, stopped])
    assert daemon.wait_drained() == ["err"]  # its output is cut: the report says so


def test_state_persists_and_history_advances(runtime):
    assert runtime.run("y = [1, 2]").exit_code == 0
    assert runtime.run("y.append(3); y").report == {"result": "[1, 2, 3]"}
    assert runtime.run("len(In) >= 3").report == {"result": "True"}


def test_output_between_cells_goes_to_the_log(runtime):
    start = runtime.run("import threading\nthreading.Timer(0.2, lambda: print('late')).start()")
    assert start.exit_code == 0 and start.out == []
    deadline = time.monotonic() + WAIT
    while "[out between cells] late" not in runtime.log() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert "[out between cells] late" in runtime.log()
    assert runtime.run("print('next')").out == ["next"]


def _wait_for(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


# Breaks the capture from a thread once the cell is over (the test creates GO).
LATER = (
    "import os, sys, threading, time\n"
    "def later():\n"
    "    while not os.path.exists('GO'): time.sleep(0.01)\n"
    "    sys.stdout = None; os.close(1); os.close(2)\n"
    "    open('GONE', 'w').close()\n"
    "threading.Thread(target=later).start()"
)
# Points descriptor FD at the read end of the capture's own pipe (which has the
# same device and inode as the write end).
READ_END = (
    "import fcntl, os\n"
    "ino = os.fstat(FD).st_ino\n"
    "for fd in map(int, os.listdir('/proc/self/fd')):\n"
    "    try:\n"
    "        if fd > 2 and os.fstat(fd).st_ino == ino and fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY:\n"
    "            os.dup2(fd, FD)\n"
    "            break\n"
    "    except OSError:\n"
    "        pass"
)
# Keeps files open up to a descriptor limit (64 above what the daemon holds), and
# takes every descriptor freed later too.
FILL_DESCRIPTORS = (
    "import os, resource, threading, time\n"
    "resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir('/proc/self/fd')) + 64,\n"
    "                   resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
    "kept = []\n"
    "def fill():\n"
    "    while True:\n"
    "        try:\n"
    "            kept.append(os.open(os.devnull, os.O_RDONLY))\n"
    "        except OSError:\n"
    "            time.sleep(0.001)\n"
    "threading.Thread(target=fill, daemon=True).start()\n"
    "while len(kept) < 60: time.sleep(0.001)"
)
# Makes the read end of the pipe behind descriptor 1 non-blocking (the pump waits in
# a read on it), then prints with a pause, so that the pump finds the pipe empty.
NON_BLOCKING_READ_END = (READ_END.replace("os.dup2(fd, FD)", "os.set_blocking(fd, False)").replace("FD", "1")
                         + "\nimport time\nprint('a', flush=True)\ntime.sleep(0.2)\nprint('b')")
# Closes the daemon's pipes from a thread once the cell is over (the test creates GO).
LATER_CLOSE_PIPES = (
    "import os, threading, time\n"
    "def later():\n"
    "    while not os.path.exists('GO'): time.sleep(0.01)\n"
    "    exec(%r)\n"
    "    open('GONE', 'w').close()\n"
    "threading.Thread(target=later).start()" % CLOSE_PIPES
)
DIED = {"daemon": "died"}
# A later cell: runs once (RAN), prints on both streams, finds both descriptors blocking.
LATER_CELL = ("import os, sys; open(RAN, 'a').write('x')\n"
              "print('next' if os.get_blocking(1) and os.get_blocking(2) else 'non-blocking')\n"
              "print('also', file=sys.stderr)")


def _note(fd, target):
    """The note that the daemon put descriptor ``fd`` back, as a pattern; ``target``
    is a pattern of what it pointed at."""
    name = {1: "standard output", 2: "standard error"}[fd]
    return (r"Descriptor %d \(%s\) had been pointed at %s; the interpreter put it back on the captured output, "
            r"so what is written to it now appears here, not there\." % (fd, name, target))


# code, exit code, stdout lines (None: not checked), report of the cell itself; whether the daemon is
# replaced by it; notes (patterns) on the standard error of the next call; whether
# the next call is refused (the daemon cannot take it and is replaced, the call
# does not run)
BREAKING_CELLS = [
    ("print('before'); import os; os.close(1); os.close(2)", 0, ["before"], {}, False, [], False),
    ("import os; os.close(1); print('lost')", 1, [],
     {"error": {"name": "OSError", "value": "[Errno 9] Bad file descriptor"}}, False, [], False),
    ("import sys; sys.stdout = None", 0, [], {}, False, [], False),
    ("import sys; sys.stderr = None", 0, [], {}, False, [], False),
    ("import io, sys; sys.stdout = io.StringIO()", 0, [], {}, False, [], False),
    ("import sys; sys.__stdout__.close()", 0, [], {}, False, [], False),
    ("import os; os.dup2(os.open('/dev/null', os.O_WRONLY), 1)", 0, [], {"result": "1"}, False,
     [_note(1, "/dev/null")], False),
    ("import os; os.dup2(os.open('/dev/null', os.O_WRONLY), 2)", 0, [], {"result": "2"}, False,
     [_note(2, "/dev/null")], False),
    (READ_END.replace("FD", "1"), 0, [], {}, False, [], False),
    (READ_END.replace("FD", "2"), 0, [], {}, False, [], False),
    # A file on descriptor 1 (as a file opened after closing it gets it; moved there
    # in one step, as no thread of the daemon's can take it in between): the cell's
    # own line goes to it; the pipe is put back for the cells after it, and the
    # next one is told.
    ("import os; fd = os.open(THE_FILE, os.O_WRONLY | os.O_CREAT); os.dup2(fd, 1); os.close(fd); print('in the file')",
     0, [], {}, False, [_note(1, "THE_FILE")], False),
    (LATER, 0, [], {}, False, [], False),
    # A program the cell ran (or the cell itself) left the shared pipe non-blocking.
    ("import os; os.set_blocking(1, False); os.set_blocking(2, False)", 0, [], {}, False, [], False),
    ("import os, sys; os.set_blocking(1, False); _ = sys.stdout.write(('y' * 99 + '\\n') * 30000)", 0,
     ["y" * 99] * 30000, {}, False, [], False),
    # What cannot be put back: the daemon exits and a fresh one takes the next cells.
    (CLOSE_PIPES, 5, [], DIED, True, [], False),
    ("import os; os.closerange(3, 4096)", 5, [], DIED, True, [], False),
    # What leaves the daemon unable to take the next cell, or unreachable: that
    # cell does not run, and a fresh daemon takes the ones after it. (Without
    # descriptors, IPython's history thread may print its own failure.)
    (FILL_DESCRIPTORS, 0, None, {}, False, [], True),
    ("import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (3, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))",
     0, None, {}, False, [], True),
    ("import os; os.unlink(SOCK)", 0, [], {}, False, [], True),
    (NON_BLOCKING_READ_END, 0, ["a", "b"], {}, False, [], False),
    # The daemon cannot put the capture back for the next cell and exits: the cell
    # file is still there, so that cell is known not to have run.
    (LATER_CLOSE_PIPES, 0, [], {}, False, [], True),
    # A clean-up deleting the ready mark with the socket: the daemon listened all the same.
    ("import os; os.unlink(SOCK); os.unlink(SOCK[:-len('.sock')] + '.ready')", 0, [], {}, False, [], True),
]


@pytest.mark.parametrize("code, exit_code, out, report, replaced, notes, refused", BREAKING_CELLS,
                         ids=["close-1-and-2", "close-1-then-print", "stdout-none", "stderr-none", "stdout-stringio",
                              "close-dunder-stdout", "dup2-null-on-1", "dup2-null-on-2", "read-end-on-1",
                              "read-end-on-2", "file-opened-on-1", "thread-between-cells", "non-blocking-left",
                              "non-blocking-own-writes", "close-daemon-pipes", "closerange", "descriptors-filled",
                              "descriptor-limit-3", "socket-removed", "non-blocking-read-end",
                              "thread-closes-daemon-pipes", "socket-and-ready-removed"])
def test_no_cell_breaks_the_capture_of_the_cells_after_it(runtime, code, exit_code, out, report, replaced, notes,
                                                           refused):
    ran = os.path.join(runtime.dir, "ran")
    go, gone = os.path.join(runtime.dir, "go"), os.path.join(runtime.dir, "gone")
    file = os.path.join(runtime.dir, "file")
    runtime.launch()
    runtime.wait_ready()
    pid = runtime.pid()
    source = code
    for name, value in (("'GO'", go), ("'GONE'", gone), ("THE_FILE", file), ("SOCK", runtime.sock)):
        source = source.replace(name, repr(value))
    result = runtime.run(source)
    assert (result.exit_code, result.report) == (exit_code, report), runtime.log()
    assert out is None or result.out == out
    if "GONE" in code:
        open(go, "w").close()
        _wait_for(lambda: os.path.exists(gone), "the thread did not run")
    assert (runtime.pid() != pid) is replaced
    if refused:
        first = runtime.run(LATER_CELL.replace("RAN", repr(ran)))
        assert (first.exit_code, first.out, first.err, first.report.get("daemon")) == (7, [], [], "replaced")
        assert "relay: the interpreter (pid %d) could not take a cell (" % pid in first.report["log"]
        assert not os.path.exists(ran) and not runtime.cell_files()  # the cell did not run, its file is gone
        assert runtime.pid() != pid
    for calls in range(1, 4):
        later = runtime.run(LATER_CELL.replace("RAN", repr(ran)))
        assert (later.exit_code, later.out, later.report) == (0, ["next"], {}), runtime.log()
        expected = [note.replace("THE_FILE", re.escape(file)) for note in notes] if calls == 1 else []
        assert len(later.err) == len(expected) + 1 and later.err[-1] == "also", later.err
        assert all(re.fullmatch(p, line) for p, line in zip(expected, later.err)), later.err
        with open(ran) as f:
            assert f.read() == "x" * calls  # each call ran once
    if "THE_FILE" in code:
        with open(file) as f:
            assert f.read() == "in the file\n"  # nothing of the later cells
    assert daemon_pids(runtime.daemon) == [runtime.pid()]


# accept4's number, by machine: what /proc shows for a thread that waits in it.
ACCEPT4 = {"x86_64": "288", "aarch64": "242"}

# Closes descriptor 1 and leaves a thread waiting for a connection on LISTEN: the
# system gives a waiting accept the lowest free descriptor number (1) before it
# waits, and refuses to replace that descriptor until the accept is over.
HOLD_1 = """
import errno, os, socket, threading, time
spare = os.open(os.devnull, os.O_WRONLY)
deadline = time.monotonic() + 60
while True:
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(LISTEN)
    listener.listen(1)
    os.close(1)
    waiter = threading.Thread(target=listener.accept, daemon=True)
    waiter.start()
    while True:
        with open('/proc/self/task/%d/syscall' % waiter.native_id) as f:
            if f.read().split()[0] == ACCEPT4:
                break
        assert time.monotonic() < deadline
        time.sleep(0.001)
    try:
        os.dup2(spare, 1)
    except OSError as exc:
        assert exc.errno == errno.EBUSY
        break
    # Another thread of the daemon's took descriptor 1 first, so the accept
    # waits on another one: start over (descriptor 1 is the spare now).
    os.unlink(LISTEN)
    assert time.monotonic() < deadline
"""


@pytest.mark.skipif(platform.machine() not in ACCEPT4, reason="accept4's number on this machine is not known")
@pytest.mark.parametrize("released", [True, False], ids=["released", "held-for-good"])
def test_a_descriptor_held_by_a_waiting_call_is_put_back_once_free(runtime, released):
    # Released: the daemon waits for the accept to end, then puts descriptor 1 back.
    # Held for good: it gives up, and a fresh daemon takes the next cells.
    runtime.set_daemon_constant("RESTORE_SECONDS", float(WAIT) if released else 0.2)
    listen = os.path.join(runtime.dir, "listen")
    runtime.launch()
    runtime.wait_ready()
    pid = runtime.pid()
    code = HOLD_1.replace("LISTEN", repr(listen)).replace("ACCEPT4", repr(ACCEPT4[platform.machine()]))
    proc, _, nonce = runtime.start_run(code)
    try:
        if released:
            _wait_for(lambda: "descriptor 1 is being opened by another thread" in runtime.log(),
                      "the daemon did not wait for descriptor 1")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
                peer.connect(listen)
                out, err = proc.communicate(timeout=WAIT)
        else:
            out, err = proc.communicate(timeout=WAIT)
    finally:
        _end(proc)
    report = json.loads(err.decode().splitlines()[-1].split(":", 2)[2])
    assert (proc.returncode, report) == ((0, {}) if released else (5, {"daemon": "died"})), runtime.log()
    assert (runtime.pid() == pid) is released
    for call in range(3):
        later = runtime.run("import sys; print('next'); print('also', file=sys.stderr)")
        err = later.err
        if call == 0 and released and len(err) == 2 and re.fullmatch(_note(1, r"socket:\[\d+\]"), err[0]):
            # The accepted connection may still be open on descriptor 1 when the
            # daemon puts it back: the next call is told.
            err = err[1:]
        assert (later.exit_code, later.out, err, later.report) == (0, ["next"], ["also"], {}), runtime.log()


# Makes the daemon's accept fail as the file FAULTS says (an errno name and how many times).
FAULTY_ACCEPT = """
import errno, os
class FaultyServer:
    def __init__(self, sock):
        self.sock = sock
    def fileno(self):
        return self.sock.fileno()
    def accept(self):
        if os.path.exists(FAULTS):
            with open(FAULTS) as f:
                name, count = f.read().split()
            if int(count):
                with open(FAULTS, "w") as f:
                    f.write("%s %d" % (name, int(count) - 1))
                raise OSError(getattr(errno, name), os.strerror(getattr(errno, name)))
        return self.sock.accept()
daemon.server = FaultyServer(daemon.server)
"""


@pytest.mark.parametrize("name, during_cell, kept", [
    ("ENOMEM", False, True),
    ("ENOBUFS", False, True),
    # What the cells' own files hold: the idle daemon could take no later cell either.
    ("ENFILE", False, False),
    # A running cell may still free them: the connection waits.
    ("EMFILE", True, True),
])
def test_accept_failures_end_the_daemon_only_for_descriptors_the_cells_hold(runtime, name, during_cell, kept):
    faults = os.path.join(runtime.dir, "faults")
    release = os.path.join(runtime.dir, "release")
    runtime.patch_daemon(FAULTY_ACCEPT.replace("FAULTS", repr(faults)))
    assert runtime.run("kept = 'yes'").exit_code == 0
    pid = runtime.pid()
    cell = None
    if during_cell:
        cell, _, _ = runtime.start_run("import os, time\nprint('go', flush=True)\n"
                                       "while not os.path.exists(%r): time.sleep(0.01)" % release)
    try:
        if cell is not None:
            assert _wait_for_line(cell) == b'"go"\n'
        with open(faults, "w") as f:
            f.write("%s %d" % (name, 3 if kept else 1))
        second = runtime.run("kept")
        if during_cell:
            assert (second.exit_code, second.report) == (4, {"busy": True})
            open(release, "w").close()
            out, _ = cell.communicate(timeout=WAIT)
            assert (cell.returncode, out) == (0, b"")
        elif kept:
            assert (second.exit_code, second.report) == (0, {"result": "'yes'"}), runtime.log()
            assert "accept failed, trying again: OSError(%d" % getattr(errno, name) in runtime.log()
        else:
            assert (second.exit_code, second.report.get("daemon")) == (7, "replaced")
            assert "cannot take a cell, exiting: OSError(%d" % getattr(errno, name) in second.report["log"]
        with open(faults) as f:
            assert f.read() == name + " 0"  # every failure was met
    finally:
        if cell is not None:
            _end(cell)
    after = runtime.run("'kept' in dir()")
    assert (after.exit_code, after.report) == (0, {"result": str(kept)})
    assert (runtime.pid() == pid) is kept
    assert daemon_pids(runtime.daemon) == [runtime.pid()]


def test_a_daemon_whose_output_was_cut_exits_after_its_report(runtime):
    # A pump that stops while the cell's output drains: every cell is cut.
    runtime.patch_daemon("drained = daemon.wait_drained\ndaemon.wait_drained = lambda: drained() or ['out']")
    first = runtime.run("print('x')")
    assert (first.exit_code, first.out, first.report) == (0, ["x"], {"cut": True, "restarted": True})
    pid = runtime.pid()
    _wait_for(lambda: pid not in daemon_pids(runtime.daemon), "the daemon did not exit")
    assert "output capture lost, exiting: the out pump has stopped" in runtime.log()
    second = runtime.run("print('y')")
    assert (second.exit_code, second.out, second.report) == (0, ["y"], {"cut": True, "restarted": True})


def test_the_log_stays_bounded(runtime):
    runtime.set_daemon_constant("LOG_BYTES", 4096)
    runtime.set_daemon_constant("LOG_KEEP", 1024)
    log = runtime.prefix + ".log"
    go = os.path.join(runtime.dir, "go")
    start = runtime.run(
        "import os, threading, time\n"
        "def chatter():\n"
        "    while not os.path.exists(%r): time.sleep(0.01)\n"
        "    for i in range(5000): print('tick %%d' %% i)\n"
        "threading.Thread(target=chatter).start()" % go)
    assert start.exit_code == 0
    open(go, "w").close()  # the thread prints between cells, into the log
    sizes = []

    def last_tick_logged():
        sizes.append(os.path.getsize(log))
        return "[out between cells] tick 4999\n" in runtime.log()

    _wait_for(last_tick_logged, "the last line never reached the log")
    assert max(sizes) <= 4096 + 100
    header, *lines = runtime.log().splitlines()
    assert header == "[log trimmed: older lines dropped]"
    # The newest lines are kept, in order, without a gap: ticks n to 4999.
    assert all(line.startswith("[out between cells] tick ") for line in lines), lines
    ticks = [int(line.rsplit(" ", 1)[1]) for line in lines]
    assert ticks == list(range(ticks[0], 5000)) and ticks[0] > 0
    assert runtime.run("print('next')").out == ["next"]


# -- busy, death, restart ---------------------------------------------------------------

def _wait_for_line(proc, stream="stdout", timeout=30):
    pipe = getattr(proc, stream)
    line = pipe.readline()
    assert line, "the relay ended before printing"
    return line


def test_busy_daemon_answers_busy_to_runs_and_pings(runtime):
    release = runtime.prefix + "_release"
    proc, _, nonce = runtime.start_run(
        "import os, time\nprint('go', flush=True)\n"
        "while not os.path.exists(%r): time.sleep(0.01)\nprint('end')" % release)
    try:
        assert _wait_for_line(proc) == b'"go"\n'
        second = runtime.run("print('never')")
        assert second.exit_code == 4
        assert second.report == {"busy": True}
        assert second.out == []
        assert not [p for p in os.listdir(runtime.dir) if "_cell_" in p and p.endswith(".py")
                    and nonce not in p]
        # The busy daemon may hang up before the ping is even sent.
        assert converse(runtime.sock, b'{"ping": true}\n', wait_free=False) == b'{"t": "busy"}\n'
        open(release, "w").close()
        out, err = proc.communicate(timeout=WAIT)
        assert proc.returncode == 0 and out == b'"end"\n'
    finally:
        _end(proc)


def test_daemon_that_dies_is_replaced(runtime):
    assert runtime.run("z = 1").exit_code == 0
    old = runtime.pid()
    died = runtime.run("import os, time\nprint('bye', flush=True)\ntime.sleep(0.3)\nos._exit(7)")
    assert died.exit_code == 5
    assert died.report == {"daemon": "died"}
    assert died.out == ["bye"]
    assert runtime.pid() != old
    assert daemon_pids(runtime.daemon) == [runtime.pid()]
    fresh = runtime.run("'z' in dir()")
    assert fresh.report == {"result": "False"}  # no restart needed: one was launched already


def test_run_after_the_daemon_died_between_calls_restarts_it(runtime):
    assert runtime.run("w = 1").exit_code == 0
    os.killpg(runtime.pid(), signal.SIGKILL)
    assert os.path.exists(runtime.sock)  # left behind by the dead daemon
    result = runtime.run("print('again')")
    assert result.exit_code == 0
    assert result.report == {"restarted": True}
    assert result.out == ["again"]


@pytest.mark.parametrize("death", sorted(DEATHS))
@pytest.mark.parametrize("worker", sorted(FORKED_WORKERS))
def test_a_daemon_that_dies_is_told_dead_while_the_workers_it_forked_live_on(runtime, worker, death):
    # Each worker holds a copy of the daemon's end of the relay's connection:
    # the connection does not end with the daemon.
    assert runtime.run("kept = 1").exit_code == 0
    old = runtime.pid()
    pid_path = os.path.join(runtime.dir, "worker")
    died = runtime.run(forking_death(worker, death, pid_path, lives=4 * WAIT), timeout=WAIT)
    assert (died.exit_code, died.report) == (5, {"daemon": "died"})
    assert _running(int(open(pid_path).read()))
    assert runtime.pid() != old
    after = runtime.run("print('next'); 'kept' in dir()")
    assert (after.exit_code, after.out, after.report) == (0, ["next"], {"result": "False"})


SEND_AND_DIE = """import os, sys, time
if os.fork() == 0:
    time.sleep(%d)
    os._exit(0)
print('forked', flush=True)
while not os.path.exists(%r):
    time.sleep(0.01)
frame = sys._getframe()
while 'send_lines' not in frame.f_globals:
    frame = frame.f_back
frame.f_globals['send_lines']('out', ['%%04d ' %% i + 'y' * 95 for i in range(800)])
os._exit(3)
"""


def test_what_a_dead_daemon_sent_is_relayed_before_its_death_is_told(runtime):
    # The daemon sends more than one read of the relay takes and dies while the
    # relay is stopped: the relay finds it gone with that output still queued.
    relay = _relay_module(runtime.prefix)
    go = os.path.join(runtime.dir, "go")
    proc, _, _ = runtime.start_run(SEND_AND_DIE % (4 * WAIT, go))
    try:
        assert _wait_for_line(proc) == b'"forked"\n'
        daemon = runtime.pid()
        os.kill(proc.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        _wait_for(lambda: _state(proc.pid) == b"T", "the relay did not stop")
        open(go, "w").close()
        _wait_for(lambda: not _running(daemon), "the daemon did not die")
        # Its next check of the daemon is due as soon as it reads again.
        _wait_for(lambda: time.monotonic() > stopped + relay.WATCH_INTERVAL, "no time passed")
        os.kill(proc.pid, signal.SIGCONT)
        out, err = proc.communicate(timeout=WAIT)
    finally:
        _end(proc)
    assert proc.returncode == 5, err
    assert [json.loads(line) for line in out.splitlines()] == ["%04d " % i + "y" * 95 for i in range(800)]


@pytest.mark.parametrize("dead", ["zombie", "reaped"])
@pytest.mark.parametrize("death", sorted(NATIVE_FORK_DEATHS))
def test_calls_after_a_daemon_whose_socket_a_native_fork_holds_run_on_the_fresh_one(runtime, monkeypatch, death,
                                                                                    dead):
    # Once the daemon died, its socket's file still names the listening socket the
    # child holds, and a connection is taken into a backlog that nobody accepts
    # (until the fresh daemon listens under that name): each call waits for the
    # fresh daemon and runs there once. The test process starts the first daemon,
    # so that it decides whether the dead one is reaped.
    monkeypatch.setenv("IPYTHONDIR", runtime.env["IPYTHONDIR"])
    relay = _relay_module(runtime.prefix)
    started = []

    def popen(argv, **kwargs):
        started.append(subprocess.Popen(argv, **kwargs))
        return started[-1]

    monkeypatch.setattr(relay, "subprocess", SimpleNamespace(Popen=popen, DEVNULL=subprocess.DEVNULL))
    with relay.launch_lock():
        first = relay.launch()
    child_path, go, ran = (os.path.join(runtime.dir, name) for name in ("child", "go", "ran"))
    try:
        assert runtime.run("kept = 1").exit_code == 0
        result = runtime.run(native_fork(death, child_path, go, lives=4 * WAIT), timeout=WAIT)
        if death == "in-call":
            assert (result.exit_code, result.report) == (5, DIED), runtime.log()
        else:
            assert (result.exit_code, result.report) == (0, {}), runtime.log()
            open(go, "w").close()
        _wait_for(lambda: not _running(first), "the daemon did not die")
        if dead == "reaped":
            assert started[0].wait(WAIT) == -signal.SIGKILL
        child = int(open(child_path).read())
        assert relay.holds(child, relay.listening_sockets())  # the dead daemon's socket, still listening
        cell = "open(%r, 'a').write('x'); print('next'); 'kept' in dir()" % ran
        # The dying call told that the state is lost; a death between calls is told by the next one.
        for report in ({"result": "False"} if death == "in-call" else {"result": "False", "restarted": True},
                       {"result": "False"}):
            later = runtime.run(cell, timeout=WAIT)
            assert (later.exit_code, later.out, later.report) == (0, ["next"], report), runtime.log()
        with open(ran) as f:
            assert f.read() == "xx"  # each call ran once
        assert runtime.pid() != first and relay.listening(runtime.pid())
        assert "could not take a cell" not in runtime.log()
    finally:
        if os.path.exists(child_path):
            try:
                os.kill(int(open(child_path).read()), signal.SIGKILL)
            except OSError:
                pass
        for proc in started:
            proc.kill()
            proc.wait()


def test_dropped_cell_with_a_live_daemon_is_exit_6(runtime):
    runtime.launch()
    missing = runtime.prefix + "_cell_" + "0" * 32 + ".py"
    done = runtime.relay("run", missing, "n1")
    assert done.returncode == 6
    report = json.loads(done.stderr.decode().splitlines()[-1].split(":", 2)[2])
    assert report["daemon"] == "error"
    assert "request failed: FileNotFoundError" in report["log"]
    assert runtime.run("1").report == {"result": "1"}


def test_requests_that_are_not_json_objects_are_logged_and_closed(runtime):
    runtime.launch()
    runtime.wait_ready()
    for request in (b"garbage\n", b"[1, 2]\n", b'{"other": 1}\n', b'{"ping": 0, "path": null}\n'):
        assert converse(runtime.sock, request) == b""
    log = runtime.log()
    assert log.count("request failed: ") == 3  # not JSON, not an object, a path that is no text
    assert converse(runtime.sock, b'{"ping": [0]}\n') == b'{"t": "pong"}\n'


def test_cell_paths_that_are_not_text_are_refused_and_the_daemon_goes_on(runtime):
    runtime.launch()
    runtime.wait_ready()
    # A number would open (and close) one of the daemon's own descriptors.
    requests = [b'{"path": 1}\n', b'{"path": 2}\n', b'{"path": 0}\n', b'{"path": true}\n', b'{"path": 1.5}\n',
                b'{"path": ["/tmp/x"]}\n', b'{"path": {"p": 1}}\n']
    for request in requests:
        assert converse(runtime.sock, request) == b""
    assert runtime.log().count("request failed: TypeError('cell path is not text") == len(requests)
    result = runtime.run("import sys\nprint('out')\nprint('err', file=sys.stderr)\n2")
    assert (result.exit_code, result.out, result.err, result.report) == (0, ["out"], ["err"], {"result": "2"})


def test_a_silent_connection_is_dropped_after_the_request_deadline(runtime):
    runtime.set_daemon_constant("REQUEST_SECONDS", 0.5)
    runtime.launch()
    runtime.wait_ready()
    # Nothing at all, and a request cut short: neither holds the daemon for longer.
    for partial in (b"", b'{"path": "' + runtime.prefix.encode()):
        assert converse(runtime.sock, partial) == b""
    assert runtime.log().count("request failed: TimeoutError('no whole request within 0.5 seconds')") == 2
    assert runtime.run("print('next')").out == ["next"]


def test_request_lines_are_read_whole_and_within_one_deadline(runtime, monkeypatch):
    daemon = _load(runtime.daemon, "lite_daemon_requests")
    path = "/tmp/" + "\u00e9x" * (1 << 20)
    line = json.dumps({"path": path}).encode("ascii")
    rng = random.Random(5)

    def send_in_pieces(sock, data):
        pos = 0
        try:
            while pos < len(data) - 1:
                step = rng.choice([1, 7, 4096, 65535, 65536, 200000])
                sock.sendall(data[pos:min(pos + step, len(data) - 1)])
                pos += step
            sock.sendall(data[-1:])
        except OSError:
            pass  # the reader stopped after the first line

    # A long line in uneven pieces, with and without a request after it, the last
    # byte alone in the last piece.
    for data in (line + b"\n", line + b"\n" + b'{"path": "next"}\n'):
        a, b = socket.socketpair()
        with a, b:
            sender = threading.Thread(target=send_in_pieces, args=(a, data))
            sender.start()
            try:
                assert daemon.read_request(b) == {"path": path}
                assert b.gettimeout() is None  # the cell's connection blocks again
            finally:
                b.shutdown(socket.SHUT_RDWR)
                sender.join(30)

    monkeypatch.setattr(daemon, "REQUEST_SECONDS", 0.3)
    # A peer that trickles bytes and never ends its line is cut off at the deadline,
    # not kept alive by each byte.
    a, b = socket.socketpair()
    stop = threading.Event()

    def trickle():
        while not stop.wait(0.05):
            try:
                a.sendall(b" ")
            except OSError:
                return

    trickler = threading.Thread(target=trickle)
    trickler.start()
    try:
        with pytest.raises(TimeoutError):
            daemon.read_request(b)
        assert trickler.is_alive()
    finally:
        stop.set()
        trickler.join(30)
        a.close()
        b.close()


# The end-of-cell marker of earlier daemons, a constant: plain output now.
OLD_MARK = b"\x00\x1fQX_LITE_MARK\x1f\x00"
PIECES = [b"plain", b"\n", b"\r", b"\r\n", b"\xff", b"\xc3", b"\xa9", b"\xe2\x82", b"\xac", b"\xf0\x9f\x98\x80",
          b"\xed\xa0\x80", b"\x00", b"\x1b[0m", b"\\n", b'"', OLD_MARK, b"x" * 70000]


def _pump_reference(kind, stream, mark):
    """The frames that the daemon sends for ``stream``, one line at a time."""
    frames = []
    segments = stream.split(mark)
    for index, segment in enumerate(segments):
        lines = segment.split(b"\n")
        rest = lines.pop()
        if index < len(segments) - 1 and rest:
            lines.append(rest)  # a marker ends the last line
        for line in lines:
            frames.append(json.dumps({"t": kind, "d": line.decode("utf-8", "replace")}).encode() + b"\n")
    return b"".join(frames)


@pytest.mark.parametrize("kind, enlarged", [("out", True), ("err", True), ("out", False)],
                         ids=["out", "err", "pipe-not-enlarged"])
def test_pump_frames_every_line_as_one_at_a_time_would(runtime, monkeypatch, kind, enlarged):
    daemon = _load(runtime.daemon, "lite_daemon_pump_%s_%s" % (kind, enlarged))
    if not enlarged:
        real_fcntl = fcntl.fcntl

        def refuse_to_enlarge(fd, command, *args):
            if command == getattr(fcntl, "F_SETPIPE_SZ", 1031):
                raise PermissionError(errno.EPERM, "Operation not permitted")
            return real_fcntl(fd, command, *args)

        monkeypatch.setattr(fcntl, "fcntl", refuse_to_enlarge)
    rng = random.Random(kind)
    mark = daemon.MARK
    pieces = PIECES + [mark, mark[:5], mark[5:]]
    stream = b"".join(rng.choice(pieces) for _ in range(4000)) + mark
    relay_end, daemon_end = socket.socketpair()
    received = []
    reader = threading.Thread(target=lambda: received.extend(iter(lambda: relay_end.recv(1 << 16), b"")))
    reader.start()
    spare = os.open(os.devnull, os.O_WRONLY)
    pump = daemon.Pump(spare, kind)
    monkeypatch.setattr(daemon, "current", daemon_end)
    if not enlarged:
        # A pipe of the default size fills sooner, so output gathers for less long.
        assert daemon.pipe_size(pump.read_fd) == 65536
        assert pump.gather == daemon.GATHER_SECONDS * 65536 / daemon.PIPE_BYTES
    pump.start()
    try:
        pos = 0
        while pos < len(stream):  # uneven writes, as a cell's are
            step = rng.choice([1, 3, 100, 4096, 70000])
            os.write(spare, stream[pos:pos + step])
            pos += step
        assert pump.synced.wait(30)
    finally:
        os.close(spare)  # with the pipe's own write end closed too, the pump reads
        os.close(pump.write_fd)  # the end of its pipe and stops
        pump.join(30)
        assert not pump.is_alive()
        daemon_end.shutdown(socket.SHUT_WR)
        reader.join(30)
        relay_end.close()
        daemon_end.close()
        os.close(pump.read_fd)
    assert b"".join(received) == _pump_reference(kind, stream, mark)


OUT = b'{"t": "out", "d": '
ERR = b'{"t": "err", "d": '


@pytest.mark.parametrize(
    "block, out, err",
    [
        (OUT + b'"a"}', [b'"a"\n'], []),
        (OUT + b'"a}\\n{"}\n' + OUT + b'""}\n' + OUT + b'"\\r"}', [b'"a}\\n{"\n""\n"\\r"\n'], []),
        (ERR + b'"e"}\n' + ERR + b'"f"}', [], [b'"e"\n"f"\n']),
        (OUT + b'"a"}\n' + ERR + b'"e"}', None, None),
        (OUT + b'"a"}\n{"t": "done", "report": {}}', None, None),
        (b'{"t": "busy"}', None, None),
        (OUT + b'"a"} \n' + OUT + b'"b"}', None, None),
    ],
    ids=["one", "several", "stderr", "mixed", "with-done", "busy", "odd-frame"],
)
def test_relay_passes_blocks_of_one_stream_in_bulk(runtime, block, out, err):
    relay = _relay_module(runtime.prefix)
    got_out, got_err = [], []
    assert relay.relay_block(block, got_out, got_err) is (out is not None)
    if out is not None:
        assert (got_out, got_err) == (out, err)
        per_line = [json.dumps(json.loads(line)["d"]).encode() + b"\n" for line in block.split(b"\n")]
        assert b"".join(got_out + got_err) == b"".join(per_line)
    else:
        assert got_out == got_err == []


# -- settle and interrupts -------------------------------------------------------------

def test_settle(runtime):
    assert runtime.settle() == {"restarted": True}  # no daemon yet: one is started
    runtime.wait_ready()
    assert runtime.settle() == {"restarted": False}
    pid = runtime.pid()
    assert runtime.launch().stdout == b""  # a live daemon: nothing started
    assert runtime.pid() == pid


def test_settle_kills_a_cell_that_ignores_the_interrupt_with_its_group(runtime):
    code = (
        "import signal, subprocess, time\n"
        "child = subprocess.Popen(['sleep', '60'])\n"
        "print(child.pid, flush=True)\n"
        "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        "while True: time.sleep(0.01)\n"
    )
    proc, _, _ = runtime.start_run(code)
    try:
        child = int(json.loads(_wait_for_line(proc)))
        old = runtime.pid()
        proc.kill()  # the host interrupted the relay
        proc.wait()
        started = time.monotonic()
        assert runtime.settle(grace=0.5) == {"restarted": True}
        assert time.monotonic() - started < 5
        assert runtime.pid() != old
        assert not _running(child)
        assert runtime.run("print('fresh')").out == ["fresh"]
    finally:
        _end(proc)


def _state(pid):
    """The state letter of the process ``pid``; None when it is gone."""
    return _state_of("/proc/%d" % pid)


def _state_of(path):
    """The state letter of the process or thread whose /proc directory is ``path``;
    None when it is gone."""
    try:
        with open(path + "/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rfind(b")") + 1:].split()[0]


def _running(pid):
    return _state(pid) not in (None, b"Z")


def test_stopping_the_relay_interrupts_the_cell_and_keeps_state(runtime):
    assert runtime.run("kept = 'yes'").exit_code == 0
    proc, path, nonce = runtime.start_run("import time\nprint('sleeping', flush=True)\ntime.sleep(60)")
    try:
        assert _wait_for_line(proc) == b'"sleeping"\n'
        proc.kill()
        proc.wait()
        assert runtime.settle() == {"restarted": False}
        result = runtime.run("kept")
        assert result.report == {"result": "'yes'"}
        assert "request failed" not in runtime.log()
    finally:
        _end(proc)


def test_interrupts_racing_the_end_of_cells_leave_the_daemon_free(runtime):
    runtime.launch()
    runtime.wait_ready()
    rng = random.Random(12)
    for _ in range(25):
        proc, _, _ = runtime.start_run("sum(range(30000))")
        time.sleep(rng.uniform(0.0, 0.03))
        _end(proc)
        assert runtime.settle(grace=5) == {"restarted": False}
    assert runtime.run("print('still here')").out == ["still here"]
    assert len(daemon_pids(runtime.daemon)) == 1


# -- pids ------------------------------------------------------------------------------

def _load(path, name):
    # Loaded from the runtime's copy, so no bytecode cache lands in the sources.
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _relay_module(prefix):
    module = _load(prefix + "_client.py", "lite_relay_under_test")
    module.configure(prefix)
    return module


def test_alive_rejects_other_programs_zombies_and_garbage(runtime, monkeypatch):
    relay = _relay_module(runtime.prefix)
    assert relay.alive(None) is False
    assert relay.alive(os.getpid()) is False  # a live process that is not the daemon
    # A process that named the daemon path and then exited without being reaped.
    zombie = subprocess.Popen([sys.executable, "-c", "pass", runtime.daemon])
    deadline = time.monotonic() + WAIT
    while _running(zombie.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        assert relay.alive(zombie.pid) is False
        # Without /proc: an ended child is reaped and not alive; a live process is.
        monkeypatch.setattr(relay, "PROC_ROOT", runtime.prefix + "_no_proc")
        assert relay.alive(os.getpid()) is True
        assert relay.alive(zombie.pid) is False
    finally:
        zombie.wait()

    for text in ("", "abc", "12 13", "%d" % zombie.pid):
        with open(runtime.pid_file, "w") as f:
            f.write(text)
        assert relay.alive(relay.daemon_pid()) is False


@pytest.mark.parametrize("pid_text", ["not a pid", "1", "self"])
def test_launch_and_run_ignore_a_pid_file_that_names_no_daemon(runtime, pid_text):
    with open(runtime.pid_file, "w") as f:
        f.write(str(os.getpid()) if pid_text == "self" else pid_text)
    assert runtime.launch().returncode == 0
    assert runtime.pid() not in (1, os.getpid())
    result = runtime.run("print('ok')")
    assert result.out == ["ok"] and result.report == {}


def test_a_watched_process_has_ended_once_its_pid_names_no_process_a_zombie_or_another_one(runtime):
    # The relay watches the daemon serving its cell by pid and start time: once
    # the daemon is gone, its pid may name a process started since, which must
    # not keep the call waiting.
    relay = _relay_module(runtime.prefix)
    me = relay.start_time(os.getpid())
    zombie = subprocess.Popen([sys.executable, "-c", "pass"])
    _wait_for(lambda: _state(zombie.pid) == b"Z", "the child did not end")
    try:
        rows = [
            ((os.getpid(), me), False),
            ((os.getpid(), b"%d" % (int(me) - 1)), True),  # the pid now names another process
            ((zombie.pid, relay.start_time(zombie.pid)), True),
        ]
        assert [relay.ended(process) for process, _ in rows] == [expected for _, expected in rows]
    finally:
        zombie.wait()
    assert relay.ended((zombie.pid, b"1")) is True  # reaped: the pid names no process


def test_stale_and_zombie_daemon_pids_are_not_alive(runtime):
    assert runtime.run("1").exit_code == 0
    live = runtime.pid()
    os.kill(live, signal.SIGSTOP)  # a stopped daemon still counts as alive
    try:
        relay = _relay_module(runtime.prefix)
        assert relay.alive(live) is True
    finally:
        os.kill(live, signal.SIGCONT)
    zombie = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.1)", runtime.daemon])
    zombie_wait = time.monotonic() + WAIT
    while _running(zombie.pid) and time.monotonic() < zombie_wait:
        time.sleep(0.01)
    try:
        with open(runtime.pid_file, "w") as f:
            f.write(str(zombie.pid))
        assert runtime.launch().returncode == 0
        assert runtime.pid() != zombie.pid
    finally:
        zombie.wait()


# The kernel lets a parent go on while the program it started is still being
# loaded; until then the child's command line reads empty. Stretched here: the
# child shows another command line for a while, then becomes the daemon.
LATE_EXEC = "import json, os, time; argv = json.loads(os.environ['QL_ARGV']); time.sleep(0.3); os.execv(argv[0], argv)"


def test_launch_records_a_pid_only_once_it_names_the_daemon(runtime, monkeypatch):
    relay = _relay_module(runtime.prefix)
    started = []

    def late_exec(argv, **kwargs):
        proc = subprocess.Popen([sys.executable, "-c", LATE_EXEC], env=dict(runtime.env, QL_ARGV=json.dumps(argv)),
                                **kwargs)
        started.append(proc)
        return proc

    monkeypatch.setattr(relay, "subprocess", SimpleNamespace(Popen=late_exec, DEVNULL=subprocess.DEVNULL))
    try:
        pid = relay.launch()
        # Whoever reads the pid file next (another relay, this test) recognises the daemon.
        assert relay.alive(relay.daemon_pid())
        assert daemon_pids(runtime.daemon) == [pid]
    finally:
        for proc in started:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()


def test_launch_clears_the_ready_mark_of_earlier_daemons(runtime):
    # A daemon counts as ready once it has written its pid there: a new daemon
    # that got an earlier one's pid must not count as ready before it listens.
    relay = _relay_module(runtime.prefix)
    with open(runtime.prefix + ".ready", "w") as f:
        f.write(str(os.getpid()))
    pid = relay.launch()
    assert relay.read_pid(relay.READY) in (None, pid)
    runtime.wait_ready()
    assert relay.ready(pid)


def test_a_daemon_older_than_a_start_up_that_cannot_be_reached_is_replaced(runtime):
    # A live daemon with neither socket nor ready mark, which does not listen:
    # once it has had a whole start-up, the call replaces it instead of waiting.
    runtime.set_relay_constant("STARTUP_TIMEOUT", 1.0)
    stuck = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", runtime.daemon, runtime.prefix],
                             start_new_session=True)
    try:
        with open(runtime.pid_file, "w") as f:
            f.write(str(stuck.pid))
        result = runtime.run("open(%r, 'w').close()" % os.path.join(runtime.dir, "ran"))
        assert (result.exit_code, result.out, result.report.get("daemon")) == (7, [], "replaced"), result.report
        assert "relay: the interpreter (pid %d) could not take a cell (" % stuck.pid in result.report["log"]
        assert stuck.wait(WAIT) == -signal.SIGKILL
        assert not os.path.exists(os.path.join(runtime.dir, "ran")) and not runtime.cell_files()
        runtime.set_relay_constant("STARTUP_TIMEOUT", 60.0)
        assert runtime.run("print('next')").out == ["next"]
    finally:
        if stuck.poll() is None:
            stuck.kill()
            stuck.wait()


def test_a_daemon_that_listened_is_replaced_at_once_without_its_ready_mark(runtime):
    # Its age cannot tell here (a start-up would last an hour): the listening
    # socket it still holds does, so the call does not wait.
    runtime.set_relay_constant("STARTUP_TIMEOUT", 3600.0)
    assert runtime.run("kept = 1").exit_code == 0
    old = runtime.pid()
    os.unlink(runtime.sock)
    os.unlink(runtime.prefix + ".ready")
    result = runtime.run("print('never')", timeout=WAIT)
    assert (result.exit_code, result.out, result.report.get("daemon")) == (7, [], "replaced"), result.report
    assert not _running(old)
    assert runtime.run("'kept' in dir()").report == {"result": "False"}


@pytest.mark.parametrize("then", ["launch", "settle", "run"])
def test_a_daemon_that_lost_its_pid_file_is_ended_with_its_group(runtime, then):
    started = runtime.run("import subprocess; child = subprocess.Popen(['sleep', '60']); child.pid")
    old, child = runtime.pid(), int(started.report["result"])
    os.unlink(runtime.pid_file)
    if then == "launch":
        assert runtime.launch().returncode == 0
    elif then == "settle":
        assert runtime.settle() == {"restarted": True}
    else:
        os.unlink(runtime.sock)  # unreachable too: the run starts a daemon
        result = runtime.run("print('fresh')")
        assert (result.out, result.report) == (["fresh"], {"restarted": True})
    _wait_for(lambda: not _running(old) and not _running(child), "the old daemon or its cell's child lives on")
    assert daemon_pids(runtime.daemon) == [runtime.pid()] != [old]
    assert "relay: the interpreter (pid %d) is still running; ending it" % old in runtime.log()


def test_run_without_the_daemon_program_says_so(runtime):
    os.unlink(runtime.daemon)
    result = runtime.run("print('never')")
    assert (result.exit_code, result.out, result.report.get("daemon")) == (8, [], "missing"), result.report
    assert result.report["log"].endswith("relay: the interpreter's program %s is missing" % runtime.daemon)
    assert not runtime.cell_files() and daemon_pids(runtime.daemon) == []


# -- commands and interpreters -------------------------------------------------------

def test_unknown_command_and_missing_arguments(runtime):
    done = runtime.relay("stop")
    assert done.returncode == 1
    assert done.stderr == b"unknown command: stop\n"
    missing = runtime.relay("run")
    assert missing.returncode != 0 and b"QX_LITE_REPORT" not in missing.stderr
    bad = runtime.relay("settle", "soon")
    assert bad.returncode != 0 and bad.stdout == b""


def test_python_without_ipython_fails_to_start():
    python = python_without_ipython()
    if python is None:
        pytest.skip("no local Python without IPython")
    rt = Runtime(python=python)
    try:
        path, nonce = rt.cell("print('never')")
        done = rt.relay("run", path, nonce)
        assert done.returncode == 3
        line = done.stderr.decode().splitlines()[-1]
        assert line.startswith("QX_LITE_REPORT:%s:" % nonce)
        report = json.loads(line.split(":", 2)[2])
        assert report["daemon"] == "failed"
        assert report["log"].endswith("No module named 'IPython'")
        assert len(report["log"]) <= 2000
        assert not os.path.exists(path)
        assert daemon_pids(rt.daemon) == []
    finally:
        rt.stop()


@pytest.mark.parametrize("source", [DAEMON_FILE, RELAY_FILE], ids=["daemon", "relay"])
def test_programs_compile_under_the_oldest_supported_python(source, tmp_path):
    pythons = [sys.executable] + ([python_38()] if python_38() else [])
    for python in pythons:
        done = subprocess.run(
            [python, "-c", "import sys; compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')", str(source)],
            capture_output=True,
            timeout=30,
        )
        assert done.returncode == 0, (python, done.stderr)


# -- clean-up that an interrupt cannot skip -----------------------------------------------

class _StopLoop(BaseException):
    pass


class _Work:
    def __init__(self, items):
        self.items = list(items)

    def get(self):
        if not self.items:
            raise _StopLoop
        return self.items.pop(0)


class _Conn:
    def __init__(self, interrupt_first_close=False):
        self.closes = 0
        self.interrupt_first_close = interrupt_first_close

    def shutdown(self, how):
        pass

    def close(self):
        self.closes += 1
        if self.interrupt_first_close and self.closes == 1:
            raise KeyboardInterrupt


@pytest.mark.parametrize("interrupt_first_close", [False, True], ids=["cell-end", "during-clean-up"])
def test_daemon_frees_itself_after_an_interrupt_racing_the_end_of_a_cell(runtime, monkeypatch,
                                                                          interrupt_first_close):
    daemon = _load(runtime.daemon, "lite_daemon_under_test")
    conn = _Conn(interrupt_first_close)

    def handle(c):
        daemon.current = c  # the cell's connection is current
        raise KeyboardInterrupt  # the interrupt lands after the cell's code returned

    monkeypatch.setattr(daemon, "handle", handle)
    monkeypatch.setattr(daemon, "work", _Work([conn]))
    monkeypatch.setattr(daemon, "LOG_FD", os.open(os.devnull, os.O_WRONLY))
    assert daemon.busy.acquire(False)  # as the accept thread does
    with pytest.raises(_StopLoop):
        daemon.main_loop()
    assert daemon.current is None
    assert conn.closes == (2 if interrupt_first_close else 1)
    assert daemon.busy.acquire(False)  # released exactly once
    daemon.busy.release()
    os.close(daemon.LOG_FD)


@pytest.mark.parametrize("still_daemon", [False, True])
def test_settle_rechecks_the_pid_right_before_the_group_kill(runtime, monkeypatch, capsys, still_daemon):
    relay = _relay_module(runtime.prefix)
    with open(runtime.pid_file, "w") as f:
        f.write("424242")
    # The daemon recorded when settle began, the check right before the kill, then "gone".
    answers = [True, still_daemon]
    monkeypatch.setattr(relay, "alive", lambda pid: answers.pop(0) if answers else False)
    kills, launches = [], []
    monkeypatch.setattr(relay.os, "killpg", lambda pid, sig: kills.append((pid, sig)))
    monkeypatch.setattr(relay, "launch", lambda: launches.append(1))
    relay.settle(0)  # no grace: straight to the kill
    assert kills == ([(424242, signal.SIGKILL)] if still_daemon else [])
    assert launches == [1]
    assert json.loads(capsys.readouterr().out) == {"restarted": True}


def test_settle_tells_of_a_daemon_another_relay_replaced_while_it_waited(runtime, monkeypatch, capsys):
    # The daemon does not answer settle's first ping; it dies and another relay
    # starts a fresh one, which is idle when settle asks again.
    assert runtime.run("kept = 1").exit_code == 0
    relay = _relay_module(runtime.prefix)
    ping = relay.ping
    replaced = []

    def no_answer_then_replaced():
        if replaced:
            return ping()
        replaced.append(_kill_daemon(runtime))
        assert runtime.launch().returncode == 0
        return False

    monkeypatch.setattr(relay, "ping", no_answer_then_replaced)
    relay.settle(WAIT)
    assert json.loads(capsys.readouterr().out) == {"restarted": True}
    assert runtime.pid() != replaced[0] and runtime.run("'kept' in dir()").report == {"result": "False"}


# -- one daemon whatever the timing ------------------------------------------------------

def _waits_for_a_lock(pid):
    """Whether the process ``pid`` is blocked waiting for a file lock."""
    try:
        with open("/proc/locks") as f:
            rows = f.read().splitlines()
    except OSError:
        return False
    return any("->" in row.split() and str(pid) in row.split() for row in rows)


def _kill_daemon(runtime):
    """Kill the recorded daemon as an OOM kill would, between calls (its socket file stays)."""
    pid = runtime.pid()
    os.kill(pid, signal.SIGKILL)
    _wait_for(lambda: not _running(pid), "the killed daemon lives on")
    assert os.path.exists(runtime.sock)
    return pid


@pytest.mark.parametrize("second", ["run", "launch", "ensure"])
def test_relays_that_find_no_daemon_at_once_start_one_between_them(runtime, monkeypatch, second):
    # The first relay is held right before it starts its daemon, after it found
    # none; the second runs meanwhile, until it ends or waits for the first.
    assert runtime.run("1").exit_code == 0
    _kill_daemon(runtime)
    relay = _relay_module(runtime.prefix)
    others = []

    def popen(argv, **kwargs):
        if not others:
            if second == "run":
                proc = runtime.start_run("print('second')")[0]
            else:
                proc = subprocess.Popen(runtime.argv(second), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=runtime.env)
            others.append(proc)
            _wait_for(lambda: proc.poll() is not None or _waits_for_a_lock(proc.pid),
                      "the second relay neither ended nor waited")
        return subprocess.Popen(argv, **kwargs)

    monkeypatch.setattr(relay, "subprocess", SimpleNamespace(Popen=popen, DEVNULL=subprocess.DEVNULL))
    try:
        assert relay.main([runtime.prefix, "launch"]) == 0
        out, err = others[0].communicate(timeout=WAIT)
    finally:
        for proc in others:
            _end(proc)
    assert others[0].returncode == 0, err
    # The second relay found the killed daemon recorded; the one that serves it
    # was started by the first: the state is lost all the same, and it says so.
    if second == "run":
        assert out == b'"second"\n'
        assert json.loads(err.splitlines()[-1].split(b":", 2)[2]) == {"restarted": True}
    elif second == "ensure":
        assert json.loads(out) == {"restarted": True}
    runtime.wait_ready()
    assert daemon_pids(runtime.daemon) == [runtime.pid()]
    assert relay.listening(runtime.pid())  # the recorded daemon is the one that serves
    assert runtime.run("print('next')").out == ["next"]


GATED_DAEMON = """import importlib.util, os, sys, time
deadline = time.monotonic() + 60
while not os.path.exists(%r) and time.monotonic() < deadline:
    time.sleep(0.005)
spec = importlib.util.spec_from_file_location("daemon", %r)
daemon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(daemon)
daemon.start(sys.argv[1])
daemon.main_loop()
"""


def gate_daemon(runtime):
    """Have the runtime's daemon start listening only once the file it names
    (the path returned) exists."""
    go = os.path.join(runtime.dir, "go")
    real = runtime.prefix + "_unpatched.py"
    os.replace(runtime.daemon, real)
    with open(runtime.daemon, "w", encoding="utf-8") as f:
        f.write(GATED_DAEMON % (go, real))
    return go


@pytest.mark.parametrize("started_by", ["launch", "this-relay"])
def test_a_daemon_that_starts_listening_between_a_failed_connect_and_its_judgement_serves(runtime, monkeypatch,
                                                                                          started_by):
    # The daemon starts listening right after the relay's connection attempt
    # failed and before the relay judges it: it is reached, not replaced.
    go = gate_daemon(runtime)
    if started_by == "launch":
        assert runtime.launch().returncode == 0
    relay = _relay_module(runtime.prefix)
    failures = []

    class Socket(socket.socket):
        def connect(self, address):
            try:
                return socket.socket.connect(self, address)
            except (FileNotFoundError, ConnectionRefusedError):
                if os.path.exists(runtime.pid_file) and not failures:
                    failures.append(address)
                    open(go, "w").close()
                    runtime.wait_ready()
                raise

    monkeypatch.setattr(relay, "socket", SimpleNamespace(**dict(vars(socket), socket=Socket)))
    path, nonce = runtime.cell("print('never run here')")
    before = relay.recorded()
    conn, daemon = relay.connect(nonce, path)
    conn.close()
    # The state is lost when this relay started the daemon that serves.
    assert failures and daemon == relay.recorded() and (daemon != before) == (started_by == "this-relay")
    assert daemon_pids(runtime.daemon) == [runtime.pid()]
    assert "could not take a cell" not in runtime.log()


def test_a_connection_to_a_listener_under_the_pid_of_a_daemon_that_has_not_listened_is_not_taken(runtime,
                                                                                               monkeypatch):
    # A dead daemon's listening socket, which a process it forked from C holds,
    # under the socket's name; its pid reused by the fresh daemon recorded, which
    # has not listened yet (the kernel names the listener by its pid alone).
    go = gate_daemon(runtime)
    assert runtime.launch().returncode == 0
    relay = _relay_module(runtime.prefix)
    monkeypatch.setattr(relay, "listener", lambda conn: runtime.pid())
    unreachable = relay.unreachable
    judged = []

    def judge(*args):
        if not judged:
            open(go, "w").close()  # the fresh daemon listens from now on
        judged.append(args)
        return unreachable(*args)

    monkeypatch.setattr(relay, "unreachable", judge)
    path, nonce = runtime.cell("print('never run here')")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as dead:
        dead.bind(runtime.sock)
        dead.listen(16)
        conn, daemon = relay.connect(nonce, path)
    assert judged and daemon == relay.recorded()
    with conn:
        conn.settimeout(WAIT)
        conn.sendall(b'{"ping": true}\n')
        assert conn.recv(100) == b'{"t": "pong"}\n'


def test_a_connection_a_daemon_took_into_its_backlog_right_after_it_began_to_listen_is_kept(runtime,
                                                                                          monkeypatch):
    # The daemon begins to listen between the relay's check and its connect: the
    # connection waits in its backlog and is kept. One dropped would still be
    # accepted, and hold the daemon busy for the relay's next connection.
    go = gate_daemon(runtime)
    assert runtime.launch().returncode == 0
    relay = _relay_module(runtime.prefix)
    listened = relay.listened
    checks, connects = [], []

    def checked():
        if not checks:
            found = None  # as the check found it, before the daemon listened
            open(go, "w").close()
            runtime.wait_ready()
        else:
            found = listened()
        checks.append(found)
        return found

    class Socket(socket.socket):
        def connect(self, address):
            connects.append(address)
            return socket.socket.connect(self, address)

    monkeypatch.setattr(relay, "listened", checked)
    monkeypatch.setattr(relay, "socket", SimpleNamespace(**dict(vars(socket), socket=Socket)))
    path, nonce = runtime.cell("print('never run here')")
    conn, daemon = relay.connect(nonce, path)
    conn.close()
    assert len(connects) == 1 and daemon == relay.recorded()


def test_a_relay_waits_for_a_live_daemon_whose_backlog_is_full(runtime, monkeypatch):
    # More connections at once than the daemon's backlog holds (it is stopped
    # here): the connect is refused for now, and the relay waits for the daemon
    # to accept instead of replacing it.
    runtime.launch()
    runtime.wait_ready()
    pid = runtime.pid()
    relay = _relay_module(runtime.prefix)
    waiting, full = [], []

    class Socket(socket.socket):
        def connect(self, address):
            try:
                return socket.socket.connect(self, address)
            except BlockingIOError:
                full.append(address)
                if len(full) == 2:  # a daemon that cannot be reached is judged twice
                    for other in waiting:
                        other.close()
                    os.kill(pid, signal.SIGCONT)
                raise

    os.kill(pid, signal.SIGSTOP)
    try:
        # Stopped once every thread is (until then the daemon may still accept).
        _wait_for(lambda: all(_state_of("/proc/%d/task/%s" % (pid, task)) in (b"T", None)
                              for task in os.listdir("/proc/%d/task" % pid)), "the daemon did not stop")
        while True:
            other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            other.setblocking(False)
            try:
                other.connect(runtime.sock)
            except BlockingIOError:
                other.close()
                break
            waiting.append(other)
        monkeypatch.setattr(relay, "socket", SimpleNamespace(**dict(vars(socket), socket=Socket)))
        path, nonce = runtime.cell("print('never run here')")
        conn, daemon = relay.connect(nonce, path)
        conn.close()
    finally:
        os.kill(pid, signal.SIGCONT)
        for other in waiting:
            other.close()
    assert len(full) >= 2 and daemon == (pid, relay.start_time(pid)) and runtime.pid() == pid
    assert "could not take a cell" not in runtime.log()


# A worker the user's code forks and detaches: it has the daemon's command line
# and leads a group of its own. Its pid is the cell's value.
WORKERS = {
    "fork-setsid": (
        "import os, time\n"
        "worker = os.fork()\n"
        "if worker == 0:\n"
        "    os.setsid()\n"
        "    time.sleep(60)\n"
        "    os._exit(0)\n"
        "worker"
    ),
    "multiprocessing-setsid": (
        "import multiprocessing, os, time\n"
        "def work():\n"
        "    os.setsid()\n"
        "    time.sleep(60)\n"
        "worker = multiprocessing.get_context('fork').Process(target=work)\n"
        "worker.start()\n"
        "worker.pid"
    ),
}


@pytest.mark.parametrize("worker_code, then", [(WORKERS["fork-setsid"], "launch"),
                                              (WORKERS["multiprocessing-setsid"], "launch"),
                                              (WORKERS["fork-setsid"], "run")],
                         ids=["fork-setsid-launch", "multiprocessing-setsid-launch", "fork-setsid-run"])
def test_a_restart_of_the_interpreter_ends_no_worker_the_user_detached(runtime, worker_code, then):
    started = runtime.run(worker_code)
    old, worker = runtime.pid(), int(started.report["result"])
    _wait_for(lambda: _group(worker) == worker, "the worker did not detach")
    relay = _relay_module(runtime.prefix)
    assert relay.alive(old) and not relay.listening(worker)
    os.unlink(runtime.pid_file)  # the old daemon must be found without it
    if then == "launch":
        assert runtime.launch().returncode == 0
    else:
        os.unlink(runtime.sock)
        result = runtime.run("print('fresh')")
        assert (result.out, result.report) == (["fresh"], {"restarted": True})
    _wait_for(lambda: not _running(old), "the old daemon lives on")
    assert _running(worker)
    assert sorted(daemon_pids(runtime.daemon)) == sorted([runtime.pid(), worker])
    assert "pid %d)" % worker not in runtime.log()


def _group(pid):
    fields = open("/proc/%d/stat" % pid, "rb").read().rsplit(b")", 1)[1].split()
    return int(fields[2])


def test_only_a_daemon_of_this_prefix_is_alive(runtime):
    # Processes that mention the program without being a daemon of the prefix:
    # an editor or `cat` of the file, the program run for another prefix, or run
    # in the group of another process (as no relay starts it).
    sleep = "import time; time.sleep(60)"
    cases = [
        ([sys.executable, "-c", sleep, runtime.daemon], True, False),
        ([sys.executable, "-c", sleep, runtime.daemon, runtime.prefix + "x"], True, False),
        ([sys.executable, "-c", sleep, runtime.prefix, runtime.daemon], True, False),
        ([sys.executable, "-c", sleep, runtime.daemon, runtime.prefix], False, False),
        ([sys.executable, "-c", sleep, runtime.daemon, runtime.prefix], True, True),
    ]
    relay = _relay_module(runtime.prefix)
    procs = []
    try:
        for argv, leader, _ in cases:
            procs.append(subprocess.Popen(argv, start_new_session=leader))
        for proc in procs:
            # Until the program is loaded, the child's command line is its parent's.
            _wait_for(lambda: runtime.daemon.encode() in open("/proc/%d/cmdline" % proc.pid, "rb").read(),
                      "a process did not start")
        assert [relay.alive(proc.pid) for proc in procs] == [expected for _, _, expected in cases]
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


def test_ensure_starts_a_daemon_only_when_none_is_alive(runtime):
    def ensure():
        done = runtime.relay("ensure")
        assert done.returncode == 0 and done.stderr == b"", done.stderr
        return json.loads(done.stdout)

    assert ensure() == {"restarted": True}  # none yet
    assert runtime.run("kept = 'yes'").exit_code == 0
    pid = runtime.pid()
    assert ensure() == {"restarted": False}
    assert (runtime.pid(), runtime.run("kept").report) == (pid, {"result": "'yes'"})
    _kill_daemon(runtime)
    assert ensure() == {"restarted": True}
    assert runtime.pid() != pid and runtime.run("'kept' in dir()").report == {"result": "False"}


def test_ensure_tells_of_a_daemon_another_relay_started_a_moment_earlier(runtime, monkeypatch, capsys):
    # The recorded daemon died; another relay starts a fresh one right after
    # this one read the record: this relay starts none, and the state is gone.
    assert runtime.run("kept = 1").exit_code == 0
    dead = _kill_daemon(runtime)
    relay = _relay_module(runtime.prefix)
    start = relay.start

    def replaced_first(*args, **kwargs):
        assert runtime.launch().returncode == 0
        return start(*args, **kwargs)

    monkeypatch.setattr(relay, "start", replaced_first)
    assert relay.main([runtime.prefix, "ensure"]) == 0
    assert json.loads(capsys.readouterr().out) == {"restarted": True}
    assert runtime.pid() != dead and runtime.run("'kept' in dir()").report == {"result": "False"}


@pytest.mark.parametrize("replaced_by", ["launch-after-a-death", "settle-without-grace"])
def test_run_tells_of_a_daemon_another_relay_replaced_right_before_it_connected(runtime, monkeypatch, capfd,
                                                                             replaced_by):
    # The recorded daemon is replaced by another relay after this one began and
    # before it connects: the one found dead and started anew, or a live one a
    # settle gave up on. The cell runs in the fresh interpreter, and says so.
    assert runtime.run("kept = 1").exit_code == 0
    old = runtime.pid()
    relay = _relay_module(runtime.prefix)
    connect = relay.connect

    def replaced_first(*args):
        if replaced_by == "launch-after-a-death":
            _kill_daemon(runtime)
            assert runtime.launch().returncode == 0
        else:
            assert runtime.settle(grace=0) == {"restarted": True}
        return connect(*args)

    monkeypatch.setattr(relay, "connect", replaced_first)
    path, nonce = runtime.cell("print('ran'); 'kept' in dir()")
    with pytest.raises(SystemExit) as done:
        relay.run(path, nonce)
    out, err = capfd.readouterr()
    assert (done.value.code, out) == (0, '"ran"\n')
    mark = "QX_LITE_REPORT:%s:" % nonce
    assert err.startswith(mark) and json.loads(err[len(mark):]) == {"result": "False", "restarted": True}
    assert runtime.pid() != old


def test_a_relay_that_waited_on_a_deleted_lock_file_holds_the_lock_under_its_name(runtime):
    # A cell cleaning up /tmp deletes the lock file while one relay holds it and
    # another waits, and a third makes it anew: once the first lets go, the
    # second must hold the file now named so, not the deleted one.
    relay = _relay_module(runtime.prefix)
    first = os.open(relay.LOCK, os.O_RDWR | os.O_CREAT)
    fcntl.flock(first, fcntl.LOCK_EX)
    entered, leave = threading.Event(), threading.Event()

    def second():
        with relay.launch_lock():
            entered.set()
            leave.wait(WAIT)

    waiter = threading.Thread(target=second)
    waiter.start()
    try:
        _wait_for(lambda: _waits_for_a_lock(os.getpid()), "the second relay did not wait")
        os.unlink(relay.LOCK)
        third = os.open(relay.LOCK, os.O_RDWR | os.O_CREAT)  # a third relay makes the file anew
        os.close(first)
        assert entered.wait(WAIT)
        try:
            with pytest.raises(BlockingIOError):
                fcntl.flock(third, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(third)
    finally:
        leave.set()
        waiter.join(WAIT)


# When the relay that started a fresh daemon (the recorded one died between
# calls) is ended before it told its call: while the daemon starts, or while
# the cell runs on it.
ENDED = ["while-the-fresh-daemon-starts", "while-the-cell-runs-on-it"]


@pytest.mark.parametrize("then", ["settle", "run", "ensure"])
@pytest.mark.parametrize("ended", ENDED)
def test_a_loss_a_relay_was_ended_before_telling_is_told_once_by_the_next_call(runtime, ended, then):
    # Only the ended relay knew: the next call that can tell the loss (a settle
    # after a time limit, a run after a cancellation, an ensure) tells it, and
    # no call after it does.
    assert runtime.run("kept = 1").exit_code == 0
    dead = _kill_daemon(runtime)
    go = gate_daemon(runtime)
    proc, _, _ = runtime.start_run("import time\nprint('running', flush=True)\ntime.sleep(%d)" % WAIT)
    try:
        _wait_for(lambda: runtime.pid() != dead, "the relay started no daemon")
        if ended == "while-the-cell-runs-on-it":
            open(go, "w").close()
            assert _wait_for_line(proc) == b'"running"\n'
        proc.kill()  # the host's time limit, or a cancellation
        proc.wait()
    finally:
        _end(proc)
    open(go, "w").close()
    if then == "settle":
        assert runtime.settle(grace=WAIT) == {"restarted": True}
    elif then == "run":
        # Once the interrupted cell is over (a call right away would find the daemon busy).
        runtime.wait_ready()
        assert converse(runtime.sock, b'{"ping": true}\n') == b'{"t": "pong"}\n'
        told = runtime.run("'kept' in dir()")
        assert (told.exit_code, told.report) == (0, {"result": "False", "restarted": True}), runtime.log()
    else:
        done = runtime.relay("ensure")
        assert json.loads(done.stdout) == {"restarted": True}, done.stderr
    assert runtime.settle(grace=WAIT) == {"restarted": False}
    later = runtime.run("'kept' in dir()")
    assert (later.exit_code, later.report) == (0, {"result": "False"})
    assert json.loads(runtime.relay("ensure").stdout) == {"restarted": False}
    assert daemon_pids(runtime.daemon) == [runtime.pid()]


# Runs as the first process of a pid namespace of its own, where pids are given
# in order and nothing else takes one: starts a daemon and sets a variable in it,
# then runs the relay command COMMAND in this process. Right after that relay read
# the record, another relay ("ensure", which tells its own call) replaces the
# daemon by a fresh one under the same pid. What the relay writes is the output.
PID_REUSE = r"""
import importlib.util, json, os, signal, subprocess, sys
prefix, command = sys.argv[1:]
client = prefix + "_client.py"
spec = importlib.util.spec_from_file_location("relay", client)
relay = importlib.util.module_from_spec(spec)
spec.loader.exec_module(relay)
relay.configure(prefix)


def call(*args):
    done = subprocess.run([sys.executable, "-u", client, prefix] + list(args), capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done


with open(prefix + "_cell_1.py", "w") as f:
    f.write("kept = 1")
call("run", prefix + "_cell_1.py", "1")
recorded = relay.recorded


def read_then_replaced():
    relay.recorded = recorded
    before = recorded()
    os.kill(before[0], signal.SIGKILL)
    os.waitpid(before[0], 0)  # this process, the first of the namespace, reaps it: its pid is free
    # The next two processes: the relay below, then the daemon it starts.
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(before[0] - 2))
    assert json.loads(call("ensure").stdout) == {"restarted": True}
    fresh = recorded()
    assert fresh[0] == before[0] and fresh[1] != before[1], (before, fresh)
    return before


relay.recorded = read_then_replaced
if command == "run":
    with open(prefix + "_cell_2.py", "w") as f:
        f.write("print('ran'); 'kept' in dir()")
    relay.run(prefix + "_cell_2.py", "2")
elif command == "settle":
    relay.settle(60.0)
else:
    relay.main([prefix, "ensure"])
"""
# A process in a pid namespace of its own, which it sees in /proc, and may set
# the namespace's next pid.
OWN_PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


def _pid_namespaces():
    try:
        probe = subprocess.run(OWN_PID_NAMESPACE + ["sh", "-c", "echo 10 > /proc/sys/kernel/ns_last_pid"],
                               capture_output=True, timeout=WAIT)
    except (OSError, subprocess.SubprocessError):
        return False
    return probe.returncode == 0


@pytest.mark.parametrize("command", ["run", "settle", "ensure"])
def test_a_fresh_daemon_under_the_pid_recorded_when_the_relay_began_is_told_by_its_start_time(runtime, command):
    # Another relay replaces the recorded daemon right after this one read the
    # record, and tells its own call; the fresh daemon gets the old one's pid.
    if not _pid_namespaces():
        pytest.skip("no pid namespace of its own can be made here")
    script = os.path.join(runtime.dir, "pid_reuse.py")
    with open(script, "w") as f:
        f.write(PID_REUSE)
    # Every process of the namespace ends with its first.
    done = subprocess.run(OWN_PID_NAMESPACE + [sys.executable, script, runtime.prefix, command],
                          capture_output=True, timeout=3 * WAIT, env=runtime.env)
    out, err = done.stdout.decode(), done.stderr.decode()
    if command == "run":
        mark = "QX_LITE_REPORT:2:"
        assert (done.returncode, out) == (0, '"ran"\n'), err
        assert err.startswith(mark) and json.loads(err[len(mark):]) == {"result": "False", "restarted": True}
    else:
        assert (done.returncode, out) == (0, '{"restarted": true}\n'), err


@pytest.mark.parametrize("found", ["before-the-connect", "right-after-it"])
@pytest.mark.parametrize("listener", ["interpreter", "other-process"])
def test_a_connection_is_kept_only_when_the_recorded_interpreter_made_the_socket_it_reached(runtime, monkeypatch,
                                                                                            listener, found):
    # The relay's check finds the recorded interpreter listening before the
    # connect, or only right after it (the interpreter began to listen in
    # between). The connection reached its socket, or one another process made
    # (a dead interpreter's, which a process forked from C holds): that one is
    # never accepted, and is dropped; the relay connects again.
    go = gate_daemon(runtime)
    assert runtime.launch().returncode == 0
    relay = _relay_module(runtime.prefix)
    if found == "before-the-connect":
        open(go, "w").close()
        runtime.wait_ready()
    listened = relay.listened
    checks, connects = [], []
    aside = runtime.sock + ".aside"
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)

    def checked():
        daemon = listened()
        if not checks and found == "right-after-it":
            assert daemon is None
            open(go, "w").close()
            runtime.wait_ready()
        checks.append(daemon)
        return daemon

    class Socket(socket.socket):
        def connect(self, address):
            connects.append(address)
            if len(connects) > 1 or listener == "interpreter":
                return socket.socket.connect(self, address)
            # The socket's name leads to another process's socket for this connect.
            os.rename(runtime.sock, aside)
            other.bind(runtime.sock)
            other.listen(16)
            try:
                return socket.socket.connect(self, address)
            finally:
                os.rename(aside, runtime.sock)

    monkeypatch.setattr(relay, "listened", checked)
    monkeypatch.setattr(relay, "socket", SimpleNamespace(**dict(vars(socket), socket=Socket)))
    path, nonce = runtime.cell("print('never run here')")
    with other:
        conn, daemon = relay.connect(nonce, path)
    with conn:
        assert daemon == relay.recorded() and relay.listener(conn) == daemon[0]
        assert len(connects) == (1 if listener == "interpreter" else 2)
        conn.settimeout(WAIT)
        conn.sendall(b'{"ping": true}\n')
        assert conn.recv(100) == b'{"t": "pong"}\n'
    assert "could not take a cell" not in runtime.log()
