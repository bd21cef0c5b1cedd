#!/usr/bin/env bash
# Checks the manual pages in man/ against the tools they describe: each
# page formats without a warning, names the project's version, and mentions
# every long option that the tool's --help lists.
# Usage: bash tests/manpage_test.sh BUILD_DIR
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?usage: manpage_test.sh BUILD_DIR}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/manpage_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
version=$(sed -n 's/^project(qxfbeng VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# shellcheck source=lib-check.sh
. "$here/lib-check.sh"

for tool in qxfb-mkcert qxfb-send qxfb-inspect; do
    page=$root/man/$tool.1
    if [[ ! -f "$page" ]]; then
        fail "$tool has a manual page" "missing: $page"
        continue
    fi
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [[ -z "$warnings" ]]; then ok "$tool.1 formats without warnings"
    else fail "$tool.1 formats without warnings" "$warnings"; fi
    check "$tool.1 names version $version" grep -q "^\.TH [^ ]* 1 [^ ]* \"libqxfbeng $version\"" "$page"

    launch=("$build/tools/$tool")
    [[ -f "$build/tools/$tool.launch" ]] && launch=(/bin/sh "$build/tools/$tool.launch")
    flags=$("${launch[@]}" --help 2>/dev/null | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
    if [[ -z "$flags" ]]; then
        fail "$tool --help lists its options"
        continue
    fi
    # The page as text, roff's \- as plain hyphens.
    text=$(sed 's/\\-/-/g' "$page")
    missing=
    for f in $flags; do grep -qe "$f\\b" <<<"$text" || missing+=" $f"; done
    if [[ -z "$missing" ]]; then ok "$tool.1 documents every option of --help ($(wc -w <<<"$flags"))"
    else fail "$tool.1 documents every option of --help" "missing:$missing"; fi
done

finish
