"""MCP client: lists tools and resources of configured MCP servers and reads resources.

``MCPClient`` takes a mapping of server names to configurations (the typed
dictionaries of ``velk_tools.mcp.client.config``: ``StdioConfiguration``,
``SseConfiguration``, ``StreamConfiguration``) and opens a short-lived session per
call::

    from velk_tools.mcp.client import MCPClient

    client = MCPClient({"files": {"transport": "stdio", "command": "python",
                                  "args": ["server.py"]}})
    tools = await client.get_tools()              # MCPTool records, all servers
    resources = await client.get_resources("files")
    content = await client.get_resource("files", "file:///notes.txt")

Subclasses override ``_process_tool`` and ``_process_resource`` to adapt what the
client hands out (see ``velk_tools.mcp.client.langchain``). The session factory and
the loaders live in ``velk_tools.mcp.client.session``, ``.tool`` and ``.resource``.
"""

from velk_tools.mcp.client.client import MCPClient

__all__ = ["MCPClient"]
