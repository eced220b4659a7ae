"""BaseSandbox: abstract contract, transient classification and the shielded rollback."""

import asyncio
import gc
import inspect
import weakref

import pytest

from velk_tools.code_interpreter.code_sandbox import base_sandbox
from velk_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
from support import capture_records


class Complete(BaseSandbox):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    async def terminate(self, *, timeout=10):
        return await super().terminate(timeout=timeout)

    async def download_file(self, file_path, *, timeout=30):
        return await super().download_file(file_path, timeout=timeout)


@pytest.fixture
def all_records():
    """Every log record of the process (root logger at DEBUG)."""
    yield from capture_records("")  # "" is the root logger


@pytest.fixture
async def loop_errors():
    """Calls of the running loop's exception handler ("never retrieved" and friends)."""
    loop = asyncio.get_running_loop()
    seen = []
    loop.set_exception_handler(lambda _loop, context: seen.append(context))
    yield seen
    loop.set_exception_handler(None)


def test_module_and_class_shape():
    assert BaseSandbox.__module__ == "velk_tools.code_interpreter.code_sandbox.base_sandbox"
    assert BaseSandbox.__abstractmethods__ == {"terminate", "download_file"}
    assert isinstance(BaseSandbox.__dict__["_shielded_rollback"], staticmethod)
    assert inspect.iscoroutinefunction(BaseSandbox._shielded_rollback)


def test_abstract_classes_cannot_be_instantiated():
    class OnlyTerminate(BaseSandbox):
        async def terminate(self, *, timeout=10):
            return None

    class OnlyDownload(BaseSandbox):
        async def download_file(self, file_path, *, timeout=30):
            return None

    for cls in (BaseSandbox, OnlyTerminate, OnlyDownload):
        with pytest.raises(TypeError, match="abstract"):
            cls()


def test_constructor_drops_keyword_arguments():
    sandbox = Complete(api_key="x", region="eu", anything=object())
    assert vars(sandbox) == {}


def test_constructor_continues_the_mro():
    calls = []

    class Mixin:
        def __init__(self):
            calls.append("mixin")

    class Both(Complete, Mixin):
        pass

    Both(extra=1)
    assert calls == ["mixin"]


@pytest.mark.parametrize(
    "exc, expected",
    [
        (TimeoutError(), True),
        (asyncio.TimeoutError(), True),
        (ConnectionError(), True),
        (ConnectionResetError(), True),
        (ConnectionRefusedError(), True),
        (BrokenPipeError(), True),
        (OSError(), False),
        (RuntimeError(), False),
        (asyncio.CancelledError(), False),
    ],
)
def test_is_transient_create_error(exc, expected):
    assert BaseSandbox._is_transient_create_error(exc) is expected
    assert Complete._is_transient_create_error(exc) is expected


def test_transient_test_propagates_a_failing_instance_check():
    class Odd(Exception):
        @property
        def __class__(self):
            raise LookupError("no class")

    with pytest.raises(LookupError, match="no class"):
        BaseSandbox._is_transient_create_error(Odd())


def test_transient_test_ignores_the_cause_chain():
    wrapped = RuntimeError("wrapped")
    wrapped.__cause__ = TimeoutError()
    assert BaseSandbox._is_transient_create_error(wrapped) is False


def test_timeout_defaults_are_keyword_only():
    terminate = inspect.signature(BaseSandbox.terminate).parameters["timeout"]
    download = inspect.signature(BaseSandbox.download_file).parameters["timeout"]
    rollback = inspect.signature(BaseSandbox._shielded_rollback).parameters["timeout"]
    assert (terminate.default, download.default, rollback.default) == (10, 30, 10)
    assert {terminate.kind, download.kind, rollback.kind} == {inspect.Parameter.KEYWORD_ONLY}


async def test_base_operations_raise_not_implemented():
    sandbox = Complete()
    for call in (sandbox.terminate(), sandbox.download_file("/files/a.txt")):
        with pytest.raises(NotImplementedError) as info:
            await call
        assert info.value.args == ()


async def test_positional_timeout_is_rejected():
    sandbox = Complete()
    with pytest.raises(TypeError):
        BaseSandbox.terminate(sandbox, 5)
    with pytest.raises(TypeError):
        BaseSandbox.download_file(sandbox, "/a", 5)


# --- _shielded_rollback ---------------------------------------------------------------


async def test_rollback_success_returns_none():
    done = []

    async def teardown():
        await asyncio.sleep(0)
        done.append(True)
        return "ignored"

    assert await BaseSandbox._shielded_rollback(teardown()) is None
    assert done == [True]


async def test_rollback_failure_is_suppressed_and_not_logged(all_records, loop_errors):
    async def teardown():
        raise RuntimeError("kill failed")

    before = len(all_records)
    assert await BaseSandbox._shielded_rollback(teardown(), timeout=1) is None
    gc.collect()
    await asyncio.sleep(0)
    assert all_records[before:] == []
    assert loop_errors == []


async def test_rollback_returns_after_timeout_and_teardown_finishes():
    release = asyncio.Event()
    finished = asyncio.Event()

    async def teardown():
        await release.wait()
        finished.set()

    assert await BaseSandbox._shielded_rollback(teardown(), timeout=0.01) is None
    assert not finished.is_set()
    release.set()
    await asyncio.wait_for(finished.wait(), 5)


async def test_cancelled_caller_returns_normally_and_teardown_finishes():
    entered = asyncio.Event()
    release = asyncio.Event()
    finished = asyncio.Event()
    outcome = []

    async def teardown():
        entered.set()
        await release.wait()
        finished.set()

    async def caller():
        outcome.append(await BaseSandbox._shielded_rollback(teardown(), timeout=None))
        outcome.append("returned")

    task = asyncio.create_task(caller())
    await entered.wait()
    task.cancel()
    await asyncio.wait_for(task, 5)
    assert outcome == [None, "returned"]
    assert not task.cancelled()
    release.set()
    await asyncio.wait_for(finished.wait(), 5)


async def test_base_exception_from_teardown_propagates():
    class Fatal(BaseException):
        pass

    async def teardown():
        raise Fatal()

    with pytest.raises(Fatal):
        await BaseSandbox._shielded_rollback(teardown(), timeout=1)


async def test_late_teardown_failure_is_retrieved_and_kept_alive(all_records, loop_errors):
    """A teardown that fails after the bounded wait: kept referenced, outcome retrieved."""
    loop = asyncio.get_running_loop()
    holder = {}

    async def teardown():
        # The future is reachable only from this frame (and a weak reference), so
        # without a strong reference to the task the whole cycle is garbage.
        fut = loop.create_future()
        holder["fut"] = weakref.ref(fut)
        await fut
        raise RuntimeError("late failure token=abcdefgh12345678")

    assert await BaseSandbox._shielded_rollback(teardown(), timeout=0.01) is None
    assert len(base_sandbox._ROLLBACK_TASKS) == 1

    gc.collect()
    fut = holder["fut"]()
    assert fut is not None, "the teardown task was garbage-collected while pending"
    fut.set_result(None)
    del fut
    for _ in range(5):
        await asyncio.sleep(0)
    assert base_sandbox._ROLLBACK_TASKS == set()

    gc.collect()
    await asyncio.sleep(0)
    assert loop_errors == []
    assert not [r for r in all_records if "never retrieved" in r.getMessage()]


async def test_late_teardown_failure_after_cancelled_caller_is_retrieved(loop_errors):
    entered = asyncio.Event()
    release = asyncio.Event()

    async def teardown():
        entered.set()
        await release.wait()
        raise ConnectionError("late")

    task = asyncio.create_task(BaseSandbox._shielded_rollback(teardown(), timeout=None))
    await entered.wait()
    task.cancel()
    assert await task is None
    release.set()
    for _ in range(5):
        await asyncio.sleep(0)
    assert base_sandbox._ROLLBACK_TASKS == set()
    gc.collect()
    await asyncio.sleep(0)
    assert loop_errors == []
