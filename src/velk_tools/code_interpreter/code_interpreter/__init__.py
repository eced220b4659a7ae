"""Language-model code interpreters that run the model's code in a sandbox.

The interpreters are imported by their module paths:
``velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter`` and
``velk_tools.code_interpreter.code_interpreter.code_interpreter``.
"""
