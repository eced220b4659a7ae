"""The env vars of a call to E2B's server, set in the kernel around its cell (an IPython extension the kernels'
configuration loads, outside the user's namespace).

A cell's execute_request carries them in its metadata (ENV): "sandbox", the sandbox's own, set once in this
process, before anything else; "call", the call's, set just before the cell and put back just after it, whatever
ended it. Nothing the user's code binds, imports or displays is used. A call whose env cannot be set gets an
aborted reply naming no value, and its cell does not run.
"""

import os

ENV = "e2b_env"  # the metadata key
saved: dict = {}  # name -> its value before the call's env set it (None: unset)
sandbox_set = False


def set_env(env: dict):
    """Set the sandbox's vars (the first time) and the call's, saving the values the call's replace."""
    global sandbox_set
    if not sandbox_set:
        os.environ.update(env.get("sandbox") or {})
        sandbox_set = True
    for name, value in (env.get("call") or {}).items():
        saved.setdefault(name, os.environ.get(name))
        os.environ[name] = value


def put_back():
    """Give each name the call's env set its earlier value; an interrupt landing here only delays it."""
    while saved:
        try:
            for name in list(saved):
                if saved[name] is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = saved[name]
                del saved[name]
        except KeyboardInterrupt:
            pass


def load_ipython_extension(shell):
    kernel = shell.kernel
    execute = kernel.shell_handlers["execute_request"]

    async def execute_request(stream, ident, parent):
        env = (parent.get("metadata") or {}).get(ENV)
        if not env:
            return await execute(stream, ident, parent)
        try:
            set_env(env)
        except BaseException as e:  # an interrupt too: the cell has not begun
            put_back()
            why = f"The env vars could not be set ({type(e).__name__}); the code was not run"
            kernel.session.send(stream, "execute_reply", {"status": "aborted", "ename": "EnvVarsNotSet",
                                                          "evalue": why}, parent, ident=ident)
            return
        try:
            return await execute(stream, ident, parent)
        finally:
            put_back()

    kernel.shell_handlers["execute_request"] = execute_request
