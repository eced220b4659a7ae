"""Language-model code interpreters that run the model's code in a sandbox.

- ``SandboxCodeInterpreter`` (module
  ``velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter``) hands a
  language model an execute-code tool bound to a ``CodeInterpreterSandbox``, uploads
  the caller's files into the sandbox and returns the model's answer with the outputs
  of the code it ran::

      interpreter = SandboxCodeInterpreter(sandbox, lm_invoker)
      output = await interpreter.execute("Plot the data in sales.csv", files=[attachment])

- ``BaseCodeInterpreter`` (module
  ``velk_tools.code_interpreter.code_interpreter.code_interpreter``) is the deprecated
  base of code interpreters.
- ``velk_tools.code_interpreter.code_interpreter.tools`` builds the execute-code tool
  itself (``create_execute_code_tool``).

This package imports nothing: the interpreters are imported by their module paths.
"""
