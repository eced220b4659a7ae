"""`make run` first checks the virtual environment's Python and makes the
environment again when it is another Python's."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VERSION = "%d.%d" % sys.version_info[:2]


def fake_venv(where: Path, version: str | None) -> Path:
    venv = where / ".venv"
    (venv / "bin").mkdir(parents=True)
    python = venv / "bin" / "python"
    python.write_text(f"#!/bin/sh\necho {version}\n" if version else "#!/bin/sh\nexit 1\n")
    python.chmod(0o755)
    return venv


@pytest.mark.parametrize("version, kept", [(VERSION, True), ("3.12", False), (None, False)])
def test_venv_of_another_python_is_made_again(tmp_path, version, kept):
    venv = fake_venv(tmp_path, version)
    proc = subprocess.run(
        ["make", "--no-print-directory", "-f", str(ROOT / "Makefile"), "venv-check", f"VENV={venv}",
         f"PYTHON={sys.executable}"],
        cwd=tmp_path, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert venv.exists() is kept
    if not kept:
        assert "making it again" in proc.stdout


@pytest.mark.parametrize("other", ["3.12", "3.14"])
def test_python_other_than_313_is_refused(tmp_path, other):
    """3.13 is the one Python the package declares and CI tests."""
    old = tmp_path / "python-other"
    old.write_text(f"#!/bin/sh\necho {other}\n")
    old.chmod(0o755)
    venv = fake_venv(tmp_path, other)
    proc = subprocess.run(
        ["make", "--no-print-directory", "-f", str(ROOT / "Makefile"), "venv-check", f"VENV={venv}",
         f"PYTHON={old}"],
        cwd=tmp_path, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode != 0 and "needs Python 3.13" in proc.stderr
    assert venv.exists()
