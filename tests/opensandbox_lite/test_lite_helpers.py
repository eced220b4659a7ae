"""The Lite back end's pure helpers and its outcome builders, without a server."""

import asyncio
import json
import logging
from datetime import timedelta
from types import SimpleNamespace

import httpx
import pytest
from opensandbox.exceptions import SandboxApiException, SandboxTimeoutException
from opensandbox.models.execd import Execution, ExecutionLogs, OutputMessage

from lite_programs import DAEMON_FILE, RELAY_FILE
from support import ListHandler
from velk_tools.code_interpreter.code_sandbox import constants, opensandbox_lite_scripts
from velk_tools.code_interpreter.code_sandbox import opensandbox_lite_sandbox as lite
from velk_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
from velk_tools.code_interpreter.redaction import register_secret

OpenSandboxLite = lite.OpenSandboxLite
MARK = "QX_LITE_REPORT:" + "ab" * 16 + ":"


def message(text):
    return OutputMessage(text=text, timestamp=0)


def execution(stdout=(), stderr=(), exit_code=0):
    logs = ExecutionLogs(stdout=[message(t) for t in stdout], stderr=[message(t) for t in stderr])
    return Execution(logs=logs, exit_code=exit_code)


@pytest.fixture
def warnings():
    logger = logging.getLogger(lite.__name__)
    handler = ListHandler()
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)


def test_embedded_programs_are_the_source_files():
    assert opensandbox_lite_scripts.DAEMON_SOURCE == DAEMON_FILE.read_text(encoding="utf-8")
    assert opensandbox_lite_scripts.CLIENT_SOURCE == RELAY_FILE.read_text(encoding="utf-8")
    assert lite.DAEMON_SOURCE is opensandbox_lite_scripts.DAEMON_SOURCE
    assert (lite._PREFIX, lite._DAEMON_PATH, lite._CLIENT_PATH, lite._REPORT_MARK) == (
        "/tmp/.qx_lite", "/tmp/.qx_lite_daemon.py", "/tmp/.qx_lite_client.py", "QX_LITE_REPORT:")
    assert OpenSandboxLite._BACKEND == "opensandbox-lite"
    assert OpenSandboxLite._DEFAULT_UPLOAD_DIR == "/tmp/files"


@pytest.mark.parametrize(
    "text, expected",
    [
        ('"a\\rb"\n', "a\rb"),
        ('"a\\rb"', "a\rb"),
        ('""\n\n', ""),
        ('"\\u00e9\\ud83d\\ude00"', "\u00e9\U0001f600"),
        ('"quoted" and more\n', '"quoted" and more'),
        # The start of an encoded line cut short (the relay ended while writing it): no line.
        ('"unterminated\n', None),
        ('"a\\"b', None),
        ('"a\\\\', None),
        # Not the start of any encoded line: kept as it came.
        ('"bad \\q escape', '"bad \\q escape'),
        ('"raw\ttab', '"raw\ttab'),
        ("Traceback (most recent call last):\r\n", "Traceback (most recent call last):\r"),
        ("  plain \n", "  plain "),
        ("", ""),
        ("\n", ""),
    ],
)
def test_decode_line(text, expected):
    assert lite._decode_line(text) == expected


def test_decode_line_rejects_non_text():
    with pytest.raises(TypeError):
        lite._decode_line(b'"x"')


@pytest.mark.parametrize(
    "texts, expected",
    [(None, ""), ([], ""), (["a\n"], "a"), (["a\n\n", "", "b\r\n"], "a\n\nb\r"), (['{"restarted": true}\n'],
                                                                             '{"restarted": true}')],
)
def test_joined(texts, expected):
    messages = None if texts is None else [message(t) for t in texts]
    assert lite._joined(messages) == expected


@pytest.mark.parametrize(
    "args, line",
    [
        (("launch",), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite launch"),
        (("settle", "5"), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite settle 5"),
        (("run", "/tmp/a b.py", "it's"), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite run '/tmp/a b.py' 'it'\"'\"'s'"),
    ],
)
def test_relay_command_line(args, line):
    assert OpenSandboxLite._relay(*args) == line


def test_relay_command_line_follows_the_prefix(monkeypatch):
    monkeypatch.setattr(lite, "_PREFIX", "/tmp/p q")
    monkeypatch.setattr(lite, "_CLIENT_PATH", "/tmp/p q_client.py")
    assert OpenSandboxLite._relay("launch") == "python3 -u '/tmp/p q_client.py' '/tmp/p q' launch"


@pytest.mark.parametrize(
    "entrypoint, env, expected_entrypoint, expected_env",
    [
        (None, None, ["tail", "-f", "/dev/null"], {"EXECD_API_GRACE_SHUTDOWN": "0s"}),
        ([], {"A": "1"}, ["tail", "-f", "/dev/null"], {"EXECD_API_GRACE_SHUTDOWN": "0s", "A": "1"}),
        (["sleep", "inf"], {"EXECD_API_GRACE_SHUTDOWN": "3s"}, ["sleep", "inf"], {"EXECD_API_GRACE_SHUTDOWN": "3s"}),
        # The Jupyter address and token reach a Lite sandbox only when the caller passes them.
        (None, {"JUPYTER_TOKEN": "mine"}, ["tail", "-f", "/dev/null"],
         {"EXECD_API_GRACE_SHUTDOWN": "0s", "JUPYTER_TOKEN": "mine"}),
    ],
)
def test_startup_kwargs(entrypoint, env, expected_entrypoint, expected_env):
    kwargs = {"metadata": {"a": "b"}}
    if env is not None:
        kwargs["env"] = env
    out = OpenSandboxLite._startup_kwargs(entrypoint, kwargs)
    assert out == {"entrypoint": expected_entrypoint, "env": expected_env}
    assert kwargs == {"metadata": {"a": "b"}}
    assert out["entrypoint"] is not constants.OpenSandboxLiteConfig.NOOP_ENTRYPOINT


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"language": "python3"}),
        ((), {"language": "javascript"}),
        ((None, "127.0.0.1:9", "http", "img", False, 1, "JavaScript"), {}),
        ((), {"language": 3}),
    ],
)
async def test_create_refuses_other_languages_before_anything(args, kwargs):
    with pytest.raises(ValueError) as info:
        await OpenSandboxLite.create(*args, **kwargs)
    language = kwargs.get("language", args[6] if len(args) > 6 else None)
    assert str(info.value) == "OpenSandboxLite only supports Python, got: {}".format(language)


async def test_create_binds_like_the_base_factory():
    import inspect

    from velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

    assert inspect.signature(OpenSandboxLite.create) == inspect.signature(OpenSandbox.create)
    with pytest.raises(TypeError):
        await OpenSandboxLite.create(None, "a", "http", "img", False, 1, "python", None, None, None, None, None, 3,
                                     2.0, "one too many")
    with pytest.raises(TypeError):
        await OpenSandboxLite.create(None, domain="x", api_key="y")


# -- outcome builders ----------------------------------------------------------------

REPORTS = [
    # report, stdout lines, stderr lines, status, stdout, stderr, error
    ({}, ['"a"'], [], "success", "a", "", ""),
    ({"result": "2"}, [], [], "success", "2", "", ""),
    ({"result": ""}, ['"x"'], [], "success", "x", "", ""),
    ({"result": "0"}, ['"x"'], [], "success", "x\n0", "", ""),
    ({"error": {"name": "KeyboardInterrupt", "value": ""}}, [], [], "error", "", "", "KeyboardInterrupt: "),
    ({"error": {"name": "ValueError", "value": "bad"}, "result": "1"}, ['"o"'], ['"e"'], "error", "o\n1", "e",
     "ValueError: bad"),
    ({"busy": True}, ['"o"'], ['"e"'], "error", "", "", "RUNTIME_ERROR: error running codes session is busy"),
    ({"daemon": "died"}, ['"o1"', '"o2"'], ['"e"'], "error", "o1\no2", "e",
     constants.OpenSandboxLiteErrorMessage.INTERPRETER_DIED),
    ({"daemon": "failed", "log": "ModuleNotFoundError"}, ['"o"'], [], "error", "", "",
     "The Python interpreter failed to start: ModuleNotFoundError"),
    ({"daemon": "error", "log": "request failed"}, [], [], "error", "", "",
     "The Python interpreter failed while running this code: request failed"),
    ({"daemon": "missing", "log": "program missing"}, ['"o"'], [], "error", "", "",
     "The Python interpreter failed to start: program missing"),
    ({"daemon": "replaced", "log": "cannot take a cell"}, ['"o"'], ['"e"'], "error", "", "",
     constants.OpenSandboxLiteErrorMessage.INTERPRETER_REPLACED.format("cannot take a cell")),
    ({"cut": True}, ['"o"'], ['"e"'], "error", "o", "e", constants.OpenSandboxLiteErrorMessage.OUTPUT_CUT),
    ({"cut": True, "error": {"name": "ValueError", "value": "bad"}, "result": "1"}, ['"o"'], [], "error", "o\n1", "",
     "ValueError: bad\n" + constants.OpenSandboxLiteErrorMessage.OUTPUT_CUT),
    ({"cut": False}, ['"o"'], [], "success", "o", "", ""),
    ({"daemon": "other"}, [], [], "success", "", "", ""),
    ({"restarted": True}, [], [], "success", "", "", ""),
    ([1, 2], ['"o"'], [], "success", "o", "", ""),
]


@pytest.mark.parametrize("report, out, err, status, stdout, stderr, error", REPORTS)
def test_report_result(report, out, err, status, stdout, stderr, error):
    sandbox = OpenSandboxLite()
    run = execution(stdout=out, stderr=[MARK + json.dumps(report)] + err + [MARK + "{}"])
    result = sandbox._report_result("code", 0.0, run, report, MARK)
    assert result.status.value == status
    assert (result.stdout, result.stderr, result.error) == (stdout, stderr, error)
    assert result.exit_code == (0 if status == "success" else 1)
    assert result.failure is None


def test_report_result_masks_only_the_log_tail_and_warns_on_restart(warnings):
    secret = "lite-log-Secret-5544332211"
    register_secret(secret)
    sandbox = OpenSandboxLite()
    run = execution(stdout=['"' + secret + '"'])
    failed = sandbox._report_result("c", 0.0, run, {"daemon": "failed", "log": "boom " + secret}, MARK)
    assert failed.error == "The Python interpreter failed to start: boom [SECRET]"
    replaced = sandbox._report_result("c", 0.0, run, {"daemon": "replaced", "log": "boom " + secret}, MARK)
    assert replaced.error.endswith(" Interpreter log: boom [SECRET]")
    ok = sandbox._report_result("c", 0.0, run, {"restarted": True}, MARK)
    assert ok.stdout == secret  # cell output is not masked
    assert [r.getMessage() for r in warnings] == [
        "The OpenSandboxLite interpreter in sandbox None had exited and was restarted before this call; "
        "state from earlier calls is gone."]


def test_report_line_is_never_stderr_but_other_markers_stay():
    sandbox = OpenSandboxLite()
    other = "QX_LITE_REPORT:" + "cd" * 16 + ":{}"
    run = execution(stderr=[MARK + "{}\n", '"x ' + MARK + '"', other])
    result = sandbox._report_result("c", 0.0, run, {}, MARK)
    assert result.stderr.splitlines() == ["x " + MARK, other]


@pytest.mark.parametrize("error", ["plain text", ValueError("as exception")])
def test_error_result(error):
    result = OpenSandboxLite()._error_result("c", 0.0, error, stdout="o")
    assert (result.status, result.stdout, result.stderr, result.error) == (
        ExecutionStatus.ERROR, "o", "", str(error))


class FakeCommands:
    def __init__(self, outcome):
        self.outcome = outcome
        self.calls = []
        self.interrupts = []

    async def run(self, command, **kwargs):
        self.calls.append((command, kwargs))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome

    async def interrupt(self, execution_id):
        self.interrupts.append(execution_id)
        if isinstance(self.outcome, BaseException):
            raise self.outcome


class FakeHandle:
    def __init__(self, outcome):
        self.commands = FakeCommands(outcome)
        self.id = "sbx-fake"


def lite_with(outcome):
    sandbox = OpenSandboxLite()
    sandbox._sandbox = FakeHandle(outcome)
    return sandbox


@pytest.mark.parametrize(
    "outcome, restarted, warned",
    [
        (execution(stdout=['{"restarted": true}\n']), True, False),
        (execution(stdout=['{"restarted": false}']), False, False),
        (execution(stdout=["{}"]), False, False),
        (execution(stdout=[]), False, True),
        (execution(stdout=["[true]"]), False, True),
        (SandboxTimeoutException("settle timed out"), False, True),
    ],
)
async def test_settle(outcome, restarted, warned, warnings):
    sandbox = lite_with(outcome)
    assert await sandbox._settle() is restarted
    (command, kwargs), = sandbox._sandbox.commands.calls
    assert command == "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite settle 5"
    assert kwargs["opts"].timeout == timedelta(seconds=10) and kwargs["opts"].background is False
    assert "handlers" not in kwargs
    messages = [r.getMessage() for r in warnings]
    assert bool(messages) is warned
    assert all(m.startswith("Failed to settle the OpenSandboxLite interpreter after a timeout: ") for m in messages)


@pytest.mark.parametrize("restarted, budget, text", [
    (False, 30, "Execution exceeded timeout of 30 seconds"),
    (False, 2.5, "Execution exceeded timeout of 2.5 seconds"),
    (False, 4.0, "Execution exceeded timeout of 4 seconds"),
    (True, 1, "Execution exceeded timeout of 1 seconds" + constants.OpenSandboxLiteErrorMessage.STATE_LOST_AFTER_TIMEOUT),
])
async def test_timeout_result(restarted, budget, text):
    sandbox = lite_with(execution(stdout=[json.dumps({"restarted": restarted})]))
    out, err = BoundedOutputSink(), BoundedOutputSink()
    out.append("seen")
    result = await sandbox._timeout_result("c", 0.0, budget, streamed_stdout=out, streamed_stderr=err)
    assert (result.status, result.error, result.stdout, result.stderr, result.failure) == (
        ExecutionStatus.TIMEOUT, text, "seen", "", None)


async def test_interrupt_kernel(warnings):
    quiet = lite_with(execution())
    await quiet._interrupt_kernel(None)
    await quiet._interrupt_kernel("")
    assert quiet._sandbox.commands.interrupts == [] and warnings == []
    await OpenSandboxLite()._interrupt_kernel("abc")  # no sandbox: nothing to do

    await quiet._interrupt_kernel("abc")
    assert quiet._sandbox.commands.interrupts == ["abc"]
    failing = lite_with(SandboxApiException("no such command"))
    await failing._interrupt_kernel("abc")
    assert [r.getMessage() for r in warnings] == ["Failed to stop the relay of timed-out execution abc: no such command"]


class RaisingRun(FakeHandle):
    """A handle whose cell-file write succeeds and whose command run raises."""

    def __init__(self, error):
        super().__init__(error)

        class Files:
            async def write_files(self, entries):
                return None

        self.files = Files()


def sdk_error(cls, cause, text="transport"):
    try:
        try:
            raise cause
        except Exception as inner:
            raise cls(text) from inner
    except Exception as outer:
        return outer


@pytest.mark.parametrize(
    "error, status, failure",
    [
        # Any SDK exception raised from an HTTP transport failure is classified by that cause.
        (sdk_error(SandboxApiException, httpx.ReadTimeout("slow")), ExecutionStatus.TIMEOUT, None),
        (sdk_error(SandboxApiException, httpx.ConnectError("refused")), ExecutionStatus.ERROR,
         ("httpx.ConnectError", True)),
        (sdk_error(SandboxApiException, httpx.ReadError("reset")), ExecutionStatus.UNKNOWN,
         ("httpx.ReadError", False)),
        (sdk_error(SandboxTimeoutException, httpx.ReadTimeout("slow")), ExecutionStatus.TIMEOUT, None),
        (sdk_error(SandboxApiException, ValueError("not transport")), ExecutionStatus.ERROR, None),
        (RuntimeError("handler failed"), ExecutionStatus.ERROR, None),
    ],
)
async def test_execute_code_classifies_run_failures(error, status, failure):
    sandbox = OpenSandboxLite()
    sandbox._sandbox = RaisingRun(error)
    result = await sandbox.execute_code("print(1)", timeout=5)
    assert result.status is status
    if failure is None:
        assert result.failure is None
    else:
        assert (result.failure.exception_type, result.failure.retry_safe) == failure
    assert sandbox._sandbox.commands.interrupts == []


# The relay's output when its time budget ends it in the middle of writing a line:
# whole lines, then the start of the next one (what the command service delivers
# last, with or without a line feed).
CUT_LINES = [json.dumps(t) for t in ("flood 1", 'a\r"b\\', "\u00e9\U0001f600")]


@pytest.mark.parametrize(
    "fragment",
    ['"', '"1078', '"1078\n', '"a\\', '"a\\"b', '"a\\\\', '"\\u00', '"\\u00e', '"\\ud83d\\ude0'],
    ids=["quote", "digits", "digits-line-feed", "backslash", "escaped-quote", "escaped-backslash", "in-u-escape",
         "u-escape-3", "half-pair"],
)
async def test_a_line_cut_short_at_the_time_limit_is_no_output(fragment):
    seen = {"out": [], "err": []}

    class Cut:
        """Streams whole lines and a cut one on both streams; the run ends at its budget."""

        def __init__(self):
            self.interrupts = []

        async def run(self, command, opts=None, handlers=None):
            if handlers is None:  # the settle after the timeout
                return execution(stdout=['{"restarted": false}'])
            await handlers.on_init(message("id"))
            for stream in (handlers.on_stdout, handlers.on_stderr):
                for text in CUT_LINES + [fragment]:
                    await stream(message(text))
            await asyncio.sleep(opts.timeout.total_seconds())
            return execution(exit_code=None)

    class Files:
        async def write_files(self, entries):
            return None

    sandbox = OpenSandboxLite()
    sandbox._sandbox = SimpleNamespace(commands=Cut(), files=Files(), id="sbx-cut")
    result = await sandbox.execute_code("print('flood')", timeout=0.01, on_stdout=seen["out"].append,
                                        on_stderr=seen["err"].append)
    whole = [json.loads(t) for t in CUT_LINES]
    assert result.status is ExecutionStatus.TIMEOUT
    assert (result.stdout, result.stderr) == ("\n".join(whole), "\n".join(whole))
    assert seen == {"out": whole, "err": whole}
    # A finished run's logs are read the same way.
    ran = sandbox._report_result("c", 0.0, execution(stdout=CUT_LINES + [fragment]), {}, MARK)
    assert ran.stdout == "\n".join(whole)
