"""Fixtures for the MCP client tests: the test server of ``servers/server.py``
as a stdio child and served over SSE and streamable HTTP on 127.0.0.1.

Fixture names (stable):
  stdio_config            stdio configuration of the test server (fresh dict per test)
  failing_stdio_config    stdio configuration of a server that exits before speaking MCP
  sse_server, http_server running HttpServer objects (session scope, stopped at the end)
  sse_config, http_config configurations of those two servers (fresh dict per test)
  mcp_config              parametrised over "stdio", "sse", "streamable_http"
  start_server            factory: start_server(transport, *server_args) -> HttpServer,
                          stopped when the test ends
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from servers.launch import SERVER_SCRIPT, HttpServer, start_http_server, stdio_config as _stdio_config  # noqa: E402

TRANSPORTS = ["stdio", "sse", "streamable_http"]


@pytest.fixture
def server_script() -> str:
    return SERVER_SCRIPT


@pytest.fixture
def stdio_config() -> dict:
    return _stdio_config()


@pytest.fixture
def failing_stdio_config() -> dict:
    return _stdio_config("--fail")


@pytest.fixture(scope="session")
def sse_server():
    server = start_http_server("sse")
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def http_server():
    server = start_http_server("streamable_http")
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def sse_config(sse_server: HttpServer) -> dict:
    return sse_server.config()


@pytest.fixture
def http_config(http_server: HttpServer) -> dict:
    return http_server.config()


@pytest.fixture(params=TRANSPORTS)
def mcp_config(request) -> dict:
    if request.param == "stdio":
        return _stdio_config()
    if request.param == "sse":
        return request.getfixturevalue("sse_config")
    return request.getfixturevalue("http_config")


@pytest.fixture
def start_server():
    started: list[HttpServer] = []

    def start(transport: str, *server_args: str) -> HttpServer:
        server = start_http_server(transport, *server_args)
        started.append(server)
        return server

    try:
        yield start
    finally:
        for server in started:
            server.stop()
