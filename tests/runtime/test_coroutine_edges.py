"""Native coroutines next to an equivalent `async def`, on the protocol's edges."""

import asyncio
import contextvars
import sys

import pytest

import _velk_rt_testmod as m


async def py_await_obj(aw):
    return await aw


async def py_return_on_close(aw):
    try:
        await aw
    except GeneratorExit:
        return "closed"


class Pending:
    """An awaitable that stays suspended; records what reaches it."""

    def __init__(self, log=None, with_close=True):
        self.log = [] if log is None else log
        if not with_close:
            self.close = None

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return None

    def throw(self, exc):
        self.log.append(("throw", type(exc).__name__))
        raise exc

    def close(self):
        self.log.append("close")


AWAIT = pytest.mark.parametrize("await_obj", [py_await_obj, m.await_obj], ids=["python", "native"])


def test_closing_a_native_chain_runs_each_frames_handler():
    log = []
    pending = Pending(log)
    coro = m.nested_cleanup(pending, log)
    coro.send(None)
    assert coro.close() is None
    # The inner C++ frame sees GeneratorExit before its caller is resumed.
    assert log == ["close", ("cleanup", "GeneratorExit")]
    assert coro.cr_suspended is False


@pytest.mark.parametrize("fn", [py_return_on_close, m.return_on_close], ids=["python", "native"])
def test_close_returns_the_value_of_a_frame_that_catches_generator_exit(fn):
    coro = fn(Pending())
    coro.send(None)
    assert coro.close() == "closed"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


@AWAIT
def test_throw_generator_exit_closes_the_delegate(await_obj):
    log = []
    coro = await_obj(Pending(log))
    coro.send(None)
    with pytest.raises(GeneratorExit):
        coro.throw(GeneratorExit)
    assert log == ["close"]


@AWAIT
def test_throw_and_send_after_finishing_are_refused(await_obj):
    coro = await_obj(Pending())
    coro.send(None)
    coro.close()
    for step in (lambda: coro.send(None), lambda: coro.throw(KeyError("k"))):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            step()


@AWAIT
async def test_awaiting_a_suspended_coroutine_from_a_second_task_fails(await_obj):
    inner = await_obj(asyncio.sleep(0.01, "v"))
    first = asyncio.ensure_future(py_await_obj(inner))
    await asyncio.sleep(0)
    second_py = asyncio.ensure_future(py_await_obj(inner))
    tasks = [first, second_py]
    if await_obj is m.await_obj:  # a Python coroutine's await state is not public API
        tasks.append(asyncio.ensure_future(m.await_obj(inner)))
    results = await asyncio.gather(*tasks, return_exceptions=True)
    assert results[0] == "v"
    for r in results[1:]:
        assert isinstance(r, RuntimeError) and str(r) == "coroutine is being awaited already"


@AWAIT
def test_throw_into_a_delegate_without_throw_raises_at_the_await(await_obj):
    class NoThrow:
        def __await__(self):
            return iter([None])

    coro = m.catch_exceptions(await_obj(NoThrow()))
    coro.send(None)
    err = KeyError("k")
    with pytest.raises(StopIteration) as stop:
        coro.throw(err)
    assert stop.value.value is err


@AWAIT
@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_pass_through(await_obj, exc_type):
    async def boom():
        raise exc_type

    coro = m.catch_exceptions(await_obj(boom()))
    with pytest.raises(exc_type):
        coro.send(None)


@AWAIT
async def test_context_var_of_the_caller_is_visible_in_awaited_python_code(await_obj):
    var = contextvars.ContextVar("var")

    async def read():
        await asyncio.sleep(0)
        return var.get("unset")

    var.set("caller")
    assert await asyncio.create_task(await_obj(read())) == "caller"


@AWAIT
async def test_taskgroup_cancels_siblings_when_one_child_fails(await_obj):
    log = []

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            log.append("cancelled")
            raise

    async def bad():
        await asyncio.sleep(0)
        raise ValueError("bad")

    with pytest.raises(ExceptionGroup) as eg:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(await_obj(slow()))
            tg.create_task(await_obj(bad()))
    assert [type(e) for e in eg.value.exceptions] == [ValueError]
    assert log == ["cancelled"]
    got = await asyncio.gather(await_obj(bad()), await_obj(asyncio.sleep(0, 3)), return_exceptions=True)
    assert isinstance(got[0], ValueError) and got[1] == 3


def test_close_paths_keep_reference_counts():
    obj = object()
    before = sys.getrefcount(obj)
    for _ in range(200):
        log = []
        coro = m.nested_cleanup(Pending(log), [obj])
        coro.send(None)
        coro.close()
        coro = m.return_on_close(Pending())
        coro.send(None)
        assert coro.close() == "closed"
    assert sys.getrefcount(obj) == before


@AWAIT
def test_state_inspection_and_refused_first_send_match_python(await_obj):
    import inspect

    coro = await_obj(Pending())
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    with pytest.raises(TypeError, match="non-None value"):
        coro.send(1)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED  # still startable
    coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    coro.close()
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.cr_frame is None


async def test_task_stack_of_a_suspended_native_coroutine_prints():
    import io

    task = asyncio.create_task(m.await_obj(asyncio.sleep(10)))
    await asyncio.sleep(0)
    out = io.StringIO()
    task.print_stack(file=out)
    assert len(task.get_stack()) == 1
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_cr_await_shows_the_object_a_cpp_child_frame_awaits():
    pending = Pending()
    coro = m.nested_cleanup(pending, [])
    assert coro.cr_await is None
    coro.send(None)
    assert coro.cr_await is pending
    coro.close()
    assert coro.cr_await is None
