"""Cost of one await through the native coroutine bridge, against pure Python.

Each line prints native_time / python_time for the same chain of awaits run
side by side in one process (lower is better; 1.00x is parity):

- cpp_awaits_py:  C++ awaiting a trivial Python coroutine, vs Python awaiting it
- py_awaits_cpp:  Python awaiting a trivial C++ coroutine, vs Python awaiting Python
- cpp_awaits_cpp: C++ awaiting C++ directly, vs Python awaiting Python
"""

import asyncio
import time

import _velk_bench_mod as native

N = 200_000
ROUNDS = 7


async def py_leaf():
    return None


async def py_await(fn, n):
    for _ in range(n):
        await fn()


def best(make):
    times = []
    for _ in range(ROUNDS):
        coro = make()
        t0 = time.perf_counter()
        try:
            coro.send(None)
        except StopIteration:
            pass
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    # Nothing here suspends, so each chain runs to completion in one send.
    baseline = best(lambda: py_await(py_leaf, N))
    cases = {
        "cpp_awaits_py": (best(lambda: native.await_py(py_leaf, N)), "C++ awaiting a Python coroutine / Python awaiting Python"),
        "py_awaits_cpp": (best(lambda: py_await(native.leaf, N)), "Python awaiting a C++ coroutine / Python awaiting Python"),
        "cpp_awaits_cpp": (best(lambda: native.await_native(N)), "C++ awaiting C++ / Python awaiting Python"),
    }
    for name, (t, what) in cases.items():
        print(f"{name}: {t / baseline:.2f}x ({what}; {t / N * 1e9:.0f} ns vs {baseline / N * 1e9:.0f} ns per await)")


if __name__ == "__main__":
    asyncio.set_event_loop(None)
    main()
