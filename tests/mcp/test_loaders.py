"""Tool and resource listings of one server."""

import asyncio
import logging

import pytest
from mcp.types import TextResourceContents, ToolAnnotations
from pydantic import AnyUrl

from velk_tools.mcp.client import tool as tool_mod
from velk_tools.mcp.client.resource import MCPResource, load_mcp_resources
from velk_tools.mcp.client.tool import MCPTool, load_mcp_tools

TOOLS = ["echo", "add", "texts_and_image", "only_image", "embedded", "no_content", "fail",
         "error_result", "sleep", "session_info", "env"]


def test_records():
    schema = {"type": "object"}
    tool = MCPTool(name="t", parameters=schema)
    assert (tool.name, tool.description, tool.parameters, tool.annotations) == ("t", None, schema, None)
    assert tool.parameters is schema
    assert MCPTool.model_config == {"extra": "allow"}
    with pytest.raises(TypeError):
        MCPTool("t", schema)
    with pytest.raises(TypeError):
        MCPTool(name="t")
    res = MCPResource("r")
    assert vars(res) == {"name": "r", "description": None, "uri": None, "mime_type": None, "size": None,
                         "annotations": None}
    assert MCPResource.__doc__ == "The MCP (Model Context Protocol) Resource."


async def test_load_tools_from_every_transport(mcp_config, caplog):
    caplog.set_level(logging.DEBUG, logger="velk_tools.mcp.client.tool")
    async with asyncio.timeout(30):
        tools = await load_mcp_tools(config=mcp_config)
    assert [t.name for t in tools] == TOOLS
    echo = tools[0]
    assert isinstance(echo, MCPTool)
    assert echo.description == "Echo the given text."
    assert echo.parameters["properties"]["text"]["type"] == "string"
    assert isinstance(echo.annotations, ToolAnnotations) and echo.annotations.title == "Echo"
    assert tools[1].annotations is None
    messages = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert messages == [
        ("DEBUG", "Initializing new tool session"),
        ("INFO", f"Loaded {len(TOOLS)} tools"),
        ("DEBUG", f"Tools: {TOOLS!r}"),
        ("DEBUG", "No tool adapter provided, returning default MCP tools"),
    ]


async def test_adapter_gets_each_record_and_the_same_config(stdio_config, caplog):
    caplog.set_level(logging.DEBUG, logger="velk_tools.mcp.client.tool")
    calls = []

    def adapter(tool, config):
        calls.append((tool, config))
        return None if tool.name == "add" else tool.name.upper()

    async with asyncio.timeout(30):
        result = await load_mcp_tools(config=stdio_config, tool_adapter=adapter)
    assert result[:3] == ["ECHO", None, "TEXTS_AND_IMAGE"]
    assert [t.name for t, _ in calls] == TOOLS
    assert all(c is stdio_config for _, c in calls)
    assert caplog.messages[-1] == "Adapting tools with provided tool adapter"
    assert "No tool adapter provided, returning default MCP tools" not in caplog.messages


class FakeSession:
    def __init__(self, tools=(), resources=()):
        self.tools, self.resources = list(tools), list(resources)
        self.requests = []

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.closed = True

    async def initialize(self):
        self.requests.append("initialize")

    async def list_tools(self, *args):
        self.requests.append(("list_tools", args))
        return type("R", (), {"tools": self.tools, "nextCursor": "page-2"})()

    async def list_resources(self, *args):
        self.requests.append(("list_resources", args))
        return type("R", (), {"resources": self.resources, "nextCursor": "page-2"})()


async def test_empty_listing_and_first_page_only(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="velk_tools.mcp.client.tool")
    fake = FakeSession()
    monkeypatch.setattr(tool_mod, "create_session", lambda config: fake)
    calls = []
    assert await load_mcp_tools(config={}, tool_adapter=lambda t, c: calls.append(t)) == []
    assert calls == [] and fake.requests == ["initialize", ("list_tools", ())]
    assert "Loaded 0 tools" in caplog.messages and "Tools: []" in caplog.messages


async def test_adapter_that_is_not_callable(monkeypatch):
    listed = type("T", (), {"name": "x", "description": None, "inputSchema": {}, "annotations": None})()
    monkeypatch.setattr(tool_mod, "create_session", lambda config: FakeSession([listed]))
    with pytest.raises(TypeError):
        await load_mcp_tools(config={}, tool_adapter=0)


async def test_load_resources(mcp_config):
    async with asyncio.timeout(30):
        resources = await load_mcp_resources(config=mcp_config)
    by_name = {r.name: r for r in resources}
    assert set(by_name) == {"greeting", "empty", "bytes"}
    greeting = by_name["greeting"]
    assert isinstance(greeting.uri, AnyUrl) and str(greeting.uri) == "text://greeting"
    assert (greeting.description, greeting.mime_type) == ("A greeting", "text/plain")
    assert by_name["bytes"].mime_type == "application/octet-stream"


async def test_resource_records_keep_the_listed_objects(monkeypatch):
    from velk_tools.mcp.client import resource as resource_mod

    uri = AnyUrl("file:///tmp/x")
    listed = type("L", (), {"name": "x", "description": None, "uri": uri, "mimeType": None, "size": 4,
                            "annotations": None})()
    fake = FakeSession(resources=[listed])
    monkeypatch.setattr(resource_mod, "create_session", lambda config: fake)
    [record] = await load_mcp_resources(config={})
    assert record.uri is uri and record.size == 4 and record.mime_type is None
    assert fake.requests == ["initialize", ("list_resources", ())]
