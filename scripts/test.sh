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

run_config() {
    name=$1; dir=$2; shift 2
    echo "==== $name: configure and build ($dir)"
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" -j "$JOBS"
    echo "==== $name: tests"
    if ! ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error; then
        failed="$failed $name"
    fi
}

for c in $configs; do
    case $c in
    native) run_config native "$ROOT/build" ;;
    asan)
        # The board preloads its shim ahead of the sanitizer runtime.
        export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        run_config asan "$ROOT/build-asan" -DUPG_SANITIZE=ON -DUPG_BUILD_BENCH=OFF
        unset ASAN_OPTIONS UBSAN_OPTIONS ;;
    armhf)
        run_config armhf "$ROOT/build-armhf" \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake" -DUPG_BUILD_BENCH=OFF ;;
    unit)
        echo "==== unit: OTA smoke on the emulated unit"
        if ! ./scripts/unit.sh; then
            failed="$failed unit"
        fi ;;
    *) echo "unknown configuration: $c" >&2; exit 2 ;;
    esac
done

if [ -n "$failed" ]; then
    echo "==== FAILED:$failed"
    exit 1
fi
echo "==== all tests passed ($configs)"
