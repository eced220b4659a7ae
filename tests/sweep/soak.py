"""The long fault sweep: `make soak SEED=1 DURATION=600`.

Plans the cases of every back end (one unfaulted run of each operation measures
its provider calls and await points), then runs them, one case of each back end
in turn, each back end's cases in a seeded order and round after round in a new
order, for DURATION seconds; then prints the figures: runs, faults injected,
cancellations, leaks found, secrets found.
Exits non-zero when a leak, a secret or a problem outside the known findings
(``findings.py``) was found; ``--strict`` counts known findings too.

    python tests/sweep/soak.py --seed 1 --duration 600 [--backend e2b] [--op code] [--verbose]
    python tests/sweep/soak.py --backend opensandbox --case terminate:call:drop:0   (one case)
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import engine  # noqa: E402
import findings  # noqa: E402


async def soak(seed, duration, backends, strict, verbose, out, ops=()):
    engine.register()
    figures = dict(runs=0, faults=0, cancellations=0, leaks=0, secrets=0, problems=0, known=0)
    adapters = [(n, c, why) for n, c, why in engine.load_adapters() if not backends or n in backends]
    planned = time.monotonic()
    plans = {}
    for name, cls, why in adapters:
        if cls is None:
            print(f"{name}: not swept ({why})", file=out)
            continue
        cases, _measured = await engine.plan(cls, seed)
        if ops:
            cases = [c for c in cases if c.op in ops]
        plans[name] = (cls, cases)
        print(f"{name}: {len(cases)} cases per round", file=out)
    print(f"planned in {time.monotonic() - planned:.0f} s; sweeping for {duration:g} s", file=out)
    deadline = time.monotonic() + duration

    def rounds(name, cls, cases):
        # Every case of the back end in the seeded order, then again in a new order.
        round_no = 0
        while cases:
            order = list(cases)
            if round_no:
                engine.random.Random(f"{seed}:{name}:{round_no}").shuffle(order)
            for case in order:
                yield cls, case
            round_no += 1

    streams = [rounds(name, cls, cases) for name, (cls, cases) in plans.items() if cases]
    while streams and time.monotonic() < deadline:
        for stream in list(streams):  # one case of each back end in turn
            if time.monotonic() >= deadline:
                break
            cls, case = next(stream)
            report = await engine.run_case(cls, case)
            figures["runs"] += 1
            figures["faults"] += report.fault_injected
            figures["cancellations"] += report.cancelled
            known, rest = findings.split(report)
            figures["known"] += bool(known)
            if strict:
                rest = report
            figures["leaks"] += len(rest.leaks)
            figures["secrets"] += len(rest.secrets)
            figures["problems"] += len(rest.problems)
            if not rest.ok:
                print(f"seed={seed} " + rest.describe(), file=out)
            elif verbose:
                print(f"seed={seed} [{cls.name}] {case} -> {report.outcome}"
                      + (f" (known: {', '.join(known)})" if known else ""), file=out)
    print(f"seed: {seed}", file=out)
    print(f"runs: {figures['runs']}", file=out)
    print(f"faults injected: {figures['faults']}", file=out)
    print(f"cancellations: {figures['cancellations']}", file=out)
    print(f"leaks found: {figures['leaks']}", file=out)
    print(f"secrets found: {figures['secrets']}", file=out)
    print(f"other problems: {figures['problems']}", file=out)
    print(f"runs showing known findings: {figures['known']}", file=out)
    return figures


async def one(backend, text, out):
    """Run one case, e.g. ``--backend e2b --case terminate:call:drop:0`` or
    ``start:script:create_permanent:1`` or ``code:cancel::3``; print its report."""
    engine.register()
    op, mode, fault, number = text.split(":")
    number = int(number or 0)
    if mode == "script":
        case = engine.Case(op, mode, fault, count=number or 1)
    else:
        case = engine.Case(op, mode, fault, number)
    cls = {name: cls for name, cls, _ in engine.load_adapters()}[backend]
    report = await engine.run_case(cls, case)
    print(report.describe(), file=out)
    return report


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--duration", type=float, default=600)
    parser.add_argument("--backend", action="append", default=[])
    parser.add_argument("--case", help="run one case of one --backend (OP:MODE:FAULT:N) and print it")
    parser.add_argument("--op", action="append", default=[], help="only these operations")
    parser.add_argument("--strict", action="store_true", help="count the known findings too")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore", DeprecationWarning)
    # The provider SDKs' own loggers would fall back to standard error; the sweep
    # reads the package's records itself.
    logging.getLogger().addHandler(logging.NullHandler())
    # The local OpenSandbox server's sandbox processes are asyncio subprocesses of
    # its own loop; a transport collected after that loop closed complains here.
    default_hook = sys.unraisablehook

    def unraisable(info):
        if "BaseSubprocessTransport.__del__" in repr(info.object) and "Event loop is closed" in str(info.exc_value):
            return
        default_hook(info)

    sys.unraisablehook = unraisable
    if args.case:
        return 0 if asyncio.run(one(args.backend[0], args.case, sys.stdout)).ok else 1
    figures = asyncio.run(soak(args.seed, args.duration, args.backend, args.strict, args.verbose, sys.stdout,
                                 args.op))
    return 1 if (figures["leaks"] or figures["secrets"] or figures["problems"]) else 0


if __name__ == "__main__":
    sys.exit(main())
