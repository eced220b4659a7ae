"""Model Context Protocol (MCP) support of velk_tools."""
