#!/usr/bin/env bash
# Builds the body decoder's libFuzzer target with clang and runs it briefly,
# seeded with the recorded callback bodies. Without clang and libFuzzer it
# says so and passes.
# $1: source root, $2: a scratch folder, $3: seconds to run (default 10).
set -euo pipefail
src=$1
out=$2
seconds=${3:-10}
mkdir -p "$out"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "SKIP: clang++ not found, the body decoder fuzz target was not run"
  exit 0
fi
probe="$out/probe.cpp"
printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
  'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe"
if ! clang++ -fsanitize=fuzzer "$probe" -o "$out/probe" >/dev/null 2>&1; then
  echo "SKIP: clang++ has no libFuzzer runtime, the body decoder fuzz target was not run"
  exit 0
fi

# The whole of the parser is compiled into the target (src.hpp), so its code
# is instrumented too.
bin="$out/fuzz_hook_request"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$src/seatcap" -DBOOST_JSON_HEADER_ONLY \
  "$src/tests/seatcap/fuzz_hook_request.cpp" "$src/seatcap/hook_request.cpp" \
  "$src/tests/seatcap/fuzz_json_src.cpp" -o "$bin"

corpus="$out/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$src"/tests/seatcap/srs-hook-bodies/*.json "$corpus/"
printf '%s' '{}' >"$corpus/empty-object"
printf '%s' 'null' >"$corpus/null"
printf '%s' '{"Client_ID":"x","stream":null,"extra":[1,{"a":true}]}' >"$corpus/mixed"

# -max_total_time bounds the run; findings are written to $out.
unset ASAN_OPTIONS UBSAN_OPTIONS
"$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$corpus" 2>&1 | grep -v "# Uses:" | tail -n 15
exit "${PIPESTATUS[0]}"
