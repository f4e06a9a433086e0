#!/bin/sh
# Peak resident memory of recovery_updater installing a 256 MiB package on
# the virtual board (one eMMC module onto /dev/mmcblk0p9).  The package is
# streamed through the 1 MiB copy buffer; nothing holds the file in memory,
# so the peak must stay under 8 MiB whatever the package size.
# Usage: bench/recovery_rss.sh [build-dir]   (default: build-bench, Release)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-$ROOT/build-bench}
LIMIT_KIB=8192
SIZE=$((256 * 1024 * 1024))

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPG_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j 2 recovery_updater upgpkg boardshim >/dev/null

WORK=$(mktemp -d /var/tmp/rec-rss.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
head -c $SIZE /dev/urandom > "$WORK/rootfs.bin"
cat > "$WORK/pkg.json" <<'JSON'
{ "platform": "Accordo5", "project": "LumenoD3_HU", "version": "bench",
  "modules": [ { "name": "rootfs", "file": "rootfs.bin", "alg": "MMCBLK",
                 "part_a": { "path": "/dev/mmcblk0p9" } } ] }
JSON
"$BUILD/bin/upgpkg" create -o "$WORK/update.pkg" "$WORK/pkg.json" >/dev/null
want=$(md5sum < "$WORK/rootfs.bin" | cut -c1-32)

# GNU time reports the peak of recovery_updater itself (from its wait4).
"$ROOT/sim/boardsim" run --bin "$BUILD/bin" -- sh -c '
start=$(date +%s.%N)
/usr/bin/time -o /tmp/rss -f "%x %M" recovery_updater "$1" >/dev/null || true
end=$(date +%s.%N)
read st rss < /tmp/rss
echo "status $st seconds $(awk "BEGIN { printf \"%.2f\", $end - $start }") maxrss_kib $rss"
echo "readback $(dd if=/dev/mmcblk0p9 bs=1M count=256 2>/dev/null | md5sum | cut -c1-32)"
' sh "$WORK/update.pkg" > "$WORK/result"

set -- $(sed -n 's/^status //p' "$WORK/result")
status=$1 seconds=$3 rss=$5
got=$(sed -n 's/^readback //p' "$WORK/result")
[ "$got" = "$want" ] && data=ok || data=DIFFERS
[ "$rss" -lt $LIMIT_KIB ] && verdict=ok || verdict=OVER
echo "recovery_updater 256 MiB package: exit $status in $seconds s, target $data," \
     "peak RSS $rss KiB (limit $LIMIT_KIB KiB): $verdict"
[ "$status" -eq 0 ] && [ "$data" = ok ] && [ "$verdict" = ok ]
