"""Helpers of the executor back-end tests, shared with its contract adapter."""

import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).parent
FAKE = HERE / "fake_executor.py"


def write_launcher(directory: Path) -> str:
    """An executable that runs the stand-in with the arguments it is given, like `deno` would."""
    launcher = directory / "fake-deno"
    launcher.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE}" "$@"\n')
    launcher.chmod(0o755)
    return str(launcher)


def alive(pid: int) -> bool:
    """Whether a process with this pid exists (a zombie counts: it was not reaped)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_gone(pid: int, limit: float = 10.0) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.02)
    return False
