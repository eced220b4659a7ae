"""Model Context Protocol (MCP) support of velk_tools.

- ``velk_tools.mcp.client``: ``MCPClient``, a client of several MCP servers (stdio,
  SSE or streamable HTTP) that lists their tools and resources and reads resources,
  each call over short-lived sessions of its own.
- ``velk_tools.mcp.client.langchain``: ``LangchainMCPClient``, the same client handing
  out LangChain structured tools and blobs.

This package imports nothing, so importing it needs neither the MCP SDK nor LangChain.
"""
