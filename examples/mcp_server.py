"""A tiny MCP server for the example, served over stdio."""

from mcp.server.fastmcp import FastMCP

mcp = FastMCP("demo", log_level="WARNING")


@mcp.tool()
def add(a: int, b: int) -> int:
    """Add two numbers."""
    return a + b


@mcp.tool()
def shout(text: str) -> str:
    """Upper-case a text."""
    return text.upper()


if __name__ == "__main__":
    mcp.run()
