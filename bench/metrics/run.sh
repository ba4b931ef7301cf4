#!/usr/bin/env bash
# GET /metrics at 1,000 monitored streams (BENCH_STREAMS to change it).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bin/metrics_bench"
