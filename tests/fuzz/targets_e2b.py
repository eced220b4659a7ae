"""Fuzz targets of the E2B sandbox back end.

Every target runs against the fake SDK handle of ``tests/e2b/e2b_fake.py``: the
module's ``AsyncSandbox`` is replaced by the fake factory and the handles serve no
download URL, so no target reaches the network. The default-template ensure is left
off (it would build a template at the service).
"""


def targets():
    import asyncio
    import functools
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).parents[1] / "e2b"))
    from e2b_fake import FakeAsyncSandbox, FakeHandle, Run

    from velk_tools.code_interpreter.code_sandbox import e2b_sandbox
    from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
    from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

    e2b_sandbox.AsyncSandbox = FakeAsyncSandbox()

    def live():
        box = E2BSandbox()
        handle = FakeHandle("sbx-fuzz")
        handle.files.tree["/files/a.txt"] = b"a"
        box.sandbox, box.files, box.commands = handle, handle.files, handle.commands
        return box

    box = live()
    doomed = live()  # terminated by its target; later calls find it detached
    streaming = live()
    streaming.sandbox.run_script.extend(Run(stdout=["x\n"]) for _ in range(10_000))

    # The native callables behind the partials that create and _make_output_handler
    # hand out (reachable as their ``func``), called with anything.
    captured = []

    async def capture(operation, **kwargs):
        captured.append(operation)
        return await operation()

    real_retry = e2b_sandbox.create_with_retry
    e2b_sandbox.create_with_retry = capture
    try:
        asyncio.run(E2BSandbox.create("fuzz-key-0123456789"))
    finally:
        e2b_sandbox.create_with_retry = real_retry
    yield "E2BSandbox.create.<attempt>", captured[0].func
    yield "E2BSandbox._make_output_handler.<handler>", E2BSandbox._make_output_handler(BoundedOutputSink(), None).func

    yield "E2BSandbox", E2BSandbox
    yield "E2BSandbox.create", functools.partial(E2BSandbox.create, ensure_default_template=False)
    yield "E2BSandbox._is_transient_create_error", E2BSandbox._is_transient_create_error
    yield "E2BSandbox._rollback", E2BSandbox._rollback
    yield "E2BSandbox._format_execution_error", E2BSandbox._format_execution_error
    yield "E2BSandbox._make_output_handler", E2BSandbox._make_output_handler
    yield "E2BSandbox.output_handler", E2BSandbox._make_output_handler(BoundedOutputSink(), None)
    yield "E2BSandbox.reset_transport_singleton", E2BSandbox.reset_transport_singleton
    yield "E2BSandbox.execute_code", box.execute_code
    yield "E2BSandbox.execute_code(streaming)", streaming.execute_code
    yield "E2BSandbox._transport_failure_result", box._transport_failure_result
    yield "E2BSandbox.execute_command", box.execute_command
    yield "E2BSandbox.set_timeout", box.set_timeout
    yield "E2BSandbox.reset_transport", box.reset_transport
    yield "E2BSandbox.download_file", box.download_file
    yield "E2BSandbox._read_file", box._read_file
    yield "E2BSandbox._read_via_filesystem", box._read_via_filesystem
    yield "E2BSandbox._download_via_url", box._download_via_url
    yield "E2BSandbox._write_files", box._write_files
    yield "E2BSandbox.terminate", doomed.terminate
    yield "E2BSandbox.execute_code(detached)", E2BSandbox().execute_code
