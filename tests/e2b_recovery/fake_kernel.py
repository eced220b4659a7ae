"""A fake kernel connection for the recovery of the default image's E2B
server (docker/qxsandbox-base/kernel_recovery.py): the link the recovery
drives (send, reopen, jupyter, global_env, output, replace_dead), in front
of a fake kernel that answers as ipykernel does behind Jupyter's websocket,
unless the test holds it, and whose timing the test controls. The recovery's limits are shrunk, so no test waits out a real
back-off; every wait of a test is bounded."""

from __future__ import annotations

import asyncio
import contextlib
import io
import itertools
import json
import os
import sys
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "docker" / "qxsandbox-base"))

import kernel_recovery as kr  # noqa: E402

LIMITS = {"INTERRUPT_GRACE": 0.2, "REQUEST_TIMEOUT": 0.5, "RESTART_TIMEOUT": 2, "READY_TIMEOUT": 1,
          "NOTICE_TIMEOUT": 0.3, "END_TIMEOUT": 0.5, "KILL_TIMEOUT": 2, "DELETE_INTERVAL": 0.01,
          "PROBE_INTERVAL": 0.02, "SESSION_CHECK_INTERVAL": 0.05, "KEEPALIVE_INTERVAL": 60}
BOUND = 10  # seconds any single wait of a test may take
TEST_ENV = "E2B_RECOVERY_TEST_"  # the names of the env vars tests set
sessions = itertools.count(1)


class Kernel:
    """A fake kernel. Cells run with exec in a namespace of their own (the
    process's os.environ is the kernel's environment); a cell whose code starts
    with "#run" keeps running until finish(); "#swallow" ignores interrupts;
    "#hang-after" hangs the kernel right after it ends (a thread holding the
    GIL: nothing answered, not even control requests); one that ends with
    "#die-after" ends the kernel once it answered. hold() keeps the
    execute requests that arrive in flight until release(); die() is a death
    Jupyter restarts the kernel after. A cell that binds `_result` has it as
    its execute_result."""

    def __init__(self):
        self.session = f"kernel-{next(sessions)}"
        self.ns: dict = {}
        self.count = 0
        self.running = None  # the shell request of a running cell
        self.backlog: list = []  # shell requests queued behind it
        self.held: list | None = None  # hold(): what arrived meanwhile
        self.hung = False
        self.lose_status = 0  # IOPub statuses of probes lost
        self.received: list = []  # every message the server sent
        self.link = None

    def codes(self):
        """The code of each cell the server sent (its own silent requests aside)."""
        return [m["content"]["code"] for m in self.received
                if m["header"]["msg_type"] == "execute_request" and not m["content"]["silent"]]

    def requests(self):
        return [m for m in self.received if m["header"]["msg_type"] == "execute_request" and m["content"]["silent"]]

    def emit(self, msg_type, channel, parent, content, session=None, now=False):
        """Send a message to the server, in the loop's next pass (or `now`)."""
        message = {"header": {"msg_id": f"m{next(sessions)}", "msg_type": msg_type, "session": session or self.session,
                              "date": "2026-01-01T00:00:00.000000Z"},
                   "parent_header": parent, "msg_type": msg_type, "content": content, "channel": channel}
        message = json.loads(json.dumps(message))
        if now:
            self.link.recovery.process(message)
        else:
            asyncio.get_running_loop().call_soon(self.link.recovery.process, message)

    def receive(self, message):
        self.received.append(message)
        if self.hung:
            return
        if self.held is not None and message["header"]["msg_type"] == "execute_request":
            self.held.append(message)
            return
        self.answer(message)

    def hold(self):
        self.held = []

    def release(self, answer=True):
        held, self.held = self.held, None
        for message in held if answer else ():
            self.answer(message)

    def answer(self, message):
        parent, channel = message["header"], message["channel"]
        if parent["msg_type"] == "kernel_info_request":
            self.emit("kernel_info_reply", channel, parent, {"status": "ok"})
            if self.lose_status:
                self.lose_status -= 1
            else:
                self.emit("status", "iopub", parent, {"execution_state": "busy"})
                self.emit("status", "iopub", parent, {"execution_state": "idle"})
        elif channel == "shell" and (self.running or self.backlog):
            self.backlog.append(message)
        else:
            self.execute(message)

    def execute(self, message):
        parent, content = message["header"], message["content"]
        code = content["code"]
        self.emit("status", "iopub", parent, {"execution_state": "busy"})
        if not content["silent"]:
            self.count += 1
            self.emit("execute_input", "iopub", parent, {"code": code, "execution_count": self.count})
        if code.startswith(("#run", "#swallow")):
            self.running = message
            return
        self.complete(message)

    def complete(self, message, interrupted=False):
        parent, content = message["header"], message["content"]
        reply = {"status": "ok", "execution_count": self.count, "user_expressions": {}, "payload": []}
        out = io.StringIO()
        try:
            if interrupted:
                raise KeyboardInterrupt()
            with contextlib.redirect_stdout(out):
                exec(content["code"] if not content["silent"] else "pass", self.ns)
        except (Exception, KeyboardInterrupt) as e:
            failure = {"ename": type(e).__name__, "evalue": str(e), "traceback": [f"{type(e).__name__}: {e}"]}
            self.emit("error", "iopub", parent, failure)
            reply.update(status="error", **failure)
        if out.getvalue():
            self.emit("stream", "iopub", parent, {"name": "stdout", "text": out.getvalue()})
        if "_result" in self.ns:
            self.emit("execute_result", "iopub", parent, {"data": {"text/plain": repr(self.ns.pop("_result"))}})
        if "exit()" in content["code"]:
            reply["payload"] = [{"source": "ask_exit", "keepkernel": False}]
        for name, expression in content["user_expressions"].items():
            try:
                value = eval(expression, self.ns)
                reply["user_expressions"][name] = {"status": "ok", "data": {"text/plain": repr(value)}}
            except Exception as e:
                # IPython keeps it as the user's last error (%tb, %debug).
                sys.last_type, sys.last_value, sys.last_traceback, sys.last_exc = type(e), e, e.__traceback__, e
                reply["user_expressions"][name] = {"status": "error", "ename": type(e).__name__, "evalue": str(e),
                                                   "traceback": []}
        self.emit("execute_reply", "shell", parent, reply)
        self.emit("status", "iopub", parent, {"execution_state": "idle"})
        if content["code"].startswith("#hang-after"):
            self.hung = True
        if content["code"].endswith("#die-after"):
            self.die()

    def finish(self, interrupted=False):
        """The running cell ends; the requests queued behind it run."""
        running, self.running = self.running, None
        self.complete(running, interrupted)
        while self.backlog and not self.running:
            self.execute(self.backlog.pop(0))

    def interrupt(self):
        if self.running and not self.hung and not self.running["content"]["code"].startswith("#swallow"):
            self.finish(interrupted=True)

    def fresh(self):
        """A new kernel process (a restart): nothing of the old one left."""
        self.session = f"kernel-{next(sessions)}"
        self.ns, self.count, self.running, self.backlog, self.hung = {}, 0, None, [], False
        for name in [name for name in os.environ if name.startswith(TEST_ENV)]:
            del os.environ[name]  # the test's env vars: the old kernel's

    def die(self, now=False):
        """The kernel dies; Jupyter says "restarting" and starts a new one."""
        self.emit("status", "iopub", {}, {"execution_state": "restarting"}, now=now)
        self.fresh()

    def give_up(self):
        self.emit("status", "iopub", {}, {"execution_state": "dead"})
        self.fresh()


class Link:
    """The context's link (messaging.py's ContextWebSocket) to a fake kernel."""

    language = "python"

    def __init__(self, kernel=None, name="ctx"):
        self.context_id, self.session_id, self.public_id = f"{name}-kernel", f"{name}-session", name
        self.kernel = kernel or Kernel()
        self.kernel.link = self
        self.recovery = kr.Recovery(self)
        self.interrupts = self.restarts = 0
        self.restart_gate: asyncio.Event | None = None  # restart_kernel waits for it
        self.restart_failure = None  # the status restart_kernel answers instead of restarting
        self.on_restart = None  # called as Jupyter restarts the kernel, before it answers
        self.reopen_gate: asyncio.Event | None = None
        self.on_reopen = None
        self.refusals = 0  # deletions Jupyter refuses
        self.deleted: list = []
        self.globals: dict = {}
        self.send_fails = False
        self.make_successor = None  # async (link) -> Link

    async def send(self, message):
        if self.send_fails:
            raise ConnectionError("the websocket is closed")
        self.kernel.receive(json.loads(json.dumps(message)))

    async def reopen(self):
        if self.on_reopen:
            await self.on_reopen()
        if self.reopen_gate:
            await self.reopen_gate.wait()

    async def jupyter(self, method, path):
        """Jupyter's REST API: a kernel's interrupt or restart, a deletion."""
        if method == "DELETE":
            return await self.delete(path)
        return await (self.interrupt() if path.endswith("/interrupt") else self.restart_kernel())

    async def interrupt(self):
        self.interrupts += 1
        self.kernel.interrupt()
        return 204

    async def restart_kernel(self):
        self.restarts += 1
        if self.restart_gate:
            await self.restart_gate.wait()
        if self.restart_failure:
            return self.restart_failure
        self.kernel.fresh()
        if self.on_restart:
            self.on_restart()
            await asyncio.sleep(0.01)  # what it sent came before Jupyter's answer
        return 200

    async def delete(self, path):
        self.deleted.append(path)
        if self.refusals:
            self.refusals -= 1
            return 500
        return 204

    async def global_env(self, token):
        return self.globals

    def output(self, data):
        content = data["content"]
        if data["msg_type"] != "stream":  # as the server's Result does, it takes the data it reads
            return {"type": "result", "text": content["data"].pop("text/plain", None)}
        return {"type": content["name"], "text": content["text"]}

    def replace_dead(self, link):
        return asyncio.ensure_future(self._replace(link))

    async def _replace(self, link):
        """As main.py makes a context in place of a dead one."""
        successor = await self.make_successor(link)
        successor.recovery.follow(link.recovery)
        return successor


class Answer:
    """A call's items, and what they say."""

    def __init__(self, items):
        self.items = items
        self.stdout = "".join(i["text"] for i in items if i.get("type") == "stdout")
        self.stderr = "".join(i["text"] for i in items if i.get("type") == "stderr")
        errors = [i for i in items if i.get("type") == "error"]
        self.error = f"{errors[0]['name']}: {errors[0]['value']}" if errors else None

    def __repr__(self):
        return f"Answer(stdout={self.stdout!r}, stderr={self.stderr!r}, error={self.error!r})"


async def call(link, code, env=None):
    """A call on the context, its answer (bounded)."""
    async with asyncio.timeout(BOUND):
        return Answer([item async for item in link.recovery.execute(code, env, None)])


async def until(condition, what="the condition"):
    async with asyncio.timeout(BOUND):
        while not condition():
            await asyncio.sleep(0.005)
