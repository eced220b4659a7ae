"""Contract adapter of the OpenSandbox Lite back end: the real SDK against the local
OpenSandbox-protocol server, with the real interpreter daemon and relay running in
each sandbox.

Unscripted code runs for real. Scripted code outcomes replace the relay's "run"
command by a stream in the relay's own format (JSON-encoded lines, then the report
line of the call's nonce, fixed here)."""

from __future__ import annotations

import json
import sys
import uuid
from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).parents[1]))
sys.path.insert(0, str(Path(__file__).parents[1] / "opensandbox_lite"))

from adapter_opensandbox import API_KEY, OpenSandboxAdapter  # noqa: E402
from contract import BROKEN_TRANSPORT, HANG, SUCCESS, USER_ERROR  # noqa: E402
from lite_programs import kill_tagged, sandbox_env  # noqa: E402
from opensandbox.config import ConnectionConfig  # noqa: E402
from opensandbox_server import Run  # noqa: E402
from velk_tools.code_interpreter.code_sandbox import constants, opensandbox_lite_sandbox  # noqa: E402

NONCE = "c0ffee" + "0" * 26


class _FixedUuid:
    """The uuid module with a fixed uuid4, so scripted runs can carry the report line."""

    def __getattr__(self, name):
        return getattr(uuid, name)

    @staticmethod
    def uuid4():
        return uuid.UUID(NONCE)


class OpenSandboxLiteAdapter(OpenSandboxAdapter):
    name = "opensandbox-lite"

    def __init__(self, monkeypatch):
        super().__init__(monkeypatch)
        self.tag = uuid.uuid4().hex
        monkeypatch.setattr(opensandbox_lite_sandbox, "uuid", _FixedUuid())
        # The client's extra wait beyond the server's budget, shortened.
        monkeypatch.setattr(constants.OpenSandboxLiteConfig, "STREAM_GRACE_SECONDS", 0.2)

    def close(self):
        try:
            super().close()
        finally:
            kill_tagged(self.tag)

    async def start(self, **forwarded):
        config = ConnectionConfig(domain=self.server.domain, api_key=API_KEY, transport=self.transport)
        return await opensandbox_lite_sandbox.OpenSandboxLite.create(
            api_key=API_KEY, domain=self.server.domain, use_server_proxy=False, create_backoff=0,
            connection_config=config, env=sandbox_env(self.tag), **forwarded)

    async def start_default(self):
        return await opensandbox_lite_sandbox.OpenSandboxLite.create(
            api_key=API_KEY, domain=self.server.domain, use_server_proxy=False, create_backoff=0,
            env=sandbox_env(self.tag))

    def script_failure_after_handle(self):
        # The relay's "launch" fails.
        self.server.script_command(Run(stderr=["launch failed"], end="error", exit_code=3))

    def script_hang_after_handle(self):
        self.server.hanging.clear()
        self.server.script_command(Run(end="hang"))

    def script_code(self, outcome, *, lines=(), secret=None):
        relayed = [json.dumps(line) for line in lines]
        mark = f"QX_LITE_REPORT:{NONCE}:"
        if outcome == SUCCESS:
            run = Run(stdout=relayed, stderr=[mark + "{}"])
        elif outcome == USER_ERROR:
            report = {"error": {"name": "NameError", "value": "name 'x' is not defined"}}
            run = Run(stdout=relayed, stderr=[mark + json.dumps(report)], end="error", exit_code=1)
        elif outcome == HANG:
            run = Run(stdout=relayed, end="hang")
        elif outcome == BROKEN_TRANSPORT:
            if secret:
                self.transport.break_next("/command", httpx.RemoteProtocolError(f"peer closed connection ({secret})"))
                run = Run(stdout=relayed, end="eof")
            else:
                run = Run(stdout=relayed, end="drop")
        else:
            raise ValueError(outcome)
        self.server.script_command(run)


ADAPTER = OpenSandboxLiteAdapter
