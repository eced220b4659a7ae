"""The back-end contract scenarios, run once per adapter (see contract.py)."""

from __future__ import annotations

import asyncio
import gc
import warnings

import pytest

from contract import (
    BROKEN_TRANSPORT,
    CREATE_OK,
    CREATE_PERMANENT,
    CREATE_TRANSIENT,
    HANG,
    SUCCESS,
    USER_ERROR,
)
from velk_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
from velk_tools.code_interpreter.errors import (
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
)
from velk_tools.code_interpreter.redaction import register_secret
from velk_inference.schema import Attachment

WAIT = 60  # seconds: the bound on every wait of a scenario, far above what any takes
# The time limit of a HANG run whose streamed output is checked: the lines must
# reach the caller before it expires, so it is far above what streaming them
# takes. Where no output is checked, the adapter's short limit serves.
STREAMED_HANG_LIMIT = 5.0


def time_limit(adapter, outcome, *, streamed=False):
    """The time limit of a run: only a HANG needs one (the others must not depend
    on the machine being fast)."""
    if outcome != HANG:
        return None
    return STREAMED_HANG_LIMIT if streamed else adapter.short_timeout


def needs(adapter, flag):
    if not getattr(adapter, flag):
        pytest.skip(f"back end without `{flag}`")


async def bounded(awaitable):
    return await asyncio.wait_for(awaitable, WAIT)


# --- creation -------------------------------------------------------------------------


async def test_creation_forwards_extra_arguments(adapter):
    if not adapter.forwarded:
        pytest.skip("back end forwards no extra arguments")
    sandbox = await bounded(adapter.start(**adapter.forwarded))
    call = adapter.provider_create_calls()[-1]
    for key, value in adapter.forwarded.items():
        assert call[key] == value
    await bounded(sandbox.terminate())


@pytest.mark.parametrize(
    "outcomes, attempts_if_retrying, succeeds_if_retrying",
    [
        ((CREATE_TRANSIENT, CREATE_TRANSIENT, CREATE_OK), 3, True),
        ((CREATE_TRANSIENT, CREATE_TRANSIENT, CREATE_TRANSIENT), 3, False),
        ((CREATE_PERMANENT, CREATE_OK), 1, False),
        ((CREATE_TRANSIENT, CREATE_PERMANENT, CREATE_OK), 2, False),
    ],
    ids=["transient-then-ok", "transient-exhausted", "permanent", "transient-then-permanent"],
)
async def test_creation_retries_transient_failures_only(adapter, outcomes, attempts_if_retrying,
                                                        succeeds_if_retrying):
    adapter.script_create(*outcomes)
    attempts = attempts_if_retrying if adapter.retries_creation else 1
    succeeds = succeeds_if_retrying if adapter.retries_creation else outcomes[0] == CREATE_OK
    if succeeds:
        sandbox = await bounded(adapter.start())
        assert sandbox.sandbox_id
        await bounded(sandbox.terminate())
    else:
        with pytest.raises(SandboxStartError) as info:
            await bounded(adapter.start())
        assert info.value.transient == (outcomes[attempts - 1] == CREATE_TRANSIENT)
    assert len(adapter.provider_create_calls()) == attempts


async def test_failure_after_handle_rolls_back(adapter):
    needs(adapter, "rollback")
    adapter.script_failure_after_handle()
    with pytest.raises(Exception) as info:
        await bounded(adapter.start())
    assert not isinstance(info.value, SandboxNotInitializedError)
    assert adapter.provider_kills() == 1


async def test_cancellation_after_handle_rolls_back(adapter):
    await _cancelled_after_handle(adapter, adapter.start)
    assert adapter.provider_kills() == 1


# --- code and commands ----------------------------------------------------------------

OUTCOMES = [
    (SUCCESS, ExecutionStatus.SUCCESS),
    (USER_ERROR, ExecutionStatus.ERROR),
    (HANG, ExecutionStatus.TIMEOUT),
    (BROKEN_TRANSPORT, ExecutionStatus.UNKNOWN),
]


def check_outcome(result, outcome, status, lines, *, output_expected):
    assert result.status is status
    assert result.exit_code == (0 if status is ExecutionStatus.SUCCESS else 1)
    if status is ExecutionStatus.UNKNOWN:
        assert result.failure is not None and result.failure.retry_safe is False
        assert result.failure.exception_type
    else:
        assert result.failure is None
    if status is not ExecutionStatus.SUCCESS:
        assert result.error and result.text == result.error
    if output_expected:
        assert result.stdout.splitlines() == list(lines)


@pytest.mark.parametrize("outcome, status", OUTCOMES, ids=[o for o, _ in OUTCOMES])
async def test_code_outcomes(adapter, outcome, status):
    sandbox = await bounded(adapter.start())
    lines = ["first line", "second line"]
    adapter.script_code(outcome, lines=lines)
    seen = []
    result = await bounded(sandbox.execute_code("print('x')", timeout=time_limit(adapter, outcome, streamed=True),
                                                on_stdout=seen.append))
    # A provider's own timeout may drop what it streamed; the others keep it.
    check_outcome(result, outcome, status, lines,
                  output_expected=adapter.streams_output or status is ExecutionStatus.SUCCESS)
    if adapter.streams_output:
        assert seen == lines
    await bounded(sandbox.terminate())


@pytest.mark.parametrize("outcome, status", OUTCOMES, ids=[o for o, _ in OUTCOMES])
async def test_command_outcomes(adapter, outcome, status):
    needs(adapter, "commands")
    sandbox = await bounded(adapter.start())
    lines = ["out"]
    adapter.script_command(outcome, lines=lines)
    result = await bounded(sandbox.execute_command("echo out", timeout=time_limit(adapter, outcome)))
    check_outcome(result, outcome, status, lines,
                  output_expected=status in (ExecutionStatus.SUCCESS, ExecutionStatus.ERROR))
    await bounded(sandbox.terminate())


async def test_streamed_output_is_bounded(adapter):
    needs(adapter, "streams_output")
    sandbox = await bounded(adapter.start())
    lines = [f"{i:06d}" + "x" * 993 for i in range(400)]  # 400,000 characters with line breaks
    adapter.script_code(BROKEN_TRANSPORT, lines=lines)
    seen = []
    result = await bounded(sandbox.execute_code("spam()", on_stdout=seen.append))
    assert seen == lines  # the caller's handler sees everything
    reference = BoundedOutputSink()
    for line in lines:
        reference.append(line)
    assert result.stdout == reference.render()
    assert result.stdout.startswith("[... earlier output truncated")
    assert result.stdout.endswith(lines[-1])
    await bounded(sandbox.terminate())


# --- files ----------------------------------------------------------------------------


async def test_upload_then_download(adapter):
    needs(adapter, "files")
    sandbox = await bounded(adapter.start())
    payload = bytes(range(256)) * 4  # binary content must survive unchanged
    files = [Attachment(filename="a.bin", data=payload), Attachment(filename="b.csv", data=b"x,y\n1,2\n")]
    result = await bounded(sandbox.execute_code("pass", files=files))
    assert result.status is ExecutionStatus.SUCCESS
    held = adapter.provider_files()
    assert held[f"{adapter.upload_dir}/a.bin"] == payload
    assert held[f"{adapter.upload_dir}/b.csv"] == b"x,y\n1,2\n"

    adapter.put_file("/out/result.bin", payload)
    assert await bounded(sandbox.download_file("/out/result.bin")) == payload
    assert await bounded(sandbox.download_file("/out/missing.bin")) is None
    await bounded(sandbox.terminate())


async def test_upload_failure_is_an_error_result(adapter):
    needs(adapter, "files")
    sandbox = await bounded(adapter.start())
    adapter.script_upload_failure()
    result = await bounded(sandbox.execute_code("pass", files=[Attachment(filename="a.txt", data=b"a")]))
    assert result.status is ExecutionStatus.ERROR
    assert result.error
    await bounded(sandbox.terminate())


# --- resources --------------------------------------------------------------------------


async def _run_then_terminate(adapter, script=None, call="code"):
    sandbox = await bounded(adapter.start_default())
    if script:
        getattr(adapter, f"script_{call}")(script)
    if call == "code":
        await bounded(sandbox.execute_code("print('hi')", timeout=time_limit(adapter, script)))
    else:
        await bounded(sandbox.execute_command("echo hi", timeout=time_limit(adapter, script)))
    await bounded(sandbox.terminate())


async def _creation_fails(adapter):
    adapter.script_create(CREATE_PERMANENT)
    with pytest.raises(SandboxStartError):
        await bounded(adapter.start_default())


async def _creation_retried(adapter):
    needs(adapter, "retries_creation")
    adapter.script_create(CREATE_TRANSIENT, CREATE_OK)
    sandbox = await bounded(adapter.start_default())
    await bounded(sandbox.terminate())


async def _failure_after_handle(adapter):
    needs(adapter, "rollback")
    adapter.script_failure_after_handle()
    with pytest.raises(Exception):
        await bounded(adapter.start_default())


async def _cancelled_after_handle(adapter, start=None):
    needs(adapter, "rollback")
    adapter.script_hang_after_handle()
    task = asyncio.ensure_future((start or adapter.start_default)())
    await bounded(adapter.wait_until_hanging())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await bounded(task)
    async def kill_landed():  # the rollback's kill runs shielded; let it land
        while not adapter.provider_kills():
            await asyncio.sleep(0.01)

    await bounded(kill_landed())


async def _command(adapter, outcome):
    needs(adapter, "commands")
    await _run_then_terminate(adapter, outcome, "command")


async def _terminate_fails_then_retried(adapter):
    needs(adapter, "terminate_raises")
    sandbox = await bounded(adapter.start_default())
    adapter.script_kill_failures(3)
    with pytest.raises(SandboxTerminateError):
        await bounded(sandbox.terminate())
    await bounded(sandbox.terminate())


LEAK_PATHS = {
    "happy": lambda adapter: _run_then_terminate(adapter),
    "creation-fails": _creation_fails,
    "creation-retried": _creation_retried,
    "failure-after-handle": _failure_after_handle,
    "cancelled-after-handle": _cancelled_after_handle,
    "code-error": lambda adapter: _run_then_terminate(adapter, USER_ERROR),
    "code-timeout": lambda adapter: _run_then_terminate(adapter, HANG),
    "code-broken-transport": lambda adapter: _run_then_terminate(adapter, BROKEN_TRANSPORT),
    "command-timeout": lambda adapter: _command(adapter, HANG),
    "command-broken-transport": lambda adapter: _command(adapter, BROKEN_TRANSPORT),
    "terminate-fails-then-retried": _terminate_fails_then_retried,
}


@pytest.mark.parametrize("path", list(LEAK_PATHS))
async def test_nothing_left_open(adapter, path):
    # Whatever path a sandbox's life takes (failed or cancelled creation, a timeout, a
    # broken transport, a failed kill), every socket, transport and client the back end
    # opened is closed once it ends, so collecting what is left warns about nothing.
    leftovers = []
    for _ in range(3):  # what earlier tests left behind is not this back end's
        gc.collect()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always", ResourceWarning)
        warnings.simplefilter("always", RuntimeWarning)
        await LEAK_PATHS[path](adapter)
        for _ in range(3):
            await asyncio.sleep(0)
            gc.collect()
        leftovers = [str(w.message) for w in seen
                     if issubclass(w.category, ResourceWarning) or "never awaited" in str(w.message)]
    assert leftovers == []


# --- termination ----------------------------------------------------------------------


async def test_terminate_twice(adapter):
    sandbox = await bounded(adapter.start())
    await bounded(sandbox.terminate())
    kills = adapter.provider_kills()
    assert kills == 1
    await bounded(sandbox.terminate())
    assert adapter.provider_kills() == kills
    if adapter.not_initialized_after_terminate:
        with pytest.raises(SandboxNotInitializedError):
            await bounded(sandbox.execute_code("pass"))
        assert sandbox.sandbox_id is None


async def test_failed_terminate_keeps_the_sandbox_for_a_retry(adapter):
    needs(adapter, "terminate_raises")
    sandbox = await bounded(adapter.start())
    adapter.script_kill_failures(3)
    with pytest.raises(SandboxTerminateError) as info:
        await bounded(sandbox.terminate())
    assert info.value.stage == Stage.TERMINATE
    assert sandbox.sandbox_id is not None
    await bounded(sandbox.terminate())
    assert sandbox.sandbox_id is None


# --- secrets --------------------------------------------------------------------------

SECRET = "contract-Secret-9f8e7d6c5b4a"


def assert_masked(secret, records, spans, *texts):
    for text in texts:
        assert secret not in str(text)
    for record in records:
        assert secret not in record.getMessage()
        assert secret not in (record.exc_text or "")
    for span in spans.get_finished_spans():
        assert secret not in str(span.status.description or "")
        for event in span.events:
            assert all(secret not in str(v) for v in event.attributes.values())
        assert all(secret not in str(v) for v in span.attributes.values())


async def test_secret_in_creation_failure(adapter, records, spans):
    register_secret(SECRET)
    adapter.script_create(CREATE_PERMANENT, secret=SECRET)
    with pytest.raises(Exception) as info:
        await bounded(adapter.start())
    assert_masked(SECRET, records, spans, str(info.value))
    assert "[SECRET]" in str(info.value)


SHAPE = "sk-proj-C0ntrAbCdEfGhIjKlMnOpQrStUvWx"  # an unregistered credential shape


async def test_creation_failure_chain_renders_masked(adapter, records, spans):
    # The provider's own exception beneath the raised error shows no secret either
    # when the whole chain is rendered; it stays the cause, of its own type.
    import traceback

    register_secret(SECRET)
    adapter.script_create(CREATE_PERMANENT, secret=f"{SECRET} repr={SECRET!r} key={SHAPE}")
    with pytest.raises(SandboxStartError) as info:
        await bounded(adapter.start())
    cause = info.value.__cause__
    assert isinstance(cause, Exception) and not type(cause).__module__.startswith("velk_tools")
    rendered = "".join(traceback.format_exception(info.value))
    assert SECRET not in rendered and "C0ntr" not in rendered, rendered
    assert "[SECRET]" in rendered


@pytest.mark.parametrize("where", ["code", "command", "upload"])
async def test_secret_in_execution_failures(adapter, records, spans, where):
    register_secret(SECRET)
    if where == "command":
        needs(adapter, "commands")
    if where == "upload":
        needs(adapter, "files")
    sandbox = await bounded(adapter.start())
    if where == "code":
        adapter.script_code(BROKEN_TRANSPORT, secret=SECRET)
        result = await bounded(sandbox.execute_code("pass"))
    elif where == "command":
        adapter.script_command(BROKEN_TRANSPORT, secret=SECRET)
        result = await bounded(sandbox.execute_command("true"))
    else:
        adapter.script_upload_failure(secret=SECRET)
        result = await bounded(sandbox.execute_code("pass", files=[Attachment(filename="a", data=b"a")]))
    assert result.status is not ExecutionStatus.SUCCESS
    assert "[SECRET]" in result.error
    assert_masked(SECRET, records, spans, result.error, result.text, result.model_dump_json())
    await bounded(sandbox.terminate())


async def test_secret_in_terminate_failure(adapter, records, spans):
    needs(adapter, "terminate_raises")
    register_secret(SECRET)
    sandbox = await bounded(adapter.start())
    adapter.script_kill_failures(3, secret=SECRET)
    with pytest.raises(SandboxTerminateError) as info:
        await bounded(sandbox.terminate())
    assert "[SECRET]" in str(info.value)
    assert_masked(SECRET, records, spans, str(info.value))
    await bounded(sandbox.terminate())
