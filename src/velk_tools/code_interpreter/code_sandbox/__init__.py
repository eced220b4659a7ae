"""Code sandboxes: the sandbox interfaces, the execution result types and the error family.

Every back end runs code behind the same asynchronous interface:

- ``BaseSandbox``: the lifecycle shared by all back ends (``terminate``,
  ``download_file``, which creation failures are transient).
- ``CodeInterpreterSandbox``: sandboxes that run code and shell commands
  (``execute_code``, ``execute_command``, ``set_timeout``, ``sandbox_id``), install
  ``additional_packages`` once started and upload attachments.
- ``ExecutionResult``, ``ExecutionStatus`` and ``FailureDetail``: the outcome of one
  execution.
- ``CodeInterpreterError`` and its subclasses (``SandboxStartError``,
  ``SandboxExecutionError``, ``SandboxTerminateError``, ``SandboxNotInitializedError``,
  ``TemplateBuildError``), each naming the ``Stage`` at which it happened and telling
  whether it is ``transient``.

Back ends are imported by their own module paths, so importing this package needs no
provider SDK:

- ``velk_tools.code_interpreter.code_sandbox.e2b_sandbox`` (``E2BSandbox``)
- ``velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox`` (``OpenSandbox``)
- ``velk_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox`` (``OpenSandboxLite``)
- ``velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox``
  (``BedrockAgentCoreSandbox``)
- ``velk_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox``
  (``PydanticExecutorSandbox``, deprecated)

Example::

    from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    sandbox = await E2BSandbox.create(api_key=key)
    try:
        result = await sandbox.execute_code("print(6 * 7)")
        print(result.status, result.stdout)
    finally:
        await sandbox.terminate()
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
