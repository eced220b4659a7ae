#!/bin/bash
# The E2B start command of the default template (`sudo /root/.jupyter/start-up.sh`):
# a Jupyter server on 127.0.0.1:8888, one python3 kernel session in it (its id
# in /root/.jupyter/kernel_id, where E2B's code-interpreter server looks for
# its default context), then that server on 0.0.0.0:49999, the port the
# template's readiness check waits for. It stays in the foreground; when it
# ends, so does the Jupyter server.
#
# The CI_* variables exist for tests; the template sets none of them.
set -euo pipefail

jupyter_port=${CI_JUPYTER_PORT:-8888}
port=${CI_PORT:-49999}
state_dir=${CI_STATE_DIR:-/root/.jupyter}
server_dir=${CI_SERVER_DIR:-/root/.server}
home_dir=${CI_HOME:-/home/user}
wait_seconds=${CI_WAIT_SECONDS:-120}
jupyter_url="http://127.0.0.1:${jupyter_port}"

echo "Starting the code interpreter..."
# python3 -m: sudo's secure PATH may not hold the `jupyter` script, but python3
# (/usr/local/bin) is the interpreter that has jupyter_server.
# Its only clients are this script and E2B's server, both inside the sandbox
# on the loopback, and neither holds a browser's XSRF cookie: with the check on,
# Jupyter refuses their POST /api/sessions (403 "'_xsrf' argument missing").
# No port retries: on a port already taken it stops, and this script says so,
# instead of serving on another port nobody looks at.
python3 -m jupyter_server --ip=127.0.0.1 --port="$jupyter_port" --ServerApp.port_retries=0 --no-browser \
    --allow-root --ServerApp.root_dir=/ --IdentityProvider.token= --ServerApp.disable_check_xsrf=True \
    >"$state_dir/jupyter.log" 2>&1 &
jupyter_pid=$!
trap 'kill "$jupyter_pid" 2>/dev/null || true' EXIT

deadline=$((SECONDS + wait_seconds))
until [ "$(curl -s -o /dev/null -w '%{http_code}' "$jupyter_url/api/status")" = 200 ]; do
    if ! kill -0 "$jupyter_pid" 2>/dev/null; then
        echo "The Jupyter server exited; its log:" >&2
        cat "$state_dir/jupyter.log" >&2 || true
        exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "The Jupyter server did not answer within ${wait_seconds} s" >&2
        exit 1
    fi
    sleep 0.1
done

session=$(curl -s -X POST "$jupyter_url/api/sessions" -H 'Content-Type: application/json' \
    -d "{\"path\": \"$home_dir\", \"kernel\": {\"name\": \"python3\"}, \"type\": \"notebook\", \"name\": \"default\"}")
if ! kernel_id=$(printf '%s' "$session" | python3 -c 'import json, sys; print(json.load(sys.stdin)["kernel"]["id"])' 2>/dev/null) \
        || [ -z "$kernel_id" ]; then
    echo "Could not start the default kernel: $session" >&2
    exit 1
fi
mkdir -p "$state_dir"
printf '%s\n' "$kernel_id" >"$state_dir/kernel_id"
printf '%s\n' "$session" >"$state_dir/.session_info"

cd "$server_dir"
"$server_dir/.venv/bin/uvicorn" main:app --host 0.0.0.0 --port "$port" --workers 1 --no-access-log --no-use-colors
