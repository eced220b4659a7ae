"""Fixtures of the OpenSandbox back-end tests: the local server, records and spans."""

import asyncio
import logging

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from opensandbox_server.fixtures import osb_server  # noqa: F401
from support import ListHandler


@pytest.fixture
def records():
    """Every record of the ``velk_tools`` logger tree during the test."""
    logger = logging.getLogger("velk_tools")
    handler, level = ListHandler(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler.records
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.fixture(scope="session")
def _osb_exporter():
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        trace.set_tracer_provider(TracerProvider())
        provider = trace.get_tracer_provider()
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


@pytest.fixture
def spans(_osb_exporter):
    _osb_exporter.clear()
    yield _osb_exporter
    _osb_exporter.clear()


class _InstantSleepAsyncio:
    """The asyncio module with an instant sleep, for back-off delays."""

    def __getattr__(self, name):
        return getattr(asyncio, name)

    @staticmethod
    async def sleep(delay, result=None):
        await asyncio.sleep(0)
        return result


@pytest.fixture
def no_backoff(monkeypatch):
    """Retry and kill back-off delays of the shared retry loops become instant."""
    from velk_tools.code_interpreter.code_sandbox import utils

    monkeypatch.setattr(utils, "asyncio", _InstantSleepAsyncio())
