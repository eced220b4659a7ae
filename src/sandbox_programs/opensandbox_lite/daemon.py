"""Interpreter daemon of an OpenSandbox Lite sandbox.

One long-lived IPython shell that runs every cell of the sandbox, so that
variables and imports persist from call to call.  It serves one connection at
a time on a Unix-domain socket, captures what a cell writes to descriptors 1
and 2, streams it line by line as JSON frames and ends each cell with a
report of its value and error, once everything the cell wrote has been
relayed.  Before and after every cell it puts the capture back where a cell
moved it (descriptors 1 and 2, `sys.stdout` and `sys.stderr`, and their
blocking mode), and says so on the next cell's standard error when a
descriptor was pointed at something else.  When the capture cannot be put
back, or the daemon lacks what it needs to take a cell (descriptors, memory),
it exits, and the relay starts a fresh daemon.

Report members: "result" (the value's text), "error" ({"name", "value"}),
"cut" (true: part of the cell's output could not be relayed; the daemon
exits after such a cell).

Usage: python3 -u <prefix>_daemon.py <prefix>

Runs under the sandbox image's own Python (3.8 or later) and needs IPython.
"""

import binascii
import builtins
import errno
import fcntl
import getpass
import io
import json
import os
import queue
import select
import signal
import socket
import sys
import threading
import time
from json.encoder import encode_basestring_ascii as encode_string

# Ends what each cell wrote to descriptors 1 and 2. Made anew by every daemon,
# so that no output of a cell can be taken for it.
MARK = b"\x00\x1fQX_LITE_" + binascii.hexlify(os.urandom(16)) + b"\x1f\x00"
READ_CHUNK = 65536
# At the end of a cell the daemon waits for its pumps to relay everything the
# cell wrote, however long the relay takes to read it (the host's time limit on
# the call ends a relay that never does); it checks this often that they are
# still running.
DRAIN_CHECK_SECONDS = 0.5
# A pump's pipe is enlarged to this size where the system allows it.
PIPE_BYTES = 1 << 20
# How long a pump lets output gather after a read that emptied a pipe of
# PIPE_BYTES; shorter in proportion for a smaller pipe, which a fast writer fills
# sooner.
GATHER_SECONDS = 0.002
WATCHER_JOIN_SECONDS = 1.0
# How long the daemon retries putting a descriptor back while another thread is
# opening a file on it (the system then refuses to replace the descriptor).
RESTORE_SECONDS = 5.0
# Once the log passes LOG_BYTES it is cut back to about its newest LOG_KEEP bytes,
# so that a thread printing between cells cannot fill the sandbox's disk.
LOG_BYTES = 1 << 20
LOG_KEEP = 1 << 16
# How long a connection may take to send its whole request line.
REQUEST_SECONDS = 2.0
# Failures that mean the daemon lacks what it needs to take a cell: it exits
# rather than failing every later cell the same way.
EXHAUSTED = frozenset(getattr(errno, name) for name in ("EMFILE", "ENFILE", "ENOMEM", "ENOBUFS")
                      if hasattr(errno, name))
# The failures of accept that the cells' own files cause (they fill the daemon's
# descriptor table, or the system's): no later cell could be taken either. Any
# other failure (a shortage of memory or buffers) can pass, and accept is tried
# again while the connection waits.
DESCRIPTORS_FULL = frozenset(getattr(errno, name) for name in ("EMFILE", "ENFILE") if hasattr(errno, name))
ACCEPT_RETRY_SECONDS = 0.05
BUSY_FRAME = b'{"t": "busy"}\n'
PONG_FRAME = b'{"t": "pong"}\n'
FRAME_HEADS = {"out": '{"t": "out", "d": ', "err": '{"t": "err", "d": '}

PREFIX = None
SOCK = None
LOG_FD = None
log_lock = threading.Lock()
# Held while a descriptor of the daemon's own is being opened by a thread other
# than the main one, and while the main thread puts descriptors 1 and 2 back:
# once a cell has closed them, they are the lowest free numbers, and a new
# descriptor must not be taken for (or by) the capture.
fd_lock = threading.Lock()
shell = None
report = {}
conn_lock = threading.Lock()
current = None
pumps = []
# The daemon's own standard streams, and the encoding and error handler of the
# interpreter's, by attribute name of `sys`.
streams = {}
stream_formats = {}
# What the daemon had to undo since the last cell began, for the next cell's
# standard error.
notices = []
in_cell = threading.Event()
busy = threading.Lock()
work = queue.Queue()
server = None
watcher = None
StdinNotImplementedError = None


def log(text):
    """Append one line to the daemon log (descriptor 2 as it was at start-up)."""
    with log_lock:
        log_line(text)
        try:
            if os.fstat(LOG_FD).st_size > LOG_BYTES:
                trim_log()
        except OSError:
            pass


def log_line(text):
    """Append one line to the log, without taking a lock (for a thread holding fd_lock)."""
    try:
        write_all(LOG_FD, (text + "\n").encode("utf-8", "replace"))
    except OSError:
        pass


def trim_log():
    """Cut the log back to the whole lines among its newest LOG_KEEP bytes."""
    try:
        with fd_lock, open(PREFIX + ".log", "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - LOG_KEEP))
            tail = f.read(LOG_KEEP)
    except OSError:
        tail = b""
    tail = tail[tail.find(b"\n") + 1:]
    # The log is open for appending: what is written next lands after the kept lines.
    os.ftruncate(LOG_FD, 0)
    write_all(LOG_FD, b"[log trimmed: older lines dropped]\n" + tail)


def write_all(fd, data):
    """Write every byte of ``data``, also to a descriptor a cell left non-blocking."""
    view = memoryview(data)
    poller = None
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            if poller is None:
                poller = select.poll()
                poller.register(fd, select.POLLOUT)
            poller.poll()


def encode(frame):
    return (json.dumps(frame) + "\n").encode("ascii")


def send(frame):
    """Send one frame to the current relay; without one, log output and drop the rest."""
    with conn_lock:
        conn = current
        if conn is None:
            if frame.get("t") in ("out", "err"):
                log("[%s between cells] %s" % (frame["t"], frame["d"]))
            return
        try:
            conn.sendall(encode(frame))
        except OSError:
            pass


def send_lines(kind, lines):
    """Send one frame per line (texts without their line feeds) in one write."""
    head = FRAME_HEADS[kind]
    # The frames are built in bulk: `encode_string` escapes every line feed, so the
    # frame boundaries are the only raw ones in the payload.
    payload = (head + ("}\n" + head).join(map(encode_string, lines)) + "}\n").encode("ascii")
    with conn_lock:
        conn = current
        if conn is None:
            for line in lines:
                log("[%s between cells] %s" % (kind, line))
            return
        try:
            conn.sendall(payload)
        except OSError:
            pass


class OutStream(io.TextIOBase):
    """Text stream on descriptor 1 or 2, encoded as the interpreter's own, without a
    byte buffer. Every write reaches the descriptor whole, also when a cell made it
    non-blocking (the interpreter's own stream would drop what does not fit)."""

    def __init__(self, fd, encoding, errors):
        io.TextIOBase.__init__(self)
        self._fd = fd
        self._encoding = encoding
        self._errors = errors

    @property
    def encoding(self):
        return self._encoding

    @property
    def errors(self):
        return self._errors

    def writable(self):
        return True

    def write(self, text):
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not %s" % type(text).__name__)
        write_all(self._fd, text.encode(self._encoding, self._errors))
        return len(text)

    def flush(self):
        if self.closed:
            raise ValueError("I/O operation on closed file.")

    def fileno(self):
        return self._fd


def pipe_size(fd):
    """Enlarge a pipe to PIPE_BYTES where the system allows it; its size in bytes."""
    try:
        import fcntl

        set_size = getattr(fcntl, "F_SETPIPE_SZ", 1031)
        get_size = getattr(fcntl, "F_GETPIPE_SZ", 1032)
        if not sys.platform.startswith("linux"):
            return 65536
        try:
            fcntl.fcntl(fd, set_size, PIPE_BYTES)
        except OSError:
            pass
        return fcntl.fcntl(fd, get_size)
    except (ImportError, OSError):
        return 65536


def pipe_id(fd):
    """The identity of the pipe (or other file) open on ``fd``; None when ``fd`` is closed."""
    try:
        st = os.fstat(fd)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def is_end(fd, pipe, mode):
    """Whether ``fd`` is the end of ``pipe`` open for ``mode`` (both ends of a pipe
    share its identity; only the access mode tells them apart)."""
    try:
        return pipe_id(fd) == pipe and fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == mode
    except OSError:
        return False


def set_blocking(fd):
    """Clear O_NONBLOCK on ``fd``, which a cell (or a program it ran) may have set on
    the open file it shares with the daemon."""
    try:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        if flags & os.O_NONBLOCK:
            fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
    except OSError:
        pass


class Pump(threading.Thread):
    """Relays what is written to one descriptor, line by line, to the current relay."""

    def __init__(self, fd, kind):
        threading.Thread.__init__(self, name="pump-" + kind, daemon=True)
        read_fd, write_fd = os.pipe()
        os.dup2(write_fd, fd)
        self.fd = fd
        # The pipe's own write end stays open (not inherited by the cells'
        # processes): it puts `fd` back on the pipe when a cell moved or closed it.
        self.write_fd = write_fd
        self.pipe = pipe_id(read_fd)
        self.read_fd = read_fd
        self.kind = kind
        self.gather = GATHER_SECONDS * min(1.0, pipe_size(read_fd) / PIPE_BYTES)
        self.buf = bytearray()
        self.synced = threading.Event()

    def relay(self, data, start, end, whole):
        """Send the lines of ``data[start:end]``, which ends at a line feed (excluded).

        With ``whole`` the bytes end at a marker instead: the text after their last
        line feed is one more line, and no empty line is made up for a final line feed.
        """
        lines = data[start:end].decode("utf-8", "replace").split("\n")
        if whole and not lines[-1]:
            lines.pop()
        if lines:
            send_lines(self.kind, lines)

    def run(self):
        while True:
            try:
                chunk = os.read(self.read_fd, READ_CHUNK)
            except BlockingIOError:
                # A cell made the read end non-blocking.
                set_blocking(self.read_fd)
                continue
            except OSError:
                return
            if not chunk:
                return
            data = self.buf
            # The held bytes hold neither a line feed nor a whole marker, so the
            # search for both resumes where the previous read stopped.
            line_from = len(data)
            mark_from = max(0, line_from - len(MARK) + 1)
            data += chunk
            pos = 0
            while True:
                mark = data.find(MARK, mark_from)
                if mark == -1:
                    newline = data.rfind(b"\n", max(pos, line_from))
                    if newline != -1:
                        self.relay(data, pos, newline, False)
                        pos = newline + 1
                    break
                # Everything before the marker reaches the relay before the
                # cell's "done" does.
                if mark > pos:
                    self.relay(data, pos, mark, True)
                pos = line_from = mark_from = mark + len(MARK)
                self.synced.set()
            if pos:
                del data[:pos]
            if len(chunk) < READ_CHUNK:
                # The writer is not ahead of us: let its next lines gather in the
                # pipe, so that they are framed and sent together instead of one
                # read, one wake-up and one send per line.
                time.sleep(self.gather)


def new_stream(name, fd):
    """A daemon stream on ``fd`` encoded like the interpreter's own ``sys.<name>``."""
    encoding, errors = stream_formats[name]
    return OutStream(fd, encoding, errors)


STREAM_NAMES = {1: "standard output", 2: "standard error"}


def written_to(fd):
    """What ``fd`` is open on for writing, as the system names it; None when it is
    closed or open only for reading (as SQLite, for one, leaves a closed descriptor
    1 or 2: on the null device, so that no file of its own gets it)."""
    try:
        if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY:
            return None
    except OSError:
        return None
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return "another file"


def put_back(pump):
    """Put the pump's descriptor back on its pipe.

    Once a cell has closed it, its number is the lowest free one, which a file
    being opened, or a call that waits for a connection, holds while it is
    under way; the system refuses to replace it until then.
    """
    deadline = time.monotonic() + RESTORE_SECONDS
    logged = False
    while True:
        try:
            os.dup2(pump.write_fd, pump.fd)
            return
        except OSError as exc:
            if exc.errno != errno.EBUSY or time.monotonic() > deadline:
                raise
        if not logged:
            log_line("descriptor %d is being opened by another thread; waiting to put it back" % pump.fd)
            logged = True
        time.sleep(0.001)


def restore_capture():
    """Put descriptors 1 and 2 back on the pumps' pipes and `sys.stdout` and
    `sys.stderr` back on them, wherever a cell closed, redirected or replaced them.

    Returns what cannot be put back (a pump that stopped, a pipe of the daemon's
    that was closed or whose descriptor now names something else), else None.
    """
    try:
        with fd_lock:
            for pump in pumps:
                if not pump.is_alive():
                    return "the %s pump has stopped" % pump.kind
                if not is_end(pump.read_fd, pump.pipe, os.O_RDONLY) or \
                        not is_end(pump.write_fd, pump.pipe, os.O_WRONLY):
                    return "the pipe of the %s pump was closed" % pump.kind
                if not is_end(pump.fd, pump.pipe, os.O_WRONLY):
                    target = written_to(pump.fd)
                    put_back(pump)
                    if target is not None:
                        # Writes the cell meant for that file now reach the
                        # capture instead: the next cell is told.
                        notices.append(
                            "Descriptor %d (%s) had been pointed at %s; the interpreter put it back on the "
                            "captured output, so what is written to it now appears here, not there."
                            % (pump.fd, STREAM_NAMES[pump.fd], target))
                for fd in (pump.fd, pump.write_fd, pump.read_fd):
                    set_blocking(fd)
        for name, fd in (("stdout", 1), ("stderr", 2)):
            stream = streams[name]
            try:
                closed = stream.closed
            except Exception:
                closed = True
            if closed:
                stream = streams[name] = new_stream(name, fd)
            if getattr(sys, name) is not stream:
                setattr(sys, name, stream)
    except OSError as exc:
        return "descriptors 1 and 2 cannot be restored: %r" % (exc,)
    return None


def ensure_capture():
    """Restore the capture, or end the daemon when it cannot be restored: the relay
    finds it gone and starts a fresh one (its state is lost, and the relay says so)."""
    broken = restore_capture()
    if broken is not None:
        log("output capture lost, exiting: %s" % broken)
        os._exit(70)


def exhausted(exc):
    """Whether ``exc`` says that the daemon lacks descriptors or memory."""
    if isinstance(exc, MemoryError):
        return True
    return isinstance(exc, OSError) and exc.errno in EXHAUSTED


def cannot_serve(exc):
    """End a daemon that cannot take a cell for lack of resources a cell keeps: the
    relay finds the cell not taken and the daemon gone, and starts a fresh one."""
    log("cannot take a cell, exiting: %r" % (exc,))
    os._exit(71)


def wait_drained():
    """Wait until each pump has relayed everything before the marker; the kinds of
    the pumps that stopped first (their output is cut)."""
    cut = []
    for pump in pumps:
        while not pump.synced.wait(DRAIN_CHECK_SECONDS):
            if not pump.is_alive():
                cut.append(pump.kind)
                break
    return cut


def record_error(exc_tuple=None, *args, **kwargs):
    """Shell traceback hook: remember the exception in the report, print nothing."""
    if exc_tuple:
        etype, value = exc_tuple[0], exc_tuple[1]
    else:
        etype, value = sys.exc_info()[:2]
    if etype is not None:
        report["error"] = describe(etype, value)


def describe(etype, value):
    try:
        text = str(value)
    except Exception:
        text = "<exception str() failed>"
    return {"name": getattr(etype, "__name__", str(etype)), "value": text}


def no_input(*args, **kwargs):
    raise StdinNotImplementedError(
        "raw_input was called, but this frontend does not support input requests."
    )


def no_getpass(*args, **kwargs):
    raise StdinNotImplementedError(
        "getpass was called, but this frontend does not support input requests."
    )


def write_format_data(data, metadata=None):
    report["result"] = data.get("text/plain", "")


def on_sigint(signum, frame):
    if in_cell.is_set():
        raise KeyboardInterrupt


def watch(conn):
    """Interrupt the running cell when its relay goes away."""
    while True:
        try:
            data = conn.recv(1)
        except OSError:
            data = b""
        if not data:
            break
    if in_cell.is_set():
        os.kill(os.getpid(), signal.SIGINT)


def lift(conn):
    """The connection on a descriptor above 2: descriptors 0 to 2, which a cell may
    have closed, are left to the capture."""
    if conn.fileno() > 2:
        return conn
    fd = fcntl.fcntl(conn.fileno(), fcntl.F_DUPFD_CLOEXEC, 3)
    conn.close()
    return socket.socket(fileno=fd)


def accept_loop():
    # The listening socket does not block: a blocking accept would hold the lowest
    # free descriptor number (perhaps 1 or 2) for as long as it waits.
    poller = select.poll()
    poller.register(server, select.POLLIN)
    failing = False
    while True:
        try:
            poller.poll()
            with fd_lock:
                conn, _ = server.accept()
                conn = lift(conn)
        except BlockingIOError:
            continue
        except OSError as exc:
            # Out of descriptors between cells: the cells' own files hold them,
            # and no later cell could be taken. While a cell runs it may still
            # free them, and the connection waits, as it does for any other
            # failure.
            if exc.errno in DESCRIPTORS_FULL and busy.acquire(False):
                cannot_serve(exc)
            if not failing:
                log("accept failed, trying again: %r" % (exc,))
                failing = True
            threading.Event().wait(ACCEPT_RETRY_SECONDS)
            continue
        failing = False
        conn.setblocking(True)
        if busy.acquire(False):
            work.put(conn)
            continue
        try:
            conn.sendall(BUSY_FRAME)
        except OSError:
            pass
        close(conn)


def close(conn):
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        conn.close()
    except OSError:
        pass


def read_request(conn):
    """Read the request line of a connection, which must arrive whole within
    REQUEST_SECONDS: a peer that connects and stays silent would hold the daemon
    busy for every other relay."""
    deadline = time.monotonic() + REQUEST_SECONDS
    chunks = []
    try:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no whole request within %s seconds" % REQUEST_SECONDS)
            conn.settimeout(remaining)
            try:
                chunk = conn.recv(READ_CHUNK)
            except socket.timeout:
                raise TimeoutError("no whole request within %s seconds" % REQUEST_SECONDS)
            if not chunk:
                break
            # Only the new bytes are searched, so a long line costs linear time.
            newline = chunk.find(b"\n")
            if newline != -1:
                chunks.append(chunk[:newline])
                break
            chunks.append(chunk)
    finally:
        conn.settimeout(None)
    line = b"".join(chunks)
    if not line.strip():
        return {}
    request = json.loads(line.decode("utf-8"))
    if not isinstance(request, dict):
        raise ValueError("request is not a JSON object: %r" % (request,))
    return request


def serve_cell(conn, path):
    global current, watcher
    # Until the file is deleted, the cell has not run: a daemon that cannot take
    # it exits, and the relay, finding the file, says so.
    try:
        with open(path, "rb") as f:
            code = f.read().decode("utf-8")
    except (OSError, MemoryError) as exc:
        if exhausted(exc):
            cannot_serve(exc)
        raise
    # A thread of an earlier cell may have moved the capture since.
    ensure_capture()
    report.clear()
    for pump in pumps:
        pump.synced.clear()
    with conn_lock:
        current = conn
    if notices:
        send_lines("err", notices[:])
        del notices[:]
    signal.signal(signal.SIGINT, on_sigint)
    os.unlink(path)
    in_cell.set()
    watcher = threading.Thread(target=watch, args=(conn,), name="watcher", daemon=True)
    try:
        watcher.start()
    except RuntimeError as exc:
        cannot_serve(exc)
    try:
        try:
            result = shell.run_cell(code, store_history=True)
            for exc in (result.error_before_exec, result.error_in_exec):
                if exc is not None and "error" not in report:
                    report["error"] = describe(type(exc), exc)
        except KeyboardInterrupt:
            if "error" not in report:
                report["error"] = {"name": "KeyboardInterrupt", "value": ""}
    finally:
        in_cell.clear()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    # The marker must reach the pumps, and the next cell's output with it. It is
    # written through the pipes' own ends, which no thread of a cell moves.
    ensure_capture()
    for pump in pumps:
        write_all(pump.write_fd, MARK)
    cut = wait_drained()
    if cut:
        report["cut"] = True
    send({"t": "done", "report": dict(report)})
    if cut:
        log("output capture lost, exiting: the %s pump has stopped" % " and ".join(cut))
        os._exit(70)


def handle(conn):
    request = read_request(conn)
    if request.get("ping"):
        try:
            conn.sendall(PONG_FRAME)
        except OSError:
            pass
    elif "path" in request:
        path = request["path"]
        # Anything but a text would reach open() as something else: a number
        # opens (and then closes) one of the daemon's own descriptors.
        if not isinstance(path, str):
            raise TypeError("cell path is not text but %s" % type(path).__name__)
        serve_cell(conn, path)


def release(conn, state):
    """Leave a connection: no current cell, connection closed, daemon free.

    Each step runs once, so it can be resumed after an interrupt that raced the
    end of the cell.
    """
    global current, watcher
    if "current" not in state:
        with conn_lock:
            if current is conn:
                current = None
        state["current"] = True
    if "closed" not in state:
        close(conn)
        state["closed"] = True
    if "watcher" not in state:
        thread, watcher = watcher, None
        if thread is not None:
            thread.join(WATCHER_JOIN_SECONDS)
        state["watcher"] = True
    if "busy" not in state:
        busy.release()
        state["busy"] = True


def main_loop():
    while True:
        try:
            conn = work.get()
        except KeyboardInterrupt:
            continue
        state = {}
        try:
            try:
                handle(conn)
            except Exception as exc:
                log("request failed: %r" % (exc,))
        except KeyboardInterrupt:
            pass
        finally:
            while True:
                try:
                    release(conn, state)
                    break
                except KeyboardInterrupt:
                    continue


def forked():
    """In a child that a cell forks (`os.fork`, a `multiprocessing` process): close
    the daemon's listening socket.  The relay tells the daemon from such a worker,
    which has its command line (and, once detached, a group of its own), by that
    socket, so that a restart of the interpreter ends only daemons; and a worker
    that outlived the daemon would otherwise hold connections nobody accepts."""
    global server
    sock, server = server, None
    if sock is not None:
        try:
            sock.close()
        except OSError:
            pass


def start(prefix):
    global PREFIX, SOCK, LOG_FD, shell, server, StdinNotImplementedError
    PREFIX = prefix
    SOCK = PREFIX + ".sock"
    LOG_FD = os.dup(2)
    os.register_at_fork(after_in_child=forked)
    os.environ.setdefault("MPLBACKEND", "module://matplotlib_inline.backend_inline")

    from IPython.core.error import StdinNotImplementedError as stdin_error
    from IPython.core.interactiveshell import InteractiveShell

    StdinNotImplementedError = stdin_error
    shell = InteractiveShell.instance()
    shell.colors = "NoColor"
    try:
        from ipykernel.compiler import XCachingCompiler
    except ImportError:
        pass
    else:
        shell.compile = XCachingCompiler()
    shell.system = shell.system_piped
    builtins.input = no_input
    getpass.getpass = no_getpass
    shell.display_pub.publish = lambda *args, **kwargs: None
    shell.displayhook.write_output_prompt = lambda *args, **kwargs: None
    shell.displayhook.write_format_data = write_format_data
    shell.displayhook.finish_displayhook = lambda *args, **kwargs: None
    shell.showtraceback = record_error
    shell.showsyntaxerror = lambda *args, **kwargs: record_error()

    pumps.append(Pump(1, "out"))
    pumps.append(Pump(2, "err"))
    for pump in pumps:
        pump.start()
    for name, fd in (("stdout", 1), ("stderr", 2)):
        stream = getattr(sys, name)
        stream_formats[name] = (stream.encoding, stream.errors)
        streams[name] = new_stream(name, fd)
        setattr(sys, name, streams[name])

    try:
        os.unlink(SOCK)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCK)
    server.listen(16)
    server.setblocking(False)
    threading.Thread(target=accept_loop, name="accept", daemon=True).start()
    # Tells the relay that this daemon has listened: from now on, a socket that
    # cannot be reached means a daemon that cannot be reached.
    ready = PREFIX + ".ready"
    with open(ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.replace(ready + ".tmp", ready)
    log("ready pid=%d" % os.getpid())


if __name__ == "__main__":
    start(sys.argv[1])
    main_loop()
