"""Contract adapter of the deprecated Pydantic executor back end.

The provider is a child process: the stand-in executor of tests/executor, started
as the real command line would be, and scripted through a file it reads per call.
A broken transport is an executor that exits after reading the request; such a
loss carries no text of the executor's, so no secret can be planted in it (the
masking of the executor's failure texts is tested in tests/executor). Scenarios
outside this back end's capabilities are skipped: it streams nothing, downloads
nothing and runs no commands.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

import pytest


sys.path.insert(0, str(Path(__file__).parents[1] / "executor"))

from contract import (  # noqa: E402
    BROKEN_TRANSPORT,
    CREATE_OK,
    CREATE_PERMANENT,
    CREATE_TRANSIENT,
    HANG,
    SUCCESS,
    USER_ERROR,
    BackendAdapter,
)
from executor_support import write_launcher  # noqa: E402
from velk_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pes  # noqa: E402


class PydanticExecutorAdapter(BackendAdapter):
    name = "pydantic-executor"
    retries_creation = False
    rollback = False  # built by a blocking constructor: there is no half-built object to cancel
    commands = False
    files = False  # uploads exist, downloads do not
    streams_output = False
    terminate_raises = False
    not_initialized_after_terminate = False  # it raises a plain RuntimeError instead
    short_timeout = 0.3

    def __init__(self, monkeypatch):
        super().__init__(monkeypatch)
        self.dir = tempfile.mkdtemp(prefix="vpe")
        self.launcher = write_launcher(Path(self.dir))
        self.script_path = os.path.join(self.dir, "script.jsonl")
        self.forwarded = {"cwd": self.dir}
        self.creates = []  # scripted outcomes, consumed by start()
        self.missing_program = None
        self.calls = []
        self.kills = 0
        self.sandboxes = []
        adapter = self
        real_start, real_stop = pes.PydanticExecutorSandbox._start_process, pes._stop_process

        def start_process(sandbox):
            adapter.calls.append(dict(sandbox._popen_kwargs))
            return real_start(sandbox)

        def stop_process(proc, timeout):
            adapter.kills += 1
            return real_stop(proc, timeout)

        monkeypatch.setattr(pes.PydanticExecutorSandbox, "_start_process", start_process)
        monkeypatch.setattr(pes, "_stop_process", stop_process)
        monkeypatch.setattr(pes, "_MCP_START_TIMEOUT", 5)

    def close(self):
        for sandbox in self.sandboxes:
            proc = sandbox.mcp_process
            if proc is not None:
                proc.kill()
                proc.wait(5)
                proc.stdin.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- creation
    def script_create(self, *outcomes, secret=None):
        self.creates.extend((outcome, secret) for outcome in outcomes)

    async def start(self, **forwarded):
        outcome, secret = self.creates.pop(0) if self.creates else (CREATE_OK, None)
        program, mode = self.launcher, ""
        if outcome == CREATE_PERMANENT:  # the program is missing; its path names the secret
            program = os.path.join(self.dir, secret or "missing", "deno")
        elif outcome == CREATE_TRANSIENT:  # the pipe breaks during the handshake
            mode = "close-stdin"
        env = dict(os.environ, FAKE_EXECUTOR_MODE=mode, FAKE_EXECUTOR_SCRIPT=self.script_path)

        def build():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                return pes.PydanticExecutorSandbox(mcp_server_path=program, env=env, **forwarded)

        sandbox = await asyncio.to_thread(build)
        self.sandboxes.append(sandbox)
        return sandbox

    def provider_create_calls(self):
        return self.calls

    def provider_kills(self):
        return self.kills

    # -- code
    def script_code(self, outcome, *, lines=(), secret=None):
        if outcome == BROKEN_TRANSPORT and secret:
            pytest.skip("a lost executor carries no text to plant a secret in")
        script = {SUCCESS: "success", USER_ERROR: "user_error", HANG: "hang", BROKEN_TRANSPORT: "broken"}[outcome]
        with open(self.script_path, "a") as f:
            f.write(json.dumps({"outcome": script, "lines": list(lines), "secret": secret}) + "\n")


ADAPTER = PydanticExecutorAdapter
