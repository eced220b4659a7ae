"""Tools handed to language models by the code interpreter.

``create_execute_code_tool(sandbox, execution_outputs, files)`` makes the tool
through which a model runs code in a ``CodeInterpreterSandbox``: each call runs the
model's code, records its output in ``execution_outputs`` and answers the model with
the result as text.
"""

from velk_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool

__all__ = ["create_execute_code_tool"]
