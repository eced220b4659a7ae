"""Contract adapter of the OpenSandbox back end: the real SDKs against the local
OpenSandbox-protocol server of tests/opensandbox_server."""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

import httpx
from opensandbox.config import ConnectionConfig

sys.path.insert(0, str(Path(__file__).parents[1]))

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
from opensandbox_server import HANG as SERVER_HANG  # noqa: E402
from opensandbox_server import OK, Fail, FaultTransport, OpenSandboxServer, Run  # noqa: E402
from support import InstantSleepAsyncio  # noqa: E402
from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox, utils  # noqa: E402

API_KEY = "osb_contract_api_key_0123456789"


class OpenSandboxAdapter(BackendAdapter):
    name = "opensandbox"
    short_timeout = 0.3
    upload_dir = "/tmp/files"
    forwarded = {"metadata": {"team": "contract"}, "extensions": {"poolRef": "pool-a"}}

    def __init__(self, monkeypatch):
        super().__init__(monkeypatch)
        self.server = OpenSandboxServer(api_key=API_KEY).start()
        # A client transport that can break a response body with a chosen error
        # (the server can drop a stream, but not choose the client's error text).
        self.transport = FaultTransport()
        monkeypatch.setattr(utils, "asyncio", InstantSleepAsyncio())
        self._mkdir_fails = False

    async def aclose(self):
        # The SDK leaves a transport the caller passed in open: it is ours to close.
        await self.transport.aclose()

    def close(self):
        self.server.stop()

    @property
    def sandbox_id(self):
        return list(self.server.sandboxes)[-1]

    # -- creation
    def script_create(self, *outcomes, secret=None):
        tail = f" ({secret})" if secret else ""
        for outcome in outcomes:
            if outcome == CREATE_OK:
                self.server.script_create(OK)
            elif outcome == CREATE_TRANSIENT:
                self.server.script_create(Fail(503, "no capacity right now" + tail))
            elif outcome == CREATE_PERMANENT:
                self.server.script_create(Fail(400, "image reference is invalid" + tail))
            else:
                raise ValueError(outcome)

    async def start(self, **forwarded):
        config = ConnectionConfig(domain=self.server.domain, api_key=API_KEY, transport=self.transport)
        return await opensandbox_sandbox.OpenSandbox.create(
            api_key=API_KEY, domain=self.server.domain, use_server_proxy=False, create_backoff=0,
            connection_config=config, **forwarded)

    async def start_default(self):
        return await opensandbox_sandbox.OpenSandbox.create(
            api_key=API_KEY, domain=self.server.domain, use_server_proxy=False, create_backoff=0)

    def provider_create_calls(self):
        return self.server.create_calls

    def provider_kills(self):
        return self.server.kills

    def script_failure_after_handle(self):
        self.server.script_mkdir(Fail(500, "execd is not serving the filesystem API"))

    def script_hang_after_handle(self):
        self.server.hanging.clear()
        self.server.script_mkdir(SERVER_HANG)

    async def wait_until_hanging(self):
        while not self.server.hanging.is_set():
            await asyncio.sleep(0.01)

    # -- code and commands
    def _run(self, outcome, lines, secret, path):
        lines = list(lines)
        if outcome == SUCCESS:
            return Run(stdout=lines)
        if outcome == USER_ERROR:
            return Run(stdout=lines, end="error", ename="NameError", evalue="name 'x' is not defined",
                       exit_code=2)
        if outcome == HANG:
            return Run(stdout=lines, end="hang")
        if outcome == BROKEN_TRANSPORT:
            if secret:
                self.transport.break_next(path, httpx.RemoteProtocolError(f"peer closed connection ({secret})"))
                return Run(stdout=lines, end="eof")
            return Run(stdout=lines, end="drop")
        raise ValueError(outcome)

    def script_code(self, outcome, *, lines=(), secret=None):
        self.server.script_code(self._run(outcome, lines, secret, "/code"))

    def script_command(self, outcome, *, lines=(), secret=None):
        self.server.script_command(self._run(outcome, lines, secret, "/command"))

    # -- files
    def provider_files(self):
        return self.server.files(self.sandbox_id)

    def put_file(self, path, data):
        self.server.put_file(self.sandbox_id, path, data)

    def script_upload_failure(self, secret=None):
        tail = f" ({secret})" if secret else ""
        self.server.script_upload(Fail(500, "upload refused" + tail))

    # -- termination
    def script_kill_failures(self, count, secret=None):
        tail = f" ({secret})" if secret else ""
        self.server.script_kill(*[Fail(500, "kill refused" + tail) for _ in range(count)])


ADAPTER = OpenSandboxAdapter
