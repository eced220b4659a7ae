"""Misuse of the bridge raises a Python error; it never crashes the interpreter.

Each case runs in a subprocess so that a crash fails one case, not the run.
"""

import subprocess
import sys
import textwrap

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
    # The same in a C++ frame awaited directly: named after the coroutine driving it.
    ("asyncio.run(m.restore_then_throw_below(lambda: 1 / 0))",
     "SystemError: restore_then_throw_below() re-raised an exception whose error had already been handed back"),
    # A synchronous call's view of its arguments moved into a coroutine: the
    # coroutine owns what it reads after the call returned.
    ("print(asyncio.run(m.view_to_coroutine(''.join(['x', 'y']))))", "('xy', 'xy')"),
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


def test_the_emptied_error_message_names_the_coroutine_of_its_own_thread():
    # Two coroutines rethrow an emptied error, each in its thread, the second
    # stepped while the first's step is in progress: each message names the
    # coroutine that failed.
    prog = textwrap.dedent(
        """
        import threading
        import _velk_rt_testmod as m

        BOUND = 60  # far above the normal time: the events are set at once
        in_a, in_b, done_a = threading.Event(), threading.Event(), threading.Event()


        def wait(event):
            assert event.wait(BOUND), "the other thread never arrived"


        def fail_a():
            in_a.set()
            wait(in_b)
            1 / 0


        def fail_b():
            in_b.set()
            wait(done_a)
            1 / 0


        def drive(coro):
            try:
                coro.send(None)
            except BaseException as e:
                return f"{type(e).__name__}: {e}"


        results = {}


        def thread_a():
            results["a"] = drive(m.restore_then_throw(fail_a))
            done_a.set()


        def thread_b():
            wait(in_a)
            results["b"] = drive(m.restore_then_throw_too(fail_b))


        threads = [threading.Thread(target=thread_a), threading.Thread(target=thread_b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(BOUND)
        print(results.get("a"))
        print(results.get("b"))
        """
    )
    out = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    tail = "() re-raised an exception whose error had already been handed back to Python"
    assert out.stdout.splitlines() == [f"SystemError: restore_then_throw{tail}", f"SystemError: restore_then_throw_too{tail}"]
