"""The multi-server client."""

import asyncio
import logging

import pytest
from mcp.types import TextResourceContents

from velk_tools.mcp.client import MCPClient
from velk_tools.mcp.client import client as client_mod
from velk_tools.mcp.client.resource import MCPResource
from velk_tools.mcp.client.tool import MCPTool

LOGGER = "velk_tools.mcp.client.client"


@pytest.mark.parametrize("servers", [{}, None])
def test_no_servers(servers):
    with pytest.raises(ValueError, match=r"^No MCP servers provided\.$"):
        MCPClient(servers)


def test_get_servers_and_shared_mapping():
    servers = {"b": {"url": "x"}, "a": {"url": "y"}}
    client = MCPClient(servers)
    assert client.servers is servers
    names = client.get_servers()
    assert names == ["b", "a"] and names is not client.get_servers()
    names.append("c")
    assert client.get_servers() == ["b", "a"]
    assert MCPClient.__module__ == "velk_tools.mcp.client.client" and MCPClient.__abstractmethods__ == frozenset()


@pytest.mark.parametrize("method, record", [("get_tools", "tools"), ("get_resources", "resources")])
async def test_unknown_server(monkeypatch, caplog, method, record):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    monkeypatch.setattr(client_mod, "create_session", None)  # never reached
    client = MCPClient({"a": {}})
    with pytest.raises(ValueError) as info:
        await getattr(client, method)("nope")
    assert str(info.value) == "Server nope not found."
    assert caplog.messages == [f"Getting {record} for server: nope"]


async def test_get_resource_empty_name():
    with pytest.raises(ValueError) as info:
        await MCPClient({"a": {}}).get_resource("", "text://greeting")
    assert str(info.value) == "Server  not found."


async def test_tools_of_all_servers_in_mapping_order(stdio_config, http_config, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    client = MCPClient({"http": http_config, "stdio": stdio_config})
    async with asyncio.timeout(60):
        for server in (None, ""):
            tools = await client.get_tools(server)
            assert all(isinstance(t, MCPTool) for t in tools)
            names = [t.name for t in tools]
            assert len(names) == 22 and names[:11] == names[11:]  # same names twice, nothing merged
        one = await client.get_tools("stdio")
    assert len(one) == 11
    assert caplog.messages.count("Getting tools for all servers") == 2
    assert "Getting tools for server: stdio" in caplog.messages


async def test_order_does_not_follow_answer_order(monkeypatch):
    async def load(*, config, tool_adapter):
        await asyncio.sleep(config["delay"])
        return [tool_adapter(config["name"], config)]

    monkeypatch.setattr(client_mod, "load_mcp_tools", load)
    client = MCPClient({"slow": {"delay": 0.05, "name": "first"}, "fast": {"delay": 0, "name": "second"}})
    assert await client.get_tools() == ["first", "second"]


async def test_one_failure_cancels_the_other_loads_before_it_is_raised(monkeypatch):
    events = []

    async def load(*, config):
        if config["fail"]:
            await asyncio.sleep(0.01)
            raise RuntimeError("server down")
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            await asyncio.sleep(0)  # clean-up that itself waits
            events.append(("cancelled", config["name"]))
            raise
        return [config["name"]]

    monkeypatch.setattr(client_mod, "load_mcp_resources", load)
    client = MCPClient({n: {"name": n, "fail": n == "b"} for n in "abc"})
    with pytest.raises(RuntimeError, match="server down"):
        await client.get_resources()
    # Every other load was cancelled and had finished when the error arrived.
    assert sorted(events) == [("cancelled", "a"), ("cancelled", "c")]
    assert asyncio.all_tasks() == {asyncio.current_task()}


async def test_mapping_changes_are_seen(monkeypatch, stdio_config):
    seen = []

    async def load(*, config):
        seen.append(config)
        return []

    monkeypatch.setattr(client_mod, "load_mcp_resources", load)
    servers = {"a": {"n": 1}}
    client = MCPClient(servers)
    servers["b"] = {"n": 2}
    await client.get_resources()
    assert seen == [{"n": 1}, {"n": 2}] and seen[0] is servers["a"]
    servers.clear()
    assert await client.get_resources() == [] and await client.get_tools() == []


async def test_resources_and_base_resource_read(sse_config):
    client = MCPClient({"sse": sse_config})
    async with asyncio.timeout(30):
        resources = await client.get_resources()
        item = await client.get_resource("sse", "text://greeting")
    assert all(isinstance(r, MCPResource) for r in resources)
    assert {r.name for r in resources} == {"greeting", "empty", "bytes"}
    assert isinstance(item, TextResourceContents) and item.text == "hello world"


class Adapted(MCPClient):
    def _process_tool(self, tool, config):
        return ("tool", tool.name, config is self.servers["s"])

    async def _process_resource(self, resource, config):
        await asyncio.sleep(0)
        return ("resource", resource.mimeType, config is self.servers["s"])


async def test_subclass_hooks(stdio_config):
    client = Adapted({"s": stdio_config})
    # Three stdio sessions one after another: a minute leaves room for a
    # loaded two-core machine (where a server may take ten seconds to start).
    async with asyncio.timeout(60):
        tools = await client.get_tools()
        resources = await client.get_resources("s")
        read = await client.get_resource("s", "data://bytes")
    assert tools[0] == ("tool", "echo", True)
    assert all(isinstance(r, MCPResource) for r in resources)
    assert read == ("resource", "application/octet-stream", True)


async def test_get_resource_failures_close_the_session(monkeypatch):
    events = []

    class Session:
        def __init__(self, contents):
            self.contents = contents

        async def __aenter__(self):
            events.append("open")
            return self

        async def __aexit__(self, exc_type, exc, tb):
            events.append(("close", exc_type))

        async def initialize(self):
            pass

        async def read_resource(self, uri):
            events.append(("read", uri))
            return type("R", (), {"contents": self.contents})()

    class Failing(MCPClient):
        async def _process_resource(self, resource, config):
            raise KeyError(resource)

    monkeypatch.setattr(client_mod, "create_session", lambda config: Session([]))
    with pytest.raises(IndexError):
        await MCPClient({"s": {}}).get_resource("s", "u://x")
    assert events == ["open", ("read", "u://x"), ("close", IndexError)]
    events.clear()
    monkeypatch.setattr(client_mod, "create_session", lambda config: Session(["first", "second"]))
    with pytest.raises(KeyError, match="first"):
        await Failing({"s": {}}).get_resource("s", "u://x")
    assert events[-1] == ("close", KeyError)
    assert await MCPClient({"s": {}}).get_resource("s", "u://x") == "first"


async def test_cancelling_the_all_servers_call_cancels_the_loads(monkeypatch):
    started, cancelled = [], []

    async def load(*, config, tool_adapter):
        started.append(config["name"])
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.append(config["name"])
            raise
        return []

    monkeypatch.setattr(client_mod, "load_mcp_tools", load)
    client = MCPClient({n: {"name": n} for n in "ab"})
    task = asyncio.create_task(client.get_tools())
    async with asyncio.timeout(5):
        while len(started) < 2:
            await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert sorted(cancelled) == ["a", "b"]
