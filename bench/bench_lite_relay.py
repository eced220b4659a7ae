"""Throughput of the OpenSandbox Lite interpreter daemon and relay for 10 MB of cell output.

One cell prints 10 MB of lines. The baseline is a plain Python process running the
same code with its standard output on a pipe that this process drains. Each round
times the baseline and the cases side by side (their order alternates from round
to round) and every line prints case_time / baseline_time, the minimum and the
median over the rounds (lower is better; 1.00x is parity):

- lite_relay_10mb:  the relay's "run" of the cell, through the daemon (its pumps and
  socket frames) and the relay's JSON-encoded lines, as the sandbox runs it
- lite_daemon_10mb: the daemon stage on its own: a socket client sends the request
  and drains the frames until the daemon hangs up
- lite_request_20mb: the daemon reading and parsing one 20 MB request line, against a
  plain Python process that reads a line linearly from a socket and parses it

The in-sandbox programs run with this interpreter, as in a sandbox. The daemon
serves one connection at a time and is still letting go of one a moment after
its peer has read the end of it: a request (or a relay's "run") that comes
meanwhile is answered "busy" at once and not served. Each case is timed on the
request the daemon took: one answered "busy" tells that the daemon is not idle
yet, and is made again.
"""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROGRAMS = Path(__file__).resolve().parents[1] / "src" / "sandbox_programs" / "opensandbox_lite"
TOTAL_BYTES = 10 * 1024 * 1024
LINE = "x" * 99  # 100 bytes with its line feed
LINES = TOTAL_BYTES // (len(LINE) + 1)
REQUEST_BYTES = 20 * 1024 * 1024
ROUNDS = 7
BUSY = b'{"t": "busy"}\n'
# How long a case waits for the daemon to take its request, and how often it asks.
IDLE_TIMEOUT = 600
IDLE_INTERVAL = 0.01
# How many requests and runs the daemon answered "busy" (made again, untimed).
busy_answers = 0

CELL = f"import sys\nw = sys.stdout.write\nline = {LINE!r} + '\\n'\nfor _ in range({LINES}):\n    w(line)\n"

# A plain server: one connection at a time, one line read linearly and parsed, then hang up.
LINE_SERVER = """
import json, socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(1)
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    chunks = []
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
        if b"\\n" in chunk:
            break
    json.loads(b"".join(chunks).split(b"\\n", 1)[0])
    conn.close()
"""


def drain(argv, env=None, busy=None):
    """Run ``argv`` to its end: (seconds, stdout); None when ``busy(exit code, stderr)``
    says that it found the daemon busy."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate(timeout=600)
    elapsed = time.perf_counter() - t0
    if busy is not None and busy(proc.returncode, err):
        return None
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[:4]} failed ({proc.returncode}): {err[-2000:]!r}")
    return elapsed, out


def once_idle(attempt, what):
    """The first result of ``attempt()`` that is not None (None: the daemon was busy)."""
    global busy_answers
    deadline = time.monotonic() + IDLE_TIMEOUT
    while True:
        result = attempt()
        if result is not None:
            return result
        busy_answers += 1
        if time.monotonic() > deadline:
            raise RuntimeError(f"the daemon stayed busy for {IDLE_TIMEOUT} s: {what}")
        time.sleep(IDLE_INTERVAL)


def check_lines(name, count):
    if count != LINES:
        raise RuntimeError(f"{name} delivered {count} lines, not {LINES}")


def converse(sock_path, request):
    """Send one request and read everything until the peer hangs up; (seconds, bytes),
    None when the peer answered "busy" (a busy daemon hangs up at once, also before
    the request is sent or read)."""
    t0 = time.perf_counter()
    refused = False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.connect(sock_path)
        try:
            conn.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            refused = True
        chunks = []
        while True:
            try:
                chunk = conn.recv(1 << 20)
            except ConnectionResetError:
                refused = True
                break
            if not chunk:
                break
            chunks.append(chunk)
    elapsed, answer = time.perf_counter() - t0, b"".join(chunks)
    if answer == BUSY:
        return None
    if refused:
        raise RuntimeError(f"the peer hung up on the request, answering {answer[:200]!r}")
    return elapsed, answer


def converse_idle(sock_path, request):
    """`converse` with a daemon once it takes the request."""
    return once_idle(lambda: converse(sock_path, request), "a direct request")


class Rig:
    def __init__(self, workdir):
        self.prefix = os.path.join(workdir, "q")
        self.env = dict(os.environ, IPYTHONDIR=os.path.join(workdir, "ipython"))
        shutil.copyfile(PROGRAMS / "daemon.py", self.prefix + "_daemon.py")
        shutil.copyfile(PROGRAMS / "relay.py", self.prefix + "_client.py")
        self.relay = [sys.executable, "-u", self.prefix + "_client.py", self.prefix]
        self.count = 0
        self.line_sock = os.path.join(workdir, "line.sock")
        self.line_server = subprocess.Popen([sys.executable, "-c", LINE_SERVER, self.line_sock],
                                            stdout=subprocess.PIPE)
        self.line_server.stdout.readline()
        # Warm up: start the daemon and load IPython before timing.
        self.run_relay("pass\n")

    def cell(self, code):
        self.count += 1
        path = f"{self.prefix}_cell_{self.count}.py"
        Path(path).write_text(code)
        return path

    def run_relay(self, code):
        # A relay that found the daemon busy exits with 4; the cell did not run.
        return once_idle(lambda: drain(self.relay + ["run", self.cell(code), str(self.count)], self.env,
                                       busy=lambda exit_code, err: exit_code == 4 and b'{"busy": true}' in err),
                         "the relay's run")

    def baseline(self):
        elapsed, out = drain([sys.executable, "-c", CELL])
        check_lines("the plain pipe", out.count(b"\n"))
        return elapsed

    def relay_case(self):
        elapsed, out = self.run_relay(CELL)
        check_lines("the relay", out.count(b"\n"))
        return elapsed

    def daemon_case(self):
        path = self.cell(CELL)
        elapsed, frames = converse_idle(self.prefix + ".sock", b'{"path": "%s"}\n' % path.encode())
        if not frames.endswith(b'"report": {}}\n'):
            raise RuntimeError(f"the daemon did not finish the cell: {frames[-300:]!r}")
        check_lines("the daemon", frames.count(b"\n") - 1)
        return elapsed

    def request_baseline(self):
        return converse(self.line_sock, self.request())[0]

    def request_case(self):
        elapsed, answer = converse_idle(self.prefix + ".sock", self.request())
        if answer:
            raise RuntimeError(f"the daemon answered a request it should ignore: {answer[:200]!r}")
        return elapsed

    @staticmethod
    def request():
        return b'{"other": "' + b"x" * REQUEST_BYTES + b'"}\n'

    def close(self):
        self.line_server.kill()
        self.line_server.wait()
        try:
            pid = int(Path(self.prefix + ".pid").read_text())
            os.killpg(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass


def interleaved(baseline, case):
    """Per-round ratios case/baseline, the two sides alternating which goes first."""
    ratios, case_times = [], []
    for i in range(ROUNDS):
        if i % 2:
            c = case()
            b = baseline()
        else:
            b = baseline()
            c = case()
        ratios.append(c / b)
        case_times.append(c)
    return ratios, case_times


def show(name, ratios, times, unit):
    print(f"{name}: min {min(ratios):.2f}x, median {statistics.median(ratios):.2f}x "
          f"(best {unit(min(times))}, median {unit(statistics.median(times))})")


def main():
    workdir = tempfile.mkdtemp(prefix="qlb", dir="/tmp")
    rig = None
    try:
        rig = Rig(workdir)
        lines_per_s = lambda t: f"{LINES / t:,.0f} lines/s"  # noqa: E731
        ratios, times = interleaved(rig.baseline, rig.relay_case)
        show("lite_relay_10mb", ratios, times, lines_per_s)
        ratios, times = interleaved(rig.baseline, rig.daemon_case)
        show("lite_daemon_10mb", ratios, times, lines_per_s)
        ratios, times = interleaved(rig.request_baseline, rig.request_case)
        show("lite_request_20mb", ratios, times, lambda t: f"{t * 1000:.0f} ms")
        print(f"  ({LINES:,} lines of {len(LINE) + 1} bytes; baseline: plain Python writing them to a pipe; "
              f"{ROUNDS} rounds; {busy_answers} requests found the daemon busy and were made again)")
    finally:
        if rig is not None:
            rig.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
