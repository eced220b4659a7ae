"""`pip install dist/*.whl` in a fresh virtual environment outside the source
tree, then every module imports.

Offline: the index is never used.  The PyPI dependencies already installed
beside the interpreter running the tests are made visible to the new
environment (without the sibling packages or the package itself, which must
come from the wheels)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import sysconfig
import textwrap
import venv
from pathlib import Path

import pytest

# The first build of a session compiles every module.
pytestmark = [pytest.mark.wheel, pytest.mark.timeout(1200)]

OURS = ("velk_tools", "velk_core", "velk_inference", "__editable__", "_velk")


def dependency_view(where: Path) -> Path:
    """A directory of links to the installed PyPI packages, less ours."""
    site = Path(sysconfig.get_paths()["purelib"])
    view = where / "deps"
    view.mkdir()
    for entry in site.iterdir():
        name = entry.name.lower().replace("-", "_")
        if name.startswith(OURS) or entry.suffix == ".pth":
            continue
        (view / entry.name).symlink_to(entry)
    return view


@pytest.fixture(scope="module")
def installed(dist, tmp_path_factory):
    home = tmp_path_factory.mktemp("venv")
    env_dir = home / "env"
    venv.EnvBuilder(with_pip=False).create(env_dir)
    python = env_dir / "bin" / "python"
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    (Path(site) / "_installed_deps.pth").write_text(str(dependency_view(home)) + "\n")
    wheels = sorted(str(p) for p in dist.glob("*.whl"))
    package = [w for w in wheels if Path(w).name.startswith("velk_tools-")]
    assert len(package) == 1 and len(wheels) == 3, wheels
    # Only the package's wheel is named: the siblings come in as its declared
    # dependencies, from the wheels beside it.
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "--no-index", "--find-links", str(dist),
         "--no-cache-dir", "-q", package[0]],
        capture_output=True, text=True, timeout=300, cwd=home,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return python, home


def run(python, home, code):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    proc = subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300,
                          cwd=home, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout


def test_siblings_are_declared_and_installed_from_the_wheels(installed):
    python, home = installed
    out = json.loads(run(python, home, """
        import json, sys
        from importlib import metadata
        reqs = metadata.requires("velk-tools")
        where = {name: str(metadata.distribution(name).locate_file(""))
                 for name in ("velk-tools", "velk-core", "velk-inference")}
        print(json.dumps({"reqs": reqs, "where": where, "prefix": sys.prefix,
                          "python": metadata.metadata("velk-tools")["Requires-Python"]}))
    """))
    names = {r.split(";")[0].split("<")[0].split(">")[0].strip() for r in out["reqs"] if "extra ==" not in r}
    assert {"velk-core", "velk-inference"} <= names
    for name, location in out["where"].items():
        assert location.startswith(out["prefix"]), (name, location)
    assert out["python"] == ">=3.13"


def test_every_module_imports_outside_the_source_tree(installed):
    python, home = installed
    out = json.loads(run(python, home, """
        import importlib, json, pkgutil
        import velk_tools
        failed, names = {}, []
        for info in pkgutil.walk_packages(velk_tools.__path__, "velk_tools."):
            if info.name.startswith("velk_tools._lib"):
                continue
            names.append(info.name)
            try:
                importlib.import_module(info.name)
            except Exception as exc:
                failed[info.name] = f"{type(exc).__name__}: {exc}"
        print(json.dumps({"file": velk_tools.__file__, "names": names, "failed": failed}))
    """))
    assert "/src/" not in out["file"] and "stage" not in out["file"]
    assert out["failed"] == {}
    for name in ("velk_tools.code_interpreter.redaction", "velk_tools.mcp.client.langchain.client",
                 "velk_tools.code_interpreter.code_sandbox.utils"):
        assert name in out["names"]
