#!/usr/bin/env bash
# A short run of the whole demo: everything starts, seatcap admits and refuses
# as SRS would see it, the agent answers, and nothing the demo started is left
# running afterwards.
set -euo pipefail
src=$1 build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
DEMO_SECONDS=${DEMO_SECONDS:-70} bash "$src/demo/run.sh" "$build" >"$out" 2>&1 || { cat "$out"; exit 1; }
fail() { echo "$1"; echo "--- demo output:"; cat "$out"; exit 1; }
grep -q "^demo running" "$out" || fail "the demo did not start"
grep -q 'admitted: {"code":0,"msg":"ok"} (HTTP 200)' "$out" || fail "seatcap did not admit"
grep -q 'the stream is full: too many clients (HTTP 403)' "$out" || fail "seatcap did not refuse"
grep -q "on_stop cleanup" "$out" || grep -q "on_stop" "$out" || fail "seatcap's log is missing"
grep -q "syncStream() 开启3个新推流" "$src/demo/run/tavro.out" || fail "the agent started no pushes"
grep -q "^demo stopped" "$out" || fail "the demo did not clean up"
sleep 1
left=$(pgrep -f "$src/demo/run/" || true)
[ -z "$left" ] || fail "left running: $(ps -o pid,args -p $left | tail -n +2)"
for port in 9091 8085 19350; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "port $port still open"; fi
done
echo "demo ok"
