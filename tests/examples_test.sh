#!/usr/bin/env bash
# Checks the examples that are not the demo: the syslog log callback
# (examples/syslog_log.c) passes the engine's messages on with their level
# filtered, and the service unit (examples/product-feedback.service) passes
# systemd-analyze verify and keeps its working folder as a state folder
# with a restart policy.
# Usage: bash tests/examples_test.sh BUILD_DIR
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:?usage: examples_test.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/examples_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=lib-check.sh
. "$here/lib-check.sh"

# --- the syslog log callback ---------------------------------------------------
program=$build/examples/syslog_log
# In a cross build the program runs through the emulator.
launch=("$program")
[[ -f "$program.launch" ]] && launch=(/bin/sh "$program.launch")
mkdir -p "$tmp/wd"
# syslog_log ARGS...: its messages (LOG_PERROR copies them to stderr) in
# $tmp/log, its status in $rc.
syslog_log() {
    "${launch[@]}" --stderr "$@" "$tmp/wd" >"$tmp/out" 2>"$tmp/log"
    rc=$?
}
if [[ ! -x "$program" ]]; then
    fail "syslog_log is built" "missing: $program"
else
    syslog_log
    if [[ $rc -eq 0 ]] && grep -q '^syslog_log\[[0-9]*\]: qxfb_ctx\.cpp:[0-9]* qx_fb_allocCtx: \[INFO\] ' "$tmp/log" &&
        grep -q 'QX_FB_getCtxOpt: \[ERROR\] .*(-205)$' "$tmp/log"; then
        ok "syslog_log passes INFO and ERROR messages on with their place"
    else
        fail "syslog_log passes INFO and ERROR messages on with their place" "exit $rc" "$(head -n 5 "$tmp/log")"
    fi
    syslog_log --level 1
    if [[ $rc -eq 0 ]] && grep -q '\[ERROR\]' "$tmp/log" && ! grep -q '\[INFO\]' "$tmp/log"; then
        ok "syslog_log --level 1 filters out INFO"
    else
        fail "syslog_log --level 1 filters out INFO" "exit $rc" "$(head -n 5 "$tmp/log")"
    fi
fi

# --- the service unit ------------------------------------------------------------
unit=$root/examples/product-feedback.service
check "the unit keeps its working folder as a state folder" grep -qx 'StateDirectory=product/feedback' "$unit"
check "the state folder is the service's alone (mode 0700)" grep -qx 'StateDirectoryMode=0700' "$unit"
check "the unit has a restart policy" grep -qx 'Restart=on-failure' "$unit"
check "the unit passes the working folder to the program" grep -q '^ExecStart=.* %S/product/feedback' "$unit"
# verify needs the program to exist: a copy runs /bin/true instead.
sed 's|^ExecStart=/usr/bin/product-daemon |ExecStart=/bin/true |' "$unit" >"$tmp/product-feedback.service"
if ! command -v systemd-analyze >/dev/null; then
    fail "systemd-analyze verify of the unit" "systemd-analyze is not installed (scripts/install-deps installs it)"
else
    systemd-analyze verify "$tmp/product-feedback.service" >"$tmp/verify.out" 2>&1
    rc=$?
    if [[ $rc -eq 0 && ! -s "$tmp/verify.out" ]]; then ok "systemd-analyze verify of the unit is silent"
    else fail "systemd-analyze verify of the unit is silent" "exit $rc" "$(head -n 5 "$tmp/verify.out")"; fi
fi

finish
