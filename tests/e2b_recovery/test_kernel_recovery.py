"""The recovery of a context's kernel in the default image's E2B server, rule
by rule (kernel_recovery.py's docstring, R1-R17), against a fake kernel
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


def env_name():
    return f"{TEST_ENV}{uuid.uuid4().hex[:8].upper()}"


async def started(link, code):
    """Start a call; wait until its cell runs in the kernel."""
    task = asyncio.ensure_future(call(link, code))
    await until(lambda: link.kernel.running is not None or task.done())
    return task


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
# is ended by a restart INTERRUPT_GRACE later, and the call waiting meanwhile
# runs in the new kernel, told.
@pytest.mark.parametrize("code, restarts", [("#run\nx = 1", 0), ("#swallow\nx = 1", 1)])
async def test_a_cell_whose_client_left_is_interrupted_then_restarted(link, code, restarts):
    assert (await call(link, "y = 1")).error is None
    left = await started(link, code)
    left.cancel()
    answer = await call(link, "print('y' in globals())")
    assert link.interrupts >= 1 and link.restarts == restarts
    if restarts:
        assert answer.stderr == TOLD_WAITED.format("to end a cell that ignored the interrupt"), answer
        assert answer.stdout == "False\n"
    else:
        assert (answer.stdout, answer.stderr) == ("True\n", ""), answer


# R3: the kernel hangs right after a call with env (a thread holds the GIL):
# the restore of the env gets no answer; it is abandoned (interrupt, grace,
# restart), so a client's restart is answered and the next call runs. A call
# whose own env request gets no answer runs in the kernel restarted for it.
async def test_a_kernel_hung_after_a_call_with_env_is_mended_by_a_restart(link):
    name = env_name()
    assert (await call(link, "#hang-after\nimport os\nprint(os.environ['%s'])" % name, {name: "v"})).stdout == "v\n"
    await asyncio.wait_for(link.recovery.restart_for_client(), BOUND)
    assert (await call(link, "print('after')")).stdout == "after\n"
    assert link.restarts == 1


async def test_a_call_whose_env_request_gets_no_answer_runs_in_the_restarted_kernel(link):
    name = env_name()
    assert (await call(link, "#hang-after\nx = 1")).error is None
    answer = await call(link, f"import os\nprint(os.environ['{name}'])", {name: "v"})
    assert answer.stdout == "v\n" and "Context was restarted" in answer.stderr, answer
    assert link.restarts == 1
    os.environ.pop(name, None)


# R4: after a restart nothing is sent until the new kernel answered and was
# heard; probes whose statuses are lost are sent again; a kernel never heard
# within READY_TIMEOUT is dead.
@pytest.mark.parametrize("lost, dead", [(3, False), (10**6, True)])
async def test_nothing_is_sent_to_a_restarted_kernel_before_it_is_heard(link, lost, dead):
    successor = Link(name="next")
    link.make_successor = lambda old: asyncio.sleep(0, successor)
    link.kernel.lose_status = lost
    link.kernel.die()
    await until(lambda: link.recovery.state == kr.RESTARTING)
    answer = await call(link, "print('ran')")
    assert answer.stdout == "ran\n"
    assert ("ran" in "".join(successor.kernel.codes())) == dead
    if dead:
        assert answer.stderr.startswith("ContextRestarting: Context was replaced after its restarted kernel's output "
                                         "did not reach the server"), answer
        assert link.kernel.codes() == []
    await successor.recovery.close()


# R5: code is never sent twice. A cell sent as its kernel dies, not heard by
# then: it runs in the new kernel (told), or it never reached it (said so).
@pytest.mark.parametrize("reached", [True, False])
async def test_a_cell_in_doubt_at_a_death_is_told_how_it_ran(link, reached):
    link.kernel.hold()
    task = asyncio.ensure_future(call(link, "print('once')"))
    await until(lambda: link.kernel.held)
    link.kernel.die()
    link.kernel.release(answer=reached)  # the new kernel takes it up, or it was lost with the old one
    answer = await task
    if reached:
        assert answer.stdout == "once\n" and "before this code started: it ran in the new kernel" in answer.stderr
    else:
        assert answer.stdout == "" and "may have run in the old kernel, it was not run again" in answer.error
    assert link.kernel.codes() == ["print('once')"]


# R6: the calls that waited across a restart are told, the next is not; a
# death just after a client's restart step ended is told to the next call
# (the client was told of its own restart by the step, not later).
async def test_calls_across_a_restart_are_told_once(link):
    running = await started(link, "#swallow\nx = 1")
    running.cancel()
    waiting = await asyncio.gather(*(call(link, f"print({n})") for n in range(2)))
    told = TOLD_WAITED.format("to end a cell that ignored the interrupt")
    assert [(a.stdout, a.stderr) for a in waiting] == [("0\n", told), ("1\n", told)]
    assert (await call(link, "print(2)")).stderr == ""


async def test_a_death_right_after_a_clients_restart_is_told(link):
    step = link.recovery.step

    def dies_once_done(coro, name):
        task = step(coro, name)
        task.add_done_callback(lambda _: link.kernel.die(now=True))  # before the client hears of it
        return task

    link.recovery.step = dies_once_done
    restart = asyncio.ensure_future(link.recovery.restart_for_client())
    await asyncio.wait_for(restart, BOUND)
    await until(lambda: link.recovery.generation == 2)
    answer = await call(link, "print('after')")
    assert answer.stderr == ("ContextRestarting: Context was restarted after the kernel died since the previous "
                             "execution: this code ran in the new kernel, the earlier state is gone\n"), answer


# R7: Jupyter gives up on the kernel: the next calls run in a context made in
# its place, the first told why. A making that failed (no kernel could start)
# is made again by the next call, whose context then works.
async def test_a_dead_context_is_replaced_and_made_again_when_it_could_not_be(link):
    successor = Link(name="next")
    attempts = []

    async def make(old):
        attempts.append(old)
        if len(attempts) == 1:
            raise RuntimeError("the kernel exited at start-up")
        return successor

    link.make_successor = make
    link.kernel.give_up()
    await until(lambda: link.recovery.state == kr.DEAD)
    failed = await call(link, "print('first')")
    assert failed.error.startswith("ContextDead: No new context: the kernel could not start"), failed
    answers = await asyncio.gather(call(link, "print('second')"), call(link, "print('third')"))
    replaced = ("ContextRestarting: Context was replaced after its kernel died: this code ran in a new context, the "
                "earlier state is gone\n")
    assert [(a.stdout, a.stderr) for a in answers] == [("second\n", replaced), ("third\n", "")]
    assert len(attempts) == 2 and successor.kernel.codes() == ["print('second')", "print('third')"]
    await successor.recovery.close()


# R8: a restart through Jupyter's API, which the websocket does not announce,
# is known from the kernel's new session; a restart the server made itself is
# told with the cause it expected, also when the new session is seen before
# Jupyter answers the restart request.
async def test_a_restart_through_jupyters_api_is_recognised(link):
    assert (await call(link, "x = 1")).error is None
    link.kernel.fresh()  # someone else restarted it
    answer = await call(link, "print('x' in globals())")
    assert answer.stdout == "False\n" and "Context was restarted through Jupyter's API" in answer.stderr, answer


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
# exit and it ended) is that restart; a refused restart is no death when one
# follows within NOTICE_TIMEOUT, and a death when none does.
@pytest.mark.parametrize("asked", ["client", "exit"])
async def test_a_restart_asked_during_one_under_way_is_that_restart(link, asked):
    link.kernel.lose_status = 2
    if asked == "client":
        link.kernel.die()
        await until(lambda: link.recovery.state == kr.RESTARTING)
        await asyncio.wait_for(asyncio.gather(link.recovery.restart_for_client(),
                                              link.recovery.restart_for_client()), BOUND)
    else:
        assert (await call(link, "exit = lambda: None\nexit()\n#die-after")).error is None
    assert (await call(link, "print('after')")).stdout == "after\n"
    assert link.restarts == 0 and link.recovery.generation == 1


@pytest.mark.parametrize("follows", [True, False])
async def test_a_refused_restart_is_a_death_only_when_none_follows(link, follows):
    link.restart_failure = 500
    link.make_successor = None
    restart = asyncio.ensure_future(link.recovery.restart_for_client())
    await until(lambda: link.restarts == 1)
    if follows:
        link.kernel.die()
    await asyncio.wait(restart and [restart], timeout=BOUND)
    assert link.recovery.state == (kr.READY if follows else kr.DEAD)


# R10: a client's restart ends the cell running with an error naming the
# request; two asked at once make one restart.
async def test_a_clients_restart_ends_the_running_cell_and_restarts_once(link):
    running = await started(link, "#run\nx = 1")
    await asyncio.wait_for(asyncio.gather(link.recovery.restart_for_client(), link.recovery.restart_for_client()), BOUND)
    assert (await running).error == ("ContextRestarting: Context was restarted at a client's request before this code "
                                     "finished; the earlier state is gone")
    assert link.restarts == 1
    assert (await call(link, "print('x' in globals())")).stdout == "False\n"


# R11: a cell that asks the kernel to exit: the server restarts it, and the
# next call runs in the new kernel, told.
async def test_a_kernel_asked_to_exit_is_restarted_by_the_server(link):
    assert (await call(link, "x = 1\nexit = lambda: None\nexit()")).error is None
    answer = await call(link, "print('x' in globals())")
    assert answer.stdout == "False\n" and answer.stderr == (
        "ContextRestarting: Context was restarted after the kernel was asked to exit since the previous execution: "
        "this code ran in the new kernel, the earlier state is gone\n"), answer
    assert link.restarts == 1


# R12: a removal during a client's restart (while Jupyter restarts the kernel,
# or while the new kernel is awaited) with a call waiting: the call is
# answered at once that its code was not run, the restart as for an unknown
# context, and the session and kernel are deleted, again while Jupyter refuses.
@pytest.mark.parametrize("during", ["restart request", "wait for the new kernel"])
async def test_a_removal_during_a_clients_restart_ends_everything_at_once(link, during):
    if during == "restart request":
        link.restart_gate = asyncio.Event()
    else:
        link.kernel.lose_status = 10**6
    restart = asyncio.ensure_future(link.recovery.restart_for_client())
    await until(lambda: link.restarts == 1 and (link.restart_gate or link.recovery.state == kr.RESTARTING))
    waiting = asyncio.ensure_future(call(link, "print('waiting')"))
    await asyncio.sleep(0.05)
    link.refusals = 2
    await asyncio.wait_for(link.recovery.close(), BOUND)
    assert (await asyncio.wait_for(waiting, BOUND)).error == f"ContextRemoved: {kr.NOT_RUN}"
    with pytest.raises(kr.ContextRemoved):
        await asyncio.wait_for(restart, BOUND)
    assert await asyncio.wait_for(link.recovery.delete("removed context"), BOUND) is None
    assert link.deleted == ["sessions/ctx-session"] * 3 + ["kernels/ctx-kernel"]
    assert "print('waiting')" not in link.kernel.codes()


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


# R14: values reach the cell exactly, through one request before it that
# looks up no name the user's code binds; the user's last error is kept; the
# log holds names, never values.
async def test_env_values_reach_the_cell_exactly_through_one_request(link, caplog):
    name, value = env_name(), "s3cr3t-'\\n\"-VALUE"
    assert (await call(link, "os = exec = eval = sys = None")).error is None
    before = len(link.kernel.received)
    sys.last_value = marker = ValueError("the user's last error")
    with caplog.at_level("DEBUG", logger="kernel_recovery"):
        answer = await call(link, f"import os as o\nprint(repr(o.environ['{name}']))", {name: value})
    assert answer.stdout == repr(value) + "\n", answer
    assert [m["content"]["silent"] for m in link.kernel.received[before:before + 2]] == [True, False]
    assert sys.last_value is marker and "s3cr3t" not in caplog.text and name in caplog.text
    await until(lambda: name not in os.environ)


# R15: after a call each name has its earlier value again, by a step after
# the call's answer that the next call waits for; the sandbox's global env
# vars are set once in each kernel; a call whose client left after its env
# request went out has its env put back.
async def test_after_a_call_each_env_name_has_its_earlier_value(link):
    kept, added = env_name(), env_name()
    os.environ[kept] = "earlier"
    link.globals = {f"{TEST_ENV}GLOBAL": "g"}
    try:
        code = f"import os\nprint(os.environ['{kept}'], os.environ['{added}'], os.environ['{TEST_ENV}GLOBAL'])"
        assert (await call(link, code, {kept: "new", added: "x"})).stdout == "new x g\n"
        # The restore is off the call's path: sent after its answer, before the next call.
        assert len(link.kernel.requests()) == 1
        assert (await call(link, f"import os\nprint(os.environ['{kept}'], '{added}' in os.environ)")).stdout == \
            "earlier False\n"
        assert len(link.kernel.requests()) == 2
    finally:
        for name in (kept, added, f"{TEST_ENV}GLOBAL"):
            os.environ.pop(name, None)


async def test_the_env_of_a_call_whose_client_left_is_put_back(link):
    name = env_name()
    link.kernel.hold()
    left = asyncio.ensure_future(call(link, "print('never')", {name: "v"}))
    await until(lambda: link.kernel.held)
    left.cancel()
    link.kernel.release()
    assert (await call(link, f"import os\nprint('{name}' in os.environ)")).stdout == "False\n"
    assert "print('never')" not in link.kernel.codes()


# R16: a restart between the env request and the send (here while the
# connection is found closed and opened again): the code is not sent to the
# restarting kernel; its env is set again in the new one, where it runs.
async def test_a_restart_before_the_send_sets_the_env_again(link):
    name = env_name()

    async def die_once():
        if link.kernel.requests() and link.recovery.generation == 0:
            link.kernel.die()
            await until(lambda: link.recovery.generation == 1)

    link.on_reopen = die_once
    answer = await call(link, f"import os\nprint(os.environ['{name}'])", {name: "v"})
    assert answer.stdout == "v\n" and answer.error is None, answer
    assert len(link.kernel.requests()) >= 2 and link.kernel.codes() == [f"import os\nprint(os.environ['{name}'])"]
    await until(lambda: name not in os.environ)


# A cell's outputs reach its call, each once, in order.
async def test_a_cells_outputs_reach_its_call(link):
    answer = await call(link, "print('out')\n_result = 42")
    assert [(item["type"], item.get("text")) for item in answer.items if item["type"] in ("stdout", "result")] == [
        ("stdout", "out\n"), ("result", "42")]


# R17: a send of code that fails is not tried again, and says it may have run;
# an aborted request ends with ExecutionAborted.
async def test_a_failed_send_is_not_tried_again(link):
    link.send_fails = True
    answer = await call(link, "print('x')")
    assert answer.error.startswith("WebSocketError: The connection to the kernel failed while the code was sent")
    link.send_fails = False
    assert link.kernel.codes() == [] and (await call(link, "print('y')")).stdout == "y\n"


async def test_an_aborted_request_ends_the_call(link):
    link.kernel.hold()
    task = asyncio.ensure_future(call(link, "print('x')"))
    await until(lambda: link.kernel.held)
    parent = link.kernel.held[0]["header"]
    link.kernel.emit("execute_reply", "shell", parent, {"status": "aborted"})
    assert (await task).error == "ExecutionAborted: Execution was aborted"
