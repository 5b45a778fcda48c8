#!/usr/bin/env bash
# Runs Tarnwick against the system under test with a sample configuration and a
# freshly generated token. Ctrl-C stops the server and the box.
set -euo pipefail
cd "$(dirname "$0")/.."

listen="${TARNWICK_DEMO_LISTEN:-127.0.0.1:8080}"
box="tarnwick-demo"
tests/system/box stop "$box" >/dev/null 2>&1 || true
cleanup() { tests/system/box stop "$box" >/dev/null 2>&1 || true; }
trap cleanup EXIT
echo "demo: starting the system under test (systemd and PackageKit in a container)…"
tests/system/box start "$box" >/dev/null

mkdir -p build/demo
token="$(build/tarnwick --generate-token)"
config="build/demo/tarnwick.toml"
sed -e "s|@LISTEN@|$listen|" -e "s|@TOKEN@|$token|" docs/sample.toml > "$config"
chmod 600 "$config"

# In the background, so that a TERM or HUP to this script also stops the
# server in order before the box goes (Ctrl-C reaches both anyway).
tests/system/box run "$box" build/tarnwick "$config" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM HUP
# The token and the address only once the server itself listens (box run
# execs into it, so $server is its PID); if it cannot start, its own message
# says why and its status is this script's.
port=${listen##*:}
until ss -Hltnp "sport = :${port:-80}" 2>/dev/null | grep -q "pid=$server,"; do
  if ! kill -0 "$server" 2>/dev/null; then
    status=0
    wait "$server" || status=$?
    echo "demo: the server did not start (exit status $status)" >&2
    exit $((status == 0 ? 1 : status))
  fi
  sleep 0.1
done
echo "demo: dashboard at http://$listen/ — sign in with this token:"
echo
echo "    $token"
echo
status=0
wait "$server" || status=$?
# A signal to this script interrupts the wait; the server's own status follows.
if [ "$status" -gt 128 ]; then
  status=0
  wait "$server" 2>/dev/null || status=$?
fi
exit "$status"
