#!/usr/bin/env bash
# Exercises tools/fbs-testserver and tools/fbs-mkcerts with the curl command.
# Usage: bash tests/fbs_testserver_test.sh [BUILD_DIR]
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
server_bin=$tools/fbs-testserver
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fbs_testserver_test.XXXXXX")
certs=$tmp/certs
data=$tmp/data
server_pid=

# shellcheck source=lib-check.sh
. "$here/lib-check.sh"

cleanup() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
    if [[ "$2" == "$3" ]]; then ok "$1"; else fail "$1" "expected: $2" "actual:   $3"; fi
}

# start_server ARGS...: starts the server in the background, sets $port.
start_server() {
    rm -f "$tmp/port"
    "$server_bin" --cert-dir "$certs" --data-dir "$data" --port-file "$tmp/port" "$@" \
        >"$tmp/server.out" 2>"$tmp/server.err" &
    server_pid=$!
    for _ in $(seq 100); do
        [[ -s "$tmp/port" ]] && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [[ ! -s "$tmp/port" ]]; then
        echo "server did not start:" >&2
        cat "$tmp/server.err" >&2
        exit 1
    fi
    port=$(cat "$tmp/port")
    base=https://localhost:$port
}

stop_server() {
    kill "$server_pid"
    wait "$server_pid"
    local rc=$?
    server_pid=
    return $rc
}

CURL=(curl -sS --noproxy '*' --cacert "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key")

# status_of CURL-ARGS...: prints the HTTP status (000 when no answer).
status_of() { "${CURL[@]}" -o /dev/null -w '%{http_code}' "$@" 2>/dev/null; }

control() { "${CURL[@]}" -o /dev/null -d "$1" "$base/_control"; }

# json FILE PYTHON-EXPR: evaluates EXPR with `items` = the parsed JSON lines of FILE
# (or `doc` = the whole document for a .json file) and prints the result.
json() {
    python3 -c '
import json, sys
path, expr = sys.argv[1], sys.argv[2]
with open(path) as f:
    if path.endswith(".jsonl"):
        items = [json.loads(l) for l in f if l.strip()]
    else:
        doc = json.load(f)
print(eval(expr))
' "$1" "$2"
}

sha1() { sha1sum "$1" | cut -c1-40; }

# --- certificates ---
if "$tools/fbs-mkcerts" "$certs" >"$tmp/mkcerts.out" 2>&1 && [[ ! -s "$tmp/mkcerts.out" ]]; then
    ok "fbs-mkcerts runs silently"
else
    fail "fbs-mkcerts runs silently" "$(cat "$tmp/mkcerts.out")"
    exit 1
fi
missing=
for f in ca.pem ca.der server.pem server.key server.der client.pem client.key client.der client-key.der \
         rogue-ca.pem rogue-server.pem rogue-server.key rogue-client.pem rogue-client.key \
         expired-server.pem expired-server.der future-client.pem future-client.der \
         client-inter-chain.pem; do
    [[ -s "$certs/$f" ]] || missing+=" $f"
done
expect_eq "fbs-mkcerts writes all files" "" "$missing"
expect_eq "client key DER is PKCS#1 RSA" "RSA key ok" \
    "$(openssl rsa -inform DER -in "$certs/client-key.der" -noout -check 2>&1)"
expect_eq "server certificate SANs" \
    "DNS:localhost, DNS:*.localhost, DNS:fbs.localhost, DNS:fbs-cfg.localhost, IP Address:127.0.0.1" \
    "$(openssl x509 -in "$certs/server.pem" -noout -ext subjectAltName | tail -1 | sed 's/^ *//')"
verify() { openssl verify -CAfile "$certs/ca.pem" "$@" 2>&1 | tail -1 | sed 's/.*: //'; }
expect_eq "server and client certificates chain to the test CA" "OK OK" \
    "$(verify "$certs/server.pem") $(verify "$certs/client.pem")"
expect_eq "client certificate with its intermediate chains to the test CA" OK \
    "$(verify -untrusted "$certs/inter-ca.pem" "$certs/client-inter.pem")"
expect_eq "expired server certificate" 1 \
    "$(openssl verify -CAfile "$certs/ca.pem" "$certs/expired-server.pem" 2>&1 | grep -c 'has expired')"
expect_eq "client certificate valid only in the future" 1 \
    "$(openssl verify -CAfile "$certs/ca.pem" "$certs/future-client.pem" 2>&1 | grep -c 'not yet valid')"
expect_eq "rogue server certificate untrusted" 1 \
    "$(openssl verify -CAfile "$certs/ca.pem" "$certs/rogue-server.pem" 2>&1 | grep -c 'unable to get local issuer')"

# --- help, version and argument faults ---
help=$("$server_bin" --help)
if [[ $? -eq 0 && "$help" == *"/2.52/fb_blend"* && "$help" == *"times"* && "$help" == *"_control"* ]]; then
    ok "--help documents endpoints and knobs"
else
    fail "--help documents endpoints and knobs"
fi
version=$(sed -n 's/^project(qxfbeng VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
expect_eq "fbs-testserver --version names the engine version" "fbs-testserver $version" \
    "$("$server_bin" --version 2>&1)"
expect_eq "fbs-mkcerts --version names the engine version and makes nothing" \
    "fbs-mkcerts $version, 0, 0" \
    "$(cd "$tmp" && out=$("$tools/fbs-mkcerts" --version 2>&1); echo "$out, $?, $(ls -A "$tmp" | grep -c -- '^-')")"
# The help is the comment block at the top of the script, nothing after it.
mk_help=$("$tools/fbs-mkcerts" --help 2>&1)
mk_rc=$?
if [[ $mk_rc -eq 0 && "$mk_help" == Creates* && "$mk_help" == *"Prints nothing on success"* &&
    "$mk_help" != *"set -"* && "$mk_help" != *"verbose="* ]]; then
    ok "fbs-mkcerts --help prints its comment block only"
else
    fail "fbs-mkcerts --help prints its comment block only" "exit $mk_rc" "$(tail -n 3 <<<"$mk_help")"
fi
(cd "$tmp" && "$tools/fbs-mkcerts" --bogus >"$tmp/mk.out" 2>&1)
mk_rc=$?
if [[ $mk_rc -eq 2 && ! -e "$tmp/--bogus" ]] && grep -q "unknown option --bogus" "$tmp/mk.out"; then
    ok "fbs-mkcerts refuses an unknown option with status 2"
else
    fail "fbs-mkcerts refuses an unknown option with status 2" "exit $mk_rc" "$(head -n 2 "$tmp/mk.out")"
fi
"$server_bin" --cert-dir "$certs" --port-file "$tmp/no-such-folder/port" >"$tmp/pf.out" 2>"$tmp/pf.err"
pf_rc=$?
if [[ $pf_rc -eq 2 && "$(cat "$tmp/pf.err")" != *Traceback* ]] &&
    grep -q "port-file .*no-such-folder.* does not exist" "$tmp/pf.err"; then
    ok "a --port-file in a missing folder is a usage error, not a traceback"
else
    fail "a --port-file in a missing folder is a usage error, not a traceback" "exit $pf_rc" "$(tail -n 3 "$tmp/pf.err")"
fi

mkdir -p "$tmp/conf"
printf 'alpha=1\n' >"$tmp/conf/schema1"
touch -d '2024-03-01 12:00:00 UTC' "$tmp/conf/schema1"
start_server --conf-dir "$tmp/conf" --control-file "$tmp/control.json" --quiet

expect_eq "first stdout line names the port" "PORT $port" "$(head -1 "$tmp/server.out")"

# --- BLOB records ---
printf 'SID=s1\nX-Note=50%%25\nBSize=5\n\nhelloPID=p2\nBSize=0\n\n' >"$tmp/blob.bin"
expect_eq "blob POST answered 200" 200 "$(status_of --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob")"
expect_eq "blob body split into two records" 2 "$(json "$data/index.jsonl" 'len(items)')"
expect_eq "first record headers in order" "[['SID', 's1'], ['X-Note', '50%25'], ['BSize', '5']]" \
    "$(json "$data/index.jsonl" 'items[0]["headers"]')"
expect_eq "first record data" hello "$(cat "$data/$(json "$data/index.jsonl" 'items[0]["data_file"]')")"
expect_eq "first record header file ends with the empty line" "$(printf 'SID=s1\nX-Note=50%%25\nBSize=5\n\n' | od -c)" \
    "$(od -c <"$data/$(json "$data/index.jsonl" 'items[0]["header_file"]')")"
expect_eq "second record: empty data, headers" "[['PID', 'p2'], ['BSize', '0']] 0" \
    "$(json "$data/index.jsonl" 'str(items[1]["headers"]) + " " + str(items[1]["data_size"])')"
expect_eq "raw request body kept" "$(sha1 "$tmp/blob.bin")" \
    "$(sha1 "$data/$(json "$data/requests.jsonl" 'items[-1]["body_file"]')")"
expect_eq "empty blob POST answered 200" 200 "$(status_of --data-binary '' -X POST "$base/2.5/fb_blob")"
printf '      \nSID=x\nBSize=1\n\nz' >"$tmp/padded.bin"
expect_eq "record still led by a padding line refused" 400 \
    "$(status_of --data-binary @"$tmp/padded.bin" "$base/2.5/fb_blob")"
printf 'SID=x\nBSize=9\n\nshort' >"$tmp/short.bin"
expect_eq "record shorter than BSize refused" 400 "$(status_of --data-binary @"$tmp/short.bin" "$base/2.5/fb_blob")"

# --- file check and blend upload ---
head -c 20000 /dev/urandom >"$tmp/file.bin"
fsha=$(sha1 "$tmp/file.bin")
{ printf 'FSize=20000\nSha1Value=%s\n' "$fsha"; printf 'SID=s1\nAttRef=SHA1,%s\nBSize=3\n\nabc' "$fsha"
  cat "$tmp/file.bin"; } >"$tmp/blend.bin"
expect_eq "file check before upload: 404" 404 "$(status_of "$base/2.5/fb_file_check/sha1/$fsha")"
v=$("${CURL[@]}" -v -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' --data-binary @"$tmp/blend.bin" \
    "$base/2.52/fb_blend" 2>&1)
expect_eq "blend upload: 100 Continue, then 200" "HTTP/1.1 100 Continue|HTTP/1.1 200 OK|200" \
    "$(grep -o '^< HTTP/1.1 [0-9]* [A-Za-z]*' <<<"$v" | cut -c3- | tr '\n' '|')${v: -3}"
expect_eq "file check after upload: 200" 200 "$(status_of "$base/2.5/fb_file_check/sha1/$fsha")"
expect_eq "blend item fields" "True False 20000 $fsha 3" "$(json "$data/index.jsonl" \
    '" ".join(str(items[-1][k]) for k in ("ok", "alone", "fsize", "data_sha1", "blob_size"))')"
expect_eq "blend item keeps file bytes" "$fsha" "$(sha1 "$data/$(json "$data/index.jsonl" 'items[-1]["data_file"]')")"
expect_eq "blend item keeps FSize/Sha1Value lines" "FSize=20000 Sha1Value=$fsha" \
    "$(tr '\n' ' ' <"$data/$(json "$data/index.jsonl" 'items[-1]["dup_file"]')" | sed 's/ $//')"

head -c 100 /dev/urandom >"$tmp/alone.bin"
expect_eq "upload of the file alone: 200" 200 "$(status_of --data-binary @"$tmp/alone.bin" "$base/2.52/fb_blend")"
expect_eq "file alone is held" 200 "$(status_of "$base/2.5/fb_file_check/sha1/$(sha1 "$tmp/alone.bin")")"
expect_eq "file alone recorded" "True 100" \
    "$(json "$data/index.jsonl" 'str(items[-1]["alone"]) + " " + str(items[-1]["data_size"])')"

# Check and upload on one connection, as the engine does.
head -c 500 /dev/urandom >"$tmp/reuse.bin"
rsha=$(sha1 "$tmp/reuse.bin")
{ printf 'FSize=500\nSha1Value=%s\n' "$rsha"; printf 'BSize=0\n\n'; cat "$tmp/reuse.bin"; } >"$tmp/reuse-blend.bin"
v=$("${CURL[@]}" -v -o /dev/null -o /dev/null -w '%{http_code} ' "$base/2.5/fb_file_check/sha1/$rsha" \
    --next "${CURL[@]:1}" -o /dev/null -w '%{http_code}' --data-binary @"$tmp/reuse-blend.bin" "$base/2.52/fb_blend" 2>&1)
if [[ "$v" == *"Re-using existing connection"* && "$v" == *"404 200" ]]; then
    ok "check and upload on one kept-alive connection"
else
    fail "check and upload on one kept-alive connection" "$(tail -c 300 <<<"$v")"
fi

# --- SHA-1 mismatch ---
head -c 64 /dev/urandom >"$tmp/bad.bin"
{ printf 'FSize=64\nSha1Value=%s\n' "$fsha"; printf 'BSize=0\n\n'; cat "$tmp/bad.bin"; } >"$tmp/bad-blend.bin"
expect_eq "blend with wrong Sha1Value refused" 400 "$(status_of --data-binary @"$tmp/bad-blend.bin" "$base/2.52/fb_blend")"
expect_eq "refused blend recorded as bad" False "$(json "$data/index.jsonl" 'items[-1]["ok"]')"
expect_eq "refused content not held" 404 "$(status_of "$base/2.5/fb_file_check/sha1/$(sha1 "$tmp/bad.bin")")"
{ printf 'FSize=65\nSha1Value=%s\n' "$(sha1 "$tmp/bad.bin")"; printf 'BSize=0\n\n'; cat "$tmp/bad.bin"; } >"$tmp/bad2.bin"
expect_eq "blend with wrong FSize refused" 400 "$(status_of --data-binary @"$tmp/bad2.bin" "$base/2.52/fb_blend")"

# --- dump upload and dump check ---
head -c 3000 /dev/urandom >"$tmp/dump.bin"
dsha=$(sha1 "$tmp/dump.bin")
pe=0123456789abcdef0123456789abcdef01234567
{ printf 'FSize=3000\nSha1Value=%s\n' "$dsha"; printf 'AttRef=SHA1,%s\nAttRef=DUMP_SHA1,%s\nBSize=0\n\n' "$pe" "$dsha"
  cat "$tmp/dump.bin"; } >"$tmp/dump-blend.bin"
expect_eq "dump check before upload: 404" 404 "$(status_of "$base/2.52/fb_dump_check/pe_sha1/$pe")"
expect_eq "dump upload: 200" 200 "$(status_of --data-binary @"$tmp/dump-blend.bin" "$base/2.52/fb_dump")"
expect_eq "dump check by the AttRef SHA1 key: 200" 200 "$(status_of "$base/2.52/fb_dump_check/pe_sha1/$pe")"
expect_eq "dump is not a file" 404 "$(status_of "$base/2.5/fb_file_check/sha1/$dsha")"
expect_eq "check with a malformed key: 400" 400 "$(status_of "$base/2.5/fb_file_check/sha1/XYZ")"
expect_eq "GET on an upload endpoint: 405" 405 "$(status_of "$base/2.52/fb_dump")"

# --- configuration endpoint ---
hdrs=$("${CURL[@]}" -D - -o "$tmp/conf.out" "https://fbs-cfg.localhost:$port/conf/schema1" | tr -d '\r')
expect_eq "conf document served" "alpha=1" "$(cat "$tmp/conf.out")"
expect_eq "conf Last-Modified is the file time" "Last-Modified: Fri, 01 Mar 2024 12:00:00 GMT" \
    "$(grep '^Last-Modified: ' <<<"$hdrs")"
date_s=$(date -d "$(sed -n 's/^Date: //p' <<<"$hdrs")" +%s)
exp_s=$(date -d "$(sed -n 's/^Expires: //p' <<<"$hdrs")" +%s)
expect_eq "conf Expires - Date is the default TTL" 3600 $((exp_s - date_s))
expect_eq "conf Host header recorded" "fbs-cfg.localhost:$port" "$(json "$data/requests.jsonl" 'items[-1]["host"]')"
control '{"set": {"conf": {"ttl": 120, "omit": ["Last-Modified"], "bad": ["Expires"]}}}'
hdrs=$("${CURL[@]}" -D - -o /dev/null "$base/conf/schema1" | tr -d '\r')
date_line=$(grep -c '^Date: ' <<<"$hdrs")
expect_eq "conf knobs: omitted and bad headers" "1 0 Expires: not a date" \
    "$date_line $(grep -c '^Last-Modified:' <<<"$hdrs") $(grep '^Expires:' <<<"$hdrs")"
control '{"set": {"conf": {"omit": null, "bad": null, "date": 1700000000, "last_modified": 1600000000}}}'
hdrs=$("${CURL[@]}" -D - -o /dev/null "$base/conf/schema1" | tr -d '\r')
expect_eq "conf knobs: absolute times and TTL" \
    "Date: Tue, 14 Nov 2023 22:13:20 GMT|Expires: Tue, 14 Nov 2023 22:15:20 GMT|Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT|" \
    "$(grep -E '^(Date|Expires|Last-Modified):' <<<"$hdrs" | tr '\n' '|')"
expect_eq "conf unknown schema: 404" 404 "$(status_of "$base/conf/nope")"
control '{"reset": true, "conf": {"mem1": "from memory"}}'
expect_eq "conf in-memory document" "from memory" "$("${CURL[@]}" "$base/conf/mem1")"
control '{"set": {"conf": {"status": 500, "times": 1}}}'
expect_eq "conf status knob once, then normal" "500 200" \
    "$(status_of "$base/conf/schema1") $(status_of "$base/conf/schema1")"
control '{"set": {"conf": {"empty": true}}}'
expect_eq "conf empty body" "200 0" "$("${CURL[@]}" -o /dev/null -w '%{http_code} %{size_download}' "$base/conf/schema1")"
control '{"reset": true}'
"${CURL[@]}" -o "$tmp/status.json" "$base/_control"
expect_eq "conf requests counted" "8 6" "$(json "$tmp/status.json" \
    'str(doc["counts"]["conf"]["total"]) + " " + str(doc["counts"]["conf"].get("200", 0))')"
expect_eq "request log line per request" 8 "$(grep -c '^GET /conf/' "$data/requests.log")"

# --- client certificates ---
curl -sS --noproxy '*' --cacert "$certs/ca.pem" -o /dev/null "$base/2.5/fb_blob" 2>/dev/null
rc=$?
[[ $rc -ne 0 ]] && ok "request without client certificate refused (curl $rc)" || fail "request without client certificate refused"
curl -sS --noproxy '*' --cacert "$certs/ca.pem" --cert "$certs/rogue-client.pem" --key "$certs/rogue-client.key" \
    -o /dev/null "$base/2.5/fb_blob" 2>/dev/null
rc=$?
[[ $rc -ne 0 ]] && ok "rogue client certificate refused (curl $rc)" || fail "rogue client certificate refused"
expect_eq "client with intermediate chain accepted" 404 "$(curl -sS --noproxy '*' --cacert "$certs/ca.pem" \
    --cert "$certs/client-inter-chain.pem" --key "$certs/client-inter.key" -o /dev/null -w '%{http_code}' \
    "$base/2.5/fb_file_check/sha1/$pe" 2>/dev/null)"
expect_eq "TLS 1.2 client accepted" 404 "$(status_of --tlsv1.2 --tls-max 1.2 "$base/2.5/fb_file_check/sha1/$pe")"

# --- knobs ---
control '{"set": {"blend": {"status": 404, "times": 1}}}'
expect_eq "blend status knob once (404), then 200" "404 200" \
    "$(status_of --data-binary @"$tmp/blend.bin" "$base/2.52/fb_blend") $(status_of --data-binary @"$tmp/blend.bin" "$base/2.52/fb_blend")"
control '{"set": {"file_check": {"limit": 50}}}'
expect_eq "check answers LimitRequestBody" "404 LimitRequestBody=50" \
    "$("${CURL[@]}" -o "$tmp/body" -w '%{http_code}' "$base/2.5/fb_file_check/sha1/$pe") $(cat "$tmp/body")"
control '{"set": {"file_check": {"body": "LimitRequestBody=", "status": 200}}}'
expect_eq "check body and status knobs" "200 LimitRequestBody=" \
    "$("${CURL[@]}" -o "$tmp/body" -w '%{http_code}' "$base/2.5/fb_file_check/sha1/$pe") $(cat "$tmp/body")"
control '{"reset": true, "set": {"blob": {"delay": 3}}}'
"${CURL[@]}" --max-time 1 -o /dev/null --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob" 2>/dev/null
expect_eq "delay knob outlasts a 1 s client limit" 28 $?
control '{"set": {"blob": {"delay": null, "drop": "close"}}}'
"${CURL[@]}" -o /dev/null --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob" 2>/dev/null
expect_eq "drop close: empty reply" 52 $?
control '{"set": {"blob": {"drop": "reset"}}}'
"${CURL[@]}" -o /dev/null --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob" 2>/dev/null
rc=$?
[[ $rc -eq 56 || $rc -eq 52 ]] && ok "drop reset: connection lost (curl $rc)" || fail "drop reset: connection lost" "curl $rc"
expect_eq "dropped requests logged" "POST /2.5/fb_blob drop" "$(tail -1 "$data/requests.log")"
# The server records a request just after it has answered or dropped it, on
# the request's own thread: on a busy machine the records of the last
# requests come late and in any order. record_of EXPR waits (up to 10 s) for
# the Python expression over `items` to give something other than None.
record_of() {
    local v
    for _ in $(seq 200); do
        v=$(json "$data/requests.jsonl" "$1")
        [[ "$v" != None ]] && break
        sleep 0.05
    done
    echo "$v"
}
control '{"set": {"blob": {"drop": "close-early"}}}'
"${CURL[@]}" -o /dev/null -H 'Expect: 100-continue' --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob" 2>/dev/null
rc=$?
# The third dropped request (after "close" and "reset") is this one.
drops='[i for i in items if i["status"] == "drop"]'
expect_eq "drop close-early: empty reply, body not read" "52 0" \
    "$rc $(record_of "max($drops, key=lambda i: i['seq'])['body_size'] if len($drops) >= 3 else None")"
control '{"set": {"blob": {"drop": null, "early": true, "status": 413}}}'
early=$(status_of -H 'Expect: 100-continue' --data-binary @"$tmp/blend.bin" "$base/2.5/fb_blob")
expect_eq "early answer in place of 100 Continue" "413 0" \
    "$early $(record_of 'next((i["body_size"] for i in items if i["status"] == 413), None)')"
control '{"set": {"blob": {"early": null, "status": null, "read_rate": 2000}}}'
"${CURL[@]}" --max-time 1 -o /dev/null --data-binary @"$tmp/file.bin" -H 'Content-Type: x' "$base/2.5/fb_blob" 2>/dev/null
expect_eq "slow reading outlasts a 1 s client limit" 28 $?
control '{"reset": true, "set": {"conf": {"write_rate": 2000, "body": "'"$(head -c 6000 /dev/zero | tr '\0' a)"'"}}}'
"${CURL[@]}" --max-time 1 -o /dev/null "$base/conf/schema1" 2>/dev/null
expect_eq "slow writing outlasts a 1 s client limit" 28 $?
control '{"reset": true}'
"${CURL[@]}" --max-time 1 -o /dev/null -H 'Content-Length: 100' --data-binary 'only ten b' "$base/2.5/fb_blob" 2>/dev/null
# The server notices the closed connection after curl has gone.
for _ in $(seq 100); do grep -q ' aborted$' "$data/requests.log" && break; sleep 0.05; done
expect_eq "request cut short by the client logged as aborted" "POST /2.5/fb_blob aborted" "$(tail -1 "$data/requests.log")"
expect_eq "bad control command refused" 400 "$(status_of -d '{"set": {"blob": {"colour": 1}}}' "$base/_control")"

# Control file: applied once per change.
printf '{"set": {"blob": {"status": 500}}}' >"$tmp/control.json.new"
mv "$tmp/control.json.new" "$tmp/control.json"
expect_eq "control file sets a knob" 500 "$(status_of --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob")"
printf '{"reset": true}' >"$tmp/control.json.new"
mv "$tmp/control.json.new" "$tmp/control.json"
expect_eq "changed control file is applied" 200 "$(status_of --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob")"

# Holding keys and clearing the state.
control "{\"hold\": {\"file\": [\"$pe\"]}}"
expect_eq "held key answers 200" 200 "$(status_of "$base/2.5/fb_file_check/sha1/$pe")"
control '{"clear": true}'
expect_eq "clear forgets held content" "404 404" \
    "$(status_of "$base/2.5/fb_file_check/sha1/$fsha") $(status_of "$base/2.5/fb_file_check/sha1/$pe")"
expect_eq "clear empties the index and the raw files" "0 0" \
    "$(wc -l <"$data/index.jsonl") $(find "$data/raw" -name 'I*' | wc -l)"
expect_eq "request numbering restarts after clear" 2 "$(json "$data/requests.jsonl" 'items[-1]["seq"]')"

# --- shutdown ---
if stop_server; then ok "SIGTERM stops the server with status 0"; else fail "SIGTERM stops the server with status 0"; fi

# Start knobs from flags, an extra listener, the rogue server certificate.
start_server --status blob=503 --limit 7 --listen 127.0.0.1:0 --quiet
expect_eq "start flag sets a status" 503 "$(status_of --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob")"
expect_eq "start flag sets the check limit" "LimitRequestBody=7" "$("${CURL[@]}" "$base/2.52/fb_dump_check/pe_sha1/$pe")"
control '{"set": {"blob": {"status": 200}}}'
control '{"reset": true}'
expect_eq "reset returns to the start flags" 503 "$(status_of --data-binary @"$tmp/blob.bin" "$base/2.5/fb_blob")"
port2=$(sed -n '3s/^LISTEN [^ ]* //p' "$tmp/server.out")
expect_eq "extra listener shares the state" "LimitRequestBody=7" \
    "$("${CURL[@]}" "https://localhost:$port2/2.52/fb_dump_check/pe_sha1/$pe")"
stop_server

"$server_bin" --cert "$certs/rogue-server.pem" --key "$certs/rogue-server.key" --ca "$certs/ca.pem" \
    --data-dir "$data" --port-file "$tmp/port2" --quiet >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do [[ -s "$tmp/port2" ]] && break; sleep 0.05; done
"${CURL[@]}" -o /dev/null "https://localhost:$(cat "$tmp/port2")/2.5/fb_blob" 2>/dev/null
expect_eq "server with the rogue certificate is not trusted" 60 $?
stop_server

finish
