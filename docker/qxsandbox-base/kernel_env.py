"""A call's env vars in a kernel of E2B's server: an IPython extension the kernels' configuration loads, outside the
user's namespace. A cell's execute_request carries them in its metadata (ENV): the sandbox's, set once in the
process, and the call's, set just before the cell and put back just after it, whatever ended it. Env that cannot
be set gets an aborted reply naming no value, and the cell does not run."""

import os

ENV = "e2b_env"
saved: dict = {}  # name -> its value before the call's env set it (None: unset)
sandbox_set = False


def set_env(env: dict):
    global sandbox_set
    if "sandbox" in env and not sandbox_set:
        os.environ.update(env["sandbox"])
        sandbox_set = True
    for name, value in (env.get("call") or {}).items():
        saved.setdefault(name, os.environ.get(name))
        os.environ[name] = value


def put_back():
    while saved:  # an interrupt landing here only delays it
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
    kernel, execute = shell.kernel, shell.kernel.shell_handlers["execute_request"]

    async def execute_request(stream, ident, parent):
        try:
            set_env((parent.get("metadata") or {}).get(ENV) or {})
        except BaseException as e:  # an interrupt too: the cell has not begun
            put_back()
            return kernel.session.send(stream, "execute_reply", {"status": "aborted", "ename": "EnvVarsNotSet", "evalue":
                                       f"The env vars could not be set ({type(e).__name__}); the code was not run"},
                                       parent, ident=ident)
        try:
            return await execute(stream, ident, parent)
        finally:
            put_back()

    kernel.shell_handlers["execute_request"] = execute_request
