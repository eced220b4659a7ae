"""Fixtures of the E2B back-end tests: the fake SDK handle, a live sandbox over it,
log records and finished spans."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from e2b_fake import API_KEY, FakeAsyncSandbox, FileServer  # noqa: E402
from support import InstantSleepAsyncio, capture_records, finished_spans, fresh_spans, memory_span_exporter  # noqa: E402
from velk_tools.code_interpreter.code_sandbox import e2b_sandbox, utils  # noqa: E402


@pytest.fixture
def sleeps(monkeypatch):
    """The retry loops' sleeps return at once; the list of their delays."""
    recorder = InstantSleepAsyncio()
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
    yield from capture_records()


@pytest.fixture(scope="session")
def _e2b_exporter():
    return memory_span_exporter()


@pytest.fixture
def spans(_e2b_exporter):
    yield from fresh_spans(_e2b_exporter, finished_spans)
