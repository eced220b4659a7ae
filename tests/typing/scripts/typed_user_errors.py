"""Planted type errors: `mypy --strict` must report each marked line (code after "E:")."""

from velk_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus
from velk_tools.code_interpreter.redaction import redact, register_secret

wrong_field = ExecutionResult(status=ExecutionStatus.SUCCESS, stdout=123)  # E: arg-type
missing_status = ExecutionResult(stdout="x")  # E: call-arg
unknown_member = ExecutionStatus.DONE  # E: attr-defined
not_a_secret = register_secret(12345678)  # E: arg-type


async def misuse(sandbox: CodeInterpreterSandbox) -> None:
    await sandbox.execute_code(code=42)  # E: arg-type
    await sandbox.set_timeout("10")  # E: arg-type
    text: str = await sandbox.execute_code("print(1)")  # E: assignment
    size: int = await sandbox.download_file("/tmp/x")  # E: assignment
    await redact("not a coroutine")  # E: misc
    sandbox.execute_code("print(1)").stdout  # E: attr-defined
    sandbox.terminate()  # E: unused-coroutine
