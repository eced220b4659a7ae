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


def _leb128(data, p, signed=False):
    """The LEB128 number at data[p], and where the next field starts."""
    value = shift = 0
    while True:
        byte = data[p]
        p += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value - (1 << shift) if signed and byte & 0x40 else value, p


def _personality_pointers(data, order, word):
    """The personality pointer of each CIE of an .eh_frame section's bytes
    that names one (a frame with something to run): (encoding, value, offset
    of the value in the section)."""
    p = 0
    while p + 4 <= len(data):
        length = int.from_bytes(data[p:p + 4], order)
        if length == 0:
            break
        start = p + 4
        if length == 0xFFFFFFFF:
            length = int.from_bytes(data[start:start + 8], order)
            start += 8
        p, q = start + length, start + 4
        if int.from_bytes(data[start:q], order) != 0:
            continue  # an FDE
        version = data[q]
        end = data.index(b"\0", q + 1)
        augmentation = data[q + 1:end].decode()
        q = _leb128(data, end + 1)[1]  # code alignment
        q = _leb128(data, q, True)[1]  # data alignment
        q = q + 1 if version == 1 else _leb128(data, q)[1]  # return address register
        if not augmentation.startswith("z") or "P" not in augmentation:
            continue
        q = _leb128(data, q)[1]  # the augmentation data's length
        q += sum(c in "LR" for c in augmentation[1:augmentation.index("P")])  # one byte each
        encoding = data[q]
        size = {0x0: word, 0x2: 2, 0x3: 4, 0x4: 8, 0xA: 2, 0xB: 4, 0xC: 8}[encoding & 0x0F]
        yield encoding, int.from_bytes(data[q + 1:q + 1 + size], order, signed=bool(encoding & 0x08)), q + 1


def personality_routine(path):
    """What the C++ frames of the shared object at ``path`` name as their
    personality routine, as the unwinder finds it (through each CIE of
    .eh_frame that names one): "the wrapper" when all of them name the
    object's own copy of the runtime's thread-exit wrapper, else what they
    name.  The wrapper is `__wrap___gxx_personality_v0` in the symbol table;
    in a stripped object (no symbol table) it is the one routine of the
    object's own they name, in an object whose only use of the C++ library's
    routine is a call (the wrapper handing a frame over to it)."""
    from elftools.elf.descriptions import describe_reloc_type
    from elftools.elf.elffile import ELFFile
    from elftools.elf.relocation import RelocationSection

    real = "__gxx_personality_v0"
    with open(path, "rb") as f:
        elf = ELFFile(f)
        word, order = elf.elfclass // 8, "little" if elf.little_endian else "big"
        # The dynamic relocations, by the address each writes: (type, symbol, addend).
        relocs = {}
        for sec in elf.iter_sections():
            if isinstance(sec, RelocationSection) and elf.get_section(sec["sh_link"]).name == ".dynsym":
                symbols = elf.get_section(sec["sh_link"])
                for r in sec.iter_relocations():
                    relocs[r["r_offset"]] = (describe_reloc_type(r["r_info_type"], elf),
                                             symbols.get_symbol(r["r_info_sym"]).name if r["r_info_sym"] else "",
                                             r["r_addend"] if r.is_RELA() else None)
        uses = {kind for kind, name, _ in relocs.values() if name == real}
        if not uses <= {"R_X86_64_JUMP_SLOT", "R_AARCH64_JUMP_SLOT"}:
            return f"{real} ({', '.join(sorted(uses))})"

        def held(address):
            """What the word at `address` holds once loaded: a symbol's name
            (a relocation against it) or an address in the object."""
            kind, name, addend = relocs.get(address, ("", "", None))
            if name or addend is not None:
                return name or addend
            for sec in elf.iter_sections():
                if sec["sh_type"] != "SHT_NOBITS" and sec["sh_addr"] <= address < sec["sh_addr"] + sec["sh_size"]:
                    at = address - sec["sh_addr"]
                    return int.from_bytes(sec.data()[at:at + word], order)
            raise ValueError(f"no section holds {address:#x}")

        eh = elf.get_section_by_name(".eh_frame")
        routines = set()
        for encoding, value, at in _personality_pointers(eh.data(), order, word):
            if encoding & 0x70 == 0x10:  # relative to where it is written
                value += eh["sh_addr"] + at
            elif encoding & 0x70 == 0 and encoding & 0x0F == 0:  # a pointer, relocated when loaded
                value = held(eh["sh_addr"] + at)
            else:
                return f"a personality pointer encoded {encoding:#x}"
            if encoding & 0x80 and isinstance(value, int):  # the address of a word holding the routine's
                value = held(value)
            if isinstance(value, str):
                return value
            routines.add(value)
        symtab = elf.get_section_by_name(".symtab")
        if not routines:
            return "none"
        if symtab is None:
            return "the wrapper" if len(routines) == 1 and uses else f"routines at {sorted(map(hex, routines))}"
        names = {s.name for s in symtab.iter_symbols()
                 if s["st_value"] in routines and s["st_info"]["type"] == "STT_FUNC"}
        return "the wrapper" if names == {"__wrap___gxx_personality_v0"} else ", ".join(sorted(names)) or "no name"
