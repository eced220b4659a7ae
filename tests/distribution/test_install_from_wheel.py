"""`pip install dist/*.whl` in a fresh virtual environment outside the source
tree, then every module imports and the examples run against it.

Offline: the index is never used.  The PyPI dependencies already installed
beside the interpreter running the tests are made visible to the new
environment (without the sibling packages or the package itself, which must
come from the wheels)."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import venv
from pathlib import Path

import pytest

from opensandbox_server.fixtures import osb_server  # noqa: F401
from support import personality_routine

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
        meta = metadata.metadata("velk-tools")
        print(json.dumps({"reqs": reqs, "where": where, "prefix": sys.prefix,
                          "python": meta["Requires-Python"], "classifiers": meta.get_all("Classifier"),
                          "urls": meta.get_all("Project-URL"), "extras": meta.get_all("Provides-Extra")}))
    """))
    names = {r.split(";")[0].split("<")[0].split(">")[0].strip() for r in out["reqs"] if "extra ==" not in r}
    assert {"velk-core", "velk-inference"} <= names
    for name, location in out["where"].items():
        assert location.startswith(out["prefix"]), (name, location)
    # Only the Python CI builds and tests: pip refuses 3.14 instead of failing to compile.
    assert sorted(out["python"].split(",")) == ["<3.14", ">=3.13"]
    assert "License :: Other/Proprietary License" in out["classifiers"]
    assert "Programming Language :: Python :: 3.13" in out["classifiers"]
    assert not [c for c in out["classifiers"] if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)
                and not c.endswith("3.13")]
    assert {u.split(",")[0] for u in out["urls"]} >= {"Homepage", "Source", "Issues"}
    # The development-only dependencies are not published as extras.
    assert set(out["extras"]) == {"e2b", "opensandbox", "bedrock", "mcp", "otel", "all"}
    assert not [r for r in out["reqs"] if re.split(r"[<>=!~ ;\[]", r)[0] in ("pytest", "mypy", "cmake", "auditwheel")]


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


def test_every_shared_object_names_the_thread_exit_wrapper(installed):
    """Each shared object the wheel installs (nanobind's library, the runtime,
    each module) names its own copy of the runtime's thread-exit wrapper as
    its C++ frames' personality routine, never the C++ library's."""
    python, home = installed
    where = Path(run(python, home, "import os, velk_tools; print(os.path.dirname(velk_tools.__file__))").strip())
    objects = sorted(where.rglob("*.so"))
    assert {"libnanobind.so", "libvelk_rt.so"} <= {p.name for p in objects} and len(objects) > 2, objects
    named = {str(p.relative_to(where)): personality_routine(p) for p in objects}
    assert named == dict.fromkeys(named, "the wrapper")


def test_wheel_reuses_the_development_build(wheel_build):
    """The wheel is built from the objects the development build compiled:
    with that build current, nothing is compiled or linked again."""
    if not wheel_build["current"]:
        pytest.skip("the development build was not current when the wheel was built")
    assert wheel_build["before"] and wheel_build["after"] == wheel_build["before"]


def test_wheel_is_repaired_to_manylinux_with_its_own_libraries(dist):
    """auditwheel gives the manylinux tag and grafts nothing: the package's own
    shared libraries stay in velk_tools/_lib, where the modules' rpaths point."""
    import zipfile

    wheel = next(dist.glob("velk_tools-*.whl"))
    assert re.search(r"-cp313-cp313-manylinux_\d+_\d+_x86_64\.whl$", wheel.name), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    libs = sorted(n for n in names if ".so" in n and "cpython" not in n)
    assert [n.rsplit("/", 1)[-1] for n in libs] == ["libnanobind.so", "libvelk_rt.so"], libs
    assert all(n.startswith("velk_tools/_lib/") for n in libs)
    assert not [n for n in names if n.startswith("velk_tools.libs/")]
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True,
                           text=True, timeout=120)
    assert shown.returncode == 0, shown.stderr[-3000:]
    assert re.search(r'consistent\s+with\s+the\s+following\s+platform\s+tag:\s+"manylinux_', shown.stdout), shown.stdout


ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def examples(tmp_path_factory) -> Path:
    """The examples, copied away from the source tree."""
    where = tmp_path_factory.mktemp("examples")
    for script in (ROOT / "examples").glob("*.py"):
        shutil.copy(script, where)
    return where


def run_example(python, where, script, **settings):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV") and not k.startswith(("E2B_", "OPEN_SANDBOX_", "AWS_"))}
    env.update(settings)
    return subprocess.run([python, script], capture_output=True, text=True, timeout=180, cwd=where, env=env)


def test_main_example_runs_against_the_wheel(installed, examples):
    python, _ = installed
    proc = run_example(python, examples, "main.py")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = proc.stdout
    assert "[sandbox] success: warmest: Lima" in out
    assert "Bearer [SECRET]" in out and "[SECRET]" in proc.stderr  # the error text and the log record
    assert "0123456789abcdef" not in out + proc.stderr and "hunter2" not in proc.stderr
    assert "[mcp] add(2, 40) -> 42" in out
    assert "[interpreter] answer: Lima is the warmest." in out
    assert "file warmest.txt (b'Lima\\\\n')" in out  # the repr of a list shown
    for script in ("quickstart_e2b.py", "quickstart_opensandbox.py", "quickstart_opensandbox_lite.py",
                   "quickstart_bedrock.py"):
        assert f"python {script}" in out
        proc = run_example(python, examples, script)
        assert proc.returncode == 0 and proc.stdout.rstrip().endswith("Nothing was run."), (script, proc.stderr)


def test_lite_quick_start_runs_against_the_wheel(installed, examples, osb_server, python3_without_ipython_first):
    """The in-sandbox daemon and relay the wheel carries run for real behind
    the local OpenSandbox-protocol server."""
    if not osb_server.isolated:
        pytest.skip("the local server cannot give its sandboxes their own /tmp here")
    python, _ = installed
    proc = run_example(python, examples, "quickstart_opensandbox_lite.py", OPEN_SANDBOX_DOMAIN=osb_server.domain)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "[opensandbox-lite] success (exit code 0" in proc.stdout and "warmest: Lima" in proc.stdout
    assert "[interpreter] answer: Lima is the warmest." in proc.stdout
