"""Throughput of the OpenSandbox Lite relay for 10 MB of cell output.

One cell prints 10 MB of lines through the interpreter daemon and the relay (the
daemon's pumps, the socket frames and the relay's JSON-encoded lines); the baseline
is `cat` writing the same lines to a pipe. Prints the relay's time over cat's for
the same lines (lower is better; 1.00x is parity), with both rates in lines per
second. The in-sandbox programs run with this interpreter, as in a sandbox.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROGRAMS = Path(__file__).resolve().parents[1] / "src" / "sandbox_programs" / "opensandbox_lite"
TOTAL_BYTES = 10 * 1024 * 1024
LINE = "x" * 99  # 100 bytes with its line feed
LINES = TOTAL_BYTES // (len(LINE) + 1)
ROUNDS = 3


def drain(argv, env=None):
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate(timeout=600)
    elapsed = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[:4]} failed ({proc.returncode}): {err[-2000:]!r}")
    return elapsed, out


def main():
    workdir = tempfile.mkdtemp(prefix="qlb", dir="/tmp")
    prefix = os.path.join(workdir, "q")
    env = dict(os.environ, IPYTHONDIR=os.path.join(workdir, "ipython"))
    shutil.copyfile(PROGRAMS / "daemon.py", prefix + "_daemon.py")
    shutil.copyfile(PROGRAMS / "relay.py", prefix + "_client.py")
    relay = [sys.executable, "-u", prefix + "_client.py", prefix]
    data = os.path.join(workdir, "lines.txt")
    with open(data, "w") as f:
        f.write((LINE + "\n") * LINES)
    try:
        # Warm up: start the daemon and load IPython before timing.
        cell = prefix + "_cell_warm.py"
        Path(cell).write_text("pass\n")
        drain(relay + ["run", cell, "warm"], env)

        code = f"import sys\nw = sys.stdout.write\nline = {LINE!r} + '\\n'\nfor _ in range({LINES}):\n    w(line)\n"
        relay_times = []
        for i in range(ROUNDS):
            cell = f"{prefix}_cell_{i}.py"
            Path(cell).write_text(code)
            elapsed, out = drain(relay + ["run", cell, str(i)], env)
            if out.count(b"\n") != LINES:
                raise RuntimeError(f"the relay delivered {out.count(b'\n')} lines, not {LINES}")
            relay_times.append(elapsed)
        cat_times = [drain(["cat", data])[0] for _ in range(ROUNDS)]
    finally:
        try:
            pid = int(Path(prefix + ".pid").read_text())
            os.killpg(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass
        shutil.rmtree(workdir, ignore_errors=True)

    relay_best, cat_best = min(relay_times), min(cat_times)
    print(f"lite_relay_10mb: {relay_best / cat_best:.2f}x (relay {LINES / relay_best:,.0f} lines/s "
          f"vs cat {LINES / cat_best:,.0f} lines/s; {LINES:,} lines of {len(LINE) + 1} bytes)")


if __name__ == "__main__":
    main()
