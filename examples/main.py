"""A tour of velk_tools on this machine, without any cloud service.

1. A small sandbox back end written against `CodeInterpreterSandbox` that runs
   Python in a local child process: attachments are uploaded in one batch,
   output is captured in bounded sinks, every outcome is an `ExecutionResult`.
2. Credentials are masked in errors and log records.
3. An MCP server (run as a stdio child process) is listed and called through
   the LangChain adapter.
4. The code interpreter: a scripted model drives a local sandbox through the
   execute-code tool (see code_interpreter_demo.py).

The provider back ends have quick starts of their own (quickstart_*.py), which
run for real when their credentials or endpoint are set in the environment.
"""

import asyncio
import logging
import os
import pathlib
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any, cast

from velk_tools.code_interpreter.code_sandbox import (
    CodeInterpreterSandbox,
    ExecutionResult,
    ExecutionStatus,
    SandboxExecutionError,
    Stage,
)
from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink, calculate_duration_ms, resolve_timeout
from velk_tools.code_interpreter.redaction import get_redacting_logger, register_secret
from velk_inference.schema import Attachment

from code_interpreter_demo import code_interpreter_tour

HERE = pathlib.Path(__file__).resolve().parent


class LocalProcessSandbox(CodeInterpreterSandbox):
    """Runs code with the local Python in a scratch directory (demo only)."""

    _BACKEND = "local"

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self._dir = tempfile.TemporaryDirectory(prefix="velk-demo-")
        self._DEFAULT_UPLOAD_DIR = self._dir.name

    @property
    def sandbox_id(self) -> str:
        return os.path.basename(self._dir.name)

    async def _write_files(self, entries: list[tuple[str, bytes]]) -> None:
        for path, data in entries:
            pathlib.Path(path).write_bytes(data)

    async def execute_code(self, code: str, timeout: float | None = None, files: list[Attachment] | None = None,
                           upload_dir: str | None = None, on_stdout: Callable[[str], object] | None = None,
                           on_stderr: Callable[[str], object] | None = None, **kwargs: Any) -> ExecutionResult:
        await self._upload_files(files or [], upload_dir)
        start = time.time()
        out, err = BoundedOutputSink(), BoundedOutputSink()
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", code, cwd=self._dir.name,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        )
        try:
            async with asyncio.timeout(resolve_timeout(timeout)):
                stdout, stderr = await proc.communicate()
        except TimeoutError:
            proc.kill()
            await proc.wait()
            return ExecutionResult.create(ExecutionStatus.TIMEOUT, code, duration_ms=calculate_duration_ms(start))
        for line in stdout.decode().splitlines():
            out.append(line)
        for line in stderr.decode().splitlines():
            err.append(line)
        status = ExecutionStatus.SUCCESS if proc.returncode == 0 else ExecutionStatus.ERROR
        error = "" if status is ExecutionStatus.SUCCESS else err.render()
        return ExecutionResult.create(
            status, code, stdout=out.render(), stderr=err.render(), error=error,
            duration_ms=calculate_duration_ms(start),
        )

    async def execute_command(self, cmd: str, *, env: dict[str, str] | None = None,
                              timeout: float | None = None) -> ExecutionResult:
        return await self.execute_code(f"import subprocess; subprocess.run({cmd!r}, shell=True)", timeout=timeout)

    async def set_timeout(self, seconds: int) -> None:
        pass

    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None:
        path = pathlib.Path(self._dir.name, file_path.lstrip("/"))
        return path.read_bytes() if path.exists() else None

    async def terminate(self, *, timeout: float = 10) -> None:
        self._dir.cleanup()


async def sandbox_tour() -> None:
    sandbox = LocalProcessSandbox()
    csv = Attachment.from_bytes(bytes=b"city,temp\nOslo,4\nLima,19\n", filename="weather.csv")
    code = (
        "import csv\n"
        "rows = list(csv.DictReader(open('weather.csv')))\n"
        "print('warmest:', max(rows, key=lambda r: int(r['temp']))['city'])\n"
    )
    result = await sandbox.execute_code(code, files=[csv])
    print(f"[sandbox] {result.status.value}: {result.stdout.strip()} ({result.duration_ms} ms)")
    result = await sandbox.execute_code("1 / 0")
    print(f"[sandbox] {result.status.value}, exit code {result.exit_code}: {result.error.splitlines()[-1]}")
    result = await sandbox.execute_code("import time; time.sleep(5)", timeout=0.5)
    print(f"[sandbox] {result.status.value} after a 0.5 s limit")
    await sandbox.terminate()


def redaction_tour() -> None:
    key = "e2b_" + "0123456789abcdef" * 2
    register_secret(key)
    logging.basicConfig(level=logging.INFO, format="[log] %(levelname)s %(name)s: %(message)s")
    logger = get_redacting_logger("velk_demo")
    logger.warning("provider said: invalid key %s for https://user:hunter2@api.example.com/v1", key)
    err = SandboxExecutionError(f"request failed with Authorization: Bearer {key}", stage=Stage.EXECUTION)
    print(f"[errors] {type(err).__name__} stage={err.stage} transient={err.transient}: {err}")


async def mcp_tour() -> None:
    try:
        from velk_tools.mcp.client.config import StdioConfiguration
        from velk_tools.mcp.client.langchain.client import LangchainMCPClient
    except ImportError as exc:  # the MCP extra is optional
        print(f"[mcp] skipped: {exc}")
        return
    server = HERE / "mcp_server.py"
    # The keys left out take the session's defaults.
    demo = cast(StdioConfiguration, {"transport": "stdio", "command": sys.executable, "args": [str(server)]})
    client = LangchainMCPClient({"demo": demo})
    tools = await client.get_tools()
    print(f"[mcp] tools: {sorted(t.name for t in tools)}")
    add = next(t for t in tools if t.name == "add")
    print(f"[mcp] add(2, 40) -> {await add.ainvoke({'a': 2, 'b': 40})}")


QUICK_STARTS = (
    ("quickstart_e2b.py", "E2B", "E2B_API_KEY"),
    ("quickstart_opensandbox.py", "an OpenSandbox server", "OPEN_SANDBOX_DOMAIN"),
    ("quickstart_opensandbox_lite.py", "an OpenSandbox server, with the Lite daemon", "OPEN_SANDBOX_DOMAIN"),
    ("quickstart_bedrock.py", "AWS Bedrock AgentCore", "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"),
)


def main() -> None:
    asyncio.run(sandbox_tour())
    redaction_tour()
    asyncio.run(mcp_tour())
    asyncio.run(code_interpreter_tour())
    print("[next] the provider back ends, each with its quick start in examples/:")
    for script, provider, needs in QUICK_STARTS:
        print(f"[next]   python {script}: {provider} (set {needs})")


if __name__ == "__main__":
    main()
