"""Misuse of the runtime's headers that must not compile.

A synchronous impl's `Params` is a view of arguments that vanish when its
call returns, so `Params` is never copied: a coroutine that takes `Params` by
value cannot be handed the view (or a copy of its own `Params`).  Moving the
view in is allowed, and the coroutine then owns what it reads (see
test_misuse.py).  A class's method has one state it may name, `__class__`
(the class's cell, for `super()`).  A signature with an item of two defaults
or a quote left open is refused.  Each of the runtime's headers compiles
on its own, so a module may include just the ones it needs.  Each snippet is
compiled (syntax and types only) with the compiler and flags of the build
that made the test module.  No built extension module reaches the runtime's
thread-local storage itself: only the runtime library carries TLS relocations.
"""

import pathlib
import re
import shutil
import subprocess
import sysconfig

import pytest

import _velk_rt_testmod as m

BUILD = pathlib.Path(m.__file__).resolve().parents[1]
ROOT = pathlib.Path(__file__).resolve().parents[2]


def compile_command():
    """The build's compiler, with the flags and include paths every module compiles with.

    The flags are written here rather than read from ``build.ninja``: a wheel
    built in the same directory configures it without the test module."""
    cache = BUILD / "CMakeCache.txt"
    if not cache.is_file():
        pytest.skip(f"no CMake build next to {m.__file__}")
    nanobind = pytest.importorskip("nanobind")
    [cxx] = re.findall(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read_text(), re.M)
    return [cxx, "-std=gnu++20", "-fPIC", "-DNB_SHARED", f"-I{sysconfig.get_paths()['include']}",
            f"-I{nanobind.include_dir()}", f"-I{ROOT / 'runtime' / 'include'}", "-fsyntax-only"]


PRELUDE = """
#include "velk/rt.hpp"
using namespace velk;
namespace {
Coro later(Params<"value"> a) { co_return a["value"_p]; }
"""

COPIED = r"deleted|use of deleted"
STATE = r"the one state name a method may have is __class__"
MALFORMED = r"malformed native signature"

# name -> (the code, None when it compiles, else what the compiler says)
SNIPPETS = {
    "sync view handed to a coroutine": (
        'object start(Params<"value"> &a) { Coro c = later(a); return std::move(c).to_python(); }', COPIED),
    "coroutine's Params copied": (
        'Coro twice(Params<"value"> a) { Params<"value"> b = a; co_return b["value"_p]; }', COPIED),
    "sync view moved into a coroutine": (
        'object start(Params<"value"> &a) { Coro c = later(std::move(a)); return std::move(c).to_python(); }', None),
    "method with a state other than __class__": (
        'void add(ClassBuilder &c) { c.def("m", [](Params<"client; self"> &a) -> object { return a["self"_p]; }); }',
        STATE),
    "method with the __class__ state": (
        'void add(ClassBuilder &c) {\n'
        '    c.def("m", [](Params<"__class__; self"> &a) -> object { return super_of(a["__class__"_p], a["self"_p]); });\n'
        '}', None),
    "parameter with two defaults": ('object f(Params<"x=\'a\'=\'b\'"> &a) { return a["x"_p]; }', MALFORMED),
    "quote left open": ('object f(Params<"x: \'A, y=1"> &a) { return a["x"_p]; }', MALFORMED),
    "tabs and line ends around a default": (
        'object f(Params<"x\\t=\\t\'a\',\\r\\n\\ty\\n=\\n1"> &a) { return a["y"_p]; }', None),
}


@pytest.mark.parametrize("name", list(SNIPPETS))
def test_compile_rule(name, tmp_path):
    code, error = SNIPPETS[name]
    source = tmp_path / "snippet.cpp"
    source.write_text(PRELUDE + code + "\n} // namespace\n")
    out = subprocess.run([*compile_command(), str(source)], capture_output=True, text=True, timeout=300)
    if error is None:
        assert out.returncode == 0, out.stderr[-3000:]
    else:
        assert out.returncode != 0
        assert re.search(error, out.stderr), out.stderr[-3000:]


HEADERS = sorted(p.name for p in (ROOT / "runtime" / "include" / "velk").glob("*.hpp"))


@pytest.mark.parametrize("header", HEADERS)
def test_header_compiles_alone(header, tmp_path):
    source = tmp_path / "alone.cpp"
    source.write_text(f'#include "velk/{header}"\n')
    out = subprocess.run([*compile_command(), str(source)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]


TLS_RELOCATION = re.compile(r"R_\w*(?:TPOFF|DTPMOD|DTPOFF|TLSDESC|TLSGD|TLSLD)\w*")


def tls_relocations(path):
    """The TLS relocation types among the dynamic relocations of the ELF file `path`."""
    try:
        from elftools.elf.descriptions import describe_reloc_type
        from elftools.elf.elffile import ELFFile
        from elftools.elf.relocation import RelocationSection
    except ImportError:
        readelf = shutil.which("readelf") or pytest.skip("neither pyelftools nor readelf")
        out = subprocess.run([readelf, "-rW", str(path)], capture_output=True, text=True, check=True, timeout=60)
        return TLS_RELOCATION.findall(out.stdout)
    with open(path, "rb") as f:
        elf = ELFFile(f)
        return [kind for section in elf.iter_sections() if isinstance(section, RelocationSection)
                for kind in (describe_reloc_type(r["r_info_type"], elf) for r in section.iter_relocations())
                if TLS_RELOCATION.fullmatch(kind)]


def test_only_the_runtime_library_has_tls_relocations():
    # The package built beside the test module.
    package = pathlib.Path(m.__file__).resolve().parent / "velk_tools"
    runtime = package / "_lib" / "libvelk_rt.so"
    if not runtime.is_file():
        pytest.skip(f"no runtime library in {package}")
    modules = [pathlib.Path(m.__file__).resolve(), *(p for p in package.rglob("*.so") if "_lib" not in p.parts)]
    assert len(modules) > 20
    # The scan sees the runtime's own (its thread's globals record).
    assert tls_relocations(runtime)
    assert {str(p): tls_relocations(p) for p in modules if tls_relocations(p)} == {}
