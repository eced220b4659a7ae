"""A creation attempt stopped by KeyboardInterrupt, SystemExit or close().

Each case runs in a subprocess: the fault these guard against ended the
process ("Critical nanobind error", exit 134) instead of raising.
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
