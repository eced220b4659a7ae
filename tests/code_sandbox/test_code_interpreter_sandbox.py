"""CodeInterpreterSandbox: construction, package setup and the batched, traced upload."""

import asyncio
import inspect
import logging
from dataclasses import dataclass

import pytest
from opentelemetry import trace

from velk_tools.code_interpreter.code_sandbox import code_interpreter_sandbox as cis_module
from velk_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
from velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
from velk_tools.code_interpreter.code_sandbox.constants import Language
from velk_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from velk_tools.code_interpreter.errors import SandboxExecutionError, Stage
from velk_tools.code_interpreter.redaction import register_secret
from support import capture_records, memory_span_exporter

try:
    from velk_inference.schema import Attachment

    def attachment(name, data):
        return Attachment.from_bytes(bytes=data, filename=name)

except ImportError:  # the sibling's schema is optional for these tests

    @dataclass
    class Attachment:
        filename: str
        data: bytes

    def attachment(name, data):
        return Attachment(name, data)


UPLOAD_SPAN = "qx_sandbox.file.upload"


class FakeSandbox(CodeInterpreterSandbox):
    """A back end whose provider is a list: records calls, returns what it is told."""

    _BACKEND = "fake"

    def __init__(self, *, result=None, write_error=None, sandbox_id="sbx-1", **kwargs):
        super().__init__(**kwargs)
        self.result = result or ExecutionResult.create(ExecutionStatus.SUCCESS, "")
        self.write_error = write_error
        self._id = sandbox_id
        self.executed = []
        self.writes = []

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None,
                           on_stderr=None, **kwargs):
        self.executed.append((code, timeout, files, upload_dir, on_stdout, on_stderr, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return ExecutionResult.create(ExecutionStatus.SUCCESS, cmd)

    async def set_timeout(self, seconds):
        return None

    @property
    def sandbox_id(self):
        return self._id

    async def terminate(self, *, timeout=10):
        return None

    async def download_file(self, file_path, *, timeout=30):
        return None

    async def _write_files(self, entries):
        self.writes.append(list(entries))
        if self.write_error is not None:
            raise self.write_error


class NoWriter(FakeSandbox):
    """A back end that never implemented the provider hook."""

    _BACKEND = ""
    _write_files = CodeInterpreterSandbox._write_files


@pytest.fixture
def records():
    yield from capture_records(cis_module.__name__)


@pytest.fixture(scope="module")
def _exporter():
    return memory_span_exporter()


@pytest.fixture
def spans(_exporter):
    _exporter.clear()

    def upload_spans():
        return [s for s in _exporter.get_finished_spans() if s.name == UPLOAD_SPAN]

    return upload_spans


# --- class shape and construction -----------------------------------------------------


def test_class_shape():
    assert issubclass(CodeInterpreterSandbox, BaseSandbox)
    assert CodeInterpreterSandbox.__module__ == cis_module.__name__
    assert CodeInterpreterSandbox.__abstractmethods__ == {
        "execute_code", "execute_command", "set_timeout", "sandbox_id", "terminate", "download_file"}
    assert CodeInterpreterSandbox._BACKEND == ""
    assert CodeInterpreterSandbox._DEFAULT_UPLOAD_DIR == "/files"
    assert cis_module.logger.name == cis_module.__name__
    upload = CodeInterpreterSandbox._upload_files
    assert upload.__qualname__ == "CodeInterpreterSandbox._upload_files"
    assert inspect.iscoroutinefunction(upload) and hasattr(upload, "__wrapped__")
    with pytest.raises(TypeError, match="abstract"):
        CodeInterpreterSandbox()


@pytest.mark.parametrize("packages", [None, [], ()])
def test_false_packages_become_a_new_empty_list(packages):
    a, b = FakeSandbox(additional_packages=packages), FakeSandbox(additional_packages=packages)
    assert a.additional_packages == [] and a.additional_packages is not b.additional_packages
    assert a.language is Language.PYTHON


def _backend(module, name):
    return getattr(pytest.importorskip(f"velk_tools.code_interpreter.code_sandbox.{module}"), name)


CLOSED = "127.0.0.1:9"  # nothing listens: a factory that got as far as the network fails otherwise
CONSTRUCTORS = {
    "interface": lambda packages: FakeSandbox(additional_packages=packages),
    "e2b": lambda packages: _backend("e2b_sandbox", "E2BSandbox")(additional_packages=packages),
    "opensandbox": lambda packages: _backend("opensandbox_sandbox", "OpenSandbox")(additional_packages=packages),
    "opensandbox-lite": lambda packages: _backend("opensandbox_lite_sandbox", "OpenSandboxLite")(
        additional_packages=packages),
    "bedrock": lambda packages: _backend("bedrock_agentcore_sandbox", "BedrockAgentCoreSandbox")(
        additional_packages=packages),
}
FACTORIES = {
    "e2b.create": lambda packages: _backend("e2b_sandbox", "E2BSandbox").create(
        api_key="e2b_key", domain=CLOSED, ensure_default_template=True, create_retries=1, create_backoff=0,
        additional_packages=packages),
    "opensandbox.create": lambda packages: _backend("opensandbox_sandbox", "OpenSandbox").create(
        domain=CLOSED, snapshot_name="base", create_retries=1, create_backoff=0, additional_packages=packages),
    "opensandbox-lite.create": lambda packages: _backend("opensandbox_lite_sandbox", "OpenSandboxLite").create(
        domain=CLOSED, snapshot_name="base", create_retries=1, create_backoff=0, additional_packages=packages),
}


class Requirement(str):
    pass


class RawRequirement(bytes):
    pass


class RequirementBuffer(bytearray):
    pass


# A subclass is one string too: isinstance, not the exact type, decides.
ONE_STRING = [("numpy", "str"), (b"numpy", "bytes"), (bytearray(b"numpy"), "bytearray"),
              (Requirement("numpy"), "Requirement"), (RawRequirement(b"numpy"), "RawRequirement"),
              (RequirementBuffer(b"numpy"), "RequirementBuffer")]


@pytest.mark.parametrize("packages, kind", ONE_STRING, ids=[k for _, k in ONE_STRING])
@pytest.mark.parametrize("make", list(CONSTRUCTORS.values()) + list(FACTORIES.values()),
                         ids=list(CONSTRUCTORS) + list(FACTORIES))
async def test_a_package_list_given_as_one_string_is_refused(make, packages, kind):
    # Read one character per package, "numpy" would install "n", "u", "m", "p" and "y".
    expected = f"additional_packages must be a list of package requirements, such as ['numpy'], not a {kind}"
    with pytest.raises(TypeError) as caught:
        made = make(packages)
        if inspect.isawaitable(made):
            await asyncio.wait_for(made, 60)
    assert str(caught.value) == expected


@pytest.mark.parametrize("make", list(CONSTRUCTORS.values()), ids=list(CONSTRUCTORS))
def test_package_sequences_are_taken_as_given(make):
    for packages in (["numpy"], ("numpy", "pandas")):
        assert make(packages).additional_packages is packages
    assert make(None).additional_packages == []


def test_non_empty_packages_and_language_are_stored_unchanged():
    packages = ["numpy"]
    sandbox = FakeSandbox(language="Python3", additional_packages=packages, unknown_option=1)
    assert sandbox.additional_packages is packages
    assert sandbox.language == "Python3"


def test_subclass_without_write_files_is_constructible():
    assert NoWriter().sandbox_id == "sbx-1"


async def test_abstract_bodies_raise_not_implemented():
    sandbox = FakeSandbox()
    calls = [
        CodeInterpreterSandbox.execute_code(sandbox, "1"),
        CodeInterpreterSandbox.execute_command(sandbox, "ls"),
        CodeInterpreterSandbox.set_timeout(sandbox, 5),
    ]
    for call in calls:
        with pytest.raises(NotImplementedError) as info:
            await call
        assert info.value.args == ()
    with pytest.raises(NotImplementedError):
        CodeInterpreterSandbox.sandbox_id.fget(sandbox)


# --- package setup --------------------------------------------------------------------


async def test_python_without_packages_runs_and_logs_nothing(records):
    sandbox = FakeSandbox()
    await sandbox._setup_python_channels()
    assert sandbox.executed == [] and records == []


async def test_python_packages_are_installed_once_through_execute_code(records, monkeypatch):
    monkeypatch.setattr(cis_module, "get_install_code", lambda language, packages: f"install {language} {packages}")
    packages = ["numpy"]
    sandbox = FakeSandbox(additional_packages=packages,
                          result=ExecutionResult(status=ExecutionStatus.SUCCESS, exit_code=3, stderr="warn"))
    packages.append("pandas")  # changed before start: honoured
    await sandbox._setup_python_channels()
    assert sandbox.executed == [
        ("install python ['numpy', 'pandas']", 300, None, None, None, None, {})]
    assert records == []


@pytest.mark.parametrize(
    "packages, middle",
    [(None, ""), (["numpy", "pandas"], "['numpy', 'pandas'] was NOT installed. ")],
)
async def test_language_without_installer_warns_and_installs_nothing(records, packages, middle):
    sandbox = FakeSandbox(language="javascript", additional_packages=packages)
    await sandbox._setup_python_channels()
    assert sandbox.executed == []
    [record] = records
    assert record.levelno == logging.WARNING and record.exc_text is None
    assert record.getMessage() == (
        "Skipping automatic Python setup for language 'javascript': `additional_packages` installs cover "
        f"Python (pip) only. {middle}The sandbox still executes 'javascript' normally \u2014 install "
        "packages yourself via `execute_command(...)`."
    )


async def test_install_for_unsupported_language_raises_value_error():
    sandbox = FakeSandbox(language="R", additional_packages=["dplyr"])
    with pytest.raises(ValueError):
        await sandbox._install_additional_packages()
    assert sandbox.executed == []


@pytest.mark.parametrize(
    "result, detail",
    [
        (ExecutionResult(status=ExecutionStatus.TIMEOUT, exit_code=1), "timeout (exit code 1)"),
        (ExecutionResult(status=ExecutionStatus.UNKNOWN, exit_code=7), "unknown (exit code 7)"),
        (ExecutionResult(status=ExecutionStatus.ERROR, stderr="pip: boom", exit_code=1), "pip: boom"),
        (ExecutionResult(status=ExecutionStatus.ERROR, error="E", stderr="S", exit_code=1), "E"),
    ],
)
async def test_failed_install_raises_package_install_error(records, result, detail):
    sandbox = FakeSandbox(additional_packages=["numpy"], result=result)
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._setup_python_channels()
    assert str(info.value) == f"Failed to install additional packages ['numpy']: {detail}"
    assert info.value.stage is Stage.PACKAGE_INSTALL
    assert info.value.__cause__ is None
    assert records == []


async def test_execute_code_failure_during_install_propagates_unchanged():
    boom = ConnectionError("gone")
    sandbox = FakeSandbox(additional_packages=["numpy"], result=boom)
    with pytest.raises(ConnectionError) as info:
        await sandbox._install_additional_packages()
    assert info.value is boom


# --- upload ---------------------------------------------------------------------------


async def test_upload_writes_one_batch_and_records_the_span(records, spans):
    sandbox = FakeSandbox()
    files = [attachment("a.csv", b"12345"), attachment("tools/x.py", b"print(1)")]
    assert await sandbox._upload_files(files) is None
    assert sandbox.writes == [[("/files/a.csv", b"12345"), ("/files/tools/x.py", b"print(1)")]]
    assert records == []
    [span] = spans()
    assert dict(span.attributes) == {
        "qx_sandbox.backend": "fake",
        "qx_sandbox.file_count": 2,
        "qx_sandbox.total_bytes": 13,
        "qx_sandbox.sandbox_id": "sbx-1",
        "qx_sandbox.status": "success",
    }


@pytest.mark.parametrize(
    "default_dir, upload_dir, expected",
    [("/files", "/data/", "/data/a.csv"), (None, None, "a.csv"), ("/files", "", "a.csv"), ("/", None, "/a.csv")],
)
async def test_upload_paths_follow_the_instance_default(default_dir, upload_dir, expected):
    class Backend(FakeSandbox):
        _DEFAULT_UPLOAD_DIR = default_dir

    sandbox = Backend()
    await sandbox._upload_files([attachment("a.csv", b"x")], upload_dir)
    assert sandbox.writes == [[(expected, b"x")]]


async def test_upload_failure_is_logged_masked_and_wrapped(records, spans):
    secret = "sandbox-pass-7f3a9c21"
    register_secret(secret)
    provider_error = OSError(f"write refused for key {secret}")
    sandbox = FakeSandbox(write_error=provider_error)
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._upload_files([attachment("a.txt", b"abc")])

    error = info.value
    assert str(error) == "Failed to upload 1 file(s) to sandbox backend 'fake': write refused for key [SECRET]"
    assert error.stage is Stage.EXECUTION
    assert error.__cause__ is provider_error
    assert secret in str(provider_error)  # the provider's exception is never altered

    [record] = records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == str(error)
    assert (record.error_code, record.backend, record.sandbox_id, record.file_count) == (
        Stage.EXECUTION, "fake", "sbx-1", 1)
    assert record.error_code is Stage.EXECUTION
    assert record.exc_info is None
    assert "OSError" in record.exc_text and secret not in record.exc_text

    [span] = spans()
    assert span.attributes["qx_sandbox.status"] == "error"
    assert span.status.status_code is trace.StatusCode.ERROR
    [event] = span.events
    assert event.name == "exception" and secret not in event.attributes["exception.message"]


async def test_missing_write_hook_names_the_class_twice(records):
    sandbox = NoWriter()
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._upload_files([])
    assert str(info.value) == (
        "Failed to upload 0 file(s) to sandbox backend 'NoWriter': NoWriter does not implement _write_files")
    assert isinstance(info.value.__cause__, NotImplementedError)
    assert "NotImplementedError" in records[0].exc_text


async def test_backend_error_is_wrapped_once_more():
    inner = SandboxExecutionError("provider wrote 0 of 1", stage=Stage.EXECUTION)
    sandbox = FakeSandbox(write_error=inner)
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._upload_files([attachment("a", b"")])
    assert info.value is not inner and info.value.__cause__ is inner
    assert str(info.value).endswith("': provider wrote 0 of 1")


async def test_transient_flag_follows_the_write_failure():
    sandbox = FakeSandbox(write_error=ConnectionResetError("reset"))
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._upload_files([attachment("a", b"1")])
    assert info.value.transient is True


async def test_none_sandbox_id_is_skipped_on_span_but_logged(records, spans):
    sandbox = FakeSandbox(sandbox_id=None, write_error=RuntimeError("x"))
    with pytest.raises(SandboxExecutionError):
        await sandbox._upload_files([attachment("a", b"1")])
    assert records[0].sandbox_id is None
    assert "qx_sandbox.sandbox_id" not in spans()[0].attributes


async def test_failure_before_write_propagates_unwrapped(records, spans):
    class Broken:
        filename = "a.txt"  # no data

    sandbox = FakeSandbox()
    with pytest.raises(AttributeError):
        await sandbox._upload_files([Broken()])
    assert sandbox.writes == [] and records == []
    [span] = spans()
    assert "qx_sandbox.status" not in span.attributes
    assert span.status.status_code is trace.StatusCode.ERROR


async def test_cancelled_write_propagates_without_status_or_log(records, spans):
    started = asyncio.Event()

    class Slow(FakeSandbox):
        async def _write_files(self, entries):
            started.set()
            await asyncio.Event().wait()

    task = asyncio.create_task(Slow()._upload_files([attachment("a", b"1")]))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert records == []
    [span] = spans()
    assert "qx_sandbox.status" not in span.attributes
    assert span.status.status_code is trace.StatusCode.UNSET and not span.events


async def test_upload_hooks_are_looked_up_in_module_globals(monkeypatch):
    monkeypatch.setattr(cis_module, "build_upload_path", lambda name, upload_dir, default: f"X/{name}")
    sandbox = FakeSandbox()
    await sandbox._upload_files([attachment("a", b"1")])
    assert sandbox.writes == [[("X/a", b"1")]]
