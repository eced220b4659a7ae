"""Fuzz targets of the sandbox interfaces, their models, constants and helpers."""


def targets():
    from velk_tools.code_interpreter.code_sandbox import constants, models, utils
    from velk_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
    from velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox

    class FakeSandbox(CodeInterpreterSandbox):
        """A sandbox whose provider calls answer at once, with no provider at all."""

        _BACKEND = "fuzz"

        async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None,
                               on_stderr=None, **kwargs):
            return models.ExecutionResult.create(models.ExecutionStatus.SUCCESS, str(code))

        async def execute_command(self, cmd, *, env=None, timeout=None):
            return models.ExecutionResult.create(models.ExecutionStatus.SUCCESS, str(cmd))

        async def set_timeout(self, seconds):
            return None

        @property
        def sandbox_id(self):
            return "sbx-fuzz"

        async def terminate(self, *, timeout=1):
            return None

        async def download_file(self, file_path, *, timeout=1):
            return None

        async def _write_files(self, entries):
            return None

    box = FakeSandbox(additional_packages=["numpy"])
    sink = utils.BoundedOutputSink()

    yield "BoundedOutputSink", utils.BoundedOutputSink
    yield "BoundedOutputSink.append", sink.append
    yield "BoundedOutputSink.render", sink.render
    # Unbound, so that any object comes in as `self`; the private views as
    # descriptors read on any object.
    yield "BoundedOutputSink.__init__.<unbound>", utils.BoundedOutputSink.__init__
    yield "BoundedOutputSink.append.<unbound>", utils.BoundedOutputSink.append
    yield "BoundedOutputSink.render.<unbound>", utils.BoundedOutputSink.render
    for view in ("_lines", "_size", "_truncated"):
        yield f"BoundedOutputSink.{view}.__get__", getattr(utils.BoundedOutputSink, view).__get__
    yield "resolve_timeout", utils.resolve_timeout
    yield "resolve_sandbox_timeout", utils.resolve_sandbox_timeout
    yield "build_upload_path", utils.build_upload_path
    yield "calculate_duration_ms", utils.calculate_duration_ms
    yield "_normalize_language", utils._normalize_language
    yield "supports_automatic_install", utils.supports_automatic_install
    yield "get_install_code", utils.get_install_code
    yield "_run_attempts", utils._run_attempts
    yield "_retry_async", utils._retry_async
    yield "kill_with_retry", utils.kill_with_retry
    yield "terminate_with_retry", utils.terminate_with_retry
    yield "create_with_retry", utils.create_with_retry

    yield "ExecutionStatus", models.ExecutionStatus
    yield "FailureDetail", models.FailureDetail
    yield "ExecutionResult", models.ExecutionResult
    yield "ExecutionResult.create", models.ExecutionResult.create
    yield "Language", constants.Language
    yield "OpenSandboxConfig.pool_extension", constants.OpenSandboxConfig.pool_extension

    yield "BaseSandbox._is_transient_create_error", BaseSandbox._is_transient_create_error
    yield "BaseSandbox._shielded_rollback", BaseSandbox._shielded_rollback
    yield "CodeInterpreterSandbox(subclass)", FakeSandbox
    yield "CodeInterpreterSandbox._detail", box._detail
    yield "CodeInterpreterSandbox._setup_python_channels", box._setup_python_channels
    yield "CodeInterpreterSandbox._non_python_skip_message", box._non_python_skip_message
    yield "CodeInterpreterSandbox._install_additional_packages", box._install_additional_packages
    yield "CodeInterpreterSandbox._raise_if_failed", box._raise_if_failed
    yield "CodeInterpreterSandbox._upload_files", box._upload_files
    yield "CodeInterpreterSandbox.__init__", box.__init__
    yield "CodeInterpreterSandbox.execute_code(base)", lambda *a, **k: CodeInterpreterSandbox.execute_code(box, *a, **k)
    yield "BaseSandbox.terminate(base)", lambda *a, **k: BaseSandbox.terminate(box, *a, **k)
