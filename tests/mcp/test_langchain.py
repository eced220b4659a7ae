"""LangchainMCPClient: MCP tools as LangChain structured tools, resources as blobs."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import copy
import gc
import json
import pickle
import weakref

import pytest
from langchain_core.documents.base import Blob
from langchain_core.messages import ToolMessage
from langchain_core.tools import StructuredTool, ToolException
from mcp.types import (
    BlobResourceContents,
    CallToolResult,
    EmbeddedResource,
    ImageContent,
    ReadResourceResult,
    TextContent,
    TextResourceContents,
    ToolAnnotations,
)
from pydantic import AnyUrl
from servers.server import BYTES_PAYLOAD, PNG_B64

import velk_tools.mcp.client.langchain as lc_pkg
from velk_tools.mcp.client.client import MCPClient
from velk_tools.mcp.client.langchain import client as lc
from velk_tools.mcp.client.langchain.client import LangchainMCPClient
from velk_tools.mcp.client.resource import MCPResource
from velk_tools.mcp.client.tool import MCPTool

TEXT = lambda t: TextContent(type="text", text=t)  # noqa: E731
IMAGE = ImageContent(type="image", data=PNG_B64, mimeType="image/png")
EMBEDDED = EmbeddedResource(
    type="resource", resource=TextResourceContents(uri="text://a", mimeType="text/plain", text="a")
)


# A resource read's time limit for the reads whose limit is not under test:
# the read starts a session of its own (over stdio, a server process, which
# may take ten seconds to start on a loaded two-core machine; the default
# limit is 10).
STARTS_WITHIN = 60


def tool_call(name: str, args: dict | None = None, call_id: str = "call-1") -> dict:
    return {"name": name, "args": args or {}, "id": call_id, "type": "tool_call"}


async def tools_by_name(config: dict) -> dict[str, StructuredTool]:
    client = LangchainMCPClient({"test": config})
    return {t.name: t for t in await client.get_tools()}


# --------------------------------------------------------------------------- shape


def test_module_and_package_shape():
    assert lc_pkg.__all__ == ["LangchainMCPClient"]
    assert lc_pkg.LangchainMCPClient is LangchainMCPClient
    assert LangchainMCPClient.__bases__ == (MCPClient,)
    assert LangchainMCPClient.__module__ == "velk_tools.mcp.client.langchain.client"
    assert LangchainMCPClient.RESOURCE_FETCH_TIMEOUT == 10
    assert isinstance(IMAGE, lc.NonTextContent)
    assert isinstance(EMBEDDED, lc.NonTextContent)
    assert not isinstance(TEXT("x"), lc.NonTextContent)


def test_empty_servers_refused():
    with pytest.raises(ValueError, match="^No MCP servers provided.$"):
        LangchainMCPClient({})


# ------------------------------------------------------------- result conversion


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ([], ("", None)),
        ([TEXT("only")], ("only", None)),
        ([TEXT("")], ("", None)),
        ([TEXT("a"), IMAGE, TEXT("b")], (["a", "b"], [IMAGE])),
        ([IMAGE], ("", [IMAGE])),
        ([EMBEDDED, TEXT("x"), IMAGE], ("x", [EMBEDDED, IMAGE])),
    ],
)
def test_convert_call_tool_result(content, expected):
    client = LangchainMCPClient({"s": {}})
    text, artifact = client._convert_call_tool_result(CallToolResult(content=content))
    assert (text, artifact) == expected
    if artifact is not None:
        assert all(a is b for a, b in zip(artifact, [c for c in content if not isinstance(c, TextContent)]))


@pytest.mark.parametrize(
    ("content", "expected"),
    [([TEXT("bad")], "bad"), ([TEXT("a"), IMAGE, TEXT("b")], ["a", "b"]), ([IMAGE], "")],
)
def test_convert_error_result_raises_tool_exception(content, expected):
    client = LangchainMCPClient({"s": {}})
    with pytest.raises(ToolException) as info:
        client._convert_call_tool_result(CallToolResult(content=content, isError=True))
    assert info.value.args == (expected,)


# ----------------------------------------------------------------- tool adapter


@pytest.mark.parametrize("description", [None, ""])
def test_process_tool_defaults(description):
    schema = {"type": "object", "properties": {}}
    config = {"command": "x", "args": ["y"]}
    tool = MCPTool(name="t", parameters=schema, description=description)
    st = LangchainMCPClient({"s": config})._process_tool(tool, config)
    assert isinstance(st, StructuredTool)
    assert (st.name, st.description, st.metadata, st.response_format) == ("t", "", None, "content_and_artifact")
    assert st.args_schema is schema
    assert st.func is None
    assert st.coroutine.__qualname__ == "LangchainMCPClient._process_tool.<locals>.call_tool"


def test_process_tool_metadata_from_annotations():
    annotations = ToolAnnotations(title="T", readOnlyHint=True)
    tool = MCPTool(name="t", parameters={"type": "object"}, description="d", annotations=annotations)
    st = LangchainMCPClient({"s": {}})._process_tool(tool, {})
    assert st.description == "d"
    assert st.metadata == annotations.model_dump()


def test_structured_tool_has_no_sync_implementation():
    st = LangchainMCPClient({"s": {}})._process_tool(MCPTool(name="t", parameters={"type": "object"}), {})
    with pytest.raises(NotImplementedError):
        st.invoke({})


@pytest.mark.parametrize(
    "copy_tool",
    [copy.copy, copy.deepcopy, lambda t: t.model_copy(deep=True)],
    ids=["copy", "deepcopy", "model_copy_deep"],
)
def test_tools_copy_with_the_same_coroutine(copy_tool):
    st = LangchainMCPClient({"s": {}})._process_tool(MCPTool(name="t", parameters={"type": "object"}), {})
    dup = copy_tool(st)
    assert dup.name == "t" and dup.coroutine is st.coroutine
    # A local function, like Python's: pickled by reference, so not at all.
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(st.coroutine)


def test_a_client_that_caches_its_tools_is_collected():
    client = LangchainMCPClient({"s": {}})
    client.cached_tools = [client._process_tool(MCPTool(name="t", parameters={"type": "object"}), {})]
    ref = weakref.ref(client)
    del client
    gc.collect()
    assert ref() is None


# ------------------------------------------------- real servers, three transports


async def test_get_tools_lists_structured_tools(mcp_config):
    tools = await tools_by_name(mcp_config)
    assert {"echo", "add", "texts_and_image", "fail", "session_info"} <= set(tools)
    assert all(isinstance(t, StructuredTool) for t in tools.values())
    assert tools["echo"].metadata["readOnlyHint"] is True
    assert tools["add"].metadata is None
    assert tools["add"].description == "Add two integers."


@pytest.mark.parametrize(
    ("name", "args", "content", "artifact_types"),
    [
        ("add", {"a": 2, "b": 3}, "5", None),
        ("texts_and_image", {}, ["first", "second"], [ImageContent]),
        ("only_image", {}, "", [ImageContent]),
        ("embedded", {}, "see attachment", [EmbeddedResource]),
        ("no_content", {}, "", None),
    ],
)
async def test_tool_call_content_and_artifact(mcp_config, name, args, content, artifact_types):
    tools = await tools_by_name(mcp_config)
    message = await tools[name].ainvoke(tool_call(name, args))
    assert isinstance(message, ToolMessage)
    assert message.content == content
    if artifact_types is None:
        assert message.artifact is None
    else:
        assert [type(a) for a in message.artifact] == artifact_types


async def test_tool_call_content_only_when_invoked_with_arguments(mcp_config):
    tools = await tools_by_name(mcp_config)
    assert await tools["echo"].ainvoke({"text": "hi"}) == "hi"


@pytest.mark.parametrize(
    ("name", "args", "expected"),
    [
        ("fail", {"message": "boom"}, "Error executing tool fail: boom"),
        ("error_result", {"texts": []}, ""),
        ("error_result", {"texts": ["x", "y"]}, ["x", "y"]),
    ],
)
async def test_error_result_raises_tool_exception(mcp_config, name, args, expected):
    tools = await tools_by_name(mcp_config)
    with pytest.raises(ToolException) as info:
        await tools[name].ainvoke(tool_call(name, args))
    assert info.value.args == (expected,)


async def test_error_result_handled_by_langchain(mcp_config):
    tools = await tools_by_name(mcp_config)
    tool = tools["fail"]
    tool.handle_tool_error = True
    message = await tool.ainvoke(tool_call("fail", {"message": "nope"}))
    assert message.status == "error"
    assert message.content == "Error executing tool fail: nope"


async def test_fresh_session_per_tool_call(mcp_config):
    tool = (await tools_by_name(mcp_config))["session_info"]
    first = json.loads(await tool.ainvoke({}))
    second = json.loads(await tool.ainvoke({}))
    assert first["session"] != second["session"] or first["pid"] != second["pid"]
    if mcp_config["transport"] == "stdio":
        assert first["pid"] != second["pid"]  # one server process per call
    else:
        assert second["sessions_seen"] == first["sessions_seen"] + 1


async def test_concurrent_tool_calls_run_in_parallel_sessions(mcp_config):
    tools = await tools_by_name(mcp_config)
    results = await asyncio.gather(tools["sleep"].ainvoke({"seconds": 0.3}), tools["session_info"].ainvoke({}))
    assert results[0] == "slept 0.3"
    assert json.loads(results[1])["pid"]


@pytest.mark.parametrize(
    ("uri", "data", "mime_type"),
    [
        ("text://greeting", "hello world", "text/plain"),
        ("text://empty", "", "text/plain"),
        ("data://bytes", BYTES_PAYLOAD, "application/octet-stream"),
    ],
)
async def test_get_resource_returns_blob(mcp_config, uri, data, mime_type):
    client = LangchainMCPClient({"test": mcp_config})
    client.RESOURCE_FETCH_TIMEOUT = STARTS_WITHIN
    blob = await client.get_resource("test", uri)
    assert isinstance(blob, Blob)
    assert blob.data == data and type(blob.data) is type(data)
    assert blob.mimetype == mime_type
    assert blob.path == uri
    assert blob.metadata == {"uri": AnyUrl(uri)}
    assert isinstance(blob.metadata["uri"], AnyUrl)


async def test_process_resource_from_listed_record(mcp_config):
    client = LangchainMCPClient({"test": mcp_config})
    client.RESOURCE_FETCH_TIMEOUT = STARTS_WITHIN
    records = {str(r.uri): r for r in await client.get_resources()}
    record = records["data://bytes"]
    blob = await client._process_resource(record, mcp_config)
    assert blob.data == BYTES_PAYLOAD
    assert blob.metadata["uri"] is record.uri


async def test_resource_read_time_limit(mcp_config):
    client = LangchainMCPClient({"test": mcp_config})
    client.RESOURCE_FETCH_TIMEOUT = 3
    record = MCPResource("slow", uri=AnyUrl("slow://30"), mime_type="text/plain")
    with pytest.raises(TimeoutError):
        await client._process_resource(record, mcp_config)
    # the client is still usable afterwards
    client.RESOURCE_FETCH_TIMEOUT = STARTS_WITHIN
    blob = await client._process_resource(MCPResource("g", uri=AnyUrl("text://greeting")), mcp_config)
    assert blob.data == "hello world" and blob.mimetype is None


@pytest.mark.parametrize("limit", [0.02, 0.1, 0.3, 0.6])
async def test_resource_read_time_limit_while_the_stdio_session_starts(stdio_config, limit):
    # Cancelling a stdio session while its server is still writing makes the
    # MCP SDK raise a group of broken-stream errors; the caller still gets
    # the time limit's TimeoutError, whatever phase the limit strikes in.
    client = LangchainMCPClient({"test": stdio_config})
    client.RESOURCE_FETCH_TIMEOUT = limit
    record = MCPResource("slow", uri=AnyUrl("slow://30"), mime_type="text/plain")
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(30):
            await client._process_resource(record, stdio_config)


async def test_unreachable_http_server_error_reaches_the_tool_caller():
    import httpx
    from servers.launch import refused_port

    with refused_port() as port:
        config = {"url": f"http://127.0.0.1:{port}/mcp"}
        st = LangchainMCPClient({"dead": config})._process_tool(MCPTool(name="echo", parameters={"type": "object"}),
                                                                config)
        with pytest.raises(httpx.ConnectError):
            async with asyncio.timeout(30):
                await st.ainvoke({"text": "x"})


async def test_unreachable_server_error_is_not_tool_exception(failing_stdio_config):
    client = LangchainMCPClient({"bad": failing_stdio_config})
    st = client._process_tool(MCPTool(name="echo", parameters={"type": "object"}), failing_stdio_config)
    with pytest.raises(Exception) as info:
        await st.ainvoke({"text": "x"})
    assert not isinstance(info.value, ToolException)


async def test_configuration_changed_after_listing_is_seen(stdio_config):
    tool = (await tools_by_name(stdio_config))["echo"]
    assert await tool.ainvoke({"text": "a"}) == "a"
    stdio_config["args"].append("--fail")
    with pytest.raises(Exception) as info:
        await tool.ainvoke({"text": "b"})
    assert not isinstance(info.value, ToolException)


# ---------------------------------------------------- recorded fake sessions


class FakeSession:
    def __init__(self, log: list, *, read_result=None, call_result=None, gate=None):
        self.log, self.read_result, self.call_result, self.gate = log, read_result, call_result, gate

    async def initialize(self):
        self.log.append("initialize")

    async def call_tool(self, name, arguments):
        self.log.append(("call_tool", name, arguments))
        if self.gate is not None:
            await self.gate()
        return self.call_result

    async def read_resource(self, uri):
        self.log.append(("read_resource", uri))
        if self.gate is not None:
            await self.gate()
        return self.read_result


@pytest.fixture
def fake_sessions(monkeypatch):
    """Replace the module's create_session; returns (log, settings)."""
    log: list = []
    settings: dict = {}

    @contextlib.asynccontextmanager
    async def create_session(config):
        log.append(("open", config["name"]))
        try:
            yield FakeSession(log, **settings)
        finally:
            log.append(("close", config["name"]))

    monkeypatch.setattr(lc, "create_session", create_session)
    return log, settings


async def test_call_tool_without_arguments_sends_empty_mapping(fake_sessions):
    log, settings = fake_sessions
    settings["call_result"] = CallToolResult(content=[TEXT("ok")], isError=True)
    config = {"name": "cfg"}
    st = LangchainMCPClient({"s": config})._process_tool(MCPTool(name="t", parameters={"type": "object"}), config)
    with pytest.raises(ToolException):
        await st.ainvoke({})
    # the error is raised only after the session was closed
    assert log == [("open", "cfg"), "initialize", ("call_tool", "t", {}), ("close", "cfg")]


async def test_two_tools_call_their_own_server_tool(fake_sessions):
    log, settings = fake_sessions
    settings["call_result"] = CallToolResult(content=[TEXT("ok")])
    config = {"name": "cfg"}
    client = LangchainMCPClient({"s": config})
    one, two = (client._process_tool(MCPTool(name=n, parameters={"type": "object"}), config) for n in ("one", "two"))
    await two.ainvoke({"x": 1})
    await one.ainvoke({})
    assert [e for e in log if e[0] == "call_tool"] == [("call_tool", "two", {"x": 1}), ("call_tool", "one", {})]


async def test_concurrent_invocations_do_not_wait_for_each_other(fake_sessions):
    log, settings = fake_sessions
    settings["call_result"] = CallToolResult(content=[TEXT("ok")])
    both_inside = asyncio.Barrier(2)

    async def gate():
        await asyncio.wait_for(both_inside.wait(), 5)

    settings["gate"] = gate
    config = {"name": "cfg"}
    st = LangchainMCPClient({"s": config})._process_tool(MCPTool(name="t", parameters={"type": "object"}), config)
    assert await asyncio.gather(st.ainvoke({}), st.ainvoke({})) == ["ok", "ok"]
    assert log.count(("open", "cfg")) == 2


def _read(*contents):
    return ReadResourceResult(contents=list(contents))


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        (_read(TextResourceContents(uri="x://a", text="one"), TextResourceContents(uri="x://a", text="two")), "one"),
        (_read(BlobResourceContents(uri="x://a", blob=base64.b64encode(b"\x00\xff").decode())), b"\x00\xff"),
    ],
)
async def test_read_first_item_only(fake_sessions, result, expected):
    log, settings = fake_sessions
    settings["read_result"] = result
    record = MCPResource("a", uri=AnyUrl("x://a"))
    blob = await LangchainMCPClient({"s": {}})._process_resource(record, {"name": "cfg"})
    assert blob.data == expected
    assert blob.mimetype is None and blob.path == "x://a" and blob.metadata["uri"] is record.uri
    assert log == [("open", "cfg"), "initialize", ("read_resource", record.uri), ("close", "cfg")]


class OtherContents(TextResourceContents):
    pass


@pytest.mark.parametrize(
    ("result", "error", "message"),
    [
        (_read(), IndexError, None),
        (_read(BlobResourceContents(uri="x://a", blob="abc")), ValueError, None),
        (
            ReadResourceResult.model_construct(contents=[EMBEDDED]),
            ValueError,
            "^Unsupported content type for URI x://a$",
        ),
    ],
)
async def test_read_failures(fake_sessions, result, error, message):
    log, settings = fake_sessions
    settings["read_result"] = result
    record = MCPResource("a", uri=AnyUrl("x://a"))
    with pytest.raises(error, match=message):
        await LangchainMCPClient({"s": {}})._process_resource(record, {"name": "cfg"})
    assert log[-1] == ("close", "cfg")


async def test_resource_timeout_closes_session_and_uses_instance_value(fake_sessions):
    log, settings = fake_sessions

    async def gate():
        await asyncio.sleep(30)

    settings["gate"] = gate
    client = LangchainMCPClient({"s": {}})
    client.RESOURCE_FETCH_TIMEOUT = 0.05
    with pytest.raises(TimeoutError):
        await client._process_resource(MCPResource("a", uri=AnyUrl("x://a")), {"name": "cfg"})
    assert log[-1] == ("close", "cfg")
