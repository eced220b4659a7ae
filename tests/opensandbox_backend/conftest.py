"""Fixtures of the OpenSandbox back-end tests: the local server, records and spans."""

import pytest

from opensandbox_server.fixtures import osb_server  # noqa: F401
from support import InstantSleepAsyncio, capture_records, fresh_spans, memory_span_exporter


@pytest.fixture
def records():
    """Every record of the ``velk_tools`` logger tree during the test."""
    yield from capture_records()


@pytest.fixture(scope="session")
def _osb_exporter():
    return memory_span_exporter()


@pytest.fixture
def spans(_osb_exporter):
    yield from fresh_spans(_osb_exporter)


@pytest.fixture
def no_backoff(monkeypatch):
    """Retry and kill back-off delays of the shared retry loops become instant."""
    from velk_tools.code_interpreter.code_sandbox import utils

    monkeypatch.setattr(utils, "asyncio", InstantSleepAsyncio())
