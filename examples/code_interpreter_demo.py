"""The code interpreter on this machine: a scripted model drives a local sandbox.

`ScriptedModel` stands in for a language model: it answers from a script and
prints what it is shown at every turn. `LocalSandbox` runs the model's code
with the local Python in a temporary directory, which is also where the
attachments are uploaded and whence linked files are downloaded.
"""

import asyncio
import pathlib
import re
import sys
import tempfile
import textwrap
from collections.abc import Callable
from typing import Any

from velk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from velk_inference.schema import Attachment, LMOutput, Message, ToolCall
from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from velk_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus
from velk_tools.code_interpreter.code_sandbox.utils import resolve_timeout


class LocalSandbox(CodeInterpreterSandbox):
    """Runs code with the local Python in a scratch directory (demo only)."""

    _BACKEND = "local"

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self._tmp = tempfile.TemporaryDirectory(prefix="velk-ci-")
        self.root = pathlib.Path(self._tmp.name).resolve()
        self._DEFAULT_UPLOAD_DIR = str(self.root)

    @property
    def sandbox_id(self) -> str:
        return self.root.name

    def _inside(self, path: str) -> pathlib.Path | None:
        target = (self.root / path).resolve()
        return target if target.is_relative_to(self.root) else None

    async def _write_files(self, entries: list[tuple[str, bytes]]) -> None:
        for path, data in entries:
            target = self._inside(path)
            if target is None:
                raise PermissionError(f"{path} is outside the sandbox")
            target.write_bytes(data)

    async def execute_code(self, code: str, timeout: float | None = None, files: list[Attachment] | None = None,
                           upload_dir: str | None = None, on_stdout: Callable[[str], object] | None = None,
                           on_stderr: Callable[[str], object] | None = None, **kwargs: Any) -> ExecutionResult:
        if files:
            await self._upload_files(files, upload_dir)
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-I", "-c", code, cwd=self.root,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        )
        try:
            async with asyncio.timeout(resolve_timeout(timeout)):
                stdout, stderr = await process.communicate()
        except TimeoutError:
            process.kill()
            await process.wait()
            return ExecutionResult.create(ExecutionStatus.TIMEOUT, code, error=f"timed out after {timeout} s")
        except asyncio.CancelledError:
            process.kill()
            await asyncio.shield(process.wait())
            raise
        out, err = stdout.decode(), stderr.decode()
        if process.returncode == 0:
            return ExecutionResult.create(ExecutionStatus.SUCCESS, code, stdout=out, stderr=err)
        last_line = err.strip().splitlines()[-1] if err.strip() else ""
        return ExecutionResult.create(ExecutionStatus.ERROR, code, stdout=out, stderr=err, error=last_line)

    async def execute_command(self, cmd: str, *, env: dict[str, str] | None = None,
                              timeout: float | None = None) -> ExecutionResult:
        return await self.execute_code(f"import subprocess; subprocess.run({cmd!r}, shell=True)", timeout=timeout)

    async def set_timeout(self, seconds: int) -> None:
        pass

    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None:
        target = self._inside(file_path)
        return target.read_bytes() if target is not None and target.is_file() else None

    async def terminate(self, *, timeout: float = 10) -> None:
        self._tmp.cleanup()


class ScriptedModel(BaseLMInvoker):
    """Answers from a script of functions, each given the conversation so far."""

    def __init__(self, *script: Callable[[list[Message]], LMOutput]) -> None:
        super().__init__()
        self.script = list(script)

    async def _invoke(self, messages: list[Message], **kwargs: Any) -> LMOutput:
        print(f"[interpreter] model called with {len(messages)} messages, tools {[t.name for t in self.tools]}")
        if len(messages) == 2:
            for line in messages[0].text.splitlines():
                if line.startswith("- "):
                    print(f"[interpreter]   system message lists {line[2:]}")
        last_turn = next((i for i in range(len(messages) - 1, -1, -1) if messages[i].role == "assistant"), None)
        for result in (r for m in messages[last_turn or len(messages):] for r in m.tool_results):
            print(f"[interpreter]   tool result {result.id}: {result.output!r}")
        output = self.script.pop(0)(messages)
        for call in output.tool_calls:
            print(f"[interpreter]   model asks {call.name} ({call.id}):")
            print(textwrap.indent(call.args.get("code", ""), "[interpreter]     | "))
        if not output.tool_calls:
            print(f"[interpreter]   final answer: {output.text}")
        return output


def _answer(text: str, *calls: ToolCall) -> LMOutput:
    output = LMOutput()
    output.add_text(text)
    output.add_tool_call(list(calls))
    return output


def _told_path(messages: list[Message]) -> str:
    told = re.search(r"\[file_path: ([^\]]+)\]", messages[0].text)
    assert told is not None, "the system message lists the uploaded file"
    return told.group(1)


def _beside(path: str, name: str) -> str:
    """The sandbox path of `name` in the folder of `path` (a bare name stays bare)."""
    folder = path.rpartition("/")[0]
    return f"{folder}/{name}" if folder else name


def _first_turn(messages: list[Message]) -> LMOutput:
    data = _told_path(messages)
    code = (
        "import csv\n"
        f"rows = list(csv.DictReader(open({data!r})))\n"
        "best = max(rows, key=lambda r: int(r['temp']))\n"
        f"open({_beside(data, 'warmest.txt')!r}, 'w').write(best['city'] + '\\n')\n"
        "print(len(rows), 'cities; warmest:', best['city'])"
    )
    return _answer("Let me read the file.",
                   ToolCall(id="call-1", name="execute_code_tool", args={"code": code}),
                   ToolCall(id="call-2", name="execute_code_tool", args={"code": "print(1 / 0)"}))


def _second_turn(messages: list[Message]) -> LMOutput:
    link = _beside(_told_path(messages), "warmest.txt")
    return _answer(f"Lima is the warmest. [Download warmest.txt](sandbox:{link})")


async def code_interpreter_tour(sandbox: CodeInterpreterSandbox | None = None) -> None:
    """The scripted model asks its question of `sandbox` (borrowed), or of a local
    sandbox made and terminated here."""
    own = sandbox is None
    if sandbox is None:
        sandbox = LocalSandbox()
    model = ScriptedModel(_first_turn, _second_turn)
    interpreter = SandboxCodeInterpreter(sandbox, model)
    csv = Attachment.from_bytes(bytes=b"city,temp\nOslo,4\nLima,19\n", filename="weather.csv")
    try:
        print("[interpreter] user: Which city is the warmest? (with weather.csv)")
        output = await interpreter.execute("Which city is the warmest?", [csv])
    finally:
        if own:
            await sandbox.terminate()
    print(f"[interpreter] answer: {output.text}")
    for result in output.code_exec_results:
        shown = [item if isinstance(item, str) else f"file {item.filename} ({item.data!r})" for item in result.output]
        print(f"[interpreter] result of {result.id}: {shown}")


if __name__ == "__main__":
    asyncio.run(code_interpreter_tour())
