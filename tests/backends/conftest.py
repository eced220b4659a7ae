"""Runs the contract scenarios once per back-end adapter.

Every ``adapter_*.py`` beside this file is imported and its ``ADAPTER`` class
registered; an adapter whose back end (or SDK) cannot be imported is reported as
a skip of its scenarios rather than an error of the whole suite.
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path

import pytest

_HERE = Path(__file__).parent
sys.path.insert(0, str(_HERE))

from support import capture_records, fresh_spans, memory_span_exporter  # noqa: E402


def _load_adapters():
    adapters = []
    for path in sorted(_HERE.glob("adapter_*.py")):
        name = path.stem
        try:
            module = importlib.import_module(name)
            adapters.append(pytest.param(module.ADAPTER, id=module.ADAPTER.name))
        except ImportError as exc:  # the back end or its SDK is missing
            reason = f"{name}: {exc}"
            adapters.append(pytest.param(None, id=name.removeprefix("adapter_"),
                                         marks=pytest.mark.skip(reason=reason)))
    return adapters


ADAPTERS = _load_adapters()


def pytest_generate_tests(metafunc):
    if "adapter_cls" in metafunc.fixturenames:
        metafunc.parametrize("adapter_cls", ADAPTERS)


@pytest.fixture
async def adapter(adapter_cls, monkeypatch):
    instance = adapter_cls(monkeypatch)
    try:
        yield instance
    finally:
        try:
            await instance.aclose()
        finally:
            instance.close()


@pytest.fixture(scope="session")
def _contract_exporter():
    return memory_span_exporter()


@pytest.fixture
def spans(_contract_exporter):
    yield from fresh_spans(_contract_exporter)


@pytest.fixture
def records():
    """Every record logged under the ``velk_tools`` logger tree during the test."""
    yield from capture_records()
