#!/bin/sh
# Sets up, builds and runs every test: the native build, the sanitizer build
# (ASan + UBSan) and the 32-bit ARM cross build under qemu-arm; then the OTA
# smoke on the emulated unit (scripts/unit.sh, about 2 minutes).
# Usage: scripts/test.sh [native|asan|armhf|unit ...]   (default: all four)
#        scripts/test.sh --build CONFIG ...   (configure and build only)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

# A compiler cache keyed on paths below the tree, so another clone of it
# (a CI checkout) reuses what this machine compiled before.
LAUNCHER=""
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$ROOT"
    LAUNCHER="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi

config_dir() {
    case $1 in
    native) echo "$ROOT/build" ;;
    asan) echo "$ROOT/build-asan" ;;
    armhf) echo "$ROOT/build-armhf" ;;
    *) echo "unknown configuration: $1" >&2; return 2 ;;
    esac
}

# $1: name.  Configures and builds that tree.
build_config() {
    dir=$(config_dir "$1") || return 2
    case $1 in
    native) set -- ;;
    asan) set -- -DUPG_SANITIZE=ON -DUPG_BUILD_BENCH=OFF ;;
    armhf) set -- -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake" -DUPG_BUILD_BENCH=OFF ;;
    esac
    # shellcheck disable=SC2086
    cmake -S "$ROOT" -B "$dir" -G Ninja $LAUNCHER "$@" >/dev/null && ninja -C "$dir" -j "$JOBS"
}

if [ "${1:-}" = --build ]; then
    shift
    for c in "$@"; do
        s=$(date +%s)
        echo "==== $c: configure and build"
        build_config "$c" || exit 1
        echo "==== $c: built in $(( $(date +%s) - s )) s"
    done
    exit 0
fi

./scripts/setup.sh

configs=${*:-native asan armhf unit}
failed=""
times=""
for c in $configs; do
    case $c in native|asan|armhf|unit) ;; *) echo "unknown configuration: $c" >&2; exit 2 ;; esac
done

# Seconds since $1, and the line for the summary.
step_done() {
    times="$times
$(printf '%-8s %-6s %5d s' "$2" "$3" $(( $(date +%s) - $1 )))"
}

# Busy tests claim a core each from the resource file the build writes; the
# ones that mostly wait claim none and fill the other places.
# $1: name, $2: labels left out.
test_config() {
    dir=$(config_dir "$1")
    t=$(date +%s)
    echo "==== $1: tests"
    if ! ctest --test-dir "$dir" -j $((JOBS * 6)) --resource-spec-file "$dir/resources.json" \
            ${2:+-LE "$2"} --output-on-failure --no-tests=error; then
        failed="$failed $1"
    fi
    step_done "$t" "$1" tests
}

all=$(date +%s)

# Most of the native suite waits on timeouts and boots, so the other trees
# are compiled meanwhile at the lowest priority: they take only the cores
# the tests leave idle.  Their output goes to a log, shown if they fail.
later=""
for c in $configs; do
    case $c in asan|armhf) later="$later $c" ;; esac
done
bg=""
bg_log="$ROOT/build/other-trees.log"
case " $configs " in
*" native "*)
    t=$(date +%s)
    echo "==== native: configure and build"
    build_config native
    step_done "$t" native build
    if [ -n "$later" ]; then
        echo "==== building$later at low priority beside the native tests (log: $bg_log)"
        # shellcheck disable=SC2086
        nice -n 19 "$0" --build $later >"$bg_log" 2>&1 &
        bg=$!
    fi
    test_config native "" ;;
esac

if [ -n "$bg" ]; then
    t=$(date +%s)
    if ! wait "$bg"; then
        cat "$bg_log"
        echo "==== FAILED: the build of$later"
        exit 1
    fi
    step_done "$t" waited build
    times="$times$(awk '/^==== .*: built in/ { sub(":", "", $2);
        printf "\n%-8s %-6s %5d s  beside the native tests", $2, "build", $5 }' "$bg_log")"
fi

for c in $configs; do
    case $c in
    native) ;;
    asan|armhf)
        if [ -z "$bg" ]; then
            t=$(date +%s)
            build_config "$c"
            step_done "$t" "$c" build
        fi
        if [ "$c" = asan ]; then
            # The board preloads its shim ahead of the sanitizer runtime.  The
            # gigabyte copies and the bounds at full time are left to the
            # other builds; every code path of theirs runs here at scaled time.
            export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
            export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
            test_config asan "gigabytes|fulltime"
            unset ASAN_OPTIONS UBSAN_OPTIONS
        else
            test_config armhf ""
        fi ;;
    unit)
        echo "==== unit: OTA smoke on the emulated unit"
        t=$(date +%s)
        if ! ./scripts/unit.sh; then
            failed="$failed unit"
        fi
        step_done "$t" unit smoke ;;
    esac
done
step_done "$all" all ""

echo "==== times$times"
if [ -n "$failed" ]; then
    echo "==== FAILED:$failed"
    exit 1
fi
echo "==== all tests passed ($configs)"
