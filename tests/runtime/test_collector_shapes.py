"""Shapes built by the modules that the garbage collector must free.

Each shape builds its objects, drops them, runs `gc.collect()` and counts
what a weak reference still reaches; the Python twin of a shape shows what
Python itself frees. Each runs in a fresh interpreter (a second import of a
module must not disturb the other tests).
"""

import subprocess
import sys
import textwrap

import pytest

N = 100

PRELUDE = textwrap.dedent(
    f"""
    import asyncio, gc, sys, weakref
    N = {N}

    class Payload:
        pass

    def report(refs):
        gc.collect()
        gc.collect()
        print(sum(r() is not None for r in refs))
    """
)

# holder -> suspended retry loop -> bound method of the holder -> holder
RETRY_LOOP = """
from velk_tools.code_interpreter.code_sandbox import utils

class Holder:
    async def op(self):
        await asyncio.get_running_loop().create_future()

def start(h):
    if SHAPE == "run_attempts":
        return utils._run_attempts(h.op, attempts=1, backoff=0, should_retry=lambda e: False)
    return utils.create_with_retry(h.op, is_transient=lambda e: False, attempts=1, backoff=0)

async def main():
    refs = []
    for _ in range(N):
        h = Holder()
        h.payload = Payload()
        h.coro = start(h)
        h.coro.send(None)
        refs.append(weakref.ref(h.payload))
    return refs

refs = asyncio.run(main())
report(refs)
"""

# A creation whose caller went away while the provider's create is pending.
ABANDONED_CREATION = """
from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb

async def py_created(pending):
    task = asyncio.ensure_future(pending)
    try:
        return await asyncio.shield(task)
    except BaseException:
        if not task.done():
            osb._BACKGROUND_CREATIONS.add(task)
        raise

async def provider_create(payload):
    await asyncio.get_running_loop().create_future()

created = osb._await_creation if SHAPE == "native" else py_created

async def main():
    refs = []
    for _ in range(N):
        payload = Payload()
        refs.append(weakref.ref(payload))
        asyncio.ensure_future(created(provider_create(payload)))
    del payload
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return refs

# Collected while the loop still runs the creations (asyncio.run would
# cancel them at its end instead).
loop = asyncio.new_event_loop()
loop.set_exception_handler(lambda loop, ctx: None)
refs = loop.run_until_complete(main())
report(refs)
"""

# A module imported a second time: its first copy (functions, globals) is
# freed once nothing uses it.
SECOND_IMPORT = """
import importlib, os, tempfile
if SHAPE == "python":
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "velk_twin_mod.py"), "w") as f:
        f.write("def fn():\\n    return TARGET\\nasync def afn():\\n    return TARGET\\n")
    sys.path.insert(0, d)
    name = "velk_twin_mod"
else:
    name = "velk_tools.code_interpreter.redaction"

first = importlib.import_module(name)
first.canary = Payload()
ref = weakref.ref(first.canary)
del sys.modules[name], first
second = importlib.import_module(name)
report([ref])
"""

SHAPES = [
    ("run_attempts", RETRY_LOOP),
    ("create_with_retry", RETRY_LOOP),
    ("native", ABANDONED_CREATION),
    ("python", ABANDONED_CREATION),
    ("native", SECOND_IMPORT),
    ("python", SECOND_IMPORT),
]
IDS = [
    "run_attempts_operation_cycle",
    "create_with_retry_operation_cycle",
    "abandoned_creation",
    "abandoned_creation_python_twin",
    "second_import_first_copy",
    "second_import_first_copy_python_twin",
]


@pytest.mark.parametrize("shape, body", SHAPES, ids=IDS)
def test_dropped_shapes_are_freed(shape, body):
    prog = f"SHAPE = {shape!r}\n" + PRELUDE + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", prog], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split()[-1] == "0", out.stdout + out.stderr[-2000:]
