"""One rule for annotations in native signatures: an annotation is quoted only when a name
in it cannot be resolved when the function is defined (a class the module defines later, or
a type it does not import).  A quoted annotation made only of imported names is flagged."""

import importlib
import inspect
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import gen_stubs  # noqa: E402


def native_functions(owner, module_name, seen):
    for value in list(vars(owner).values()):
        if isinstance(value, property):
            yield from (f for f in (value.fget, value.fset) if f is not None)
            continue
        func = getattr(value, "__func__", value)
        if gen_stubs.is_native_function(func):
            if getattr(func, "__module__", None) == module_name:
                yield func
        elif isinstance(value, type) and value.__module__ == module_name and id(value) not in seen:
            seen.add(id(value))
            yield from native_functions(value, module_name, seen)


@pytest.mark.parametrize("module_name", gen_stubs.native_modules())
def test_quoted_annotations_name_something_not_imported(module_name):
    module = importlib.import_module(module_name)
    imported = gen_stubs.imported_names(module_name)
    namespace = {k: v for k, v in vars(module).items() if k in imported or inspect.ismodule(v)}
    needless = []
    for func in native_functions(module, module_name, set()):
        for name, annotation in getattr(func, "__annotations__", {}).items():
            if not isinstance(annotation, str):
                continue
            try:
                eval(annotation, dict(namespace))  # noqa: S307 - our own modules' annotations
            except Exception:  # noqa: BLE001 - unresolvable: the quotes are needed
                continue
            needless.append(f"{func.__qualname__}: {name}: {annotation!r}")
    assert not needless, "quoted annotations whose names are all imported (write them unquoted): " + ", ".join(needless)
