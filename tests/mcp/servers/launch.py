"""Start and stop the MCP test server over HTTP (used by tests and benchmarks)."""

from __future__ import annotations

import contextlib
import os
import socket
import subprocess
import tempfile
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator

SERVER_SCRIPT = str(Path(__file__).with_name("server.py"))
START_TIMEOUT = 20.0

# URL path of each HTTP transport on the test server.
HTTP_PATHS = {"sse": "/sse", "streamable_http": "/mcp"}
_CLI_TRANSPORT = {"sse": "sse", "streamable_http": "streamable-http"}


@contextlib.contextmanager
def refused_port() -> Iterator[int]:
    """A port of 127.0.0.1 where connections are refused: bound by a socket that
    never listens, so no other process can start listening there while in use."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def stdio_config(*extra_args: str, **keys) -> dict:
    """A stdio configuration that runs the test server as a child process."""
    config = {"transport": "stdio", "command": sys.executable, "args": [SERVER_SCRIPT, *extra_args]}
    config.update(keys)
    return config


@dataclass
class HttpServer:
    transport: str  # "sse" or "streamable_http"
    port: int
    process: subprocess.Popen
    extra_args: tuple = field(default_factory=tuple)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}{HTTP_PATHS[self.transport]}"

    def config(self, **keys) -> dict:
        config = {"transport": self.transport, "url": self.url}
        config.update(keys)
        return config

    def stop(self) -> None:
        _stop(self.process)


def _stop(process: subprocess.Popen) -> None:
    try:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)
    finally:
        if process.stdout is not None:
            process.stdout.close()


def start_http_server(transport: str, *extra_args: str, timeout: float = START_TIMEOUT) -> HttpServer:
    """Start the test server over ``transport`` on a free port of 127.0.0.1 and
    wait (bounded by ``timeout``) until it accepts connections. The caller stops it.

    The server binds the port itself and reports it: a port picked here and
    handed over could be taken by another process (another test run on the same
    machine) in between, and the readiness check would then reach that process."""
    env = dict(os.environ)
    env.setdefault("PYTHONUNBUFFERED", "1")
    log = tempfile.TemporaryFile()
    process = subprocess.Popen(
        [sys.executable, SERVER_SCRIPT, "--transport", _CLI_TRANSPORT[transport], "--port", "0", *extra_args],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=log,
        env=env,
    )
    os.set_blocking(process.stdout.fileno(), False)
    deadline = time.monotonic() + timeout
    announced = b""
    port = None
    try:
        while True:
            if port is None:
                announced += process.stdout.read() or b""
                line, newline, _ = announced.partition(b"\n")
                if newline:
                    port = int(line.removeprefix(b"port "))
            if process.poll() is not None:
                log.seek(0)
                err = log.read().decode(errors="replace")
                raise RuntimeError(f"test MCP server exited with {process.returncode}: {err[-2000:]}")
            if port is not None:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                        break
                except OSError:
                    pass
            if time.monotonic() > deadline:
                where = f"on port {port}" if port is not None else "(no port reported)"
                raise TimeoutError(f"test MCP server {where} did not answer within {timeout}s")
            time.sleep(0.05)
    except BaseException:
        _stop(process)
        raise
    finally:
        log.close()  # the child keeps its own descriptor
    return HttpServer(transport, port, process, tuple(extra_args))
