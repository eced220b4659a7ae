"""Handlers written in C++ keep Python's exception rules.

`except_exception()` is `except Exception as err:` in a C++ catch handler;
capturing never consumes the exception being handled; a coroutine stepped
while it runs refuses as Python's do; `import_optional` hints only at a
package that is not installed.
"""

import asyncio
import subprocess
import sys
import textwrap

import pytest

import _velk_rt_testmod as m


class Boom(Exception):
    pass


async def fails_with(exc):
    raise exc


# (what the awaited code raises, whether `except Exception` takes it)
RAISED = [
    (Boom("x"), True),
    (ValueError("v"), True),
    (asyncio.CancelledError(), False),
    (KeyboardInterrupt(), False),
    (SystemExit(3), False),
    (GeneratorExit(), False),
]


@pytest.mark.parametrize("exc, taken", RAISED, ids=[type(e).__name__ for e, _ in RAISED])
@pytest.mark.parametrize("form", ["catch_all", "catch_python_error"])
def test_except_exception_takes_the_exception_family_and_reraises_the_rest(exc, taken, form):
    def run():
        if form == "catch_all":
            coro = m.except_any(fails_with(exc))
            try:
                coro.send(None)
            except StopIteration as stop:
                return stop.value
            raise AssertionError("did not finish")

        def fail():
            raise exc

        return m.except_python_error(fail)

    if taken:
        assert run() is exc
    else:
        with pytest.raises(type(exc)) as info:
            run()
        assert info.value is exc


@pytest.mark.parametrize("exc", [Boom("x"), KeyboardInterrupt(), asyncio.CancelledError()],
                         ids=lambda e: type(e).__name__)
def test_throw_after_capturing_reraises_the_same_exception(exc):
    coro = m.capture_then_throw(fails_with(exc))
    with pytest.raises(type(exc)) as info:
        coro.send(None)
    assert info.value is exc and m.LAST_SEEN is exc


def test_no_handler_in_the_modules_spells_out_the_idiom():
    """`except_exception()` is the one spelling of "rethrow what is not an Exception"."""
    import pathlib
    import re

    root = pathlib.Path(__file__).resolve().parents[2] / "src"
    idiom = re.compile(r"if \(!is_exc(?:eption)?\((?:e\.value\(\)|e|\w+)\)\) (?:throw;|rethrow\(\w+\);)")
    found = [f"{p.relative_to(root)}: {line.strip()}" for p in root.rglob("*.cpp")
             for line in p.read_text().splitlines() if idiom.search(line)]
    assert found == []


# ---------------------------------------------------------------------------
# A coroutine stepped while it runs: ValueError, as Python raises
# ---------------------------------------------------------------------------

REENTER = textwrap.dedent(
    """
    import asyncio
    import _velk_rt_testmod as m

    class Reenter:
        def __init__(self, how):
            self.how, self.coro, self.seen = how, None, None

        def __await__(self):
            try:
                if self.how == "send":
                    self.coro.send(None)
                elif self.how == "throw":
                    self.coro.throw(KeyError("k"))
                else:
                    self.coro.close()
            except BaseException as e:
                self.seen = e
            return iter(())

    async def await_obj(aw):
        return await aw

    fn = m.await_obj if KIND == "native" else await_obj
    r = Reenter(HOW)
    r.coro = fn(r)
    try:
        r.coro.send(None)
    except StopIteration:
        pass
    print(f"{type(r.seen).__name__}: {r.seen}")
    """
)


@pytest.mark.parametrize("kind", ["native", "async_def"])
@pytest.mark.parametrize("how", ["send", "throw", "close"])
def test_a_running_coroutine_refuses_to_be_stepped_again(kind, how):
    # A subprocess: without the refusal the native frame would be resumed
    # inside its own step, a crash rather than a failure.
    prog = f"KIND, HOW = {kind!r}, {how!r}\n" + REENTER
    out = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "ValueError: coroutine already executing"


# ---------------------------------------------------------------------------
# import_optional
# ---------------------------------------------------------------------------

# module to import -> files of the test's import path, and the outcome:
# "hint" (ImportError naming the extra, chained to the original) or the type
# of the error raised unchanged.
OPTIONAL = [
    ("velkopt_absent", {}, "hint"),
    ("velkopt_absent_pkg.sub", {}, "hint"),
    ("velkopt_pkg.absent_sub", {"velkopt_pkg/__init__.py": ""}, "hint"),
    ("velkopt_raises", {"velkopt_raises.py": "raise RuntimeError('sdk refuses this platform')"}, RuntimeError),
    # The package is there but one of its own dependencies is not: the
    # missing dependency is the fault, and it is reported as such.
    ("velkopt_needs_dep", {"velkopt_needs_dep.py": "import velkopt_dep_absent"}, ModuleNotFoundError),
    ("velkopt_broken", {"velkopt_broken.py": "from json import no_such_name"}, ImportError),
]


@pytest.mark.parametrize("module, files, outcome", OPTIONAL, ids=[o[0] for o in OPTIONAL])
def test_import_optional_hints_only_at_a_missing_package(module, files, outcome, tmp_path, monkeypatch):
    for rel, body in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(body)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in list(sys.modules):
        if name.startswith("velkopt_"):
            monkeypatch.delitem(sys.modules, name)
    with pytest.raises(ImportError if outcome == "hint" else outcome) as info:
        m.optional(module, "extra1")
    text = str(info.value)
    if outcome == "hint":
        assert "pip install 'velk-tools[extra1]'" in text
        assert isinstance(info.value.__cause__, ModuleNotFoundError)
    else:
        assert type(info.value) is outcome and "velk-tools" not in text
        assert info.value.__cause__ is None


# ---------------------------------------------------------------------------
# The native types
# ---------------------------------------------------------------------------


def test_native_types_are_immutable_heap_types_python_cannot_instantiate():
    import collections.abc
    import inspect

    coro = m.add_later(1, 2)
    try:
        assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert not inspect.iscoroutine(coro)  # Python's own type only, as for Cython's
        for t in (type(coro), type(m.add_later)):
            assert t.__flags__ & (1 << 9)  # Py_TPFLAGS_HEAPTYPE
            assert t.__flags__ & (1 << 8)  # Py_TPFLAGS_IMMUTABLETYPE
            assert t.__module__ == "velk_tools"
            with pytest.raises(TypeError):
                t()
            with pytest.raises(TypeError):
                t.extra = 1
    finally:
        coro.close()


def test_optional_imports_hint_only_for_the_listed_packages(tmp_path, monkeypatch):
    """The guard form of import_optional: the message for a listed package
    that is missing, anything else unchanged."""
    (tmp_path / "velk_probe_broken.py").write_text("raise RuntimeError('broken inside')\n")
    (tmp_path / "velk_probe_needs.py").write_text("import velk_probe_absent_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ImportError, match="^probe needed$") as info:
        m.optional_imports_probe("velk_probe_absent.sub")
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    with pytest.raises(RuntimeError, match="broken inside"):
        m.optional_imports_probe("velk_probe_broken")
    with pytest.raises(ModuleNotFoundError, match="velk_probe_absent_dependency"):
        m.optional_imports_probe("velk_probe_needs")
