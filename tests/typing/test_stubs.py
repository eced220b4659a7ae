"""The package's type stubs: current with the native modules, usable by `mypy --strict`,
and what mypy's own stub generator makes of the modules."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import velk_tools

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src" / "velk_tools"
SCRIPTS = Path(__file__).resolve().parent / "scripts"
# The tree velk_tools is imported from (the staged build): its modules and stubs.
STAGE = Path(velk_tools.__file__).parent.parent
SIBLINGS = [ROOT / "siblings" / "velk_core", ROOT / "siblings" / "velk_inference"]

pytest.importorskip("mypy", reason="mypy is in the test dependencies (make deps)")


def stage_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(STAGE), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


def committed_stubs(root):
    files = [p for p in root.rglob("*.pyi")] + [root / "py.typed"]
    return {p.relative_to(root).as_posix(): p.read_text(encoding="utf-8") for p in files if p.is_file()}


def test_committed_stubs_equal_a_fresh_generation(tmp_path):
    out = tmp_path / "velk_tools"
    r = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_stubs.py"), "--out", str(out)],
                       env=stage_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    fresh, committed = committed_stubs(out), committed_stubs(SRC)
    missing = sorted(set(fresh) - set(committed))
    stale = sorted(set(committed) - set(fresh))
    changed = sorted(k for k in fresh.keys() & committed.keys() if fresh[k] != committed[k])
    assert not (missing or stale or changed), (
        "The committed type stubs do not match the native modules; run `make stubs` and commit "
        f"src/velk_tools/**/*.pyi (missing: {missing}, changed: {changed}, stale: {stale})")


def test_stubs_are_deterministic_and_reachable_from_the_stage():
    stubs = committed_stubs(SRC)
    assert "py.typed" in stubs
    for name, text in stubs.items():
        assert " at 0x" not in text and str(ROOT) not in text, name
        # The staged tree links the stubs beside the modules (what mypy and the wheel see).
        assert (STAGE / "velk_tools" / name).is_file(), f"{name} is not in the staged tree: run the build"


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Run `mypy --strict` with the staged stubs, as a user with the package installed would
    (errors inside the installed packages are not the user's)."""
    work = tmp_path_factory.mktemp("mypy")
    config = work / "mypy.ini"
    config.write_text("[mypy]\nstrict = True\nshow_error_codes = True\n"
                      "[mypy-velk_tools.*,velk_core.*,velk_inference.*]\nfollow_imports = silent\n")
    env = dict(os.environ)
    env["MYPYPATH"] = os.pathsep.join(str(p) for p in [STAGE, *SIBLINGS])
    env.pop("PYTHONPATH", None)

    def run(*files):
        r = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config),
                            "--cache-dir", str(work / "cache"), "--no-error-summary", *map(str, files)],
                           env=env, cwd=work, capture_output=True, text=True, timeout=300)
        assert r.returncode in (0, 1), r.stdout + r.stderr
        return r.returncode, r.stdout

    return run


def test_examples_and_a_typed_user_script_pass_mypy_strict(mypy):
    examples = sorted((ROOT / "examples").glob("*.py"))
    assert examples
    code, out = mypy(*examples, SCRIPTS / "typed_user.py")
    assert code == 0, out


def test_planted_type_errors_are_reported(mypy):
    script = SCRIPTS / "typed_user_errors.py"
    planted = {}
    for number, line in enumerate(script.read_text(encoding="utf-8").splitlines(), 1):
        m = re.search(r"# E: ([\w-]+)$", line)
        if m:
            planted[number] = m.group(1)
    code, out = mypy(script)
    assert code == 1, out
    reported = {}
    for m in re.finditer(r"^[^:\n]*typed_user_errors\.py:(\d+): error: .*\[([\w-]+)\]$", out, re.M):
        reported.setdefault(int(m.group(1)), set()).add(m.group(2))
    assert set(reported) == set(planted), out
    for number, code_name in planted.items():
        assert code_name in reported[number], f"line {number}: expected [{code_name}]\n{out}"


def test_mypy_stub_generator_handles_every_module(tmp_path):
    r = subprocess.run([sys.executable, "-c", "import sys; from mypy.stubgen import main; main(sys.argv[1:])",
                        "-p", "velk_tools", "-o", str(tmp_path)],
                       env=stage_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (tmp_path / "velk_tools" / "code_interpreter" / "errors.pyi").is_file()


DOCS = sorted((ROOT / "docs").glob("*.md"))


def python_blocks(page):
    return re.findall(r"^```python\n(.*?)^```$", page.read_text(encoding="utf-8"), re.M | re.S)


@pytest.mark.parametrize("page", [ROOT / "README.md", *(page for page in DOCS if python_blocks(page))],
                         ids=lambda page: page.relative_to(ROOT).as_posix())
def test_documented_python_snippets_pass_mypy_strict(mypy, tmp_path, page):
    """What the README and the pages of docs/ show a user type-checks as written."""
    blocks = python_blocks(page)
    assert blocks
    files = []
    for number, block in enumerate(blocks):
        files.append(tmp_path / f"{page.stem.replace('-', '_')}_snippet_{number}.py")
        files[-1].write_text(block, encoding="utf-8")
    code, out = mypy(*files)
    assert code == 0, out


def test_the_docs_pages_are_found_and_show_python():
    """The pages the check above reads are there, and most of them show code to check."""
    assert len(DOCS) >= 5, DOCS
    assert sum(bool(python_blocks(page)) for page in DOCS) >= 5


def public_callables():
    """Every public function, class and method (with `__init__`) of every module."""
    import importlib
    import pkgutil

    for info in pkgutil.walk_packages(velk_tools.__path__, "velk_tools."):
        if info.name.startswith("velk_tools._lib"):
            continue
        try:
            module = importlib.import_module(info.name)
        except ImportError:
            continue  # an SDK that is not installed here
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
                continue
            yield f"{info.name}.{name}", obj
            if isinstance(obj, type):
                for attr, member in vars(obj).items():
                    if attr == "__init__" or not attr.startswith("_"):
                        bound = getattr(obj, attr, None)
                        if callable(bound) and not isinstance(bound, type) and not isinstance(member, property):
                            yield f"{info.name}.{name}.{attr}", bound


def test_every_public_callable_has_a_signature():
    import enum
    import inspect
    import typing
    import warnings

    missing = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # importing the deprecated classes
        found = list(public_callables())
    assert len(found) > 100
    for name, obj in found:
        if isinstance(obj, enum.Enum) or typing.is_typeddict(obj):
            continue  # a TypedDict has no signature in Python either
        try:
            inspect.signature(obj)
        except (ValueError, TypeError) as exc:
            missing.append(f"{name}: {exc}")
    assert not missing, "\n".join(missing)
