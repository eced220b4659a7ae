"""Fuzz targets of the OpenSandbox Lite back end: its text helpers, its factory and every
operation of an instance whose SDK handle is answered locally (no network)."""


def targets():
    from opensandbox.exceptions import SandboxConnectionException
    from opensandbox.models.execd import Execution, ExecutionLogs, OutputMessage

    from velk_tools.code_interpreter.code_sandbox import opensandbox_lite_sandbox as lite

    OpenSandboxLite = lite.OpenSandboxLite

    class Files:
        async def write_files(self, entries):
            return None

    class Commands:
        def __init__(self):
            self.count = 0

        async def run(self, command, **kwargs):
            self.count += 1
            if self.count % 3 == 0:
                raise SandboxConnectionException("no sandbox here")
            answers = "settle" in str(command) or "ensure" in str(command)
            text = '{"restarted": false}' if answers else '"line"'
            logs = ExecutionLogs(stdout=[OutputMessage(text=text, timestamp=0)], stderr=[])
            return Execution(logs=logs, exit_code=0)

        async def interrupt(self, execution_id):
            return None

    class Handle:
        id = "sbx-fuzz"
        files = Files()
        commands = Commands()

    sandbox = OpenSandboxLite()
    sandbox._sandbox = Handle()
    bare = OpenSandboxLite()

    yield "OpenSandboxLite", OpenSandboxLite
    yield "OpenSandboxLite.create", OpenSandboxLite.create
    yield "OpenSandboxLite._startup_kwargs", OpenSandboxLite._startup_kwargs
    yield "OpenSandboxLite._relay", OpenSandboxLite._relay
    yield "OpenSandboxLite._relayed_line_handler", OpenSandboxLite._relayed_line_handler
    yield "_decode_line", lite._decode_line
    yield "_joined", lite._joined
    yield "execute_code", sandbox.execute_code
    yield "execute_code(not started)", bare.execute_code
    yield "_run_cell", sandbox._run_cell
    yield "_report_result", sandbox._report_result
    yield "_error_result", sandbox._error_result
    yield "_timeout_result", sandbox._timeout_result
    yield "_settle", sandbox._settle
    yield "_settle(not started)", bare._settle
    yield "_interrupt_kernel", sandbox._interrupt_kernel
    yield "_restore_programs", lite._restore_programs
    yield "_restore_programs(sandbox)", lambda state=None, *a, **k: lite._restore_programs(sandbox, state, *a, **k)
    yield "OpenSandboxLite._start_interpreter", OpenSandboxLite._start_interpreter
