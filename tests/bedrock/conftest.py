"""Fixtures of the Bedrock AgentCore back-end tests.

  server      the local AgentCore endpoint (agentcore_server.py), stopped at the end
  make        factory: make(**kwargs) -> BedrockAgentCoreSandbox pointed at ``server``;
              every sandbox it made is terminated at the end
  records     records of the back end's module logger
  spans       finished spans (OpenTelemetry SDK, in-memory exporter)
"""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from agentcore_server import AgentCoreServer, client_settings  # noqa: E402
from support import capture_records, fresh_spans, memory_span_exporter  # noqa: E402

MODULE = "velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox"


@pytest.fixture
def server():
    srv = AgentCoreServer().start()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture
async def make(server, monkeypatch):
    from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox

    settings = client_settings(server, monkeypatch)
    made = []

    def factory(cls=BedrockAgentCoreSandbox, **kwargs):
        sandbox = cls(**{**settings, **kwargs})
        made.append(sandbox)
        return sandbox

    yield factory
    for sandbox in made:
        await asyncio.wait_for(sandbox.terminate(), 10)


@pytest.fixture
def records():
    yield from capture_records(MODULE)


@pytest.fixture(scope="session")
def _exporter():
    return memory_span_exporter()


@pytest.fixture
def spans(_exporter):
    yield from fresh_spans(_exporter)
