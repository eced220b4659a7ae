"""What importing a module gives when the SDK it imports directly is missing."""

import subprocess
import sys
import textwrap

import pytest


@pytest.mark.parametrize(
    "module, sdk",
    [("velk_tools.mcp.client", "mcp"), ("velk_tools.mcp.client.langchain", "mcp"),
     ("velk_tools.mcp.client.session", "mcp")],
)
def test_mcp_modules_name_the_missing_sdk(module, sdk):
    code = textwrap.dedent(
        f"""
        import sys

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == {sdk!r} or name.startswith({sdk!r} + "."):
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

        sys.meta_path.insert(0, Block())
        try:
            import {module}
        except ModuleNotFoundError as exc:
            print(exc.name)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip().split(".")[0] == sdk, out.stderr[-2000:]


def test_main_example_skips_the_mcp_part_without_the_mcp_extra():
    """`examples/main.py` in a base install (no `mcp`): the MCP tour says it is
    skipped and everything else runs."""
    from pathlib import Path

    examples = Path(__file__).resolve().parents[2] / "examples"
    code = textwrap.dedent(
        """
        import runpy, sys

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "mcp" or name.startswith("mcp."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, Block())
        sys.path.insert(0, ".")
        runpy.run_path("main.py", run_name="__main__")
        """
    )
    import os

    import velk_tools

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(Path(os.path.abspath(velk_tools.__file__)).parents[1]), env.get("PYTHONPATH", "")) if p)
    out = subprocess.run([sys.executable, "-c", code], cwd=examples, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "[mcp] skipped: No module named 'mcp" in out.stdout
    assert "[sandbox] success: warmest: Lima" in out.stdout and "[interpreter] answer: Lima is the warmest." in out.stdout
