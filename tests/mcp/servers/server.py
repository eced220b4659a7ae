"""MCP test server used by the MCP client tests and benchmarks.

Run as a stdio child:            python server.py [--name NAME] [--fail]
Serve over HTTP on 127.0.0.1:    python server.py --transport sse --port PORT
                                 python server.py --transport streamable-http --port PORT
                                 (PORT 0, the default, picks a free port; the
                                 server prints "port N" on stdout once bound)

``--fail`` makes a server that fails: it writes a line to stderr and exits with
status 3 before speaking MCP.  ``--fail-listing`` makes a server that starts but
answers every tool or resource listing with an error.

Tools (prefixed with ``--prefix`` when given):
  echo(text)          -> one text part
  add(a, b)           -> one text part with the sum
  texts_and_image()   -> text "first", a PNG image, text "second"
  only_image()        -> one image part
  embedded()          -> a text part and an embedded text resource
  no_content()        -> no parts at all
  fail(message)       -> an error result (the tool raises)
  error_result(texts) -> an error result with exactly the given text parts
  sleep(seconds)      -> sleeps, then the text "slept <seconds>"
  session_info()      -> JSON text: pid, server name, number of the server session,
                         number of distinct sessions this process has served
  env(name)           -> the value of an environment variable of the server
                         process ("<unset>" when missing)

Resources:
  text://greeting     text/plain "hello world"
  text://empty        text/plain ""
  data://bytes        application/octet-stream, BYTES_PAYLOAD below
  slow://{seconds}    (template) sleeps, then text "slow"
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
import os
import sys

if __name__ == "__main__":
    # The MCP SDK imports jsonschema, which registers its "iri" format checks
    # through rfc3987-syntax when that is installed (jupyter-server's
    # dependencies bring it into the test environment); that module builds
    # some forty Earley parsers as it is imported, four seconds of CPU in
    # every server process, and the server never checks formats.  Without it,
    # a stdio server starts in under two seconds instead of five to six.
    sys.modules.setdefault("rfc3987_syntax", None)

from mcp.server.fastmcp import Context, FastMCP
from mcp.types import (
    CallToolResult,
    EmbeddedResource,
    ImageContent,
    TextContent,
    TextResourceContents,
    ToolAnnotations,
)

# A 1x1 transparent PNG.
PNG_BYTES = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
)
PNG_B64 = base64.b64encode(PNG_BYTES).decode()
BYTES_PAYLOAD = b"\x00\x01binary\xff\xfe"


def build_server(name: str = "test-server", prefix: str = "", fail_listing: bool = False) -> FastMCP:
    mcp = FastMCP(name, host="127.0.0.1", log_level="WARNING")
    # Sessions are kept (not their ids): a freed session's id may be given to
    # the next one, which would then count as the same session.
    seen_sessions: list[object] = []

    def tool(fn=None, **kwargs):
        def deco(f):
            return mcp.tool(name=prefix + f.__name__, **kwargs)(f)

        return deco(fn) if fn is not None else deco

    @tool(annotations=ToolAnnotations(title="Echo", readOnlyHint=True))
    def echo(text: str) -> str:
        """Echo the given text."""
        return text

    @tool
    def add(a: int, b: int) -> int:
        """Add two integers."""
        return a + b

    @tool(structured_output=False)
    def texts_and_image() -> list:
        """Two texts around an image."""
        return [
            TextContent(type="text", text="first"),
            ImageContent(type="image", data=PNG_B64, mimeType="image/png"),
            TextContent(type="text", text="second"),
        ]

    @tool(structured_output=False)
    def only_image() -> list:
        """One image."""
        return [ImageContent(type="image", data=PNG_B64, mimeType="image/png")]

    @tool(structured_output=False)
    def embedded() -> list:
        """A text and an embedded resource."""
        return [
            TextContent(type="text", text="see attachment"),
            EmbeddedResource(
                type="resource",
                resource=TextResourceContents(uri="text://attached", mimeType="text/plain", text="attached body"),
            ),
        ]

    @tool
    def no_content() -> CallToolResult:
        """No content at all."""
        return CallToolResult(content=[])

    @tool
    def fail(message: str = "boom") -> str:
        """Always fails."""
        raise ValueError(message)

    @tool
    def error_result(texts: list[str]) -> CallToolResult:
        """An error result made of the given text parts."""
        return CallToolResult(content=[TextContent(type="text", text=t) for t in texts], isError=True)

    @tool
    async def sleep(seconds: float) -> str:
        """Sleep, then answer."""
        await asyncio.sleep(seconds)
        return f"slept {seconds}"

    @tool
    def session_info(ctx: Context) -> str:
        """Identity of this process and of the session that carries the call."""
        number = next((i for i, s in enumerate(seen_sessions) if s is ctx.session), None)
        if number is None:
            number = len(seen_sessions)
            seen_sessions.append(ctx.session)
        return json.dumps({"pid": os.getpid(), "server": name, "session": number, "sessions_seen": len(seen_sessions)})

    @tool
    def env(name: str) -> str:
        """Value of an environment variable of the server process."""
        return os.environ.get(name, "<unset>")

    @mcp.resource("text://greeting", name="greeting", description="A greeting", mime_type="text/plain")
    def greeting() -> str:
        return "hello world"

    @mcp.resource("text://empty", name="empty", mime_type="text/plain")
    def empty() -> str:
        return ""

    @mcp.resource("data://bytes", name="bytes", description="Binary data", mime_type="application/octet-stream")
    def data() -> bytes:
        return BYTES_PAYLOAD

    @mcp.resource("slow://{seconds}", name="slow", mime_type="text/plain")
    async def slow(seconds: str) -> str:
        await asyncio.sleep(float(seconds))
        return "slow"

    if fail_listing:
        from mcp.types import ListResourcesRequest, ListToolsRequest

        async def refuse(_req):
            raise RuntimeError("listing refused")

        mcp._mcp_server.request_handlers[ListToolsRequest] = refuse
        mcp._mcp_server.request_handlers[ListResourcesRequest] = refuse

    return mcp


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", choices=["stdio", "sse", "streamable-http"], default="stdio")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--name", default="test-server")
    parser.add_argument("--prefix", default="")
    parser.add_argument("--fail", action="store_true")
    parser.add_argument("--fail-listing", action="store_true")
    args = parser.parse_args(argv)

    if args.fail:
        print("test server: failing on purpose", file=sys.stderr, flush=True)
        sys.exit(3)

    mcp = build_server(args.name, args.prefix, args.fail_listing)
    if args.transport == "stdio":
        mcp.run("stdio")
        return

    import socket

    import uvicorn

    app = mcp.sse_app() if args.transport == "sse" else mcp.streamable_http_app()
    # Bound here and reported on stdout: with --port 0 the launcher learns the
    # port from this line, and no other process can take it in between.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", args.port))
    print(f"port {sock.getsockname()[1]}", flush=True)
    uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="on")).run(sockets=[sock])


if __name__ == "__main__":
    main()
