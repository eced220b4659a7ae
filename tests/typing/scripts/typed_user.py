"""A typed user of the package: must pass `mypy --strict` against the stubs."""

import asyncio
from typing import assert_type

from velk_tools.code_interpreter.code_sandbox import (
    CodeInterpreterSandbox,
    ExecutionResult,
    ExecutionStatus,
    SandboxExecutionError,
    Stage,
)
from velk_tools.code_interpreter.code_sandbox.constants import DEFAULT_EXECUTION_TIMEOUT, Language
from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from velk_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite
from velk_tools.code_interpreter.code_template import SandboxProvider, TemplateBuildResult, TemplateSpec
from velk_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder
from velk_tools.code_interpreter.observability import traced
from velk_tools.code_interpreter.redaction import get_redacting_logger, redact, register_secret
from velk_tools.mcp.client.config import StdioConfiguration

logger = get_redacting_logger(__name__)


def summary(result: ExecutionResult) -> str:
    if result.status is ExecutionStatus.SUCCESS:
        return result.stdout
    failure = result.failure
    retry = failure.retry_safe if failure is not None else False
    return f"{result.error} (retry safe: {retry}, took {result.duration_ms} ms)"


async def run(sandbox: CodeInterpreterSandbox, lines: list[str]) -> str:
    result = await sandbox.execute_code(
        "print(1)", timeout=DEFAULT_EXECUTION_TIMEOUT, on_stdout=lines.append, on_stderr=print
    )
    assert_type(result, ExecutionResult)
    command = await sandbox.execute_command("ls", env={"A": "1"}, timeout=5)
    data = await sandbox.download_file("/tmp/out.txt")
    assert_type(data, bytes | None)
    await sandbox.set_timeout(60)
    sandbox_id: str | None = sandbox.sandbox_id
    packages: list[str] = sandbox.additional_packages
    sandbox.language = Language.PYTHON
    try:
        await sandbox.terminate(timeout=3.5)
    except SandboxExecutionError as error:
        assert_type(error.stage, Stage)
        logger.warning("terminate failed at %s (transient: %s)", error.stage, error.transient)
    return summary(result) + summary(command) + str(sandbox_id) + ",".join(packages)


async def start() -> str:
    register_secret("an-api-key-value")
    sandbox = await E2BSandbox.create("an-api-key-value", language=Language.PYTHON, additional_packages=["numpy"])
    assert_type(sandbox, E2BSandbox)
    lite = await OpenSandboxLite.create(domain="localhost:8080")
    assert_type(lite, OpenSandboxLite)
    return await run(sandbox, []) + await run(lite, [])


@traced("user.work", component="demo")
def work(x: int) -> int:
    return x + 1


def templates() -> bool:
    spec = TemplateSpec(template_id="demo", packages=["pandas"], cpu_count=2)
    builder = E2BTemplateBuilder(api_key=None)
    outcome = builder.ensure(spec)
    assert_type(outcome, TemplateBuildResult)
    return builder.provider is SandboxProvider.E2B and builder.supports_build


server: StdioConfiguration = {
    "transport": "stdio",
    "session_kwargs": None,
    "command": "python",
    "args": ["server.py"],
    "env": {},
    "cwd": ".",
    "encoding": "utf-8",
    "encoding_error_handler": "strict",
}

if __name__ == "__main__":
    print(redact(asyncio.run(start())), work(1), templates(), server["command"])
