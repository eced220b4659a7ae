"""The recovery of a context's kernel in E2B's code-interpreter server (this image's own file, next to the
server's): each context's Recovery reaches Jupyter only through the context's link (send, reopen, jupyter,
global_env, output, replace_dead). Each rule is stated once, here; the code names it ("(R4)").

How it is built: a Kernel is one kernel process (its session, whether it answered and was heard, the executions
sent to it), replaced at each restart, so "the kernel a cell was sent to" is an identity. The State moves in one
place, move(), which refuses a move MOVES does not allow. The steps (each call, each restart the server makes)
wait in one queue, run one at a time by one task.

R1. A call's step waits for a ready kernel, sends the code once, awaits its end and, if its client left, ends it;
    a call whose client leaves first is never sent. Waits are bounded, but for a kernel at work (R3) and in doubt.
R2. Of a call whose client leaves, a send begun goes out; code sent is interrupted in the kernel that runs it
    (again if not heard to start, or after a restart) and, still running INTERRUPT_GRACE later, ended by a restart.
R3. The server bounds only what it asks of a kernel that holds no user's state: its own request (a new context's
    working directory) within REQUEST_TIMEOUT, a restarted kernel's start (R4). A call waits as long as its
    kernel is busy; a client's restart mends a hung one. Jupyter's REST requests are bounded.
R4. After a restart nothing is sent until the new kernel is alive (it answered a control kernel_info, or a
    message of its session came) and heard (a probe's IOPub status came) within READY_TIMEOUT, else it is dead.
R5. Code is never sent twice. At a restart an execution heard from the old kernel ends with an error naming the
    cause (one that replied, as it is); one not heard is in doubt: a message of the old kernel says it ran there;
    its IOPub from the new one, that it runs there (told); else a shell probe answered in full (reply and idle):
    its reply came, it ran there, its output lost; none, it did not.
R6. The calls that waited across a restart, and the first after one between calls, are told on stderr; a line
    kept for the next call is told until a stream sent it; a client's restart is told by its answer.
R7. Dead (Jupyter gave up, an interrupt 404, a kernel not ready in time, a failed restart none followed): what
    runs or is in doubt ends with ContextDead; the next calls run in a context made in its place, the first told
    why; a failed making (its call told no kernel started) is made again by the next call or restart.
R8. A restart through Jupyter's API is known from a kernel session never seen before (asked for while a call
    hears nothing); the server's restarts are told by their cause.
R9. One restart at a time, joined by whoever asks meanwhile, made if none followed the moment asked; Jupyter's
    refusal is a death unless a restart follows within NOTICE_TIMEOUT.
R10. A client's restart goes ahead of the calls waiting, cutting short the step under way (a call not sent runs
    after it): the code being sent goes out first, the execution sent ends with an error naming the request;
    answered once a kernel that ran nothing since is ready (one under way or asked before).
R11. A reply with an ask_exit payload (exit(), not keep_kernel) restarts the kernel, a step after the cell's: an
    execution ends once its reply and idle came.
R12. A removal ends everything at once: steps cancelled, executions ended, waiting calls told their code was not
    run, a restart answered as for an unknown context; session and kernel deleted (again while Jupyter
    refuses), the kernel's processes awaited together, killed at END_TIMEOUT (one that ended is no error).
R13. Env vars that cannot be set, or any outside python, fail the call before anything is sent, naming the
    variable, not the value.
R14. A call's env vars, with the sandbox's (read once), travel in its cell's request: kernel_env.py sets the
    sandbox's once in each kernel process, the call's just before the cell, and puts the earlier values back just
    after it, so a cell runs with exactly its env wherever it runs, or not at all. The log holds names only.
R15. One outcome a call: a failed send is not tried again (it may have run, said so); an aborted request ends with
    ExecutionAborted, or the error the kernel names; a request of the server's ends with its reply.
"""

import asyncio
import collections
import contextlib
import datetime
import enum
import logging
import os
import signal
import uuid
from typing import Callable, Dict, Optional

logger = logging.getLogger(__name__)

KEEPALIVE_INTERVAL = 5  # seconds between keepalives while a call's output waits
INTERRUPT_GRACE = 3  # seconds an interrupted cell has to end before a kernel restart
REQUEST_TIMEOUT = 10  # seconds for the server's own request, the sandbox's env vars, Jupyter's REST requests
RESTART_TIMEOUT = 60  # seconds for Jupyter's restart of a kernel
READY_TIMEOUT = 60  # seconds for a restarted kernel to answer and be heard
NOTICE_TIMEOUT = 10  # seconds for a restart to follow one Jupyter refused
END_TIMEOUT = 10  # seconds for a removed kernel's processes to end before they are killed
KILL_TIMEOUT = 2  # seconds for killed processes to end
DELETE_INTERVAL, DELETE_ATTEMPTS = 1, 60  # seconds between deletions Jupyter refuses, and how many
PROBE_INTERVAL = 0.5  # seconds between kernel_info requests to a restarted kernel
SESSION_CHECK_INTERVAL = 1  # seconds without a message before the kernel is asked who it is
START_TIMEOUT = 120  # seconds for the default context's making at start-up (start-up.sh waits as long for Jupyter)
ENV = "e2b_env"  # the execute_request metadata kernel_env.py reads (R14)


class State(enum.Enum):
    READY = "ready"
    RESTARTING = "restarting"  # until the new kernel is alive and heard (R4)
    DEAD = "dead"  # for good: calls run in a context made in its place (R7)
    REMOVED = "removed"


MOVES = {State.READY: {State.RESTARTING, State.DEAD, State.REMOVED},
         State.RESTARTING: {State.RESTARTING, State.READY, State.DEAD, State.REMOVED},
         State.DEAD: {State.REMOVED}, State.REMOVED: set()}

DIED, EXITED, REQUESTED = "after the kernel died", "after the kernel was asked to exit", "at a client's request"
END, DEAD_END = "end", "dead"  # an execution's last item; before it, one that says it ran nowhere (R7)
UNEXPECTED = ("UnexpectedEndOfExecution", "Connection to the execution was closed before the execution was finished")
NOT_RUN = "The context was removed before this code was sent; the code was not run"


class ContextRemoved(Exception):
    pass


def error(name: str, value: str, traceback: str = "") -> dict:
    return {"type": "error", "name": name, "value": value, "traceback": traceback}


def restarting(text: str) -> dict:
    return error("ContextRestarting", text)


def notice(text: str, name: str = "ContextRestarting") -> dict:
    return {"type": "stderr", "text": f"{name}: {text}\n", "timestamp": datetime.datetime.now(datetime.timezone.utc)}


def invalid_env_var(env_vars: Optional[Dict[str, str]], language: str) -> Optional[str]:
    """Why a call's env cannot be set (R13); None if it can."""
    for name, value in (env_vars or {}).items():
        try:
            f"{name}{value}".encode("utf-8", "surrogateescape")
            reason = ("its name is empty" if not name else "its name contains '='" if "=" in name else
                      "its name contains a NUL character" if "\0" in name else
                      "its value contains a NUL character" if "\0" in value else None)
        except UnicodeEncodeError:
            reason = "it holds a character an environment cannot"
        if reason:
            return f"Env var {name!r} cannot be set: {reason}; the code was not run"
    if env_vars and language != "python":
        return f"Env vars are set in python contexts only, not {language}; the code was not run"
    return None


async def end_kernel(kernel_id: str):
    """A deleted kernel's processes (started with its connection file) end, awaited together (R12)."""
    loop, argument = asyncio.get_running_loop(), f"kernel-{kernel_id}.json".encode()
    ending: Dict[int, tuple] = {}  # pidfd -> (pid, ended)
    try:
        for pid in [int(entry.name) for entry in os.scandir("/proc") if entry.name.isdigit()]:
            with contextlib.suppress(OSError), open(f"/proc/{pid}/cmdline", "rb") as f:
                if argument in map(os.path.basename, f.read().split(b"\0")):
                    pidfd = os.pidfd_open(pid)
                    ending[pidfd] = pid, loop.create_future()
                    loop.add_reader(pidfd, lambda ended=ending[pidfd][1]: ended.done() or ended.set_result(None))
        left = list(ending)
        for kill in (False, True):
            for pidfd in left if kill else ():
                logger.error(f"Process {ending[pidfd][0]} of kernel {kernel_id} outlived it: killing it")
                with contextlib.suppress(ProcessLookupError):
                    signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            if left:
                await asyncio.wait([ending[pidfd][1] for pidfd in left], timeout=KILL_TIMEOUT if kill else END_TIMEOUT)
            left = [pidfd for pidfd in left if not ending[pidfd][1].done()]
    finally:
        for pidfd in ending:
            loop.remove_reader(pidfd)
            os.close(pidfd)


async def alive(link):
    """`link`, or the context made in place of it once it was dead (R7); ContextRemoved once it is removed."""
    while link.recovery.state is State.DEAD:
        making = link.recovery.successor
        if making is None or making.done() and (making.cancelled() or making.exception() is not None):
            making = link.recovery.successor = link.replace_dead(link)
        await asyncio.wait([making, link.recovery.removed], return_when=asyncio.FIRST_COMPLETED)
        failure = "cancelled" if making.cancelled() else making.exception() if making.done() else None
        if link.recovery.state is State.REMOVED or isinstance(failure, ContextRemoved):
            raise ContextRemoved()
        if failure:
            raise RuntimeError(f"No new context: the kernel could not start ({failure}); the next call tries again")
        link = making.result()
    if link.recovery.state is State.REMOVED:
        raise ContextRemoved()
    return link


class Kernel:
    """One kernel process: its session, whether it answered (alive) and its IOPub reached the server (heard), the
    executions sent to it or taken over in doubt (R5), its probes; `cause`, why it replaced the one before."""

    def __init__(self, number: int, cause: str = ""):
        self.number, self.cause, self.session = number, cause, None
        self.alive = self.heard = number == 0  # a context's first kernel answered as it was made
        self.fresh = True  # no client's code was sent to it (R10)
        self.executions: Dict[str, Execution] = {}
        self.probes: Dict[str, dict] = {}  # msg_id -> {"channel", "replied", "idle"}
        self.prober: Optional[asyncio.Task] = None

    def doubt(self) -> bool:
        return any(execution.in_doubt for execution in self.executions.values())


class Execution:
    """Code for a kernel: a call's cell, or a request of the server's own. Its items go to `items`, END last."""

    def __init__(self, recovery: "Recovery", code: str, env: Optional[Dict[str, str]] = None, request: bool = False):
        loop = asyncio.get_running_loop()
        self.id, self.code, self.env, self.request = str(uuid.uuid4()), code, dict(env or {}), request
        self.items: asyncio.Queue = asyncio.Queue()
        self.done, self.left = loop.create_future(), loop.create_future()  # END queued; its client left (how)
        self.done.add_done_callback(lambda _: recovery.changed())
        self.kernel: Optional[Kernel] = None  # the kernel it was sent to, or that took it over in doubt
        self.arrived = recovery.kernel.number
        self.heard = self.idle = self.in_doubt = self.errored = False
        self.reply: Optional[dict] = None

    def tell(self, item: dict, number: int, line=None):
        """An item that tells of kernel `number` (and of a `line` kept for the next call) once sent (R6)."""
        item["told"] = number, line
        self.items.put_nowait(item)

    def fail(self, item: dict, number: int = -1):
        if not self.errored:
            self.errored = True
            self.tell(item, number)

    def end(self, *items):
        if not self.done.done():
            self.in_doubt = False
            for item in (*items, END):
                self.items.put_nowait(item)
            self.done.set_result(None)
            if self.kernel is not None:
                self.kernel.executions.pop(self.id, None)


class Step:
    """A step (R1): `run` when its turn comes; a call's `execution`; `done` once it ran, or was dropped."""

    def __init__(self, name: str, run: Callable, execution: Optional[Execution] = None):
        self.name, self.run, self.execution, self.task = name, run, execution, None
        self.done = asyncio.get_running_loop().create_future()

    def finish(self, removed: bool = False):
        """It ran, or the context was removed before it ended (R12)."""
        if removed and self.execution is not None:
            self.execution.end(error("ContextRemoved", NOT_RUN))
        if not self.done.done():
            self.done.set_result(None)


class Recovery:
    """A context's kernel (a Kernel, replaced at each restart), its state and its steps."""

    def __init__(self, link):
        self.link, self.state, self.kernel = link, State.READY, Kernel(0)
        self.sessions: set = set()  # every kernel session seen (R8)
        self.steps: collections.deque = collections.deque()
        self.current: Optional[Step] = None  # the step under way
        self.sending: Optional[asyncio.Task] = None  # the send of a call's code (R2)
        self.restarting: Optional[asyncio.Task] = None  # a restart the server asked Jupyter for (R9)
        self.expected: Optional[str] = None  # its cause
        self.told, self.pending = 0, []  # the newest kernel a client was told of; lines for the next call (R6)
        self.after, self.successor = "", None  # why it is dead; the making of the context in its place (R7)
        self.removed = asyncio.get_running_loop().create_future()
        self.sandbox_env: Optional[Dict[str, str]] = None
        self.heard_at = 0.0  # when the last message came (R8)
        self._tasks, self._runner, self._wake = set(), None, asyncio.Event()

    def move(self, state: State):
        """The one place the state moves; a move MOVES does not allow is refused."""
        if state not in MOVES[self.state]:
            raise RuntimeError(f"Kernel {self.link.context_id}: no move from {self.state.value} to {state.value}")
        self.state = state
        self.changed()

    def changed(self):
        self._wake.set()
        self._wake = asyncio.Event()

    async def until(self, condition: Callable[[], bool], limit: Optional[float] = None):
        async with asyncio.timeout(limit):
            while not condition():
                await self._wake.wait()

    async def settled(self):
        """A restart under way has ended: the kernel is ready, or gone for good."""
        await self.until(lambda: self.state is not State.RESTARTING)

    def start(self, coro, name: str) -> asyncio.Task:
        """A task of the context's, which a removal ends (R12)."""
        task = asyncio.create_task(coro, name=name)
        self._tasks.add(task)
        task.add_done_callback(self._done)
        if self.state is State.REMOVED:
            task.cancel()
        return task

    def _done(self, task: asyncio.Task):
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.error(f"{task.get_name()} failed: {task.exception()!r}")
        self.changed()

    def ask(self, step: Step, first: bool = False) -> Step:
        """Queue a step (R1): last, or `first`, ahead of those waiting."""
        if self.state is State.REMOVED:
            step.finish(removed=True)
            return step
        (self.steps.appendleft if first else self.steps.append)(step)
        self._runner = self._runner or self.start(self._run(), "steps")
        self.changed()
        return step

    async def _run(self):
        while True:
            await self.until(lambda: bool(self.steps))
            step = self.current = self.steps.popleft()
            step.task = self.start(step.run(), step.name)
            await asyncio.wait([step.task])
            self.current = None
            if step not in self.steps:  # not put back to run again (R10)
                step.finish()

    def message(self, msg_id: str, msg_type: str, channel: str, content: dict, metadata: Optional[dict] = None):
        header = {"msg_id": msg_id, "username": "e2b", "session": self.link.session_id, "msg_type": msg_type,
                  "version": "5.3", "date": datetime.datetime.now(datetime.timezone.utc).isoformat()}
        return {"header": header, "parent_header": {}, "metadata": metadata or {}, "content": content, "channel": channel}

    def execute_request(self, execution: Execution) -> dict:
        """Its env vars in the metadata of a python cell (R14)."""
        python = not execution.request and self.link.language == "python"
        return self.message(execution.id, "execute_request", "shell", {
            "code": execution.code, "silent": execution.request, "store_history": True, "user_expressions": {},
            "stop_on_error": True, "allow_stdin": False},
            {ENV: {"sandbox": self.sandbox_env or {}, "call": execution.env}} if python else None)

    async def jupyter(self, method: str, path: str, limit: Optional[float] = None):
        """A request to Jupyter's REST API (R3): the status it answered, or what failed."""
        try:
            async with asyncio.timeout(limit or REQUEST_TIMEOUT):
                return await self.link.jupyter(method, path)
        except Exception as e:
            return repr(e)

    async def delete(self, what: str):
        """Delete the session and the kernel, then end its processes (R12); what failed, or None."""
        failed = None
        for path in (f"sessions/{self.link.session_id}", f"kernels/{self.link.context_id}"):
            for _ in range(DELETE_ATTEMPTS):
                status = await self.jupyter("DELETE", path)
                if status in (204, 404, 410):
                    logger.info(f"Done with the {what}'s {path} ({status})")
                    status = None
                    break
                logger.error(f"Failed to delete {path}: {status}")
                await asyncio.sleep(DELETE_INTERVAL)
            failed = failed or status
        await end_kernel(self.link.context_id)
        return failed

    async def close(self):
        """A removal (R12): everything of the context ends at once."""
        if self.state is not State.REMOVED:
            self.move(State.REMOVED)
            self.removed.set_result(None)
            for execution in list(self.kernel.executions.values()):
                execution.end(error(*UNEXPECTED))
            for step in [*([self.current] if self.current else []), *self.steps]:
                step.finish(removed=True)
            self.steps.clear()
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    # The calls.

    async def execute(self, code: str, env_vars: Optional[Dict[str, str]], access_token: Optional[str]):
        """A call: its step queued (R1), its items streamed, keepalives while none come (a write notices a client
        that left, told to its step: R2), or run in the context made in place of a dead one (R7)."""
        invalid = invalid_env_var(env_vars, self.link.language)
        if invalid:
            logger.error(invalid)
            yield error("InvalidEnvVar", invalid)
            return
        execution, dead = Execution(self, code, env_vars), False
        self.ask(Step("call", lambda: self._call(execution, access_token), execution))
        try:
            while True:
                try:
                    item = await asyncio.wait_for(execution.items.get(), timeout=KEEPALIVE_INTERVAL)
                except TimeoutError:
                    item = {"type": "keepalive"}
                if item is END:
                    break
                dead, told = dead or item is DEAD_END, item.pop("told", None) if isinstance(item, dict) else None
                if item is not DEAD_END:
                    yield item
                if told is not None:  # the client heard of it (R6)
                    self.told = max(self.told, told[0])
                    if told[1] in self.pending:
                        self.pending.remove(told[1])
        except (asyncio.CancelledError, GeneratorExit) as left:
            self.leave(execution, " (the response was closed)" if isinstance(left, GeneratorExit) else "")
            raise
        if not dead:
            return
        try:
            successor = await alive(self.link)
        except Exception as e:
            yield error("ContextRemoved", NOT_RUN) if isinstance(e, ContextRemoved) else error("ContextDead", str(e))
            return
        async with contextlib.aclosing(successor.recovery.execute(code, env_vars, access_token)) as items:
            async for item in items:
                yield item

    def leave(self, execution: Execution, how: str):
        """The call's client left (R2): its step ends it."""
        if execution.kernel is None:
            logger.warning(f"Client disconnected before its code was sent{how}: the code is not sent")
        elif self.sending is not None and not self.sending.done():
            logger.warning("Client disconnected while its code was sent: it is interrupted once sent")
        execution.left.set_result(how)

    async def _call(self, execution: Execution, access_token: Optional[str]):
        """A call's step (R1, R2): a ready kernel, the code sent once, its end awaited."""
        if not execution.left.done() and self.link.language == "python" and self.sandbox_env is None:
            try:
                async with asyncio.timeout(REQUEST_TIMEOUT):
                    self.sandbox_env = dict(await self.link.global_env(access_token))
            except Exception as e:
                failed = f"The env vars {sorted(execution.env)} could not be set: the sandbox's could not be read ({e!r})"
                logger.error(failed)
                return execution.end(error("EnvVarsNotSet", f"{failed}; the code was not run"))
        while not execution.left.done():
            await self.settled()
            kernel = self.kernel
            if self.state is not State.READY:
                return execution.end(DEAD_END if self.state is State.DEAD else error("ContextRemoved", NOT_RUN))
            await self.link.reopen()
            if self.kernel is kernel and self.state is State.READY and not execution.left.done():
                break
        else:
            return execution.end()
        self._notices(execution)
        loop = asyncio.get_running_loop()
        kernel.fresh, execution.kernel, kernel.executions[execution.id] = False, kernel, execution
        self.sending = self.start(self._send(execution), "send")
        await asyncio.shield(self.sending)  # a send begun goes out (R2)
        while not execution.done.done():
            await asyncio.wait([execution.done, execution.left], timeout=SESSION_CHECK_INTERVAL,
                               return_when=asyncio.FIRST_COMPLETED)
            if execution.left.done() and not execution.done.done():
                return await self._end_abandoned(execution)
            if self.state is State.READY and loop.time() - self.heard_at >= SESSION_CHECK_INTERVAL:
                await self.probe(None)  # (R8)

    def _notices(self, execution: Execution):
        """What the call is told as its code is sent (R6)."""
        lines, number = list(self.pending), self.kernel.number
        if number > min(execution.arrived, self.told):
            when = "while this execution waited" if execution.arrived < number else "since the previous execution"
            lines.insert(0, ("ContextRestarting", f"Context was restarted {self.kernel.cause} {when}: this code ran in "
                                                  "the new kernel, the earlier state is gone"))
        for line in lines:
            execution.tell(notice(line[1], line[0]), number, line)

    async def _send(self, execution: Execution):
        """Send the code once (R15); env values stay out of the log (R14)."""
        try:
            logger.info(f"Sending code for the execution ({execution.id}), env vars {sorted(execution.env)}: "
                        f"{execution.code}")
            await self.link.send(self.execute_request(execution))
        except Exception as e:
            logger.error(f"Failed to send execution request: {e!r}")
            execution.fail(error("WebSocketError", "The connection to the kernel failed while the code was sent: it "
                                                   "may have run, it was not sent again"))
            execution.end()

    async def _end_abandoned(self, execution: Execution):
        """Code sent whose client left (R2)."""
        logger.warning(f"Client disconnected during execution ({execution.id}), interrupting kernel"
                       f"{execution.left.result()}")
        again = False  # interrupted again in this kernel
        while True:
            await self.until(lambda: execution.done.done() or self.state is not State.RESTARTING)
            if execution.done.done() or self.state is not State.READY:
                return
            kernel, running = self.kernel, execution.heard
            status = await self.jupyter("POST", f"kernels/{self.link.context_id}/interrupt")
            if status == 404:
                self.died("Jupyter does not know it (deleted through its API)")
            elif status not in (200, 204):
                logger.error(f"Failed to interrupt kernel {self.link.context_id}: {status}")
            with contextlib.suppress(TimeoutError):
                await self.until(lambda: execution.done.done() or self.kernel is not kernel or
                                 self.state is not State.READY, INTERRUPT_GRACE)
            if execution.done.done() or self.state is State.DEAD:
                return
            if self.kernel is not kernel:
                logger.warning(f"Execution {execution.id}: the kernel restarted after the interrupt was sent (it "
                               "reached the old kernel), interrupting it in the new kernel")
                again = False
            elif not running and not again:
                logger.warning(f"Execution {execution.id} outlived an interrupt sent before it was heard to start, "
                               "interrupting it again")
                again = True
            else:
                logger.warning(f"Execution {execution.id} outlived the interrupt, restarting the kernel")
                return await self.restart("to end a cell that ignored the interrupt" if running else
                                          "to end a cell never heard to start that outlived the interrupt", kernel)

    async def request(self, code: str) -> Optional[dict]:
        """A silent request of the server's own to a kernel just made (R3): its reply; None if it failed, or none
        came within REQUEST_TIMEOUT."""
        execution = Execution(self, code, request=True)
        with contextlib.suppress(Exception):
            async with asyncio.timeout(REQUEST_TIMEOUT):
                await self.link.reopen()
                execution.kernel, self.kernel.executions[execution.id] = self.kernel, execution
                await self.link.send(self.execute_request(execution))
                await asyncio.wait([execution.done])
        execution.end()
        return execution.reply

    # Restarts.

    async def restart(self, cause: str, since: Kernel):
        """Have kernel `since` restarted (R9) and see the restart end."""
        if self.restarting is None or self.restarting.done():
            self.restarting = self.start(self._restart(cause, since), "restart")
        await asyncio.shield(self.restarting)
        await self.settled()

    async def _restart(self, cause: str, since: Kernel):
        await self.settled()
        if self.kernel is not since or self.state is not State.READY:
            return  # it restarted meanwhile, or is gone
        self.expected = cause
        status = await self.jupyter("POST", f"kernels/{self.link.context_id}/restart", RESTART_TIMEOUT)
        if status in (200, 204):
            return self.replace(cause) if self.kernel is since else None
        self.expected = None
        logger.error(f"Kernel {self.link.context_id} not restarted: {status}")
        with contextlib.suppress(TimeoutError):
            await self.until(lambda: self.kernel is not since or self.state is not State.READY, NOTICE_TIMEOUT)
        if self.kernel is since:
            self.died(f"restart failed: {status}", "its kernel could not be restarted")

    async def restart_for_client(self):
        """A client's restart (R10)."""
        since, current = self.kernel.number - (self.state is State.RESTARTING), self.current
        if current is not None and current.name != "restart":
            self.current = None  # cut short once
            current.task.cancel()
            if current.execution is not None and current.execution.kernel is None:
                self.steps.appendleft(current)  # not sent: it runs after the restart
        step = self.ask(Step("restart", lambda: self._restart_for_client(since)), first=True)
        await asyncio.wait([step.done])
        if self.state is State.REMOVED:
            raise ContextRemoved()

    async def _restart_for_client(self, since: int):
        if self.sending is not None:
            await asyncio.wait([self.sending], timeout=REQUEST_TIMEOUT)  # the code under way goes out first
        if self.restarting is not None:
            await asyncio.wait([self.restarting])
        await self.settled()
        if self.state is State.READY and not (self.kernel.number > since and self.kernel.fresh):
            for execution in [execution for execution in self.kernel.executions.values() if not execution.request]:
                self.cut_short(execution, REQUESTED, -1)
            await self.restart(REQUESTED, self.kernel)
        self.told = max(self.told, self.kernel.number)

    def replace(self, default: str):
        """The kernel restarted (R4, R5, R8): a new Kernel in its place, for the cause the server expected, else
        `default`."""
        cause, self.expected = self.expected or default, None
        if self.state in (State.DEAD, State.REMOVED):
            return
        logger.error(f"Kernel {self.link.context_id} restarted {cause}")
        old, new = self.kernel, Kernel(self.kernel.number + 1, cause)
        self.kernel = new
        if old.prober is not None:
            old.prober.cancel()
        for execution in list(old.executions.values()):
            if execution.request or execution.reply is not None:
                execution.end()
            elif execution.heard:
                self.cut_short(execution, cause, new.number)
            else:
                execution.in_doubt, execution.kernel, new.executions[execution.id] = True, new, execution
        old.executions.clear()
        self.move(State.RESTARTING)
        new.prober = self.start(self._probe(new), "await_new_kernel")

    @staticmethod
    def cut_short(execution: Execution, cause: str, number: int):
        execution.fail(restarting(f"Context was restarted {cause} before this code finished; the earlier state is "
                                  "gone"), number)
        execution.end()

    def died(self, why: str, after: str = "its kernel died"):
        """The kernel is gone for good (R7)."""
        if self.state in (State.DEAD, State.REMOVED):
            return
        logger.error(f"Kernel {self.link.context_id} is dead: {why}")
        self.after = after
        if self.kernel.prober is not None:
            self.kernel.prober.cancel()
        dead = error("ContextDead", "The kernel died and was not restarted; the next execution runs in a new context")
        for execution in list(self.kernel.executions.values()):
            execution.end(*(() if execution.request else (dead,)))
        self.move(State.DEAD)

    def follow(self, dead: "Recovery"):
        """This context replaces `dead`: the next call is told (R6, R7)."""
        self.pending.append(("ContextRestarting", f"Context was replaced after {dead.after}: this code ran in a new "
                                                   "context, the earlier state is gone"))

    async def _probe(self, kernel: Kernel):
        """Probe a restarted kernel on its control channel until it is alive and heard (R4), then on its shell
        channel while executions are in doubt (R5)."""
        loop = asyncio.get_running_loop()
        began, alive_since, interval = loop.time(), None, PROBE_INTERVAL
        while not (kernel.alive and kernel.heard):
            alive_since = alive_since or (kernel.alive and loop.time())
            if loop.time() >= (alive_since or began) + READY_TIMEOUT:
                return self.died(
                    f"the restarted kernel was not {'heard' if alive_since else 'alive'} within {READY_TIMEOUT} s",
                    "its restarted kernel's output did not reach the server" if alive_since else
                    "its restarted kernel did not answer")
            if not await self.probe(kernel, "control"):
                return
            with contextlib.suppress(TimeoutError):
                await self.until(lambda: kernel.alive and kernel.heard, interval)
        self.move(State.READY)
        while kernel.doubt():
            if not await self.probe(kernel, "shell"):
                return
            interval = min(interval * 2, 8)
            with contextlib.suppress(TimeoutError):
                await self.until(lambda: not kernel.doubt(), interval)

    async def probe(self, kernel: Optional[Kernel], channel: str = "control") -> bool:
        """A kernel_info request: a probe of `kernel` (R4, R5), or without one, a check of who the kernel is, which
        kernel_of() reads (R8)."""
        msg_id = str(uuid.uuid4())
        if kernel is not None:
            kernel.probes[msg_id] = {"channel": channel, "replied": False, "idle": False}
        try:
            await self.link.send(self.message(msg_id, "kernel_info_request", channel, {}))
            return True
        except Exception as e:
            return kernel is not None and self.died(f"probe not sent: {e!r}")

    # Messages.

    def kernel_of(self, data: dict) -> Optional[Kernel]:
        """The kernel a message came from: the current one, or None for an earlier one. A session never seen
        before, in a message only a kernel sends (Jupyter writes some with its own), is a new kernel's (R8)."""
        session, msg_type = data.get("header", {}).get("session"), data.get("msg_type", "")
        if not session or session == self.kernel.session:
            return self.kernel
        if session in self.sessions:
            return None
        if not (msg_type.endswith("_reply") or msg_type in ("status", "execute_input")):
            return self.kernel
        self.sessions.add(session)
        if self.kernel.session is not None:
            self.replace("through Jupyter's API")
        if self.state in (State.DEAD, State.REMOVED):
            return None
        self.kernel.session, self.kernel.alive = session, True
        self.changed()
        return self.kernel

    def process(self, data: dict):
        """A message from the kernel's websocket."""
        msg_type, content = data["msg_type"], data.get("content", {})
        state = content.get("execution_state") if msg_type == "status" else None
        if state in ("restarting", "dead"):  # Jupyter's word
            return self.replace(DIED) if state == "restarting" else self.died("Jupyter gave up restarting it")
        self.heard_at = asyncio.get_running_loop().time()
        kernel, parent = self.kernel_of(data), data.get("parent_header", {}).get("msg_id")
        if kernel is None:  # an earlier kernel's
            execution = self.kernel.executions.get(parent)
            return self.settle(execution, "old") if execution is not None and execution.in_doubt else None
        if parent in kernel.probes:
            return self.probed(kernel, parent, data)
        if (execution := kernel.executions.get(parent)) is None:
            return
        if execution.in_doubt and data.get("channel") == "iopub":
            self.settle(execution, "iopub", data)
        execution.heard = True
        if msg_type == "error" or msg_type == "execute_reply" and content.get("status") == "error":
            execution.fail(error(content.get("ename", ""), content.get("evalue", ""),
                                 "".join(content.get("traceback", []))))
        if msg_type in ("stream", "display_data", "execute_result"):
            item = self.link.output(data)  # None for a stream other than stdout and stderr
            if item is not None:
                execution.items.put_nowait(item)
        elif msg_type == "execute_input":
            execution.items.put_nowait({"type": "number_of_executions", "execution_count": content["execution_count"]})
        elif state == "idle":
            execution.idle = True  # it ends with its reply too, which may say the kernel exits (R11)
            if execution.reply is not None:
                execution.end()
        elif msg_type == "execute_reply":
            execution.reply = content
            if content.get("status") == "aborted":
                execution.end(error(content.get("ename") or "ExecutionAborted",
                                    content.get("evalue") or "Execution was aborted"))
            elif not execution.request and any(isinstance(payload, dict) and payload.get("source") == "ask_exit"
                                               and not payload.get("keepkernel")
                                               for payload in content.get("payload") or []):
                logger.warning(f"Kernel {self.link.context_id} was asked to exit")
                self.expected = self.expected or EXITED
                self.ask(Step("exit", lambda: self.restart(EXITED, kernel)), first=True)
            if execution.idle or execution.request:
                execution.end()

    def probed(self, kernel: Kernel, msg_id: str, data: dict):
        """A message that answers a probe (R4, R5)."""
        probe = kernel.probes[msg_id]
        if data["msg_type"] == "status":
            kernel.heard = True
            probe["idle"] = data.get("content", {}).get("execution_state") == "idle"
        elif data["msg_type"] == "kernel_info_reply":
            kernel.alive = probe["replied"] = True
        if probe["channel"] == "shell" and probe["replied"] and probe["idle"]:
            for execution in [execution for execution in kernel.executions.values() if execution.in_doubt]:
                self.settle(execution, "probe")
        self.changed()

    def settle(self, execution: Execution, evidence: str, data: Optional[dict] = None):
        """The in-doubt rule (R5), on its evidence: "old", a message of the old kernel; "iopub", its IOPub from the
        new one; "probe", a shell probe sent after it, answered in full."""
        execution.in_doubt, cause, number = False, self.kernel.cause, self.kernel.number
        if evidence == "old":
            return self.cut_short(execution, cause, number)
        if evidence == "probe" and execution.reply is None:
            execution.fail(restarting(f"Context was restarted {cause}: this code may have run in the old kernel, it "
                                      "was not run again; the earlier state is gone"), number)
        else:
            told, self.kernel.fresh = "it ran in the new kernel, the earlier state is gone", False
            if data is None:
                told += "; its output did not reach the server"
            elif data["msg_type"] != "execute_input" and data["content"].get("execution_state") != "busy":
                told += " (the start of its output may be missing)"
            execution.tell(notice(f"Context was restarted {cause}, before this code started: {told}"), number)
            if data is not None:
                return self.changed()
        execution.end()

    def lost(self):
        """The connection ended."""
        lost = error("WebSocketError", "The connections was lost, rerun the code to get the results")
        for execution in list(self.kernel.executions.values()):
            execution.end(lost, error(*UNEXPECTED))
