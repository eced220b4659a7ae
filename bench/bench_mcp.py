"""MCP client: concurrent all-servers tool listing, and the cost of one
LangChain tool call (a fresh session per call) on each transport.

Runs the test MCP server of tests/mcp/servers (stdio children, and uvicorn on
127.0.0.1 for SSE and streamable HTTP); every server it starts is stopped.
"""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "mcp"))

from _bench_support import ainterleaved, ratio  # noqa: E402
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.sse import sse_client  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.client.streamable_http import streamablehttp_client  # noqa: E402
from servers.launch import start_http_server, stdio_config  # noqa: E402

from velk_tools.mcp.client.langchain import LangchainMCPClient  # noqa: E402

REPEAT = 5


def _timed(make):
    async def run():
        start = time.perf_counter()
        await make()
        return time.perf_counter() - start

    return run


async def _interleaved(makes, rounds=REPEAT):
    """Warm every side up once (imports, caches, first connection), then time them side by side."""
    for make in makes.values():
        await make()
    return await ainterleaved({name: _timed(make) for name, make in makes.items()}, rounds)


async def bench_get_tools():
    makes = {}
    for n in (1, 4, 8):
        servers = {f"s{i}": stdio_config("--name", f"s{i}", "--prefix", f"s{i}_") for i in range(n)}
        client = LangchainMCPClient(servers)

        async def listing(client=client, n=n):
            tools = await client.get_tools()
            assert len({t.name for t in tools}) == len(tools) and len(tools) % n == 0

        makes[n] = listing
    t = await _interleaved(makes, rounds=3)
    for n in (4, 8):
        print(
            f"mcp_get_tools_{n}_vs_1: {ratio(t[n], t[1])} "
            f"(time for {n} servers / time for 1; {t[n].min * 1e3:.0f} ms vs {t[1].min * 1e3:.0f} ms, stdio)"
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

            t = await _interleaved({"langchain": langchain_call, "raw": raw_call})
            lines.append(
                f"mcp_langchain_tool_call_{transport}: {ratio(t['langchain'], t['raw'])} "
                f"(LangChain tool call, fresh session / raw MCP SDK session doing the same call; "
                f"{t['langchain'].min * 1e3:.1f} ms vs {t['raw'].min * 1e3:.1f} ms)"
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
