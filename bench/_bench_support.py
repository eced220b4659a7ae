"""Shared pieces of the benchmarks (not a benchmark itself: `make bench` runs bench_*.py).

Every benchmark times its baseline and its cases side by side: each round runs
every side once (the order reversed every other round, with a full garbage
collection before each side so that none pays for another's garbage), and a
side's figure is the minimum and the median of its rounds. Load on a busy
machine then hits baseline and cases alike.

    timings = interleaved({"base": run_base, "case": run_case}, rounds=7)
    print(f"case: {ratio(timings['case'], timings['base'])} (...)")

A side is a callable that runs one round and returns the seconds it took (for
`ainterleaved`, a coroutine function).
"""

from __future__ import annotations

import gc
import statistics
from typing import NamedTuple


class Timing(NamedTuple):
    """The rounds of one side, in seconds."""

    min: float
    median: float
    rounds: tuple[float, ...]

    @classmethod
    def of(cls, times):
        return cls(min(times), statistics.median(times), tuple(times))


def _order(names, round_index):
    return names if round_index % 2 == 0 else names[::-1]


def interleaved(sides, rounds, *, collect=True):
    """Run every side once per round for ``rounds`` rounds; a Timing per side name."""
    names = list(sides)
    times = {name: [] for name in names}
    for i in range(rounds):
        for name in _order(names, i):
            if collect:
                gc.collect()
            times[name].append(sides[name]())
    return {name: Timing.of(t) for name, t in times.items()}


async def ainterleaved(sides, rounds, *, collect=True):
    """`interleaved` for sides that are coroutine functions."""
    names = list(sides)
    times = {name: [] for name in names}
    for i in range(rounds):
        for name in _order(names, i):
            if collect:
                gc.collect()
            times[name].append(await sides[name]())
    return {name: Timing.of(t) for name, t in times.items()}


def ratio(case, base):
    """``case / base`` as printed by every benchmark: the ratio of the minimums, then of the medians."""
    return f"{case.min / base.min:.2f}x (median {case.median / base.median:.2f}x)"


def per_call(timing, calls, unit=1e6):
    """Minimum and median seconds of a round, per call, in ``unit`` (microseconds by default)."""
    return timing.min / calls * unit, timing.median / calls * unit


async def best_of(direct, ours, repeat):
    """The best time of each side over ``repeat`` alternating rounds.

    ``direct`` and ``ours`` are coroutine functions returning the seconds one round
    took; a full garbage collection precedes every round so that neither side pays
    for the other's garbage.
    """
    timings = await ainterleaved({"direct": direct, "ours": ours}, repeat)
    return timings["direct"].min, timings["ours"].min
