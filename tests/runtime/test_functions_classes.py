"""Native function objects, class building and module conventions."""

import abc
import enum
import functools
import gc
import inspect
import logging
import subprocess
import sys
import warnings
import weakref

import pydantic
import pytest

import _velk_rt_testmod as m


def test_signature_and_binding():
    sig = inspect.signature(m.bind)
    assert str(sig) == "(a, b=2, /, c: int = 3, *args, d, e='x', **kw)"
    assert m.bind(1, 5, 6, 7, d=8, z=9) == (1, 5, 6, (7,), 8, "x", {"z": 9})
    assert m.bind(1, c=4, d=0) == (1, 2, 4, (), 0, "x", {})
    # A positional-only name given by keyword lands in **kw, as in Python.
    assert m.bind(1, d=0, b=7)[6] == {"b": 7}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: m.bind(), "missing 1 required positional argument: 'a'"),
        (lambda: m.bind(1), "missing 1 required keyword-only argument: 'd'"),
        (lambda: m.bind(1, 2, 3, d=1, c=4), "multiple values for argument 'c'"),
        (lambda: m.add_later(1, 2, 3), r"takes 2 positional arguments but 3 were given"),
        (lambda: m.add_later(1, b=2, x=3), "unexpected keyword argument 'x'"),
    ],
)
def test_binding_errors_match_python(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_function_metadata_and_wraps():
    f = m.add_later
    assert (f.__name__, f.__qualname__, f.__module__) == ("add_later", "add_later", "_velk_rt_testmod")
    assert f.__doc__ == "Add after one loop turn."
    assert inspect.iscoroutinefunction(f) and not inspect.iscoroutinefunction(m.bind)
    f.custom = 1
    assert f.__dict__["custom"] == 1

    @functools.wraps(m.bind)
    def wrapper(*a, **k):
        return m.bind(*a, **k)

    assert wrapper.__wrapped__ is m.bind and wrapper.__name__ == "bind"
    assert inspect.signature(wrapper) == inspect.signature(m.bind)

    # A native function can itself be the wrapper that functools.wraps updates.
    functools.wraps(wrapper)(m.warn_user)
    assert m.warn_user.__name__ == "bind"
    m.warn_user.__name__ = "warn_user"
    m.warn_user.__qualname__ = "warn_user"


def test_methods_bind_and_subclasses_override():
    class Impl(m.Base):
        KIND = "impl"

        def hook(self, x):
            return x + 1

        async def ahook(self, x):
            return x * 10

    obj = Impl()
    assert obj.run(1) == ("impl", 2)
    assert inspect.signature(obj.run) == inspect.Signature(
        [inspect.Parameter("x", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    )
    import asyncio

    assert asyncio.run(obj.arun(2)) == 20
    assert isinstance(Impl.make(), Impl)
    assert Impl.twice(3) == 6 and obj.name == "base-name"
    assert m.Base.run.__get__(None, m.Base) is m.Base.run
    assert inspect.iscoroutinefunction(obj.arun)


def test_abstract_base():
    assert isinstance(m.Base, abc.ABCMeta)
    assert m.Base.__abstractmethods__ == frozenset({"hook"})
    with pytest.raises(TypeError, match="abstract"):
        m.Base()
    assert getattr(abc.abstractmethod(m.bind), "__isabstractmethod__")


def test_enums():
    assert issubclass(m.Color, enum.StrEnum) and m.Color.RED == "red" and f"{m.Color.GREEN}" == "green"
    assert m.Color.__module__ == "_velk_rt_testmod" and m.Color.__qualname__ == "Color"
    assert m.Level.LOW != 1 and m.Level(2) is m.Level.HIGH
    assert [c.name for c in m.Color] == ["RED", "GREEN"]


def test_zero_argument_super_through_the_class_cell():
    cls = m.cell_class("CellError")
    err = cls("a", 1)
    assert err.args == ("a", 1) and err.note == "made" and cls.__qualname__ == "CellError"
    assert cls.describe() == ("CellError", None)

    # super() follows the instance's own MRO, as in a class statement.
    class Mixin(ValueError):
        def __init__(self, *args):
            super().__init__(*args)
            self.mixed = True

        @classmethod
        def describe(cls):
            return "mixin"

    class Sub(cls, Mixin):
        pass

    sub = Sub("x")
    assert sub.args == ("x",) and sub.note == "made" and sub.mixed
    assert Sub.describe() == ("Sub", "mixin")

    # The class, its cell and its methods form a cycle the collector frees:
    # nothing outside the class keeps it.
    ref = weakref.ref(m.cell_class("Dropped"))
    gc.collect()
    assert ref() is None

    # A metaclass that keeps __classcell__ from type.__new__ fails the
    # definition, as it fails a class statement.
    class Dropping(type):
        def __new__(mcs, name, bases, ns):
            return super().__new__(mcs, name, bases, {k: v for k, v in ns.items() if k != "__classcell__"})

    with pytest.raises(RuntimeError, match=r"__class__ not set defining 'Lost' as <class '.*Lost'>"):
        m.cell_class("Lost", Dropping("Base", (ValueError,), {}))


def test_exception_and_filter_subclasses():
    assert issubclass(m.WrappedError, RuntimeError) and m.WrappedError.__doc__ == "A wrapper error."
    logger = logging.getLogger("velk.test.filter")
    records = []

    class ListHandler(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = ListHandler()
    logger.addHandler(handler)
    logger.addFilter(m.UpperFilter())
    try:
        logger.warning("hello %s", "there")
    finally:
        logger.removeHandler(handler)
    assert records[0].getMessage() == "HELLO THERE" and records[0].args is None
    assert isinstance(m.UpperFilter(), logging.Filter)


def test_pydantic_model():
    item = m.Item(name="  pen ", count=3, secret="hunter22")
    assert item.name == "pen" and item.describe() == "3xpen"
    assert isinstance(item.secret, pydantic.SecretStr) and "hunter22" not in repr(item)
    with pytest.raises(pydantic.ValidationError, match="count must not be negative"):
        m.Item(name="x", count=-1)
    with pytest.raises(pydantic.ValidationError):
        m.Item(count=2)

    class Sub(m.Item):
        extra: str = "e"

    assert Sub(name=" a ").model_dump() == {"name": "a", "count": 1, "secret": None, "extra": "e"}


def test_pydantic_tagged_union():
    assert isinstance(m.Owner(pet={"type": "dog"}).pet, m.Dog)
    assert m.Owner.model_validate({"pet": {"type": "cat", "lives": 3}}).pet.lives == 3
    with pytest.raises(pydantic.ValidationError, match="union_tag_invalid|does not match any of the expected tags"):
        m.Owner(pet={"type": "cow"})


def test_globals_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(m, "TARGET", lambda *a: ("patched", a), raising=False)
    assert m.call_target(1, 2) == ("patched", (1, 2))


def test_warning_points_at_caller_and_errors_under_filter():
    with pytest.warns(DeprecationWarning, match="old") as rec:
        m.warn_user("old")
    assert rec[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            m.warn_user("old")


def test_optional_import_hint():
    with pytest.raises(ImportError, match=r"velk-tools\[e2b\]") as info:
        m.optional("surely_not_a_module_xyz", "e2b")
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert m.optional("json", "none").__name__ == "json"


def test_langchain_tool_accepts_a_native_coroutine_function():
    from langchain_core.tools import tool

    t = tool(description="Adds later.")(m.add_later)
    import asyncio

    assert asyncio.run(t.ainvoke({"a": 1, "b": 2})) == 3


def test_runtime_loads_once_per_process():
    code = (
        "import _velk_rt_testmod, _velk_bench_mod;"
        "print(type(_velk_rt_testmod.add_later) is type(_velk_bench_mod.leaf))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_an_error_while_a_module_loads_fails_its_import_unchanged():
    code = (
        "import _velk_rt_testmod\n"
    )
    env = dict(__import__("os").environ, VELK_RT_TESTMOD_FAIL="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode != 0
    assert out.stderr.strip().splitlines()[-1] == "LookupError: import failed on request"


def test_a_second_import_leaves_the_first_copy_on_its_own_globals():
    code = (
        "import asyncio, sys\n"
        "import _velk_rt_testmod as first\n"
        "del sys.modules['_velk_rt_testmod']\n"
        "import _velk_rt_testmod as second\n"
        "assert first is not second\n"
        "first.TARGET = lambda *a: 'first'\n"
        "second.TARGET = lambda *a: 'second'\n"
        "print(first.call_target(), second.call_target())\n"
        "print(asyncio.run(first.call_target_later()), asyncio.run(second.call_target_later()))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["first", "second", "first", "second"]


@pytest.mark.parametrize(
    "func", [m.add_later, m.bind, m.Base.run, m.Base.twice], ids=lambda f: f.__qualname__
)
def test_functions_copy_as_themselves_and_pickle_by_reference(func):
    import copy
    import pickle

    assert copy.copy(func) is func and copy.deepcopy(func) is func
    assert copy.deepcopy({"f": [func]})["f"][0] is func
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        assert pickle.loads(pickle.dumps(func, protocol)) is func


def test_a_closure_is_copied_as_itself_and_does_not_pickle():
    import copy
    import pickle

    tool = m.make_tool(object())
    assert copy.deepcopy(tool) is tool
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(tool)
