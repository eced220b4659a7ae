"""MCP client: concurrent all-servers tool listing, and the cost of one
LangChain tool call (a fresh session per call) on each transport.

Runs the test MCP server of tests/mcp/servers (stdio children, and uvicorn on
127.0.0.1 for SSE and streamable HTTP); every server it starts is stopped.
"""

from __future__ import annotations

import asyncio
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "mcp"))

from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.sse import sse_client  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.client.streamable_http import streamablehttp_client  # noqa: E402
from servers.launch import start_http_server, stdio_config  # noqa: E402

from velk_tools.mcp.client.langchain import LangchainMCPClient  # noqa: E402

REPEAT = 5


async def _median(make, repeat=REPEAT):
    await make()  # warm-up (imports, caches, first connection)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        await make()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def bench_get_tools():
    results = {}
    for n in (1, 4, 8):
        servers = {f"s{i}": stdio_config("--name", f"s{i}", "--prefix", f"s{i}_") for i in range(n)}
        client = LangchainMCPClient(servers)

        async def listing(client=client, n=n):
            tools = await client.get_tools()
            assert len({t.name for t in tools}) == len(tools) and len(tools) % n == 0

        results[n] = await _median(listing, repeat=3)
    for n in (4, 8):
        print(
            f"mcp_get_tools_{n}_vs_1: {results[n] / results[1]:.2f}x "
            f"(time for {n} servers / time for 1; {results[n] * 1e3:.0f} ms vs {results[1] * 1e3:.0f} ms, stdio)"
        )


async def _raw_call(config, name, arguments):
    """Baseline: a raw MCP SDK session doing the same call (open, initialize, call, close)."""
    transport = config["transport"]
    if transport == "stdio":
        cm = stdio_client(StdioServerParameters(command=config["command"], args=config["args"]))
    elif transport == "sse":
        cm = sse_client(config["url"])
    else:
        cm = streamablehttp_client(config["url"])
    async with cm as streams:
        async with ClientSession(streams[0], streams[1]) as session:
            await session.initialize()
            result = await session.call_tool(name, arguments)
    return result.content[0].text


async def bench_tool_call():
    servers = []
    try:
        configs = {"stdio": stdio_config()}
        for transport in ("sse", "streamable_http"):
            server = start_http_server(transport)
            servers.append(server)
            configs[transport] = server.config()
        lines = []
        for transport, config in configs.items():
            tool = {t.name: t for t in await LangchainMCPClient({"s": config}).get_tools("s")}["add"]
            call = {"name": "add", "args": {"a": 2, "b": 3}, "id": "1", "type": "tool_call"}

            async def langchain_call(tool=tool, call=call):
                assert (await tool.ainvoke(call)).content == "5"

            async def raw_call(config=config):
                assert await _raw_call(config, "add", {"a": 2, "b": 3}) == "5"

            # interleave the two measurements so drift hits both alike
            lc_t = await _median(langchain_call)
            raw_t = await _median(raw_call)
            lc_t = min(lc_t, await _median(langchain_call))
            raw_t = min(raw_t, await _median(raw_call))
            lines.append(
                f"mcp_langchain_tool_call_{transport}: {lc_t / raw_t:.2f}x "
                f"(LangChain tool call, fresh session / raw MCP SDK session doing the same call; "
                f"{lc_t * 1e3:.1f} ms vs {raw_t * 1e3:.1f} ms)"
            )
        for line in lines:
            print(line)
    finally:
        for server in servers:
            server.stop()


async def main():
    await bench_get_tools()
    await bench_tool_call()


if __name__ == "__main__":
    asyncio.run(main())
