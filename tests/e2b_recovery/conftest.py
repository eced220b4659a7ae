"""Fixtures of the kernel recovery's tests: the recovery's limits shrunk, a
context's link to a fake kernel (fake_kernel.py), which holds nothing once a
test's calls are done."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from fake_kernel import LIMITS, Link, kr, registered, until  # noqa: E402


@pytest.fixture(autouse=True)
def limits(monkeypatch):
    for name, value in LIMITS.items():
        monkeypatch.setattr(kr, name, value)


@pytest.fixture
async def link():
    link = Link()
    yield link
    if link.recovery.state is not kr.State.REMOVED:
        empty = {"executions": [], "steps": [], "current": None}
        await until(lambda: registered(link) == empty, "the end of the recovery's work")
    await link.recovery.close()
    link.kernel.process.cancel()
