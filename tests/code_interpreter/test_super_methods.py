"""Native methods that call the zero-argument ``super()`` (they hold their
class's ``__class__`` cell) are named like any other method: reprs,
tracebacks and pickle find them by ``__qualname__``."""

from __future__ import annotations

import importlib
import pickle

import pytest

PKG = "velk_tools.code_interpreter."

# (module, class, method): a method of each kind (plain, async classmethod,
# classmethod) from each module whose classes use super().
ROWS = [
    ("errors", "CodeInterpreterError", "__init__"),
    ("errors", "SandboxNotInitializedError", "__init__"),
    ("code_sandbox.base_sandbox", "BaseSandbox", "__init__"),
    ("code_sandbox.e2b_sandbox", "E2BSandbox", "__init__"),
    ("code_sandbox.code_interpreter_sandbox", "CodeInterpreterSandbox", "__init__"),
    ("code_sandbox.bedrock_agentcore_sandbox", "BedrockAgentCoreSandbox", "__init__"),
    ("code_sandbox.opensandbox_lite_sandbox", "OpenSandboxLite", "create"),
    ("code_interpreter.code_interpreter", "BaseCodeInterpreter", "__init_subclass__"),
    ("code_interpreter.sandbox_code_interpreter", "SandboxCodeInterpreter", "_build_system_message"),
]


@pytest.mark.parametrize(("module", "cls_name", "name"), ROWS, ids=[f"{r[1]}.{r[2]}" for r in ROWS])
def test_super_method_keeps_its_qualified_name(module, cls_name, name):
    cls = getattr(importlib.import_module(PKG + module), cls_name)
    member = vars(cls)[name]
    func = getattr(member, "__func__", member)
    assert func.__qualname__ == f"{cls.__qualname__}.{name}"
    assert func.__module__ == cls.__module__
    assert repr(func).startswith(f"<function {cls.__qualname__}.{name} at ")

    # What the class hands out pickles and comes back the same: a function by
    # its qualified name, a classmethod bound to the class.
    method = getattr(cls, name)
    copy = pickle.loads(pickle.dumps(method))
    assert copy is method if method is func else copy == method
