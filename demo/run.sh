#!/usr/bin/env bash
# The demo: the built agent, told by a local demo portal to push three test
# streams (one copied, one transcoded, one from a live "camera") made with
# FFmpeg's test sources, pushes them with Debian's FFmpeg as ffmpeg_live to a
# local nginx-rtmp station that checks the signatures, and watches them. Once
# they are healthy the demo breaks the camera on purpose: the agent alerts a
# local Telegram stand-in, kills the push, starts it again, and the stream
# is healthy again once the camera is back. Everything listens on 127.0.0.1
# (the agent's own HTTP interface on its fixed port 9091). Runs until Ctrl-C,
# or DEMO_SECONDS after the start when set.
#
# Usage: demo/run.sh BUILD_DIR   (the Makefile passes the build folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
run="$here/run"
secret=demoSecret123
portal_port=${DEMO_PORTAL_PORT:-18090}
rtmp_port=${DEMO_RTMP_PORT:-19350}
stat_port=${DEMO_STAT_PORT:-18080}

pids=()
cleanup() {
  trap - EXIT INT TERM
  kill "${watcher:-}" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The pushes are detached from the agent by design; end them by their pids.
  for pid in $(pgrep -f "^$run/ffmpeg_live " || true); do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped; files in $run"
}
trap cleanup EXIT INT TERM
# When make itself is killed, this script is not told: end with it.
parent=$PPID
( while kill -0 "$parent" 2>/dev/null; do sleep 1; done; kill -TERM $$ 2>/dev/null ) &
watcher=$!

rm -rf "$run"
mkdir -p "$run/logs" "$run/media"
ln -s "$build/bin/tavro" "$run/tavro"
ln -s "$(command -v ffmpeg)" "$run/ffmpeg_live"

echo "making the test media..."
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440 -t 120 -c:v libx264 -pix_fmt yuv420p -preset ultrafast \
  -g 50 -c:a aac "$run/media/test.flv"

bash "$here/station/start.sh" "$run" "$secret" "$rtmp_port" "$stat_port"
pids+=("$(cat "$run/station/checker.pid")" "$(cat "$run/station/nginx.pid")")

camera="rtmp://127.0.0.1:$rtmp_port/src/camera"
start_camera() {
  ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 \
    -f lavfi -i sine=frequency=660 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -g 50 \
    -c:a aac -f flv "$camera" </dev/null 2>>"$run/camera.out" &
  camera_pid=$!
  pids+=($camera_pid)
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$stat_port/stat" | grep -q "<name>camera</name>" && return 0
    sleep 0.1
  done
}
start_camera

# seatcap with a cap of one client per stream, on its fixed port 8085.
printf 'max_clients_per_stream: 1\n' >"$run/seatcap.yaml"
SEATCAP_CONFIG="$run/seatcap.yaml" "$build/bin/seatcap" 2>"$run/seatcap.log" &
pids+=($!)

python3 "$here/telegram.py" "$run/alerts" "$run/telegram.port" &
pids+=($!)
for _ in $(seq 100); do [ -f "$run/telegram.port" ] && break; sleep 0.1; done

python3 "$here/portal.py" "$portal_port" "$run/media/test.flv" "rtmp://127.0.0.1:$rtmp_port/live" \
  "$camera" &
pids+=($!)
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$portal_port/api/node-streams?host=demo-node" >/dev/null 2>&1 && break
  sleep 0.1
done

cat >"$run/config.json" <<JSON
{
  "host": "demo-node",
  "portalApi": "http://127.0.0.1:$portal_port",
  "audioTranscode": 0,
  "segmentPath": "",
  "tgEnable": 1,
  "tgToken": "demo:token",
  "tgChatID": "demo-chat",
  "tgFreq": 600,
  "tgWhitelist": "no-such-stream",
  "tgApi": "http://127.0.0.1:$(cat "$run/telegram.port")",
  "logLevel": 2,
  "signSecret": "$secret"
}
JSON

"$run/tavro" >"$run/tavro.out" 2>&1 &
agent=$!
pids+=($agent)

cat <<TXT

demo running (Ctrl-C to stop):
  station status   http://127.0.0.1:$stat_port/stat   (demo1, demo2 and demo3 publishing)
  play a stream    ffplay rtmp://127.0.0.1:$rtmp_port/live/demo1
  dashboard        http://127.0.0.1:9091/dashboard   (in a browser)
  metrics          curl http://127.0.0.1:9091/metrics   and   curl http://127.0.0.1:8085/metrics
  monitors         curl http://127.0.0.1:9091/monitor
  stream report    curl 'http://127.0.0.1:9091/stream?query=all'
  pushed addresses curl http://127.0.0.1:9091/nodePush
  signature checks $run/station/record
  alerts received  $run/alerts
  agent's output   $run/tavro.out, push logs in $run/logs/
  last node status http://127.0.0.1:$portal_port/api/node-status   (posted every 5 s)
  seatcap's log     $run/seatcap.log

TXT

deadline=$(( $(date +%s) + ${DEMO_SECONDS:-0} ))
bounded() { [ "${DEMO_SECONDS:-0}" -gt 0 ] && [ "$(date +%s)" -ge "$deadline" ]; }
monitor_states() { curl -fs http://127.0.0.1:9091/monitor 2>/dev/null | grep -c '"status": 1' || true; }
wait_for() {  # wait_for TEXT: the agent's output shows TEXT (from line $from on)
  until tail -n +"$from" "$run/tavro.out" | grep -qF -- "$1"; do bounded && return 1; sleep 1; done
}

# SRS's part against seatcap, with the callback bodies SRS really sends.
bodies="$here/../tests/seatcap/srs-hook-bodies"
hook() {  # hook ROUTE BODY_FILE WHAT
  for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8085/ && break; sleep 0.1; done
  local reply
  reply=$(curl -s -w ' (HTTP %{http_code})' -H 'Content-Type: application/json' \
    --data-binary @"$bodies/$2" "http://127.0.0.1:8085/api/v1/$1" | tr -d '\n')
  echo "  $3: $reply"
}
echo "--- seatcap, one client per stream, as SRS calls it:"
hook on_start on_play-rtmp.json "RTMP player p43m727v starts on live/demo      -> admitted"
hook on_start on_play-http-flv.json "HTTP-FLV player ai959339 starts on live/demo -> refused, the stream is full"
hook on_stop on_stop-rtmp.json "RTMP player p43m727v stops                   -> its place is free"
hook on_start on_play-http-flv.json "HTTP-FLV player ai959339 starts again       -> admitted"
sleep 0.3  # seatcap writes its lines within a few milliseconds of the reply
echo "--- seatcap's log:"
cat "$run/seatcap.log"

echo "waiting for the three streams to be judged healthy (30 s grace)..."
until [ "$(monitor_states)" -ge 3 ]; do bounded && exit 0; sleep 2; done
echo "--- /stream?query=camera"
curl -fs 'http://127.0.0.1:9091/stream?query=camera'

echo "breaking the camera on purpose: the push falls silent..."
from=$(wc -l <"$run/tavro.out")
kill "$camera_pid"
wait_for "checkStream() kill success, streamName=Demo camera" || exit 0
grep -F "checkStream() kill success, streamName=Demo camera" "$run/tavro.out" | tail -n 1
echo "--- alert received:"
cat "$run/alerts" 2>/dev/null || true
wait_for "syncStream() 开启1个新推流" || exit 0
echo "the reconciliation pass started the push again; the camera comes back..."
start_camera
echo "--- /stream?query=camera"
curl -fs 'http://127.0.0.1:9091/stream?query=camera'
echo "waiting for the camera to be healthy again..."
until [ "$(monitor_states)" -ge 3 ]; do bounded && exit 0; sleep 2; done
echo "healthy again; the demo keeps running (Ctrl-C to stop)"
while ! bounded; do
  kill -0 "$agent" 2>/dev/null || exit 1
  sleep 1
done
