"""What the provider quick starts share.

`settings` reads a quick start's settings from the environment (the examples
do; the package itself takes them as arguments) and, when a required one
is missing, says what is needed and exits with status 0 without touching the
network. `sandbox_tour` runs the same short tour on any back end: code with an
attachment, a failing cell, a shell command, a download, and the code
interpreter driven by the scripted model of code_interpreter_demo.py.
"""

import os
import sys
from collections.abc import Sequence

from velk_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult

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


async def sandbox_tour(label: str, sandbox: CodeInterpreterSandbox) -> None:
    """A short tour of a started sandbox; terminates it at the end."""
    from velk_inference.schema import Attachment
    from velk_tools.code_interpreter.code_sandbox.utils import build_upload_path

    from code_interpreter_demo import code_interpreter_tour

    try:
        print(f"[{label}] sandbox {sandbox.sandbox_id} started")
        data = build_upload_path("weather.csv", None, type(sandbox)._DEFAULT_UPLOAD_DIR)
        code = (
            "import csv\n"
            f"rows = list(csv.DictReader(open({data!r})))\n"
            "print('warmest:', max(rows, key=lambda r: int(r['temp']))['city'])\n"
        )
        csv = Attachment.from_bytes(bytes=WEATHER, filename="weather.csv")
        _show(label, await sandbox.execute_code(code, files=[csv]))
        _show(label, await sandbox.execute_code("1 / 0"))
        _show(label, await sandbox.execute_command("uname -sm"))
        print(f"[{label}] download {data}: {await sandbox.download_file(data)!r}")
        await code_interpreter_tour(sandbox)
    finally:
        await sandbox.terminate()
        print(f"[{label}] sandbox terminated")
