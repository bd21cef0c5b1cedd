#!/usr/bin/env bash
# Fleet figures: 200 devices (engine contexts in 10 host processes) behind
# HAProxy with client-certificate TLS; the backend killed for 60 s and, in a
# second run, for 10 minutes, then brought back. Prints per run:
# acknowledged, lost, duplicates and corrupted feedback, requests per
# device during the outage, the busiest second from the return on against
# the steady average, and the share of seconds without a request in the
# steady phase (see tests/fleet/run-fleet --help).
#
#   bench/run_fleet_bench.sh [BUILD_DIR] [OUTAGE_SECONDS...]
#
# Defaults: the build in ./build, outages 60 and 600. The batch timer is
# 5 s (short, so that an outage spans many intervals) and every device
# sends one BLOB per second; every other option keeps the engine's default
# (NET_RETRY_NUM 3 among them). FLEET_ARGS adds options of run-fleet, and
# FLEET_JSON_DIR keeps each run's figures as JSON there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
outages=("$@")
[ ${#outages[@]} -eq 0 ] && outages=(60 600)
if [ ! -x "$build/tests/fleet/fleet_host" ]; then
  echo "fleet_host is not built in $build" >&2
  exit 1
fi
status=0
for outage in "${outages[@]}"; do
  echo "=== backend away for ${outage} s ==="
  json=()
  if [ -n "${FLEET_JSON_DIR:-}" ]; then
    mkdir -p "$FLEET_JSON_DIR"
    json=(--json "$FLEET_JSON_DIR/fleet-outage-$outage.json")
  fi
  # The drain may wait out a back-off as long as the outage itself.
  # shellcheck disable=SC2086
  "$root/tests/fleet/run-fleet" --build "$build" --devices 200 --procs 10 --interval 5 --period 1 \
    --steady 30 --outage "$outage" --after 10 --drain-limit $((outage * 2 + 300)) "${json[@]}" \
    ${FLEET_ARGS:-} || status=$?
done
exit $status
