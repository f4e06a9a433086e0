#!/bin/sh
# upgrade_server on the virtual board, each beside reference tools on the
# same bytes in the same run:
#  - OTA install of a 256 MiB package of four 64 MiB eMMC modules (package
#    check + writes) against md5sum of the package plus dd bs=1M conv=fsync
#    of each module; aim 1.3x.  Peak RSS of the server, aim 8 MiB.
#  - the 1200 MiB rootfs-sync copy against dd of the same length; aim 1.1x.
# Three rounds each, alternating; medians printed.
# Usage: bench/server_install.sh [build-dir]   (default: build-bench, Release)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-$ROOT/build-bench}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPG_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j 2 upgrade_server upgpkg upgflag_tool boardshim >/dev/null

WORK=$(mktemp -d /var/tmp/srv-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
M=$((64 * 1024 * 1024))
for i in 0 1 2 3; do head -c $M /dev/urandom > "$WORK/m$i.bin"; done
cat > "$WORK/pkg.json" <<'JSON'
{ "platform": "Accordo5", "project": "LumenoD3_HU", "version": "bench",
  "modules": [
    { "name": "m0", "file": "m0.bin", "alg": "MMCBLK", "part_a": { "path": "/dev/mmcblk0p5", "offset": 0 } },
    { "name": "m1", "file": "m1.bin", "alg": "MMCBLK", "part_a": { "path": "/dev/mmcblk0p5", "offset": "0x4000000" } },
    { "name": "m2", "file": "m2.bin", "alg": "MMCBLK", "part_a": { "path": "/dev/mmcblk0p6", "offset": 0 } },
    { "name": "m3", "file": "m3.bin", "alg": "MMCBLK", "part_a": { "path": "/dev/mmcblk0p6", "offset": "0x4000000" } } ] }
JSON
"$BUILD/bin/upgpkg" create -o "$WORK/pkg.bin" "$WORK/pkg.json" >/dev/null

cat > "$WORK/board.sh" <<'SH'
set -eu
W=$1
now() { date +%s.%N; }
# The OTA request for pkg.bin, kept to be put back before every round.
mkfs.ext4 -q -F /dev/mmcblk0p9
mkdir -p /tmp/ota && mount /dev/mmcblk0p9 /tmp/ota && mkdir -p /tmp/ota/slave
cp "$W/pkg.bin" /tmp/ota/slave/pkg.bin && umount /tmp/ota
upgflag_tool setflg 2 >/dev/null
mtd_debug read /dev/mtd0 0x370000 512 /tmp/flag >/dev/null
printf 'pkg.bin\0' | dd of=/tmp/flag bs=1 seek=8 conv=notrunc status=none
put_flag() { flash_erase -q /dev/mtd0 0x370000 1 && mtd_debug write /dev/mtd0 0x370000 512 /tmp/flag >/dev/null; }
# Module offsets in the package: record at 512, data after each record.
for round in 1 2 3; do
    put_flag
    : > "$BOARDSIM_STATE/rproc_css0.log"
    t0=$(now)
    upgrade_server > /tmp/srv.log 2>&1 &
    pid=$!
    until grep -q "Update complete\|Update Failed" /tmp/srv.log; do sleep 0.01; done
    t1=$(now)
    hwm=$(awk '/^VmHWM:/ { print $2 }' /proc/$pid/status)
    until grep -q "54 05 00 59" "$BOARDSIM_STATE/rproc_css0.log"; do sleep 0.05; done
    kill $pid; wait $pid 2>/dev/null || true
    grep -q "Update complete (success)" /tmp/srv.log || { echo "install failed"; cat /tmp/srv.log; exit 1; }
    echo "server $(awk "BEGIN { print $t1 - $t0 }") $hwm"

    t0=$(now)
    md5sum "$W/pkg.bin" >/dev/null
    pos=512
    for dev in /dev/mmcblk0p5:0 /dev/mmcblk0p5:67108864 /dev/mmcblk0p6:0 /dev/mmcblk0p6:67108864; do
        data=$(od -An -tu8 -j$((pos + 64)) -N8 "$W/pkg.bin" | tr -d ' ')
        size=$(od -An -tu8 -j$((pos + 72)) -N8 "$W/pkg.bin" | tr -d ' ')
        dd if="$W/pkg.bin" of="${dev%%:*}" bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes \
           skip=$data count=$size seek=${dev##*:} conv=fsync,notrunc status=none
        pos=$((data + size))
    done
    t1=$(now)
    echo "reference $(awk "BEGIN { print $t1 - $t0 }")"
done
# The rootfs sync: flag 4 with slot 'a' copies partition 6 over 5.
upgflag_tool setflg 4 >/dev/null
upgflag_tool setpart a >/dev/null
mtd_debug read /dev/mtd0 0x370000 512 /tmp/flag >/dev/null
for round in 1 2 3; do
    put_flag
    : > "$BOARDSIM_STATE/rproc_css0.log"
    t0=$(now)
    upgrade_server > /tmp/srv.log 2>&1 &
    pid=$!
    until grep -q "54 08 01 00 5d" "$BOARDSIM_STATE/rproc_css0.log"; do sleep 0.01; done
    t1=$(now)
    kill $pid; wait $pid 2>/dev/null || true
    grep -q "sync rootfs Module failed" /tmp/srv.log && { echo "sync failed"; exit 1; }
    echo "sync $(awk "BEGIN { print $t1 - $t0 }")"
    t0=$(now)
    dd if=/dev/mmcblk0p6 of=/dev/mmcblk0p5 bs=1M count=1200 conv=fsync status=none
    t1=$(now)
    echo "ddsync $(awk "BEGIN { print $t1 - $t0 }")"
done
SH
"$ROOT/sim/boardsim" run --bin "$BUILD/bin" -- sh "$WORK/board.sh" "$WORK" > "$WORK/result"

median() { sort -n | sed -n 2p; }
ours=$(awk '$1 == "server" { print $2 }' "$WORK/result" | median)
ref=$(awk '$1 == "reference" { print $2 }' "$WORK/result" | median)
rss=$(awk '$1 == "server" { print $3 }' "$WORK/result" | sort -n | tail -n 1)
sync=$(awk '$1 == "sync" { print $2 }' "$WORK/result" | median)
dds=$(awk '$1 == "ddsync" { print $2 }' "$WORK/result" | median)
awk -v o="$ours" -v r="$ref" -v m="$rss" -v s="$sync" -v d="$dds" 'BEGIN {
    printf "install 256 MiB, 4 modules: server %.2f s, md5sum + dd %.2f s, ratio %.2fx (aim 1.3x); peak RSS %d KiB (aim 8192)\n", o, r, o / r, m
    printf "rootfs sync 1200 MiB: server %.2f s, dd %.2f s, ratio %.2fx (aim 1.1x)\n", s, d, s / d }'
