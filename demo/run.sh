#!/usr/bin/env bash
# The demo: the built agent, told by a local demo portal to push two test
# streams (one copied, one transcoded) made with FFmpeg's test sources, pushes
# them with Debian's FFmpeg as ffmpeg_live to a local nginx-rtmp station that
# checks the signatures. Everything listens on 127.0.0.1 (the agent's own
# HTTP interface on its fixed port 9091). Runs until Ctrl-C.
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
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The pushes are detached from the agent by design; end them by their pids.
  for pid in $(pgrep -f "^$run/ffmpeg_live " || true); do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped; files in $run"
}
trap cleanup EXIT INT TERM

rm -rf "$run"
mkdir -p "$run/logs" "$run/media"
ln -s "$build/bin/tavro" "$run/tavro"
ln -s "$(command -v ffmpeg)" "$run/ffmpeg_live"

echo "making the test media..."
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440 -t 120 -c:v libx264 -pix_fmt yuv420p -preset ultrafast \
  -g 50 -c:a aac "$run/media/test.flv"

bash "$here/station/start.sh" "$run" "$secret" "$rtmp_port" "$stat_port"
pids+=("$(cat "$run/station/checker.pid")" "$(cat "$run/station/nginx.pid")")

python3 "$here/portal.py" "$portal_port" "$run/media/test.flv" "rtmp://127.0.0.1:$rtmp_port/live" &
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
  "tgEnable": 0,
  "logLevel": 2,
  "signSecret": "$secret"
}
JSON

"$run/tavro" &
pids+=($!)

cat <<TXT

demo running (Ctrl-C to stop):
  station status   http://127.0.0.1:$stat_port/stat   (both demo1 and demo2 publishing)
  play a stream    ffplay rtmp://127.0.0.1:$rtmp_port/live/demo1
  signature checks $run/station/record
  push logs        $run/logs/
  agent            http://127.0.0.1:9091/
  last node status http://127.0.0.1:$portal_port/api/node-status   (posted every 5 s)

TXT
wait "${pids[-1]}"
