"""Contract adapter of the Bedrock AgentCore back end, over the local AgentCore
endpoint of tests/bedrock driven by the real aioboto3 client."""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

import aioboto3  # noqa: F401  (the back end's SDK: a missing one skips the adapter)

sys.path.insert(0, str(Path(__file__).parents[1] / "bedrock"))

from agentcore_server import WORKDIR, AgentCoreServer, Reply, client_settings, run_result  # noqa: E402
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
from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import (  # noqa: E402
    BedrockAgentCoreSandbox,
)


class BedrockAdapter(BackendAdapter):
    name = "bedrock"
    retries_creation = False  # one start attempt per operation
    lazy_start = True  # the first operation starts the session
    streams_output = False  # the service returns output once the run is over
    terminate_raises = False  # a failed stop is logged; the session expires at its lifetime
    not_initialized_after_terminate = False  # the next operation starts a fresh session
    upload_dir = WORKDIR  # bare file names land in the session's working directory
    short_timeout = 0.3

    def __init__(self, monkeypatch):
        super().__init__(monkeypatch)
        self.server = AgentCoreServer().start()
        self._settings = client_settings(self.server, monkeypatch)
        self._packages = None

    def close(self):
        self.server.stop()

    # -- creation
    def script_create(self, *outcomes, secret=None):
        tail = f" ({secret})" if secret else ""
        for outcome in outcomes:
            if outcome == CREATE_OK:
                self.server.script("start", Reply())
            elif outcome == CREATE_TRANSIENT:
                self.server.script("start", Reply(drop=True))
            elif outcome == CREATE_PERMANENT:
                self.server.script("start", Reply(error=(403, "AccessDeniedException", "not authorized" + tail)))
            else:
                raise ValueError(outcome)

    async def start(self, **forwarded):
        sandbox = BedrockAgentCoreSandbox(additional_packages=self._packages, **self._settings, **forwarded)
        await sandbox._ensure_started()
        return sandbox

    def provider_create_calls(self):
        return self.server.start_calls()

    def provider_kills(self):
        return self.server.count("stop")

    def script_failure_after_handle(self):
        self.server.script("executeCode", Reply(events=[run_result(
            "", "ERROR: No matching distribution found for pandas\nsubprocess.CalledProcessError: pip failed",
            is_error=True, exit_code=1)]))
        self._packages = ["pandas"]

    def script_hang_after_handle(self):
        self.server.stalling.clear()
        self.server.script("executeCode", Reply(stall=True))
        self._packages = ["pandas"]

    async def wait_until_hanging(self):
        while not self.server.stalling.is_set():
            await asyncio.sleep(0.01)

    # -- code and commands
    def _reply(self, outcome, lines, secret, *, command):
        stdout = "".join(line + "\n" for line in lines)
        tail = f" ({secret})" if secret else ""
        if outcome == SUCCESS:
            return Reply(events=[run_result(stdout, exit_code=0)])
        if outcome == USER_ERROR:
            if command:  # a command that exits 2 without a word on standard error
                return Reply(events=[run_result(stdout, "", is_error=True, exit_code=2)])
            return Reply(events=[run_result(stdout, "Traceback (most recent call last):\n"
                                                    "NameError: name 'x' is not defined\n", is_error=True, exit_code=1)])
        if outcome == HANG:
            return Reply(events=[run_result(stdout), "stall"])
        if outcome == BROKEN_TRANSPORT:
            if secret:  # the service reports an internal failure mid-stream
                return Reply(events=[run_result(stdout), ("exception", "internalServerException",
                                                          "connection to the kernel lost" + tail)])
            return Reply(events=[run_result(stdout), "drop"])
        raise ValueError(outcome)

    def script_code(self, outcome, *, lines=(), secret=None):
        self.server.script("executeCode", self._reply(outcome, lines, secret, command=False))

    def script_command(self, outcome, *, lines=(), secret=None):
        self.server.script("executeCode", self._reply(outcome, lines, secret, command=True))

    # -- files
    def provider_files(self):
        return self.server.files

    def put_file(self, path, data):
        self.server.files[path] = data

    def script_upload_failure(self, secret=None):
        tail = f" ({secret})" if secret else ""
        self.server.script("writeFiles", Reply(events=[{
            "content": [{"type": "text", "text": "Permission denied: a.txt" + tail}], "isError": True}]))

    # -- termination
    def script_kill_failures(self, count, secret=None):
        tail = f" ({secret})" if secret else ""
        for _ in range(count):
            self.server.script("stop", Reply(error=(500, "InternalServerException", "stop failed" + tail)))


ADAPTER = BedrockAdapter
