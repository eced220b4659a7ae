"""A creation attempt stopped by KeyboardInterrupt, SystemExit or close(), and a
creation its caller gave up on.

Each case runs in a subprocess: the fault the first guard against ended the
process ("Critical nanobind error", exit 134) instead of raising, and what a
creation leaves undone may be reported only at interpreter exit.
"""

import subprocess
import sys
import textwrap

import pytest

BACKENDS = {
    "opensandbox": ("velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox", "OpenSandbox"),
    "lite": ("velk_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox", "OpenSandboxLite"),
}

PRELUDE = textwrap.dedent(
    """
    import asyncio, importlib
    mod = importlib.import_module(MODULE)
    Base = getattr(mod, CLASS)
    ARGS = dict(snapshot_id=None, image="img", language="python", entrypoint=None,
                domain="localhost:1", protocol="http", api_key=None, use_server_proxy=False,
                ready_timeout=1.0, additional_packages=None, session_timeout=60)
    """
)

RAISING_HOOK = textwrap.dedent(
    """
    class Sub(Base):
        @staticmethod
        def _startup_kwargs(entrypoint, kwargs):
            raise STOP

    try:
        asyncio.run(Sub._create_once(**ARGS))
    except BaseException as e:
        print(type(e).__name__, e is STOP)
    """
)

# The provider's create never answers; the creation coroutine is closed
# while it waits.
CLOSE_PENDING = textwrap.dedent(
    """
    import opensandbox
    osb = importlib.import_module("velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox")

    class HangingSandbox:
        @classmethod
        async def create(cls, *args, **kwargs):
            await asyncio.get_running_loop().create_future()

    osb.Sandbox = HangingSandbox

    async def main():
        coro = Base._create_once(**ARGS)
        coro.send(None)
        coro.close()
        print("closed", coro.cr_frame is None)

    asyncio.run(main())
    """
)


def run(prog):
    return subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("stop", ["KeyboardInterrupt()", "SystemExit(3)"])
def test_a_base_exception_from_a_creation_hook_propagates(backend, stop):
    module, cls = BACKENDS[backend]
    out = run(f"MODULE, CLASS = {module!r}, {cls!r}\nSTOP = {stop}\n" + PRELUDE + RAISING_HOOK)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == [stop.split("(")[0], "True"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_closing_a_creation_while_the_provider_create_is_pending(backend):
    module, cls = BACKENDS[backend]
    out = run(f"MODULE, CLASS = {module!r}, {cls!r}\n" + PRELUDE + CLOSE_PENDING)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["closed", "True"]
    assert "Critical" not in out.stderr


# A creation its caller gives up on, in a program of its own (what is still due
# at its end is reported at interpreter exit), against the test's server.
GIVE_UP = textwrap.dedent(
    """
    import asyncio, logging, sys
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(levelname)s %(name)s: %(message)s")
    from velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
    from velk_tools.code_interpreter.redaction import register_secret
    register_secret(SECRET)

    async def main():
        create = OpenSandbox.create(domain=DOMAIN, use_server_proxy=False, create_retries=1)
        if WHEN == "before":
            try:
                async with asyncio.timeout(0):
                    await create
            except TimeoutError:
                pass
        else:
            task = asyncio.ensure_future(create)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)  # the request is in
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
            print("gave up", flush=True)
            if WHEN == "failed":  # until the creation, left to itself, has failed
                async with asyncio.timeout(60):
                    while len(asyncio.all_tasks()) > 1:
                        await asyncio.sleep(0.01)
        print("done", flush=True)

    if HOW == "run":
        asyncio.run(main())
    else:
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()  # without cancelling what still runs on it
    """
)

REASONS = {"run": "was cancelled as its event loop shut down",
           "close": "did not finish, as its event loop was closed first"}


def _lines(stream, into):
    for line in stream:
        into.put(line.rstrip("\n"))
    into.put(None)


@pytest.mark.parametrize("when", ["before", "in_flight", "failed"])
@pytest.mark.parametrize("how", ["run", "close"])
def test_a_creation_its_caller_gave_up_warns_exactly_when_a_sandbox_is_left(osb_server, how, when):
    import queue
    import threading
    import time
    import uuid

    from opensandbox_server.server import OK, Fail, Gate

    secret = f"osb-{uuid.uuid4().hex}"
    gate = Gate(then=Fail(status=500, message=f"quota exceeded for key {secret}") if when == "failed" else OK)
    osb_server.script_create(gate)
    prog = f"SECRET, DOMAIN, HOW, WHEN = {secret!r}, {osb_server.domain!r}, {how!r}, {when!r}\n" + GIVE_UP
    proc = subprocess.Popen([sys.executable, "-c", prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = queue.Queue(), queue.Queue()
    for stream, into in ((proc.stdout, out), (proc.stderr, err)):
        threading.Thread(target=_lines, args=(stream, into), daemon=True).start()
    try:
        if when != "before":
            deadline = time.monotonic() + 60
            while not osb_server.create_calls and time.monotonic() < deadline:
                time.sleep(0.01)
            assert osb_server.create_calls, "the creation request never came"
            proc.stdin.write("\n")
            proc.stdin.flush()
            assert out.get(timeout=60) == "gave up"
            if when == "failed":
                gate.release.set()  # the server answers a client still there
        assert proc.wait(timeout=120) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
    gate.release.set()  # a request still held is answered now, to a client long gone
    if osb_server.create_calls:
        assert gate.settled.wait(60)
    stdout = list(iter(out.get, None))
    stderr = list(iter(err.get, None))
    assert stdout[-1] == "done"
    left_up = [s for s in osb_server.sandboxes.values() if not s.killed]
    warned = [line for line in stderr if line.startswith("WARNING velk_tools")]
    assert len(warned) == len(left_up) == (1 if when == "in_flight" else 0)
    if when == "before":
        assert not osb_server.create_calls
    if warned:
        assert warned[0] == (
            "WARNING velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox: An OpenSandbox creation whose "
            f"request had gone out {REASONS[how]}: a sandbox may have been started (its id is unknown) and may "
            "stay up until its lifetime ends")
    if when == "failed":
        assert ("INFO velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox: An OpenSandbox creation whose "
                "caller gave up failed: ") in "\n".join(stderr)
        assert "quota exceeded for key [SECRET]" in "\n".join(stderr)
    text = "\n".join(stdout + stderr)
    assert secret not in text
    assert "never retrieved" not in text and "Traceback" not in text
