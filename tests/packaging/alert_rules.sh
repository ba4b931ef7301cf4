#!/bin/bash
# The shipped alert rules: promtool accepts them, its unit tests of them pass,
# and every metric they name is one the programs serve.
# Usage: alert_rules.sh <source dir>
set -euo pipefail
src=$1
rules=$src/packaging/prometheus-alerts.yml
promtool check rules "$rules"
(cd "$src/tests/packaging" && promtool test rules alert_rules_test.yml)
status=0
for name in $(grep -v '^ *#' "$rules" | grep -o '\b\(seatcap\|tavro\)_[a-z_]*' | sort -u); do
  if ! grep -q "\"$name\"" "$src/seatcap/metrics.cpp" "$src/src/report/metrics.cpp"; then
    echo "alert rules name $name, which no program serves"
    status=1
  fi
done
exit $status
