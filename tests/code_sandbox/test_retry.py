"""Retry loops of sandbox creation and teardown, with the module's sleep faked."""

import asyncio
import inspect
import logging

import pytest

from velk_tools.code_interpreter.code_sandbox import utils
from velk_tools.code_interpreter.errors import SandboxTerminateError, Stage
from support import ListHandler

ERROR_MESSAGE = "Failed to terminate Demo sandbox: {}"


class _AsyncioWithFakeSleep:
    """The asyncio module as the utilities see it, with sleep recorded."""

    def __init__(self, forever=False):
        self.sleeps = []
        self.forever = forever

    async def sleep(self, delay):
        self.sleeps.append(delay)
        if self.forever:
            await asyncio.Event().wait()
        await asyncio.sleep(0)

    def __getattr__(self, name):
        return getattr(asyncio, name)


@pytest.fixture
def fake_asyncio(monkeypatch):
    fake = _AsyncioWithFakeSleep()
    monkeypatch.setattr(utils, "asyncio", fake)
    return fake


@pytest.fixture
def log_records():
    handler = ListHandler()
    old_level = utils.logger.level
    utils.logger.addHandler(handler)
    utils.logger.setLevel(logging.DEBUG)
    yield handler.records
    utils.logger.removeHandler(handler)
    utils.logger.setLevel(old_level)


def scripted(*outcomes):
    """An operation that raises or returns the given outcomes, one per call."""
    calls = []

    async def operation():
        calls.append(len(calls) + 1)
        outcome = outcomes[len(calls) - 1]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    operation.calls = calls
    return operation


def messages(records):
    return [(r.name, r.levelno, r.getMessage()) for r in records]


def test_signatures():
    sig = lambda f: str(inspect.signature(f))  # noqa: E731
    assert sig(utils._run_attempts) == "(operation, *, attempts, backoff, should_retry)"
    assert sig(utils._retry_async) == "(operation, *, attempts, backoff, should_retry, total_timeout=None)"
    assert sig(utils.kill_with_retry) == (
        "(kill: 'Callable[[], Awaitable[object]]', *, attempts: int = 3, backoff: float = 0.5, "
        "total_timeout: float = 10) -> None"
    )
    assert sig(utils.terminate_with_retry) == (
        "(kill: 'Callable[[], Awaitable[object]]', *, timeout: float, error_message: str) -> None"
    )
    assert sig(utils.create_with_retry) == (
        "(create: 'Callable[[], Awaitable[Any]]', *, is_transient: 'Callable[[BaseException], bool]', "
        "attempts: int = 3, backoff: float = 2.0, total_timeout: float | None = None) -> 'Any'"
    )
    for name in ["_run_attempts", "_retry_async", "kill_with_retry", "terminate_with_retry", "create_with_retry"]:
        assert inspect.iscoroutinefunction(getattr(utils, name))


async def test_single_attempt_raises_unchanged_without_consulting_predicate(fake_asyncio, log_records):
    failure = TimeoutError("slow")
    consulted = []
    op = scripted(failure)
    with pytest.raises(TimeoutError) as info:
        await utils.create_with_retry(op, is_transient=consulted.append, attempts=1)
    assert info.value is failure
    assert op.calls == [1] and consulted == [] and fake_asyncio.sleeps == [] and log_records == []


async def test_transient_cause_two_levels_down_is_retried(fake_asyncio, log_records):
    def wrapped():
        try:
            try:
                raise ConnectionResetError("reset")
            except ConnectionResetError as inner:
                raise OSError("mid") from inner
        except OSError as mid:
            try:
                raise RuntimeError("create failed") from mid
            except RuntimeError as outer:
                return outer

    op = scripted(wrapped(), "sandbox")
    seen = []

    def is_transient(exc):
        seen.append(type(exc).__name__)
        return isinstance(exc, ConnectionError)

    assert await utils.create_with_retry(op, is_transient=is_transient) == "sandbox"
    assert seen == ["RuntimeError", "OSError", "ConnectionResetError"]
    assert fake_asyncio.sleeps == [2.0]
    assert messages(log_records) == [
        (utils.__name__, logging.INFO, "Sandbox operation retry 1/3 after: create failed")
    ]


async def test_implicit_context_is_not_followed(fake_asyncio, log_records):
    def with_context_only():
        try:
            try:
                raise TimeoutError("slow")
            except TimeoutError:
                raise RuntimeError("bad credentials")
        except RuntimeError as exc:
            return exc

    failure = with_context_only()
    op = scripted(failure, "never")
    with pytest.raises(RuntimeError) as info:
        await utils.create_with_retry(op, is_transient=lambda e: isinstance(e, TimeoutError))
    assert info.value is failure and op.calls == [1]
    assert fake_asyncio.sleeps == [] and log_records == []


async def test_every_attempt_failing_raises_the_last(fake_asyncio, log_records):
    failures = [TimeoutError("one"), TimeoutError("two"), TimeoutError("three")]
    with pytest.raises(TimeoutError) as info:
        await utils.create_with_retry(scripted(*failures), is_transient=lambda e: True, backoff=0)
    assert info.value is failures[2]
    assert fake_asyncio.sleeps == [0, 0]
    assert [m for _, _, m in messages(log_records)] == [
        "Sandbox operation retry 1/3 after: one",
        "Sandbox operation retry 2/3 after: two",
    ]


async def test_kill_failing_three_times_becomes_terminate_error(fake_asyncio, log_records):
    failures = [RuntimeError("k1"), RuntimeError("k2"), RuntimeError("k3 token=abc")]
    kill = scripted(*failures)
    with pytest.raises(SandboxTerminateError) as info:
        await utils.terminate_with_retry(kill, timeout=10, error_message=ERROR_MESSAGE)
    error = info.value
    assert kill.calls == [1, 2, 3]
    assert fake_asyncio.sleeps == [0.5, 0.5]
    assert len(log_records) == 2 and all(r.levelno == logging.INFO for r in log_records)
    assert error.stage == Stage.TERMINATE == "terminate"
    assert error.__cause__ is failures[2]
    assert str(error).startswith("Failed to terminate Demo sandbox: k3")


async def test_kill_succeeding_on_second_attempt(fake_asyncio, log_records):
    kill = scripted(RuntimeError("flaky"), "ignored result")
    assert await utils.kill_with_retry(kill) is None
    assert kill.calls == [1, 2] and fake_asyncio.sleeps == [0.5]
    assert [m for _, _, m in messages(log_records)] == ["Sandbox operation retry 1/3 after: flaky"]


@pytest.mark.parametrize(
    ("call", "sleep"),
    [
        (lambda kill: utils.terminate_with_retry(kill, timeout=1, error_message=ERROR_MESSAGE), 1 / 6),
        (lambda kill: utils.kill_with_retry(kill, total_timeout=2), 1 / 3),
        (lambda kill: utils.kill_with_retry(kill, total_timeout=3), 0.5),  # tie: backoff wins
        (lambda kill: utils.kill_with_retry(kill, backoff=0.1), 0.1),
    ],
)
async def test_kill_backoff_is_lowered_to_fit_the_budget(fake_asyncio, call, sleep):
    kill = scripted(RuntimeError("once"), None)
    await call(kill)
    assert fake_asyncio.sleeps == [sleep]


async def test_kill_that_never_returns_is_cancelled_at_the_budget():
    cancelled = []

    async def hanging_kill():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    with pytest.raises(SandboxTerminateError) as info:
        await utils.terminate_with_retry(hanging_kill, timeout=0.05, error_message=ERROR_MESSAGE)
    assert cancelled == [True]
    assert isinstance(info.value.__cause__, TimeoutError)
    assert str(info.value) == ERROR_MESSAGE.format(str(info.value.__cause__))


@pytest.mark.parametrize("during", ["attempt", "sleep"])
async def test_create_cap_expires_during_attempt_or_sleep(monkeypatch, during):
    fake = _AsyncioWithFakeSleep(forever=during == "sleep")
    monkeypatch.setattr(utils, "asyncio", fake)

    async def create():
        if during == "attempt":
            await asyncio.Event().wait()
        raise TimeoutError("cold image")

    with pytest.raises(TimeoutError) as info:
        await utils.create_with_retry(create, is_transient=lambda e: True, total_timeout=0.05)
    assert str(info.value) != "cold image"


async def test_create_without_cap_waits_without_limit(monkeypatch):
    seen = []

    async def wait_for(aw, timeout):
        seen.append(timeout)
        return await aw

    fake = _AsyncioWithFakeSleep()
    fake.wait_for = wait_for
    monkeypatch.setattr(utils, "asyncio", fake)
    assert await utils.create_with_retry(scripted("ok"), is_transient=bool) == "ok"
    assert seen == [None]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda op: utils.kill_with_retry(op, total_timeout=0), "`total_timeout` must be positive"),
        (lambda op: utils.kill_with_retry(op, attempts=0), "`attempts` must be at least 1"),
        (lambda op: utils.kill_with_retry(op, attempts=0, backoff=-1), "`attempts` must be at least 1"),
        (lambda op: utils.kill_with_retry(op, backoff=-1), "`backoff` must be non-negative"),
        (lambda op: utils.create_with_retry(op, is_transient=bool, total_timeout=-1), "`total_timeout` must be positive"),
        (lambda op: utils.create_with_retry(op, is_transient=bool, attempts=0), "`attempts` must be at least 1"),
        (lambda op: utils.terminate_with_retry(op, timeout=0, error_message="{}"), "`timeout` must be positive"),
        (lambda op: utils.terminate_with_retry(op, timeout=-2, error_message="{}"), "`timeout` must be positive"),
    ],
)
async def test_invalid_arguments_raise_when_run(call, message):
    op = scripted("never")
    coro = call(op)  # validation happens when the coroutine runs
    with pytest.raises(ValueError) as info:
        await coro
    assert str(info.value) == message
    assert op.calls == []


async def test_run_attempts_with_no_attempts_returns_none():
    op = scripted("never")
    assert await utils._run_attempts(op, attempts=0, backoff=0, should_retry=bool) is None
    assert op.calls == []


async def test_cancellation_from_an_attempt_is_not_retried(fake_asyncio, log_records):
    op = scripted(asyncio.CancelledError(), "never")
    with pytest.raises(asyncio.CancelledError):
        await utils.terminate_with_retry(op, timeout=10, error_message=ERROR_MESSAGE)
    assert op.calls == [1] and fake_asyncio.sleeps == [] and log_records == []


async def test_caller_cancellation_propagates_unwrapped(log_records):
    started = asyncio.Event()

    async def kill():
        started.set()
        await asyncio.Event().wait()

    task = asyncio.create_task(utils.terminate_with_retry(kill, timeout=10, error_message=ERROR_MESSAGE))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log_records == []


async def test_failing_predicate_propagates_with_the_failure_as_context(fake_asyncio):
    failure = TimeoutError("slow")

    def predicate(exc):
        raise KeyError("predicate broke")

    with pytest.raises(KeyError) as info:
        await utils.create_with_retry(scripted(failure), is_transient=predicate)
    assert info.value.__context__ is failure


# --- provider text beneath a raised error -------------------------------------------

CHAIN_SECRET = "zq-Retry\\Secret'9c1d\tQx7"  # escapes in repr and JSON
CHAIN_SHAPE = "sk-proj-R3tryAbCdEfGhIjKlMnOpQrStUv"  # an unregistered credential shape


def _chain_text(error):
    import traceback

    return "".join(traceback.format_exception(error))


def _assert_chain_masked(error):
    text = _chain_text(error)
    assert CHAIN_SECRET not in text and "9c1d" not in text and "R3try" not in text, text
    assert "[SECRET]" in text


async def test_terminate_error_chain_renders_masked(fake_asyncio, log_records):
    from velk_tools.code_interpreter.redaction import register_secret

    register_secret(CHAIN_SECRET)
    failures = [ConnectionError(f"kill {i} refused", (CHAIN_SECRET, CHAIN_SHAPE)) for i in range(3)]
    with pytest.raises(SandboxTerminateError) as info:
        await utils.terminate_with_retry(scripted(*failures), timeout=10, error_message=ERROR_MESSAGE)
    cause = info.value.__cause__
    assert cause is failures[2] and type(cause) is ConnectionError
    _assert_chain_masked(info.value)
    assert cause.args[0] == "kill 2 refused"  # only the secrets changed


async def test_create_error_chain_renders_masked(fake_asyncio, log_records):
    from velk_tools.code_interpreter.errors import SandboxStartError
    from velk_tools.code_interpreter.redaction import register_secret

    register_secret(CHAIN_SECRET)
    provider = OSError(13, f"denied for {CHAIN_SECRET!r}", CHAIN_SECRET, None, f"key={CHAIN_SHAPE}")
    provider.add_note(f"retry with {CHAIN_SHAPE}")
    try:
        raise SandboxStartError("start failed", stage=Stage.CREATE) from provider
    except SandboxStartError as exc:
        start_error = exc
    # Not retried: given up on at once, chained to the provider's own exception.
    with pytest.raises(SandboxStartError) as info:
        await utils.create_with_retry(scripted(start_error), is_transient=lambda e: False, backoff=0)
    assert info.value is start_error
    assert info.value.__cause__ is provider and type(provider) is PermissionError
    _assert_chain_masked(info.value)


async def test_create_reraises_a_bare_provider_exception_untouched(fake_asyncio):
    from velk_tools.code_interpreter.redaction import register_secret

    register_secret(CHAIN_SECRET)
    failure = ValueError(CHAIN_SECRET)  # no family error above it: the back end wraps and masks it
    with pytest.raises(ValueError) as info:
        await utils.create_with_retry(scripted(failure), is_transient=lambda e: False)
    assert info.value is failure and failure.args == (CHAIN_SECRET,)
