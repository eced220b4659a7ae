"""Test doubles of the code-interpreter tests: a scripted model and two sandboxes.

`ScriptedInvoker` is a real `BaseLMInvoker` that records what it is given and
answers from a queue. `FakeSandbox` answers `execute_code` from a queue and
serves downloads from a dict. `LocalPythonSandbox` really runs the code with
the local Python in a temporary directory, which is also where the uploads go
and where the downloads come from.
"""

from __future__ import annotations

import asyncio
import pathlib
import sys
import tempfile
from collections.abc import Callable
from typing import Any

from velk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from velk_inference.schema import LMOutput, Message, ToolCall
from velk_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus
from velk_tools.code_interpreter.code_sandbox.utils import resolve_timeout


def answer(text: str = "", *calls: ToolCall) -> LMOutput:
    """A model answer with `text` and the given tool calls."""
    output = LMOutput()
    output.add_text(text)
    output.add_tool_call(list(calls))
    return output


def run_call(call_id: str, code: Any = "print(1)", **args: Any) -> ToolCall:
    """An execute-code call; `code=None` leaves the argument out."""
    if code is not None:
        args["code"] = code
    return ToolCall(id=call_id, name="execute_code_tool", args=args)


def ok(text: str = "", **fields: Any) -> ExecutionResult:
    return ExecutionResult.create(ExecutionStatus.SUCCESS, "code", stdout=text, **fields)


class ScriptedInvoker(BaseLMInvoker):
    """Answers each `invoke` with the next queued item.

    An item is an answer (returned as it is), an exception (raised) or a
    callable given the messages of the call, whose result is used instead.
    Every call is recorded with its messages, keyword arguments and the tools
    offered at that moment.
    """

    def __init__(self, *script: Any) -> None:
        super().__init__()
        self.script = list(script)
        self.calls: list[tuple[list[Message], dict[str, Any], list[Any]]] = []

    async def _invoke(self, messages: list[Message], **kwargs: Any) -> Any:
        self.calls.append((messages, kwargs, self.tools))
        item = self.script.pop(0)
        if callable(item) and not isinstance(item, LMOutput):
            item = item(messages)
        if isinstance(item, BaseException):
            raise item
        return item

    def roles(self, index: int) -> list[str]:
        return [m.role for m in self.calls[index][0]]


class FakeSandbox(CodeInterpreterSandbox):
    """`execute_code` answers from `results` (an exception is raised); files come from `files`."""

    _BACKEND = "fake"

    def __init__(self, *results: Any, files: dict[str, Any] | None = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.results = list(results)
        self.files = dict(files or {})
        self.runs: list[tuple[Any, dict[str, Any]]] = []
        self.downloads: list[Any] = []

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        self.runs.append((code, {"timeout": timeout, "files": files, "upload_dir": upload_dir,
                                 "on_stdout": on_stdout, "on_stderr": on_stderr, **kwargs}))
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result

    async def execute_command(self, cmd, *, env=None, timeout=None):
        raise NotImplementedError

    async def set_timeout(self, seconds):
        return None

    @property
    def sandbox_id(self):
        return "fake-1"

    async def terminate(self, *, timeout=10):
        return None

    async def download_file(self, file_path, *, timeout=30):
        self.downloads.append(file_path)
        data = self.files.get(file_path)
        if isinstance(data, BaseException):
            raise data
        return data


class LocalPythonSandbox(CodeInterpreterSandbox):
    """Runs code with the local Python in a temporary directory (tests only).

    The directory is the upload directory, the working directory of the code
    and the only place downloads are served from. A run that is cancelled or
    exceeds its time limit kills its process. `on_start` is called with the
    process once it runs.
    """

    _BACKEND = "local-python"

    def __init__(self, root: str | None = None, *, on_start: Callable[[Any], None] | None = None,
                 **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self._tmp = tempfile.TemporaryDirectory(prefix="ci-", dir=root)
        self.root = pathlib.Path(self._tmp.name).resolve()
        self._DEFAULT_UPLOAD_DIR = str(self.root)
        self.on_start = on_start
        self.processes: list[asyncio.subprocess.Process] = []
        self.cancelled_runs = 0

    @property
    def sandbox_id(self):
        return self.root.name

    def _inside(self, path: str) -> pathlib.Path | None:
        target = (self.root / path).resolve()
        return target if target.is_relative_to(self.root) else None

    async def _write_files(self, entries):
        for path, data in entries:
            target = self._inside(path)
            if target is None:
                raise PermissionError(f"{path} is outside the sandbox")
            target.write_bytes(data)

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        if files:
            await self._upload_files(files, upload_dir)
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-I", "-c", code, cwd=self.root,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        )
        self.processes.append(process)
        if self.on_start is not None:
            self.on_start(process)
        try:
            async with asyncio.timeout(resolve_timeout(timeout)):
                stdout, stderr = await process.communicate()
        except TimeoutError:
            await self._kill(process)
            return ExecutionResult.create(ExecutionStatus.TIMEOUT, code,
                                          error=f"Execution timed out after {timeout} seconds")
        except asyncio.CancelledError:
            self.cancelled_runs += 1
            await asyncio.shield(self._kill(process))
            raise
        out, err = stdout.decode(), stderr.decode()
        if process.returncode == 0:
            return ExecutionResult.create(ExecutionStatus.SUCCESS, code, stdout=out, stderr=err)
        return ExecutionResult.create(ExecutionStatus.ERROR, code, stdout=out, stderr=err,
                                      error=err.strip().splitlines()[-1] if err.strip() else "")

    @staticmethod
    async def _kill(process):
        if process.returncode is None:
            process.kill()
        await asyncio.wait_for(process.wait(), 10)

    async def execute_command(self, cmd, *, env=None, timeout=None):
        raise NotImplementedError

    async def set_timeout(self, seconds):
        return None

    async def download_file(self, file_path, *, timeout=30):
        target = self._inside(file_path)
        if target is None or not target.is_file():
            return None
        return target.read_bytes()

    async def terminate(self, *, timeout=10):
        for process in self.processes:
            if process.returncode is None:
                await self._kill(process)
        self._tmp.cleanup()
