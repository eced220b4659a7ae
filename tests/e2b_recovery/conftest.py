"""Fixtures of the kernel recovery's tests: the recovery's limits shrunk, a
context's link to a fake kernel (fake_kernel.py)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from fake_kernel import LIMITS, Link, kr  # noqa: E402


@pytest.fixture(autouse=True)
def limits(monkeypatch):
    for name, value in LIMITS.items():
        monkeypatch.setattr(kr, name, value)
    monkeypatch.setattr(kr, "GLOBAL_ENV_FILE", "")


@pytest.fixture
async def link():
    link = Link()
    yield link
    await link.recovery.close()
