#!/bin/sh
# Sets up, builds, and runs the main job on a fresh virtual board: several
# boots of one unit sharing a state directory.
#   boots 1-2  the upgrade flag: a fresh unit, then switched to slot b
#   boot 3     recovery_updater with a package that carries a recovery
#              module: only that module is written, the flag asks for a USB
#              update, the remote processor is asked to reset the unit
#   boot 4     recovery_updater with a full package (NOR, eMMC, boot area,
#              format, tar.gz filesystem, microcontroller): every module is
#              written; each target is read back and checked
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

BUILD=${UPG_BUILD_DIR:-$ROOT/build}   # another build directory, if wanted

./scripts/setup.sh
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" -j "$(nproc)" recovery_updater upgflag_tool upgpkg boardshim

STATE=$(mktemp -d /var/tmp/unit-state.XXXXXX)
WORK=$(mktemp -d /var/tmp/unit-images.XXXXXX)
trap 'rm -rf "$STATE" "$WORK"' EXIT
BOARD="$ROOT/sim/boardsim run --state $STATE --bin $BUILD/bin"
UPGPKG="$BUILD/bin/upgpkg"

echo "==== boot 1: the flag of a fresh unit, then switch to slot b"
$BOARD -- sh -c 'upgflag_tool get && upgflag_tool setpart b'
echo "==== boot 2: the flag after the switch"
$BOARD -- upgflag_tool get

# ---- the images and the two packages, made here from nothing
mkdir -p "$WORK/appfs/etc" "$WORK/appfs/bin"
echo "app 2.0.1" > "$WORK/appfs/etc/version"
head -c 20000 /dev/urandom > "$WORK/appfs/bin/app"
tar czf "$WORK/appfs.tar.gz" -C "$WORK/appfs" .
head -c 262144 /dev/urandom > "$WORK/logo.bin"        # NOR
head -c 4194304 /dev/urandom > "$WORK/rootfs.bin"     # eMMC, A/B pair
head -c 1048576 /dev/urandom > "$WORK/ramdisk.bin"    # boot area 0
head -c 3000000 /dev/urandom > "$WORK/recovery.bin"   # boot area 1
head -c 4096 /dev/urandom > "$WORK/mcu.bin"           # microcontroller
: > "$WORK/empty.bin"                                 # format: no data

cat > "$WORK/recovery.json" <<'EOF'
{ "platform": "Accordo5", "project": "LumenoD3_HU", "version": "V2.0.1-rec",
  "modules": [
    { "name": "rootfs", "file": "rootfs.bin", "alg": "MMCBLK", "a_b_mode": 1,
      "part_a": { "path": "/dev/mmcblk0p5" }, "part_b": { "path": "/dev/mmcblk0p6" } },
    { "name": "recovery", "file": "recovery.bin", "alg": "MMCBLKBOOT1",
      "part_a": { "path": "/dev/mmcblk0boot1" } } ] }
EOF
cat > "$WORK/update.json" <<'EOF'
{ "platform": "Accordo5", "project": "LumenoD3_HU", "version": "V2.0.1",
  "os_ver": "5.10.120", "app_ver": "2.0.1-release",
  "modules": [
    { "name": "logo", "file": "logo.bin", "alg": "NORFLASH",
      "part_a": { "path": "/dev/mtd0", "offset": "0x170000" } },
    { "name": "rootfs", "file": "rootfs.bin", "alg": "MMCBLK", "a_b_mode": 1,
      "part_a": { "path": "/dev/mmcblk0p5" }, "part_b": { "path": "/dev/mmcblk0p6" } },
    { "name": "ramdisk", "file": "ramdisk.bin", "alg": "MMCBLKBOOT0",
      "part_a": { "path": "/dev/mmcblk0boot0" } },
    { "name": "data", "file": "empty.bin", "alg": "FS_FORMAT",
      "part_a": { "path": "/dev/mmcblk0p9" } },
    { "name": "appfs", "file": "appfs.tar.gz", "alg": "FILESYSTEM",
      "part_a": { "path": "/dev/mmcblk0p9" } },
    { "name": "mcu", "file": "mcu.bin", "alg": "REMOTE_MCU",
      "part_a": { "path": "/dev/ttySS16" } } ] }
EOF
echo "==== building the packages with upgpkg"
$UPGPKG create -o "$WORK/recovery.pkg" "$WORK/recovery.json"
$UPGPKG create -o "$WORK/update.pkg" "$WORK/update.json"
ls -l "$WORK/recovery.pkg" "$WORK/update.pkg"

# md5 of SIZE bytes at OFFSET of a device or file; runs on the board.
READBACK='readback() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=1M 2>/dev/null | md5sum | cut -c1-32; }'
md5() { md5sum "$1" | cut -c1-32; }
size() { stat -c %s "$1"; }
# "name: expected read-back ok|DIFFERS"
check() {
    if [ "$2" = "$3" ]; then r=ok; else r=DIFFERS; fi
    printf '  %-10s %s  %s  %s\n' "$1" "$2" "$3" "$r"
    [ "$r" = ok ]
}

echo "==== boot 3: recovery_updater with a recovery module (a reset request ends it)"
status=0
$BOARD -- recovery_updater "$WORK/recovery.pkg" > "$WORK/boot3.log" || status=$?
grep -F ' #### ' "$WORK/boot3.log"
echo "exit status: $status"
echo "-- the flag now asks for a USB update at the next start:"
$BOARD -- upgflag_tool get
echo "-- remote-processor record:"
sed 's/^/  /' "$STATE/rproc_css0.log"
echo "-- read back (module md5, target md5):"
fail=0
got=$($BOARD -- sh -c "$READBACK; readback /dev/mmcblk0boot1 0 $(size "$WORK/recovery.bin")")
check recovery "$(md5 "$WORK/recovery.bin")" "$got" || fail=1
got=$($BOARD -- sh -c "$READBACK; readback /dev/mmcblk0p5 0 $(size "$WORK/rootfs.bin")")
if [ "$got" = "$(md5 "$WORK/rootfs.bin")" ]; then
    echo "  rootfs     written, but must wait for the USB update"; fail=1
else
    echo "  rootfs     not written (left to the USB update)"
fi
[ "$status" -eq 0 ] || fail=1

echo "==== boot 4: recovery_updater with the full package"
$BOARD -- upgflag_tool clear >/dev/null
status=0
$BOARD -- recovery_updater "$WORK/update.pkg" > "$WORK/boot4.log" || status=$?
grep -F ' #### ' "$WORK/boot4.log"
echo "exit status: $status"
[ "$status" -eq 0 ] || fail=1
echo "-- read back (module md5, target md5); slot b runs, so rootfs went to part A:"
$BOARD -- sh -c "$READBACK
    echo logo \$(readback /dev/mtd0 $((0x170000)) $(size "$WORK/logo.bin"))
    echo rootfs \$(readback /dev/mmcblk0p5 0 $(size "$WORK/rootfs.bin"))
    echo ramdisk \$(readback /dev/mmcblk0boot0 0 $(size "$WORK/ramdisk.bin"))
    mkdir -p /tmp/p9 && mount -o ro /dev/mmcblk0p9 /tmp/p9 &&
        echo data \$(findmnt -no FSTYPE /tmp/p9) &&
        echo appfs \$(cd /tmp/p9 && find . -type f | sort | xargs md5sum | md5sum | cut -c1-32) &&
        umount /tmp/p9" > "$WORK/readback"
expected_appfs=$(cd "$WORK/appfs" && find . -type f | sort | xargs md5sum | md5sum | cut -c1-32)
rb() { sed -n "s/^$1 //p" "$WORK/readback"; }
check logo "$(md5 "$WORK/logo.bin")" "$(rb logo)" || fail=1
check rootfs "$(md5 "$WORK/rootfs.bin")" "$(rb rootfs)" || fail=1
check ramdisk "$(md5 "$WORK/ramdisk.bin")" "$(rb ramdisk)" || fail=1
check data ext4 "$(rb data)" || fail=1
check appfs "$expected_appfs" "$(rb appfs)" || fail=1
check mcu "$(md5 "$WORK/mcu.bin")" "$(md5 "$STATE/mcu_ttySS16/image.bin")" || fail=1
echo "-- the flag (no recovery module, so no new request and no reset):"
$BOARD -- upgflag_tool get
echo "-- remote-processor record (still only the reset of boot 3):"
sed 's/^/  /' "$STATE/rproc_css0.log"

if [ "$fail" -ne 0 ]; then
    echo "==== main job FAILED"
    exit 1
fi
echo "==== main job done: every module read back equals its package data"
