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
