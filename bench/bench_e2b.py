"""E2BSandbox.execute_code against a direct call of the SDK handle's run_code.

Both sides drive the same stand-in of the E2B handle (its run_code streams one
chunk to the handlers it is given and returns the SDK's own Execution object), so
the difference is what the back end adds: the span, the bounded sinks and line
handlers, the timeout normalisation and the ExecutionResult.

- Overhead per call: the stand-in answers at once (zero latency).
- 1,000 concurrent calls on 100 sandboxes: each call first waits a simulated
  network round trip (ROUND_TRIP), as a real run_code does, so the figure shows
  whether concurrent calls overlap as the direct SDK calls do; the same run at
  zero latency is printed beside it for reference.
"""

import asyncio
import time

from _bench_support import ainterleaved, per_call, ratio
from e2b_code_interpreter.models import Execution, Logs, OutputMessage

from velk_tools.code_interpreter.code_sandbox import e2b_sandbox
from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

CHUNK = "result line\n"
ROUND_TRIP = 0.1  # seconds: one simulated request to the provider


class StandInHandle:
    """The parts of the SDK's AsyncSandbox that execute_code touches."""

    def __init__(self, sandbox_id, latency=None):
        self.sandbox_id = sandbox_id
        self.files = object()
        self.commands = object()
        self.latency = latency

    async def run_code(self, code, language=None, on_stdout=None, on_stderr=None, envs=None, timeout=None):
        if self.latency is not None:
            await asyncio.sleep(self.latency)
        if on_stdout is not None:
            on_stdout(OutputMessage(CHUNK, 0, False))
        return Execution(logs=Logs(stdout=[CHUNK]))


def attach(handle):
    box = E2BSandbox()
    box.sandbox, box.files, box.commands = handle, handle.files, handle.commands
    return box


async def _overhead(calls, rounds=9):
    handle = StandInHandle("sbx-bench")
    box = attach(handle)
    assert (await box.execute_code("1")).stdout == CHUNK

    async def direct():
        run = handle.run_code
        start = time.perf_counter()
        for _ in range(calls):
            await run("1", language="python", timeout=30)
        return time.perf_counter() - start

    async def ours():
        run = box.execute_code
        start = time.perf_counter()
        for _ in range(calls):
            await run("1")
        return time.perf_counter() - start

    return await ainterleaved({"direct": direct, "ours": ours}, rounds)


async def _concurrent(latency, total=1000, sandboxes=100, rounds=7):
    handles = [StandInHandle(f"sbx-{i}", latency=latency) for i in range(sandboxes)]
    boxes = [attach(h) for h in handles]

    async def direct():
        start = time.perf_counter()
        await asyncio.gather(*(handles[i % sandboxes].run_code("1", language="python", timeout=30)
                               for i in range(total)))
        return time.perf_counter() - start

    async def ours():
        start = time.perf_counter()
        results = await asyncio.gather(*(boxes[i % sandboxes].execute_code("1") for i in range(total)))
        elapsed = time.perf_counter() - start
        assert all(r.stdout == CHUNK for r in results)
        return elapsed

    return await ainterleaved({"direct": direct, "ours": ours}, rounds)


def main():
    assert e2b_sandbox.E2BSandbox is E2BSandbox
    calls = 20_000
    t = asyncio.run(_overhead(calls))
    ours_us, direct_us = per_call(t["ours"], calls), per_call(t["direct"], calls)
    print(f"e2b_execute_code_overhead: {ratio(t['ours'], t['direct'])} (execute_code {ours_us[0]:.1f} us vs "
          f"direct run_code {direct_us[0]:.1f} us per call: {ours_us[0] - direct_us[0]:.1f} us added, "
          f"median {ours_us[1] - direct_us[1]:.1f} us; limit 10 us without a tracer provider)")

    t = asyncio.run(_concurrent(ROUND_TRIP))
    t0 = asyncio.run(_concurrent(0))
    print(f"e2b_concurrent_1000_calls_100_sandboxes: {ratio(t['ours'], t['direct'])} (execute_code "
          f"{t['ours'].min * 1e3:.1f} ms vs direct run_code {t['direct'].min * 1e3:.1f} ms for 1,000 concurrent "
          f"calls with a {ROUND_TRIP * 1e3:.0f} ms round trip each, limit 1.1x; at zero latency "
          f"{t0['ours'].min * 1e3:.1f} ms vs {t0['direct'].min * 1e3:.1f} ms, {ratio(t0['ours'], t0['direct'])})")

if __name__ == "__main__":
    main()
