"""Fuzz targets of the code interpreter: the base, the sandbox interpreter and the execute-code tool."""


def targets():
    import warnings

    from velk_inference.lm_invoker.lm_invoker import BaseLMInvoker
    from velk_inference.schema import LMOutput
    from velk_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        from velk_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
        from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
        from velk_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool

        class Plain(BaseCodeInterpreter):
            async def execute(self, message, files=None, **kwargs):
                return await super().execute(message, files, **kwargs)

    class Model(BaseLMInvoker):
        async def _invoke(self, messages, **kwargs):
            output = LMOutput()
            output.add_text("done")
            return output

    class Sandbox(CodeInterpreterSandbox):
        async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None,
                               on_stderr=None, **kwargs):
            return ExecutionResult.create(ExecutionStatus.SUCCESS, str(code), stdout="ok")

        async def execute_command(self, cmd, *, env=None, timeout=None):
            return ExecutionResult.create(ExecutionStatus.SUCCESS, str(cmd))

        async def set_timeout(self, seconds):
            return None

        @property
        def sandbox_id(self):
            return "fuzz"

        async def terminate(self, *, timeout=10):
            return None

        async def download_file(self, file_path, *, timeout=30):
            return b"data"

    plain = Plain()
    sandbox = Sandbox()
    interpreter = SandboxCodeInterpreter(sandbox, Model())
    tool = create_execute_code_tool(sandbox, [])

    yield "BaseCodeInterpreter.__init_subclass__", BaseCodeInterpreter.__init_subclass__
    yield "BaseCodeInterpreter.execute", plain.execute
    yield "BaseCodeInterpreter._build_system_message", plain._build_system_message
    yield "BaseCodeInterpreter._format_single_file", plain._format_single_file
    yield "BaseCodeInterpreter._format_files_section", plain._format_files_section
    yield "SandboxCodeInterpreter", SandboxCodeInterpreter
    for name in (
        "execute",
        "_prepare_uploaded_files",
        "_build_system_message",
        "_invoke_lm_and_parse_response",
        "_build_tool_call_message",
        "_invoke_tools",
        "_build_tool_result_messages",
        "_parse_output_files_from_response",
        "_download_output_files",
        "_convert_tool_calls_to_code_exec_results",
    ):
        yield f"SandboxCodeInterpreter.{name}", getattr(interpreter, name)
    yield "create_execute_code_tool", create_execute_code_tool
    yield "execute_code_tool.ainvoke", tool.ainvoke
    yield "execute_code_tool.coroutine", tool.coroutine
