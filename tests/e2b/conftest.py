"""Fixtures of the E2B back-end tests: the fake SDK handle, a live sandbox over it,
log records and finished spans."""

from __future__ import annotations

import asyncio
import logging
import sys
from pathlib import Path

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

sys.path.insert(0, str(Path(__file__).parent))

from e2b_fake import API_KEY, FakeAsyncSandbox, FileServer  # noqa: E402
from support import ListHandler  # noqa: E402
from velk_tools.code_interpreter.code_sandbox import e2b_sandbox, utils  # noqa: E402

class SleepRecorder:
    """Replaces the retry loops' asyncio: sleeps are recorded and return at once."""

    def __init__(self):
        self.delays = []

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay, result=None):
        self.delays.append(delay)
        await asyncio.sleep(0)
        return result


@pytest.fixture
def sleeps(monkeypatch):
    recorder = SleepRecorder()
    monkeypatch.setattr(utils, "asyncio", recorder)
    return recorder.delays


@pytest.fixture
def sdk(monkeypatch, sleeps):
    fake = FakeAsyncSandbox()
    monkeypatch.setattr(e2b_sandbox, "AsyncSandbox", fake)
    return fake


@pytest.fixture
async def sandbox(sdk):
    """A live E2BSandbox over a fresh fake handle (``sandbox.sandbox`` is the handle)."""
    box = await e2b_sandbox.E2BSandbox.create(API_KEY)
    yield box


@pytest.fixture
def file_server():
    server = FileServer()
    yield server
    server.stop()


@pytest.fixture
def records():
    logger = logging.getLogger("velk_tools")
    handler, level = ListHandler(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler.records
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.fixture(scope="session")
def _e2b_exporter():
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        trace.set_tracer_provider(TracerProvider())
        provider = trace.get_tracer_provider()
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


@pytest.fixture
def spans(_e2b_exporter):
    _e2b_exporter.clear()

    def finished(name=None):
        got = _e2b_exporter.get_finished_spans()
        return [s for s in got if name is None or s.name == name]

    yield finished
    _e2b_exporter.clear()
