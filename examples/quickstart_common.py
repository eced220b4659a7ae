"""What the provider quick starts share.

`settings` reads a quick start's settings from the environment (the examples
do; the package itself takes them as arguments) and, when a required one
is missing, says what is needed and exits with status 0 without touching the
network. `sandbox_tour` runs the same short tour on any back end: code with an
attachment, a failing cell, a shell command, a download, and the code
interpreter driven by the scripted model of code_interpreter_demo.py. `run`
runs a quick start's `main`: a sandbox that cannot start (an endpoint out of
reach, a key refused) is reported in one line and the exit status is 1.
"""

import asyncio
import logging
import os
import sys
from collections.abc import Callable, Coroutine, Sequence
from typing import Any

from velk_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult
from velk_tools.code_interpreter.errors import SandboxStartError

WEATHER = b"city,temp\nOslo,4\nLima,19\n"


def settings(script: str, provider: str, required: Sequence[tuple[str, str]],
             optional: Sequence[tuple[str, str]] = ()) -> dict[str, str | None]:
    """The values of the `required` and `optional` (name, meaning) variables;
    exits 0 after naming what is missing when a required one is unset."""
    missing = [name for name, _ in required if not os.environ.get(name)]
    if missing:
        name = os.path.basename(script)
        print(f"{name}: runs against {provider}; set {' and '.join(missing)} in the environment to run it.")
        for var, meaning in required:
            print(f"  {var}: {meaning}")
        for var, meaning in optional:
            print(f"  {var} (optional): {meaning}")
        print("Nothing was run.")
        sys.exit(0)
    return {var: os.environ.get(var) or None for var, _ in (*required, *optional)}


def _show(label: str, result: ExecutionResult) -> None:
    text = (result.stdout or result.error or result.stderr or "").strip()
    print(f"[{label}] {result.status.value} (exit code {result.exit_code}, {result.duration_ms} ms): {text}")


def run(label: str, main: Callable[[], Coroutine[Any, Any, None]]) -> None:
    """Run a quick start's `main`; when its sandbox cannot start, say so in one
    line on standard error and exit with status 1.

    The package's log records are left to the application's logging set-up;
    the quick starts print what happens themselves, so they show none (without
    a set-up, Python would print the records of a failed start with their
    tracebacks beside the one line).
    """
    logging.getLogger("velk_tools").addHandler(logging.NullHandler())
    try:
        asyncio.run(main())
    except SandboxStartError as e:
        print(f"[{label}] the sandbox did not start: {e}", file=sys.stderr)
        sys.exit(1)


async def sandbox_tour(label: str, sandbox: CodeInterpreterSandbox) -> None:
    """A short tour of a sandbox; terminates it at the end. A sandbox whose
    session starts with its first call (Bedrock AgentCore) has started once
    that call is in; a start that fails there is raised after the teardown."""
    from velk_inference.schema import Attachment
    from velk_tools.code_interpreter.code_sandbox.utils import build_upload_path

    from code_interpreter_demo import code_interpreter_tour

    started = False
    try:
        data = build_upload_path("weather.csv", None, type(sandbox)._DEFAULT_UPLOAD_DIR)
        code = (
            "import csv\n"
            f"rows = list(csv.DictReader(open({data!r})))\n"
            "print('warmest:', max(rows, key=lambda r: int(r['temp']))['city'])\n"
        )
        csv = Attachment.from_bytes(bytes=WEATHER, filename="weather.csv")
        first = await sandbox.execute_code(code, files=[csv])
        started = True
        print(f"[{label}] sandbox {sandbox.sandbox_id} started")
        _show(label, first)
        _show(label, await sandbox.execute_code("1 / 0"))
        _show(label, await sandbox.execute_command("uname -sm"))
        print(f"[{label}] download {data}: {await sandbox.download_file(data)!r}")
        await code_interpreter_tour(sandbox)
    finally:
        await sandbox.terminate()
        if started:
            print(f"[{label}] sandbox terminated")
