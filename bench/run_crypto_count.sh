#!/bin/bash
# Instructions per byte of the engine's SHA-1 and DES paths and of
# OpenSSL's, for 32-bit ARM (armhf) under qemu-arm: a qemu plugin
# (bench/qemu_insn_count.c) counts the guest instructions of crypto_count
# runs with 0 and N repetitions over 4096 bytes; the difference per byte is
# the figure. Each qemu CPU model gives the paths it can run: cortex-a7
# (ARMv7 with NEON) and max (with the ARMv8 SHA1 instructions). OpenSSL
# chooses its own path from the CPU; it is counted once more with
# OPENSSL_armcap=0 (no NEON, no ARMv8 instructions).
#
# Builds what it needs in BUILD_DIR (default build-armhf-bench): an armhf
# Release build with the benchmarks (scripts/cross-test armhf installs the
# cross compiler and armhf libraries) and the plugin for the host.
# Usage: bench/run_crypto_count.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-armhf-bench}
reps=${2:-16}
bytes=$((reps * 4096))

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQXFB_BUILD_TESTS=OFF -DQXFB_BUILD_BENCH=ON \
    -DQXFB_BUILD_FUZZ=OFF >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
fi
cmake --build "$build" --target crypto_count >/dev/null
plugin=$build/libinsncount.so
gcc -shared -fPIC -O2 -o "$plugin" "$root/bench/qemu_insn_count.c"

# count CPU WHAT PATH REPETITIONS [ENV...]: guest instructions of one run.
count() {
  local cpu=$1 what=$2 path=$3 n=$4
  shift 4
  env "$@" qemu-arm -cpu "$cpu" -L / -plugin "$plugin" "$build/bench/crypto_count" "$what" "$path" "$n" \
    2>&1 >/dev/null | sed -n 's/^instructions //p'
}

# per_byte CPU WHAT PATH [ENV...]: instructions per byte, or "-" when the
# path does not run on that CPU.
per_byte() {
  local cpu=$1 what=$2 path=$3
  shift 3
  if ! env "$@" qemu-arm -cpu "$cpu" -L / "$build/bench/crypto_count" "$what" "$path" 0 \
    >/dev/null 2>&1; then
    echo "-"
    return
  fi
  local base full
  base=$(count "$cpu" "$what" "$path" 0 "$@")
  full=$(count "$cpu" "$what" "$path" "$reps" "$@")
  awk -v a="$base" -v b="$full" -v n="$bytes" 'BEGIN { printf "%.2f", (b - a) / n }'
}

printf '%-10s %-6s %-8s %10s\n' "CPU" "what" "path" "instr/B"
for cpu in cortex-a7 max; do
  for what in sha1 des; do
    if [ "$what" = sha1 ]; then paths=(scalar neon armv8); else paths=(table words neon); fi
    for path in "${paths[@]}"; do
      printf '%-10s %-6s %-8s %10s\n' "$cpu" "$what" "$path" "$(per_byte "$cpu" "$what" "$path")"
    done
    printf '%-10s %-6s %-8s %10s\n' "$cpu" "$what" "openssl" "$(per_byte "$cpu" "$what" openssl)"
    printf '%-10s %-6s %-8s %10s\n' "$cpu" "$what" "ossl-v7" \
      "$(per_byte "$cpu" "$what" openssl OPENSSL_armcap=0)"
  done
done
echo "(openssl: OpenSSL's own choice of path; ossl-v7: OpenSSL with OPENSSL_armcap=0)"
