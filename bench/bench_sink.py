"""BoundedOutputSink: native append/render against a plain Python version, and bounded memory."""

import collections
import gc
import time
import tracemalloc

from _bench_support import interleaved, ratio
from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

_MAX = 256 * 1024
_NOTICE = "[... earlier output truncated, keeping the last 256K characters ...]"


class PyBoundedOutputSink:
    def __init__(self):
        self._lines = collections.deque()
        self._size = 0
        self._truncated = False

    def append(self, line):
        self._lines.append(line)
        self._size += len(line) + 1
        while self._size > _MAX and len(self._lines) > 1:
            self._size -= len(self._lines.popleft()) + 1
            self._truncated = True

    def render(self):
        if not self._lines:
            return ""
        text = "\n".join(self._lines)
        return f"{_NOTICE}\n{text}" if self._truncated else text


def _run(cls, lines, renders):
    sink = cls()
    append = sink.append
    start = time.perf_counter()
    for line in lines:
        append(line)
    for _ in range(renders):
        out = sink.render()
    return time.perf_counter() - start, out


def compare(name, lines, renders=1, rounds=5):
    outputs = {}

    def side(cls):
        def run():
            t, outputs[cls] = _run(cls, lines, renders)
            return t

        return run

    t = interleaved({"python": side(PyBoundedOutputSink), "native": side(BoundedOutputSink)}, rounds)
    assert outputs[PyBoundedOutputSink] == outputs[BoundedOutputSink], name
    outputs.clear()
    print(f"{name}: {ratio(t['python'], t['native'])} (python_time / native_time; "
          f"native {t['native'].min * 1e3:.1f} ms, python {t['python'].min * 1e3:.1f} ms)")


def _rss_kib():
    try:
        with open("/proc/self/status") as f:
            for row in f:
                if row.startswith("VmRSS:"):
                    return int(row.split()[1])
    except OSError:
        pass
    return 0


def bounded_memory():
    line = "x" * 1023  # 1 KiB with its line break
    count = (1 << 30) // 1024
    gc.collect()
    rss_before = _rss_kib()
    tracemalloc.start()
    sink = BoundedOutputSink()
    streamed = 0
    for i in range(count):
        chunk = line[: 1023 - (i & 7)]  # a fresh string per line, as a stream delivers them
        streamed += len(chunk) + 1
        sink.append(chunk)
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss_after = _rss_kib()
    print(
        f"sink_memory_1GiB: {streamed / peak:.0f}x (characters streamed / peak traced bytes;"
        f" {streamed / (1 << 30):.2f} GiB streamed, peak {peak / 1024:.0f} KiB, end {current / 1024:.0f} KiB,"
        f" RSS {rss_before / 1024:.1f} -> {rss_after / 1024:.1f} MiB, retained size {sink._size})"
    )


if __name__ == "__main__":
    short = [f"line {i}" for i in range(1_000_000)]
    compare("sink_append_render_1M_short_lines", short)
    kib = [("%07d" % i) + "y" * 1016 for i in range(200_000)]
    compare("sink_append_render_1KiB_lines", kib)
    compare("sink_append_1M_short_lines_render_x100", short, renders=100)
    bounded_memory()
