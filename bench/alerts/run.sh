#!/usr/bin/env bash
# Error replies of 25 MB cut down and masked for a log line.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bin/alerts_bench"
