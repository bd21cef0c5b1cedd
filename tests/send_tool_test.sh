#!/usr/bin/env bash
# Exercises the qxfb-send command line against the reference feedback server:
# a feedback with properties, X- headers, a BLOB from standard input and a
# file arrives as sent; a memory dump arrives; an unreachable server ends
# with status 2 and leaves the feedback queued, and a later --flush delivers
# it; --no-wait queues without sending; bad flags and unreadable inputs fail
# with status 1 and one line before anything is queued (a certificate file
# that is no usable container among them); an engine failure while content
# is added leaves nothing queued.
# Usage: bash tests/send_tool_test.sh BUILD_DIR
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?usage: send_tool_test.sh BUILD_DIR}
send=$build/tools/qxfb-send
tmp=$(mktemp -d "${TMPDIR:-/tmp}/send_tool_test.XXXXXX")
certs=$tmp/certs
container=$tmp/client.cnt
data=$tmp/data
guid=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0
# The engine sets its own proxy; keep the environment's away all the same.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY

# shellcheck source=lib-check.sh
. "$here/lib-check.sh"

# Server helpers: the shared ones when present, else the same here.
if [[ -f "$root/scripts/lib-fbs.sh" ]]; then
    # shellcheck source=../scripts/lib-fbs.sh
    . "$root/scripts/lib-fbs.sh"
else
    FBS_PID=
    FBS_PORT=
    fbs_find_mkcert() {
        FBS_MKCERT=("$1/tools/qxfb-mkcert")
        if [[ -f "$1/tools/qxfb-mkcert.launch" ]]; then FBS_MKCERT=(/bin/sh "$1/tools/qxfb-mkcert.launch"); fi
    }
    fbs_make_certs() {
        "$root/tools/fbs-mkcerts" "$1" >/dev/null &&
            "${FBS_MKCERT[@]}" --ca "$1/ca.pem" --cert "$1/client.pem" --key "$1/client.key" -o "$2"
    }
    fbs_start_server() {
        "$root/tools/fbs-testserver" --cert-dir "$1" --data-dir "$2" --quiet --port-file "$3.port" \
            >/dev/null 2>"$3" &
        FBS_PID=$!
        for _ in $(seq 200); do
            [[ -s "$3.port" ]] && break
            kill -0 "$FBS_PID" 2>/dev/null || break
            sleep 0.05
        done
        FBS_PORT=$(cat "$3.port" 2>/dev/null)
        [[ -n "$FBS_PORT" ]]
    }
    fbs_stop_server() {
        if [[ -n "$FBS_PID" ]]; then kill "$FBS_PID" 2>/dev/null; wait "$FBS_PID" 2>/dev/null; fi
        FBS_PID=
    }
fi
trap 'fbs_stop_server; rm -rf "$tmp"' EXIT

# In a cross build the program runs through the emulator.
launch=("$send")
if [[ -f "$build/tools/qxfb-send.launch" ]]; then launch=(/bin/sh "$build/tools/qxfb-send.launch"); fi

if [[ ! -x "$send" ]]; then
    fail "qxfb-send is built" "missing: $send"
    finish
fi
fbs_find_mkcert "$build" || { fail "qxfb-mkcert is built"; finish; }
fbs_make_certs "$certs" "$container" || { fail "certificates and container"; finish; }
fbs_start_server "$certs" "$data" "$tmp/server.log" || { fail "reference server starts"; finish; }
port=$FBS_PORT

# run ARGS...: runs qxfb-send (bounded by an outer time limit, so a hang
# shows as status 124), sets $rc, $out, $err. Standard input comes from
# $stdin_file when set, else from /dev/null.
stdin_file=
run() {
    timeout 120 "${launch[@]}" "$@" <"${stdin_file:-/dev/null}" >"$tmp/out" 2>"$tmp/err"
    rc=$?
    out=$(cat "$tmp/out")
    err=$(cat "$tmp/err")
}

# The flags every send needs.
base() { echo --server localhost --port "$port" --cert "$container" --guid "$guid"; }
props=(--sid S1 --pid P1 --pver 1.0 --plc en-US --ppf linux)

# packages DIR: number of package files (any prefix, temporary ones too).
packages() { find "$1" -maxdepth 1 -name '[bfmhdit].*' 2>/dev/null | wc -l; }
items() { if [[ -f "$data/index.jsonl" ]]; then grep -c '' "$data/index.jsonl"; else echo 0; fi; }

# py EXPR: evaluates EXPR with `items` = the server's index items.
py() {
    python3 -c '
import json, sys
items = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def hdr(it, key):
    return [v for k, v in it.get("headers") or [] if k == key]
print(eval(sys.argv[2]))' "$data/index.jsonl" "$1"
}

sha1() { sha1sum "$1" | cut -d' ' -f1; }

# --- help and result code names -------------------------------------------

run --help
missing=
for flag in --server --port --cert --guid --workdir --proxy --dns-timeout --connect-timeout \
    --transfer-timeout --rate-limit --off-hours --retries --retry-interval --parent-guid \
    --batch-pool-size --sid --pid --pver --plc --ppf --os-name --os-ver --mid --mver --ip-list \
    --mac-list --icat --prop --header --blob --file --dump-file --dump-data --flush --no-wait \
    --timeout --config --verbose --quiet --list-codes --help --version; do
    grep -q -- "$flag" <<<"$out" || missing+=" $flag"
done
if [[ $rc -eq 0 && -z "$missing" && -z "$err" ]]; then ok "--help exits 0 and documents every flag"
else fail "--help exits 0 and documents every flag" "exit $rc" "missing:$missing"; fi

# Every result code of the public header has its name, and no other exists.
want=$(sed -nE 's/^#define (QX_FB_OK|QX_FB_ERR_[A-Z0-9_]+)[[:space:]]+(-?[0-9]+).*/\2 \1/p' \
    "$root/include/qxfbeng.h" | sort)
run --list-codes
got=$(sort <<<"$out")
if [[ $rc -eq 0 && -n "$want" && "$want" == "$got" ]]; then ok "every result code has its name"
else fail "every result code has its name" "exit $rc" "$(diff <(echo "$want") <(echo "$got") | head -5)"; fi

version=$(sed -n 's/^project(qxfbeng VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
run --version
if [[ $rc -eq 0 && "$out" == "qxfb-send $version" && -z "$err" ]]; then ok "--version prints the engine version"
else fail "--version prints the engine version" "exit $rc" "$out" "$err"; fi

# The container check links the engine's TLS module into the program; every
# QX_FB_ function must still come from the shared library.
own=$(readelf -W --syms --dyn-syms "$send" 2>&1 | awk '$7 != "UND" && $8 ~ /^QX_FB_/ { print $8 }' | sort -u)
if [[ -z "$own" ]] && readelf -W --dyn-syms "$send" | grep -q 'UND QX_FB_sendFbData'; then
    ok "qxfb-send takes every QX_FB_ function from the shared library"
else
    fail "qxfb-send takes every QX_FB_ function from the shared library" "defined: $own"
fi

# --- bad flags and unreadable inputs ---------------------------------------

printf 'server = localhost\nbogus = 1\n' >"$tmp/bad.conf"
mkdir -p "$tmp/afolder"
head -c $((6 * 1024 * 1024)) /dev/zero >"$tmp/big.bin"
echo small >"$tmp/small.txt"
long_sid=$(head -c 128 /dev/zero | tr '\0' s)
# Certificate files that are no usable container: PEM and DER certificates
# (the DER one padded to a container's size), a container with one byte
# changed, one cut short by a block.
cat "$certs/client.pem" "$certs/client.key" >"$tmp/client-and-key.pem"
cp "$certs/client.der" "$tmp/client-padded.der"
while (( $(stat -c %s "$tmp/client-padded.der") % 8 != 4 )); do printf '\0' >>"$tmp/client-padded.der"; done
cp "$container" "$tmp/flipped.cnt"
printf '\x55' | dd of="$tmp/flipped.cnt" bs=1 seek=100 conv=notrunc status=none
head -c $(( $(stat -c %s "$container") - 8 )) "$container" >"$tmp/short.cnt"
bad_wd=$tmp/wd-bad
before=$(items)
# NAME | ARGS (word-split; base flags and properties are added unless the
# name starts with "raw:")
bad_cases=(
    "unknown flag|--bogus --blob $tmp/small.txt"
    "flag without its value|--blob $tmp/small.txt --port"
    "port out of range|--blob $tmp/small.txt --port 70000"
    "malformed GUID|--blob $tmp/small.txt --guid 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg"
    "unreadable file|--file $tmp/no-such-file"
    "folder as a file|--file $tmp/afolder"
    "unreadable BLOB file|--blob $tmp/no-such-blob"
    "unreadable container|--blob $tmp/small.txt --cert $tmp/no-such.cnt"
    "PEM certificate and key as container|--blob $tmp/small.txt --cert $tmp/client-and-key.pem"
    "DER certificate of a container's size|--blob $tmp/small.txt --cert $tmp/client-padded.der"
    "container with a byte changed|--blob $tmp/small.txt --cert $tmp/flipped.cnt"
    "container cut short|--blob $tmp/small.txt --cert $tmp/short.cnt"
    "flush with a PEM certificate|--flush --cert $tmp/client-and-key.pem"
    "unknown proxy type|--blob $tmp/small.txt --proxy ftp://127.0.0.1:21"
    "hour out of range|--blob $tmp/small.txt --off-hours 3,25"
    "header without value|--blob $tmp/small.txt -H Build"
    "header name with a bad character|--blob $tmp/small.txt -H Bad_Name!=1"
    "unknown property key|--blob $tmp/small.txt --prop Nope=1"
    "SID too long|--blob $tmp/small.txt --sid $long_sid"
    "flush with content|--flush --blob $tmp/small.txt"
    "dump file without dump data|--dump-file $tmp/small.txt"
    "dump with files|--dump-file $tmp/small.txt --dump-data $tmp/small.txt --file $tmp/small.txt"
    "file above the size limit|--blob $tmp/small.txt --file $tmp/big.bin"
    "unknown setting in the file|--config $tmp/bad.conf --blob $tmp/small.txt"
    "raw:missing --sid|--pid P1 --pver 1 --plc en --ppf linux --blob $tmp/small.txt"
    "raw:nothing to send|--sid S --pid P1 --pver 1 --plc en --ppf linux"
)
for case in "${bad_cases[@]}"; do
    name=${case%%|*}
    read -r -a args <<<"${case#*|}"
    if [[ $name == raw:* ]]; then
        name=${name#raw:}
        # shellcheck disable=SC2046
        run $(base) --workdir "$bad_wd" "${args[@]}"
    else
        # shellcheck disable=SC2046
        run $(base) --workdir "$bad_wd" "${props[@]}" "${args[@]}"
    fi
    lines=$(printf '%s' "$err" | grep -c '')
    left=$(packages "$bad_wd")
    if [[ $rc -eq 1 && $lines -eq 1 && "$err" == qxfb-send:* && -z "$out" && $left -eq 0 ]]; then
        ok "bad input fails with status 1 and one line: $name"
    else
        fail "bad input fails with status 1 and one line: $name" "exit $rc, $left package file(s) left" \
            "stderr: $err"
    fi
    if [[ "${case#*|}" == *"--cert $tmp/"[cfs]* ]]; then
        if [[ "$err" == *"--cert $tmp/"*"make one with qxfb-mkcert" ]]; then
            ok "the container's fault says what to do: $name"
        else
            fail "the container's fault says what to do: $name" "stderr: $err"
        fi
    fi
done
expect_items() {
    if [[ $(items) -eq $1 ]]; then ok "$2"; else fail "$2" "index items: $(items), expected $1"; fi
}
expect_items "$before" "the server received nothing from the bad inputs"

# An engine failure while the BLOB is added (the queue is full) discards
# what the handle held: status 3 with the code's name, nothing queued.
head -c 4000 /dev/urandom >"$tmp/blob4k.bin"
stdin_file=$tmp/blob4k.bin
# shellcheck disable=SC2046
run $(base) --workdir "$tmp/wd-full" "${props[@]}" --batch-pool-size 1 --blob -
stdin_file=
left=$(packages "$tmp/wd-full")
if [[ $rc -eq 3 && "$err" == *QX_FB_ERR_BATCH_POOL_FULL* && $left -eq 0 ]]; then
    ok "a failure while adding content leaves nothing queued (status 3)"
else
    fail "a failure while adding content leaves nothing queued (status 3)" "exit $rc, $left left" "$err"
fi

# --- delivery ----------------------------------------------------------------

# Settings from a file; the flags win over it (SID, the Build header).
cat >"$tmp/send.conf" <<EOF
# qxfb-send settings
server = localhost
port = $port
cert = $container
guid = $guid
sid = from-file
pid = P1
pver = 1.0
plc = en-US
ppf = linux
header = Build=1
header = Keep=yes
retry_interval = 1
EOF
head -c 20000 /dev/urandom >"$tmp/blob.bin"
head -c 7000 /dev/urandom >"$tmp/attach.bin"
wd=$tmp/wd
before=$(items)
stdin_file=$tmp/blob.bin
run --config "$tmp/send.conf" --workdir "$wd" --sid from-flag -H Build=42 -H "X-Note=a%b" \
    --prop icat=cat1 --os-name Linux --blob - --file "$tmp/attach.bin"
stdin_file=
if [[ $rc -eq 0 && "$err" == *queued* && "$err" == *delivered* && $(packages "$wd") -eq 0 ]]; then
    ok "a feedback with a BLOB from standard input and a file is delivered (status 0)"
else
    fail "a feedback with a BLOB from standard input and a file is delivered (status 0)" "exit $rc" "$err"
fi
expect_items $((before + 2)) "the server received the BLOB record and the file"
blob_sha1=$(sha1 "$tmp/blob.bin")
file_sha1=$(sha1 "$tmp/attach.bin")
check=$(py "[(it['endpoint'], it['ok'], it.get('data_size'), it.get('data_sha1')) for it in items[$before:]]")
want_check="[('fb_blob', True, 20000, '$blob_sha1'), ('fb_blend', True, 7000, '$file_sha1')]"
if [[ "$check" == "$want_check" ]]; then ok "the BLOB and the file arrive unchanged"
else fail "the BLOB and the file arrive unchanged" "got:  $check" "want: $want_check"; fi
headers=$(py "[(k, hdr(items[$before], k)) for k in ('SID', 'PID', 'PVer', 'PLC', 'PPf', 'ICat', 'OSName', 'X-Build', 'X-Keep', 'X-Note', 'GUID')]")
want_headers="[('SID', ['from-flag']), ('PID', ['P1']), ('PVer', ['1.0']), ('PLC', ['en-US']), ('PPf', ['linux']), ('ICat', ['cat1']), ('OSName', ['Linux']), ('X-Build', ['42']), ('X-Keep', ['yes']), ('X-Note', ['a%25b']), ('GUID', ['$guid'])]"
if [[ "$headers" == "$want_headers" ]]; then ok "properties and X- headers arrive; flags win over the settings file"
else fail "properties and X- headers arrive; flags win over the settings file" "got:  $headers" "want: $want_headers"; fi

# A memory dump: its file part and its dump part. (A file part the server
# holds already would not be uploaded again, so it is a new one.)
head -c 3000 /dev/urandom >"$tmp/dump.bin"
head -c 900 /dev/urandom >"$tmp/program.bin"
before=$(items)
# shellcheck disable=SC2046
run $(base) --workdir "$wd" "${props[@]}" --dump-file "$tmp/program.bin" --dump-data "$tmp/dump.bin"
check=$(py "sorted((it['endpoint'], it['ok'], it.get('data_sha1')) for it in items[$before:] if it['endpoint'] != 'fb_blob')")
want_check="[('fb_blend', True, '$(sha1 "$tmp/program.bin")'), ('fb_dump', True, '$(sha1 "$tmp/dump.bin")')]"
if [[ $rc -eq 0 && "$check" == "$want_check" && $(packages "$wd") -eq 0 ]]; then ok "a memory dump is delivered"
else fail "a memory dump is delivered" "exit $rc" "got:  $check" "want: $want_check" "$err"; fi

# -v shows the engine's own messages.
# shellcheck disable=SC2046
run $(base) --workdir "$wd" "${props[@]}" --blob "$tmp/small.txt" -v
if [[ $rc -eq 0 && "$err" == *"[INFO]"* && "$err" == *"[DEBUG]"* ]]; then ok "-v shows the engine log"
else fail "-v shows the engine log" "exit $rc"; fi
# ... and, once delivered, the queue status: nothing waits, a delivery now.
if [[ "$err" == *"queue status: 0 package(s), 0 byte(s), oldest 0 s; 0 consecutive failed step(s), last failure never, last delivery $(date -u +%Y-)"* ]]; then
    ok "-v shows the queue status"
else fail "-v shows the queue status" "$(grep 'queue status' <<<"$err")"; fi

# --- an unreachable server, then --flush -----------------------------------

closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
wd_off=$tmp/wd-offline
before=$(items)
# shellcheck disable=SC2046
run $(base) --port "$closed" --workdir "$wd_off" "${props[@]}" -H Run=offline --blob "$tmp/small.txt" \
    --timeout 5 --connect-timeout 2 --retry-interval 1
queued=$(find "$wd_off" -maxdepth 1 -name 'b.*' | wc -l)
if [[ $rc -eq 2 && $queued -eq 1 && "$err" == *"stays queued"* ]]; then
    ok "an unreachable server ends with status 2 and the feedback stays queued"
else
    fail "an unreachable server ends with status 2 and the feedback stays queued" "exit $rc, $queued queued" "$err"
fi
if [[ "$err" == *"attempt failed: QX_FB_ERR_NET_TRANSFER (-801)"* ]]; then ok "a failed attempt shows its reason"
else fail "a failed attempt shows its reason" "$err"; fi

# shellcheck disable=SC2046
run $(base) --workdir "$wd_off" --flush --retry-interval 1
marker=$(py "[hdr(it, 'X-Run') for it in items[$before:]]")
if [[ $rc -eq 0 && $(packages "$wd_off") -eq 0 && "$marker" == "[['offline']]" ]]; then
    ok "--flush delivers the queued feedback and empties the working folder"
else
    fail "--flush delivers the queued feedback and empties the working folder" "exit $rc" "received: $marker" "$err"
fi
# shellcheck disable=SC2046
run $(base) --workdir "$wd_off" --flush
if [[ $rc -eq 0 && "$err" == *"nothing is queued"* ]]; then ok "--flush with nothing queued exits 0"
else fail "--flush with nothing queued exits 0" "exit $rc" "$err"; fi

# A folder written by a build with another info key: every tag fails its
# digest. The start removes them; --flush says how many and why, and fails.
wd_other=$tmp/wd-other-build
mkdir -p "$wd_other"
head -c 300 /dev/urandom >"$wd_other/b.$(printf '%040d' 1)"
head -c 300 /dev/urandom >"$wd_other/b.$(printf '%040d' 2)"
printf 'the user\x27s notes\n' >"$wd_other/notes.txt"
# shellcheck disable=SC2046
run $(base) --workdir "$wd_other" --flush
if [[ $rc -eq 3 && "$err" == *"removed 2 package file(s) that failed their tag check"* &&
      "$err" == *"another info key"* && -f "$wd_other/notes.txt" && $(packages "$wd_other") -eq 0 ]]; then
    ok "--flush over another build's packages reports the removed count and exits 3"
else
    fail "--flush over another build's packages reports the removed count and exits 3" "exit $rc" "$err"
fi

# --- --no-wait ---------------------------------------------------------------

wd_later=$tmp/wd-later
before=$(items)
# shellcheck disable=SC2046
run $(base) --workdir "$wd_later" "${props[@]}" -H Run=later --blob "$tmp/small.txt" --no-wait
queued=$(find "$wd_later" -maxdepth 1 -name 'b.*' | wc -l)
if [[ $rc -eq 0 && $queued -eq 1 && $(items) -eq $before ]]; then ok "--no-wait queues without sending"
else fail "--no-wait queues without sending" "exit $rc, $queued queued" "$err"; fi
# shellcheck disable=SC2046
run $(base) --workdir "$wd_later" --flush --retry-interval 1
marker=$(py "[hdr(it, 'X-Run') for it in items[$before:]]")
if [[ $rc -eq 0 && "$marker" == "[['later']]" ]]; then ok "a later --flush delivers what --no-wait queued"
else fail "a later --flush delivers what --no-wait queued" "exit $rc" "received: $marker" "$err"; fi

finish
