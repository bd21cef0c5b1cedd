#!/bin/bash
# Runs crypto_bench twice: once with OpenSSL's own choice of code path, once
# with its SHA instruction path switched off (CPUID leaf 7 EBX bit 29, the
# third word of OPENSSL_ia32cap), and prints the own/OpenSSL ratios of both.
# Builds nothing. Usage: run_crypto_bench.sh [build dir or crypto_bench path]
set -euo pipefail

target=${1:-build}
if [[ -d $target ]]; then target=$target/bench/crypto_bench; fi
if [[ ! -x $target ]]; then
    echo "crypto_bench not found at $target (build it with -DCMAKE_BUILD_TYPE=Release)" >&2
    exit 1
fi

args=(--benchmark_min_time=0.2 --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true)

run() {
    local label=$1
    shift
    echo "=== $label"
    "$@" "$target" "${args[@]}" 2>/dev/null | sed -n '/^Summary/,$p'
    echo
}

run "OpenSSL with all its code paths" env -u OPENSSL_ia32cap
run "OpenSSL without SHA instructions" env OPENSSL_ia32cap=":~0x20000000"
