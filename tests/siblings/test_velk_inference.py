"""Tests of the velk_inference sibling package: prompt builder, schema, invoker base."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest

from velk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from velk_inference.prompt_builder.prompt_builder import PromptBuilder
from velk_inference.schema import (
    Attachment,
    CodeExecResult,
    LMOutput,
    Message,
    ToolCall,
    ToolResult,
)

# ---------------------------------------------------------------- prompt builder


@pytest.mark.parametrize(
    ("template", "values", "expected"),
    [
        ("Use a { in code", {}, "Use a { in code"),
        ("print(f'{x}') and }{", {}, "print(f'{x}') and }{"),
        ('json: {"k": 1} {0} {} {x.y} {x!r}', {"k": 2, "x": 3}, 'json: {"k": 1} {0} {} {x.y} {x!r}'),
        ("a {x} b {y}", {"x": 1}, "a 1 b {y}"),
        ("{{x}} {y}", {"y": "{x}"}, "{{x}} {x}"),  # one pass: a value is never expanded again
        ("{{x}}", {"x": "v"}, "{v}"),  # "{{" is not an escape
    ],
)
def test_prompt_builder_substitutes_only_given_placeholders(
    template: str, values: dict[str, Any], expected: str
) -> None:
    [system, user] = PromptBuilder(system_template=template, user_template=template).format(values)
    assert (system.role, system.text) == ("system", expected)
    assert (user.role, user.text) == ("user", expected)


def test_prompt_builder_format_with_empty_dict_gives_a_fresh_list() -> None:
    builder = PromptBuilder(system_template="You help.", user_template="Sum {a} and {b}")
    prompt = builder.format({})
    assert [(m.role, m.text) for m in prompt] == [("system", "You help."), ("user", "Sum {a} and {b}")]
    conversation = prompt.copy()
    conversation.append(Message.assistant(["ok"]))
    conversation.extend([Message.user(ToolResult(id="1", output="3"))])
    assert len(prompt) == 2 and builder.format({}) is not prompt
    assert builder.placeholders == {"a", "b"}
    assert [m.role for m in PromptBuilder(user_template="hi").format({})] == ["user"]
    with pytest.raises(TypeError):
        PromptBuilder(system_template=None, user_template="x")  # type: ignore[arg-type]


# ---------------------------------------------------------------- schema


def test_lm_output_add_methods_append_in_order() -> None:
    calls = [ToolCall(id="c1", name="execute_code_tool", args={"code": "1"}), ToolCall(id="c2", name="other")]
    results = [CodeExecResult(id="c1", code="1", output=["1\n"]), CodeExecResult(id="c2", code=None)]
    out = LMOutput()
    assert (out.text, out.tool_calls, out.code_exec_results) == ("", [], [])
    out.add_text("Hello")
    out.add_tool_call(calls)
    out.add_tool_call(ToolCall(id="c3", name="x"))
    out.add_code_exec_result(results)
    out.add_text(", world")
    assert out.text == "Hello, world"
    assert [c.id for c in out.tool_calls] == ["c1", "c2", "c3"]
    assert out.code_exec_results == results
    assert out.tool_calls[0].args.get("code") == "1" and out.tool_calls[1].args.get("code") is None
    assert LMOutput().tool_calls == []  # no list shared between outputs


@pytest.mark.parametrize(
    ("method", "argument"),
    [("add_text", None), ("add_text", ["x"]), ("add_tool_call", ["x"]), ("add_code_exec_result", [ToolCall(id="1", name="n")])],
)
def test_lm_output_add_methods_reject_wrong_types(method: str, argument: Any) -> None:
    with pytest.raises(TypeError):
        getattr(LMOutput(), method)(argument)


def test_messages_and_results_hold_their_contents() -> None:
    call = ToolCall(id="c1", name="execute_code_tool", args={"code": "print(1)", "timeout": 5})
    assistant = Message.assistant(["Running it.", call])
    tool_message = Message.user(ToolResult(id="c1", output="1"))
    assert (assistant.role, assistant.text, assistant.tool_calls) == ("assistant", "Running it.", [call])
    assert Message.assistant([call]).text == ""
    assert (tool_message.role, tool_message.tool_results) == ("user", [ToolResult(id="c1", output="1")])
    assert Message.system("rules").contents == ["rules"]

    attachment = Attachment.from_bytes(bytes=b"a,b\n1,2\n", filename="report.csv")
    assert (attachment.filename, attachment.data) == ("report.csv", b"a,b\n1,2\n")
    assert attachment == Attachment.from_bytes(bytes=b"a,b\n1,2\n", filename="report.csv")
    assert "1,2" not in repr(attachment) and "8 bytes" in repr(attachment)
    result = CodeExecResult(id="c1", code=None, output=["1\n", attachment])
    assert result.code is None and result.output == ["1\n", attachment]
    assert isinstance(result.output[1], Attachment)


# ---------------------------------------------------------------- invoker


class ScriptedInvoker(BaseLMInvoker):
    def __init__(self, *outputs: Any) -> None:
        super().__init__()
        self.outputs = list(outputs)
        self.calls: list[tuple[list[Message], dict[str, Any]]] = []

    async def _invoke(self, messages: list[Message], **kwargs: Any) -> Any:
        self.calls.append((messages, kwargs))
        return self.outputs.pop(0)


def test_scripted_invoker_sees_snapshots_and_kwargs() -> None:
    first, second = LMOutput(), "plain text"
    invoker = ScriptedInvoker(first, second)
    conversation = PromptBuilder(system_template="s", user_template="u").format({})

    async def run() -> tuple[Any, Any]:
        a = await invoker.invoke(conversation, temperature=0)
        conversation.append(Message.assistant(["more"]))
        b = await invoker.invoke(conversation, temperature=0)
        return a, b

    a, b = asyncio.run(run())
    assert a is first and b == "plain text"  # results are passed through unchanged
    assert [len(messages) for messages, _ in invoker.calls] == [2, 3]
    assert [kwargs for _, kwargs in invoker.calls] == [{"temperature": 0}] * 2


def test_invoker_tools_and_prompt_forms() -> None:
    invoker = ScriptedInvoker(LMOutput(), LMOutput())
    tool_a, tool_b = object(), object()
    invoker.set_tools([tool_a])
    invoker.set_tools([tool_b])
    assert invoker.tools == [tool_b]
    with pytest.raises(TypeError):
        invoker.set_tools("execute_code_tool")  # type: ignore[arg-type]

    asyncio.run(invoker.invoke("hello"))
    asyncio.run(invoker.invoke(Message.system("s")))
    assert [[(m.role, m.text) for m in messages] for messages, _ in invoker.calls] == [
        [("user", "hello")],
        [("system", "s")],
    ]
    with pytest.raises(TypeError):
        asyncio.run(invoker.invoke([42]))  # type: ignore[list-item]


def test_base_invoke_without_implementation_raises() -> None:
    class OverridesInvoke(BaseLMInvoker):
        async def invoke(self, prompt: Any, **kwargs: Any) -> LMOutput:
            output = LMOutput()
            output.add_text("direct")
            return output

    with pytest.raises(NotImplementedError):
        asyncio.run(BaseLMInvoker().invoke("x"))
    assert asyncio.run(OverridesInvoke().invoke("x")).text == "direct"
    assert OverridesInvoke().tools == []
