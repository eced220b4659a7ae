"""MCP client: lists tools and resources of configured MCP servers and reads resources."""

from velk_tools.mcp.client.client import MCPClient

__all__ = ["MCPClient"]
