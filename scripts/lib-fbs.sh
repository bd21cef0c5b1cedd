# shellcheck shell=bash
# Shell helpers around the reference feedback server, for scripts/run-demo
# and the script tests. Source it:   . scripts/lib-fbs.sh
#
#   fbs_find_mkcert BUILD_DIR             sets FBS_MKCERT to the command that
#                                         runs the build's qxfb-mkcert (through
#                                         the emulator in a cross build)
#   fbs_make_certs DIR CONTAINER          test certificates in DIR and a
#                                         certificate container CONTAINER (made
#                                         with FBS_MKCERT)
#   fbs_start_server CERTDIR DATADIR LOG  start the server on a free port;
#                                         sets FBS_PID and FBS_PORT
#   fbs_stop_server                       stop it (no-op when not running)
#   fbs_report DATADIR [NAME=PATH...]     print what the server received and
#                                         compare the uploads with the originals
#                                         (file=, dump-file=, dump=); non-zero on
#                                         a mismatch, a missing or a failed item
#
# Functions return non-zero on failure and say why on stderr; they never exit.

FBS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FBS_ROOT=$(cd "$FBS_LIB_DIR/.." && pwd)
FBS_PID=
FBS_PORT=
FBS_MKCERT=()

fbs_find_mkcert() {
    local build=$1
    FBS_MKCERT=("$build/tools/qxfb-mkcert")
    if [[ -f "$build/tools/qxfb-mkcert.launch" ]]; then
        FBS_MKCERT=(/bin/sh "$build/tools/qxfb-mkcert.launch")
    elif [[ ! -x "$build/tools/qxfb-mkcert" ]]; then
        echo "qxfb-mkcert is not built: $build/tools/qxfb-mkcert" >&2
        return 1
    fi
}

fbs_make_certs() {
    local dir=$1 container=$2 log
    log=$(mktemp "${TMPDIR:-/tmp}/fbs-certs.XXXXXX")
    if ! "$FBS_ROOT/tools/fbs-mkcerts" "$dir" >"$log" 2>&1; then
        echo "making test certificates failed:" >&2
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    if ! "${FBS_MKCERT[@]}" --ca "$dir/ca.pem" --cert "$dir/client.pem" --key "$dir/client.key" \
        -o "$container" >"$log" 2>&1; then
        echo "making the certificate container failed:" >&2
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

fbs_start_server() {
    local certs=$1 data=$2 log=$3 out=$3.out i
    FBS_PID=
    FBS_PORT=
    : >"$out"
    "$FBS_ROOT/tools/fbs-testserver" --cert-dir "$certs" --data-dir "$data" --quiet \
        >"$out" 2>"$log" &
    FBS_PID=$!
    # The first stdout line is "PORT <n>"; the server listens about 0.2 s after launch.
    for ((i = 0; i < 200; i++)); do
        FBS_PORT=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$out" 2>/dev/null | head -n 1)
        [[ -n "$FBS_PORT" ]] && return 0
        kill -0 "$FBS_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "the reference server did not start:" >&2
    cat "$log" >&2
    fbs_stop_server
    return 1
}

fbs_stop_server() {
    if [[ -n "$FBS_PID" ]]; then
        kill "$FBS_PID" 2>/dev/null
        wait "$FBS_PID" 2>/dev/null
        FBS_PID=
    fi
    return 0
}

fbs_report() {
    python3 - "$@" <<'PYEOF'
import hashlib, json, os, sys

data = sys.argv[1]
originals = {}
for arg in sys.argv[2:]:
    name, _, path = arg.partition("=")
    with open(path, "rb") as f:
        body = f.read()
    originals[name] = (path, len(body), hashlib.sha1(body).hexdigest())

paths = {"fb_blob": "POST /2.5/fb_blob", "fb_blend": "POST /2.52/fb_blend",
         "fb_dump": "POST /2.52/fb_dump"}
try:
    with open(os.path.join(data, "index.jsonl")) as f:
        items = [json.loads(line) for line in f if line.strip()]
except OSError as e:
    print(f"  no index: {e}")
    sys.exit(1)

bad = 0
seen = {}      # header list -> item number where it was first shown
matched = set()
print(f"  {len(items)} item(s) received")
for it in items:
    ep = it.get("endpoint", "?")
    ok = it.get("ok") is True
    if not ok:
        bad += 1
    print(f"  #{it.get('seq')} {paths.get(ep, ep)}  status {it.get('status')}"
          f"  {'ok' if ok else 'NOT OK: ' + str(it.get('error'))}")
    headers = it.get("headers") or []
    key = json.dumps(headers)
    if headers and key in seen:
        print(f"      header lines: as #{seen[key]}")
    elif headers:
        seen[key] = it.get("seq")
        print("      header lines:")
        for k, v in headers:
            print(f"        {k}={v}")
    if ep == "fb_blob":
        print(f"      BLOB: {it.get('data_size')} bytes, SHA-1 {it.get('data_sha1')}")
        continue
    if it.get("blob_size") is not None:
        print(f"      BLOB record: {it.get('blob_size')} bytes, SHA-1 {it.get('blob_sha1')}")
    # Which original is this? A dump upload carries the dump part; a blend whose
    # record names a dump (DUMP_SHA1) carries the dump's file part.
    if ep == "fb_dump":
        name = "dump"
    elif any(k == "AttRef" and v.startswith("DUMP_SHA1,") for k, v in headers):
        name = "dump-file"
    else:
        name = "file"
    size, sha1 = it.get("data_size"), it.get("data_sha1")
    line = f"      {name}: {size} bytes, SHA-1 {sha1}"
    if name in originals:
        path, osize, osha1 = originals[name]
        if size == osize and sha1 == osha1:
            line += f"  OK (same as {os.path.basename(path)})"
            matched.add(name)
        else:
            line += f"  MISMATCH ({os.path.basename(path)}: {osize} bytes, SHA-1 {osha1})"
            bad += 1
    print(line)

for name, (path, _, _) in originals.items():
    if name not in matched:
        print(f"  {name}: MISSING ({path} was not received)")
        bad += 1
sys.exit(1 if bad else 0)
PYEOF
}
