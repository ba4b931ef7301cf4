#!/usr/bin/env bash
# systemd-analyze verify on both units, with the executables pointed at the
# built ones (verify checks that they exist). Any complaint fails the test.
set -euo pipefail
units=$1 tavro=$2 seatcap=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s#^ExecStart=/opt/tavro/tavro#ExecStart=$tavro#" -e "s#^WorkingDirectory=/opt/tavro#WorkingDirectory=$work#" \
  "$units/tavro.service" >"$work/tavro.service"
sed -e "s#^ExecStart=/opt/seatcap/seatcap#ExecStart=$seatcap#" "$units/seatcap.service" >"$work/seatcap.service"
out=$(systemd-analyze verify "$work/tavro.service" "$work/seatcap.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
for want in 'KillMode=process' 'Restart=on-failure' 'LimitNOFILE='; do
  grep -q "^$want" "$units/tavro.service" || { echo "tavro.service lacks $want"; exit 1; }
done
for want in 'Environment=SEATCAP_CONFIG=/etc/seatcap/config.yaml' 'Restart=on-failure' 'LimitNOFILE='; do
  grep -q "^$want" "$units/seatcap.service" || { echo "seatcap.service lacks $want"; exit 1; }
done
echo "units verified"
