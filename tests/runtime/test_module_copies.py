"""A module imported a second time (`del sys.modules[name]`, import again).

Each copy's functions, and the coroutines they return, read their own copy's
globals: whatever other threads run meanwhile, for a coroutine made before
the second import, for a call already running when it happens, after a
nested call returns, in the methods of their classes (those built by a call
too), and across greenlet switches between calls of the two copies (a
greenlet suspended in a call when the second copy is made, a greenlet whose
`run` is a native function).  A frame keeps its copy's globals where the
collector sees them.  A call whose note of its copy cannot be stored fails
with MemoryError; the notes of calls that ended and of threads that ended
are freed.  Each case runs in a subprocess of its own (a second import
changes the process for good).
"""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import asyncio, gc, sys, threading, warnings, weakref
import _velk_rt_testmod as first
"""
SECOND_IMPORT = """
del sys.modules["_velk_rt_testmod"]
import _velk_rt_testmod as second
assert first is not second
"""


def run(parts, *args, prelude=PRELUDE):
    prog = prelude + "".join(textwrap.dedent(part) for part in parts)
    out = subprocess.run([sys.executable, "-c", prog, *args], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout.split()


THREADS = SECOND_IMPORT + """
kind = sys.argv[1]
BOUND = 60  # far above the normal time: the events are set at once


class ErrA(Exception):
    pass


class ErrB(Exception):
    pass


first.ValueError, second.ValueError = ErrA, ErrB
first.TARGET, second.TARGET = "first", "second"


def wait(event):
    assert event.wait(BOUND), "the other thread never arrived"


# Each call arrives (sets its event), then waits for the other thread,
# inside the call: a `with` block's __enter__, or an awaited coroutine.
class Gate:
    def __init__(self, arrive, leave):
        self.arrive, self.leave = arrive, leave

    def __enter__(self):
        self.arrive.set()
        wait(self.leave)

    def __exit__(self, *exc):
        return None


async def gate(arrive, leave):
    arrive.set()
    wait(leave)


def call(module, arrive, leave):
    if kind == "sync":
        # The body raises g("ValueError") once the gate let it in.
        try:
            module.with_sync(Gate(arrive, leave), True)
        except Exception as e:
            return type(e).__name__
    else:
        coro = module.await_then_lookup(gate(arrive, leave), "TARGET")
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value


results = {}
in_a, in_b, done_a = threading.Event(), threading.Event(), threading.Event()


def thread_a():
    # Copy A's call is in progress while copy B's starts, and reads its
    # globals after B's call began.
    results["a"] = call(first, in_a, in_b)
    done_a.set()


def thread_b():
    wait(in_a)
    results["b"] = call(second, in_b, done_a)


threads = [threading.Thread(target=thread_a), threading.Thread(target=thread_b)]
for t in threads:
    t.start()
for t in threads:
    t.join(BOUND)
print(results.get("a"), results.get("b"))
"""


@pytest.mark.parametrize("kind, expected", [("sync", ["ErrA", "ErrB"]), ("coroutine", ["first", "second"])])
def test_each_thread_reads_its_own_copys_globals(kind, expected):
    assert run([THREADS], kind) == expected


def test_a_coroutine_made_before_the_second_import_keeps_its_copy():
    before = """
    early = first.call_target_later()  # made while the module has one copy
    """
    after = """
    first.TARGET = lambda: "first"
    second.TARGET = lambda: "second"
    print(asyncio.run(early), asyncio.run(first.call_target_later()), asyncio.run(second.call_target_later()))
    """
    assert run([before, SECOND_IMPORT, after]) == ["first", "first", "second"]


def test_an_unstarted_coroutine_kept_in_its_copys_globals_is_freed():
    # The functions of a replaced copy are bound to globals nothing else
    # holds; an unstarted coroutine of theirs kept in those globals is a
    # cycle through its frame's globals, freed by the collector.
    body = """
    warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited"


    class Payload:
        pass


    refs = []
    for _ in range(20):
        replaced = {"__name__": "_velk_rt_testmod"}
        held = second.function_with_globals(replaced)
        payload = Payload()
        replaced["coro"] = held(payload)
        replaced["held"] = held
        refs.append(weakref.ref(payload))
        del replaced, held, payload
    gc.collect()
    print(sum(r() is not None for r in refs))
    """
    assert run([SECOND_IMPORT, body]) == ["0"]


# A call of the first copy already running when the second copy is made:
# it reads the first copy's globals to its end.  The second copy is made
# inside the call (while its coroutine awaits, inside its `with` block's
# __enter__), or by the main thread while another thread's call waits.
RUNNING = {
    "await": """
    first.TARGET = "first"


    async def reimport():
        del sys.modules["_velk_rt_testmod"]
        import _velk_rt_testmod as second
        second.TARGET = "second"


    async def main():
        return await first.await_then_lookup(reimport(), "TARGET")


    print(asyncio.run(main()))
    """,
    "sync": """
    class Gate:
        def __enter__(self):
            del sys.modules["_velk_rt_testmod"]
            import _velk_rt_testmod as second
            second.ValueError = ErrSecond

        def __exit__(self, *exc):
            return None


    try:
        first.with_sync(Gate(), True)
    except Exception as e:
        print(type(e).__name__)
    """,
    "thread": """
    arrived, go = threading.Event(), threading.Event()


    class Gate:
        def __enter__(self):
            arrived.set()
            assert go.wait(60)

        def __exit__(self, *exc):
            return None


    out = []


    def call():
        try:
            first.with_sync(Gate(), True)
        except Exception as e:
            out.append(type(e).__name__)


    t = threading.Thread(target=call)
    t.start()
    assert arrived.wait(60)
    del sys.modules["_velk_rt_testmod"]
    import _velk_rt_testmod as second
    second.ValueError = ErrSecond
    go.set()
    t.join(60)
    print(*out)
    """,
}
ERRORS = """
class ErrFirst(Exception):
    pass


class ErrSecond(Exception):
    pass


first.ValueError = ErrFirst
"""


@pytest.mark.parametrize("case, expected", [("await", "first"), ("sync", "ErrFirst"), ("thread", "ErrFirst")])
def test_a_call_running_when_the_second_copy_is_made_keeps_its_copy(case, expected):
    assert run([ERRORS, RUNNING[case]]) == [expected]


def test_methods_of_each_copys_classes_read_their_own_copy():
    # A validator method of the module's pydantic model raises the copy's
    # ValueError (pydantic lets other exception types through unchanged).
    body = """
    second.ValueError = ErrSecond
    for module in (first, second):
        try:
            module.Item(name="x", count=-1)
        except Exception as e:
            print(type(e).__name__)
    """
    assert run([ERRORS, SECOND_IMPORT, body]) == ["ErrFirst", "ErrSecond"]


def test_a_class_built_by_a_call_of_the_first_copy_reads_the_first_copy():
    # Built after the second import, during a call of each copy.
    body = """
    first.TARGET, second.TARGET = "first", "second"
    for module in (first, second):
        cls = module.cell_class("Built")
        print(cls().lookup("TARGET"))
    """
    assert run([SECOND_IMPORT, body]) == ["first", "second"]


# A call makes a nested native call (a coroutine of its copy driven to its
# end inside its `with` block's __enter__), then reads its globals: leaving
# the nested call puts back the caller's copy.  The call starts before the
# second import (the nested call runs after it) or after it.
NESTED = """
when = sys.argv[1]


def second_import():
    global second
    del sys.modules["_velk_rt_testmod"]
    import _velk_rt_testmod as second
    second.ValueError = ErrSecond


class Gate:
    def __enter__(self):
        if when == "before":
            second_import()
        coro = first.await_then_lookup(asyncio.sleep(0), "__name__")
        coro.send(None)
        try:
            coro.send(None)
        except StopIteration:
            pass
        second.key_cache_size()

    def __exit__(self, *exc):
        return None


if when == "after":
    second_import()
try:
    first.with_sync(Gate(), True)
except Exception as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("when", ["before", "after"])
def test_leaving_a_nested_call_puts_back_the_callers_copy(when):
    assert run([ERRORS, NESTED], when) == ["ErrFirst"]


# A context manager that switches to the greenlet `to()` gives on entering.
SWITCH = """class Switch:
    def __init__(self, to):
        self.to = to

    def __enter__(self):
        self.to().switch()

    def __exit__(self, *exc):
        return None
"""

# greenlet switches C stacks inside calls of both copies.  Each case imports
# greenlet after the module (or before it: GREENLET_FIRST) and prints what
# each call of each copy read.
GREENLET = ERRORS + """
import functools
import greenlet

main = greenlet.getcurrent()
""" + SWITCH + """

def failing(module, cm):
    try:
        module.with_sync(cm, True)
    except Exception as e:
        return type(e).__name__
"""
GREENLET_FIRST = "import greenlet\n"
SECOND = SECOND_IMPORT + """
second.ValueError = ErrSecond
"""
GREENLET_CASES = {
    # The greenlet's call (second copy) resumes after the main greenlet's
    # call (first copy) began, and the main one after the greenlet's ended;
    # then calls after the switches.
    "interleaved": [SECOND, """
    def in_a():
        print(failing(second, Switch(lambda: main)))


    a = greenlet.greenlet(in_a)
    a.switch()
    print(failing(first, Switch(lambda: a)))
    print(failing(first, Switch(lambda: main)), failing(second, Switch(lambda: main)))
    """],
    # Each greenlet's `run` is a native function of one copy: no Python
    # frame under either call.
    "native run": [SECOND, """
    def outcome(glet):
        try:
            glet.switch()
        except Exception as e:
            return type(e).__name__


    a = greenlet.greenlet(functools.partial(first.with_sync, Switch(lambda: main), True))
    b = greenlet.greenlet(functools.partial(second.with_sync, Switch(lambda: main), True))
    a.switch()
    b.switch()
    print(outcome(a), outcome(b))
    """],
    # A greenlet suspended inside a call of the first copy when the second
    # copy is made, resumed from inside a call of the second copy.
    "suspended at the second import": ["""
    def in_a():
        print(failing(first, Switch(lambda: main)))


    a = greenlet.greenlet(in_a)
    a.switch()
    """, SECOND, """
    print(failing(second, Switch(lambda: a)))
    """],
    # A call of the second copy made directly (no Python frame between) by a
    # call of the first: the innermost call's copy.
    "nested native calls": [SECOND, """
    first.TARGET, first.NAME, second.NAME = second.global_lookups, "first", "second"
    print(*first.call_target(["NAME"]), *second.global_lookups(["NAME"]))
    """],
    # Each greenlet's call ends while the other greenlet's call runs: the
    # main greenlet's, last, puts back no record naming the other's (ended),
    # so module code run outside any call afterwards reads the latest copy.
    "calls ended across a switch": [SECOND, """
    def in_a():
        print(failing(first, Switch(lambda: main)))


    a = greenlet.greenlet(in_a)
    a.switch()
    print(failing(second, Switch(lambda: a)))
    print(second.unscoped_global("ValueError").__name__)
    """],
}


@pytest.mark.parametrize("case, greenlet_first, expected", [
    ("interleaved", False, ["ErrSecond", "ErrFirst", "ErrFirst", "ErrSecond"]),
    ("native run", False, ["ErrFirst", "ErrSecond"]),
    ("suspended at the second import", False, ["ErrFirst", "ErrSecond"]),
    ("suspended at the second import", True, ["ErrFirst", "ErrSecond"]),
    ("nested native calls", False, ["second", "second"]),
    ("calls ended across a switch", False, ["ErrFirst", "ErrSecond", "ErrSecond"]),
])
def test_calls_under_greenlet_switches_read_their_own_copies(case, greenlet_first, expected):
    prelude = PRELUDE.replace("import _velk_rt_testmod", GREENLET_FIRST + "import _velk_rt_testmod")
    assert run([GREENLET, *GREENLET_CASES[case]], prelude=prelude if greenlet_first else PRELUDE) == expected


NO_MEMORY = """
import _testcapi
import greenlet

out = []


def probe():
    # A thread's first call stores its first note: that allocation fails.
    _testcapi.set_nomemory(0)
    try:
        first.key_cache_size()
    except MemoryError:
        _testcapi.remove_mem_hooks()  # first: what follows allocates
        out.append("MemoryError")
    else:
        _testcapi.remove_mem_hooks()
    out.append(first.key_cache_size())


t = threading.Thread(target=probe)
t.start()
t.join(60)
print(*out)
"""


def test_a_call_whose_note_cannot_be_stored_raises_memory_error():
    pytest.importorskip("_testcapi")
    out = run([NO_MEMORY])
    assert out[0] == "MemoryError" and out[1].isdigit()


# Only the note's allocation fails (the thread's first call stores its first
# note): the call raises MemoryError, and the thread's next call runs.
NOTE_ONLY = """
import greenlet

out = []


def probe():
    first.fail_reallocs_from_null(True)
    try:
        first.key_cache_size()
    except BaseException as e:
        out.append(type(e).__name__)
    out.append(first.fail_reallocs_from_null(False))
    out.append(type(first.key_cache_size()).__name__)


t = threading.Thread(target=probe)
t.start()
t.join(60)
print(*out)
"""


def test_only_the_note_failing_raises_memory_error():
    assert run([NOTE_ONLY]) == ["MemoryError", "1", "int"]


# What the notes hold as a process makes many of them, in bytes traced by
# tracemalloc (the notes come from Python's raw allocator): the growth over a
# second span of rounds like the first, each round leaving a note behind
# were it not taken out.
MEMORY = """
import tracemalloc
import greenlet

case = sys.argv[1]
main = greenlet.getcurrent()
""" + SWITCH + """

def round_trip():
    if case == "switch":
        # The greenlet's call ends while the main greenlet's call runs: its
        # note is not the last one.
        a = greenlet.greenlet(lambda: first.with_sync(Switch(lambda: main), False))
        a.switch()
        second.with_sync(Switch(lambda: a), False)
    else:
        # A thread makes a call and ends: its notes go with it.
        t = threading.Thread(target=second.key_cache_size)
        t.start()
        t.join(60)


tracemalloc.start()
traced = []
for _ in range(2):
    for _ in range(20000 if case == "switch" else 1000):
        round_trip()
    gc.collect()
    traced.append(tracemalloc.get_traced_memory()[0])
print(traced[1] - traced[0])
"""


@pytest.mark.parametrize("case", ["switch", "thread"])
def test_notes_are_freed(case):
    # A call that ended across a switch forgets its note; a thread that ends
    # frees its notes.  Kept, 20,000 notes (32 bytes each) or 1,000 threads'
    # first blocks (16 notes) would add 512 KB or more.
    [grown] = run([SECOND_IMPORT, MEMORY], case)
    assert int(grown) < 64 * 1024
