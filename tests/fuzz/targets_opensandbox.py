"""Fuzz targets of the OpenSandbox back end, its snapshot lookup and its template builder.

Instances run against small fakes of the SDK handles (sandbox, code interpreter,
manager); the factories and the builder point at a closed port on 127.0.0.1, and the
SDK's retry back-off is made instant, so no target waits or leaves this machine.
"""


def targets():
    import functools
    import time
    from types import SimpleNamespace

    from opensandbox.config.connection_sync import ConnectionConfigSync
    from opensandbox.models.execd import Execution, OutputMessage
    from opensandbox.transport import _sync_retry

    from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb
    from velk_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snaps
    from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
    from velk_tools.code_interpreter.code_template import opensandbox_template_builder as otb

    _sync_retry.time = SimpleNamespace(monotonic=time.monotonic, sleep=lambda s: None)
    closed = "127.0.0.1:9"

    class Files:
        def __init__(self):
            self.tree = {"/tmp/files/a.txt": b"a"}

        async def create_directories(self, entries):
            return None

        async def write_files(self, entries):
            for e in entries:
                self.tree[e.path] = e.data

        async def read_bytes(self, path):
            return self.tree[path]

    class Commands:
        async def run(self, command, opts=None, handlers=None):
            execution = Execution()
            execution.logs.stdout.append(OutputMessage(text="ok\n", timestamp=0, is_error=False))
            execution.exit_code = 0
            return execution

    class Handle:
        def __init__(self):
            self.id = "sbx-fuzz"
            self.files, self.commands = Files(), Commands()

        async def kill(self):
            return None

        async def close(self):
            return None

    class Codes:
        async def run(self, code, language=None, handlers=None):
            execution = Execution()
            if handlers is not None and handlers.on_stdout is not None:
                await handlers.on_stdout(OutputMessage(text="line\n", timestamp=0, is_error=False))
            execution.logs.stdout.append(OutputMessage(text="line\n", timestamp=0, is_error=False))
            return execution

        async def interrupt(self, execution_id):
            return None

    def live():
        box = osb.OpenSandbox()
        box._sandbox, box._interpreter = Handle(), SimpleNamespace(codes=Codes())
        return box

    box, doomed = live(), live()

    class Manager:
        def list_snapshots(self, flt):
            info = SimpleNamespace(name="base", id="s1", created_at=0)
            return SimpleNamespace(snapshot_infos=[info], pagination=None)

        def close(self):
            return None

    yield "OpenSandbox", osb.OpenSandbox
    yield "OpenSandbox.create", functools.partial(osb.OpenSandbox.create, domain=closed, create_backoff=0,
                                                  create_retries=1)
    yield "OpenSandbox._effective_snapshot_id", osb.OpenSandbox._effective_snapshot_id
    yield "OpenSandbox._startup_kwargs", osb.OpenSandbox._startup_kwargs
    yield "OpenSandbox._is_transient_create_error", osb.OpenSandbox._is_transient_create_error
    yield "OpenSandbox._probe_jupyter", osb.OpenSandbox._probe_jupyter
    yield "OpenSandbox._start_interpreter", osb.OpenSandbox._start_interpreter
    yield "OpenSandbox._make_output_handler", osb.OpenSandbox._make_output_handler
    yield "OpenSandbox.output_handler", osb.OpenSandbox._make_output_handler(BoundedOutputSink(), None)
    yield "OpenSandbox.execute_code", box.execute_code
    yield "OpenSandbox.execute_command", box.execute_command
    yield "OpenSandbox.download_file", box.download_file
    yield "OpenSandbox._write_files", box._write_files
    yield "OpenSandbox._transport_failure_result", box._transport_failure_result
    yield "OpenSandbox._interrupt_kernel", box._interrupt_kernel
    yield "OpenSandbox.set_timeout", box.set_timeout
    yield "OpenSandbox.terminate", doomed.terminate
    yield "OpenSandbox.execute_code(detached)", osb.OpenSandbox().execute_code
    yield "configure_jupyter_token", osb.configure_jupyter_token
    yield "_teardown_sandbox", osb._teardown_sandbox
    yield "_teardown_sandbox(note)", functools.partial(osb._teardown_sandbox, Handle(), None)
    yield "_report_dropped", osb._report_dropped
    yield "_run_creation", osb._run_creation
    yield "_await_creation", osb._await_creation
    yield "_announce_request", osb._announce_request
    yield "_announce_request(note)", functools.partial(osb._announce_request, {"request": "sending"})
    yield "_AnnouncingBody", osb._AnnouncingBody
    yield "_AnnouncingBody.__aiter__", osb._AnnouncingBody(b"body", {"request": "sending"}).__aiter__
    yield "_report_unsettled", osb._report_unsettled

    yield "list_snapshots_named", snaps.list_snapshots_named
    yield "list_snapshots_named(manager)", functools.partial(snaps.list_snapshots_named, Manager())
    yield "newest_ready_snapshot_id", functools.partial(
        snaps.newest_ready_snapshot_id, connection_config=ConnectionConfigSync(domain=closed))

    builder = otb.OpenSandboxTemplateBuilder(domain=closed, ready_timeout=1, snapshot_ready_timeout=0)
    yield "OpenSandboxTemplateBuilder", otb.OpenSandboxTemplateBuilder
    yield "_SdkLogFilter.filter(builder)", otb._SDK_LOG_FILTER.filter
    yield "OpenSandboxTemplateBuilder.is_usable", builder.is_usable
    yield "OpenSandboxTemplateBuilder.ensure", builder.ensure
    yield "OpenSandboxTemplateBuilder.build", builder.build
    yield "OpenSandboxTemplateBuilder._image_arg", builder._image_arg
    yield "OpenSandboxTemplateBuilder._to_basic_credentials", builder._to_basic_credentials
    yield "OpenSandboxTemplateBuilder._ecr_credentials", otb.OpenSandboxTemplateBuilder._ecr_credentials
    yield "OpenSandboxTemplateBuilder._resolve_ref", builder._resolve_ref
    yield "OpenSandboxTemplateBuilder._snapshots_named", builder._snapshots_named
    yield "OpenSandboxTemplateBuilder._wait_until_ready", builder._wait_until_ready
    yield "OpenSandboxTemplateBuilder._replace_older_snapshots", builder._replace_older_snapshots
    yield "OpenSandboxTemplateBuilder._install_packages", builder._install_packages
    yield "OpenSandboxTemplateBuilder._execution_output", otb.OpenSandboxTemplateBuilder._execution_output
    yield "OpenSandboxTemplateBuilder._dispose_build_sandbox", otb.OpenSandboxTemplateBuilder._dispose_build_sandbox
    yield "OpenSandboxTemplateBuilder._failed", builder._failed
    yield "OpenSandboxTemplateBuilder._connection_config", builder._connection_config
    yield "OpenSandboxTemplateBuilder._manager", builder._manager
