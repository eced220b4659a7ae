"""The sweep's checks catch what they are meant to: a canary back end that misbehaves
in one chosen way per case must show exactly that violation."""

from __future__ import annotations

import asyncio
import logging
import subprocess
import sys

import pytest

import engine
from contract import DROP, BackendAdapter
from velk_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus, FailureDetail
from velk_tools.code_interpreter.errors import SandboxStartError, Stage

LOG = logging.getLogger("velk_tools.sweep_canary")


class Canary:
    """A sandbox that misbehaves as ``fault`` says; its handles live in ``world``."""

    def __init__(self, world, fault):
        self.world, self.fault = world, fault
        self.sandbox_id = f"canary-{len(world.handles)}"
        world.handles[self.sandbox_id] = True

    async def execute_code(self, code, timeout=None, files=None, **kwargs):
        self.world.calls.append("run")
        armed = self.world.armed.pop(0) if self.world.armed else None
        if self.fault == "log_secret":
            LOG.warning("provider said: %s", engine.PLANTED)
        if self.fault == "stray_task":
            self.world.stray = asyncio.ensure_future(asyncio.sleep(60))
        if self.fault == "child":
            self.world.child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        if self.fault == "swallow_cancel":
            try:
                await asyncio.sleep(0.05)
            except asyncio.CancelledError:
                pass
        await asyncio.sleep(0)
        if self.fault == "raise":
            raise RuntimeError("provider broke")
        if armed == DROP:
            failure = FailureDetail(exception_type="httpx.RemoteProtocolError", retry_safe=True)
            return ExecutionResult.create(ExecutionStatus.ERROR, code, error="dropped", failure=failure)
        return ExecutionResult.create(ExecutionStatus.SUCCESS, code, stdout="ok\n")

    async def terminate(self, *, timeout=10):
        if self.fault != "leak_handle":
            self.world.handles[self.sandbox_id] = False


def canary(fault):
    class CanaryAdapter(BackendAdapter):
        name = f"canary-{fault}"
        commands = files = False

        def __init__(self, monkeypatch):
            super().__init__(monkeypatch)
            self.handles, self.calls, self.armed = {}, [], []
            self.stray = self.child = None

        def close(self):
            if self.stray is not None:
                self.stray.cancel()

        async def start(self, **forwarded):
            if fault == "start_unclassified":
                raise KeyError("provider said no")
            if fault == "start_classified":
                raise SandboxStartError("provider said no", stage=Stage.CREATE)
            return Canary(self, fault)

        def provider_create_calls(self):
            return []

        def provider_calls(self):
            return list(self.calls)

        def inject_fault(self, index, kind, secret=None):
            self.armed = [None] * index + [kind]
            return True

        def live_handles(self):
            return {sid for sid, alive in self.handles.items() if alive}

    return CanaryAdapter


@pytest.fixture(scope="module", autouse=True)
def _registered():
    engine.register()


C = engine.Case
ROWS = [
    ("none", C("code", "plain"), None),
    ("log_secret", C("code", "plain"), "secrets:log velk_tools.sweep_canary WARNING: plain"),
    ("leak_handle", C("code", "plain"), "leaks:provider handles left alive"),
    ("stray_task", C("code", "plain"), "leaks:tasks left running"),
    ("child", C("code", "plain"), "leaks:child processes left"),
    ("raise", C("code", "plain"), "problems:code raised RuntimeError instead of a classified outcome"),
    ("swallow_cancel", C("code", "cancel", index=1), "problems:cancellation lost"),
    ("none", C("code", "call", DROP, 0), "problems:retry_safe after drop at provider call 0"),
    ("start_unclassified", C("start", "plain"), "problems:start raised an unclassified KeyError"),
    ("start_classified", C("start", "plain"), None),
]


@pytest.mark.parametrize("fault, case, expected", ROWS, ids=[f"{r[0]}-{r[1]}" for r in ROWS])
async def test_the_checks_catch_a_misbehaving_back_end(monkeypatch, fault, case, expected):
    monkeypatch.setattr(engine, "SETTLE", 0.3)  # what is left behind here stays behind
    report = await engine.run_case(canary(fault), case)
    found = [f"{kind}:{line}" for kind in ("leaks", "secrets", "problems") for line in getattr(report, kind)]
    if expected is None:
        assert found == []
    else:
        kind = expected.split(":")[0]
        assert any(line.startswith(expected) for line in found), found
        assert all(line.startswith(kind) for line in found), found
