#!/bin/bash
# The E2B start command of the default template (`sudo /root/.jupyter/start-up.sh`):
# a Jupyter server on 127.0.0.1:8888, then E2B's code-interpreter server on
# 0.0.0.0:49999, the port the template's readiness check waits for. The
# interpreter server opens its own kernel at start-up (its default python
# context: a Jupyter session it creates through the REST API at
# localhost:8888, the address it has built in, and whose websocket it keeps)
# and binds its port only once that context is up; this script starts no
# kernel. It stays in the foreground and supervises both: when either ends,
# it stops the other and exits non-zero (the interpreter server without its
# Jupyter would still answer /health while every call fails); on SIGTERM or
# SIGINT it stops both. Stopping is SIGTERM, then SIGKILL to what is still
# running after CI_STOP_SECONDS (Jupyter gives its kernels 5 s to end).
# Needs bash 5.1 (`wait -n -p`).
#
# The CI_* variables exist for tests; the template sets none of them.
set -euo pipefail

jupyter_port=${CI_JUPYTER_PORT:-8888}
port=${CI_PORT:-49999}
state_dir=${CI_STATE_DIR:-/root/.jupyter}
server_dir=${CI_SERVER_DIR:-/root/.server}
home_dir=${CI_HOME:-/home/user}
wait_seconds=${CI_WAIT_SECONDS:-120}
stop_seconds=${CI_STOP_SECONDS:-10}
jupyter_url="http://127.0.0.1:${jupyter_port}"
# The kernels' IPython profile: the image's kernel configuration (no colour
# codes in tracebacks, as in E2B's own template) is in root's. Set here, not
# left to HOME, which sudo may or may not reset to root's.
export IPYTHONDIR=${CI_IPYTHON_DIR:-/root/.ipython}

children=()
stop_children() {
    local pid tick
    trap '' TERM INT  # a second signal does not cut the stop short
    for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for ((tick = 0; tick < stop_seconds * 10; tick++)); do
        for pid in "${children[@]}"; do
            if kill -0 "$pid" 2>/dev/null; then
                sleep 0.1
                continue 2
            fi
        done
        return 0
    done
    for pid in "${children[@]}"; do
        if kill -KILL "$pid" 2>/dev/null; then echo "Process $pid ignored SIGTERM; killed it." >&2; fi
    done
}
# exit runs the EXIT trap: the children are stopped however the script ends.
trap stop_children EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

echo "Starting the code interpreter..."
mkdir -p "$state_dir" "$home_dir"
runtime_dir="$(python3 -c 'from jupyter_core.paths import jupyter_runtime_dir; print(jupyter_runtime_dir())')"
# python3 -m: sudo's secure PATH may not hold the `jupyter` script, but python3
# (/usr/local/bin) is the interpreter that has jupyter_server.
# Its only clients are E2B's server and this script, both inside the sandbox
# on the loopback, and neither holds a browser's XSRF cookie: with the check on,
# Jupyter refuses their POST /api/sessions (403 "'_xsrf' argument missing").
# The contents root is the user's home, as in E2B's own template: the server
# names its sessions with relative paths, which some jupyter-server releases
# refuse under a root of "/".
# IOPub data-rate limit 1e9 bytes/s, E2B's own value: at Jupyter's default
# (1 MB/s over 3 s) a cell printing a few MB loses its output and the call
# still reports success.
# No port retries: on a port already taken it stops, and this script says so,
# instead of serving on another port nobody looks at.
# Runtime files of servers no longer running are stale (Jupyter's own server
# list drops them too): one an earlier run left for the pid this Jupyter gets
# would pass the check below before this Jupyter has its port.
stale=()
for file in "$runtime_dir"/jpserver-*.json; do
    pid=${file##*/jpserver-}
    pid=${pid%.json}
    if [[ $pid =~ ^[0-9]+$ ]] && [ ! -d "/proc/$pid" ]; then stale+=("$file"); fi
done
if [ "${#stale[@]}" -gt 0 ]; then rm -f "${stale[@]}"; fi
python3 -m jupyter_server --ip=127.0.0.1 --port="$jupyter_port" --ServerApp.port_retries=0 --no-browser \
    --allow-root --ServerApp.root_dir="$home_dir" --IdentityProvider.token= --ServerApp.disable_check_xsrf=True \
    --ServerApp.iopub_data_rate_limit=1000000000 \
    >"$state_dir/jupyter.log" 2>&1 &
jupyter_pid=$!
children+=("$jupyter_pid")

# Ready means this script's own Jupyter serves. jupyter_server writes its
# runtime file, jpserver-<pid>.json, after it has found its port free and
# just before it binds it (a few ms earlier): the file alone says this
# Jupyter got past the port check; the answer on /api/status then says the
# port is bound. Another server answering on the port does not count: this
# Jupyter then fails to bind and exits, and the script stops with its log.
# Each status call has its own time limit: a server that accepts the
# connection and never answers must not hold the script past its deadline.
runtime_file="$runtime_dir/jpserver-${jupyter_pid}.json"
deadline=$((SECONDS + wait_seconds))
until [ -f "$runtime_file" ] \
        && [ "$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' "$jupyter_url/api/status")" = 200 ]; do
    if ! kill -0 "$jupyter_pid" 2>/dev/null; then
        echo "The Jupyter server exited; its log:" >&2
        cat "$state_dir/jupyter.log" >&2 || true
        exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "The Jupyter server did not answer within ${wait_seconds} s; its log:" >&2
        cat "$state_dir/jupyter.log" >&2 || true
        exit 1
    fi
    sleep 0.1
done

# Keep-alive 640 s, as E2B's own start-up runs it (uvicorn's default is 5 s):
# the server does not close an idle connection that E2B's proxy in front of
# the port may still reuse.
cd "$server_dir"
"$server_dir/.venv/bin/uvicorn" main:app --host 0.0.0.0 --port "$port" --workers 1 --no-access-log --no-use-colors \
    --timeout-keep-alive 640 &
server_pid=$!
children+=("$server_pid")

status=0
wait -n -p ended "$jupyter_pid" "$server_pid" || status=$?
if [ "${ended:-}" = "$jupyter_pid" ]; then
    echo "The Jupyter server exited (status $status); stopping the interpreter server. The end of its log:" >&2
    tail -n 50 "$state_dir/jupyter.log" >&2 || true
else
    echo "The interpreter server exited (status $status); stopping the Jupyter server." >&2
fi
exit $((status == 0 ? 1 : status))
