"""Fuzz harness: every public callable of the package, called with random and
hostile values.

The table is every ``targets_*.py`` module beside this file; each defines
``def targets():`` yielding ``(name, callable)`` pairs (imports inside the
function; methods bound to instances built against fakes).  One batch is one
targets module, run in a child process of its own (in a temporary working
directory, in a process group of its own, without name resolution beyond
this machine); batches run in parallel.

A batch fails when its process dies or hangs (its report, a line per target,
does not grow for the batch's duration plus a grace period: on a loaded
machine a batch may take long in all, but no step of it does), or when a call
raises (or a hook reports as unraisable) a ``SystemError`` or an error whose
message shows the native layer (C++ type names, nanobind's conversion errors).
Every other exception is an answer: hostile input is expected to be refused.

Awaitables are awaited with a short time limit (cancelled on expiry),
asynchronous context managers are entered and left, and every call runs
under an alarm so that a synchronous call that blocks is interrupted.

Usage:  python tests/fuzz/fuzz_harness.py [--seed N] [--duration SECONDS]
            [--jobs N] [--module targets_x] [--only NAME]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent

# What an error message shows when it comes from the native layer rather than
# from the library's own checks.
INTERNAL = re.compile(
    r"nanobind|\bnb::|\bstd::|\bvelk::|Unable to cast|bad_cast|cast_error|C\+\+|"
    r"bad argument to internal function|NULL result|without setting an exception|"
    r"returned a result with an exception set|basic_string|vector<|"
    r"incompatible function arguments|Invoked with types|incompatible call arguments",
)


def target_modules() -> list[str]:
    return sorted(p.stem for p in HERE.glob("targets_*.py"))


# ---------------------------------------------------------------------------
# Parent side
# ---------------------------------------------------------------------------


@dataclass
class BatchResult:
    module: str
    failures: list[dict] = field(default_factory=list)
    skipped: str | None = None
    calls: int = 0
    targets: int = 0


def wait_while_progressing(proc, report: Path, limit: float, *, poll: float = 0.25, clock=time.monotonic) -> bool:
    """Wait for the batch process to end; True when it hung: its report did not
    grow for `limit` seconds.  The batch is a series of bounded steps (its
    start-up with the imports of its targets module, then each target), and
    each step ends with a line of the report; on a loaded machine the whole
    batch may take several times `limit`, but no step of it does."""
    size, last = 0, clock()  # no report yet counts as an empty one
    while True:
        try:
            proc.wait(timeout=poll)
            return False
        except subprocess.TimeoutExpired:
            pass
        try:
            now_size = report.stat().st_size
        except FileNotFoundError:
            now_size = 0
        now = clock()
        if now_size != size:
            size, last = now_size, now
        elif now - last > limit:
            return True


def run_batch(module: str, *, seed: int, duration: float, call_limit: float, only: str | None = None,
              max_calls: int | None = None, grace: float = 60.0) -> BatchResult:
    """Run one targets module in a child process and collect its report."""
    result = BatchResult(module)
    with tempfile.TemporaryDirectory(prefix="vfz") as work:
        report = Path(work) / "report.jsonl"
        log = Path(work) / "stderr.txt"
        cmd = [sys.executable, str(Path(__file__).resolve()), "child", "--module", module, "--seed", str(seed),
               "--duration", str(duration), "--call-limit", str(call_limit), "--report", str(report)]
        if only:
            cmd += ["--only", only]
        if max_calls:
            cmd += ["--max-calls", str(max_calls)]
        env = dict(os.environ)
        # The child works in a temporary directory: relative import paths are made absolute.
        env["PYTHONPATH"] = os.pathsep.join(
            str(Path(p).resolve()) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
        env["PYTHONFAULTHANDLER"] = "1"
        env.setdefault("PYTHONUNBUFFERED", "1")
        with open(log, "wb") as err:
            proc = subprocess.Popen(cmd, cwd=work, stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env,
                                    start_new_session=True)
            try:
                hung = wait_while_progressing(proc, report, duration + grace)
            finally:
                # Stop whatever the batch started (servers, children).
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        lines = []
        if report.exists():
            for line in report.read_text(errors="replace").splitlines():
                try:
                    lines.append(json.loads(line))
                except ValueError:
                    pass
        last_target = None
        for entry in lines:
            kind = entry.get("kind")
            if kind == "target":
                last_target = entry["name"]
                result.targets += 1
            elif kind == "failure":
                result.failures.append(entry)
            elif kind == "skipped":
                result.skipped = entry["reason"]
            elif kind == "import-failure":
                result.failures.append({"module": module, "target": None, "kind": "import",
                                        "message": entry["reason"]})
            elif kind == "done":
                result.calls = entry["calls"]
        finished = any(e.get("kind") == "done" for e in lines)
        tail = log.read_text(errors="replace")[-4000:]
        if hung:
            result.failures.append({"module": module, "target": last_target, "kind": "hang",
                                    "message": f"the batch made no progress for {duration + grace:.0f}s",
                                    "stderr": tail})
        elif proc.returncode != 0 or not finished:
            result.failures.append({"module": module, "target": last_target, "kind": "died",
                                    "message": f"the batch process ended with status {proc.returncode}",
                                    "stderr": tail})
    return result


def run_pass(*, seed: int, duration: float, jobs: int | None = None, modules: list[str] | None = None,
             call_limit: float = 0.5, only: str | None = None, max_calls: int | None = None,
             grace: float = 60.0) -> list[BatchResult]:
    modules = modules or target_modules()
    # The CPUs this process may run on (all of a 2-core CI machine; two under `taskset -c 0,1`).
    jobs = jobs or min(len(modules), os.process_cpu_count() or 2)
    with ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        futures = [pool.submit(run_batch, m, seed=seed, duration=duration, call_limit=call_limit, only=only,
                               max_calls=max_calls, grace=grace) for m in modules]
        return [f.result() for f in futures]


def describe(results: list[BatchResult]) -> str:
    out = []
    for r in results:
        state = f"skipped ({r.skipped})" if r.skipped else f"{r.targets} targets, {r.calls} calls"
        out.append(f"{r.module}: {state}, {len(r.failures)} failures")
        for f in r.failures:
            out.append(f"  [{f['kind']}] {f.get('target')}: {f.get('message', '')[:500]}")
            if f.get("call"):
                out.append(f"    call: {f['call'][:500]}")
            if f.get("stderr"):
                out.append("    " + f["stderr"][-2000:].replace("\n", "\n    "))
    return "\n".join(out)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command")
    child = sub.add_parser("child")
    child.add_argument("--module", required=True)
    child.add_argument("--seed", type=int, required=True)
    child.add_argument("--duration", type=float, required=True)
    child.add_argument("--call-limit", type=float, default=0.5)
    child.add_argument("--report", required=True)
    child.add_argument("--only")
    child.add_argument("--max-calls", type=int)
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100_000)
    parser.add_argument("--duration", type=float, default=60.0, help="seconds per batch")
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--call-limit", type=float, default=0.5, help="time limit of one awaited call")
    parser.add_argument("--module", action="append", help="targets module to run (repeatable)")
    parser.add_argument("--only", help="run only the target of this name")
    args = parser.parse_args(argv)
    if args.command == "child":
        from fuzz_child import child_main

        return child_main(args)
    print(f"fuzz: seed {args.seed}, {args.duration:.0f}s per batch", flush=True)
    results = run_pass(seed=args.seed, duration=args.duration, jobs=args.jobs, modules=args.module,
                       call_limit=args.call_limit, only=args.only)
    print(describe(results))
    failed = sum(len(r.failures) for r in results)
    print(f"fuzz: {'FAILED' if failed else 'passed'} (seed {args.seed})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    sys.exit(main())
