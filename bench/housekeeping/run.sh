#!/usr/bin/env bash
# Trimming a 51 MiB push log to its last 10 MiB: its time beside the
# one-byte-per-block dd copy, and the lines lost under a fast writer.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bin/trim_bench"
