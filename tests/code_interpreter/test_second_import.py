"""Every native module imported a second time, as test isolation, plugin
reloaders and notebook tools do (``del sys.modules[name]``, then import).

Each row runs in a child process of its own (a failure there can end the
process): the module is imported, used, dropped and imported again.  The
second copy must hold every name the first had and work (a small call per
module), and the first copy keeps working while something holds it.  Then
the first copy is let go as a reloader lets it go: the names other modules
imported from it are pointed at the second copy, and the modules listed in
``reload`` (whose classes derive from its classes or whose annotations name
them, which no re-pointing reaches) are imported again too.  After
``gc.collect()`` every function of the first copy, its classes' methods
included, and its globals must be gone.  Where something outside the package
keeps the first copy (typing's caches), the row says what, and its
``release`` step lets go of it first.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"

CHILD = r'''
import asyncio, gc, importlib, json, sys, types, warnings, weakref

NAME = sys.argv[1]
SMOKE = sys.argv[2]
RELOAD = json.loads(sys.argv[3])
RELEASE = sys.argv[4]


def concrete(cls):
    """A subclass of an abstract class with every abstract member filled in."""
    return type("Concrete", (cls,), {name: (lambda *a, **k: None) for name in cls.__abstractmethods__})


def smoke(m):
    exec(SMOKE, {"m": m, "asyncio": asyncio, "types": types, "warnings": warnings, "concrete": concrete})


def native_functions(module):
    """Weak references to the module's own functions and its classes' methods."""
    found = {}

    def add(f):
        if (type(f).__name__ == "native_function" and getattr(f, "__module__", None) == module.__name__
                and id(f) not in found):
            found[id(f)] = (getattr(f, "__qualname__", "?"), weakref.ref(f))

    for value in vars(module).values():
        add(value)
        if isinstance(value, type) and value.__module__ == module.__name__:
            for member in vars(value).values():
                for part in (member, getattr(member, "__func__", None), getattr(member, "fget", None),
                             getattr(member, "fset", None)):
                    add(part)
    return list(found.values())


def repoint(old, new):
    """Point every other module's names that refer to an object `old` made at `new`'s."""
    mine = {id(v): k for k, v in vars(old).items() if vars(new).get(k, v) is not v}
    for other in list(sys.modules.values()):
        if other is None or other is new or other is old:
            continue
        space = vars(other)
        for key, value in list(space.items()):
            name = mine.get(id(value))
            if name is not None and name in vars(new):
                space[key] = vars(new)[name]


def reimport(name):
    old = sys.modules.pop(name)
    new = importlib.import_module(name)
    return old, new


def main():
    report = {}
    first = importlib.import_module(NAME)
    smoke(first)
    names = set(vars(first))

    class Canary:
        pass

    first.__dict__["_second_import_canary"] = canary = Canary()
    refs = [("<globals>", weakref.ref(canary))] + native_functions(first)
    del canary

    first, second = reimport(NAME)
    assert second is not first
    report["missing"] = sorted(names - set(vars(second)))
    smoke(second)
    smoke(first)  # the first copy keeps its own globals while it lives

    repoint(first, second)
    del first, second
    for dependent in RELOAD:
        old, new = reimport(dependent)
        repoint(old, new)
        del old, new
    exec(RELEASE, {})
    gc.collect()
    report["alive"] = sorted(name for name, ref in refs if ref() is not None)
    print(json.dumps(report))


main()
'''


@dataclass
class Row:
    module: str
    smoke: str
    reload: tuple[str, ...] = ()
    release: str = ""


# typing's caches of parameterised types (`Callable[[X], Y]`, ...), emptied as
# CPython's own test runner empties them between tests.
TYPING_CACHES = """
import typing
for clear in typing._cleanups:
    clear()
"""

CS = "velk_tools.code_interpreter.code_sandbox"
CT = "velk_tools.code_interpreter.code_template"
CI = "velk_tools.code_interpreter.code_interpreter"
MCP = "velk_tools.mcp.client"

ROWS = [
    Row(f"{CI}.code_interpreter", """
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    class Derived(m.BaseCodeInterpreter):  # __init_subclass__ reaches the base's through super()
        async def execute(self, message, files=None, **kwargs):
            return "", []
assert [w.category for w in caught] == [DeprecationWarning], caught
assert Derived()._build_system_message(None) == m._DEFAULT_SYSTEM_MESSAGE
"""),
    Row(f"{CI}.sandbox_code_interpreter", """
interpreter = m.SandboxCodeInterpreter.__new__(m.SandboxCodeInterpreter)
assert interpreter._build_system_message(None).endswith(m._FORMAT_INSTRUCTIONS)
"""),
    Row(f"{CI}.tools.tools", """
tool = m.create_execute_code_tool(types.SimpleNamespace(language="python"), [])
assert tool.name == "execute_code_tool"
"""),
    # CodeInterpreterSandbox derives from BaseSandbox.
    Row(f"{CS}.base_sandbox", """
sandbox = concrete(m.BaseSandbox)(ignored=1)
assert m.BaseSandbox._is_transient_create_error(TimeoutError())
""", reload=(f"{CS}.code_interpreter_sandbox",)),
    Row(f"{CS}.bedrock_agentcore_sandbox", """
sandbox = m.BedrockAgentCoreSandbox(region="us-east-1", aws_access_key_id="a", aws_secret_access_key="b")
assert (sandbox.region, sandbox.language, sandbox.sandbox_id) == ("us-east-1", "python", None)
assert not m._is_transient_start_error(ValueError())
"""),
    Row(f"{CS}.code_interpreter_sandbox", """
sandbox = concrete(m.CodeInterpreterSandbox)(language="python", additional_packages=["x"])
assert (sandbox.language, sandbox.additional_packages) == ("python", ["x"])
"""),
    Row(f"{CS}.constants", """
assert m.Language.PYTHON == "python"
"""),
    Row(f"{CS}.e2b_sandbox", """
sandbox = m.E2BSandbox()
assert (sandbox.language, sandbox.sandbox, sandbox.sandbox_id) == ("python", None, None)
sink = m.BoundedOutputSink()
m.E2BSandbox._make_output_handler(sink, None)(types.SimpleNamespace(line="a\\nb"))
assert sink.render() == "a"
"""),
    # code_interpreter_sandbox's functions name its classes in their annotations.
    Row(f"{CS}.models", """
result = m.ExecutionResult.create(status=m.ExecutionStatus.SUCCESS, code="1", stdout="out")
assert result.status is m.ExecutionStatus.SUCCESS and result.stdout == "out"
""", reload=(f"{CS}.code_interpreter_sandbox",)),
    Row(f"{CS}.opensandbox_lite_sandbox", """
async def refused():
    try:
        await m.OpenSandboxLite.create(snapshot_id="s", sandbox_timeout=-1)  # reaches OpenSandbox.create via super()
    except ValueError as err:
        return str(err)
assert "sandbox timeout" in asyncio.run(refused())
"""),
    Row(f"{CS}.opensandbox_lite_scripts", """
assert all(isinstance(getattr(m, name), str) for name in dir(m) if name.isupper())
"""),
    Row(f"{CS}.opensandbox_sandbox", """
async def provider_create():  # one creation, listed until it settles: the exit hook lets go after
    return types.SimpleNamespace(id="sbx")
assert asyncio.run(m._await_creation(provider_create())).id == "sbx"
import gc; gc.collect()
assert not m._UNSETTLED
sandbox = m.OpenSandbox()
assert (sandbox.language, sandbox.sandbox_id) == ("python", None)
"""),
    Row(f"{CS}.opensandbox_snapshots", """
class Manager:
    def list_snapshots(self, query):
        return types.SimpleNamespace(items=[], pagination=types.SimpleNamespace(has_next_page=False))
assert m.list_snapshots_named(Manager(), "n", ready_only=True) == []
"""),
    Row(f"{CS}.pydantic_executor_sandbox", """
assert m.PydanticExecutorSandbox._extract_xml_tag_content(None, "<a>x</a>", "a") == "x"
assert m.CodeExecutionRequest(code="1").timeout == 30
"""),
    Row(f"{CS}.utils", """
sink = m.BoundedOutputSink()
sink.append("a")
sink.append("b")
assert (sink.render(), sink._size) == ("a\\nb", 4)
assert m.resolve_timeout(None, 5) == 5
"""),
    Row(f"{CT}.bedrock_template_builder", """
assert m.BedrockTemplateBuilder().is_usable("anything") is False
"""),
    Row(f"{CT}.e2b_template_builder", """
assert m.E2BTemplateBuilder(api_key="k")._api_opts() == {"api_key": "k"}
"""),
    # template_builder's functions name its classes in their annotations, and
    # typing caches the Annotated[...] of its RegistryAuth union.
    Row(f"{CT}.models", """
assert m.BasicAuth(username="u", password="p").reveal_password() == "p"
""", reload=(f"{CT}.template_builder",), release=TYPING_CACHES),
    # The second copy's build filter replaces the first's among the SDK
    # records' masks, so nothing outside keeps the first copy.
    Row(f"{CT}.opensandbox_template_builder", """
config = m.OpenSandboxTemplateBuilder(api_key="k")._connection_config()
assert (config.api_key, config.domain, config.use_server_proxy) == ("k", m.Config.DEFAULT_DOMAIN, m._SERVER_PROXY_DEFAULT)
"""),
    # ensure, through the module's globals: a usable template is skipped.
    Row(f"{CT}.template_builder", """
class Builder(concrete(m.BaseTemplateBuilder)):
    provider = m.SandboxProvider.E2B
    def is_usable(self, template_id):
        return template_id == "ready"
skipped = Builder().ensure(m.TemplateSpec(template_id="ready"))
assert skipped.status is m.TemplateBuildStatus.SKIPPED and skipped.template_ref.value == "ready"
"""),
    Row("velk_tools.code_interpreter.errors", """
err = m.SandboxNotInitializedError()  # two __init__s through super()
assert err.stage is m.Stage.NOT_INITIALIZED and str(err) == "Sandbox is not initialized"
assert m.SandboxStartError("x", stage=m.Stage.CREATE).transient is False
assert list(m._cause_chain(err)) == [err]
"""),
    Row("velk_tools.code_interpreter.observability", """
@m.traced(m.SpanName.CREATE)
def op(x):
    return x + 1
assert op(1) == 2
with m._start_span("s"):
    pass
"""),
    # The second copy's record factory and Logger.handle replace the first's
    # (one masking per process), so nothing outside keeps the first copy.
    Row("velk_tools.code_interpreter.sdk_log_masking", """
import logging
from velk_tools.code_interpreter.redaction import register_secret
register_secret("reimport-secret-77aa")
made = m._SDK_RECORD_FACTORY("opensandbox.x", logging.WARNING, "f", 1, "token %s", ("reimport-secret-77aa",), None)
assert (made.msg, made.args) == ("token [SECRET]", None)
sent = logging.makeLogRecord({"name": "code_interpreter.x", "levelno": logging.DEBUG, "msg": "token %s",
                              "args": ("reimport-secret-77aa",)})
m._sdk_masking_handle(logging.getLogger("code_interpreter.x"), sent)
assert (sent.msg, sent.args) == ("token [SECRET]", None)
assert logging.Logger.handle.__module__ == m.__name__
"""),
    Row("velk_tools.code_interpreter.redaction", """
m.register_secret("hunter2-secret-value")
assert "hunter2-secret-value" not in m.redact("pw hunter2-secret-value")
"""),
    Row(f"{MCP}.client", """
assert m.MCPClient({"s": {"command": "x", "args": []}}).servers == {"s": {"command": "x", "args": []}}
"""),
    Row(f"{MCP}.config", """
assert m.StdioConfiguration(command="x", args=[]) == {"command": "x", "args": []}
"""),
    Row(f"{MCP}.langchain.client", """
assert m.LangchainMCPClient({"s": {"command": "x", "args": []}}).servers["s"]["command"] == "x"
"""),
    # client's functions name MCPResource in their annotations.
    Row(f"{MCP}.resource", """
assert m.MCPResource(name="r").name == "r"
""", reload=(f"{MCP}.client",)),
    Row(f"{MCP}.session", """
assert hasattr(m.create_session({"command": "true", "args": []}), "__aenter__")  # nothing starts before entry
"""),
    # client's functions name MCPTool in their annotations, one of them inside
    # a Callable[...] that typing keeps in its cache of parameterised types.
    Row(f"{MCP}.tool", """
assert m.MCPTool(name="t", parameters={}).name == "t"
""", reload=(f"{MCP}.client",), release=TYPING_CACHES),
]


def native_modules():
    return sorted(".".join(p.relative_to(SRC).with_suffix("").parts) for p in SRC.rglob("*.cpp"))


def test_the_table_covers_every_native_module():
    assert sorted(r.module for r in ROWS) == native_modules()


@pytest.mark.parametrize("row", ROWS, ids=[r.module.removeprefix("velk_tools.") for r in ROWS])
def test_second_import(row):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, row.module, textwrap.dedent(row.smoke), json.dumps(row.reload),
         textwrap.dedent(row.release)],
        capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stderr == ""  # no warning either
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["missing"] == [], report
    assert report["alive"] == [], report
