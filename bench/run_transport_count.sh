#!/bin/bash
# Guest instructions per 13-BLOB request (about 13 KiB) on 32-bit ARM
# (armhf, qemu-arm -cpu cortex-a7) with the instruction-counting plugin of
# bench/qemu_insn_count.c, against nginx on loopback: on a kept connection,
# on a new connection that resumes the TLS session, and on a new connection
# with a full handshake; with an RSA-2048 and an EC P-256 client key. Each
# figure is the difference between runs of bench/transport_count with 9 and
# with 1 request, each less a run that writes the same packages and sends
# nothing, divided by 8 (so the first connection is left out); "first" is
# the whole cost of the first request of a run. User-mode instructions only
# (the kernel's file and socket work is not counted).
# Usage: bench/run_transport_count.sh [ARMHF_BUILD_DIR] [HOST_BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-armhf-count}
host=${2:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  tmp_log=$(mktemp /tmp/qxfb-transport-configure.XXXXXX)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQXFB_BUILD_TESTS=OFF -DQXFB_BUILD_BENCH=ON \
    -DQXFB_BUILD_FUZZ=OFF >"$tmp_log" 2>&1 || { cat "$tmp_log" >&2; rm -f "$tmp_log"; exit 1; }
  rm -f "$tmp_log"
fi
cmake --build "$build" --target transport_count >/dev/null
cmake --build "$host" --target qxfb-mkcert nginx_conf >/dev/null

tmp=$(mktemp -d /tmp/qxfb-transport-count.XXXXXX)
nginx_pid=
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
"$root/tools/fbs-mkcerts" "$tmp/certs"
"$host/tools/qxfb-mkcert" --ca "$tmp/certs/ca.pem" --cert "$tmp/certs/client.pem" \
  --key "$tmp/certs/client.key" -o "$tmp/rsa.cert" >/dev/null
"$host/tools/qxfb-mkcert" --ca "$tmp/certs/ca.pem" --cert "$tmp/certs/client-ec.pem" \
  --key "$tmp/certs/client-ec.key" -o "$tmp/ec.cert" >/dev/null
gcc -shared -fPIC -O2 -o "$tmp/libinsncount.so" "$root/bench/qemu_insn_count.c"

# nginx with the configuration the tests use (tests/support/nginx_conf.h).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$tmp/nginx"
"$host/bench/nginx_conf" "$tmp/nginx" "$port" "$tmp/certs" >"$tmp/nginx/nginx.conf"
/usr/sbin/nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" -g 'daemon off;' >"$tmp/nginx/out" 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

# count MODE N CERT: guest instructions of one run.
count() {
  rm -rf "$tmp/work" && mkdir "$tmp/work"
  qemu-arm -cpu cortex-a7 -L / -plugin "$tmp/libinsncount.so" "$build/bench/transport_count" \
    "$1" "$2" "$port" "$3" "$tmp/work" 2>&1 >/dev/null | sed -n 's/^instructions //p'
}

printf '%-9s %-8s %14s %14s\n' "key" "mode" "first (M)" "per request (M)"
for key in rsa ec; do
  base1=$(count none 1 "$tmp/$key.cert")
  base9=$(count none 9 "$tmp/$key.cert")
  for mode in kept resumed new; do
    one=$(count "$mode" 1 "$tmp/$key.cert")
    nine=$(count "$mode" 9 "$tmp/$key.cert")
    awk -v k="$key" -v m="$mode" -v b1="$base1" -v b9="$base9" -v o="$one" -v n="$nine" \
      'BEGIN { printf "%-9s %-8s %14.2f %14.2f\n", k, m, (o - b1) / 1e6, ((n - b9) - (o - b1)) / 8 / 1e6 }'
  done
done
