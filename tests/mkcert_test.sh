#!/usr/bin/env bash
# Exercises the qxfb-mkcert command line: containers from PEM, DER and
# PKCS#8 inputs, with and without a chain certificate, --check on good and
# damaged containers, one clear error line for every bad input, and
# certificates outside their validity period refused unless allowed.
# Usage: bash tests/mkcert_test.sh BUILD_DIR
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: mkcert_test.sh BUILD_DIR}
mkcert=$build/tools/qxfb-mkcert
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mkcert_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
c=$tmp/certs

# shellcheck source=lib-check.sh
. "$here/lib-check.sh"

# In a cross build the program runs through the emulator.
launch=("$mkcert")
if [[ -f "$build/tools/qxfb-mkcert.launch" ]]; then launch=(/bin/sh "$build/tools/qxfb-mkcert.launch"); fi

# run ARGS...: runs qxfb-mkcert, sets $rc, $out, $err.
run() {
    "${launch[@]}" "$@" >"$tmp/out" 2>"$tmp/err"
    rc=$?
    out=$(cat "$tmp/out")
    err=$(cat "$tmp/err")
}

# expect_ok NAME ARGS...: exit 0 and nothing on stderr.
expect_ok() {
    local name=$1
    shift
    run "$@"
    if [[ $rc -eq 0 && -z "$err" ]]; then ok "$name"; else fail "$name" "exit $rc" "stderr: $err"; fi
}

# expect_error NAME STATUS PATTERN ARGS...: exit STATUS, exactly one stderr
# line matching PATTERN, nothing on stdout.
expect_error() {
    local name=$1 status=$2 pattern=$3
    shift 3
    run "$@"
    local lines
    lines=$(printf '%s' "$err" | grep -c '')
    if [[ $rc -eq $status && $lines -eq 1 && "$err" == qxfb-mkcert:* && "$err" =~ $pattern && -z "$out" ]]; then
        ok "$name"
    else
        fail "$name" "exit $rc (want $status)" "stderr: $err" "stdout: $out"
    fi
}

# expect_out NAME PATTERN: the last run's stdout matches PATTERN (grep -E).
expect_out() {
    if grep -Eq -- "$2" <<<"$out"; then ok "$1"; else fail "$1" "no match for: $2" "$out"; fi
}

if [[ ! -x "$mkcert" ]]; then
    echo "qxfb-mkcert not built: $mkcert"
    echo "0 passed, 1 failed"
    exit 1
fi
if ! "$here/../tools/fbs-mkcerts" "$c" >"$tmp/mkcerts.log" 2>&1; then
    cat "$tmp/mkcerts.log"
    echo "0 passed, 1 failed"
    exit 1
fi
openssl pkcs8 -topk8 -nocrypt -in "$c/client.key" -out "$c/client-pk8.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$c/client.key" -outform DER -out "$c/client-pk8.der" 2>/dev/null
openssl rsa -in "$c/client.key" -aes128 -passout pass:secret -out "$c/client-enc.key" 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out "$c/ec.key" 2>/dev/null
openssl ecparam -name secp256k1 -genkey -noout -out "$c/k1.key" 2>/dev/null
cat "$c/ca.pem" "$c/rogue-ca.pem" >"$c/two-cas.pem"
printf 'not a certificate\n' >"$c/junk.txt"
: >"$c/empty"

# --- help and usage --------------------------------------------------------
run --help
if [[ $rc -eq 0 && "$out" == Usage:* ]]; then ok "--help prints the usage"; else fail "--help" "exit $rc" "$out"; fi
expect_error "no arguments" 2 "nothing to do"
expect_error "missing --key" 2 "--key is missing" --ca "$c/ca.pem" --cert "$c/client.pem" -o "$tmp/x"
expect_error "unknown option" 2 "unknown argument --frobnicate" --frobnicate
expect_error "option without value" 2 "-o needs a file name" --ca "$c/ca.pem" -o
expect_error "--check with make options" 2 "--check takes no other options" --check "$tmp/x" --ca "$c/ca.pem"
version=$(sed -n 's/^project(qxfbeng VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
run --version
if [[ $rc -eq 0 && "$out" == "qxfb-mkcert $version" && -z "$err" ]]; then ok "--version prints the engine version"
else fail "--version prints the engine version" "exit $rc" "$out" "$err"; fi

# --- good containers ------------------------------------------------------
expect_ok "PEM inputs" --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/pem.bin"
mode=$(stat -c %a "$tmp/pem.bin" 2>/dev/null)
if [[ "$mode" == 600 ]]; then ok "container written with mode 0600"; else fail "container mode" "$mode"; fi
size=$(stat -c %s "$tmp/pem.bin")
if (( size > 28 && size % 8 == 4 )); then ok "container size $size meets the size rule"; else fail "size rule" "$size"; fi
ls "$tmp" | grep -q '\.tmp' && fail "no temporary file left" || ok "no temporary file left"

expect_ok "--check on a good container" --check "$tmp/pem.bin"
expect_out "check shows the digest" "^  digest: ok$"
expect_out "check shows the CA subject" "^  subject: O = FBS Test, CN = FBS Test CA$"
expect_out "check shows the client subject" "^  subject: O = FBS Test, CN = fbs-test-client$"
expect_out "check shows the client issuer" "^  issuer:  O = FBS Test, CN = FBS Test CA$"
expect_out "check shows validity dates" "^  valid:   [0-9]{4}-[0-9]{2}-[0-9]{2} .* to [0-9]{4}-"
expect_out "check shows the key size" "^  RSA, 2048 bits$"
expect_out "check says the key matches" "^  matches the client certificate: yes$"
key_bytes=$(sed -n 's/^  section 3 (private key): \([0-9]*\) bytes$/\1/p' <<<"$out")
der_bytes=$(stat -c %s "$c/client-key.der")
expect_eq_key() { if [[ "$key_bytes" == "$der_bytes" ]]; then ok "$1"; else fail "$1" "section 3: $key_bytes bytes, PKCS#1 DER: $der_bytes"; fi; }
expect_eq_key "PEM key stored as PKCS#1 DER"
modulus=$(openssl rsa -in "$c/client.key" -noout -modulus 2>/dev/null | cut -d= -f2 | cut -c1-32)
if grep -qi -- "$modulus" <<<"$out" || grep -q -- "-----BEGIN" <<<"$out"; then
    fail "check prints no key material"
else
    ok "check prints no key material"
fi

expect_ok "DER inputs" --ca "$c/ca.der" --cert "$c/client.der" --key "$c/client-key.der" -o "$tmp/der.bin"
run --check "$tmp/der.bin"
expect_out "DER container checks" "matches the client certificate: yes"

for k in client-pk8.pem client-pk8.der; do
    expect_ok "PKCS#8 key $k" --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/$k" -o "$tmp/pk8.bin"
    run --check "$tmp/pk8.bin"
    key_bytes=$(sed -n 's/^  section 3 (private key): \([0-9]*\) bytes$/\1/p' <<<"$out")
    expect_eq_key "PKCS#8 key $k converted to PKCS#1 DER"
done

expect_ok "second container" --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/pem2.bin"
if [[ $(stat -c %s "$tmp/pem2.bin") == "$size" ]] && ! cmp -s "$tmp/pem.bin" "$tmp/pem2.bin"; then
    ok "random lead bytes: same size, different bytes"
else
    fail "random lead bytes"
fi

expect_ok "chain from the --cert file" --ca "$c/ca.pem" --cert "$c/client-inter-chain.pem" \
    --key "$c/client-inter.key" -o "$tmp/chain1.bin"
run --check "$tmp/chain1.bin"
expect_out "check shows the chain certificate" "^  subject: O = FBS Test, CN = FBS Test Intermediate CA$"
expect_out "check says the chain certificate issued the client's" "^  issued the client certificate: yes$"
expect_ok "chain from --chain" --ca "$c/ca.pem" --cert "$c/client-inter.pem" --chain "$c/inter-ca.der" \
    --key "$c/client-inter-key.der" -o "$tmp/chain2.bin"
if [[ $(stat -c %s "$tmp/chain1.bin") == $(stat -c %s "$tmp/chain2.bin") ]]; then
    ok "both chain forms give the same layout"
else
    fail "both chain forms give the same layout"
fi

for k in client-ec.key client-ec-key.der; do
    expect_ok "EC key $k" --ca "$c/ca.pem" --cert "$c/client-ec.pem" --key "$c/$k" -o "$tmp/ec.bin"
    run --check "$tmp/ec.bin"
    expect_out "check shows the EC key $k" "^  EC prime256v1, 256 bits$"
    expect_out "check says the EC key $k matches" "^  matches the client certificate: yes$"
    key_bytes=$(sed -n 's/^  section 3 (private key): \([0-9]*\) bytes$/\1/p' <<<"$out")
    if [[ "$key_bytes" == $(stat -c %s "$c/client-ec-key.der") ]]; then
        ok "EC key $k stored as SEC1 DER"
    else
        fail "EC key $k stored as SEC1 DER" "section 3: $key_bytes bytes"
    fi
done

# --- bad inputs -------------------------------------------------------------
expect_error "key of another certificate" 1 "key does not belong" \
    --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/server.key" -o "$tmp/bad.bin"
[[ -e "$tmp/bad.bin" ]] && fail "no output after an error" || ok "no output after an error"
expect_error "two CA certificates" 1 "holds 2 certificates" \
    --ca "$c/two-cas.pem" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/bad.bin"
expect_error "three client certificates" 1 "at most two" \
    --ca "$c/ca.pem" --cert "$c/client-inter-chain.pem" --chain "$c/ca.pem" --key "$c/client-inter.key" -o "$tmp/bad.bin"
expect_error "chain that did not issue the certificate" 1 "did not issue" \
    --ca "$c/ca.pem" --cert "$c/client-inter.pem" --chain "$c/rogue-ca.pem" --key "$c/client-inter.key" -o "$tmp/bad.bin"
expect_error "encrypted key" 1 "encrypted keys are not supported" \
    --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/client-enc.key" -o "$tmp/bad.bin"
expect_error "EC key of another certificate" 1 "key does not belong" \
    --ca "$c/ca.pem" --cert "$c/client-ec.pem" --key "$c/ec.key" -o "$tmp/bad.bin"
expect_error "EC key on a curve TLS does not sign with" 1 "neither an RSA key nor an EC key" \
    --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/k1.key" -o "$tmp/bad.bin"
expect_error "PEM file without a certificate" 1 "no certificate found" \
    --ca "$c/client.key" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/bad.bin"
expect_error "text file is no certificate" 1 "not a DER certificate at byte 0" \
    --ca "$c/junk.txt" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/bad.bin"
expect_error "DER garbage" 1 "not a DER certificate" \
    --ca "$c/ca.pem" --cert "$c/client-key.der" --key "$c/client.key" -o "$tmp/bad.bin"
expect_error "key file is no key" 1 "not a private key" \
    --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/client.pem" -o "$tmp/bad.bin"
expect_error "missing file" 1 "No such file" \
    --ca "$c/nope.pem" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/bad.bin"
expect_error "empty file" 1 "empty file" \
    --ca "$c/empty" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/bad.bin"
expect_error "unwritable output" 1 "No such file" \
    --ca "$c/ca.pem" --cert "$c/client.pem" --key "$c/client.key" -o "$tmp/no/such/dir/x.bin"

# --- validity period ----------------------------------------------------------
# The certificates of fbs-mkcerts: expired-server (January 2020, key
# server.key) and future-client (2090 to 2091, key client.key).
validity_cases=(
    "expired client certificate|--cert|expired on 2020-01-31|--ca $c/ca.pem --cert $c/expired-server.pem --key $c/server.key"
    "client certificate not yet valid|--cert|not valid before 2090-01-01|--ca $c/ca.pem --cert $c/future-client.pem --key $c/client.key"
    "expired CA certificate|--ca|expired on 2020-01-31|--ca $c/expired-server.pem --cert $c/client.pem --key $c/client.key"
    "expired chain certificate|--chain|expired on 2020-01-31|--ca $c/ca.pem --cert $c/client-inter.pem --chain $c/expired-server.pem --key $c/client-inter.key"
)
for case in "${validity_cases[@]}"; do
    IFS='|' read -r name flag pattern argtext <<<"$case"
    read -r -a args <<<"$argtext"
    rm -f "$tmp/when.bin"
    expect_error "refused: $name" 1 "$flag .*$pattern.*--allow-expired" "${args[@]}" -o "$tmp/when.bin"
    [[ -e "$tmp/when.bin" ]] && fail "no container for: $name" || ok "no container for: $name"
done
# The chain case needs a chain that issued the certificate, so it stops at
# that check once the validity is allowed; the others make a container.
for case in "${validity_cases[@]:0:3}"; do
    IFS='|' read -r name flag pattern argtext <<<"$case"
    read -r -a args <<<"$argtext"
    expect_ok "made with --allow-expired: $name" "${args[@]}" -o "$tmp/when.bin" --allow-expired
    run --check "$tmp/when.bin"
    lines=$(printf '%s' "$err" | grep -c '')
    if [[ $rc -eq 1 && $lines -eq 1 && "$err" == *"$pattern"* && "$out" =~ (EXPIRED|NOT\ YET\ VALID) ]]; then
        ok "--check shows and fails on: $name"
    else
        fail "--check shows and fails on: $name" "exit $rc" "stderr: $err"
    fi
    expect_ok "--check --allow-expired passes: $name" --check "$tmp/when.bin" --allow-expired
done
expect_ok "--check passes on certificates valid now" --check "$tmp/pem.bin"
if [[ "$out" != *EXPIRED* && "$out" != *"NOT YET VALID"* ]]; then ok "no validity mark on valid certificates"
else fail "no validity mark on valid certificates" "$out"; fi

# --- bad containers ---------------------------------------------------------
head -c $((size - 1)) "$tmp/pem.bin" >"$tmp/short.bin"
expect_error "--check: size not 4 mod 8" 1 "not a certificate container" --check "$tmp/short.bin"
head -c 28 "$tmp/pem.bin" >"$tmp/tiny.bin"
expect_error "--check: 28 bytes" 1 "not a certificate container" --check "$tmp/tiny.bin"
head -c $((size - 8)) "$tmp/pem.bin" >"$tmp/cut.bin"
expect_error "--check: one block cut off" 1 "digest mismatch" --check "$tmp/cut.bin"
for pos in 0 $((size / 2)) $((size - 1)); do
    cp "$tmp/pem.bin" "$tmp/flip.bin"
    byte=$(od -An -tu1 -j "$pos" -N1 "$tmp/flip.bin" | tr -d ' ')
    printf "$(printf '\\%03o' $(( (byte ^ 1) & 255 )))" |
        dd of="$tmp/flip.bin" bs=1 seek="$pos" conv=notrunc status=none
    expect_error "--check: byte $pos changed" 1 "digest mismatch" --check "$tmp/flip.bin"
done
head -c "$size" /dev/urandom >"$tmp/random.bin"
expect_error "--check: random bytes" 1 "digest mismatch" --check "$tmp/random.bin"
expect_error "--check: missing file" 1 "No such file" --check "$tmp/nope.bin"

finish
