"""Contract adapter of the E2B back end, over the fake SDK handle of tests/e2b."""

from __future__ import annotations

import sys
from pathlib import Path

import httpx
from e2b.exceptions import AuthenticationException, SandboxException, TimeoutException

sys.path.insert(0, str(Path(__file__).parents[1] / "e2b"))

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
from e2b_fake import FakeAsyncSandbox, FileServer, Run, execution_error  # noqa: E402
from support import InstantSleepAsyncio  # noqa: E402
from velk_tools.code_interpreter.code_sandbox import e2b_sandbox, utils  # noqa: E402

API_KEY = "e2b_contract_api_key_0123456789"


class E2BAdapter(BackendAdapter):
    name = "e2b"
    short_timeout = 0.3
    forwarded = {"metadata": {"team": "contract"}, "envs": {"A": "1"}}

    def __init__(self, monkeypatch):
        super().__init__(monkeypatch)
        self.server = FileServer()
        self.sdk = FakeAsyncSandbox(url_base=self.server.url, tree=self.server.files)
        monkeypatch.setattr(e2b_sandbox, "AsyncSandbox", self.sdk)
        monkeypatch.setattr(utils, "asyncio", InstantSleepAsyncio())
        self._packages = None

    def close(self):
        self.server.stop()

    @property
    def handle(self):
        return self.sdk.handles[-1]

    # -- creation
    def script_create(self, *outcomes, secret=None):
        tail = f" ({secret})" if secret else ""
        for outcome in outcomes:
            if outcome == CREATE_OK:
                self.sdk.script.append(self.sdk.new_handle())
            elif outcome == CREATE_TRANSIENT:
                self.sdk.script.append(TimeoutException("sandbox creation timed out" + tail))
            elif outcome == CREATE_PERMANENT:
                self.sdk.script.append(AuthenticationException("invalid API key" + tail))
            else:
                raise ValueError(outcome)

    async def start(self, **forwarded):
        return await e2b_sandbox.E2BSandbox.create(API_KEY, create_backoff=0,
                                                   additional_packages=self._packages, **forwarded)

    def provider_create_calls(self):
        return self.sdk.calls

    def provider_kills(self):
        return sum(h.kills for h in self.sdk.handles)

    def script_failure_after_handle(self):
        handle = self.sdk.new_handle()
        handle.run_script.append(Run(error=execution_error("CalledProcessError", "pip failed")))
        self.sdk.script.append(handle)
        self._packages = ["pandas"]

    def script_hang_after_handle(self):
        handle = self.sdk.new_handle()
        handle.run_script.append(Run(hang=True))
        self.sdk.script.append(handle)
        self._packages = ["pandas"]
        self._hanging = handle

    async def wait_until_hanging(self):
        await self._hanging.hanging.wait()

    # -- code and commands
    def _run(self, outcome, lines, secret, *, command):
        chunks = [line + "\n" for line in lines]
        tail = f" ({secret})" if secret else ""
        if outcome == SUCCESS:
            return Run(stdout=chunks)
        if outcome == USER_ERROR:
            if command:
                return Run(stdout=chunks, exit_code=2, exit_error="exit status 2")
            return Run(stdout=chunks, error=execution_error("NameError", "name 'x' is not defined",
                                                            "Traceback (most recent call last): ..."))
        if outcome == HANG:
            return Run(stdout=chunks, hang=True)
        if outcome == BROKEN_TRANSPORT:
            return Run(stdout=chunks, raise_=httpx.RemoteProtocolError("peer closed connection" + tail))
        raise ValueError(outcome)

    def script_code(self, outcome, *, lines=(), secret=None):
        self.handle.run_script.append(self._run(outcome, lines, secret, command=False))

    def script_command(self, outcome, *, lines=(), secret=None):
        self.handle.commands.script.append(self._run(outcome, lines, secret, command=True))

    # -- files
    def provider_files(self):
        return self.server.files

    def put_file(self, path, data):
        self.server.files[path] = data

    def script_upload_failure(self, secret=None):
        tail = f" ({secret})" if secret else ""
        self.handle.files.write_script.append(SandboxException("upload refused" + tail))

    # -- termination
    def script_kill_failures(self, count, secret=None):
        tail = f" ({secret})" if secret else ""
        self.handle.kill_script.extend(SandboxException("kill refused" + tail) for _ in range(count))


ADAPTER = E2BAdapter
