"""Fixtures of the executor back-end tests: a stand-in executor started as the real command."""

import contextlib
import os
import warnings

import psutil
import pytest

from executor_support import write_launcher
from support import capture_records

MODULE = "velk_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox"


@pytest.fixture(autouse=True)
async def no_stray_processes():
    """Kill every process the test started and left running.

    A fault that leaves a child alive (one that ignores SIGTERM, say) then fails its
    test instead of hanging the run on a worker thread still waiting for that child.
    The fixture is a coroutine so that it runs before the event loop's worker threads
    are joined.
    """
    me = psutil.Process()
    before = {p.pid for p in me.children(recursive=True)}
    yield
    strays = [p for p in me.children(recursive=True) if p.pid not in before]
    for proc in strays:
        with contextlib.suppress(psutil.NoSuchProcess):
            proc.kill()
    psutil.wait_procs(strays, timeout=5)


@pytest.fixture
def launcher(tmp_path):
    return write_launcher(tmp_path)


@pytest.fixture
def executor_log(tmp_path):
    """Every line the stand-in reads, as a list of raw lines."""
    path = tmp_path / "lines.log"

    def lines():
        return path.read_text().splitlines() if path.exists() else []

    lines.path = str(path)
    return lines


@pytest.fixture
def make_sandbox(launcher, executor_log):
    """Build sandboxes on the stand-in; every process started is gone after the test."""
    from velk_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

    made = []

    def make(*, mode="", env=None, **kwargs):
        environment = dict(os.environ, FAKE_EXECUTOR_MODE=mode, FAKE_EXECUTOR_LOG=executor_log.path, **(env or {}))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            sandbox = PydanticExecutorSandbox(mcp_server_path=launcher, env=environment, **kwargs)
        made.append(sandbox)
        return sandbox

    yield make
    for sandbox in made:
        proc = sandbox.mcp_process
        if proc is not None:
            if proc.poll() is None:
                proc.kill()
            proc.wait(5)
            try:
                proc.stdin.close()
            except OSError:
                pass


@pytest.fixture
def records():
    yield from capture_records(MODULE)
