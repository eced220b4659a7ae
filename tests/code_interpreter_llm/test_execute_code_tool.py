"""The execute-code tool: its schema and description, its answers and what it records."""

import pytest

from ci_llm_fakes import FakeSandbox, ok
from velk_inference.schema import Attachment
from velk_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from velk_tools.code_interpreter.code_sandbox import ExecutionResult, ExecutionStatus, SandboxExecutionError, Stage

ERROR, TIMEOUT, UNKNOWN = ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT, ExecutionStatus.UNKNOWN
DESCRIPTION_TAIL = (
    " code in a secure sandbox environment. Each code execution starts completely fresh with no memory of "
    "previous executions. Use print() statements to display results, as only printed output is visible."
)


def failed(status, error="", stderr=""):
    return ExecutionResult.create(status, "code", stdout="partial\n", stderr=stderr, error=error)


@pytest.mark.parametrize(
    ("result", "answer", "recorded"),
    [
        (ok("  42\n"), "42", "  42\n"),
        (ok(""), "Code executed successfully (no output)", ""),
        (ok("\n"), "", "\n"),
        (failed(ERROR, error="ZeroDivisionError: division by zero", stderr="Traceback"),
         "Error: ZeroDivisionError: division by zero", "ZeroDivisionError: division by zero"),
        (failed(ERROR, stderr="warning: bad"), "Error: warning: bad", "partial\n"),
        (failed(ERROR), "Error: ", "partial\n"),
        (failed(TIMEOUT, error="timed out after 5 s"), "Error: timed out after 5 s", "timed out after 5 s"),
        (failed(UNKNOWN, error="connection reset"), "Error: connection reset", "connection reset"),
    ],
)
async def test_answers_and_recorded_outputs(result, answer, recorded):
    outputs = ["earlier"]
    sandbox = FakeSandbox(result)
    tool = create_execute_code_tool(sandbox, outputs)
    assert await tool.ainvoke({"code": "print(42)", "timeout": 30}) == answer
    assert outputs == ["earlier", recorded]


async def test_tool_schema_description_and_sandbox_call():
    files = [Attachment.from_bytes(bytes=b"1", filename="a.txt")]
    sandbox = FakeSandbox(ok("1"), ok("2"), ok("3"))
    outputs = []
    tool = create_execute_code_tool(sandbox, outputs, files)
    assert tool.name == "execute_code_tool"
    assert tool.description == "Execute python" + DESCRIPTION_TAIL
    schema = tool.args_schema.model_json_schema()
    assert schema["required"] == ["code"]
    assert schema["properties"]["code"]["type"] == "string"
    assert schema["properties"]["timeout"] == {"default": 30, "title": "Timeout", "type": "integer"}

    await tool.ainvoke({"code": "a"})
    await tool.ainvoke({"code": "b", "timeout": 5})
    files.append(Attachment.from_bytes(bytes=b"2", filename="b.txt"))  # held by reference
    await tool.ainvoke({"code": "c", "timeout": 0})
    assert [(code, kw["timeout"]) for code, kw in sandbox.runs] == [("a", 30), ("b", 5), ("c", 0)]
    assert all(kw["files"] is files for _, kw in sandbox.runs)
    assert {k for k, v in sandbox.runs[0][1].items() if v is not None} == {"timeout", "files"}
    assert outputs == ["1", "2", "3"]

    plain = FakeSandbox(ok("x"), language="javascript")
    tool = create_execute_code_tool(plain, [])
    assert tool.description == "Execute javascript" + DESCRIPTION_TAIL
    await tool.ainvoke({"code": "x"})
    assert plain.runs[0][1]["files"] is None


async def test_failing_run_propagates_and_records_nothing():
    error = SandboxExecutionError("upload failed", stage=Stage.EXECUTION)
    sandbox = FakeSandbox(error, ok("second"))
    outputs = []
    tool = create_execute_code_tool(sandbox, outputs)
    with pytest.raises(SandboxExecutionError) as info:
        await tool.ainvoke({"code": "1", "timeout": 30})
    assert info.value is error and outputs == []
    assert await tool.ainvoke({"code": "2", "timeout": 30}) == "second"
    assert outputs == ["second"]
    with pytest.raises(ValueError):  # arguments the schema rejects never reach the sandbox
        await tool.ainvoke({"timeout": 30})
    assert len(sandbox.runs) == 2


def test_language_that_cannot_be_read_makes_no_tool():
    class Broken(FakeSandbox):
        @property
        def language(self):
            raise RuntimeError("no language")

        @language.setter
        def language(self, value):
            pass

    with pytest.raises(RuntimeError):
        create_execute_code_tool(Broken(), [])


def test_what_the_tool_is_bound_to_is_seen_by_the_garbage_collector():
    import gc
    import weakref

    sandbox = FakeSandbox()
    sandbox.tool = create_execute_code_tool(sandbox, [], [])  # a cycle through the tool's function
    gone = weakref.ref(sandbox)
    del sandbox
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------- the tool is built once per description


@pytest.fixture
def decorations(monkeypatch):
    """Every use of LangChain's `tool` decorator by the factory, with a fresh cache."""
    from velk_tools.code_interpreter.code_interpreter.tools import tools as tools_module

    made = []
    real = tools_module.tool

    def counting(*args, **kwargs):
        made.append(kwargs["description"].split(" code ")[0])
        return real(*args, **kwargs)

    monkeypatch.setattr(tools_module, "_TOOL_TEMPLATES", {})
    monkeypatch.setattr(tools_module, "tool", counting)
    return made


async def test_schema_built_once_and_every_tool_bound_to_its_own_call(decorations):
    first, second = FakeSandbox(ok("a"), ok("b")), FakeSandbox(ok("c"))
    outputs_a, outputs_b, outputs_c = [], [], []
    files = [Attachment.from_bytes(bytes=b"1", filename="a.txt")]
    tool_a = create_execute_code_tool(first, outputs_a, files)
    tool_b = create_execute_code_tool(first, outputs_b)
    tool_c = create_execute_code_tool(second, outputs_c)
    assert decorations == ["Execute python"]  # one schema for all three
    assert len({id(tool_a), id(tool_b), id(tool_c)}) == 3 and tool_a.args_schema is tool_c.args_schema
    assert tool_a.coroutine is not tool_b.coroutine
    # The sandbox answers in run order: tool_b runs first.
    assert await tool_b.ainvoke({"code": "2"}) == "a" and await tool_a.ainvoke({"code": "1"}) == "b"
    assert await tool_c.ainvoke({"code": "3", "timeout": 4}) == "c"
    assert (outputs_a, outputs_b, outputs_c) == (["b"], ["a"], ["c"])  # each in its own list
    assert [kw["files"] for _, kw in first.runs] == [None, files] and second.runs[0][1]["timeout"] == 4

    # The description follows the sandbox's language when the factory runs.
    second.language = "javascript"
    tool_js = create_execute_code_tool(second, [])
    assert tool_js.description == "Execute javascript" + DESCRIPTION_TAIL
    assert tool_c.description == "Execute python" + DESCRIPTION_TAIL
    assert decorations == ["Execute python", "Execute javascript"]
    create_execute_code_tool(first, [])
    assert len(decorations) == 2


def test_the_shared_schema_keeps_no_sandbox_alive(decorations):
    import gc
    import weakref

    sandbox, outputs = FakeSandbox(), []
    tool = create_execute_code_tool(sandbox, outputs, [])
    gone, gone_tool = weakref.ref(sandbox), weakref.ref(tool)
    del sandbox, tool, outputs
    gc.collect()
    assert gone() is None and gone_tool() is None and decorations == ["Execute python"]


async def test_interpreter_builds_the_schema_once_per_description(decorations):
    from ci_llm_fakes import ScriptedInvoker, answer, run_call
    from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

    sandbox = FakeSandbox(ok("1"), ok("2"))
    invoker = ScriptedInvoker(answer("", run_call("c1")), answer("one"), answer("", run_call("c2")), answer("two"))
    interpreter = SandboxCodeInterpreter(sandbox, invoker)
    first = await interpreter.execute("go")
    second = await interpreter.execute("go")
    assert decorations == ["Execute python"]
    assert [(r.id, r.output) for r in first.code_exec_results] == [("c1", ["1"])]
    assert [(r.id, r.output) for r in second.code_exec_results] == [("c2", ["2"])]
    first_tool, second_tool = invoker.calls[0][2][0], invoker.calls[2][2][0]
    assert first_tool is not second_tool and first_tool.args_schema is second_tool.args_schema


class OwnTool:
    """What a replaced decorator may return instead of a LangChain tool."""

    def __init__(self, description, fn):
        self.description, self.coroutine = description, fn

    async def ainvoke(self, args):
        return await self.coroutine(**args)


@pytest.mark.parametrize("returns", ["langchain tool", "own object"])
async def test_a_replaced_tool_decorator_is_used_for_a_description_already_built(monkeypatch, returns):
    from velk_tools.code_interpreter.code_interpreter.tools import tools as tools_module

    real = tools_module.tool
    sandbox = FakeSandbox(ok("first"), ok("second"), ok("third"))
    before = create_execute_code_tool(sandbox, [])  # built (or found) with LangChain's decorator
    made = []

    def replaced(*, description):
        made.append(description)
        if returns == "own object":
            return lambda fn: OwnTool(description, fn)
        return real(description=description)

    monkeypatch.setattr(tools_module, "tool", replaced)
    outputs = []
    tool = create_execute_code_tool(sandbox, outputs)
    assert made and set(made) == {before.description} and tool.description == before.description
    assert isinstance(tool, OwnTool) == (returns == "own object")
    assert await before.ainvoke({"code": "1"}) == "first" and await tool.ainvoke({"code": "2"}) == "second"
    assert outputs == ["second"]
    # LangChain's decorator again: the replaced one's tool is not handed out.
    monkeypatch.setattr(tools_module, "tool", real)
    calls = len(made)
    again = create_execute_code_tool(sandbox, [])
    assert type(again) is type(before) and len(made) == calls
    assert await again.ainvoke({"code": "3"}) == "third"


def test_tools_built_for_many_descriptions_are_not_all_kept(monkeypatch):
    """The factory keeps the tools it builds per description for reuse, at most 16 of them."""
    import gc
    import weakref

    from velk_tools.code_interpreter.code_interpreter.tools import tools as tools_module

    real = tools_module.tool
    built = []

    def recording(*, description):
        def decorate(fn):
            made = real(description=description)(fn)
            built.append(weakref.ref(made))
            return made
        return decorate

    monkeypatch.setattr(tools_module, "tool", recording)
    sandbox = FakeSandbox()
    for n in range(100):
        sandbox.language = f"language-{n}"
        assert create_execute_code_tool(sandbox, []).description == f"Execute language-{n}" + DESCRIPTION_TAIL
    gc.collect()
    assert len(built) == 100
    assert sum(ref() is not None for ref in built) <= 16
