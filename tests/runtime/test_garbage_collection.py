"""Reference shapes that `async def` code frees: the native twin frees them too."""

import asyncio
import gc
import types
import warnings
import weakref

import pytest

import _velk_rt_testmod as m

N = 300


class Payload:
    def __init__(self):
        self.data = bytes(1024)


class Owner:
    pass


class PyWorker:
    async def work(self, payload=None):
        await asyncio.sleep(0)


async def py_hold(payload):
    await asyncio.sleep(0)


async def py_wait_forgotten(payload, log):
    try:
        await asyncio.get_running_loop().create_future()
    except BaseException as e:
        log.append(type(e).__name__)
        raise


async def py_wait_forgotten_local(payload, log):
    fut = asyncio.get_running_loop().create_future()
    try:
        await fut
    except BaseException as e:
        log.append(type(e).__name__)
        raise


def py_make_tool(owner):
    async def tool():
        return owner

    return tool


NATIVE = types.SimpleNamespace(
    Worker=m.Worker, hold=m.hold, wait_forgotten=m.wait_forgotten,
    wait_forgotten_local=m.wait_forgotten_local, make_tool=m.make_tool,
)
PYTHON = types.SimpleNamespace(
    Worker=PyWorker, hold=py_hold, wait_forgotten=py_wait_forgotten,
    wait_forgotten_local=py_wait_forgotten_local, make_tool=py_make_tool,
)


# Each shape builds N cases and returns weak references to what must be freed,
# the clean-up log, and what the caller keeps alive meanwhile.
async def finished_task_on_its_object(ns):
    refs = []
    for _ in range(N):
        obj = ns.Worker()
        obj.payload = Payload()
        obj._task = asyncio.create_task(obj.work(obj.payload))
        await obj._task
        refs.append(weakref.ref(obj.payload))
    return refs, None, None


async def finished_tasks_in_a_list(ns):
    refs, tasks = [], []
    for _ in range(N):
        p = Payload()
        refs.append(weakref.ref(p))
        tasks.append(asyncio.create_task(ns.hold(p)))
    await asyncio.gather(*tasks)
    return refs, None, tasks


async def unstarted_coroutine_on_its_object(ns):
    refs = []
    for _ in range(N):
        obj = ns.Worker()
        obj.payload = Payload()
        obj._coro = obj.work(obj.payload)
        refs.append(weakref.ref(obj.payload))
    return refs, None, None


async def _abandoned(fn):
    refs, log = [], []
    for _ in range(N):
        p = Payload()
        refs.append(weakref.ref(p))
        asyncio.create_task(fn(p, log))
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return refs, log, None


async def abandoned_task_on_a_forgotten_future(ns):
    return await _abandoned(ns.wait_forgotten)


async def abandoned_task_on_a_future_in_a_local(ns):
    return await _abandoned(ns.wait_forgotten_local)


async def closure_over_its_owner(ns):
    refs = []
    for _ in range(N):
        o = Owner()
        o.payload = Payload()
        o.tool = ns.make_tool(o)
        refs.append(weakref.ref(o.payload))
    return refs, None, None


SHAPES = [
    finished_task_on_its_object,
    finished_tasks_in_a_list,
    unstarted_coroutine_on_its_object,
    abandoned_task_on_a_forgotten_future,
    abandoned_task_on_a_future_in_a_local,
    closure_over_its_owner,
]


@pytest.mark.parametrize("ns", [NATIVE, PYTHON], ids=["native", "python"])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: s.__name__)
def test_no_survivors_after_collection(shape, ns):
    reports = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx["message"]))
        refs, log, keep = await shape(ns)
        gc.collect()
        gc.collect()
        survivors = sum(r() is not None for r in refs)
        del keep
        return survivors, log

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited"
        survivors, log = asyncio.run(main())
    assert survivors == 0
    if log is not None:
        # Abandoned frames are closed (their clean-up runs) and asyncio
        # reports each pending task it destroys.
        assert log == ["GeneratorExit"] * N
        assert reports.count("Task was destroyed but it is pending!") == N
