# The IPython kernel's configuration in the image (root's profile_default;
# start-up.sh points IPYTHONDIR here for the kernels of E2B's server).

c = get_config()  # noqa: F821

# Tracebacks and other output in plain text, as E2B's own template configures
# its kernel: the code interpreter returns error text to a language model,
# where terminal colour codes are only noise.
c.InteractiveShell.colors = "NoColor"
