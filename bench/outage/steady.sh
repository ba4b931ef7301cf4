#!/usr/bin/env bash
# The built agent with a steady list of BENCH_STREAMS (300 by default) fake
# pushes whose sources stay healthy, for BENCH_MINUTES (10): each minute the
# agent's processor time as a share of one core over that minute, its
# resident memory and its thread count. Nobody asks its endpoints: the
# figures are the node's own work (run.sh's probe, which asks each endpoint
# some 7 times a second, costs more than that at 300 streams).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
streams=${BENCH_STREAMS:-300}
minutes=${BENCH_MINUTES:-10}

source "$here/node.sh"
start_node "$streams"

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
echo "agent with $streams healthy pushes, one line a minute:"
echo "  minute  cpu(% of one core)  rss(MiB)  threads  pushes"
last=$(ticks); at=$(mono)
for m in $(seq 1 "$minutes"); do
  sleep 60
  now=$(ticks); t=$(mono)
  python3 -c 'import sys; m, a, b, t0, t1, hz = sys.argv[1:]
print(f"  {int(m):6d}  {(int(b) - int(a)) / int(hz) / (float(t1) - float(t0)) * 100:18.2f}", end="")' \
    "$m" "$last" "$now" "$at" "$t" "$hz"
  printf '  %8.1f  %7d  %6d\n' "$(awk '/VmRSS/ {print $2 / 1024}' "/proc/$agent/status")" \
    "$(threads)" \
    "$(pushes)"
  last=$now; at=$t
done
