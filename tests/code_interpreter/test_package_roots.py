"""The package roots are docstring-only namespaces that import nothing."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# Import must work with none of these installed.
BLOCKED = [
    "opentelemetry", "velk_core", "velk_inference", "e2b", "e2b_code_interpreter", "opensandbox",
    "code_interpreter", "aioboto3", "boto3", "botocore", "mcp", "langchain_core", "httpx", "pydantic",
]

PRELUDE = f"""
import sys
BLOCKED = {BLOCKED!r}
class _Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in BLOCKED:
            raise ModuleNotFoundError(f"No module named {{name!r}}")
        return None
sys.meta_path.insert(0, _Block())
"""


def run_python(code: str) -> str:
    env = dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", ""))
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("package", ["velk_tools", "velk_tools.code_interpreter"])
def test_root_imports_nothing(package):
    out = run_python(f"""
    import importlib
    before = set(sys.modules)
    pkg = importlib.import_module({package!r})
    loaded = sorted(set(sys.modules) - before)
    assert loaded == sorted({{"velk_tools", {package!r}}}), loaded
    assert not hasattr(pkg, "__all__")
    assert pkg.__doc__ and pkg.__doc__.strip()
    standard = {{"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__path__",
                 "__file__", "__cached__", "__builtins__"}}
    print(sorted(set(vars(pkg)) - standard))
    """)
    # velk_tools gains the child package attribute once it is imported.
    assert out in ("[]", "['code_interpreter']")


def test_docstrings():
    import velk_tools
    import velk_tools.code_interpreter

    assert "tools" in velk_tools.__doc__
    assert "code interpreter" in velk_tools.code_interpreter.__doc__
    assert len(velk_tools.code_interpreter.__doc__.strip().splitlines()) == 1
