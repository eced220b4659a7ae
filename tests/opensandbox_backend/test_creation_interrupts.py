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

from opensandbox_server.server import HANG, Run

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
# "before": at once; "in_flight": while the server holds its request; "failed":
# the creation, left to itself, then fails; "quick": ten creations started
# 0.025 s apart, each given up after 0.01 s, the program ending with the last
# (the later ones have not sent their requests yet), while the server holds
# every request that reaches it; "kill_refused" / "kill_hangs": while the
# back end makes the sandbox ready (its package install runs), and the rollback's
# kill is refused / never answered.
GIVE_UP = textwrap.dedent(
    """
    import asyncio, logging, sys
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(levelname)s %(name)s: %(message)s")
    from velk_tools.code_interpreter.code_sandbox import utils
    from velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
    from velk_tools.code_interpreter.redaction import register_secret
    register_secret(SECRET)

    class InstantSleep:  # the kill's back-off, without waiting for it
        def __getattr__(self, name):
            return getattr(asyncio, name)

        async def sleep(self, delay, result=None):
            await asyncio.sleep(0)
            return result

    utils.asyncio = InstantSleep()

    def heard():  # the test saw what it waits for on the server
        return asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)

    def create(**extra):
        return OpenSandbox.create(domain=DOMAIN, use_server_proxy=False, create_retries=1, **extra)

    async def give_up(after, start=0):
        await asyncio.sleep(start)
        try:
            async with asyncio.timeout(after):
                await create()
        except TimeoutError:
            pass

    async def main():
        if WHEN == "before":
            await give_up(0)
        elif WHEN == "quick":
            await (await create()).terminate()  # the SDK's first use in the process is slower
            await asyncio.gather(*(give_up(0.01, start=0.025 * k) for k in range(10)))
        else:
            task = asyncio.ensure_future(create(additional_packages=["pandas"]) if WHEN.startswith("kill")
                                         else create())
            await heard()  # the request is in, or the package install runs
            task.cancel()
            if WHEN == "kill_hangs":
                await heard()  # the rollback's kill is in
            else:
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
PREFIX = "WARNING velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox: "


def _lines(stream, into):
    for line in stream:
        into.put(line.rstrip("\n"))
    into.put(None)


def _until(condition, what):
    import time

    deadline = time.monotonic() + 60
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert condition(), what


def _expected_warning(how, when, sandbox_id):
    if when in ("in_flight", "quick"):
        return (f"{PREFIX}An OpenSandbox creation whose request had gone out {REASONS[how]}: a sandbox may have "
                "been started (its id is unknown) and may stay up until its lifetime ends")
    if when == "kill_hangs":
        return (f"{PREFIX}The teardown of OpenSandbox sandbox {sandbox_id} {REASONS[how]}: the sandbox may stay up "
                "until its lifetime ends")
    return (f"{PREFIX}Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: ",
            f"; sandbox {sandbox_id} may stay up until its lifetime ends")


@pytest.mark.parametrize("when", ["before", "in_flight", "failed", "quick", "kill_refused", "kill_hangs"])
@pytest.mark.parametrize("how", ["run", "close"])
def test_a_creation_its_caller_gave_up_warns_exactly_when_a_sandbox_is_left(osb_server, how, when):
    import queue
    import threading
    import uuid

    from opensandbox_server.server import OK, Fail, Gate

    secret = f"osb-{uuid.uuid4().hex}"
    gate = Gate(then=Fail(status=500, message=f"quota exceeded for key {secret}") if when == "failed" else OK)
    if when == "quick":
        osb_server.script_create(OK, *[gate] * 10)
    elif when.startswith("kill"):
        osb_server.script_code(Run(stdout=["collecting"], end="hang"))
        osb_server.script_kill(*[Fail(status=500, message=f"kill refused for key {secret}")] * 3
                               if when == "kill_refused" else [HANG])
    else:
        osb_server.script_create(gate)
    prog = f"SECRET, DOMAIN, HOW, WHEN = {secret!r}, {osb_server.domain!r}, {how!r}, {when!r}\n" + GIVE_UP
    proc = subprocess.Popen([sys.executable, "-c", prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = queue.Queue(), queue.Queue()
    for stream, into in ((proc.stdout, out), (proc.stderr, err)):
        threading.Thread(target=_lines, args=(stream, into), daemon=True).start()

    def tell():
        proc.stdin.write("\n")
        proc.stdin.flush()

    try:
        if when in ("in_flight", "failed"):
            _until(lambda: osb_server.create_calls, "the creation request never came")
        elif when.startswith("kill"):
            _until(osb_server.hanging.is_set, "the package install never started")
        if when not in ("before", "quick"):
            tell()
        if when == "kill_hangs":
            _until(lambda: osb_server.kills, "the rollback's kill never came")
            tell()
        if when not in ("before", "quick"):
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
    _until(lambda: len(osb_server.sandboxes) == len(osb_server.create_calls) - (when == "failed"),
           "a creation request held by the server was never answered")
    stdout = list(iter(out.get, None))
    stderr = list(iter(err.get, None))
    assert stdout[-1] == "done"
    left_up = [s for s in osb_server.sandboxes.values() if not s.killed]
    warned = [line for line in stderr if line.startswith("WARNING velk_tools")]
    assert len(warned) == len(left_up)
    if when in ("in_flight", "kill_refused", "kill_hangs"):
        assert len(left_up) == 1
    elif when != "quick":
        assert not left_up
    if when == "before":
        assert not osb_server.create_calls
    for line in warned:
        expected = _expected_warning(how, when, left_up[0].id)
        if isinstance(expected, tuple):
            assert line.startswith(expected[0]) and line.endswith(expected[1]), line
            assert "kill refused for key [SECRET]" in line
        else:
            assert line == expected
    if when == "failed":
        assert ("INFO velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox: An OpenSandbox creation whose "
                "caller gave up failed: ") in "\n".join(stderr)
        assert "quota exceeded for key [SECRET]" in "\n".join(stderr)
    text = "\n".join(stdout + stderr)
    assert secret not in text
    assert "never retrieved" not in text and "Traceback" not in text


# A creation its caller still waits for while the back end makes the received
# sandbox ready (STAGE: the server holds the upload directory's creation, the
# interpreter start's Jupyter probe or the package install; "none": nothing is
# held, and the creation completes and terminates its sandbox), in a program
# that then exits with its loop in a daemon thread (HOW "exit"), or closes its
# loop without cancelling what runs on it and drops it (HOW "close"; the SDK's
# request in flight keeps the task, so its report comes at interpreter exit).
LEFT_RUNNING = textwrap.dedent(
    """
    import asyncio, gc, logging, sys, threading
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(levelname)s %(name)s: %(message)s")
    from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb

    async def creation():
        sandbox = await osb.OpenSandbox.create(domain=DOMAIN, api_key=SECRET, use_server_proxy=False,
                                               create_retries=1, additional_packages=PACKAGES)
        for _ in range(3):  # the finished task of the provider's create is freed
            await asyncio.sleep(0)
        listed = len(osb._UNSETTLED)
        await sandbox.terminate()
        print("terminated; listed while it ran:", listed, flush=True)

    if HOW == "exit":
        async def main():
            await creation()
            await asyncio.get_running_loop().create_future()

        threading.Thread(target=asyncio.run, args=(main(),), daemon=True).start()
        sys.stdin.readline()  # the stage is held, or the creation is over
    else:
        loop = asyncio.new_event_loop()
        task = loop.create_task(creation())
        loop.run_until_complete(loop.run_in_executor(None, sys.stdin.readline))
        loop.close()  # without cancelling the creation
        del task, loop
        gc.collect()
        print("dropped", file=sys.stderr, flush=True)
    print("done", flush=True)
    """
)

HELD = {"directories": ("mkdir", HANG), "interpreter": ("command", Run(end="hang")),
        "packages": ("code", Run(stdout=["collecting"], end="hang"))}


@pytest.mark.parametrize("stage", [*HELD, "none"])
@pytest.mark.parametrize("how", ["exit", "close"])
def test_a_sandbox_its_creation_never_handed_over_is_reported(osb_server, how, stage):
    import uuid

    secret = f"osb-{uuid.uuid4().hex}"
    osb_server.api_key = secret
    if stage in HELD:
        kind, outcome = HELD[stage]
        getattr(osb_server, f"script_{kind}")(outcome)
    packages = ["pandas"] if stage == "packages" else None
    prog = (f"SECRET, DOMAIN, HOW, PACKAGES = {secret!r}, {osb_server.domain!r}, {how!r}, {packages!r}\n"
            + LEFT_RUNNING)
    proc = subprocess.Popen([sys.executable, "-c", prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        if stage == "none":
            assert proc.stdout.readline() == "terminated; listed while it ran: 0\n"
        else:
            _until(osb_server.hanging.is_set, "the stage was never held")
        out, err = proc.communicate("\n", timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-3000:]
    assert out.splitlines()[-1] == "done"
    [sandbox] = osb_server.sandboxes.values()
    warned = [line for line in err.splitlines() if line.startswith("WARNING velk_tools")]
    if stage == "none":
        assert sandbox.killed and not warned
    else:
        reason = {"exit": "did not finish before the interpreter exited, as its event loop no longer ran it",
                  "close": "did not finish, as its event loop was closed first"}[how]
        assert not sandbox.killed
        assert warned == [f"{PREFIX}OpenSandbox sandbox {sandbox.id} was started but never reached its caller, "
                          f"whose task {reason}: the sandbox may stay up until its lifetime ends"]
    assert secret not in out + err
    assert "Traceback" not in err
