"""Misuse of the bridge raises a Python error; it never crashes the interpreter.

Each case runs in a subprocess so that a crash fails one case, not the run.
"""

import subprocess
import sys

import pytest

CASES = [
    # A chain of nested awaits far deeper than the recursion limit.
    ("asyncio.run(m.deep_native(200_000))", "RecursionError"),
    ("asyncio.run(m.deep_through_python(200_000))", "RecursionError"),
    ("print(asyncio.run(m.return_empty()))", "None"),
    ("asyncio.run(m.await_empty_coro())", "RuntimeError: cannot await an empty Coro"),
    ("asyncio.run(m.await_moved_from_coro())", "RuntimeError: cannot await an empty Coro"),
    ("asyncio.run(m.await_null())", "RuntimeError: cannot await an empty object reference"),
    ("m.empty_coro()", "RuntimeError: empty_coro() returned an empty Coro"),
    # A handler hands the error back to Python, then rethrows the emptied
    # object: the coroutine fails naming itself instead of returning None.
    ("asyncio.run(m.restore_then_throw(lambda: 1 / 0))",
     "SystemError: restore_then_throw() re-raised an exception whose error had already been handed back"),
]


@pytest.mark.parametrize("code, expected", CASES, ids=[c for c, _ in CASES])
def test_raises_instead_of_crashing(code, expected):
    prog = (
        "import asyncio, sys, traceback\n"
        "import _velk_rt_testmod as m\n"
        "try:\n"
        f"    {code}\n"
        "except BaseException as e:\n"
        "    print(f'{type(e).__name__}: {e}')\n"
    )
    out = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith(expected), out.stdout + out.stderr[-2000:]


def test_a_shallow_native_chain_still_runs():
    import asyncio

    import _velk_rt_testmod as m

    assert asyncio.run(m.deep_native(500)) == 0
    assert asyncio.run(m.deep_through_python(200)) == 0
