"""The native coroutine bridge under asyncio."""

import asyncio
import gc
import sys
import types
import warnings

import pytest

import _velk_rt_testmod as m


async def py_value(v):
    await asyncio.sleep(0)
    return v


async def test_is_a_coroutine_for_asyncio():
    coro = m.add_later(1, 2)
    assert asyncio.iscoroutine(coro)
    assert coro.__qualname__ == "add_later"
    assert await coro == 3


def test_asyncio_run_and_lazy_start():
    log = []
    coro = m.cleanup_on_error(py_value(5), log)
    assert log == []  # nothing ran before the first send
    assert asyncio.run(coro) == 5
    assert log == ["finished"]


async def test_task_gather_shield_timeout_taskgroup():
    t = asyncio.create_task(m.add_later(2, 3))
    assert await t == 5
    assert await asyncio.gather(m.add_later(1, 1), m.await_native_chain(4), m.await_obj(py_value("x"))) == [2, 6, "x"]
    assert await asyncio.shield(m.add_later(4, 4)) == 8
    async with asyncio.timeout(5):
        assert await m.await_obj(py_value(1)) == 1
    async with asyncio.TaskGroup() as tg:
        a = tg.create_task(m.add_later(1, 2))
        b = tg.create_task(m.await_native_chain(3))
    assert (a.result(), b.result()) == (3, 3)
    assert await asyncio.wait_for(m.add_later(0, 1), timeout=5) == 1


async def test_wait_for_expiry_cancels_and_runs_cleanup():
    log = []
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(m.cleanup_on_error(asyncio.sleep(10), log), timeout=0.01)
    assert log == [("cleanup", "CancelledError")]


@pytest.mark.parametrize("depth", [0, 1, 3])
async def test_cancellation_reaches_innermost_await(depth):
    """Cancel at each await point of a chain: every frame's clean-up runs."""
    log = []
    started = asyncio.Event()

    async def innermost():
        started.set()
        await asyncio.sleep(10)

    aw = innermost()
    for _ in range(depth):
        aw = m.cleanup_on_error(aw, log)
    task = asyncio.create_task(m.cleanup_on_error(aw, log))
    await asyncio.wait_for(started.wait(), 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == [("cleanup", "CancelledError")] * (depth + 1)
    assert task.cancelled()


async def test_cancel_before_start_and_during_native_sleep():
    task = asyncio.create_task(m.add_later(1, 2))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    task = asyncio.create_task(m.await_obj(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_except_exception_lets_cancellation_through():
    err = await m.catch_exceptions(py_raise(ValueError("v")))
    assert isinstance(err, ValueError)
    task = asyncio.create_task(m.catch_exceptions(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def py_raise(exc):
    await asyncio.sleep(0)
    raise exc


async def test_exception_identity_and_chaining():
    original = KeyError("inner")
    with pytest.raises(KeyError) as info:
        await m.await_obj(py_raise(original))
    assert info.value is original

    with pytest.raises(m.WrappedError) as info:
        await m.raise_wrapped(py_raise(original))
    assert info.value.__cause__ is original
    assert info.value.__context__ is original
    assert info.value.__suppress_context__ is True
    # The traceback names the C++ source line that raised.
    import traceback

    text = "".join(traceback.format_exception(info.value))
    assert "_velk_rt_testmod.cpp" in text


def test_raise_in_context_and_from_none():
    with pytest.raises(ValueError) as info:
        m.raise_in_context()
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    with pytest.raises(ValueError) as info:
        m.raise_from_none()
    assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize(
    "kind, exc_type, text",
    [("invalid", ValueError, "bad argument"), ("runtime", RuntimeError, "boom"),
     ("stop", RuntimeError, "coroutine raised StopIteration")],
)
async def test_cpp_exceptions_are_translated(kind, exc_type, text):
    with pytest.raises(exc_type, match=text):
        await m.raise_cpp(kind)


@pytest.mark.parametrize("value", [None, 0, (1, 2), (), ValueError("as value"), [1]])
def test_return_values_via_stop_iteration(value):
    coro = m.return_value(value)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value is value or info.value.value == value
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_send_protocol_by_hand():
    fut_holder = []

    class Yielder:
        def __await__(self):
            got = yield "first"
            fut_holder.append(got)
            return "done"

    coro = m.await_obj(Yielder())
    with pytest.raises(TypeError):
        coro.send(1)  # non-None into a just-started coroutine
    coro.close()
    coro = m.await_obj(Yielder())
    assert coro.send(None) == "first"
    assert coro.cr_suspended
    with pytest.raises(StopIteration) as info:
        coro.send("sent")
    assert info.value.value == "done" and fut_holder == ["sent"]
    coro = m.await_obj(Yielder())
    assert next(coro.__await__()) == "first"
    coro.close()


def test_throw_one_and_three_argument_forms():
    class Yielder:
        def __await__(self):
            yield "y"

    coro = m.await_obj(Yielder())
    coro.send(None)
    exc = LookupError("thrown")
    with pytest.raises(LookupError) as info:
        coro.throw(exc)
    assert info.value is exc
    coro = m.await_obj(Yielder())
    coro.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(LookupError, match="three"):
            coro.throw(LookupError, LookupError("three"), None)
    # Thrown into a coroutine that never started: raised at its start.
    coro = m.add_later(1, 2)
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))


def test_close_delivers_generator_exit_and_closes_delegate():
    closed = []

    class Pause:
        def __await__(self):
            yield "paused"

    async def inner():
        try:
            await Pause()
        finally:
            closed.append("inner")

    log = []
    coro = m.cleanup_on_error(inner(), log)
    assert coro.send(None) == "paused"  # driven by hand to the first suspension
    coro.close()
    assert closed == ["inner"]
    assert log == [("cleanup", "GeneratorExit")]
    coro.close()  # closing twice is harmless
    m.add_later(1, 1).close()  # closing an unstarted one too


async def test_python_awaits_native_which_awaits_native():
    async def outer():
        return await m.await_obj(m.await_native_chain(5)) + await m.add_later(1, 1)

    assert await outer() == 12


async def test_async_with_protocol():
    events = []

    class CM:
        def __init__(self, suppress=False):
            self.suppress = suppress

        async def __aenter__(self):
            events.append("enter")
            return "value"

        async def __aexit__(self, et, ev, tb):
            events.append(("exit", et.__name__ if et else None))
            return self.suppress

    log = []
    assert await m.async_with_body(CM(), log) == "done"
    with pytest.raises(ValueError, match="in body"):
        await m.async_with_body(CM(), log, True)
    assert await m.async_with_body(CM(suppress=True), log, True) is None
    assert events == ["enter", ("exit", None), "enter", ("exit", "ValueError"), "enter", ("exit", "ValueError")]
    assert log == [("body", "value")] * 3


def test_sync_with_protocol():
    import contextlib

    entered = []

    @contextlib.contextmanager
    def cm():
        entered.append(1)
        yield "v"

    assert m.with_sync(cm(), False) == "v"
    with pytest.raises(ValueError, match="sync body"):
        m.with_sync(cm(), True)
    assert m.with_sync(contextlib.suppress(ValueError), True) is None


def test_unawaited_coroutine_warns_and_leaks_nothing():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        coro = m.add_later(1, 2)
        del coro
        gc.collect()


def _count_objects():
    gc.collect()
    return len(gc.get_objects()), sys.getallocatedblocks()


def test_reference_leaks_are_absent():
    async def workload():
        for _ in range(200):
            await m.add_later(1, 2)
            await m.await_native_chain(3)
            try:
                await m.raise_wrapped(py_raise(KeyError("x")))
            except m.WrappedError:
                pass
            t = asyncio.ensure_future(m.await_obj(asyncio.sleep(10)))
            await asyncio.sleep(0)
            t.cancel()
            try:
                await t
            except asyncio.CancelledError:
                pass
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(200):
                m.add_later(1, 2)  # dropped unawaited

    asyncio.run(workload())
    before_objs, before_blocks = _count_objects()
    for _ in range(3):
        asyncio.run(workload())
    after_objs, after_blocks = _count_objects()
    assert after_objs - before_objs < 100
    assert after_blocks - before_blocks < 2000


def test_types_coroutine_interplay():
    @types.coroutine
    def gen_based():
        yield
        return "gen"

    async def run():
        return await m.await_obj(gen_based())

    assert asyncio.run(run()) == "gen"


async def test_native_to_native_await_keeps_reference_counts():
    value = object()
    before = sys.getrefcount(value)
    for _ in range(50):
        assert await m.relay_native(value) is value
    gc.collect()
    assert sys.getrefcount(value) == before
