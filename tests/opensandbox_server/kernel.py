"""A tiny persistent Python "kernel" for the local OpenSandbox-protocol server.

Reads one JSON request per line on standard input ({"code": ...}), runs the code
in one persistent namespace and writes JSON events, one per line, on its real
standard output: {"type": "stdout"|"stderr", "text": ...} per output line (split
on "\\r" and "\\n", the terminator kept), {"type": "result", "text": repr} for a
trailing expression, {"type": "error", "ename", "evalue", "traceback"} and
finally {"type": "done"}. SIGINT interrupts the running code (KeyboardInterrupt).
"""

import ast
import json
import os
import signal
import sys
import traceback

_out = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8", errors="replace")


class _Uninterrupted:
    """SIGINT held back while an event is written and its text dropped from what
    is pending, so that an interrupt never cuts an event or writes one twice."""

    def __enter__(self):
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


def emit(event):
    with _Uninterrupted():
        _out.write(json.dumps(event) + "\n")
        _out.flush()


class LineWriter:
    """File-like writer turning writes into one event per line."""

    def __init__(self, kind):
        self.kind = kind
        self.pending = ""

    def write(self, text):
        self.pending += text
        while True:
            cut = -1
            for i, ch in enumerate(self.pending):
                if ch == "\n":
                    cut = i + 1
                    break
                if ch == "\r":
                    if i + 1 < len(self.pending):
                        cut = i + 2 if self.pending[i + 1] == "\n" else i + 1
                        break
                    break  # a lone "\r" at the end may be the start of "\r\n"
            if cut < 0:
                break
            with _Uninterrupted():
                emit({"type": self.kind, "text": self.pending[:cut]})
                self.pending = self.pending[cut:]
        return len(text)

    def flush(self):
        if self.pending:
            with _Uninterrupted():
                emit({"type": self.kind, "text": self.pending})
                self.pending = ""

    def isatty(self):
        return False


def run(code, namespace):
    stdout, stderr = LineWriter("stdout"), LineWriter("stderr")
    sys.stdout, sys.stderr = stdout, stderr
    # As ipykernel does: SIGINT raises KeyboardInterrupt while a cell runs and
    # is ignored between cells, whatever this process inherited (a test run
    # started in the background by a non-interactive shell ignores SIGINT, and
    # so would its kernels).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        tree = ast.parse(code, "<cell>", "exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        exec(compile(tree, "<cell>", "exec"), namespace)
        if last is not None:
            value = eval(compile(last, "<cell>", "eval"), namespace)
            if value is not None:
                stdout.flush()
                emit({"type": "result", "text": repr(value)})
    except BaseException as exc:  # noqa: BLE001 - the cell's error is its result
        stdout.flush()
        stderr.flush()
        emit({"type": "error", "ename": type(exc).__name__, "evalue": str(exc),
              "traceback": traceback.format_exception(exc)})
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stdout.flush()
        stderr.flush()
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__


def main():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    namespace = {"__name__": "__main__"}
    for line in sys.stdin:
        try:
            request = json.loads(line)
        except ValueError:
            continue
        try:
            run(request.get("code", ""), namespace)
        except KeyboardInterrupt:
            emit({"type": "error", "ename": "KeyboardInterrupt", "evalue": "", "traceback": []})
        emit({"type": "done"})


if __name__ == "__main__":
    main()
