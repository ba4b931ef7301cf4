#!/usr/bin/env bash
# One reconciliation pass without process starts: the listing parsed and the
# pushes matched to the streams, at two sizes, with the ratio of their times.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bin/sync_pass_bench"
