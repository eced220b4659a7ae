"""LangChain integration of the MCP client: MCP tools as LangChain structured
tools and MCP resources as LangChain blobs.

``LangchainMCPClient`` is an ``MCPClient`` whose ``get_tools`` returns LangChain
``StructuredTool`` objects (each call runs on a session of its own and answers in
the ``content_and_artifact`` format) and whose ``get_resource`` returns a LangChain
``Blob``::

    from velk_tools.mcp.client.langchain import LangchainMCPClient

    client = LangchainMCPClient({"search": {"transport": "streamable_http",
                                            "url": "http://127.0.0.1:8000/mcp"}})
    tools = await client.get_tools("search")      # ready for a LangChain agent
"""

from velk_tools.mcp.client.langchain.client import LangchainMCPClient

__all__ = ["LangchainMCPClient"]
