# shellcheck shell=bash
# Pass/fail bookkeeping for the script tests. Source it after setting $tmp
# (a scratch folder) and call finish at the end.
#   ok NAME / fail NAME [DETAIL...]   count and print one result
#   check NAME COMMAND...             ok when the command succeeds, else fail
#                                     with the last lines of its output
#   finish                            print the counts and exit, non-zero
#                                     when something failed
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok   - $1"; }
fail() {
    failed=$((failed + 1))
    echo "FAIL - $1"
    shift
    for line in "$@"; do echo "       $line"; done
}
check() {
    local name=$1
    shift
    if "$@" >"$tmp/check.out" 2>&1; then ok "$name"; else fail "$name" "$(tail -n 5 "$tmp/check.out")"; fi
}
finish() {
    echo "$passed passed, $failed failed"
    [[ $failed -eq 0 ]]
    exit
}
