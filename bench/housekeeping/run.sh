#!/usr/bin/env bash
# Trimming a 51 MiB push log to its last 10 MiB: our in-place block copy beside
# the one-byte-per-block dd copy, on the same file in the same run.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bin/trim_bench"
