#!/bin/sh
# Builds and runs every benchmark once: the eMMC copy and the NOR algorithm
# on the virtual board, the package check on the host, each beside its
# reference tool with the ratio printed; then the peak memory of
# recovery_updater installing a 256 MiB package; then one progress picture
# beside a memcpy of one frame and the peak memory of upgrade_client; last
# the server's OTA install and rootfs sync.
# Usage: bench/run.sh [build-dir]   (default: build-bench, a Release build)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-$ROOT/build-bench}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPG_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j 2 upg_bench client_bench upgrade_client boardshim >/dev/null

echo "== on the virtual board: eMMC and NOR"
"$ROOT/sim/boardsim" run --bin "$BUILD/bin" -- "$BUILD/bin/upg_bench" mmc nor
echo "== on the host: package check"
"$BUILD/bin/upg_bench" pkg
echo "== on the virtual board: peak memory of recovery_updater"
"$ROOT/bench/recovery_rss.sh" "$BUILD"
echo "== on the virtual board: one progress picture at 1280x720 beside memcpy of one frame"
"$ROOT/sim/boardsim" run --bin "$BUILD/bin" --no-emmc --no-peers --no-screen-series -- \
    sh -c '"$1" draw && "$1" board' sh "$BUILD/bin/client_bench"
echo "== on the virtual board: peak memory of upgrade_client (first picture, 3 s)"
"$ROOT/sim/boardsim" run --bin "$BUILD/bin" --no-emmc --no-peers -- sh -c \
    '/usr/bin/time -f "upgrade_client maxrss_kib %M" timeout 3 upgrade_client >/dev/null 2>/tmp/err; tail -1 /tmp/err'
echo "== on the virtual board: upgrade_server install and rootfs sync"
"$ROOT/bench/server_install.sh" "$BUILD"
