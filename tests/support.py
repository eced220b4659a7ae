"""Small helpers shared by the test suites."""

import logging


class ListHandler(logging.Handler):
    """Collects every record it is handed."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def capture_records(*names):
    """Generator body of a ``records`` fixture: every record of the named loggers
    (default: the ``velk_tools`` tree) at DEBUG, in logging order; levels restored after."""
    handler = ListHandler()
    saved = []
    for name in names or ("velk_tools",):
        logger = logging.getLogger(name)
        saved.append((logger, logger.level))
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
    try:
        yield handler.records
    finally:
        for logger, level in saved:
            logger.removeHandler(handler)
            logger.setLevel(level)


def memory_span_exporter():
    """A new in-memory exporter on the global SDK tracer provider (set one if none is)."""
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        trace.set_tracer_provider(TracerProvider())
        provider = trace.get_tracer_provider()
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


def finished_spans(exporter):
    """``finished(name=None)``: the exporter's finished spans, all or those of one name."""

    def finished(name=None):
        return [s for s in exporter.get_finished_spans() if name is None or s.name == name]

    return finished


def fresh_spans(exporter, view=None):
    """Generator body of a ``spans`` fixture: the exporter is emptied before and after
    the test; yields ``view(exporter)``, or the exporter itself."""
    exporter.clear()
    try:
        yield exporter if view is None else view(exporter)
    finally:
        exporter.clear()


class InstantSleepAsyncio:
    """The asyncio module with an instant sleep, for back-off delays: each sleep is
    recorded in ``delays`` and only yields to the loop once."""

    def __init__(self):
        self.delays = []

    def __getattr__(self, name):
        import asyncio

        return getattr(asyncio, name)

    async def sleep(self, delay, result=None):
        import asyncio

        self.delays.append(delay)
        await asyncio.sleep(0)
        return result


# What /proc shows for a thread waiting in pause(), by machine (aarch64 has no
# pause call: glibc waits in ppoll).
PAUSE = {"x86_64": "34", "aarch64": "73"}


def park_watcher(thread_id):
    """Source text, for a child program's main module, of an object destroyed
    while the interpreter finalizes: it waits (bounded) until the thread whose
    native id the expression ``thread_id`` gives has been stopped, and prints
    how ("parked" in pause(), "ended", or "still running")."""
    import platform

    return f"""
class SeenAtFinalization:
    def __del__(self, where="/proc/self/task/%d/syscall" % ({thread_id}), pause={PAUSE.get(platform.machine())!r},
                open=open, write=os.write, sleep=time.sleep, clock=time.monotonic):
        deadline = clock() + 60
        while clock() < deadline:
            try:
                with open(where) as f:
                    call = f.read().split()[0]
            except FileNotFoundError:
                write(1, b"ended\\n")
                return
            if call == pause:
                write(1, b"parked\\n")
                return
            sleep(0.001)
        write(1, b"still running\\n")

seen = SeenAtFinalization()
"""
