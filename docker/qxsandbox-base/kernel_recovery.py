"""The recovery of a context's kernel in E2B's code-interpreter server (this image's own file, next to the
server's): each context's Recovery reaches Jupyter only through the context's link (send, reopen, jupyter,
global_env, output, replace_dead). Each rule is stated once, here; the code names it ("(R4)").

R1. A Recovery owns the executions sent to the kernel, its state (ready; restarting until a new kernel is alive
    and heard; dead; removed), generation and steps, run one at a time in the order asked, as tasks no caller
    leaving cuts short. A call waits under the lock for the steps asked before it and a ready kernel; one that
    gives up meanwhile is never sent. Waits wake on one event and are bounded, but for executions in doubt (R5).
R2. Of a call whose client leaves, code not sent is never sent, a send begun goes out, code sent is interrupted
    in the kernel that runs it (again if not heard to start, or after a restart) and, still running
    INTERRUPT_GRACE later, ended by a restart.
R3. A request of the server's own (env, restore, working directory) unanswered within REQUEST_TIMEOUT is
    abandoned (R2), a call's env then set again in the new kernel; Jupyter's requests are bounded too.
R4. After a restart nothing is sent until the new kernel is alive (it answered a control kernel_info, or a
    message of its session came) and heard (a probe's IOPub status came) within READY_TIMEOUT, else it is dead.
R5. Code is never sent twice. At a restart an execution heard from the old kernel ends with an error naming the
    cause; one not heard is in doubt: its IOPub from the new kernel means it runs there, told (without its env:
    an error); its reply alone before a shell probe's, that it ran, its output lost; neither, that it did not.
R6. The calls that waited across a restart, and the first after one between calls, are told on stderr; a line
    kept for the next call is told until a stream sent it; a client's restart is told by its step.
R7. Dead (Jupyter gave up, an interrupt 404, a kernel not ready in time, a failed restart none followed): what
    runs or is in doubt ends with ContextDead; the next calls run in a context made in its place, the first told
    why; a failed making (its call told no kernel started) is made again by the next call or restart.
R8. A restart through Jupyter's API is known from a kernel session never seen before (asked for while a call
    hears nothing); the server's restarts are told by their cause.
R9. One restart at a time: the server's are steps, made if none followed the moment asked; Jupyter's refusal is
    a death unless a restart follows within NOTICE_TIMEOUT.
R10. A client's restart is a step: the code being sent goes out first, the execution sent ends with an error
    naming the request; answered once a kernel that ran nothing since is ready (one under way or asked before).
R11. A reply with an ask_exit payload (exit()) restarts the kernel, as a step; an execution ends once its reply
    and idle came.
R12. A removal ends everything at once: steps cancelled, executions ended, waiting calls told their code was not
    run, a restart answered as for an unknown context; session and kernel deleted (again while Jupyter
    refuses), the kernel's processes awaited together, killed at END_TIMEOUT (one that ended is no error).
R13. Env vars that cannot be set, or any outside python, fail the call before anything is sent, naming the
    variable, not the value.
R14. Values travel in repr, in one silent request before the cell that reads the earlier values and sets the new
    ones, keeping the user's last error. The log holds names, never values; a failed request fails the call.
R15. After a call its names get their earlier values back in the kernel they were read in, by a step the next
    call waits for (also when the client left once its env request went out), tried again, else the next call
    is told. The sandbox's env vars are set once per kernel and kept in GLOBAL_ENV_FILE for the kernels.
R16. A cell runs with exactly its env or does not report success: state and generation are checked where the
    code is registered and sent; a restart during the preparation sets the env again (ENV_ATTEMPTS at most).
R17. A call gets one outcome: a failed send is not tried again (it may have run, said so); an aborted request
    ends with ExecutionAborted; a request of the server's ends with its reply.
"""

import ast
import asyncio
import contextlib
import datetime
import json
import logging
import os
import signal
import uuid
from typing import Callable, Dict, Optional

logger = logging.getLogger(__name__)

KEEPALIVE_INTERVAL = 5  # seconds between keepalives while a call's output waits
INTERRUPT_GRACE = 3  # seconds an interrupted cell has to end before a kernel restart
REQUEST_TIMEOUT = 10  # seconds for a request of the server's own, an interrupt, a deletion
RESTART_TIMEOUT = 60  # seconds for Jupyter's restart of a kernel
READY_TIMEOUT = 60  # seconds for a restarted kernel to answer and be heard
NOTICE_TIMEOUT = 10  # seconds for a restart to follow one Jupyter refused
END_TIMEOUT = 10  # seconds for a removed kernel's processes to end before they are killed
KILL_TIMEOUT = 2  # seconds for killed processes to end
DELETE_INTERVAL = 1  # seconds between deletions Jupyter refuses
DELETE_ATTEMPTS = 60
PROBE_INTERVAL = 0.5  # seconds between kernel_info requests to a restarted kernel
SESSION_CHECK_INTERVAL = 1  # seconds without a message before the kernel is asked who it is
ENV_ATTEMPTS = 5  # restarts a call's preparation may meet before it gives up
GLOBAL_ENV_FILE = os.environ.get("E2B_GLOBAL_ENV_FILE", "")  # loaded by the kernels' configuration

READY, RESTARTING, DEAD, REMOVED = "ready", "restarting", "dead", "removed"
DIED, EXITED, REQUESTED = "after the kernel died", "after the kernel was asked to exit", "at a client's request"
END = "end"  # an execution's last item
UNEXPECTED = ("UnexpectedEndOfExecution", "Connection to the execution was closed before the execution was finished")
NOT_RUN = "The context was removed before this code was sent; the code was not run"


class ContextRemoved(Exception):
    pass


def error(name: str, value: str, traceback: str = "") -> dict:
    return {"type": "error", "name": name, "value": value, "traceback": traceback}


def notice(text: str, name: str = "ContextRestarting") -> dict:
    return {"type": "stderr", "text": f"{name}: {text}\n", "timestamp": datetime.datetime.now(datetime.timezone.utc)}


def restarting(text: str) -> dict:
    return error("ContextRestarting", text)


# Env requests (R14): os.environ and sys reached from a class of the os module.
OS_GLOBALS = ("(lambda classes: [c for c in classes if c.__module__ == 'os' and c.__name__ == '_wrap_close']"
              "[0].__init__.__globals__)(().__class__.__base__.__subclasses__())")
LAST_ERROR, KEPT = ("last_type", "last_value", "last_traceback", "last_exc"), "_e2b_kept_last_error"
UNDO = (f"(lambda s: [[s.pop(n, None) for n in {LAST_ERROR!r}], s.update(s.pop({KEPT!r}))].clear()"
        f" if {KEPT!r} in s else None)({OS_GLOBALS}['sys'].__dict__)")


def env_request(names, items) -> Dict[str, str]:
    """Read the earlier values of `names`, then set `items` (None removes); "undo" puts the user's last error back."""
    work = (f"(lambda prior: [[env.pop(n, None) if v is None else env.__setitem__(n, v) for n, v in {list(items)!r}],"
            f" prior][1])({{n: env.get(n) for n in {list(names)!r}}})")
    answer = (f"(lambda g: g['sys'].__dict__.__setitem__({KEPT!r}, {{n: g['sys'].__dict__[n] for n in {LAST_ERROR!r}"
              f" if n in g['sys'].__dict__}}) or {{}}['%a' % ((lambda env: {work})(g['environ']),)])({OS_GLOBALS})")
    return {"answer": answer, "undo": UNDO}


def env_answer(reply: Optional[dict], names) -> Optional[dict]:
    """The earlier values of `names` an env request answered; None if it failed."""
    value = (reply or {}).get("user_expressions", {}).get("answer") if (reply or {}).get("status") == "ok" else None
    if not isinstance(value, dict) or value.get("status") != "error" or value.get("ename") != "KeyError":
        return None
    try:
        prior = ast.literal_eval(ast.literal_eval(value.get("evalue")))
    except (TypeError, ValueError, SyntaxError, MemoryError, RecursionError):
        return None
    valid = isinstance(prior, dict) and all(value is None or isinstance(value, str) for value in prior.values())
    return prior if valid and list(prior) == list(names) else None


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
    """`link`, or the context made in place of it once it was dead (R7)."""
    while link.recovery.state == DEAD:
        making = link.recovery.successor
        if making is None or making.done() and (making.cancelled() or making.exception() is not None):
            making = link.recovery.successor = link.replace_dead(link)
        await asyncio.wait([making])
        if making.cancelled() or making.exception() is not None:
            failure = "cancelled" if making.cancelled() else repr(making.exception())
            raise RuntimeError(f"No new context: the kernel could not start ({failure}); the next call tries again")
        link = making.result()
    return link


class Execution:
    """Code sent to the kernel: a call's, or a request of the server's own."""

    def __init__(self, changed: Callable[[], None], request: bool = False, needs_env: bool = False):
        self.queue: asyncio.Queue = asyncio.Queue()
        self.changed, self.request, self.needs_env = changed, request, needs_env
        self.started = self.errored = self.heard = self.replied = self.idle = self.ended = False
        self.in_doubt = False  # not heard when its kernel restarted (R5)
        self.reply: Optional[dict] = None  # a request of the server's: its answer
        self.tells: list = []  # [item, generation, line]: its items that tell of a restart (R6)

    def fail(self, item: dict):
        if not self.errored:
            self.errored = True
            self.queue.put_nowait(item)

    def end(self, *items):
        if not self.ended:
            self.ended, self.in_doubt = True, False
            for item in (*items, END):
                self.queue.put_nowait(item)
            self.changed()


class CallEnv:
    """A call's env vars, their names' earlier values (read in kernel `generation`), whether to put them back."""

    def __init__(self, recovery: "Recovery", env_vars: Dict[str, str]):
        self.recovery, self.vars, self.prior, self.generation, self.sent = recovery, dict(env_vars), {}, -1, False

    def take(self, reply: Optional[dict]) -> bool:
        prior = env_answer(reply, self.vars)
        if prior is not None:
            self.prior, self.sent = prior, bool(self.vars)
        return prior is not None

    async def restore(self):
        """Put the env back (R15) in the kernel it was read in."""
        if not self.sent:
            return
        self.sent, recovery = False, self.recovery
        for _ in range(ENV_ATTEMPTS):
            if recovery.generation != self.generation or recovery.state != READY:
                return
            try:
                if env_answer(await recovery.request("pass", env_request([], self.prior.items())), []) is not None:
                    return
            except TimeoutError:
                return  # abandoned: the kernel restarts, and its env with it
        logger.error(f"Env vars {sorted(self.vars)} were not put back to their earlier values")
        recovery.pending.append(("EnvVarsNotRestored", f"The env vars {sorted(self.vars)} of an earlier execution "
                                                       "could not be put back to their earlier values"))

    def restore_later(self):
        if self.sent:
            self.recovery.step(self.restore(), "restore_env")


class Recovery:
    """A context's kernel: its executions, state, generation and steps (R1), and the calls made on it."""

    def __init__(self, link):
        self.link, self.executions, self.state, self.generation = link, {}, READY, 0
        self.fresh = True  # no code was sent to this kernel
        self.cause = self.after = ""  # why the kernel restarted; why it is dead
        self.told = 0  # the newest generation a client was told of
        self.sending = None  # the send of a call's code
        self.pending: list = []  # (name, text) lines for the next call's stderr
        self._expected: Optional[str] = None  # the cause of the next restart, when the server knows it
        self._tasks, self._last_step, self._watcher = set(), None, None
        self.successor: Optional[asyncio.Future] = None  # the making of the context in place of this dead one (R7)
        self._wake, self._lock = asyncio.Event(), asyncio.Lock()
        self._alive = self._heard = False  # the new kernel answered; its IOPub reached the server
        self._probes: Dict[str, str] = {}  # msg_id -> channel, this generation's
        self.session, self._sessions = None, set()  # the kernel's session id (None: the next new one); all seen
        self._global_env: Optional[Dict[str, str]] = None  # the sandbox's
        self._global_generation, self._global_kept = -1, False  # the kernel they were set in; kept in the file

    def changed(self):
        self._wake.set()
        self._wake = asyncio.Event()

    async def until(self, condition: Callable[[], bool], limit: Optional[float] = None):
        async with asyncio.timeout(limit):
            while not condition():
                await self._wake.wait()

    def start(self, coro, name: str) -> asyncio.Task:
        task = asyncio.create_task(coro, name=name)
        self._tasks.add(task)
        task.add_done_callback(self._done)
        if self.state == REMOVED:
            task.cancel()
        return task

    def _done(self, task: asyncio.Task):
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.error(f"{task.get_name()} failed: {task.exception()!r}")
        self.changed()

    def step(self, coro, name: str) -> asyncio.Task:
        """Run `coro` once the steps asked for before it ended."""
        self._last_step = self.start(self._after(self._last_step, coro), name)
        return self._last_step

    @staticmethod
    async def _after(previous: Optional[asyncio.Task], coro):
        try:
            if previous is not None:
                await asyncio.wait([previous])
            await coro
        finally:
            coro.close()  # cancelled before it started

    def message(self, msg_id: str, msg_type: str, channel: str, content: dict) -> dict:
        header = {"msg_id": msg_id, "username": "e2b", "session": self.link.session_id, "msg_type": msg_type,
                  "version": "5.3", "date": datetime.datetime.now(datetime.timezone.utc).isoformat()}
        return {"header": header, "parent_header": {}, "metadata": {}, "content": content, "channel": channel}

    def execute_request(self, msg_id: str, code: str, silent: bool, expressions: Optional[dict] = None) -> dict:
        return self.message(msg_id, "execute_request", "shell", {
            "code": code, "silent": silent, "store_history": True, "user_expressions": expressions or {},
            "stop_on_error": True, "allow_stdin": False})

    async def close(self):
        """A removal (R12): everything of the context ends at once."""
        if self.state != REMOVED:
            self.state = REMOVED
            for execution in list(self.executions.values()):
                execution.end(error(*UNEXPECTED))
            self.changed()
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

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

    def process(self, data: dict):
        """A message from the kernel's websocket."""
        msg_type, content = data["msg_type"], data.get("content", {})
        if msg_type == "status" and content.get("execution_state") == "restarting":
            return self.restarted(DIED)
        if msg_type == "status" and content.get("execution_state") == "dead":
            return self.died("Jupyter gave up restarting it")
        self._saw(data)
        parent = data.get("parent_header", {}).get("msg_id")
        if parent is None or self._probed(parent, data) or parent not in self.executions:
            return
        execution = self.executions[parent]
        execution.heard = True
        if execution.in_doubt and data.get("channel") == "iopub":
            self._adopted(execution, data)
        if msg_type == "error" or msg_type == "execute_reply" and content.get("status") == "error":
            execution.fail(error(content.get("ename", ""), content.get("evalue", ""),
                                 "".join(content.get("traceback", []))))
        if msg_type in ("stream", "display_data", "execute_result"):
            item = self.link.output(data)  # None for a stream other than stdout and stderr
            if item is not None:
                execution.queue.put_nowait(item)
        elif msg_type == "execute_input":
            execution.queue.put_nowait({"type": "number_of_executions", "execution_count": content["execution_count"]})
            execution.started = True
        elif msg_type == "status" and content.get("execution_state") == "idle" and execution.started:
            execution.idle = True  # it ends with its reply too, which may say the kernel exits (R11)
            if execution.replied:
                execution.end()
        elif msg_type == "execute_reply":
            execution.replied, execution.reply = True, content
            if content.get("status") == "aborted":
                execution.end(error("ExecutionAborted", "Execution was aborted"))
            if not execution.ended and not execution.request and any(
                    isinstance(payload, dict) and payload.get("source") == "ask_exit" and not payload.get("keepkernel")
                    for payload in content.get("payload") or []):
                logger.warning(f"Kernel {self.link.context_id} was asked to exit")
                self._expected = self._expected or EXITED
                self.step(self.restart(EXITED, self.generation), "exit")
            if execution.idle or execution.request:
                execution.end()

    def lost(self):
        """The connection ended."""
        for execution in list(self.executions.values()):
            execution.end(error("WebSocketError", "The connections was lost, rerun the code to get the results"),
                          error(*UNEXPECTED))

    def _saw(self, data: dict):
        """A kernel session never seen before is a new kernel (R8); only what a kernel alone sends counts (Jupyter
        writes some messages with its session)."""
        session, msg_type = data.get("header", {}).get("session"), data.get("msg_type", "")
        if not session or not (msg_type.endswith("_reply") or msg_type in ("status", "execute_input")):
            return
        if session not in self._sessions:
            self._sessions.add(session)
            if self.session is not None:
                self.restarted("through Jupyter's API")
            self.session = session
        if session == self.session and not self._alive:
            self._alive = True
            self.changed()

    def _probed(self, parent_id: str, data: dict) -> bool:
        """Whether the message answers a probe (R4)."""
        if parent_id not in self._probes:
            return False
        if data["msg_type"] == "status":
            self._heard = True
        elif data["msg_type"] == "kernel_info_reply":
            self._alive = True
            # Shell replies come in order: one in doubt not answered by now never reached the new kernel (R5).
            for execution in list(self.executions.values()):
                if execution.in_doubt and self._probes[parent_id] == "shell":
                    if execution.replied:
                        self._adopted(execution, None)
                    else:
                        execution.errored = True
                        self._tell(execution, restarting(f"Context was restarted {self.cause}: this code may have "
                                                         "run in the old kernel, it was not run again; the earlier "
                                                         "state is gone"))
                        execution.end()
        self.changed()
        return True

    def _adopted(self, execution: Execution, data: Optional[dict]):
        """An execution in doubt ran in the new kernel (R5): `data` a message of it; None, only its reply came."""
        execution.in_doubt, execution.started, self.fresh = False, True, False
        told = "it ran in the new kernel, the earlier state is gone"
        if data is None:
            told += "; its output did not reach the server"
        elif data["msg_type"] != "execute_input" and data["content"].get("execution_state") != "busy":
            told += " (the start of its output may be missing)"
        text = f"Context was restarted {self.cause}, before this code started: {told}"
        if execution.needs_env:
            execution.errored = True
            text = text.replace("it ran in", "it ran without its env vars in")
        self._tell(execution, restarting(text) if execution.needs_env else notice(text))
        if data is None:
            execution.end()
        self.changed()

    def restarted(self, default: str):
        """The kernel restarted, for the cause the server expected, else `default` (R4, R5, R8)."""
        cause, self._expected = self._expected or default, None
        if self.state in (DEAD, REMOVED):
            return
        logger.error(f"Kernel {self.link.context_id} restarted {cause}")
        self.generation += 1
        self.cause, self.state, self.fresh, self.session = cause, RESTARTING, True, None
        self._alive, self._heard, self._probes = False, False, {}
        for execution in list(self.executions.values()):
            if execution.request:
                execution.end()
            elif execution.heard and not execution.ended:
                execution.errored = True
                self._tell(execution, restarting(f"Context was restarted {cause} before this code finished; the "
                                                 "earlier state is gone"))
                execution.end()
            else:
                execution.in_doubt = not execution.ended
        if self._watcher is None or self._watcher.done():
            self._watcher = self.start(self._watch(), "await_new_kernel")
        self.changed()

    def died(self, why: str, after: str = "its kernel died"):
        """The kernel is gone for good (R7)."""
        if self.state not in (DEAD, REMOVED):
            logger.error(f"Kernel {self.link.context_id} is dead: {why}")
            self.state, self.after = DEAD, after
            dead = error("ContextDead", "The kernel died and was not restarted; the next execution runs in a new "
                                        "context")
            for execution in list(self.executions.values()):
                execution.end(*(() if execution.request else (dead,)))
            self.changed()

    def follow(self, dead: "Recovery"):
        """This context replaces `dead`: the next call is told (R6, R7)."""
        self.pending.append(("ContextRestarting", f"Context was replaced after {dead.after}: this code ran in a new "
                                                   "context, the earlier state is gone"))

    def _doubt(self) -> bool:
        return any(execution.in_doubt for execution in self.executions.values())

    async def _watch(self):
        """Probe a restarted kernel (R4), then on the shell channel while executions are in doubt (R5)."""
        loop = asyncio.get_running_loop()
        generation = None
        while self.state == RESTARTING or (self.state == READY and self._doubt()):
            state = self.state
            if generation != self.generation:
                generation, interval, since, alive_since = self.generation, PROBE_INTERVAL, loop.time(), None
            if state == RESTARTING and self._alive and self._heard:
                self.state = READY
                self.changed()
                continue
            alive_since = alive_since or (self._alive and loop.time())
            if state == RESTARTING and loop.time() >= (alive_since or since) + READY_TIMEOUT:
                return self.died(
                    f"the restarted kernel was not {'heard' if alive_since else 'alive'} within {READY_TIMEOUT} s",
                    "its restarted kernel's output did not reach the server" if alive_since else
                    "its restarted kernel did not answer")
            msg_id = str(uuid.uuid4())
            self._probes[msg_id] = "control" if state == RESTARTING else "shell"
            try:
                await self.link.send(self.message(msg_id, "kernel_info_request", self._probes[msg_id], {}))
            except Exception as e:
                return self.died(f"probe not sent: {e!r}")
            if state == READY:
                interval = min(interval * 2, 8)
            with contextlib.suppress(TimeoutError):
                await self.until(lambda: self.generation != generation or self.state != state or (
                    self._alive and self._heard if state == RESTARTING else not self._doubt()), interval)

    async def check_session(self):
        """Ask the kernel who it is: _saw() reads the answer (R8)."""
        if self.state == READY:
            with contextlib.suppress(Exception):
                await self.link.send(self.message(str(uuid.uuid4()), "kernel_info_request", "control", {}))

    def _abandon(self, message_id, execution, env, cell, sending=None, how=""):
        """Code whose client left, or a request unanswered, ends in a step (R2, R3), its env put back (R15)."""
        if env is None and not cell:
            self.executions.pop(message_id, None)
        else:
            self.step(self._end(message_id, execution, env, cell, sending, how), "end_abandoned")

    async def _end(self, message_id, execution, env, cell, sending, how):
        if sending is not None:
            await sending
            logger.warning(f"Client disconnected during execution ({message_id}), interrupting kernel{how}")
        try:
            again = False  # the cell was interrupted again in this kernel
            while True:
                await self.until(lambda: execution.ended or self.state == DEAD or not execution.in_doubt or (
                    self._alive and self._heard))
                if execution.ended or self.state == DEAD:
                    break
                generation, running = self.generation, execution.heard
                if cell:
                    status = await self.jupyter("POST", f"kernels/{self.link.context_id}/interrupt")
                    if status == 404:
                        self.died("Jupyter does not know it (deleted through its API)")
                    elif status not in (200, 204):
                        logger.error(f"Failed to interrupt kernel {self.link.context_id}: {status}")
                with contextlib.suppress(TimeoutError):
                    await self.until(lambda: execution.ended or self.generation != generation or self.state == DEAD,
                                     INTERRUPT_GRACE)
                if execution.ended or self.state == DEAD:
                    break
                if self.generation != generation:
                    logger.warning(f"Execution {message_id}: the kernel restarted after the interrupt was sent "
                                   "(it reached the old kernel), interrupting it in the new kernel")
                    again = False
                elif cell and not running and not again:
                    logger.warning(f"Execution {message_id} outlived an interrupt sent before it was heard to "
                                   "start, interrupting it again")
                    again = True
                else:
                    logger.warning(f"Execution {message_id} outlived the interrupt, restarting the kernel")
                    await self.restart("to end a cell that ignored the interrupt" if running or not cell else
                                       "to end a cell never heard to start that outlived the interrupt", generation)
                    break
        finally:
            self.executions.pop(message_id, None)
        if env is not None:
            if execution.request:
                env.take(execution.reply)
            await env.restore()

    async def restart(self, cause: str, since: int):
        """See the kernel restart after generation `since` (within a step, R9)."""
        restarted = lambda: self.generation > since or self.state == DEAD  # noqa: E731
        await self.until(lambda: self.state != RESTARTING)
        if not restarted():
            self._expected = cause
            status = await self.jupyter("POST", f"kernels/{self.link.context_id}/restart", RESTART_TIMEOUT)
            if status not in (200, 204):
                self._expected = None
                logger.error(f"Kernel {self.link.context_id} not restarted: {status}")
                with contextlib.suppress(TimeoutError):
                    await self.until(restarted, NOTICE_TIMEOUT)
                if not restarted():
                    self.died(f"restart failed: {status}", "its kernel could not be restarted")
            elif not restarted():
                self.restarted(cause)
        await self.until(lambda: self.state != RESTARTING)

    async def restart_for_client(self):
        """A client's restart (R10)."""
        await asyncio.wait([self.step(self._restart_for_client(self.generation - (self.state == RESTARTING)),
                                      "restart")])
        if self.state == REMOVED:
            raise ContextRemoved()

    async def _restart_for_client(self, since: int):
        if self.state != DEAD and not (self.generation > since and self.fresh):
            if self.sending is not None:
                await asyncio.wait([self.sending], timeout=REQUEST_TIMEOUT)  # the code under way goes out first
            for execution in self.executions.values():
                if not execution.request:
                    execution.errored = True
                    execution.end(restarting(f"Context was restarted {REQUESTED} before this code finished; the "
                                             "earlier state is gone"))
            await self.restart(REQUESTED, self.generation)
        await self.until(lambda: self.state != RESTARTING)
        self.told = max(self.told, self.generation)  # the client knows (R6)

    async def request(self, code: str, expressions: Optional[dict] = None, env: Optional[CallEnv] = None):
        """A silent request of the server's own (R17): its reply; None if a restart, death, removal or lost connection
        ended it; TimeoutError if abandoned unanswered (R3); handed to `env` if its client leaves (R15)."""
        await self.link.reopen()
        message_id = str(uuid.uuid4())
        execution = self.executions[message_id] = Execution(self.changed, request=True)
        try:
            await self.link.send(self.execute_request(message_id, code, True, expressions))
            async with asyncio.timeout(REQUEST_TIMEOUT):
                while not execution.ended:
                    with contextlib.suppress(TimeoutError):
                        await self.until(lambda: execution.ended, SESSION_CHECK_INTERVAL)
                    if not execution.ended:
                        await self.check_session()
        except asyncio.CancelledError:
            self._abandon(message_id, execution, env, False)
            raise
        except TimeoutError:
            logger.error(f"A request of the server's got no answer within {REQUEST_TIMEOUT} s: it is abandoned")
            self._abandon(message_id, execution, env, True)
            raise
        except Exception as e:
            self.executions.pop(message_id, None)
            return logger.error(f"Failed to send a request of the server's: {e!r}")
        self.executions.pop(message_id, None)
        return execution.reply

    async def _set_env(self, env: CallEnv, access_token: Optional[str], generation: int) -> Optional[str]:
        """Set the call's env, and the global one once per kernel, in one request to kernel `generation` (R14)."""
        persist = {}
        if self._global_generation != generation:
            if self._global_env is None:
                try:
                    async with asyncio.timeout(REQUEST_TIMEOUT):
                        self._global_env = dict(await self.link.global_env(access_token))
                except Exception as e:
                    return f"the sandbox's env vars could not be read ({e!r})"
                if GLOBAL_ENV_FILE:  # kept for a kernel that starts now (R15), readable by root only
                    temporary = f"{GLOBAL_ENV_FILE}.{os.getpid()}.tmp"
                    try:
                        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                            json.dump(self._global_env, f)
                        os.replace(temporary, GLOBAL_ENV_FILE)
                        self._global_kept = True
                    except OSError as e:
                        logger.error(f"Global env vars not kept in {GLOBAL_ENV_FILE}: {e!r}")
                        with contextlib.suppress(OSError):
                            os.unlink(temporary)
            persist = self._global_env
        if self.link.language != "python" or not (persist or env.vars):
            return None
        env.generation = generation
        if not env.take(await self.request("pass", env_request(list(env.vars), [*persist.items(), *env.vars.items()]),
                                           env)):
            return "the request that sets them failed"
        self._global_generation = generation
        return None

    def _tell(self, execution: Execution, item: dict, line=None):
        execution.tells.append([item, self.generation, line])
        execution.queue.put_nowait(item)

    def delivered(self, execution: Execution, item):
        """The stream sent `item` to its client: what it tells is told (R6)."""
        for told in [told for told in execution.tells if told[0] is item]:
            execution.tells.remove(told)
            self.told = max(self.told, told[1])
            if told[2] in self.pending:
                self.pending.remove(told[2])

    async def execute(self, code: str, env_vars: Optional[Dict[str, str]], access_token: Optional[str]):
        """A call: wait for the steps and set the env (or run in the context made in place of this dead one), send the
        code once, stream its answer, put the env back. A client that leaves is met here, under the lock (R2)."""
        invalid = invalid_env_var(env_vars, self.link.language)
        if invalid:
            logger.error(invalid)
            yield error("InvalidEnvVar", invalid)
            return
        arrived, loop = self.generation, asyncio.get_running_loop()
        async with self._lock:
            env, sending = CallEnv(self, env_vars or {}), None
            try:
                failure = await self._prepare(env, access_token)
                if failure is None and self.state == READY:
                    # Registered, told and sent in the kernel its env was set in (R6, R16).
                    message_id = str(uuid.uuid4())
                    execution = self.executions[message_id] = Execution(
                        self.changed, needs_env=bool(env.vars or self._global_env and not self._global_kept))
                    lines = list(self.pending)
                    if self.generation > min(arrived, self.told):
                        when = ("while this execution waited" if arrived < self.generation else
                                "since the previous execution")
                        lines.insert(0, ("ContextRestarting", f"Context was restarted {self.cause} {when}: this code "
                                                              "ran in the new kernel, the earlier state is gone"))
                    for line in lines:
                        self._tell(execution, notice(line[1], line[0]), line)
                    self.fresh = False
                    sending = self.sending = asyncio.ensure_future(self._send(message_id, execution, code, env))
                    await asyncio.shield(sending)
                    quiet_since = loop.time()
                    while True:  # its items; keepalives while none come (a write notices a client that left)
                        try:
                            item = await asyncio.wait_for(execution.queue.get(), timeout=SESSION_CHECK_INTERVAL)
                        except TimeoutError:
                            await self.check_session()  # (R8)
                            if loop.time() - quiet_since >= KEEPALIVE_INTERVAL:
                                quiet_since = loop.time()
                                yield {"type": "keepalive"}
                            continue
                        quiet_since = loop.time()
                        if item is END:
                            break
                        yield item
                        self.delivered(execution, item)
                    self.executions.pop(message_id, None)
                    env.restore_later()
                    return
            except (asyncio.CancelledError, GeneratorExit) as left:
                how = " (the response was closed)" if isinstance(left, GeneratorExit) else ""
                if sending is None:
                    logger.warning(f"Client disconnected before its code was sent{how}: the code is not sent")
                    env.restore_later()
                else:
                    if not sending.done():
                        logger.warning("Client disconnected while its code was sent: it is interrupted once sent")
                    self._abandon(message_id, execution, env, True, sending, how)
                raise
            if failure is not None or self.state == REMOVED:
                yield failure or error("ContextRemoved", NOT_RUN)
                return
            try:
                successor = await alive(self.link)
            except Exception as e:
                yield error("ContextDead", str(e))
                return
            async with contextlib.aclosing(successor.recovery.execute(code, env_vars, access_token)) as items:
                async for item in items:
                    yield item

    async def _prepare(self, env: CallEnv, access_token: Optional[str]) -> Optional[dict]:
        """Wait for the steps and a ready kernel, set the env, open the connection (R1, R16): the error that answers
        the call, or None: the kernel is ready in the generation the env was set in, or dead, or removed."""
        for _ in range(ENV_ATTEMPTS):
            await self.until(lambda: (self._last_step is None or self._last_step.done())  # the steps asked so far
                             and self.state != RESTARTING and not self._doubt())
            if self.state != READY:
                return None
            generation = self.generation
            try:
                failed = await self._set_env(env, access_token, generation)
            except TimeoutError:
                continue  # abandoned: set again once the kernel restarted (R3)
            if self.state == READY and self.generation == generation:
                if failed is not None:
                    env.restore_later()
                    names = sorted(set(env.vars) | set(self._global_env or {}))
                    logger.error(f"Env vars {names} not set: {failed}")
                    return error("EnvVarsNotSet", f"The env vars {names} could not be set: {failed}; the code was "
                                                  "not run")
                await self.link.reopen()
                if self.state == READY and self.generation == generation:
                    return None
        return restarting("The kernel kept restarting while this execution's env vars were set; the code was not run")

    async def _send(self, message_id: str, execution: Execution, code: str, env: CallEnv):
        """Send the code once (R17); env values stay out of the log (R14)."""
        try:
            logger.info(f"Sending code for the execution ({message_id}), env vars {sorted(env.vars)}: {code}")
            await self.link.send(self.execute_request(message_id, code, False))
        except Exception as e:
            logger.error(f"Failed to send execution request: {e!r}")
            execution.fail(error("WebSocketError", "The connection to the kernel failed while the code was sent: it "
                                                   "may have run, it was not sent again"))
            execution.end()
