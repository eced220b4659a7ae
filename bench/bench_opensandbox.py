"""OpenSandbox.execute_code against a direct code run of the SDK's code-interpreter client.

Both sides run the same cell through the same code-interpreter client, over HTTP,
against the local OpenSandbox-protocol server of the tests (its kernel answers each
run with one streamed line), so the difference is what the back end adds: the span,
the handler bundle with its bounded sinks, the timeout normalisation and the
ExecutionResult.
"""

import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from _bench_support import ainterleaved, per_call, ratio  # noqa: E402
from opensandbox_server import OpenSandboxServer  # noqa: E402

from velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox  # noqa: E402

CELL = "print('result line')"


async def _overhead(server, calls, rounds=7):
    box = await OpenSandbox.create(domain=server.domain, use_server_proxy=False)
    try:
        codes = box._interpreter.codes
        assert (await box.execute_code(CELL)).stdout == "result line"

        async def direct():
            start = time.perf_counter()
            for _ in range(calls):
                await codes.run(CELL, language="python")
            return time.perf_counter() - start

        async def ours():
            start = time.perf_counter()
            for _ in range(calls):
                await box.execute_code(CELL)
            return time.perf_counter() - start

        return await ainterleaved({"direct": direct, "ours": ours}, rounds)
    finally:
        await box.terminate()


def main():
    calls = 200
    with OpenSandboxServer() as server:
        t = asyncio.run(_overhead(server, calls))
    ours_ms, direct_ms = per_call(t["ours"], calls, 1e3), per_call(t["direct"], calls, 1e3)
    print(f"opensandbox_execute_code_overhead: {ratio(t['ours'], t['direct'])} (execute_code {ours_ms[0]:.2f} ms "
          f"vs direct codes.run {direct_ms[0]:.2f} ms per call over local HTTP: "
          f"{(ours_ms[0] - direct_ms[0]) * 1e3:.0f} us added, median {(ours_ms[1] - direct_ms[1]) * 1e3:.0f} us)")

if __name__ == "__main__":
    main()
