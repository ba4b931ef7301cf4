#!/usr/bin/env bash
# systemd-analyze verify on both units, with the executables pointed at the
# built ones (verify checks that they exist): any complaint fails the test.
# Then their sandboxing as systemd rates it: each must be "OK" or better.
set -euo pipefail
units=$1 tavro=$2 seatcap=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -qx 'ExecStart=/usr/bin/env --block-signal=HUP /var/lib/tavro/tavro' "$units/tavro.service" ||
  { echo "tavro.service does not start the agent through its link with SIGHUP blocked"; exit 1; }
grep -qx 'ExecStart=/usr/bin/env --block-signal=HUP /usr/sbin/seatcap' "$units/seatcap.service" ||
  { echo "seatcap.service does not start seatcap with SIGHUP blocked"; exit 1; }
sed -e "s#^ExecStart=\(.*\) /var/lib/tavro/tavro#ExecStart=$tavro#" -e "s#^WorkingDirectory=/var/lib/tavro#WorkingDirectory=$work#" \
  "$units/tavro.service" >"$work/tavro.service"
sed -e "s#^ExecStart=\(.*\) /usr/sbin/seatcap#ExecStart=$seatcap#" "$units/seatcap.service" >"$work/seatcap.service"
# The manual pages the units name are checked where they are installed.
out=$(systemd-analyze verify --man=no "$work/tavro.service" "$work/seatcap.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
for unit in tavro seatcap; do
  rating=$(systemd-analyze security --offline=true "$work/$unit.service" 2>&1 | grep 'Overall exposure level') ||
    { echo "$unit.service: no rating"; exit 1; }
  echo "$rating"
  case $rating in
    *" SAFE"* | *" OK"*) ;;
    *) echo "$unit.service is rated worse than OK"; exit 1 ;;
  esac
done
echo "units verified"
