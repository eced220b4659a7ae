"""The interpreter exits while an event loop in a daemon thread tears half-built
OpenSandbox sandboxes down (creations given up while the back end made them
ready, their kills hanging): the process exits cleanly.

The loop's thread is inside the teardown's native frame when the interpreter
finalizes (an application's log handler, slow to take the teardown's warning,
keeps dropping and taking the interpreter lock).  CPython 3.13 ends such a
thread with pthread_exit; the runtime parks it before its frames are unwound.
"""

import platform
import subprocess
import sys
import textwrap
import time

import pytest

from opensandbox_server.server import HANG
from support import PAUSE, park_watcher

CREATIONS = 3

PROGRAM = textwrap.dedent(
    """
    import os, sys, threading, time

    # The loop's code has globals of its own: its running frames keep that dict
    # alive, and the main module's is cleared (its objects destroyed) at exit.
    LOOP = '''
    import asyncio, logging, sys, threading, time
    from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox
    from velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

    opensandbox_sandbox.DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS = 0.3  # the hanging kills fail soon
    gave_up = threading.Event()
    slow = threading.Event()

    class SlowSink(logging.Handler):
        # Takes a teardown's warning slowly, dropping and taking the interpreter
        # lock (outside the handler's own lock, which logging's exit hook takes).
        def handle(self, record):
            if threading.current_thread() is loop_thread and record.getMessage().startswith("Failed to kill"):
                slow.set()
                while True:
                    time.sleep(0.0005)
            return True

        def emit(self, record):
            pass

    logging.getLogger().addHandler(SlowSink())

    async def give_up_later():
        creation = asyncio.ensure_future(OpenSandbox.create(domain=DOMAIN, use_server_proxy=False,
                                                            create_retries=1))
        await asyncio.get_running_loop().run_in_executor(None, gave_up.wait)
        creation.cancel()
        try:
            await creation
        except asyncio.CancelledError:
            pass

    async def main():
        await asyncio.gather(*(give_up_later() for _ in range(CREATIONS)))
        await asyncio.get_running_loop().create_future()  # the teardowns go on in the background

    loop_thread = threading.Thread(target=asyncio.run, args=(main(),), daemon=True)
    loop_thread.start()
    '''
    loop = {"DOMAIN": DOMAIN, "CREATIONS": CREATIONS}
    exec(textwrap.dedent(LOOP), loop)
    sys.stdin.readline()  # every creation is being made ready
    loop["gave_up"].set()
    if not loop["slow"].wait(60):
        sys.exit("no teardown warned")

    print("exiting", flush=True)
    """
)


@pytest.mark.skipif(platform.machine() not in PAUSE, reason="pause's number on this machine is not known")
def test_exit_while_a_loop_thread_tears_sandboxes_down(osb_server):
    osb_server.script_mkdir(*[HANG] * CREATIONS)
    osb_server.script_kill(*[HANG] * (4 * CREATIONS))
    prog = (f"import textwrap\nDOMAIN, CREATIONS = {osb_server.domain!r}, {CREATIONS}\n" + PROGRAM
            + park_watcher('loop["loop_thread"].native_id'))
    proc = subprocess.Popen([sys.executable, "-c", prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            making_ready = {path for method, path in list(osb_server.requests) if path.endswith("/directories")}
            if len(making_ready) == CREATIONS:
                break
            time.sleep(0.01)
        proc.stdin.write("\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert len(making_ready) == CREATIONS, "the creations never reached making the sandboxes ready"
    assert (proc.returncode, out) == (0, "exiting\nparked\n"), err[-3000:]
    assert "Fatal Python error" not in err and "FATAL" not in err
