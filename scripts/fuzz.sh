#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer under ASan and UBSan
# (build-fuzz/) and runs each for the given seconds (default 60), starting
# from its committed seeds (tests/fuzz/corpus/<target>).  Prints per target
# the executions, the coverage reached and the findings; a finding's input is
# kept in build-fuzz/findings/<target>/.  Exit status 1 if any target found
# something.
#
# Usage: scripts/fuzz.sh [seconds] [target ...]
#   FUZZ_JOBS=n  targets run side by side (default 1)
#   FUZZ_RUNS=n  a target also stops after n executions
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
TARGETS=${*:-pkg pkgvalid flag mcu decoder text manifest uevent statement}
BUILD="$ROOT/build-fuzz"
JOBS=${FUZZ_JOBS:-1}
CC=${FUZZ_CC:-clang-14}
CXX=${FUZZ_CXX:-clang++-14}

"$ROOT/scripts/setup.sh"
LAUNCHER=""
command -v ccache >/dev/null && LAUNCHER="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

# Clang warns of private fields the algorithms keep for later; GCC, which
# builds the unit, does not.
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# shellcheck disable=SC2086
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DUPG_FUZZ=ON -DUPG_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    $LAUNCHER \
    -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN -Wno-error=unused-private-field" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
progs=""
for t in $TARGETS; do progs="$progs fuzz_$t"; done
# shellcheck disable=SC2086
ninja -C "$BUILD" -j2 $progs >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
    t=$1
    work="$BUILD/fuzz-corpus/$t"
    found="$BUILD/findings/$t"
    mkdir -p "$work" "$found"
    # Text beyond the drawing's 1024-byte bound adds nothing but time.
    case $t in
        text) maxlen=1100 ;;
        *) maxlen=4096 ;;
    esac
    runs=""
    [ -n "${FUZZ_RUNS:-}" ] && runs="-runs=$FUZZ_RUNS"
    # New inputs go to the work corpus; the committed seeds are only read.
    # The targets log every refusal on stdout (the tools on stderr): both
    # closed; libFuzzer and the sanitizers report on a copy of stderr.
    # shellcheck disable=SC2086
    "$BUILD/bin/fuzz_$t" "$work" "$ROOT/tests/fuzz/corpus/$t" \
        -max_total_time="$SECONDS_EACH" $runs -timeout=10 -max_len=$maxlen -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$found/" >"$BUILD/fuzz-$t.log" 2>&1 || true
}

summary() {
    t=$1
    log="$BUILD/fuzz-$t.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    n=$(find "$BUILD/findings/$t" -type f | wc -l)
    printf '%-10s %12s %8s %8s %8s %9s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$n"
    [ "$n" -eq 0 ] && [ -n "$execs" ]
}

set -- $TARGETS
while [ $# -gt 0 ]; do
    i=0
    while [ $# -gt 0 ] && [ $i -lt "$JOBS" ]; do
        run_one "$1" &
        shift
        i=$((i + 1))
    done
    wait
done

status=0
printf '%-10s %12s %8s %8s %8s %9s\n' target executions exec/s cov features findings
for t in $TARGETS; do
    summary "$t" || status=1
done
[ $status -eq 0 ] || echo "fuzz: findings (or a run that did not finish) above; logs in $BUILD/fuzz-<target>.log"
exit $status
