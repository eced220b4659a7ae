"""The package as a user installs it: the wheel built from this tree, with
the sibling packages' wheels beside it (built once per test session)."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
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
    """`make wheel` into a directory of this session. The wheel is built in
    the development build's own directory, so it reuses the objects the
    development build compiled and compiles nothing when nothing changed."""
    out = tmp_path_factory.mktemp("dist")
    build = build_dir()
    env = dict(os.environ)
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    # Whether the development build was current, and its binaries before the wheel build.
    pending = subprocess.run(["ninja", "-C", str(build), "-n"], env=env, capture_output=True, text=True, timeout=120)
    WHEEL_BUILD["current"] = pending.returncode == 0 and not re.search(r"Building|Linking", pending.stdout)
    WHEEL_BUILD["before"] = binaries(build)
    proc = subprocess.run(
        ["make", "--no-print-directory", "wheel", f"BUILD={build}", f"DIST={out}", f"PYTHON={sys.executable}"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=1800,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-5000:]
    WHEEL_BUILD["after"] = binaries(build)
    return out


# What building the wheel did to the development build (filled by `dist`).
WHEEL_BUILD: dict = {}


@pytest.fixture(scope="session")
def wheel_build(dist) -> dict:
    """"current": whether the development build was current before the wheel
    was built; "before"/"after": its binaries' modification times."""
    return WHEEL_BUILD


def binaries(build: Path) -> dict[str, int]:
    """The development build's objects and shared libraries, with their modification times."""
    return {str(p): p.stat().st_mtime_ns for pattern in ("**/*.o", "**/*.so") for p in build.glob(pattern)
            if "wheel-raw" not in p.parts}


@pytest.fixture
def python3_without_ipython_first(monkeypatch):
    """A PATH whose first `python3` cannot import IPython, as on a machine whose
    own Python lacks it: the local sandboxes must not run that one.  (Its
    directory is not under /tmp, which a sandbox sees as its own.)"""
    if not os.path.isdir("/var/tmp"):
        pytest.skip("no /var/tmp")
    candidates = [Path("/usr/bin/python3"), *sorted(Path("/root/.pyenv/versions").glob("3.*/bin/python3"))]
    for candidate in candidates:
        if not candidate.exists():
            continue
        probe = subprocess.run([str(candidate), "-c", "import IPython"], capture_output=True, timeout=60)
        if probe.returncode != 0:
            first = tempfile.mkdtemp(prefix="python3-", dir="/var/tmp")
            os.symlink(candidate, os.path.join(first, "python3"))
            monkeypatch.setenv("PATH", f"{first}{os.pathsep}{os.environ.get('PATH', '')}")
            yield str(candidate)
            shutil.rmtree(first, ignore_errors=True)
            return
    pytest.skip("no local python3 without IPython")
