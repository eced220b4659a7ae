"""Cost of one await through the native coroutine bridge, against pure Python.

Each line prints native_time / python_time for the same chain of awaits run
side by side in one process (lower is better; 1.00x is parity):

- cpp_awaits_py:  C++ awaiting a trivial Python coroutine, vs Python awaiting it
- py_awaits_cpp:  Python awaiting a trivial C++ coroutine, vs Python awaiting Python
- cpp_awaits_cpp: C++ awaiting C++ directly, vs Python awaiting Python

With `--greenlet`, greenlet is imported first: every native call and step then
also notes its module copy (see runtime/README.md, second imports).
"""

import asyncio
import sys
import time

import _velk_bench_mod as native

from _bench_support import interleaved, per_call, ratio

N = 200_000
ROUNDS = 9


async def py_leaf():
    return None


async def py_await(fn, n):
    for _ in range(n):
        await fn()


def timed(make):
    """One round: the seconds one whole chain takes."""

    def run():
        coro = make()
        t0 = time.perf_counter()
        try:
            coro.send(None)
        except StopIteration:
            pass
        return time.perf_counter() - t0

    return run


CASES = {
    "cpp_awaits_py": ("C++ awaiting a Python coroutine / Python awaiting Python",
                      lambda: native.await_py(py_leaf, N)),
    "py_awaits_cpp": ("Python awaiting a C++ coroutine / Python awaiting Python", lambda: py_await(native.leaf, N)),
    "cpp_awaits_cpp": ("C++ awaiting C++ / Python awaiting Python", lambda: native.await_native(N)),
}


def main():
    # Nothing here suspends, so each chain runs to completion in one send. The
    # baseline runs in every round beside the cases.
    sides = {"baseline": timed(lambda: py_await(py_leaf, N))}
    sides.update({name: timed(make) for name, (_, make) in CASES.items()})
    t = interleaved(sides, ROUNDS)
    base_ns = per_call(t["baseline"], N, 1e9)
    for name, (what, _) in CASES.items():
        case_ns = per_call(t[name], N, 1e9)
        print(f"{name}: {ratio(t[name], t['baseline'])} ({what}; {case_ns[0]:.0f} ns vs {base_ns[0]:.0f} ns "
              f"per await, limit 1.5x)")


if __name__ == "__main__":
    if "--greenlet" in sys.argv[1:]:
        import greenlet  # noqa: F401
    asyncio.set_event_loop(None)
    main()
