"""The recovery of a context's kernel in the default image's E2B server, rule
by rule (kernel_recovery.py's docstring, R1-R15), against a fake kernel
connection (fake_kernel.py)."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from fake_kernel import BOUND, TEST_ENV, Link, call, kr, until

TOLD_WAITED = "ContextRestarting: Context was restarted {} while this execution waited: this code ran in the new " \
              "kernel, the earlier state is gone\n"
TOLD_SINCE = "ContextRestarting: Context was restarted {} since the previous execution: this code ran in the new " \
             "kernel, the earlier state is gone\n"
REPLACED = ("ContextRestarting: Context was replaced after its kernel died: this code ran in a new context, the "
            "earlier state is gone\n")


def env_name():
    return f"{TEST_ENV}{uuid.uuid4().hex[:8].upper()}"


async def started(link, code, env=None):
    """Start a call; wait until its cell runs in the kernel."""
    task = asyncio.ensure_future(call(link, code, env))
    await until(lambda: link.kernel.running is not None or task.done())
    return task


def successor_of(link):
    """The context main.py would make in place of `link`'s once it is dead."""
    successor = Link(name="next")

    async def make(old):
        return successor

    link.make_successor = make
    return successor


# R1: a call waits for the steps asked before it (here a client's restart
# under way); one that gives up meanwhile is never sent, and the step goes on.
async def test_a_call_that_gives_up_while_it_waits_is_never_sent(link):
    link.restart_gate = asyncio.Event()
    restart = asyncio.ensure_future(link.recovery.restart_for_client())
    await until(lambda: link.restarts == 1)
    waiting = asyncio.ensure_future(call(link, "print('given up')"))
    await asyncio.sleep(0.05)
    waiting.cancel()
    link.restart_gate.set()
    await asyncio.wait_for(restart, BOUND)
    assert (await call(link, "print('next')")).stdout == "next\n"
    assert "print('given up')" not in link.kernel.codes()


# R2: a cell whose client left is interrupted; one that ignores the interrupt
# is ended by a restart INTERRUPT_GRACE later; one never heard to start (held
# in flight, or sent to a kernel held busy) is interrupted twice first. The
# call waiting meanwhile runs in the new kernel, told.
@pytest.mark.parametrize("code, interrupts, cause", [
    ("#run\nx = 1", 1, None),
    ("#swallow\nx = 1", 1, "to end a cell that ignored the interrupt"),
    ("held", 2, "to end a cell never heard to start that outlived the interrupt"),
    ("busy", 2, "to end a cell never heard to start that outlived the interrupt"),
])
async def test_a_cell_whose_client_left_is_interrupted_then_restarted(link, code, interrupts, cause):
    assert (await call(link, "#hang-after\ny = 1" if code == "busy" else "y = 1")).error is None
    if code in ("held", "busy"):
        link.kernel.hold() if code == "held" else None
        left = asyncio.ensure_future(call(link, "x = 1"))
        await until(lambda: "x = 1" in link.kernel.codes())
    else:
        left = await started(link, code)
    left.cancel()
    link.kernel.release(answer=False) if code == "held" else None  # lost with the kernel
    answer = await call(link, "print('y' in globals())")
    assert (link.interrupts, link.restarts) == (interrupts, int(cause is not None))
    if cause:
        assert (answer.stdout, answer.stderr) == ("False\n", TOLD_WAITED.format(cause)), answer
    else:
        assert (answer.stdout, answer.stderr) == ("True\n", ""), answer


# R3: a kernel held busy (a thread of its cell holds the GIL) for longer than
# any bound of the server's: a call made meanwhile waits (with env or not, or
# right after a call with env) and runs in the kernel, its state kept.
@pytest.mark.parametrize("first_env, then_env", [(False, True), (True, False), (False, False)])
async def test_a_busy_kernel_keeps_its_state(link, first_env, then_env):
    name = env_name()
    assert (await call(link, "#hang-after\nx = 1", {name: "first"} if first_env else None)).error is None
    waiting = asyncio.ensure_future(call(link, f"import os\nprint(x, os.environ.get('{name}'))",
                                         {name: "then"} if then_env else None))
    await asyncio.sleep(3 * kr.REQUEST_TIMEOUT)
    assert not waiting.done()
    link.kernel.resume()
    answer = await waiting
    assert (answer.stdout, answer.stderr, answer.error) == (f"1 {'then' if then_env else None}\n", "", None), answer
    assert (link.interrupts, link.restarts) == (0, 0)
    assert name not in os.environ


# R3, R10: a kernel hung right after a call with env is mended by a client's
# restart, answered at once, also while a call waits on the kernel (its cell,
# sent, ends naming the restart); the next call runs in the new kernel.
@pytest.mark.parametrize("waiting_call", [False, True])
async def test_a_clients_restart_mends_a_hung_kernel(link, waiting_call):
    name = env_name()
    assert (await call(link, f"#hang-after\nx = 1\nimport os\nprint(os.environ['{name}'])", {name: "v"})).stdout == "v\n"
    waiting = asyncio.ensure_future(call(link, "print('waited')"))
    if waiting_call:
        await until(lambda: "print('waited')" in link.kernel.codes())
    else:
        waiting.cancel()
    await asyncio.wait_for(link.recovery.restart_for_client(), BOUND)
    if waiting_call:
        assert (await waiting).error == ("ContextRestarting: Context was restarted at a client's request before this "
                                         "code finished; the earlier state is gone")
    answer = await call(link, f"import os\nprint('x' in globals(), '{name}' in os.environ)")
    assert (answer.stdout, answer.stderr) == ("False False\n", ""), answer
    assert link.restarts == 1


# R3: the server's own request (a new context's working directory) to a kernel
# that does not answer ends within REQUEST_TIMEOUT, unanswered.
async def test_the_servers_own_request_is_bounded(link):
    assert (await call(link, "#hang-after\nx = 1")).error is None
    began = time.monotonic()
    assert await asyncio.wait_for(link.recovery.request("pass"), BOUND) is None
    assert time.monotonic() - began < kr.REQUEST_TIMEOUT + 0.5
    link.kernel.resume()


# R4: after a restart nothing is sent until the new kernel answered and was
# heard; probes whose statuses are lost are sent again; a kernel never heard
# within READY_TIMEOUT is dead.
@pytest.mark.parametrize("lost, dead", [(3, False), (10**6, True)])
async def test_nothing_is_sent_to_a_restarted_kernel_before_it_is_heard(link, lost, dead):
    successor = successor_of(link)
    link.kernel.lose_status = lost
    link.kernel.die()
    await until(lambda: link.recovery.state is kr.State.RESTARTING)
    answer = await call(link, "print('ran')")
    assert answer.stdout == "ran\n"
    assert ("ran" in "".join(successor.kernel.codes())) == dead
    if dead:
        assert answer.stderr.startswith("ContextRestarting: Context was replaced after its restarted kernel's output "
                                         "did not reach the server"), answer
        assert link.kernel.codes() == []
    await successor.recovery.close()


# R5: code is never sent twice. A cell sent as its kernel dies, not heard by
# then: the new kernel takes it up (told; with its IOPub lost, only its reply
# says it ran), it never reached it (said so), or the old kernel had taken it
# (a message of the old kernel's session comes late: it ran there).
@pytest.mark.parametrize("fate, stdout, told", [
    ("new kernel", "once\n", "before this code started: it ran in the new kernel"),
    ("new kernel, its IOPub lost", "", "it ran in the new kernel, the earlier state is gone; its output did not reach"),
    ("lost", "", "may have run in the old kernel, it was not run again"),
    ("old kernel", "", "Context was restarted after the kernel died before this code finished"),
])
async def test_a_cell_in_doubt_at_a_death_is_told_how_it_ran(link, fate, stdout, told):
    assert (await call(link, "x = 1")).error is None  # the old kernel's session is known
    old = link.kernel.sid
    link.kernel.hold()
    task = asyncio.ensure_future(call(link, "print('once')"))
    await until(lambda: link.kernel.held)
    parent = link.kernel.held[0]["header"]
    link.kernel.die(now=True)
    if fate == "new kernel, its IOPub lost":
        link.kernel.lose_iopub = 4  # busy, execute_input, stream, idle
    if fate == "old kernel":  # it came late, before the new kernel answered
        link.kernel.emit("status", "iopub", parent, {"execution_state": "busy"}, session=old, now=True)
    link.kernel.release(answer=fate.startswith("new kernel"))
    answer = await task
    assert answer.stdout == stdout and told in answer.stderr + (answer.error or ""), answer
    assert link.kernel.codes() == ["x = 1", "print('once')"]


# R5: a cell in doubt that the new kernel runs quietly (its first IOPub lost)
# is not judged by control replies, which come while it runs: the shell probe
# waits behind it, and is not judged by its reply alone either (the cell's
# IOPub may come after it): its later output adopts it.
@pytest.mark.parametrize("order", ["kernel", "reply-first"])
async def test_a_quiet_cell_in_doubt_is_judged_by_the_shell_alone(link, order):
    link.kernel.order = order
    link.kernel.hold()
    task = asyncio.ensure_future(call(link, "#run\nprint('done')"))
    await until(lambda: link.kernel.held)
    link.kernel.die()
    link.kernel.lose_iopub = 2  # busy, execute_input
    link.kernel.release()
    await until(lambda: link.kernel.running is not None)
    await asyncio.sleep(10 * kr.PROBE_INTERVAL)  # control probes answered meanwhile
    assert not task.done()
    link.kernel.finish()
    answer = await task
    assert answer.stdout == "done\n" and "(the start of its output may be missing)" in answer.stderr, answer


# R6: the calls that waited across a restart are told, the next is not; a
# death right after a client's restart was answered is told to the next call.
async def test_calls_across_a_restart_are_told_once(link):
    running = await started(link, "#swallow\nx = 1")
    running.cancel()
    waiting = await asyncio.gather(*(call(link, f"print({n})") for n in range(2)))
    told = TOLD_WAITED.format("to end a cell that ignored the interrupt")
    assert [(a.stdout, a.stderr) for a in waiting] == [("0\n", told), ("1\n", told)]
    assert (await call(link, "print(2)")).stderr == ""


async def test_a_death_right_after_a_clients_restart_is_told(link):
    await asyncio.wait_for(link.recovery.restart_for_client(), BOUND)
    link.kernel.die(now=True)
    answer = await call(link, "print('after')")
    assert answer.stderr == TOLD_SINCE.format("after the kernel died"), answer


# R7: Jupyter gives up on the kernel: the next calls run in a context made in
# its place, the first told why. A making that failed (no kernel could start)
# is made again by the next call, whose context then works. A message of the
# dead kernel that comes late does not bring it back.
async def test_a_dead_context_is_replaced_and_made_again_when_it_could_not_be(link):
    successor = Link(name="next")
    attempts = []

    async def make(old):
        attempts.append(old)
        if len(attempts) == 1:
            raise RuntimeError("the kernel exited at start-up")
        return successor

    link.make_successor = make
    assert (await call(link, "x = 1")).error is None
    old = link.kernel.sid
    link.kernel.give_up()
    await until(lambda: link.recovery.state is kr.State.DEAD)
    link.kernel.emit("kernel_info_reply", "control", {"msg_id": "late"}, {"status": "ok"}, session=old)
    link.kernel.emit("status", "iopub", {"msg_id": "late"}, {"execution_state": "idle"}, session=old)
    failed = await call(link, "print('first')")
    assert failed.error.startswith("ContextDead: No new context: the kernel could not start"), failed
    answers = await asyncio.gather(call(link, "print('second')"), call(link, "print('third')"))
    assert [(a.stdout, a.stderr) for a in answers] == [("second\n", REPLACED), ("third\n", "")]
    assert len(attempts) == 2 and successor.kernel.codes() == ["print('second')", "print('third')"]
    assert link.recovery.state is kr.State.DEAD
    await successor.recovery.close()


# R7, R12: a call and a client's restart waiting for a dead context's
# successor when the context is removed: the call is told its code was not
# run, the restart is answered as for an unknown context.
async def test_a_removal_while_a_successor_is_made_ends_who_waits_for_it(link):
    gate, successor = asyncio.Event(), Link(name="next")

    async def make(old):
        await gate.wait()
        return successor

    link.make_successor = make
    link.kernel.give_up()
    await until(lambda: link.recovery.state is kr.State.DEAD)
    waiting = asyncio.ensure_future(call(link, "print('waiting')"))
    restart = asyncio.ensure_future(kr.alive(link))
    await until(lambda: link.recovery.successor is not None)
    await asyncio.wait_for(link.recovery.close(), BOUND)
    assert (await asyncio.wait_for(waiting, BOUND)).error == f"ContextRemoved: {kr.NOT_RUN}"
    with pytest.raises(kr.ContextRemoved):
        await asyncio.wait_for(restart, BOUND)
    gate.set()
    with pytest.raises(kr.ContextRemoved):
        await asyncio.wait_for(link.recovery.successor, BOUND)
    assert successor.recovery.state is kr.State.REMOVED and successor.kernel.codes() == []


# R8: a restart through Jupyter's API, which the websocket does not announce,
# is known from the kernel's new session; a restart the server made itself is
# told with the cause it expected, also when the new session is seen before
# Jupyter answers the restart request.
async def test_a_restart_through_jupyters_api_is_recognised(link):
    assert (await call(link, "x = 1")).error is None
    link.kernel.fresh()  # someone else restarted it
    answer = await call(link, "print('x' in globals())")
    assert answer.stdout == "False\n" and "Context was restarted through Jupyter's API" in answer.stderr, answer


# R8: a cell sent to a kernel that someone restarts through Jupyter's API,
# lost with it: the call hears nothing, so the kernel is asked who it is; its
# new session is a new kernel, where the cell did not run.
async def test_a_restart_through_jupyters_api_under_a_call_that_hears_nothing(link):
    assert (await call(link, "x = 1")).error is None
    link.kernel.hold()
    task = asyncio.ensure_future(call(link, "print('lost')"))
    await until(lambda: link.kernel.held)
    link.kernel.fresh()
    link.kernel.release(answer=False)
    answer = await task
    assert answer.error == ("ContextRestarting: Context was restarted through Jupyter's API: this code may have run in "
                            "the old kernel, it was not run again; the earlier state is gone"), answer


async def test_a_restart_the_server_made_is_told_with_its_own_cause(link):
    assert (await call(link, "x = 1")).error is None  # the kernel's session is known
    link.restart_gate = asyncio.Event()
    restart = asyncio.ensure_future(link.recovery.restart_for_client())
    await until(lambda: link.restarts == 1)
    waiting = asyncio.ensure_future(call(link, "print('waited')"))
    # The new kernel's first message comes before Jupyter answers the request.
    link.on_restart = lambda: link.kernel.emit("status", "iopub", {}, {"execution_state": "starting"})
    link.restart_gate.set()
    await asyncio.wait_for(restart, BOUND)
    assert (await waiting).stderr == TOLD_WAITED.format("at a client's request")


# R9: one restart at a time: a restart asked while Jupyter restarts the kernel
# after a death (a client's, or the server's after a cell asked the kernel to
# exit and it died) is that restart, and a call that waited for it runs after
# it, once; a refused restart is no death when one follows within
# NOTICE_TIMEOUT, and a death when none does.
@pytest.mark.parametrize("asked", ["client", "exit"])
async def test_a_restart_asked_during_one_under_way_is_that_restart(link, asked):
    link.kernel.lose_status = 2
    if asked == "client":
        link.kernel.die(now=True)
        waiting = asyncio.ensure_future(call(link, "print('waited')"))
        await until(lambda: link.recovery.current is not None)
        await asyncio.wait_for(asyncio.gather(link.recovery.restart_for_client(),
                                              link.recovery.restart_for_client()), BOUND)
        assert (await waiting).stdout == "waited\n"
        assert link.kernel.codes().count("print('waited')") == 1
    else:
        assert (await call(link, "exit()\n#die-after")).error is None
    assert (await call(link, "print('after')")).stdout == "after\n"
    assert link.restarts == 0 and link.recovery.kernel.number == 1


@pytest.mark.parametrize("follows", [True, False])
async def test_a_refused_restart_is_a_death_only_when_none_follows(link, follows):
    link.restart_failure = 500
    restart = asyncio.ensure_future(link.recovery.restart_for_client())
    await until(lambda: link.restarts == 1)
    if follows:
        link.kernel.die()
    await asyncio.wait([restart], timeout=BOUND)
    assert link.recovery.state is (kr.State.READY if follows else kr.State.DEAD)


# R10: a client's restart ends the cell running with an error naming the
# request; two asked at once make one restart; the calls waiting run after it.
async def test_a_clients_restart_ends_the_running_cell_and_restarts_once(link):
    running = await started(link, "#run\nx = 1")
    waiting = asyncio.ensure_future(call(link, "print('x' in globals())"))
    await asyncio.wait_for(asyncio.gather(link.recovery.restart_for_client(), link.recovery.restart_for_client()), BOUND)
    assert (await running).error == ("ContextRestarting: Context was restarted at a client's request before this code "
                                     "finished; the earlier state is gone")
    assert link.restarts == 1
    answer = await waiting
    assert (answer.stdout, answer.stderr) == ("False\n", TOLD_WAITED.format("at a client's request")), answer


# R11: a cell that asks the kernel to exit: the server restarts it once the
# cell ended (its idle may come well after its reply), and the next call runs
# in the new kernel, told; asked to keep the kernel, nothing restarts.
# R5: a cell whose kernel dies after its reply, before its idle came, ran to
# its end.
async def test_a_cell_whose_kernel_died_after_its_reply_ran_to_its_end(link):
    link.kernel.order = "reply-first"
    answer = await call(link, "x = 1\n#die-after")
    assert (answer.error, answer.stderr) == (None, ""), answer



@pytest.mark.parametrize("how, order, restarted", [
    ("exit()", "kernel", True), ("exit()", "reply-first", True), ("exit(keep_kernel=True)", "kernel", False),
])
async def test_a_kernel_asked_to_exit_is_restarted_by_the_server(link, how, order, restarted):
    link.kernel.order = order
    exiting = await call(link, f"x = 1\n{how}")
    assert (exiting.error, exiting.stderr) == (None, ""), exiting
    answer = await call(link, "print('x' in globals())")
    if restarted:  # made as the exit was under way, or after it
        cause = "after the kernel was asked to exit"
        assert answer.stdout == "False\n" and answer.stderr in (TOLD_SINCE.format(cause), TOLD_WAITED.format(cause))
    else:
        assert (answer.stdout, answer.stderr) == ("True\n", ""), answer
    assert link.restarts == int(restarted)


# R12: a removal during a client's restart (while Jupyter restarts the kernel,
# never answering, or while the new kernel is awaited) with a call waiting:
# the removal ends at once, not at the restart's own bound; the call is
# answered that its code was not run, the restart as for an unknown context.
@pytest.mark.parametrize("during", ["restart request", "wait for the new kernel"])
async def test_a_removal_during_a_clients_restart_ends_everything_at_once(link, during, monkeypatch):
    monkeypatch.setattr(kr, "RESTART_TIMEOUT", 10 * BOUND)
    monkeypatch.setattr(kr, "READY_TIMEOUT", 10 * BOUND)
    if during == "restart request":
        link.restart_gate = asyncio.Event()  # never set
    else:
        link.kernel.lose_status = 10**6
    restart = asyncio.ensure_future(link.recovery.restart_for_client())
    await until(lambda: link.restarts == 1 and (link.restart_gate or link.recovery.state is kr.State.RESTARTING))
    waiting = asyncio.ensure_future(call(link, "print('waiting')"))
    await asyncio.sleep(0.05)
    await asyncio.wait_for(link.recovery.close(), BOUND)
    assert (await asyncio.wait_for(waiting, BOUND)).error == f"ContextRemoved: {kr.NOT_RUN}"
    with pytest.raises(kr.ContextRemoved):
        await asyncio.wait_for(restart, BOUND)
    assert "print('waiting')" not in link.kernel.codes()


# R12: the session and the kernel are deleted, again while Jupyter refuses;
# a kernel its session's deletion ended (Jupyter answers 404) is done with.
@pytest.mark.parametrize("refusals", [0, 2])
async def test_a_removed_contexts_session_and_kernel_are_deleted(link, refusals):
    link.refusals = refusals
    await link.recovery.close()
    assert await asyncio.wait_for(link.recovery.delete("removed context"), BOUND) is None
    assert link.deleted == [("sessions/ctx-session", 500)] * refusals + [("sessions/ctx-session", 204),
                                                                         ("kernels/ctx-kernel", 404)]


def stray(kernel_id, n):
    """`n` processes started with the kernel's connection file that ignore SIGTERM."""
    code = "import signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint(flush=True)\ntime.sleep(60)"
    procs = [subprocess.Popen([sys.executable, "-c", code, f"/tmp/kernel-{kernel_id}.json"], stdout=subprocess.PIPE)
             for _ in range(n)]
    for proc in procs:
        proc.stdout.readline()  # it ignores SIGTERM now
        os.kill(proc.pid, signal.SIGTERM)
    return procs


# R12: a removed kernel's processes are awaited together: those left at
# END_TIMEOUT are killed at once, whatever their number; one that ended
# meanwhile is no error.
@pytest.mark.parametrize("n", [1, 3, 6])
async def test_a_removed_kernels_processes_end_together(n):
    kernel_id = uuid.uuid4().hex
    procs = stray(kernel_id, n)
    try:
        began = time.monotonic()
        await asyncio.wait_for(kr.end_kernel(kernel_id), BOUND)
        # One END_TIMEOUT (0.5 s), then the kills: not one for each process.
        assert time.monotonic() - began < kr.END_TIMEOUT + 0.9
        assert all(proc.wait(timeout=BOUND) == -signal.SIGKILL for proc in procs)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


async def test_a_process_that_ended_before_its_kill_is_no_error(monkeypatch):
    kernel_id = uuid.uuid4().hex
    procs = stray(kernel_id, 2)
    real = kr.signal.pidfd_send_signal

    def ended_meanwhile(pidfd, sig):
        monkeypatch.setattr(kr.signal, "pidfd_send_signal", real)
        raise ProcessLookupError()

    monkeypatch.setattr(kr.signal, "pidfd_send_signal", ended_meanwhile)
    try:
        await asyncio.wait_for(kr.end_kernel(kernel_id), BOUND)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


# R13: env vars that cannot be set fail the call before anything is sent,
# naming the variable, never its value.
@pytest.mark.parametrize("env, reason", [
    ({"": "v"}, "its name is empty"), ({"A=B": "v"}, "contains '='"), ({"A\0": "v"}, "NUL"),
    ({"A": "se\0cret"}, "its value contains a NUL"), ({"A": "\ud800cret"}, "a character an environment cannot"),
])
async def test_env_that_cannot_be_set_fails_the_call_before_anything_is_sent(link, env, reason):
    answer = await call(link, "print('ran')", env)
    assert answer.error.startswith("InvalidEnvVar: Env var ") and reason in answer.error, answer
    assert "cret" not in answer.error and link.kernel.received == []


async def test_env_for_another_language_fails_the_call(link):
    link.language = "javascript"
    answer = await call(link, "1", {"A": "v"})
    assert answer.error == "InvalidEnvVar: Env vars are set in python contexts only, not javascript; the code was not run"


# R14: values reach the cell exactly, in the cell's own request, using no
# name the user's code binds; the log holds names, never values; after the
# call each name has its earlier value again.
async def test_env_values_reach_the_cell_exactly_and_leave_with_it(link, caplog):
    kept, added, value = env_name(), env_name(), "s3cr3t-'\\n\"-VALUE"
    assert (await call(link, "os = exec = eval = sys = None")).error is None
    os.environ[kept] = "earlier"
    with caplog.at_level("DEBUG", logger="kernel_recovery"):
        answer = await call(link, f"import os as o\nprint(repr(o.environ['{added}']), o.environ['{kept}'])",
                            {added: value, kept: "new"})
    assert answer.stdout == f"{value!r} new\n", answer
    assert [m for m in link.kernel.received if m["content"].get("silent")] == []  # the cell's own request alone
    assert "s3cr3t" not in caplog.text and added in caplog.text
    answer = await call(link, f"import os\nprint(os.environ['{kept}'], '{added}' in os.environ)")
    assert answer.stdout == "earlier False\n", answer


# R14: the sandbox's env vars are set in every kernel (the first, one
# restarted after a death, one after exit()); a call that overrides one has
# its value, and the sandbox's value is back after it.
@pytest.mark.parametrize("before", ["nothing", "a call", "a death", "exit()"])
async def test_the_sandbox_env_is_in_every_kernel_and_survives_a_calls_override(link, before):
    name = f"{TEST_ENV}SANDBOX"
    link.globals = {name: "sandbox"}
    read = f"import os\nprint(os.environ.get('{name}'))"
    if before == "a call":
        assert (await call(link, read)).stdout == "sandbox\n"
    elif before == "a death":
        assert (await call(link, read)).stdout == "sandbox\n"
        link.kernel.die()
    elif before == "exit()":
        assert (await call(link, "exit()")).error is None
    assert (await call(link, read, {name: "call"})).stdout == "call\n"
    assert (await call(link, read)).stdout == "sandbox\n"


# R14, R2: a call whose client leaves leaves no env set: while its cell runs
# (interrupted: its env is put back as the cell ends), or while its cell waits
# for a busy kernel (which takes it up later: it runs, then puts it back).
@pytest.mark.parametrize("when", ["running", "waiting"])
async def test_the_env_of_a_call_whose_client_left_is_not_left_set(link, when):
    name = env_name()
    if when == "waiting":
        assert (await call(link, "#hang-after\nx = 1")).error is None
        left = asyncio.ensure_future(call(link, f"import os\nprint(os.environ['{name}'])", {name: "v"}))
        await until(lambda: len(link.kernel.codes()) == 2)
    else:
        left = await started(link, "#run\nx = 1", {name: "v"})
        assert os.environ[name] == "v"
    left.cancel()
    link.kernel.resume()
    answer = await call(link, f"import os\nprint('{name}' in os.environ)")
    assert answer.stdout == "False\n", answer
    assert name not in os.environ


# R14: a cell in doubt that the new kernel takes up runs with exactly its
# env there, and puts it back.
async def test_a_cell_taken_up_by_a_new_kernel_runs_with_its_env(link):
    name = env_name()
    link.globals = {f"{TEST_ENV}SANDBOX": "sandbox"}
    link.kernel.hold()
    task = asyncio.ensure_future(call(link, f"import os\nprint(os.environ['{name}'], os.environ['{TEST_ENV}SANDBOX'])",
                                      {name: "v"}))
    await until(lambda: link.kernel.held)
    link.kernel.die()
    link.kernel.release()
    answer = await task
    assert answer.stdout == "v sandbox\n" and answer.error is None, answer
    assert name not in os.environ


# R3: a restart while the connection is opened again before a call's send
# (or while the sandbox's env vars are read): the code is not sent to the
# restarting kernel, nor to the old one; it is sent once, to the new one,
# which is not interrupted or restarted again.
@pytest.mark.parametrize("during", ["reopen", "sandbox env"])
async def test_a_restart_before_the_send_sends_to_the_new_kernel(link, during, monkeypatch):
    name = env_name()

    async def die_once(*args):
        if link.recovery.kernel.number == 0:
            link.kernel.die()
            await until(lambda: link.recovery.kernel.number == 1)
        return {}

    if during == "reopen":
        link.on_reopen = die_once
    else:
        monkeypatch.setattr(link, "global_env", die_once)
    answer = await call(link, f"import os\nprint(os.environ['{name}'])", {name: "v"})
    assert answer.stdout == "v\n" and answer.error is None, answer
    assert link.kernel.codes() == [f"import os\nprint(os.environ['{name}'])"]
    assert (link.interrupts, link.restarts, link.recovery.kernel.number) == (0, 0, 1)


# R14: the sandbox's env vars that cannot be read fail the call before its
# code is sent.
async def test_a_call_fails_when_the_sandbox_env_cannot_be_read(link, monkeypatch):
    async def unreadable(token):
        raise ConnectionError("envd is down")

    monkeypatch.setattr(link, "global_env", unreadable)
    answer = await call(link, "print('ran')")
    assert answer.error.startswith("EnvVarsNotSet: ") and answer.error.endswith("the code was not run"), answer
    assert link.kernel.codes() == []


# A cell's outputs reach its call, each once, in order, whatever order the
# kernel's channels arrive in.
@pytest.mark.parametrize("order", ["kernel", "reply-first", "idle-first"])
async def test_a_cells_outputs_reach_its_call(link, order):
    link.kernel.order = order
    answer = await call(link, "print('out')\n_result = 42")
    assert [(item["type"], item.get("text")) for item in answer.items if item["type"] in ("stdout", "result")] == [
        ("stdout", "out\n"), ("result", "42")]


# R15: a send of code that fails is not tried again, and says it may have run;
# an aborted request ends with ExecutionAborted, or the error the kernel names.
async def test_a_failed_send_is_not_tried_again(link):
    link.send_fails = True
    answer = await call(link, "print('x')")
    assert answer.error.startswith("WebSocketError: The connection to the kernel failed while the code was sent")
    link.send_fails = False
    assert link.kernel.codes() == [] and (await call(link, "print('y')")).stdout == "y\n"


@pytest.mark.parametrize("content, expected", [
    ({"status": "aborted"}, "ExecutionAborted: Execution was aborted"),
    ({"status": "aborted", "ename": "EnvVarsNotSet", "evalue": "not set"}, "EnvVarsNotSet: not set"),
])
async def test_an_aborted_request_ends_the_call(link, content, expected):
    link.kernel.hold()
    task = asyncio.ensure_future(call(link, "print('x')"))
    await until(lambda: link.kernel.held)
    parent = link.kernel.held[0]["header"]
    link.kernel.emit("execute_reply", "shell", parent, content)
    assert (await task).error == expected
    link.kernel.release(answer=False)
