"""Fuzz targets of the MCP client: configurations, session factories, loaders,
the multi-server client and its LangChain adapter.

Servers are child processes of this machine that exit at once (no network);
name resolution is disabled by the harness.
"""


def targets():
    import sys

    from mcp.types import CallToolResult, TextContent, TextResourceContents

    from velk_tools.mcp.client import config, session
    from velk_tools.mcp.client.client import MCPClient
    from velk_tools.mcp.client.langchain.client import LangchainMCPClient
    from velk_tools.mcp.client.resource import MCPResource, load_mcp_resources
    from velk_tools.mcp.client.tool import MCPTool, load_mcp_tools

    # A server that exits before speaking: every session on it fails quickly.
    gone = {"transport": "stdio", "command": sys.executable, "args": ["-c", "pass"]}
    client = MCPClient({"gone": gone, "other": dict(gone)})
    lc = LangchainMCPClient({"gone": gone})
    tool = lc._process_tool(MCPTool(name="echo", parameters={"type": "object"}), gone)

    for name in ("MCPConfiguration", "StdioConfiguration", "SseConfiguration", "StreamConfiguration"):
        yield name, getattr(config, name)

    yield "create_session", session.create_session
    yield "_create_stdio_session", session._create_stdio_session
    yield "_create_sse_session", session._create_sse_session
    yield "_create_streamable_http_session", session._create_streamable_http_session
    yield "_exclude_keys", session._exclude_keys
    yield "_SessionContext", session._SessionContext

    yield "MCPTool", MCPTool
    yield "load_mcp_tools", load_mcp_tools
    yield "MCPResource", MCPResource
    yield "load_mcp_resources", load_mcp_resources

    yield "MCPClient", MCPClient
    yield "MCPClient.get_servers", client.get_servers
    yield "MCPClient.get_tools", client.get_tools
    yield "MCPClient.get_resources", client.get_resources
    yield "MCPClient.get_resource", client.get_resource
    yield "MCPClient._process_tool", client._process_tool
    yield "MCPClient._process_resource", client._process_resource

    yield "LangchainMCPClient", LangchainMCPClient
    yield "LangchainMCPClient._process_tool", lc._process_tool
    yield "LangchainMCPClient._process_resource", lc._process_resource
    yield "LangchainMCPClient._process_resource(item)", lambda *a, **k: lc._process_resource(
        TextResourceContents(uri="text://x", text="t"), *a, **k)
    yield "LangchainMCPClient._convert_call_tool_result", lc._convert_call_tool_result
    yield "LangchainMCPClient._convert_call_tool_result(result)", lambda *a, **k: lc._convert_call_tool_result(
        CallToolResult(content=[TextContent(type="text", text="x")], isError=bool(a)))
    yield "call_tool", tool.coroutine
