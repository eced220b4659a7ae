"""The package velk_tools.code_interpreter.code_sandbox: its exports and what importing it loads."""

import json
import os
import subprocess
import sys

import velk_tools.code_interpreter.code_sandbox as package
from velk_tools.code_interpreter import errors
from velk_tools.code_interpreter.code_sandbox import base_sandbox, code_interpreter_sandbox, models

EXPECTED_ALL = [
    "BaseSandbox",
    "CodeInterpreterSandbox",
    "ExecutionResult",
    "ExecutionStatus",
    "FailureDetail",
    "CodeInterpreterError",
    "SandboxExecutionError",
    "SandboxNotInitializedError",
    "SandboxStartError",
    "SandboxTerminateError",
    "Stage",
    "TemplateBuildError",
]


def test_all_lists_the_twelve_names_in_order():
    assert package.__all__ == EXPECTED_ALL


def test_star_import_binds_exactly_the_exports():
    namespace = {}
    exec("from velk_tools.code_interpreter.code_sandbox import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(EXPECTED_ALL)


def test_exports_are_the_defining_modules_objects():
    assert package.BaseSandbox is base_sandbox.BaseSandbox
    assert package.CodeInterpreterSandbox is code_interpreter_sandbox.CodeInterpreterSandbox
    assert package.ExecutionResult is models.ExecutionResult
    assert package.Stage is errors.Stage
    assert package.SandboxTerminateError is errors.SandboxTerminateError


def _loaded_after(statement):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = f"import sys\n{statement}\nimport json\nprint(json.dumps(sorted(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return set(json.loads(out.stdout.splitlines()[-1]))


def test_package_import_loads_no_back_end_and_no_provider_sdk():
    loaded = _loaded_after("import velk_tools.code_interpreter.code_sandbox")
    prefix = "velk_tools.code_interpreter.code_sandbox."
    ours = {m[len(prefix):] for m in loaded if m.startswith(prefix)}
    assert {"base_sandbox", "code_interpreter_sandbox", "models"} <= ours
    back_ends = {"e2b_sandbox", "opensandbox_sandbox", "opensandbox_lite_sandbox", "opensandbox_snapshots",
                 "opensandbox_lite_scripts", "bedrock_agentcore_sandbox", "pydantic_executor_sandbox"}
    assert not ours & back_ends
    assert not [m for m in loaded if m.startswith("velk_tools.code_interpreter.code_template")]
    sdks = ("e2b", "e2b_code_interpreter", "opensandbox", "code_interpreter", "aioboto3", "boto3", "botocore", "mcp")
    assert not [m for m in loaded if m.split(".")[0] in sdks]


def test_importing_base_sandbox_first_loads_the_whole_core():
    loaded = _loaded_after("import velk_tools.code_interpreter.code_sandbox.base_sandbox")
    assert {
        "velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox",
        "velk_tools.code_interpreter.code_sandbox.models",
        "velk_tools.code_interpreter.errors",
    } <= loaded
