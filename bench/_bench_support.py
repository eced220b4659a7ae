"""Shared pieces of the benchmarks (not a benchmark itself: `make bench` runs bench_*.py)."""

import gc


async def best_of(direct, ours, repeat):
    """The best time of each side over ``repeat`` alternating rounds.

    ``direct`` and ``ours`` are coroutine functions returning the seconds one round
    took; a full garbage collection precedes every round so that neither side pays
    for the other's garbage.
    """
    best_direct = best_ours = float("inf")
    for _ in range(repeat):
        gc.collect()
        best_direct = min(best_direct, await direct())
        gc.collect()
        best_ours = min(best_ours, await ours())
    return best_direct, best_ours
