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
token="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
config="build/demo/tarnwick.toml"
sed -e "s|@LISTEN@|$listen|" -e "s|@TOKEN@|$token|" docs/sample.toml > "$config"
chmod 600 "$config"

echo "demo: dashboard at http://$listen/ — sign in with this token:"
echo
echo "    $token"
echo
# In the background, so that a TERM or HUP to this script also stops the
# server in order before the box goes (Ctrl-C reaches both anyway).
tests/system/box run "$box" build/tarnwick "$config" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM HUP
wait "$server" || true
wait "$server" 2>/dev/null || true
