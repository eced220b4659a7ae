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
