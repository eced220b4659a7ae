"""SandboxCodeInterpreter.execute against a hand-written LangChain tool-calling loop.

Both sides hold the same one-turn conversation with the same scripted model (a
real BaseLMInvoker: the first answer asks for one execute_code_tool call, the
second is the final text) and the same in-memory sandbox (execute_code answers
at once with a ready ExecutionResult). The hand-written loop is what a developer
would write: one LangChain tool bound to the sandbox, built once, a system and
a user message, the model's tool calls run through the tool's ``ainvoke`` and
sent back as tool results until the model answers without one. The difference
is what the interpreter adds: the system message with its instructions, the
prompt builder, the tool it hands the model, the link parsing and the
code-execution results.
"""

import asyncio
import time

from _bench_support import ainterleaved, per_call, ratio
from langchain_core.tools import tool
from velk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from velk_inference.schema import LMOutput, Message, ToolCall, ToolResult

from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from velk_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus

CODE = "print(1 + 1)"


def _answer(text, *calls):
    output = LMOutput()
    output.add_text(text)
    output.add_tool_call(list(calls))
    return output


class ScriptedModel(BaseLMInvoker):
    """Asks for one code run, then answers with text once it has seen the tool result."""

    RUN = _answer("Let me compute that.", ToolCall(id="call-1", name="execute_code_tool", args={"code": CODE}))
    DONE = _answer("The answer is 2.")

    async def _invoke(self, messages, **kwargs):
        return self.DONE if messages[-1].tool_results else self.RUN


class InMemorySandbox(CodeInterpreterSandbox):
    """Answers every run at once with the same successful result."""

    _BACKEND = "in-memory"
    RESULT = ExecutionResult.create(ExecutionStatus.SUCCESS, CODE, stdout="2\n")

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        return self.RESULT

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return self.RESULT

    async def set_timeout(self, seconds):
        return None

    @property
    def sandbox_id(self):
        return "in-memory"

    async def terminate(self, *, timeout=10):
        return None

    async def download_file(self, file_path, *, timeout=30):
        return None


def hand_written_tool(sandbox):
    @tool(description=f"Execute {sandbox.language} code in a sandbox. Use print() to show results.")
    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        """Run code in the sandbox."""
        result = await sandbox.execute_code(code, timeout=timeout)
        if result.status is ExecutionStatus.SUCCESS:
            return result.text.strip() or "Code executed successfully (no output)"
        return f"Error: {result.error or result.stderr}"

    return execute_code_tool


async def hand_written_loop(model, execute_code_tool, message):
    model.set_tools([execute_code_tool])
    messages = [Message.system("You are a helpful assistant with code execution capabilities."),
                Message.user(message)]
    output = await model.invoke(messages)
    while output.tool_calls:
        messages.append(Message.assistant([output.text, *output.tool_calls] if output.text else output.tool_calls))
        for call in output.tool_calls:
            answer = await execute_code_tool.ainvoke({"code": call.args.get("code"),
                                                      "timeout": call.args.get("timeout", 30)})
            messages.append(Message.user(ToolResult(id=call.id, output=str(answer))))
        output = await model.invoke(messages)
    return output.text


async def _one_turn(conversations, rounds=9):
    sandbox = InMemorySandbox()
    model = ScriptedModel()
    interpreter = SandboxCodeInterpreter(sandbox, model)
    execute_code_tool = hand_written_tool(sandbox)
    assert await hand_written_loop(model, execute_code_tool, "What is 1 + 1?") == "The answer is 2."
    result = await interpreter.execute("What is 1 + 1?")
    assert result.text == "The answer is 2." and result.code_exec_results[0].output == ["2\n"], result

    async def hand_written():
        start = time.perf_counter()
        for _ in range(conversations):
            await hand_written_loop(model, execute_code_tool, "What is 1 + 1?")
        return time.perf_counter() - start

    async def ours():
        start = time.perf_counter()
        for _ in range(conversations):
            await interpreter.execute("What is 1 + 1?")
        return time.perf_counter() - start

    return await ainterleaved({"hand_written": hand_written, "ours": ours}, rounds)


def main():
    conversations = 300
    t = asyncio.run(_one_turn(conversations))
    ours_us, hand_us = per_call(t["ours"], conversations), per_call(t["hand_written"], conversations)
    print(f"code_interpreter_one_turn: {ratio(t['ours'], t['hand_written'])} (SandboxCodeInterpreter.execute "
          f"{ours_us[0]:.0f} us vs a hand-written LangChain tool-calling loop {hand_us[0]:.0f} us per one-turn "
          f"conversation, scripted model and in-memory sandbox; limit 1.5x)")


if __name__ == "__main__":
    main()
