"""The package as a user installs it: the wheel built from this tree, with
the sibling packages' wheels beside it (built once per test session)."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "wheel: builds the package wheel once per session (incremental after the first build)")


def build_dir() -> Path:
    """The development build the tests run against (its stage is on PYTHONPATH)."""
    import velk_tools

    stage = Path(os.path.abspath(velk_tools.__file__)).parents[1]
    if stage.name != "stage":
        pytest.skip("the package is not imported from a development build's stage")
    return stage.parent


@pytest.fixture(scope="session")
def dist(tmp_path_factory) -> Path:
    """`make wheel` into a directory of this session; the wheel's CMake build
    directory lives in the development build, so later sessions rebuild
    only what changed."""
    out = tmp_path_factory.mktemp("dist")
    build = build_dir()
    env = dict(os.environ)
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    proc = subprocess.run(
        ["make", "--no-print-directory", "wheel", f"BUILD={build}", f"DIST={out}", f"PYTHON={sys.executable}"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=1800,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-5000:]
    return out
