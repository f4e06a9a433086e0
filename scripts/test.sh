#!/bin/sh
# Sets up, builds and runs every test: the native build, the sanitizer build
# (ASan + UBSan) and the 32-bit ARM cross build under qemu-arm; then the OTA
# smoke on the emulated unit (scripts/unit.sh, about 2 minutes).
# Usage: scripts/test.sh [native|asan|armhf|unit ...]   (default: all four)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

./scripts/setup.sh

configs=${*:-native asan armhf unit}
failed=""
times=""

# Seconds since $1, and the line for the summary.
step_done() {
    times="$times
$(printf '%-8s %-6s %5d s' "$2" "$3" $(( $(date +%s) - $1 )))"
}

# Busy tests claim a core each from the resource file the build writes; the
# ones that mostly wait claim none and fill the other places.
# $1: name, $2: build dir, $3: labels left out, then cmake options.
run_config() {
    name=$1; dir=$2; skip=$3; shift 3
    t=$(date +%s)
    echo "==== $name: configure and build ($dir)"
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" -j "$JOBS"
    step_done "$t" "$name" build
    t=$(date +%s)
    echo "==== $name: tests"
    if ! ctest --test-dir "$dir" -j $((JOBS * 6)) --resource-spec-file "$dir/resources.json" \
            ${skip:+-LE "$skip"} --output-on-failure --no-tests=error; then
        failed="$failed $name"
    fi
    step_done "$t" "$name" tests
}

all=$(date +%s)
for c in $configs; do
    case $c in
    native) run_config native "$ROOT/build" "" ;;
    asan)
        # The board preloads its shim ahead of the sanitizer runtime.  The
        # gigabyte copies and the bounds at full time are left to the
        # other builds; every code path of theirs runs here at scaled time.
        export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        run_config asan "$ROOT/build-asan" "gigabytes|fulltime" -DUPG_SANITIZE=ON -DUPG_BUILD_BENCH=OFF
        unset ASAN_OPTIONS UBSAN_OPTIONS ;;
    armhf)
        run_config armhf "$ROOT/build-armhf" "" \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake" -DUPG_BUILD_BENCH=OFF ;;
    unit)
        echo "==== unit: OTA smoke on the emulated unit"
        t=$(date +%s)
        if ! ./scripts/unit.sh; then
            failed="$failed unit"
        fi
        step_done "$t" unit smoke ;;
    *) echo "unknown configuration: $c" >&2; exit 2 ;;
    esac
done
step_done "$all" all ""

echo "==== times$times"
if [ -n "$failed" ]; then
    echo "==== FAILED:$failed"
    exit 1
fi
echo "==== all tests passed ($configs)"
