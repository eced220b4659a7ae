"""Threads ended by pthread_exit or pthread_cancel inside the package's native code.

A thread Python runs on, ended inside Python code that a native call runs,
ends as it would were the native code C: the package's frames are passed with
nothing of them run, and the process goes on.  CPython 3.13 ends a daemon
thread that wants the interpreter lock back during finalization with
pthread_exit; the runtime parks such a thread before any of its C++ frames
runs a clean-up (which would release objects without the lock).  Any other
thread (native code holding no thread state, a foreign pool's) ended by
pthread_exit or pthread_cancel runs its native frames' clean-ups and ends, and
a C++ exception thrown then is caught where it would be.
Every shared object of the package names the routine that decides as its
frames' personality routine.  The cases that may crash run in child
processes, so a crash fails the case, not the run.
"""

import functools
import platform
import subprocess
import sys
import time
from pathlib import Path

import _velk_rt_testmod as m
import pytest
import velk_tools

from support import PAUSE, park_watcher, personality_routine

# What /proc shows for a thread waiting in time.sleep (clock_nanosleep), by machine.
NANOSLEEP = {"x86_64": "230", "aarch64": "115"}


# Every shared object of the package (nanobind's library, the runtime, each
# module), and the test and bench modules beside it, names its own copy of
# the wrapper as its C++ frames' personality routine: one linked without it
# (a new target that links neither velk_rt nor velk_thread_exit) would have
# its frames unwound at finalization.
def test_every_shared_object_names_the_wrapper():
    objects = {*Path(velk_tools.__file__).parent.rglob("*.so"), *Path(m.__file__).parent.glob("*.so")}
    names = {p.name for p in objects}
    assert {"libnanobind.so", "libvelk_rt.so", Path(m.__file__).name} <= names and len(names) > 3, names
    named = {str(p): personality_routine(p) for p in sorted(objects)}
    assert named == dict.fromkeys(named, "the wrapper")


# What runs in a daemon thread ("worker") when the main thread exits: Python
# code under a native frame that keeps dropping and taking the interpreter
# lock, once it has set "started".
WORKERS = {
    # An event loop runs three native coroutines, each holding objects only its
    # frame refers to; one calls Python code synchronously.
    "loop": """
import asyncio, threading, time
import _velk_rt_testmod as m

started = threading.Event()

def blocking():
    started.set()
    while True:
        time.sleep(0.0005)

async def main():
    await asyncio.gather(*(m.hold_across_call(blocking) for _ in range(3)))

def run():
    asyncio.run(main())

worker = threading.Thread(target=run, daemon=True)
""",
    # The thread's only native code is the release of a coroutine's frame (one
    # never started), whose clean-up destroys an object whose __del__ runs on.
    "release": """
import threading, time, warnings
import _velk_rt_testmod as m

warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited"
started = threading.Event()

class Blocking:
    def __del__(self):
        started.set()
        while True:
            time.sleep(0.0005)

held = [m.named_hold(Blocking())]
worker = threading.Thread(target=held.clear, daemon=True)
""",
    # A function bound by nanobind alone, outside any call of the runtime's,
    # calls Python code synchronously with nothing to clean up in its own
    # frames: the first frame the unwinding reaches with something to run is
    # nanobind's dispatcher (in nanobind's library), which catches every C++
    # exception.
    "nanobind": """
import threading, time
import _velk_rt_testmod as m

started = threading.Event()

def blocking():
    started.set()
    while True:
        time.sleep(0.0005)

worker = threading.Thread(target=m.nb_call, args=(blocking,), daemon=True)
""",
}

# The loop's thread first makes a native call that runs a setjmp/longjmp (a C
# library's error path), which drops every old-style clean-up handler of
# glibc's list.
WORKERS["longjmp"] = WORKERS["loop"].replace("def run():\n", "def run():\n    m.longjmp_once()\n")

# The Python code a native coroutine calls runs a setjmp/longjmp itself (a C
# library's error path reached through ctypes) and then stays in that call: the
# thread makes no further native call before the interpreter ends it.
WORKERS["longjmp_in_call"] = WORKERS["loop"].replace(
    "    started.set()\n",
    "    import ctypes\n    ctypes.CDLL(m.__file__).velk_rt_testmod_longjmp()\n    started.set()\n")

# The main thread starts the worker and exits; an object destroyed while the
# interpreter finalizes waits (bounded) until the worker, woken from its sleep,
# has been stopped, and prints how.
EXIT_PROGRAM = """
import os, sys, threading, time

# The worker's code has globals of its own: its running frames keep that dict
# alive, and the main module's is cleared (its objects destroyed) at exit.
worker = {}
exec(sys.argv[1], worker)
worker["worker"].start()
if not worker["started"].wait(60):
    sys.exit("the worker never started")

""" + park_watcher('worker["worker"].native_id')

RUNS = 8


@pytest.mark.skipif(platform.machine() not in PAUSE, reason="pause's number on this machine is not known")
@pytest.mark.parametrize("worker", WORKERS)
def test_exit_while_a_daemon_thread_runs_native_frames(worker):
    children = [subprocess.Popen([sys.executable, "-c", EXIT_PROGRAM, WORKERS[worker]],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(RUNS)]
    results = []
    try:
        for child in children:
            out, err = child.communicate(timeout=120)
            results.append((child.returncode, out, err[-2000:]))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert results == [(0, "parked\n", "")] * RUNS


# A thread Python runs on is ended inside Python code that the package's
# native code runs ("where"): by pthread_cancel from the main thread while it
# sleeps, or by its own pthread_exit through ctypes (both with the lock
# dropped).  It ends as the same thread ends in plain Python (the first row),
# its frames left as they were; the main thread then makes the same call
# itself and exits.
WHERE = {
    "python": "def call(f):\n    f()\n",
    # A function bound by the runtime (its call catches every C++ exception).
    "function": "def call(f):\n    m.except_python_error(f)\n",
    # A native coroutine's step, in an event loop.
    "coroutine": "import asyncio\ndef call(f):\n    asyncio.run(m.hold_across_call(f))\n",
    # A function bound by nanobind alone: nanobind's dispatcher catches too.
    "nanobind": "def call(f):\n    m.nb_call(f)\n",
    # An operation wrapped by the package's tracing.
    "traced": """
from velk_tools.code_interpreter.observability import traced
def call(f):
    traced("ended")(f)()
""",
    # A logging handler, reached through the OpenSandbox back end's masking
    # of Logger.handle.  It takes no lock of its own: one the ended thread
    # held would stop logging's shutdown at exit, with or without the package.
    "logging": """
import logging
import velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox
assert logging.Logger.handle.__name__ == "_sdk_masking_handle"
class Blocking(logging.Handler):
    def handle(self, record):
        self.f()
handler = Blocking()
log = logging.getLogger("opensandbox.ended")
log.propagate = False
log.addHandler(handler)
def call(f):
    handler.f = f
    log.warning("password=%s", "hunter2")
""",
}

ENDED_INSIDE = """
import ctypes, gc, os, sys, threading, time
import _velk_rt_testmod as m

exec(sys.argv[1])
how, nanosleep = sys.argv[2], sys.argv[3]
libc = ctypes.CDLL(None)
libc.pthread_exit.argtypes = [ctypes.c_void_p]
libc.pthread_cancel.argtypes = [ctypes.c_ulong]
started = threading.Event()

def blocking():
    if threading.current_thread() is threading.main_thread():
        return
    started.set()
    if how == "pthread_exit":
        libc.pthread_exit(None)
    while True:
        time.sleep(60)

worker = threading.Thread(target=call, args=(blocking,), daemon=True)
worker.start()
if not started.wait(60):
    sys.exit("the worker never started")
task = "/proc/self/task/%d" % worker.native_id
deadline = time.monotonic() + 60
if how == "pthread_cancel":
    # Cancelled once it sleeps: cancelled on its way there, it could end in
    # the wait for the interpreter lock, holding the lock's own mutex.
    def call_made():
        with open(task + "/syscall") as f:
            return f.read().split()[0]
    while call_made() != nanosleep and time.monotonic() < deadline:
        time.sleep(0.001)
    libc.pthread_cancel(worker.ident)
while os.path.exists(task) and time.monotonic() < deadline:
    time.sleep(0.001)
print("still running" if os.path.exists(task) else "ended", flush=True)
call(blocking)
gc.collect()
print("went on")
"""


@pytest.mark.skipif(platform.machine() not in NANOSLEEP, reason="clock_nanosleep's number on this machine is not known")
@pytest.mark.parametrize("how", ["pthread_cancel", "pthread_exit"])
@pytest.mark.parametrize("where", WHERE)
def test_a_python_thread_ended_inside_native_code_ends_as_in_python(where, how):
    out = subprocess.run([sys.executable, "-c", ENDED_INSIDE, WHERE[where], how, NANOSLEEP[platform.machine()]],
                         capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout, out.stderr[-2000:]) == (0, "ended\nwent on\n", "")


# A thread that made a native call and then ends by pthread_exit of its own
# (called through ctypes, which drops the interpreter lock) while the
# interpreter runs on: it ends as before.
EXIT_OUTSIDE_FINALIZATION = """
import ctypes, os, threading, time
import _velk_rt_testmod as m

libc = ctypes.CDLL(None)
libc.pthread_exit.argtypes = [ctypes.c_void_p]

def run():
    m.named_bind(1, d=2)
    libc.pthread_exit(None)

thread = threading.Thread(target=run, daemon=True)
thread.start()
deadline = time.monotonic() + 60
while os.path.exists('/proc/self/task/%d' % thread.native_id) and time.monotonic() < deadline:
    time.sleep(0.001)
print('ended' if not os.path.exists('/proc/self/task/%d' % thread.native_id) else 'still running')
"""


def test_a_thread_ended_outside_finalization_still_ends():
    out = subprocess.run([sys.executable, "-c", EXIT_OUTSIDE_FINALIZATION], capture_output=True, text=True,
                         timeout=120)
    assert (out.returncode, out.stdout, out.stderr[-2000:]) == (0, "ended\n", "")


# A foreign thread (a pool's or an embedding host's) that called into Python
# before the interpreter began to finalize, ended by pthread_exit or
# pthread_cancel while it finalizes: it ends and its joiner returns (only the
# unwinding of a thread inside native code that wants the interpreter lock
# back is parked).  One that throws a C++ exception then, caught in its own
# frames, goes on and returns (the routine parks a forced unwinding only).
FOREIGN_AT_FINALIZATION = """
import functools, os, sys
import _velk_rt_testmod as m

handle = m.foreign_start(functools.partial(m.named_bind, 1, d=2))

class EndsAtFinalization:
    def __del__(self, end=m.foreign_end, handle=handle, how=sys.argv[1], finalizing=sys.is_finalizing,
                write=os.write):
        state = b"finalizing" if finalizing() else b"running"
        write(1, state + (b" ended\\n" if end(handle, how, 30) else b" still running\\n"))

seen = EndsAtFinalization()
"""


@pytest.mark.parametrize("how", ["pthread_exit", "pthread_cancel", "throw"])
def test_a_foreign_thread_ended_during_finalization_ends(how):
    out = subprocess.run([sys.executable, "-c", FOREIGN_AT_FINALIZATION, how], capture_output=True, text=True,
                         timeout=120)
    assert (out.returncode, out.stdout, out.stderr[-2000:]) == (0, "finalizing ended\n", "")


# A thread of the package's own native code (C++ frames holding objects with
# destructors, no thread state) ended by pthread_exit or pthread_cancel while
# the interpreter runs: its frames' clean-ups run and it ends.
@pytest.mark.parametrize("how", ["return", "pthread_exit", "pthread_cancel"])
def test_native_frames_ended_outside_finalization_are_cleaned_up(how):
    before = m.witnesses_released()
    handle = m.foreign_start(functools.partial(m.named_bind, 1, d=2), own_frames=True)
    assert m.foreign_end(handle, how, 30)
    assert m.witnesses_released() == before + 1


# The finalizing thread itself, in a native call from an object destroyed
# while the interpreter finalizes (made through ctypes, or inside a function
# bound by the runtime): ended holding its thread state (an application's own
# pthread_exit or pthread_cancel made holding the lock), it ends as a Python
# thread does, with nothing of its native frames run, and the process exits; a
# C++ exception thrown and caught across native frames with the lock released
# is caught, and finalization goes on.  In 3.13 the finalizing thread is the
# one thread that holds a thread state while the interpreter finalizes:
# another that takes the lock then is ended by the interpreter.
FINALIZING_THREAD = """
import ctypes, functools, os, sys
import _velk_rt_testmod as m

end_this_thread = ctypes.PyDLL(m.__file__).velk_rt_testmod_end_this_thread

class AtFinalization:
    def __del__(self, how=sys.argv[1], where=sys.argv[2], m=m, end=end_this_thread, partial=functools.partial,
                finalizing=sys.is_finalizing, write=os.write):
        write(1, b"finalizing\\n" if finalizing() else b"running\\n")
        if how == "throw":
            write(1, b"caught\\n" if m.throw_with_lock_released() else b"not caught\\n")
        elif where == "function":
            m.except_python_error(partial(end, how == "pthread_cancel"))
        else:
            end(how == "pthread_cancel")

seen = AtFinalization()
"""


def finished_or_parked(child, timeout=60):
    """Waits (bounded) until `child` exits or its main thread waits in pause()
    (parked): (its exit status, "parked" or "still running"; its stdout; the
    end of its stderr)."""
    pause = PAUSE.get(platform.machine())
    deadline = time.monotonic() + timeout
    stopped = None
    while child.poll() is None and not stopped:
        try:
            with open(f"/proc/{child.pid}/syscall") as f:
                call = f.read().split()[0]
        except (OSError, IndexError):  # the main thread has ended, the process not yet
            call = None
        if call == pause:
            stopped = "parked"
        elif time.monotonic() > deadline:
            stopped = "still running"
        else:
            time.sleep(0.005)
    if stopped:
        child.kill()
    out, err = child.communicate(timeout=60)
    return stopped or child.returncode, out, err[-2000:]


@pytest.mark.parametrize("how, where, said", [("pthread_exit", "ctypes", ""), ("pthread_cancel", "ctypes", ""),
                                              ("pthread_exit", "function", ""), ("pthread_cancel", "function", ""),
                                              ("throw", "ctypes", "caught\n")])
def test_the_finalizing_thread_goes_on_or_ends(how, where, said):
    child = subprocess.Popen([sys.executable, "-c", FINALIZING_THREAD, how, where], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert finished_or_parked(child) == (0, f"finalizing\n{said}", "")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
