"""A fake kernel connection for the recovery of the default image's E2B
server (docker/qxsandbox-base/kernel_recovery.py): the link the recovery
drives (send, reopen, jupyter, global_env, output, replace_dead), in front of
a fake kernel that answers as ipykernel 6 does behind Jupyter's websocket:

- shell requests are handled one at a time, in the order they arrive (a
  kernel_info_request on shell waits for the cell before it), each between a
  busy and an idle status; control requests are answered at once, unless
  the kernel is hung;
- each kernel process loads the image's kernel_env.py as its extension (a
  module of its own), which wraps its execute_request handler, as the real
  kernels' configuration does; the process's os.environ stands for the
  kernel's environment;
- `order` sets how its channels reach the server: "kernel" (as sent: a
  cell's IOPub, its reply, its idle), "reply-first" (its shell replies
  overtake its IOPub), "idle-first" (its IOPub overtakes its shell replies);
- Jupyter answers a kernel's interrupt, restart and deletion with 404 once the
  kernel is gone (deleted, or given up), and deleting a session ends its
  kernel.

The test holds the timing: cells whose code starts with "#run" run until
finish(), "#swallow" ones ignore interrupts; "#hang-after" holds the kernel
busy right after the cell (a thread holding the GIL: nothing is answered, not
even control requests) until resume(); a cell that ends with "#die-after" ends
the kernel once it answered. exit() in a cell asks the kernel to exit (with
keep_kernel, not). hold() keeps the execute requests that arrive in flight
until release(). A cell that binds `_result` has it as its execute_result.
The recovery's limits are shrunk, so no test waits out a real back-off; every
wait of a test is bounded."""

from __future__ import annotations

import asyncio
import contextlib
import importlib.util
import io
import itertools
import json
import os
import sys
from pathlib import Path

IMAGE = Path(__file__).resolve().parents[2] / "docker" / "qxsandbox-base"
sys.path.insert(0, str(IMAGE))

import kernel_recovery as kr  # noqa: E402

LIMITS = {"INTERRUPT_GRACE": 0.2, "REQUEST_TIMEOUT": 0.5, "RESTART_TIMEOUT": 2, "READY_TIMEOUT": 1,
          "NOTICE_TIMEOUT": 0.3, "END_TIMEOUT": 0.5, "KILL_TIMEOUT": 2, "DELETE_INTERVAL": 0.01,
          "PROBE_INTERVAL": 0.02, "SESSION_CHECK_INTERVAL": 0.05, "KEEPALIVE_INTERVAL": 60}
BOUND = 10  # seconds any single wait of a test may take
TEST_ENV = "E2B_RECOVERY_TEST_"  # the names of the env vars tests set
ids = itertools.count(1)


def kernel_env():
    """kernel_env.py as a kernel process loads it: a module of its own."""
    spec = importlib.util.spec_from_file_location(f"kernel_env_{next(ids)}", IMAGE / "kernel_env.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Kernel:
    """The fake kernel: one process at a time (fresh() starts the next)."""

    def __init__(self):
        self.order = "kernel"
        self.received: list = []  # every message the server sent
        self.held: list | None = None  # hold(): the execute requests in flight meanwhile
        self.lose_status = 0  # IOPub statuses of control probes lost
        self.lose_iopub = 0  # IOPub messages of cells lost
        self.link = None
        self.process, self.limbo = None, []  # limbo: what came while no process ran (None: Jupyter gave up)
        self.fresh()

    # A kernel process.

    def fresh(self):
        """A new kernel process (a restart): nothing of the old one left; what it had not read is lost with it."""
        if self.process is not None:
            self.process.cancel()
        self.sid, self.ns, self.count = f"kernel-{next(ids)}", {}, 0
        self.shell: asyncio.Queue = asyncio.Queue()
        self.running: asyncio.Future | None = None  # the cell running until finish()
        self.running_code = ""
        self.free = asyncio.Event()  # cleared while the kernel is hung (the GIL held)
        self.free.set()
        self.exited = False
        self.shell_handlers = {"execute_request": self.execute_request, "kernel_info_request": self.kernel_info}
        kernel_env().load_ipython_extension(self)
        self.process = asyncio.get_running_loop().create_task(self._serve())
        limbo, self.limbo = self.limbo or [], []
        for message in limbo:  # sent while no process ran: the new one reads them
            self.receive(message, again=True)
        for name in [name for name in os.environ if name.startswith(TEST_ENV)]:
            del os.environ[name]  # the test's env vars: the old process's

    @property
    def kernel(self):  # what an IPython extension reaches as shell.kernel
        return self

    @property
    def session(self):  # and as kernel.session
        return self

    def send(self, stream, msg_type, content, parent, ident=None):
        """ipykernel's session.send, for the extension's replies."""
        self.emit(msg_type, stream, parent["header"], content)

    async def _serve(self):
        """The shell channel: one request at a time, in order, each between busy and idle."""
        while True:
            message = await self.shell.get()
            await self.free.wait()
            parent = message["header"]
            self.emit("status", "iopub", parent, {"execution_state": "busy"})
            handler = self.shell_handlers.get(parent["msg_type"])
            if handler is not None:
                await handler("shell", [], message)
            self.emit("status", "iopub", parent, {"execution_state": "idle"})
            if self.exited:
                return

    async def kernel_info(self, stream, ident, message):
        self.emit("kernel_info_reply", stream, message["header"], {"status": "ok"})

    async def execute_request(self, stream, ident, message):
        """ipykernel's execute_request: the cell, its IOPub, its reply."""
        parent, content = message["header"], message["content"]
        code, silent = content["code"], content["silent"]
        if not silent:
            self.count += 1
            self.emit("execute_input", "iopub", parent, {"code": code, "execution_count": self.count})
        interrupted = False
        if code.startswith(("#run", "#swallow")):
            self.running, self.running_code = asyncio.get_running_loop().create_future(), code
            interrupted = await self.running == "interrupted"
            self.running = None
        reply = {"status": "ok", "execution_count": self.count, "user_expressions": {}, "payload": []}
        out, tail = io.StringIO(), []  # the cell's IOPub after its input
        exits = []
        self.ns["exit"] = lambda keep_kernel=False: exits.append(keep_kernel)
        try:
            if interrupted:
                raise KeyboardInterrupt()
            with contextlib.redirect_stdout(out):
                exec(code if not silent else "pass", self.ns)
        except (Exception, KeyboardInterrupt) as e:
            failure = {"ename": type(e).__name__, "evalue": str(e), "traceback": [f"{type(e).__name__}: {e}"]}
            tail.append(("error", failure))
            reply.update(status="error", **failure)
        if "_result" in self.ns:
            tail.insert(0, ("execute_result", {"data": {"text/plain": repr(self.ns.pop("_result"))}}))
        if out.getvalue():
            tail.insert(0, ("stream", {"name": "stdout", "text": out.getvalue()}))
        if exits:
            reply["payload"] = [{"source": "ask_exit", "keepkernel": exits[-1]}]
            self.exited = not exits[-1]
        for msg_type, body in tail:
            self.emit(msg_type, "iopub", parent, body)
        self.emit("execute_reply", "shell", parent, reply)
        if code.startswith("#hang-after"):
            self.free.clear()
        if code.endswith("#die-after"):
            asyncio.get_running_loop().call_soon(self.die)

    def interrupt(self):
        if self.running is not None and not self.running.done() and self.free.is_set() and \
                not self.running_code.startswith("#swallow"):
            self.running.set_result("interrupted")

    def resume(self):
        """A hung kernel lets go: what waited is answered, in order."""
        self.free.set()

    def finish(self):
        """The running cell ends."""
        self.running.set_result("finished")

    # The wire.

    def emit(self, msg_type, channel, parent, content, session=None, now=False):
        """A message to the server, delivered in a later pass of the loop (ten passes later on the channel that
        `order` holds back)."""
        if channel == "iopub" and parent.get("msg_type") == "execute_request" and self.lose_iopub:
            self.lose_iopub -= 1
            return
        message = {"header": {"msg_id": f"m{next(ids)}", "msg_type": msg_type, "session": session or self.sid,
                              "date": "2026-01-01T00:00:00.000000Z"},
                   "parent_header": parent, "msg_type": msg_type, "content": content, "channel": channel}
        message = json.loads(json.dumps(message))
        if now:
            return self.link.recovery.process(message)
        loop = asyncio.get_running_loop()

        def deliver(passes):
            if passes:
                loop.call_soon(deliver, passes - 1)
            else:
                self.link.recovery.process(message)

        late = session is None and (channel, self.order) in (("iopub", "reply-first"), ("shell", "idle-first"))
        deliver(10 if late else 1)

    def receive(self, message, again=False):
        if not again:
            self.received.append(message)
        msg_type, channel = message["header"]["msg_type"], message["channel"]
        if self.held is not None and msg_type == "execute_request":
            self.held.append(message)
        elif self.exited:
            if self.limbo is not None:
                self.limbo.append(message)
        elif channel == "control":
            asyncio.get_running_loop().create_task(self._control(message))
        else:
            self.shell.put_nowait(message)

    async def _control(self, message):
        await self.free.wait()
        parent = message["header"]
        self.emit("kernel_info_reply", "control", parent, {"status": "ok"})
        if self.lose_status:
            self.lose_status -= 1
        else:
            self.emit("status", "iopub", parent, {"execution_state": "busy"})
            self.emit("status", "iopub", parent, {"execution_state": "idle"})

    def hold(self):
        self.held = []

    def release(self, answer=True):
        """The held requests reach the kernel process now running, or are lost."""
        held, self.held = self.held, None
        for message in held if answer else ():
            self.receive(message, again=True)

    def codes(self):
        """The code of each cell the server sent (its own silent requests aside)."""
        return [m["content"]["code"] for m in self.received
                if m["header"]["msg_type"] == "execute_request" and not m["content"]["silent"]]

    def die(self, now=False):
        """The kernel dies; Jupyter says "restarting" and starts a new process."""
        self.emit("status", "iopub", {}, {"execution_state": "restarting"}, session="jupyter", now=now)
        self.fresh()

    def give_up(self):
        """The kernel dies and Jupyter gives up: the kernel and its session are gone."""
        self.emit("status", "iopub", {}, {"execution_state": "dead"}, session="jupyter")
        self.link.gone = True
        self.fresh()
        self.exited, self.limbo = True, None


class Link:
    """The context's link (messaging.py's ContextWebSocket) to a fake kernel."""

    language = "python"

    def __init__(self, kernel=None, name="ctx"):
        self.context_id, self.session_id, self.public_id = f"{name}-kernel", f"{name}-session", name
        self.kernel = kernel or Kernel()
        self.kernel.link = self
        self.recovery = kr.Recovery(self)
        self.interrupts = self.restarts = 0
        self.gone = False  # Jupyter no longer has the kernel (its session's deletion ended it, or it gave up)
        self.restart_gate: asyncio.Event | None = None  # restart_kernel waits for it
        self.restart_failure = None  # the status restart_kernel answers instead of restarting
        self.on_restart = None  # called as Jupyter restarts the kernel, before it answers
        self.reopen_gate: asyncio.Event | None = None
        self.on_reopen = None
        self.refusals = 0  # deletions Jupyter refuses
        self.deleted: list = []  # (path, status)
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
            return self.delete(path)
        if self.gone:
            return 404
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

    def delete(self, path):
        if self.refusals:
            self.refusals -= 1
            status = 500
        else:
            status = 404 if self.gone else 204
            self.gone = True  # a session's deletion ends its kernel
        self.deleted.append((path, status))
        return status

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
        if link.recovery.state is kr.State.REMOVED:
            await successor.recovery.close()
            raise kr.ContextRemoved()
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


def registered(link):
    """What the recovery still holds once its work is done: nothing."""
    recovery = link.recovery
    return {"executions": list(recovery.kernel.executions), "steps": [s.name for s in recovery.steps],
            "current": recovery.current and recovery.current.name}
