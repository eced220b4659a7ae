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
    # A missing module whose name merely starts the listed one's (as `e2b`
    # starts `e2b_code_interpreter`) is another package: its own error.
    ("velkopt_sdk_ci", {"velkopt_sdk_ci.py": "import velkopt_sdk"}, ModuleNotFoundError),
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


# ---------------------------------------------------------------------------
# Traceback entries of C++ code
# ---------------------------------------------------------------------------

ROOT = __import__("pathlib").Path(__file__).resolve().parents[2]
TESTMOD = "tests/runtime/_velk_rt_testmod.cpp"


def innermost(tb):
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def line_of(path, marker):
    [line] = [i for i, text in enumerate((ROOT / path).read_text().splitlines(), 1) if marker in text]
    return line


# kind of C++ function the raise is written in -> the name its entry shows
RAISE_SITES = [
    ("plain", "raise_plain"),
    ("template", "raise_template"),
    ("member", "member"),
    ("lambda", "raise_from_lambda"),
    ("functor", "RaiseFunctor"),
    ("coroutine", "raise_in_coroutine"),
]


@pytest.mark.parametrize("kind, name", RAISE_SITES, ids=[k for k, _ in RAISE_SITES])
def test_a_traceback_entry_names_the_function_as_python_would(kind, name):
    with pytest.raises(ValueError, match=kind) as info:
        if kind == "coroutine":
            asyncio.run(m.raise_in_coroutine(kind))
        else:
            m.raise_at(kind)
    tb = innermost(info.value.__traceback__)
    code = tb.tb_frame.f_code
    assert (code.co_name, code.co_filename) == (name, TESTMOD)
    assert tb.tb_lineno == line_of(TESTMOD, f"// raise-site: {kind}")


def test_a_module_traceback_entry_names_its_function():
    from velk_tools.code_interpreter.code_sandbox import utils

    with pytest.raises(ValueError) as info:
        utils.resolve_sandbox_timeout("x")
    tb = innermost(info.value.__traceback__)
    path = "src/velk_tools/code_interpreter/code_sandbox/utils.cpp"
    assert (tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename) == ("bad_sandbox_timeout", path)
    source = (ROOT / path).read_text().splitlines()
    start = next(i for i, text in enumerate(source, 1) if "void bad_sandbox_timeout(" in text)
    assert start < tb.tb_lineno < start + 10 and "raise" in source[tb.tb_lineno - 1]


# What std::source_location gives under clang and g++ -> the entry's name.
FUNCTION_TEXTS = [
    ("void (anonymous namespace)::bad_sandbox_timeout(handle)", "bad_sandbox_timeout"),
    ("void {anonymous}::bad_sandbox_timeout(handle)", "bad_sandbox_timeout"),
    ("auto (anonymous namespace)::outer(velk::Args)::(anonymous class)::operator()(int) const", "outer"),
    ("auto (anonymous namespace)::outer(velk::Args)::(lambda at src/x.cpp:3:14)::operator()(int) const", "outer"),
    ("{anonymous}::outer(velk::Args)::<lambda(int)>", "outer"),
    ("auto (anonymous namespace)::outer(velk::Args)::(anonymous class)::operator()(int)::(anonymous class)"
     "::operator()(std::string) const", "outer"),
    ("{anonymous}::outer(velk::Args)::<lambda(int)>::<lambda(std::string)>", "outer"),
    ("T (anonymous namespace)::tmpl(T) [T = std::basic_string<char>]", "tmpl"),
    ("T {anonymous}::tmpl(T) [with T = std::__cxx11::basic_string<char>]", "tmpl"),
    ("void (anonymous namespace)::Cls::meth(int) const", "meth"),
    ("void {anonymous}::Cls::meth(int) const", "meth"),
    ("std::vector<int> velk::detail::fn2(std::function<void (int)>)", "fn2"),
    ("std::vector<int> velk::detail::fn2(std::function<void(int)>)", "fn2"),
    ("nb::object velk::(anonymous namespace)::Box<velk::X>::get(std::map<int, std::pair<int, int>>) const", "get"),
    ("velk::Coro (anonymous namespace)::execute(Params<\"self, code: str -> R\">)", "execute"),
    ("static object velk::ClassBuilder::make(const char *)", "make"),
    ("bool (anonymous namespace)::Cls::operator<(const Cls &) const", "operator<"),
    ("void velk_module_body_utils(nanobind::module_ &)", "<module>"),
    ("auto velk_module_body_utils(nanobind::module_ &)::(anonymous class)::operator()(velk::Args &) const",
     "<lambda>"),
    ("velk_module_body_utils(nanobind::module_&)::<lambda(velk::Args&)>", "<lambda>"),
    # generic lambdas, in a function and outside any
    ("auto (anonymous namespace)::outer(velk::Args)::(anonymous class)::operator()(auto &, auto...) const "
     "[x:auto = int, rest:auto = <double, const char *>]", "outer"),
    ("{anonymous}::outer(velk::Args)::<lambda(auto:12&, auto:13 ...)> "
     "[with auto:12 = int; auto:13 = {double, const char*}]", "outer"),
    ("auto (anonymous namespace)::(anonymous class)::operator()(auto) const [x:auto = int]", "<lambda>"),
    ("{anonymous}::<lambda(auto:11)> [with auto:11 = int]", "<lambda>"),
    # template arguments holding a lambda, or text with spaces and quotes
    ("auto (anonymous namespace)::W<(anonymous namespace)::(lambda at src/x.cpp:6:10)>::run()::(anonymous class)"
     "::operator()(auto) const [F = (anonymous namespace)::(lambda at src/x.cpp:6:10), auto:1 = int]", "run"),
    ("{anonymous}::W<{anonymous}::<lambda()> >::run()::<lambda(auto:1)> [with auto:1 = int]", "run"),
    ("auto (anonymous namespace)::th((anonymous namespace)::(lambda at src/x.cpp:6:10))::(anonymous class)"
     "::operator()() const", "th"),
    ("{anonymous}::th<<lambda()> >(<lambda()>)::<lambda()>", "th"),
    ("{anonymous}::th<std::pair<int, int> >(std::pair<int, int>)::<lambda()>", "th"),
    ('velk::Params<"a -> str"> (anonymous namespace)::ret_params(int)', "ret_params"),
    ('velk::Params<FixedString<9>{"a -> str"}> {anonymous}::ret_params(int)', "ret_params"),
    # '<' and '>' inside parentheses compare; "->" in a type is an arrow
    ("int (anonymous namespace)::f<(3 > 2)>(int)", "f"),
    ("int {anonymous}::f<(1 < 2)>(int)", "f"),
    ("std::function<auto (int) -> int> (anonymous namespace)::make_fn()", "make_fn"),
    # quotes holding an escaped quote, then a bracket
    ('velk::Params<"a=\\"(\\" -> R"> (anonymous namespace)::ret_quoted(int)', "ret_quoted"),
    ("char {anonymous}::pick<'\\'', '('>(int)", "pick"),
    # a generic lambda's or functor's call operator with its template arguments
    ("auto (anonymous namespace)::outer(velk::Args)::(anonymous class)::operator()<nanobind::object>"
     "(nanobind::object) const", "outer"),
    ("auto (anonymous namespace)::(anonymous class)::operator()<int>(int) const", "<lambda>"),
    ("int (anonymous namespace)::Stepper::operator()<int>(int)", "Stepper"),
    # conversion operators
    ("Box<U> (anonymous namespace)::Box<int>::operator Box() const [T = int, U = long]", "operator Box"),
    ("{anonymous}::Box<T>::operator {anonymous}::Box<U>() const [with U = long int; T = int]", "operator Box"),
    ("std::pair<T, int> (anonymous namespace)::Box<int>::operator pair() const [T = int]", "operator pair"),
    ("{anonymous}::Box<T>::operator std::pair<T, int>() const [with T = int]", "operator pair"),
    ("int *(anonymous namespace)::Conv::operator int *() const", "operator int*"),
    ("{anonymous}::Conv::operator int*() const", "operator int*"),
    # functions returning a pointer to a function or member
    ("int (*(anonymous namespace)::fptr_ret(int))(double)", "fptr_ret"),
    ("int (* {anonymous}::fptr_ret(int))(double)", "fptr_ret"),
    ("std::string (velk::Args::*(anonymous namespace)::memptr_ret())(int)", "memptr_ret"),
    ("std::string (velk::Args::* {anonymous}::memptr_ret())(int)", "memptr_ret"),
    # operator() of a named functor: named as its class
    ("int (anonymous namespace)::Stepper::operator()(velk::Args &)", "Stepper"),
    ("int {anonymous}::Stepper::operator()(velk::Args&)", "Stepper"),
    ("void Wrap<(lambda at src/x.cpp:5:10)>::operator()() const [F = (lambda at src/x.cpp:5:10)]", "Wrap"),
    ("void Wrap<F>::operator()() const [with F = <lambda()>]", "Wrap"),
]


@pytest.mark.parametrize("text, name", FUNCTION_TEXTS, ids=[t for t, _ in FUNCTION_TEXTS])
def test_traceback_names_under_clang_and_gcc(text, name):
    assert m.traceback_name(text) == name
