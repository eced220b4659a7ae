"""Interpreter daemon of an OpenSandbox Lite sandbox.

One long-lived IPython shell that runs every cell of the sandbox, so that
variables and imports persist from call to call.  It serves one connection at
a time on a Unix-domain socket, captures what a cell writes to descriptors 1
and 2, streams it line by line as JSON frames and ends each cell with a
report of its value and error.

Usage: python3 -u <prefix>_daemon.py <prefix>

Runs under the sandbox image's own Python (3.8 or later) and needs IPython.
"""

import builtins
import getpass
import io
import json
import os
import queue
import signal
import socket
import sys
import threading
import time
from json.encoder import encode_basestring_ascii as encode_string

MARK = b"\x00\x1fQX_LITE_MARK\x1f\x00"
READ_CHUNK = 65536
SYNC_WAIT_SECONDS = 5.0
# A pump's pipe is enlarged to this size where the system allows it.
PIPE_BYTES = 1 << 20
# How long a pump lets output gather after a read that emptied a pipe of
# PIPE_BYTES; shorter in proportion for a smaller pipe, which a fast writer fills
# sooner.
GATHER_SECONDS = 0.002
WATCHER_JOIN_SECONDS = 1.0
# How long a connection may take to send its whole request line.
REQUEST_SECONDS = 2.0
BUSY_FRAME = b'{"t": "busy"}\n'
PONG_FRAME = b'{"t": "pong"}\n'
FRAME_HEADS = {"out": '{"t": "out", "d": ', "err": '{"t": "err", "d": '}

PREFIX = None
SOCK = None
LOG_FD = None
shell = None
report = {}
conn_lock = threading.Lock()
current = None
pumps = []
in_cell = threading.Event()
busy = threading.Lock()
work = queue.Queue()
server = None
watcher = None
StdinNotImplementedError = None


def log(text):
    """Append one line to the daemon log (descriptor 2 as it was at start-up)."""
    data = (text + "\n").encode("utf-8", "replace")
    try:
        while data:
            data = data[os.write(LOG_FD, data):]
    except OSError:
        pass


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
    """Text stream over one of the interpreter's standard streams, without a byte buffer."""

    def __init__(self, wrapped):
        io.TextIOBase.__init__(self)
        self._wrapped = wrapped

    @property
    def encoding(self):
        return self._wrapped.encoding

    def writable(self):
        return True

    def write(self, text):
        return self._wrapped.write(text)

    def flush(self):
        return self._wrapped.flush()

    def fileno(self):
        return self._wrapped.fileno()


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


class Pump(threading.Thread):
    """Relays what is written to one descriptor, line by line, to the current relay."""

    def __init__(self, fd, kind):
        threading.Thread.__init__(self, name="pump-" + kind, daemon=True)
        read_fd, write_fd = os.pipe()
        os.dup2(write_fd, fd)
        os.close(write_fd)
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


def accept_loop():
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            threading.Event().wait(0.05)
            continue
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
    with open(path, "rb") as f:
        code = f.read().decode("utf-8")
    os.unlink(path)
    report.clear()
    for pump in pumps:
        pump.synced.clear()
    with conn_lock:
        current = conn
    signal.signal(signal.SIGINT, on_sigint)
    in_cell.set()
    watcher = threading.Thread(target=watch, args=(conn,), name="watcher", daemon=True)
    watcher.start()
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
    os.write(1, MARK)
    os.write(2, MARK)
    for pump in pumps:
        pump.synced.wait(SYNC_WAIT_SECONDS)
    send({"t": "done", "report": dict(report)})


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


def start(prefix):
    global PREFIX, SOCK, LOG_FD, shell, server, StdinNotImplementedError
    PREFIX = prefix
    SOCK = PREFIX + ".sock"
    LOG_FD = os.dup(2)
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
    sys.stdout = OutStream(sys.stdout)
    sys.stderr = OutStream(sys.stderr)

    try:
        os.unlink(SOCK)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCK)
    server.listen(16)
    threading.Thread(target=accept_loop, name="accept", daemon=True).start()
    log("ready pid=%d" % os.getpid())


if __name__ == "__main__":
    start(sys.argv[1])
    main_loop()
