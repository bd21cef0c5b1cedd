#!/bin/bash
# The store benchmark in one run, each figure beside its reference and goal:
#  - on a loop-mounted ext4 without discard (made here: needs root) and on a
#    tmpfs: build/bench/store_bench (sends/s with 1 and 8 threads, bytes
#    written to the loop device per send, BLOBs delivered/s, rebuild time
#    and heap per queued package), then system calls counted with strace
#    -ff from runs of build/bench/store_count: per send on the host thread,
#    per delivered BLOB on the delivering thread (the calls that name a file
#    of the working folder: the store's calls), per package of a rebuild
#    and of a tag scan;
#  - on 32-bit ARM (armhf build, qemu-arm -cpu cortex-a7 with the plugin of
#    bench/qemu_insn_count.c): guest instructions per BLOB feedback end to
#    end (add, send, deliver over one kept connection to the reference
#    server) of the engine and of reference (a).
# Each per-item figure is the difference between a run of M and one of N
# items divided by M - N, so set-up and start-up are left out.
#
# Usage: bench/run_store_bench.sh [--million] [--no-arm] [HOST_BUILD_DIR [ARMHF_BUILD_DIR]]
#   --million  also rebuilds 10^6 packages (minutes; an 8 GiB sparse image
#              and a tmpfs of up to 6 GiB)
#   --no-arm   leaves out the instruction counts
# Without root only the tmpfs-less part runs: store_bench in /dev/shm.
set -euo pipefail

million=0
arm=1
while [ $# -gt 0 ]; do
  case "$1" in
    --million) million=1; shift ;;
    --no-arm) arm=0; shift ;;
    *) break ;;
  esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${1:-$root/build}
armbuild=${2:-$root/build-armhf-count}
cmake --build "$host" --target store_bench store_count qxfb-mkcert >/dev/null
bench=$host/bench/store_bench
count=$host/bench/store_count

tmp=$(mktemp -d /tmp/qxfb-store-run.XXXXXX)
server_pid=
loop=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  for m in "$tmp/ext4" "$tmp/tmpfs"; do mountpoint -q "$m" 2>/dev/null && umount "$m"; done
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$tmp" "${img:-}"
}
trap cleanup EXIT

rebuild=10000,100000
[ "$million" = 1 ] && rebuild=10000,100000,1000000

# The reference server with fresh certificates and the client's container.
"$root/tools/fbs-mkcerts" "$tmp/certs" >/dev/null
"$host/tools/qxfb-mkcert" --ca "$tmp/certs/ca.pem" --cert "$tmp/certs/client.pem" \
  --key "$tmp/certs/client.key" -o "$tmp/client.cert" >/dev/null
python3 "$root/tools/fbs-testserver" --cert-dir "$tmp/certs" --port 0 --quiet --timeout 600 \
  --port-file "$tmp/port" --data-dir "$tmp/server-data" >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 400); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")

# calls FILE: system calls in one strace -ff file.
calls() { grep -cE '^[a-z_0-9]+\(' "$1" || true; }
# by_name: the call names of the lines read, one a line; a stat of a
# descriptor (newfstatat with AT_EMPTY_PATH) is named "fstat".
by_name() { awk '/AT_EMPTY_PATH/ { print "fstat"; next } { sub(/\(.*/, ""); print }'; }
# calls_naming FILE TEXT: those that name TEXT (a path, with strace -y).
calls_naming() { grep -E '^[a-z_0-9]+\(' "$1" | grep -cF "$2" || true; }
# trace PREFIX ARGS...: store_count ARGS under strace -ff -y into PREFIX.*
trace() {
  local prefix=$1
  shift
  rm -rf "$prefix".*
  strace -f -ff -y -qq -o "$prefix" "$count" "$@" >/dev/null
}
# main_file PREFIX: the main thread's file (the lowest thread ID).
main_file() { ls "$1".* | awk -F. '{ print $NF, $0 }' | sort -n | head -1 | cut -d' ' -f2; }
# busiest_file PREFIX PATTERN: the file of the thread other than the main
# one with most lines matching PATTERN.
busiest_file() {
  local best= n=-1 f c main
  main=$(main_file "$1")
  for f in "$1".*; do
    [ "$f" = "$main" ] && continue
    c=$(grep -cE "$2" "$f" || true)
    if [ "$c" -gt "$n" ]; then n=$c; best=$f; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# row WHAT VALUE REF GOAL
row() { printf '  %-46s %10.1f   ref %10.1f   ratio %6s   goal %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }

# counts DIR: the strace figures on the file system of DIR.
counts() {
  local dir=$1 t=$tmp/trace
  local -A send
  local who n1=20 n2=120
  for who in engine refa refb; do
    rm -rf "$dir/c"
    trace "$t" send "$who" "$n1" "$dir/c"; local a; a=$(calls "$(main_file "$t")")
    [ "$who" = engine ] && cp "$(main_file "$t")" "$tmp/engine-send-$n1"
    rm -rf "$dir/c"
    local f
    trace "$t" send "$who" "$n2" "$dir/c"; f=$(main_file "$t")
    send[$who]=$(awk -v a="$a" -v b="$(calls "$f")" -v d=$((n2 - n1)) 'BEGIN { printf "%.1f", (b - a) / d }')
    if [ "$who" = engine ]; then cp "$f" "$tmp/engine-send-$n2"; fi
  done
  echo "System calls (strace -ff), $dir:"
  row "per 1 KiB BLOB send, host thread, vs (b)" "${send[engine]}" "${send[refb]}" "<= 12 calls"
  row "per 1 KiB BLOB send, host thread, vs (a)" "${send[engine]}" "${send[refa]}" "(none)"
  echo "    engine send calls by name (per send):"
  local n
  for n in "$n1" "$n2"; do
    grep -E '^[a-z_0-9]+\(' "$tmp/engine-send-$n" | by_name | sort | uniq -c >"$tmp/names-$n"
  done
  awk -v d=$((n2 - n1)) 'NR == FNR { a[$2] = $1; next } { c = ($1 - a[$2]) / d; if (c >= 0.05) printf "      %-18s %6.2f\n", $2, c }' \
    "$tmp/names-$n1" "$tmp/names-$n2" | sort -k2 -rn

  local -A deliver total
  local nd=400
  for who in engine refa; do
    rm -rf "$dir/c"
    trace "$t" deliver "$who" "$nd" "$port" "$tmp/client.cert" "$dir/c"
    local f
    f=$(busiest_file "$t" '^unlink')
    deliver[$who]=$(awk -v c="$(calls_naming "$f" "$dir/c/")" -v n="$nd" 'BEGIN { printf "%.2f", c / n }')
    total[$who]=$(awk -v c="$(calls "$f")" -v n="$nd" 'BEGIN { printf "%.2f", c / n }')
    if [ "$who" = engine ]; then cp "$f" "$tmp/engine-deliver"; fi
  done
  row "store calls per delivered BLOB, vs (a)" "${deliver[engine]}" "${deliver[refa]}" "<= 6 calls"
  row "all calls of the delivering thread per BLOB" "${total[engine]}" "${total[refa]}" "(none)"
  echo "    engine store calls by name (per delivered BLOB):"
  grep -E '^[a-z_0-9]+\(' "$tmp/engine-deliver" | grep -F "$dir/c/" | by_name | sort | uniq -c |
    sort -rn | awk -v n="$nd" '$1 >= n / 20 { printf "      %-18s %6.2f\n", $2, $1 / n }'

  local np=10000
  rm -rf "$dir/r" "$dir/e"
  mkdir -p "$dir/e"
  "$count" fill "$np" "$dir/r" >/dev/null
  local r0 r1 s0 s1
  trace "$t" rebuild "$dir/e"; r0=$(calls "$(main_file "$t")")
  trace "$t" rebuild "$dir/r"; r1=$(calls "$(main_file "$t")")
  trace "$t" scan "$dir/e"; s0=$(calls "$(main_file "$t")")
  trace "$t" scan "$dir/r"; s1=$(calls "$(main_file "$t")")
  row "calls per package of a rebuild ($np), vs tag scan" \
    "$(awk -v a="$r0" -v b="$r1" -v n="$np" 'BEGIN { print (b - a) / n }')" \
    "$(awk -v a="$s0" -v b="$s1" -v n="$np" 'BEGIN { print (b - a) / n }')" "(time <= 1.1)"
  rm -rf "$dir/c" "$dir/r" "$dir/e" "$t".*
}

if [ "$(id -u)" -eq 0 ]; then
  size=3G inodes=400000 shm=2G
  [ "$million" = 1 ] && size=8G inodes=1300000 shm=6G
  img=$(mktemp /var/tmp/qxfb-store-ext4.XXXXXX)
  truncate -s "$size" "$img"
  # Inode tables and journal written now, so that no lazy initialisation
  # writes to the device while bytes are counted.
  mkfs.ext4 -q -F -N "$inodes" -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 "$img"
  loop=$(losetup -f --show "$img")
  mkdir "$tmp/ext4" "$tmp/tmpfs"
  mount -o nodiscard "$loop" "$tmp/ext4"
  mount -t tmpfs -o size=$shm,mode=0700 tmpfs "$tmp/tmpfs"
  echo "== ext4 without discard on $loop"
  "$bench" --dir "$tmp/ext4" --blockdev "$(basename "$loop")" --rebuild "$rebuild"
  echo
  counts "$tmp/ext4"
  echo
  echo "== tmpfs"
  "$bench" --dir "$tmp/tmpfs" --rebuild "$rebuild"
  echo
  counts "$tmp/tmpfs"
else
  echo "not root: no loop-mounted ext4 and no own tmpfs; /dev/shm only" >&2
  echo "== /dev/shm"
  "$bench" --dir /dev/shm --rebuild "$rebuild"
  echo
  counts /dev/shm
fi

[ "$arm" = 1 ] || exit 0
echo
if [ ! -f "$armbuild/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$armbuild" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQXFB_BUILD_TESTS=OFF -DQXFB_BUILD_BENCH=ON \
    -DQXFB_BUILD_FUZZ=OFF >"$tmp/arm-configure.log" 2>&1 || { cat "$tmp/arm-configure.log" >&2; exit 1; }
fi
cmake --build "$armbuild" --target store_count >/dev/null
gcc -shared -fPIC -O2 -o "$tmp/libinsncount.so" "$root/bench/qemu_insn_count.c"
# insns WHO N CERT: guest instructions of one end-to-end run of N feedbacks.
insns() {
  rm -rf "$tmp/arm"
  qemu-arm -cpu cortex-a7 -L / -plugin "$tmp/libinsncount.so" "$armbuild/bench/store_count" \
    e2e "$1" "$2" "$port" "$3" "$tmp/arm" 2>&1 >/dev/null | sed -n 's/^instructions //p'
}
n1=16 n2=112
per() { awk -v a="$1" -v b="$2" -v d=$((n2 - n1)) 'BEGIN { printf "%.1f", (b - a) / d / 1000 }'; }
declare -A arm_k
for who in engine refa refa-curl; do
  cert=$tmp/client.cert
  [ "$who" = refa-curl ] && cert=$tmp/certs
  arm_k[$who]=$(per "$(insns "$who" $n1 "$cert")" "$(insns "$who" $n2 "$cert")")
done
echo "ARM (qemu-arm -cpu cortex-a7), thousands of guest instructions per BLOB feedback end to end"
echo "(add, send, deliver over one kept connection; user mode only):"
row "engine vs (a) with bare libcurl" "${arm_k[engine]}" "${arm_k[refa-curl]}" "<= 2"
row "engine vs (a) through the engine's request code" "${arm_k[engine]}" "${arm_k[refa]}" "(none)"
c1=$(qemu-arm -cpu cortex-a7 -L / -plugin "$tmp/libinsncount.so" "$armbuild/bench/store_count" codec $n1 2>&1 >/dev/null |
  sed -n 's/^instructions //p')
c2=$(qemu-arm -cpu cortex-a7 -L / -plugin "$tmp/libinsncount.so" "$armbuild/bench/store_count" codec $n2 2>&1 >/dev/null |
  sed -n 's/^instructions //p')
codec=$(per "$c1" "$c2")
printf '  of which the stored format (encrypt, check, decrypt one package) %8.1f\n' "$codec"
row "engine vs (a) less the stored format's cipher" "${arm_k[engine]}" \
  "$(awk -v a="${arm_k[refa-curl]}" -v c="$codec" 'BEGIN { print a - c }')" "(none)"
