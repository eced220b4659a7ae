"""Code sandboxes: the sandbox interfaces, the execution result types and the error family.

Back ends are imported by their own module paths (for example
``velk_tools.code_interpreter.code_sandbox.e2b_sandbox``), so importing this package
needs no provider SDK.
"""

from velk_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
from velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
from velk_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus, FailureDetail
from velk_tools.code_interpreter.errors import (
    CodeInterpreterError,
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
    TemplateBuildError,
)

__all__ = [
    "BaseSandbox",
    "CodeInterpreterSandbox",
    "ExecutionResult",
    "ExecutionStatus",
    "FailureDetail",
    "CodeInterpreterError",
    "SandboxExecutionError",
    "SandboxNotInitializedError",
    "SandboxStartError",
    "SandboxTerminateError",
    "Stage",
    "TemplateBuildError",
]
