#!/usr/bin/env bash
# Runs every fuzz target of fuzz/*_fuzz.cpp for a while, one after the other,
# from its seeds in fuzz/seeds/<target>/ and the corpus earlier runs grew.
# Fails when any target finds a crash, a leak, undefined behaviour or a hang;
# the input that did it is left in <build>/fuzz/findings/<target>/.
# $1: the fuzz build folder, $2: seconds per target.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=${2:-60}

summary=()
failed=()
for source in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  bin="$build/fuzz/$name"
  corpus="$build/fuzz/corpus/$name"
  findings="$build/fuzz/findings/$name"
  mkdir -p "$corpus" "$findings"
  dirs=("$corpus")
  [ -d "$root/fuzz/seeds/$name" ] && dirs+=("$root/fuzz/seeds/$name")
  echo "== $name: ${seconds}s"
  out="$findings/last-run.txt"
  # Leaks count as findings; the sanitizers' own options are the fuzzer's.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dirs[@]}" >"$out" 2>&1
  status=$?
  done_line=$(grep -E '^#[0-9]+' "$out" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$done_line")
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$out"
    failed+=("$name")
    summary+=("$(printf '%-22s FAILED (status %d), see %s' "$name" "$status" "$findings")")
  else
    summary+=("$(printf '%-22s %12s runs  cov %6s  ft %6s  corpus %s' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
  fi
done

echo "== fuzzing, ${seconds}s per target"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "findings in: ${failed[*]}"
  exit 1
fi
