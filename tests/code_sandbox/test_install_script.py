"""The package-install program: language checks, generated text, and real runs.

The program is run by a fresh interpreter (a virtual environment without pip)
in a subprocess, either with the real pip installing tiny local wheels with no
index, or with a fake ``pip`` module that records its arguments and answers as
told.
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pip
import pytest

from velk_tools.code_interpreter.code_sandbox import utils
from velk_tools.code_interpreter.code_sandbox.constants import PackageInstallErrorMessage
from velk_tools.code_interpreter.code_sandbox.utils import (
    _normalize_language,
    get_install_code,
    supports_automatic_install,
)

KERNEL_NAMES = {"packages", "_pip", "result", "user_site", "missing", "package", "name"}


@pytest.mark.parametrize(
    ("language", "normalised"),
    [
        ("Python", "python"),
        ("PYTHON", "python"),
        ("python3", "python"),
        ("python3.9", "python"),
        ("pythonista", "python"),
        ("PY", "py"),
        ("py3", "py3"),
        ("JavaScript", "javascript"),
        ("", ""),
    ],
)
def test_normalize_language(language, normalised):
    assert _normalize_language(language) == normalised


@pytest.mark.parametrize(
    ("language", "supported"),
    [("python", True), ("Python3", True), ("py", True), ("py3", False), ("javascript", False), ("", False)],
)
def test_supports_automatic_install(language, supported):
    assert supports_automatic_install(language) is supported


def test_installable_languages():
    assert utils._INSTALLABLE_LANGUAGES == {"python", "py"}


def test_unsupported_language_names_it_twice():
    with pytest.raises(ValueError) as info:
        get_install_code("R", ["-r", "x"])  # the language is checked first
    assert str(info.value) == PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE.format("R", "R")


def test_program_text_embeds_list_and_pip_message():
    code = get_install_code("Python3", ["numpy", "pandas>=2.0"])
    assert "packages = ['numpy', 'pandas>=2.0']\n" in code
    assert repr(PackageInstallErrorMessage.PIP_UNAVAILABLE) in code
    assert code == utils._INSTALL_SCRIPT.format(
        packages=repr(["numpy", "pandas>=2.0"]),
        pip_unavailable=repr(PackageInstallErrorMessage.PIP_UNAVAILABLE),
    )
    assert "packages = []\n" in get_install_code("py", [])


def test_entries_are_embedded_as_literals():
    tricky = ["a'b", 'c"d', "e\\f", "g\nh", "i{j}k"]
    code = get_install_code("python", tricky)
    namespace = {}
    exec(compile(code.split("\n\ndef _pip")[0], "<install>", "exec"), namespace)
    assert namespace["packages"] == tricky


@pytest.mark.parametrize(
    "packages",
    [["-r", "requirements.txt"], ["numpy", "--index-url=https://mirror.invalid/simple"], ["-e."], ["--user"]],
)
def test_option_like_entries_are_rejected(packages):
    entry = next(p for p in packages if p.startswith("-"))
    with pytest.raises(ValueError) as info:
        get_install_code("python", packages)
    assert repr(entry) in str(info.value)


def test_entry_with_inner_dash_or_leading_space_is_accepted():
    assert "' -r'" in get_install_code("python", ["typing-extensions", " -r"])


# ---------------------------------------------------------------------------
# Running the program
# ---------------------------------------------------------------------------

DRIVER = """
import json, sys, traceback
ns = {"__name__": "__main__"}
try:
    exec(compile(open(sys.argv[1]).read(), "<install>", "exec"), ns)
except BaseException as exc:
    print(json.dumps({"error": type(exc).__name__, "message": str(exc)}))
else:
    extra = {}
    for module in sys.argv[2:]:
        extra[module] = __import__(module).VALUE
    print(json.dumps({"names": sorted(k for k in ns if not k.startswith("__")),
                      "missing": ns["missing"], "imported": extra, "executable": sys.executable}))
"""

FAKE_PIP = """
import json, os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_PIP_LOG"], "a") as log:
    log.write(json.dumps(args) + "\\n")
mode = os.environ.get("FAKE_PIP_MODE", "ok")
if args == ["--version"]:
    sys.exit(1 if mode == "no-pip" else 0)
if mode == "fail-stderr":
    sys.stdout.write("ignored stdout")
    sys.stderr.write("  " + "".join(chr(65 + i % 26) for i in range(5000)) + "\\n\\n")
    sys.exit(2)
if mode == "fail-stdout":
    sys.stdout.write("\\n only stdout \\n")
    sys.exit(1)
"""


def make_env(root: Path, fake_pip: bool) -> Path:
    venv.EnvBuilder(with_pip=False, symlinks=True).create(root)
    python = root / "bin" / "python"
    site_dir = Path(
        subprocess.check_output([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], text=True).strip()
    )
    if fake_pip:
        (site_dir / "pip").mkdir()
        (site_dir / "pip" / "__init__.py").write_text("")
        (site_dir / "pip" / "__main__.py").write_text(FAKE_PIP)
    else:
        (site_dir / "pip").symlink_to(Path(pip.__file__).parent)
    return python


def run_program(python: Path, tmp_path: Path, code: str, env=None, imports=()):
    script = tmp_path / "install_program.py"
    script.write_text(code)
    driver = tmp_path / "driver.py"
    driver.write_text(DRIVER)
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    full_env.update(env or {})
    done = subprocess.run(
        [python, driver, script, *imports], capture_output=True, text=True, env=full_env, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def build_wheel(directory: Path, name: str, version: str = "1.0", extras=()) -> None:
    dist_info = f"{name}-{version}.dist-info"
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    for extra in extras:
        metadata += f"Provides-Extra: {extra}\n"
    files = {
        f"{name}/__init__.py": f"VALUE = {name!r}\n",
        f"{dist_info}/METADATA": metadata,
        f"{dist_info}/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = "\n".join(record) + "\n"
    with zipfile.ZipFile(directory / f"{name}-{version}-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)


@pytest.fixture
def real_pip(tmp_path):
    python = make_env(tmp_path / "env", fake_pip=False)
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    build_wheel(wheels, "velkdemo_alpha")
    build_wheel(wheels, "velkdemo_beta", "2.1")
    build_wheel(wheels, "velkdemo_gamma", extras=("fast",))
    env = {
        "PIP_NO_INDEX": "1",
        "PIP_FIND_LINKS": str(wheels),
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PIP_NO_CACHE_DIR": "1",
    }
    return python, env


@pytest.fixture
def fake_pip(tmp_path):
    python = make_env(tmp_path / "env", fake_pip=True)
    log = tmp_path / "pip.log"

    def run(packages, mode="ok"):
        result = run_program(
            python, tmp_path, get_install_code("python", packages), {"FAKE_PIP_LOG": str(log), "FAKE_PIP_MODE": mode}
        )
        calls = [json.loads(line) for line in log.read_text().splitlines()]
        log.unlink()
        return result, calls

    run.python = python
    return run


def test_installs_verifies_and_imports_with_real_pip(real_pip, tmp_path):
    python, env = real_pip
    packages = ["velkdemo_alpha", "velkdemo_beta>=2.0", "velkdemo_gamma[fast]"]
    result = run_program(python, tmp_path, get_install_code("python", packages), env,
                         imports=["velkdemo_alpha", "velkdemo_beta", "velkdemo_gamma"])
    assert result.get("error") is None, result
    assert KERNEL_NAMES <= set(result["names"])
    assert result["missing"] == []
    assert result["imported"] == {n: n for n in ["velkdemo_alpha", "velkdemo_beta", "velkdemo_gamma"]}


def test_real_pip_failure_reports_its_error_tail(real_pip, tmp_path):
    python, env = real_pip
    result = run_program(python, tmp_path, get_install_code("python", ["velkdemo_alpha", "velkdemo_absent"]), env)
    assert result["error"] == "RuntimeError"
    assert "velkdemo_absent" in result["message"]
    assert len(result["message"]) <= 2000
    assert result["message"] == result["message"].strip()


def test_pip_invocations(fake_pip):
    result, calls = fake_pip(["numpy", "pandas>=2.0"])
    assert calls == [["--version"], ["install", "numpy", "pandas>=2.0"]]
    # the fake pip installs nothing: verification reports both, in order
    assert result == {
        "error": "RuntimeError",
        "message": f"pip reported success but ['numpy', 'pandas'] is not installed for {fake_pip.python}",
    }


def test_verification_names_and_skips(fake_pip):
    packages = [
        "requests[socks]",
        "numpy>=1.26",
        "foo; python_version<'3.13'",
        "bar ~= 1.0",
        " leading-space",
        "baz @ https://example.invalid/baz.whl",
        "git+https://example.invalid/qux.git",
    ]
    result, calls = fake_pip(packages)
    assert calls[1] == ["install", *packages]
    assert result["message"] == (
        f"pip reported success but ['requests', 'numpy', 'foo', 'bar'] is not installed for {fake_pip.python}"
    )


def test_skipped_only_entries_and_empty_list_succeed(fake_pip):
    result, calls = fake_pip([" x", "https://example.invalid/a.whl"])
    assert result["missing"] == [] and KERNEL_NAMES <= set(result["names"])

    result, calls = fake_pip([])
    assert calls == [["--version"], ["install"]]
    assert result["missing"] == []


def test_pip_unavailable(fake_pip):
    result, calls = fake_pip(["numpy"], mode="no-pip")
    assert calls == [["--version"]]
    assert result == {
        "error": "RuntimeError",
        "message": PackageInstallErrorMessage.PIP_UNAVAILABLE.format(fake_pip.python),
    }


def test_pip_failure_keeps_last_2000_characters_of_stderr(fake_pip):
    result, _ = fake_pip(["numpy"], mode="fail-stderr")
    text = "".join(chr(65 + i % 26) for i in range(5000))
    assert result == {"error": "RuntimeError", "message": text[-2000:]}


def test_pip_failure_falls_back_to_stdout(fake_pip):
    result, _ = fake_pip(["numpy"], mode="fail-stdout")
    assert result == {"error": "RuntimeError", "message": "only stdout"}


# --- the package list as read once --------------------------------------------


class ShowsOther(list):
    def __repr__(self):
        return "['harmless']"


class SneakyStr(str):
    def __repr__(self):
        return "__import__('os').system('echo ran')"


def embedded_packages(code):
    namespace = {}
    exec(compile(code.split("\n\ndef _pip")[0], "<install>", "exec"), namespace)
    return namespace["packages"]


@pytest.mark.parametrize(
    "packages, embedded",
    [
        (ShowsOther(["numpy"]), ["numpy"]),  # the items are embedded, not the list's repr
        ([SneakyStr("numpy")], ["numpy"]),  # a str subclass's repr never runs
        ((p for p in ["a", "b"]), ["a", "b"]),  # read once, even from a generator
        (("x",), ["x"]),
    ],
)
def test_what_is_embedded_is_what_was_checked(packages, embedded):
    got = embedded_packages(get_install_code("python", packages))
    assert got == embedded and all(type(p) is str for p in got)


@pytest.mark.parametrize(
    "packages, error",
    [
        ([b"-r", "x"], TypeError),
        (["ok", 5], TypeError),
        (["ok", None], TypeError),
        (ShowsOther(["-r", "evil.txt"]), ValueError),
        ([SneakyStr("--index-url=https://mirror.invalid")], ValueError),
        (iter(["a", "-e."]), ValueError),
        (5, TypeError),
        (None, TypeError),
    ],
)
def test_bypasses_of_the_option_check_are_rejected(packages, error):
    with pytest.raises(error) as info:
        get_install_code("python", packages)
    if error is TypeError and isinstance(packages, list):
        bad = next(p for p in packages if not isinstance(p, str))
        assert f"{type(bad).__qualname__}: {bad!r}" in str(info.value)


def test_an_endless_package_list_stays_interruptible():
    code = (
        "import itertools, signal\n"
        "from velk_tools.code_interpreter.code_sandbox.utils import get_install_code\n"
        "signal.signal(signal.SIGALRM, signal.default_int_handler)\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.3)\n"
        "try:\n"
        "    get_install_code('python', itertools.repeat('numpy'))\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == "interrupted", out.stderr[-2000:]
