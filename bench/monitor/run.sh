#!/usr/bin/env bash
# The monitors under load. First the health-check pass timed in process;
# then the built agent following 300 push logs that fake pushes fill with two
# progress lines a second, for BENCH_SECONDS (600 by default): the agent's
# CPU share (its followers read the logs in process) and its resident memory.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${BENCH_SECONDS:-600}
streams=${BENCH_STREAMS:-300}

"$build/bin/check_pass_bench"

work=$(mktemp -d)
pids=()
cleanup() {
  exec 2>/dev/null  # no job-control notices for the processes ended here
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  # The fake pushes are detached children of the agent's shells.
  pkill -9 -f "$work/ffmpeg_live" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/logs"
ln -s "$build/bin/tavro" "$work/tavro"
# A push that stays in the process table and writes nothing itself.
printf '#!/bin/sh\nwhile :; do sleep 3600; done\n' > "$work/ffmpeg_live"
chmod +x "$work/ffmpeg_live"

python3 - "$streams" > "$work/list.json" <<'PY'
import json, sys
n = int(sys.argv[1])
data = [{"updateTime": 1, "id": i, "status": 1, "name": f"bench{i}", "source": f"rtmp://127.0.0.1:1/src/s{i}",
         "stationUrl": f"rtmp://127.0.0.1:1/live/bench{i}"} for i in range(n)]
print(json.dumps({"errorCode": 0, "desc": "", "data": data}))
PY
python3 "$src/tests/e2e/push_portal.py" "$work/list.json" "$work/portal.port" & pids+=($!)
while [ ! -f "$work/portal.port" ]; do sleep 0.1; done
cat > "$work/config.json" <<JSON
{"host":"bench","portalApi":"http://127.0.0.1:$(cat "$work/portal.port")","tgEnable":0,"logLevel":2,"signSecret":"benchSecret01"}
JSON
# Two progress lines a second into every push log.
python3 - "$work/logs" "$streams" <<'PY' & pids+=($!)
import os, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
files = [open(os.path.join(folder, f"{i}_bench{i}.log"), "a", buffering=1) for i in range(n)]
frame = 0
while True:
    t = time.monotonic()
    frame += 12
    line = f"frame={frame:6} fps= 25 q=-1.0 size=  {frame}kB time=00:00:10.00 bitrate= 167.8kbits/s speed=1.00x\n"
    for f in files:
        f.write(line)
    time.sleep(max(0.0, 0.5 - (time.monotonic() - t)))
PY

"$work/tavro" > /dev/null 2>&1 & agent=$!; pids+=($agent)
hz=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_of() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

sleep 60
a0=$(cpu_of "$agent"); w0=$(date +%s.%N); rss60=$(rss_of "$agent")
monitors=$(curl -s http://127.0.0.1:9091/monitor | grep -c '"stationUrl"' || true)
# Resident memory every minute after the first, to show its course.
course="60s:$((rss60 / 1024))MiB"
left=$((seconds > 60 ? seconds - 60 : 1))
at=60
while [ "$left" -gt 0 ]; do
  step=$((left < 60 ? left : 60))
  sleep "$step"
  left=$((left - step)); at=$((at + step))
  course="$course $at""s:$(($(rss_of "$agent") / 1024))MiB"
done
a1=$(cpu_of "$agent"); w1=$(date +%s.%N); rss_end=$(rss_of "$agent")
echo "resident memory course: $course"
python3 - "$a0" "$a1" "$w0" "$w1" "$hz" "$rss60" "$rss_end" "$monitors" "$seconds" <<'PY'
import sys
a0, a1, w0, w1, hz, r60, rend, mon, secs = sys.argv[1:]
wall = float(w1) - float(w0)
agent = (int(a1) - int(a0)) / int(hz) / wall * 100
print(f"agent with {mon} monitors, measured from 60 s to {secs} s:")
print(f"  agent CPU {agent:.2f}% of one core (goal < 5%), no follower processes")
print(f"  resident memory {int(r60)/1024:.1f} MiB at 60 s, {int(rend)/1024:.1f} MiB at {secs} s "
      f"(ratio {int(rend)/int(r60):.2f}, goal flat)")
PY
