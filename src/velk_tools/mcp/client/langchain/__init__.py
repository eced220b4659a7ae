"""LangChain integration of the MCP client: MCP tools as LangChain structured
tools and MCP resources as LangChain blobs."""

from velk_tools.mcp.client.langchain.client import LangchainMCPClient

__all__ = ["LangchainMCPClient"]
