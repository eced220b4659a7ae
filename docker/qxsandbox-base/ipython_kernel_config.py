# The IPython kernel's configuration in the image (root's profile_default;
# start-up.sh points IPYTHONDIR here for the kernels of E2B's server).

c = get_config()  # noqa: F821

# Tracebacks and other output in plain text, as E2B's own template configures
# its kernel: the code interpreter returns error text to a language model,
# where terminal colour codes are only noise.
c.InteractiveShell.colors = "NoColor"

# The env vars of E2B's server's calls, set around each cell by kernel_env.py
# (beside this file), loaded as an extension from outside the user's path and
# namespace.
import importlib.util  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402

_spec = importlib.util.spec_from_file_location("e2b_kernel_env", os.path.join(os.path.dirname(__file__), "kernel_env.py"))
sys.modules[_spec.name] = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sys.modules[_spec.name])
c.IPKernelApp.extensions = [_spec.name]
