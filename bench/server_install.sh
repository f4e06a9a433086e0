#!/bin/sh
# upgrade_server on the virtual board, each beside reference tools on the
# same bytes in the same run:
#  - OTA install of a 256 MiB package of four 64 MiB eMMC modules (package
#    check + writes) against md5sum of the package plus dd bs=1M conv=fsync
#    of each module; aim 1.3x.  Peak RSS of the server, aim 8 MiB.
#  - the same package as a continued update (state 2, the package's digest
#    in the flag, no module done): the run checks the package again.
#  - the 1200 MiB rootfs-sync copy against dd of the same length; aim 1.1x.
# ROUNDS rounds each (default 3), alternating; medians and spread printed.
# SIGNED=1: the board has a key (--keys) and the package is signed; each
# round also installs it with the key in place ("signed"), the other runs
# with the store hidden; the ratio signed / unsigned is printed (aim 1.15x).
# NO_SYNC=1 leaves out the rootfs-sync rounds.
# With a second build dir, its upgrade_server runs the same fresh and
# continued installs, alternating with ours, on the same board.
# Usage: bench/server_install.sh [build-dir [base-build-dir]]
#        (default build dir: build-bench, Release)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-$ROOT/build-bench}
BASE=${2:-}
ROUNDS=${ROUNDS:-3}
SIGNED=${SIGNED:-0}
NO_SYNC=${NO_SYNC:-0}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPG_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j 2 upgrade_server upgpkg upgflag_tool boardshim >/dev/null
if [ -n "$BASE" ] && [ ! -x "$BASE/bin/upgrade_server" ]; then
    echo "no $BASE/bin/upgrade_server: build it first" >&2
    exit 1
fi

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
KEYOPT=""
if [ "$SIGNED" = 1 ]; then
    mkdir "$WORK/keys"
    "$BUILD/bin/upgpkg" keygen "$WORK/signer.key" "$WORK/keys/signer.pem" >/dev/null
    "$BUILD/bin/upgpkg" sign --key "$WORK/signer.key" "$WORK/pkg.bin" >/dev/null
    KEYOPT="--keys $WORK/keys"
fi

cat > "$WORK/board.sh" <<'SH'
set -eu
W=$1
BASE=$2
ROUNDS=$3
NO_SYNC=$4
now() { date +%s.%N; }
# The OTA request for pkg.bin, kept to be put back before every round.
mkfs.ext4 -q -F /dev/mmcblk0p9
mkdir -p /tmp/ota && mount /dev/mmcblk0p9 /tmp/ota && mkdir -p /tmp/ota/slave
cp "$W/pkg.bin" /tmp/ota/slave/pkg.bin
[ ! -e "$W/pkg.bin.sig" ] || cp "$W/pkg.bin.sig" /tmp/ota/slave/pkg.bin.sig
umount /tmp/ota
# With a trust store: the "signed" round with it, every other run without
# (an empty store mounted over it: a unit without keys).
SIGNED=0
[ ! -e "$W/pkg.bin.sig" ] || SIGNED=1
hide_keys() { [ "$SIGNED" = 0 ] || mount -t tmpfs none /etc/upgrade/keys; }
show_keys() { [ "$SIGNED" = 0 ] || umount /etc/upgrade/keys; }
upgflag_tool setflg 2 >/dev/null
mtd_debug read /dev/mtd0 0x370000 512 /tmp/flag >/dev/null
printf 'pkg.bin\0' | dd of=/tmp/flag bs=1 seek=8 conv=notrunc status=none
# The same request as a continued update: state 2, the package's digest
# (header bytes 208..223) in the flag, no module done or backed up.
cp /tmp/flag /tmp/flagc
printf '\002' | dd of=/tmp/flagc bs=1 seek=136 conv=notrunc status=none
dd if="$W/pkg.bin" of=/tmp/flagc bs=1 skip=208 seek=138 count=16 conv=notrunc status=none
head -c 16 /dev/zero | dd of=/tmp/flagc bs=1 seek=160 conv=notrunc status=none
put_flag() { flash_erase -q /dev/mtd0 0x370000 1 && mtd_debug write /dev/mtd0 0x370000 512 "$1" >/dev/null; }
# One install by server $2 from flag file $3, reported as "$1 seconds VmHWM".
# Each round logs to a file of its own, created empty before the server
# starts, so the wait can only see this round's result line.
install() {
    put_flag "$3"
    : > "$BOARDSIM_STATE/rproc_css0.log"
    log=/tmp/srv-$1-$round.log
    : > "$log"
    t0=$(now)
    "$2" >> "$log" 2>&1 &
    pid=$!
    until grep -q "Update complete\|Update Failed" "$log"; do sleep 0.01; done
    t1=$(now)
    hwm=$(awk '/^VmHWM:/ { print $2 }' /proc/$pid/status)
    until grep -q "54 05 00 59" "$BOARDSIM_STATE/rproc_css0.log"; do sleep 0.05; done
    kill $pid; wait $pid 2>/dev/null || true
    grep -q "Update complete (success)" "$log" || { echo "$1: install failed"; cat "$log"; exit 1; }
    echo "$1 $(awk "BEGIN { print $t1 - $t0 }") $hwm"
}
OURS=$(command -v upgrade_server)
for round in $(seq "$ROUNDS"); do
    if [ "$SIGNED" = 1 ] && [ $((round % 2)) = 1 ]; then install signed "$OURS" /tmp/flag; fi
    hide_keys
    # Which build goes first changes every round.
    if [ -n "$BASE" ] && [ $((round % 2)) = 0 ]; then
        install baseserver "$BASE/bin/upgrade_server" /tmp/flag
        install server "$OURS" /tmp/flag
        install basecontinued "$BASE/bin/upgrade_server" /tmp/flagc
        install continued "$OURS" /tmp/flagc
    else
        install server "$OURS" /tmp/flag
        [ -z "$BASE" ] || install baseserver "$BASE/bin/upgrade_server" /tmp/flag
        install continued "$OURS" /tmp/flagc
        [ -z "$BASE" ] || install basecontinued "$BASE/bin/upgrade_server" /tmp/flagc
    fi

    # Module offsets in the package: record at 512, data after each record.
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
    show_keys
    if [ "$SIGNED" = 1 ] && [ $((round % 2)) = 0 ]; then install signed "$OURS" /tmp/flag; fi
done
[ "$NO_SYNC" = 0 ] || exit 0
# The rootfs sync: flag 4 with slot 'a' copies partition 6 over 5.
upgflag_tool setflg 4 >/dev/null
upgflag_tool setpart a >/dev/null
mtd_debug read /dev/mtd0 0x370000 512 /tmp/flag >/dev/null
for round in $(seq "$ROUNDS"); do
    put_flag /tmp/flag
    : > "$BOARDSIM_STATE/rproc_css0.log"
    log=/tmp/srv-sync-$round.log
    : > "$log"
    t0=$(now)
    upgrade_server >> "$log" 2>&1 &
    pid=$!
    until grep -q "54 08 01 00 5d" "$BOARDSIM_STATE/rproc_css0.log"; do sleep 0.01; done
    t1=$(now)
    kill $pid; wait $pid 2>/dev/null || true
    grep -q "sync rootfs Module failed" "$log" && { echo "sync failed"; exit 1; }
    echo "sync $(awk "BEGIN { print $t1 - $t0 }")"
    t0=$(now)
    dd if=/dev/mmcblk0p6 of=/dev/mmcblk0p5 bs=1M count=1200 conv=fsync status=none
    t1=$(now)
    echo "ddsync $(awk "BEGIN { print $t1 - $t0 }")"
done
SH
"$ROOT/sim/boardsim" run --bin "$BUILD/bin" $KEYOPT -- sh "$WORK/board.sh" "$WORK" "$BASE" "$ROUNDS" "$NO_SYNC" \
    > "$WORK/result"

# "median s (min-max)" of the first field after the kind.
stats() {
    awk -v k="$1" '$1 == k { print $2 }' "$WORK/result" | sort -n | awk '
        { v[NR] = $1 }
        END { if (NR == 0) exit
              m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%.2f s (%.2f-%.2f, %d rounds)", m, v[1], v[NR], NR }'
}
median() { awk -v k="$1" '$1 == k { print $2 }' "$WORK/result" | sort -n | awk '
        { v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ours=$(median server)
ref=$(median reference)
rss=$(awk '$1 == "server" { print $3 }' "$WORK/result" | sort -n | tail -n 1)
sync=$(median sync)
dds=$(median ddsync)
echo "install 256 MiB, 4 modules: server $(stats server), md5sum + dd $(stats reference)"
awk -v o="$ours" -v r="$ref" -v m="$rss" 'BEGIN {
    printf "  ratio %.2fx (aim 1.3x); peak RSS %d KiB (aim 8192)\n", o / r, m }'
c=$(median continued)
echo "continued install: server $(stats continued)"
awk -v o="$ours" -v c="$c" 'BEGIN { printf "  continued / fresh %.2fx\n", c / o }'
if [ -n "$BASE" ]; then
    b=$(median baseserver)
    bc=$(median basecontinued)
    echo "base build: fresh $(stats baseserver), continued $(stats basecontinued)"
    awk -v o="$ours" -v b="$b" -v c="$c" -v bc="$bc" 'BEGIN {
        printf "  ours / base: fresh %.3fx (aim at most 1.05x), continued %.3fx\n", o / b, c / bc }'
fi
if [ "$SIGNED" = 1 ]; then
    sg=$(median signed)
    echo "signed install (key on the board): server $(stats signed)"
    awk -v s="$sg" -v o="$ours" 'BEGIN { printf "  signed / unsigned %.3fx (aim at most 1.15x)\n", s / o }'
fi
if [ "$NO_SYNC" = 0 ]; then
    echo "rootfs sync 1200 MiB: server $(stats sync), dd $(stats ddsync)"
    awk -v s="$sync" -v d="$dds" 'BEGIN { printf "  ratio %.2fx (aim 1.1x)\n", s / d }'
fi
cp "$WORK/result" "/var/tmp/srv-bench-result.$$.txt"
echo "rounds: /var/tmp/srv-bench-result.$$.txt"
