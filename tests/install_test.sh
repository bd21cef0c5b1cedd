#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it the way a host
# product would: checks the installed files and the SONAME, builds
# examples/feedback_demo.c against the installed tree once through
# pkg-config and once through a CMake project with find_package(qxfbeng),
# and runs both against the reference feedback server. Where the build has
# the static library, the demo is also linked statically (by CMake and by
# pkg-config) beside a host object that defines some of the engine's
# internal names, and delivers too.
# Usage: bash tests/install_test.sh BUILD_DIR [PREFIX]
#   PREFIX: use the tree already installed there (by the Debian packages,
#   scripts/package-test) instead of installing BUILD_DIR; its qxfb-mkcert
#   makes the certificate container.
#   BUILD_DIR "-" (with PREFIX only): no build tree, as in the packages'
#   autopkgtest (debian/tests/install); a native build, and the internal
#   names for the host object are the local symbols of the installed
#   libqxfbeng.a.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?usage: install_test.sh BUILD_DIR [PREFIX]}
if [[ "$build" == - ]]; then
    [[ -n "${2:-}" ]] || { echo "usage: install_test.sh - PREFIX" >&2; exit 2; }
    build=
else
    build=$(cd "$build" && pwd)
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
prefix=$tmp/prefix
installed=${2:-}
version=$(sed -n 's/^project(qxfbeng VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

. "$root/scripts/lib-fbs.sh"

cleanup() {
    fbs_stop_server
    rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=lib-check.sh
. "$here/lib-check.sh"
# same_dir A B: both name the same existing directory
same_dir() { [[ -d "$1" && -d "$2" && "$(cd "$1" && pwd -P)" == "$(cd "$2" && pwd -P)" ]]; }

# --- install -----------------------------------------------------------------
if [[ -n "$installed" ]]; then
    prefix=$(cd "$installed" && pwd)
elif ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    fail "cmake --install" "$(tail -n 5 "$tmp/install.log")"
    finish
else
    ok "cmake --install into a fresh prefix"
fi

lib=$(find "$prefix" -name "libqxfbeng.so.$version" -type f | head -n 1)
if [[ -z "$lib" ]]; then
    fail "the library is installed" "no libqxfbeng.so.$version under $prefix"
    finish
fi
libdir=$(dirname "$lib")
ok "library installed in ${libdir#"$prefix"/}"
check "libqxfbeng.so.2 links to libqxfbeng.so.$version" \
    test "$(readlink "$libdir/libqxfbeng.so.2")" == "libqxfbeng.so.$version"
check "libqxfbeng.so links to libqxfbeng.so.2" test "$(readlink "$libdir/libqxfbeng.so")" == "libqxfbeng.so.2"
check "the installed header is include/qxfbeng.h" cmp "$root/include/qxfbeng.h" "$prefix/include/qxfbeng.h"
if [[ -z "$(find "$prefix/include" -type f ! -name qxfbeng.h)" ]]; then
    ok "no other header is installed"
else
    fail "no other header is installed" "$(find "$prefix/include" -type f ! -name qxfbeng.h)"
fi
cache() { [[ -z "$build" ]] || sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
static=0
if [[ -n "$build" ]]; then
    [[ "$(cache QXFB_BUILD_STATIC)" == ON ]] && static=1
elif [[ -f "$libdir/libqxfbeng.a" ]]; then
    static=1
fi
if [[ $static -eq 1 ]]; then
    check "libqxfbeng.a is installed beside the shared library" test -f "$libdir/libqxfbeng.a"
    check "only the 21 QX_FB_* functions are global in the installed libqxfbeng.a" \
        cmake -DLIB="$libdir/libqxfbeng.a" -P "$here/check_exports.cmake"
fi
for f in pkgconfig/qxfbeng.pc cmake/qxfbeng/qxfbengConfig.cmake cmake/qxfbeng/qxfbengConfigVersion.cmake \
    cmake/qxfbeng/qxfbengTargets.cmake; do
    check "$f is installed" test -f "$libdir/$f"
done

dyn=$(readelf -d "$lib" 2>&1)
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")
if [[ "$soname" == libqxfbeng.so.2 ]]; then ok "SONAME is libqxfbeng.so.2"; else fail "SONAME" "got: $soname"; fi
if grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dyn"; then
    fail "the installed library has no RPATH/RUNPATH" "$(grep -E 'RPATH|RUNPATH' <<<"$dyn")"
else
    ok "the installed library has no RPATH/RUNPATH"
fi

# --- CMake consumer ------------------------------------------------------------
# The project is configured with the build's toolchain file, so that it also
# records the compiler (for the pkg-config build) and the emulator of a cross
# build (run.sh starts the programs through it).
# A host object defining functions under some of the engine's internal
# names: linked with a static engine that let them out, the link fails on
# duplicate definitions.
mkdir -p "$tmp/consumer"
clash=$tmp/consumer/clash.c
{
    echo "/* Functions of the host that share names with the engine's internals. */"
    i=0
    while read -r sym; do
        echo "int host_own_$i(void) __asm__(\"$sym\");"
        echo "int host_own_$i(void) { return $i; }"
        i=$((i + 1))
    done < <(if [[ -n "$build" ]]; then
        nm -g --defined-only "$build/libqxfb_internal.a" 2>/dev/null |
            awk '$2 == "T" && $3 !~ /^QX_FB_/ { print $3 }'
    else
        nm --defined-only "$libdir/libqxfbeng.a" 2>/dev/null |
            awk '$2 == "t" && $3 ~ /^_Z/ && $3 !~ /\./ { print $3 }'
    fi | sort -u | head -n 5)
} >"$clash"
if [[ $static -eq 1 ]]; then
    check "the host object defines internal names of the engine" grep -q host_own_4 "$clash"
fi

cmake_args=(-DCMAKE_PREFIX_PATH="$prefix" -DDEMO_SOURCE="$root/examples/feedback_demo.c" -DCLASH_SOURCE="$clash"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo)
toolchain=$(cache CMAKE_TOOLCHAIN_FILE)
[[ -n "$toolchain" ]] && cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
emulator=$(cache CMAKE_CROSSCOMPILING_EMULATOR)
[[ -n "$emulator" ]] && cmake_args+=(-DCMAKE_CROSSCOMPILING_EMULATOR="$emulator")
command -v ninja >/dev/null && cmake_args+=(-G Ninja)
# A sanitizer build installs an instrumented library: its users must load
# the sanitizer runtime first, so they are built with the same flags.
sanitize=$(cache QXFB_SANITIZE)
[[ -n "$sanitize" ]] && cmake_args+=(-DCMAKE_C_FLAGS="-fsanitize=$sanitize"
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize")

cat >"$tmp/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(qxfb_consumer C CXX)

# The version file accepts the same major version and nothing newer.
find_package(qxfbeng 3 QUIET)
set(found_3 ${qxfbeng_FOUND})
find_package(qxfbeng 2.57 QUIET)
set(found_2_57 ${qxfbeng_FOUND})
find_package(qxfbeng 2.56 REQUIRED)
find_package(Threads REQUIRED)

add_executable(feedback_demo_cmake ${DEMO_SOURCE})
target_link_libraries(feedback_demo_cmake PRIVATE qxfbeng::qxfbeng Threads::Threads)
set_target_properties(feedback_demo_cmake PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(feedback_demo_cmake PRIVATE -Wall -Wextra -Werror)

if(TARGET qxfbeng::qxfbeng_static)
  add_executable(feedback_demo_static ${DEMO_SOURCE} ${CLASH_SOURCE})
  target_link_libraries(feedback_demo_static PRIVATE qxfbeng::qxfbeng_static)
  set_target_properties(feedback_demo_static PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF)
endif()

get_target_property(inc qxfbeng::qxfbeng INTERFACE_INCLUDE_DIRECTORIES)
file(WRITE ${CMAKE_BINARY_DIR}/found.txt
  "version=${qxfbeng_VERSION}\nfound_3=${found_3}\nfound_2_57=${found_2_57}\ninclude=${inc}\n")
string(REPLACE ";" " " cflags "${CMAKE_C_FLAGS}")
file(WRITE ${CMAKE_BINARY_DIR}/cc.txt "${CMAKE_C_COMPILER}\n${cflags}\n")
set(launch "")
foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
  string(APPEND launch "'${word}' ")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/run.sh "exec ${launch}\"$@\"\n")
# A cross toolchain file names the target's pkg-config folders.
file(WRITE ${CMAKE_BINARY_DIR}/pkg-config-libdir.txt "$ENV{PKG_CONFIG_LIBDIR}")
EOF
cb=$tmp/consumer/build
if cmake -S "$tmp/consumer" -B "$cb" "${cmake_args[@]}" >"$tmp/consumer.log" 2>&1; then
    ok "find_package(qxfbeng 2.56 REQUIRED) in a CMake project"
else
    fail "find_package(qxfbeng 2.56 REQUIRED) in a CMake project" "$(tail -n 8 "$tmp/consumer.log")"
    finish
fi
found() { sed -n "s/^$1=//p" "$cb/found.txt"; }
check "qxfbeng_VERSION is $version" test "$(found version)" == "$version"
if [[ "$(found found_3)" != 1 && "$(found found_2_57)" != 1 ]]; then
    ok "versions 3 and 2.57 are not accepted"
else
    fail "versions 3 and 2.57 are not accepted" "$(cat "$cb/found.txt")"
fi
check "qxfbeng::qxfbeng includes the installed include folder" same_dir "$(found include)" "$prefix/include"
check "the demo builds with target_link_libraries(... qxfbeng::qxfbeng)" cmake --build "$cb"
demo_cmake=$cb/feedback_demo_cmake
if readelf -d "$demo_cmake" 2>/dev/null | grep -E '\((RPATH|RUNPATH)\)' | grep -qF "$libdir"; then
    ok "the CMake-built demo finds the library through its RUNPATH"
else
    fail "the CMake-built demo finds the library through its RUNPATH" \
        "$(readelf -d "$demo_cmake" 2>&1 | grep -E 'RPATH|RUNPATH')"
fi

demo_static=$cb/feedback_demo_static
# not_linked_to_engine PROGRAM: the program holds the engine itself.
not_linked_to_engine() { readelf -d "$1" >"$tmp/needed" && ! grep -q 'NEEDED.*libqxfbeng' "$tmp/needed"; }
if [[ $static -eq 1 ]]; then
    check "the demo links statically with target_link_libraries(... qxfbeng::qxfbeng_static)" test -x "$demo_static"
    check "the static CMake demo needs no libqxfbeng.so" not_linked_to_engine "$demo_static"
fi

# --- pkg-config consumer -------------------------------------------------------
export PKG_CONFIG_PATH=$libdir/pkgconfig
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
# In a cross build, libcurl and OpenSSL (Requires.private) are the target's:
# their .pc files come from the toolchain's folders, not the build machine's.
pc_target_libdir=$(cat "$cb/pkg-config-libdir.txt" 2>/dev/null)
[[ -n "$toolchain" && -n "$pc_target_libdir" ]] && export PKG_CONFIG_LIBDIR=$pc_target_libdir
check "pkg-config --modversion is $version" test "$(pkg-config --modversion qxfbeng 2>&1)" == "$version"
pc_cflags=$(pkg-config --cflags qxfbeng 2>&1)
pc_libs=$(pkg-config --libs qxfbeng 2>&1)
pc_inc=$(sed -n 's/^-I\([^ ]*\).*/\1/p' <<<"$pc_cflags")
pc_lib=$(sed -n 's/^-L\([^ ]*\).*/\1/p' <<<"$pc_libs")
check "pkg-config --cflags names the installed include folder ($pc_cflags)" same_dir "$pc_inc" "$prefix/include"
check "pkg-config --libs names the installed library folder ($pc_libs)" same_dir "$pc_lib" "$libdir"

{ read -r cc; read -r ccflags; } <"$cb/cc.txt"
demo_pc=$tmp/feedback_demo_pc
# shellcheck disable=SC2086
check "the demo builds with \$(pkg-config --cflags --libs qxfbeng)" \
    "$cc" $ccflags -std=c99 -Wall -Wextra -Werror "$root/examples/feedback_demo.c" \
    $pc_cflags $pc_libs -pthread -o "$demo_pc"
# Static: the archive by name, then what the engine leaves to the host's
# link, as the .pc file lists it: Libs.private, and the libraries of
# Requires.private (their own Libs.private only matter for a fully static
# host, which needs their static libraries).
demo_pc_static=$tmp/feedback_demo_pc_static
if [[ $static -eq 1 ]]; then
    requires=$(pkg-config --print-requires-private qxfbeng 2>&1 | tr '\n' ' ')
    check "Requires.private names libcurl and openssl ($requires)" \
        grep -Eq '(^| )libcurl .*openssl|(^| )openssl .*libcurl' <<<" $requires"
    pc_private=$(sed -n 's/^Libs.private: *//p' "$libdir/pkgconfig/qxfbeng.pc")
    check "pkg-config --static --libs adds Libs.private ($pc_private)" \
        grep -qF -- "$pc_private" <<<"$(pkg-config --static --libs qxfbeng 2>&1)"
    # shellcheck disable=SC2086
    check "the demo links statically with the .pc file's flags" \
        "$cc" $ccflags -std=c99 -Wall -Wextra -Werror "$root/examples/feedback_demo.c" "$clash" \
        $pc_cflags -L"$pc_lib" -l:libqxfbeng.a $pc_private $(pkg-config --libs $requires) -o "$demo_pc_static"
    check "the static pkg-config demo needs no libqxfbeng.so" not_linked_to_engine "$demo_pc_static"
fi
if [[ -z "$emulator" && -z "$toolchain" && -x "$demo_pc" ]]; then
    resolved=$(LD_LIBRARY_PATH=$libdir ldd "$demo_pc" 2>&1 | sed -n 's/.*libqxfbeng\.so\.2 => \([^ ]*\).*/\1/p')
    check "with LD_LIBRARY_PATH the pkg-config demo loads the installed library" \
        test "$(readlink -f "$resolved")" == "$(readlink -f "$lib")"
    resolved=$(env -u LD_LIBRARY_PATH ldd "$demo_cmake" 2>&1 | sed -n 's/.*libqxfbeng\.so\.2 => \([^ ]*\).*/\1/p')
    check "the CMake demo loads the installed library" test "$(readlink -f "$resolved")" == "$(readlink -f "$lib")"
fi

# --- both demos against the reference server -----------------------------------
if [[ -n "$installed" ]]; then
    # The installed tool, through the emulator of a cross build.
    FBS_MKCERT=(/bin/sh "$cb/run.sh" "$prefix/bin/qxfb-mkcert")
elif ! fbs_find_mkcert "$build"; then
    FBS_MKCERT=()
fi
if [[ ${#FBS_MKCERT[@]} -eq 0 ]] || ! fbs_make_certs "$tmp/certs" "$tmp/cert.bin"; then
    fail "test certificates and container"
    finish
fi
head -c 70000 /dev/urandom >"$tmp/file.bin"
head -c 33000 /dev/urandom >"$tmp/dump-file.bin"
head -c 41000 /dev/urandom >"$tmp/dump.bin"

# deliver NAME ENV... -- PROGRAM: runs one demo against a fresh server.
deliver() {
    local name=$1 rc
    shift
    local envs=()
    while [[ $1 != -- ]]; do envs+=("$1"); shift; done
    shift
    rm -rf "$tmp/data" "$tmp/work"
    if ! fbs_start_server "$tmp/certs" "$tmp/data" "$tmp/server.log" 2>"$tmp/start.err"; then
        fail "$name: the reference server starts" "$(cat "$tmp/start.err")"
        return
    fi
    env -u LD_LIBRARY_PATH "${envs[@]}" /bin/sh "$cb/run.sh" "$1" --host localhost --port "$FBS_PORT" \
        --cert "$tmp/cert.bin" --workdir "$tmp/work" --file "$tmp/file.bin" \
        --dump-file "$tmp/dump-file.bin" --dump-data "$tmp/dump.bin" --timeout 30 \
        >"$tmp/demo.out" 2>"$tmp/demo.err"
    rc=$?
    fbs_stop_server
    if [[ $rc -eq 0 ]] && grep -q "result: *delivered" "$tmp/demo.out"; then
        ok "$name: exit status 0, delivered"
    else
        fail "$name: exit status 0, delivered" "exit $rc" "$(cat "$tmp/demo.out")" "$(tail -n 5 "$tmp/demo.err")"
    fi
    if grep -Eq '\[(ERROR|FATAL)\]' "$tmp/demo.err"; then
        fail "$name: no engine errors" "$(grep -E '\[(ERROR|FATAL)\]' "$tmp/demo.err" | head -n 5)"
    else
        ok "$name: no engine errors"
    fi
    if fbs_report "$tmp/data" file="$tmp/file.bin" dump-file="$tmp/dump-file.bin" dump="$tmp/dump.bin" \
        >"$tmp/report.out" 2>&1; then
        ok "$name: the server holds the file, the dump's file part and the dump part intact"
    else
        fail "$name: the server holds the file, the dump's file part and the dump part intact" \
            "$(grep -E 'MISMATCH|MISSING|NOT OK|no index' "$tmp/report.out")"
    fi
    # Two BLOB records with the demo's properties, two blends, one dump.
    local counts
    counts=$(python3 - "$tmp/data/index.jsonl" <<'EOF'
import collections, json, sys
items = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
ends = collections.Counter(i["endpoint"] for i in items)
blobs = [dict(i["headers"]) for i in items if i["endpoint"] == "fb_blob"]
props = all(b.get("PID") == "qxfb-feedback-demo" and b.get("X-Demo") == "feedback_demo"
            and b.get("FbeVer") == "2.56.1000" for b in blobs)
print(ends["fb_blob"], ends["fb_blend"], ends["fb_dump"], "props" if props else "noprops")
EOF
    )
    if [[ "$counts" == "2 2 1 props" ]]; then
        ok "$name: index holds 2 BLOB records with the demo's headers, 2 blends, 1 dump"
    else
        fail "$name: index holds 2 BLOB records with the demo's headers, 2 blends, 1 dump" "got: $counts"
    fi
}

if [[ -x "$demo_pc" ]]; then
    deliver "pkg-config demo (LD_LIBRARY_PATH)" LD_LIBRARY_PATH="$libdir" -- "$demo_pc"
else
    fail "pkg-config demo delivers" "not built"
fi
if [[ -x "$demo_cmake" ]]; then
    deliver "CMake demo (RUNPATH)" -- "$demo_cmake"
else
    fail "CMake demo delivers" "not built"
fi

for demo in "$demo_static" "$demo_pc_static"; do
    if [[ $static -eq 0 ]]; then
        break
    elif [[ -x "$demo" ]]; then
        deliver "static demo $(basename "$demo")" -- "$demo"
    else
        fail "static demo $(basename "$demo") delivers" "not built"
    fi
done

finish
