# The IPython kernel's configuration in the image (root's profile_default;
# start-up.sh points IPYTHONDIR here for the kernels of E2B's server).

c = get_config()  # noqa: F821

# Tracebacks and other output in plain text, as E2B's own template configures
# its kernel: the code interpreter returns error text to a language model,
# where terminal colour codes are only noise.
c.InteractiveShell.colors = "NoColor"

# The sandbox's env vars, which E2B's server keeps in the file start-up.sh
# names (it fetches them from the sandbox): read as the kernel starts, so a
# kernel Jupyter restarts has them before it runs anything. The file's name
# leaves the kernel's environment.
import json  # noqa: E402
import os  # noqa: E402

env_file = os.environ.pop("E2B_GLOBAL_ENV_FILE", "")
if env_file:
    try:
        with open(env_file, encoding="utf-8") as f:
            os.environ.update(json.load(f))
    except (OSError, ValueError, TypeError):
        pass  # none kept yet: the server sets them in the kernel
