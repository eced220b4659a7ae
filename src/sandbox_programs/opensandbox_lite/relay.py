"""Relay between the host and the interpreter daemon of an OpenSandbox Lite sandbox.

The sandbox's command service runs it once per host step:

    python3 -u <prefix>_client.py <prefix> launch
    python3 -u <prefix>_client.py <prefix> run <cell path> <nonce>
    python3 -u <prefix>_client.py <prefix> settle <grace seconds>
    python3 -u <prefix>_client.py <prefix> ensure

"launch" starts the daemon unless a live one is recorded; "ensure" does the
same and says on stdout whether the interpreter's state is lost
({"restarted": ...}); "run" has the daemon run one cell file, writes every
line the cell printed as a JSON string literal on its own stdout or stderr and
ends with one report line on stderr; "settle" waits for an interrupted daemon
to become idle and replaces it when it will not, and says whether the state is
lost.  The state is lost when the daemon recorded at the end (for "run", the
one that takes the cell) is not the one recorded when the relay began (by pid
and start time), whichever relay replaced it; "run" says so in its report.
A relay that starts a daemon where one had served records the loss first (the
loss record under the prefix), and the next relay that tells a loss ("run" in
its report, "settle" and "ensure" in their answer) takes the record with it: a
relay ended before it could tell (the host's time limit, a cancellation) leaves
the loss to the next call, which tells it once.
"run" sends the cell only to the live daemon recorded, as the process that
listens on the socket: a connection that another process's socket takes (a
dead daemon's, still held by a process a cell forked from C, which never
accepts) counts as a socket that cannot be reached, and the relay goes on
until the recorded daemon, or the fresh one it starts, takes it.  It keeps no
state of its own: the pid file, the ready file, the loss record, the socket and
the log under the prefix carry it.  Relays run at the same time: each
decides whether a daemon must be started, and starts it, holding the lock file
under the prefix, so that they start one daemon between them.  Runs under the
sandbox image's own Python (3.8 or later).

Exit codes of "run": 0 the cell ran, 1 it raised, 3 no daemon came up, 4 the
daemon was busy, 5 the daemon died running the cell (told once the daemon is
gone, whatever processes the cell forked still hold), 6 it dropped the cell and
lives on, 7 the daemon could not take the cell (it exited before reading it, or
could not be reached): the cell did not run, and a fresh daemon has been started;
8 the daemon program is missing, so no daemon could be started (the host writes
the programs again).
"""

import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

REPORT_MARK = "QX_LITE_REPORT:"
STARTUP_TIMEOUT = 60.0
LOG_TAIL_CHARS = 2000
CONNECT_INTERVAL = 0.01
GONE_WAIT = 1.0
KILL_WAIT = 2.0
POLL_INTERVAL = 0.02
NAMED_INTERVAL = 0.001
PING_INTERVAL = 0.05
PING_TIMEOUT = 1.0
# How often "run" checks that the daemon serving its cell still lives, however
# long the connection stays open: a process the cell forked holds a copy of the
# daemon's end, so the connection does not end when the daemon does.
WATCH_INTERVAL = 0.2
READ_CHUNK = 65536
OUT_FRAME = b'{"t": "out", "d": '
ERR_FRAME = b'{"t": "err", "d": '
PROC_ROOT = "/proc"
# The flag of a listening socket in the system's table of Unix sockets.
SO_ACCEPTCON = 0x10000

PREFIX = None
DAEMON = None
SOCK = None
PID = None
READY = None
LOST = None
LOG = None
LOCK = None


def configure(prefix):
    global PREFIX, DAEMON, SOCK, PID, READY, LOST, LOG, LOCK
    PREFIX = prefix
    DAEMON = prefix + "_daemon.py"
    SOCK = prefix + ".sock"
    PID = prefix + ".pid"
    # Written by each daemon once it listens: its pid.
    READY = prefix + ".ready"
    # There while a loss of the interpreter's state has been told to no call.
    LOST = prefix + ".lost"
    LOG = prefix + ".log"
    LOCK = prefix + ".lock"


def read_pid(path):
    try:
        with open(path, "rb") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def daemon_pid():
    return read_pid(PID)


def ready(pid):
    """Whether the daemon ``pid`` has listened on the socket."""
    return pid is not None and read_pid(READY) == pid


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name, the state first (the
    name, in parentheses, may hold blanks and parentheses of its own); None when
    the file cannot be read or is cut short."""
    try:
        with open("%s/%d/stat" % (PROC_ROOT, pid), "rb") as f:
            line = f.read()
    except (OSError, OverflowError):
        return None
    fields = line[line.rfind(b")") + 1:].split()
    # Up to the 22nd field of the line, the start time.
    return fields if len(fields) >= 20 else None


def listening_sockets():
    """The names ("socket:[inode]", as a process's descriptors read) of the listening
    sockets bound to SOCK, whether or not the socket's file is still there."""
    inodes = set()
    try:
        with open(PROC_ROOT + "/net/unix", "rb") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return inodes
    # Num RefCount Protocol Flags Type St Inode Path; a bound name stays in the
    # table after its file is deleted.
    path = SOCK.encode("utf-8")
    for row in rows:
        fields = row.split(None, 7)
        try:
            if len(fields) == 8 and int(fields[3], 16) & SO_ACCEPTCON and fields[7] == path:
                inodes.add("socket:[%s]" % fields[6].decode("ascii"))
        except ValueError:
            continue
    return inodes


def holds(pid, sockets):
    """Whether the process ``pid`` has one of ``sockets`` open."""
    if not sockets:
        return False
    fds = "%s/%d/fd" % (PROC_ROOT, pid)
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for fd in names:
        try:
            if os.readlink("%s/%s" % (fds, fd)) in sockets:
                return True
        except OSError:
            continue
    return False


def listening(pid):
    """Whether the daemon ``pid`` holds a listening socket bound to SOCK, whether or
    not the socket's file is still there (False where the system does not tell)."""
    return pid is not None and holds(pid, listening_sockets())


def start_time(pid):
    """The 22nd field of the process's stat line, its start time in clock ticks
    after boot; None where the system does not tell."""
    fields = proc_stat(pid)
    return fields[19] if fields is not None else None


def age(pid):
    """Seconds since the process ``pid`` started; None where the system does not tell."""
    fields = proc_stat(pid)
    if fields is None:
        return None
    try:
        with open(PROC_ROOT + "/uptime", "rb") as f:
            uptime = float(f.read().split()[0])
        # The 22nd field of the line, the start time in clock ticks after boot.
        return uptime - int(fields[19]) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def unreachable(pid, restarted):
    """Whether the live daemon ``pid``, whose socket is missing or refuses, has
    listened (or has had a whole start-up to do so): then it cannot be reached,
    and waiting would not change that.  A daemon this relay started itself is
    given its whole start-up."""
    if ready(pid) or listening(pid):
        return True
    if restarted:
        return False
    started = age(pid)
    return started is not None and started > STARTUP_TIMEOUT


def ours(pid):
    """Whether ``pid`` is a live daemon of this prefix as a process tells it: not a
    zombie, started with the daemon program and this prefix as its arguments,
    leading its own process group (as `launch` starts it), and seeing the prefix's
    directory as this relay does (other sandboxes on the same system share its
    process table, each with a /tmp of its own, and run daemons with the same
    command line).  A process whose command line merely mentions the program (an
    editor, `cat`) is none.

    A worker a cell forked from a daemon (and detached into a group of its own)
    has all of this too: what only a serving daemon has is its listening socket,
    which the daemon closes in every child it forks (see `daemons`)."""
    fields = proc_stat(pid)
    if fields is None or fields[0] == b"Z" or fields[2] != str(pid).encode("ascii"):
        return False
    try:
        with open("%s/%d/cmdline" % (PROC_ROOT, pid), "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    daemon, prefix = DAEMON.encode("utf-8"), PREFIX.encode("utf-8")
    if not any(args[i] == daemon and args[i + 1] == prefix for i in range(len(args) - 1)):
        return False
    directory = os.path.dirname(os.path.abspath(PREFIX))
    try:
        here = os.stat(directory)
    except OSError:
        return False
    try:
        # The directory as the process sees it (through its own mounts).
        there = os.stat("%s/%d/root%s" % (PROC_ROOT, pid, directory))
    except PermissionError:
        # A process this relay may not look into (a cell made the daemon
        # undumpable): its command line has to do.
        return True
    except OSError:
        return False
    return (there.st_dev, there.st_ino) == (here.st_dev, here.st_ino)


def alive(pid):
    """Whether `pid` is a live interpreter daemon of this prefix (`ours`); without
    /proc, whether it is a live process."""
    if pid is None:
        return False
    if os.path.isdir(PROC_ROOT):
        return ours(pid)
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return False
    except OSError:
        pass
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    return True


class launch_lock(object):
    """Holds the lock file under the prefix: whoever decides whether a daemon must
    be started, and starts it, does so holding it.

    A lock file deleted while a relay waited for it (a cell may clean up /tmp)
    locks nothing: the relay takes the file now under that name instead.  Where no
    lock can be taken at all (the file cannot be made), the relay goes on without."""

    def __enter__(self):
        self.fd = None
        while True:
            try:
                fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o600)
            except OSError:
                return self
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                held, named = os.fstat(fd), os.stat(LOCK)
            except OSError:
                os.close(fd)
                continue
            if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                self.fd = fd
                return self
            os.close(fd)

    def __exit__(self, *exc):
        if self.fd is not None:
            os.close(self.fd)
        return False


def start(replacing=None):
    """Start a daemon unless the pid file names a live one; with ``replacing`` (the
    pid of a daemon judged unable to serve), end that one first, unless the pid
    file names another live daemon by now (another relay replaced it).  Deciding
    and starting are one step under the launch lock, so relays that find no
    daemon at the same time start one between them.  Returns whether this relay
    started one."""
    with launch_lock():
        pid = daemon_pid()
        if pid != replacing and alive(pid):
            return False
        if replacing is not None:
            kill_group(replacing)
        launch()
        return True


def launch():
    """Start a daemon in a session of its own and record its pid (under the launch
    lock, see `start`).  Where a daemon has served (it has listened, or one still
    serves), its state is lost: the loss is recorded before the new daemon starts."""
    serving = daemons()
    if serving or os.path.exists(READY):
        note_loss()
    # Until the new daemon listens, none is ready (whatever pid it gets).
    discard(READY)
    # The new daemon replaces any still serving: one that lost its pid file
    # would otherwise live on beside it, with every process of its cells.
    for pid in serving:
        log_line("the interpreter (pid %d) is still running; ending it" % pid)
        kill_group(pid)
    with open(LOG, "ab") as log:
        child = subprocess.Popen(
            [sys.executable, "-u", DAEMON, PREFIX],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            start_new_session=True,
            close_fds=True,
        )
    named(child)
    tmp = PID + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(child.pid))
    os.replace(tmp, PID)
    return child.pid


def note_loss():
    """Record that the interpreter's state is lost, until a call is told (`told`)."""
    try:
        with open(LOST, "wb"):
            pass
    except OSError:
        pass


def told(lost):
    """Whether the call this relay answers is to be told that the state is lost:
    ``lost`` (this relay found so) or a loss recorded that no call was told of.
    The record goes either way, right before the answer that tells it; of
    relays that answer at once, one takes it."""
    try:
        os.unlink(LOST)
    except OSError:
        return lost
    return True


def daemons():
    """The daemons of this prefix that serve (`ours`, holding a listening socket
    bound to SOCK), whatever the pid file says; none where the system does not
    tell.

    A worker a cell forked and detached has a daemon's command line and group,
    but not its socket, which the daemon closes in each child it forks: it is the
    user's, and outlives a restart of the interpreter.
    """
    if not os.path.isdir(PROC_ROOT):
        return []
    sockets = listening_sockets()
    if not sockets:
        return []
    found = []
    for entry in os.listdir(PROC_ROOT):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        pid = int(entry)
        if ours(pid) and holds(pid, sockets):
            found.append(pid)
    return found


def named(child):
    """Wait until the command line of a just-started daemon names it.

    The kernel lets the parent go on while the new program is still being
    loaded, and until then the child's command line reads empty: a pid
    recorded at once could be judged dead (and replaced) by the next check.
    Returns at once without /proc, or when the child has ended.
    """
    if not os.path.isdir(PROC_ROOT):
        return
    deadline = time.monotonic() + STARTUP_TIMEOUT
    while child.poll() is None and time.monotonic() < deadline:
        if ours(child.pid) or proc_stat(child.pid) is None:
            return
        time.sleep(NAMED_INTERVAL)


def log_tail():
    try:
        with open(LOG, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return text[-LOG_TAIL_CHARS:].strip()


def discard(path):
    try:
        os.unlink(path)
    except Exception:
        pass


def log_line(text):
    """Append one line of the relay's own to the daemon log."""
    try:
        with open(LOG, "ab") as log:
            log.write(("relay: %s\n" % text).encode("utf-8", "replace"))
    except OSError:
        pass


def kill_group(pid):
    """Kill the daemon ``pid`` with every process of its group, and wait (a
    little) until it is gone.  The pid may have been reused since the last
    check: its group is killed only while it is still a daemon (`alive`)."""
    if not alive(pid):
        return
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass
    deadline = time.monotonic() + KILL_WAIT
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(POLL_INTERVAL)


def replace(nonce, cell_path, pid, why):
    """The daemon ``pid`` could not take the cell: end it, with every process of its
    group, start a fresh one for the next call, and report the cell as not run."""
    log_line("the interpreter (pid %s) could not take a cell (%s); starting a new one" % (pid, why))
    tail = log_tail()
    discard(cell_path)
    start(replacing=pid)
    # The report tells that the state is lost.
    told(True)
    finish(nonce, {"daemon": "replaced", "log": tail}, 7)


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def finish(nonce, payload, code):
    sys.stdout.flush()
    line = "%s%s:%s\n" % (REPORT_MARK, nonce, json.dumps(payload))
    write_all(2, line.encode("ascii"))
    sys.stderr.flush()
    sys.exit(code)


def listener(conn):
    """The pid of the process that made the listening socket ``conn`` reached (the
    kernel names it for a connection not yet accepted too); None where the system
    does not tell."""
    try:
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        pid = struct.unpack("3i", creds)[0]
    except (AttributeError, OSError, struct.error):
        return None
    return pid if pid > 0 else None


def listened():
    """The live daemon recorded once it has listened on the socket, as its pid and
    start time (`process`); None when there is none (none recorded, or one still
    starting)."""
    pid = daemon_pid()
    if not alive(pid) or not (ready(pid) or listening(pid)):
        return None
    return process(pid)


def connect(nonce, cell_path):
    """A connection to the live daemon recorded, and that daemon as its pid and start
    time (`process`; None where the system does not tell which process listens).

    A connection reaches that daemon when the listening socket it reached is the
    one of the daemon recorded, live and listening right before the connect or
    right after it (the kernel names the listener by the pid of the process that
    made it).  A process a cell forked without the daemon's fork handlers (from C, as
    native libraries fork) holds a copy of the daemon's listening socket: once
    the daemon has died, connections are taken into that socket's backlog and
    never accepted, until a fresh daemon listens under the socket's name (and
    the dead daemon's pid may name that fresh daemon by then).  Such a
    connection, a socket that is missing or refuses, and a backlog that is full
    reach no daemon that will serve: the relay starts a daemon when the recorded
    one is dead, replaces a live one that cannot be reached, and otherwise waits
    for the recorded daemon (one still starting) to take the connection."""
    deadline = time.monotonic() + STARTUP_TIMEOUT
    # This relay started a daemon itself: it gives it its whole start-up, and
    # does not start another when it dies.
    restarted = False
    suspect = None
    while True:
        daemon = listened()
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # A connect that blocked would wait on a full backlog that nobody accepts.
        conn.setblocking(False)
        try:
            conn.connect(SOCK)
        except (FileNotFoundError, ConnectionRefusedError, BlockingIOError) as exc:
            conn.close()
            failure = exc
        except BaseException:
            conn.close()
            raise
        else:
            pid = listener(conn)
            if pid is None or not os.path.isdir(PROC_ROOT):
                conn.setblocking(True)
                return conn, None
            if daemon is None or pid != daemon[0]:
                # A daemon that began to listen right after the check: the
                # connection waits in its backlog, and it will take it.
                daemon = listened()
            if daemon is not None and pid == daemon[0]:
                conn.setblocking(True)
                return conn, daemon
            conn.close()
            failure = "it is held by a process (pid %d) that is not the interpreter" % pid
        pid = daemon_pid()
        if not alive(pid):
            if restarted:
                discard(cell_path)
                finish(nonce, {"daemon": "failed", "log": log_tail()}, 3)
            if not os.path.exists(DAEMON):
                log_line("the interpreter's program %s is missing" % DAEMON)
                discard(cell_path)
                finish(nonce, {"daemon": "missing", "log": log_tail()}, 8)
            # Another relay may have started one meanwhile: then this one waits
            # for it as for any daemon still starting.
            if start():
                restarted = True
            continue
        # A full backlog is the live daemon's when it listens: it accepts soon.
        elif not isinstance(failure, BlockingIOError) and unreachable(pid, restarted):
            # Judged twice, with a connection attempt in between: a daemon that
            # began to listen right after the first attempt is not replaced.
            if suspect == pid:
                replace(nonce, cell_path, pid, "its socket cannot be reached: %s" % (failure,))
            suspect = pid
            continue
        elif time.monotonic() > deadline:
            discard(cell_path)
            finish(nonce, {"daemon": "failed", "log": log_tail()}, 3)
        time.sleep(CONNECT_INTERVAL)


def process(pid):
    """The process ``pid`` as (pid, start time); the start time is None where the
    system does not tell."""
    return (pid, start_time(pid))


def recorded():
    """The live daemon recorded (`process`); None when the pid file names none."""
    pid = daemon_pid()
    return process(pid) if alive(pid) else None


def ended(process):
    """Whether the process (pid, start time) has ended: its pid names no process,
    a zombie, or a process started later.  Whatever it runs meanwhile (a cell
    may rename it) does not matter."""
    pid, started = process
    fields = proc_stat(pid)
    return fields is None or fields[0] == b"Z" or fields[19] != started


def run(cell_path, nonce):
    before = recorded()
    conn, daemon = connect(nonce, cell_path)
    # The state is lost when the daemon that serves the cell (where the system
    # does not tell which, the one recorded now) is not the one recorded when
    # this relay began, whichever relay replaced it.
    lost = (daemon if daemon is not None else recorded()) != before
    try:
        conn.sendall((json.dumps({"path": cell_path}) + "\n").encode("ascii"))
    except (BrokenPipeError, ConnectionResetError):
        # A busy daemon answers and hangs up at once; its answer is still there.
        pass
    # The connection's end alone does not tell that the daemon died: every
    # process a cell forks holds a copy of the daemon's end for as long as it
    # runs. The daemon itself is watched instead; once it is gone, what it sent
    # before is still queued here, and is read before the connection counts as
    # ended.
    conn.settimeout(WATCH_INTERVAL)
    watch_at = time.monotonic() + WATCH_INTERVAL
    drain_until = None
    pending = bytearray()
    while True:
        try:
            chunk = conn.recv(READ_CHUNK)
        except socket.timeout:
            chunk = None
        except (BlockingIOError, ConnectionResetError):
            chunk = b""
        now = time.monotonic()
        if daemon is not None and drain_until is None and (chunk is None or now >= watch_at):
            watch_at = now + WATCH_INTERVAL
            if ended(daemon):
                drain_until = now + GONE_WAIT
                conn.setblocking(False)
        if chunk is None:
            continue
        if drain_until is not None and now > drain_until:
            chunk = b""
        if not chunk:
            break
        pending += chunk
        end = pending.rfind(b"\n")
        if end == -1:
            continue
        block = bytes(pending[:end])
        del pending[:end + 1]
        out = []
        err = []
        if relay_block(block, out, err):
            flush_lines(out, err)
            continue
        for line in block.split(b"\n"):
            # The daemon writes an output frame as exactly these bytes around the
            # JSON string literal of its text, which is the line to relay.
            if line.startswith(OUT_FRAME) and line.endswith(b"}"):
                out.append(line[len(OUT_FRAME):-1] + b"\n")
                continue
            if line.startswith(ERR_FRAME) and line.endswith(b"}"):
                err.append(line[len(ERR_FRAME):-1] + b"\n")
                continue
            frame = json.loads(line.decode("ascii"))
            kind = frame.get("t")
            if kind == "out":
                out.append((json.dumps(frame["d"]) + "\n").encode("ascii"))
            elif kind == "err":
                err.append((json.dumps(frame["d"]) + "\n").encode("ascii"))
            elif kind == "busy":
                flush_lines(out, err)
                discard(cell_path)
                finish(nonce, {"busy": True}, 4)
            elif kind == "done":
                flush_lines(out, err)
                report = frame["report"]
                if told(lost):
                    report["restarted"] = True
                finish(nonce, report, 1 if "error" in report else 0)
        # Lines are written as they arrive; each batch received is flushed before
        # the next wait on the socket.
        flush_lines(out, err)
    conn.close()

    # The connection ended without "done": the daemon dropped the cell or died.
    # A daemon that has just died can look alive until it is reaped.
    # It is judged by the process that served the cell where the system tells
    # which: the pid file may name another daemon by now.
    pid = daemon_pid() if daemon is None else daemon[0]

    def serves():
        return alive(pid) and (daemon is None or not ended(daemon))

    deadline = time.monotonic() + GONE_WAIT
    while serves() and time.monotonic() < deadline:
        time.sleep(POLL_INTERVAL)
    if serves():
        finish(nonce, {"daemon": "error", "log": log_tail()}, 6)
    if os.path.exists(cell_path):
        # The daemon deletes the file right before running the cell.
        replace(nonce, cell_path, pid, "it exited before running it")
    start()
    # The report tells that the state is lost.
    told(True)
    finish(nonce, {"daemon": "died"}, 5)


def relay_block(block, out, err):
    """Relay a block of whole frames (without its last line feed) that are all
    output frames of one stream, in bulk; False for any other block.

    A frame's JSON holds no raw line feed, so the line feeds of the block are its
    frame boundaries.
    """
    for head, lines in ((OUT_FRAME, out), (ERR_FRAME, err)):
        if not block.startswith(head) or not block.endswith(b"}"):
            continue
        boundary = b"}\n" + head
        frames = block.count(b"\n") + 1
        if block.count(boundary) != frames - 1:
            return False
        lines.append(block[len(head):-1].replace(boundary, b"\n") + b"\n")
        return True
    return False


def flush_lines(out, err):
    if out:
        write_all(1, b"".join(out))
        del out[:]
    if err:
        write_all(2, b"".join(err))
        del err[:]


def ping():
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(PING_TIMEOUT)
    try:
        conn.connect(SOCK)
        conn.sendall(b'{"ping": true}\n')
        answer = bytearray()
        while b"\n" not in answer:
            chunk = conn.recv(4096)
            if not chunk:
                break
            answer += chunk
        message = json.loads(bytes(answer).split(b"\n", 1)[0].decode("utf-8"))
        return isinstance(message, dict) and message.get("t") == "pong"
    except (OSError, ValueError):
        return False
    finally:
        conn.close()


def answer(restarted):
    sys.stdout.write(json.dumps({"restarted": told(restarted)}) + "\n")
    sys.stdout.flush()


def settle(grace):
    deadline = time.monotonic() + grace
    before = recorded()
    pid = daemon_pid()
    while time.monotonic() < deadline:
        pid = daemon_pid()
        if not alive(pid):
            start()
            answer(True)
            return
        if ping():
            # An idle daemon keeps the state unless it replaced the one recorded
            # when this relay began (another relay found that one dead).
            answer(recorded() != before)
            return
        time.sleep(PING_INTERVAL)
    # The daemon that would not answer is replaced, unless another relay has
    # done so already: either way its state is gone.
    start(replacing=pid)
    answer(True)


def main(argv):
    configure(argv[0])
    command = argv[1]
    args = argv[2:]
    if command == "launch":
        start()
        return 0
    if command == "ensure":
        # The state is lost when the daemon now recorded is not the one recorded
        # before, also when another relay replaced it a moment earlier.
        before = recorded()
        answer(start() or recorded() != before)
        return 0
    if command == "run":
        run(args[0], args[1])
        return 0
    if command == "settle":
        settle(float(args[0]))
        return 0
    sys.stderr.write("unknown command: %s\n" % command)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
