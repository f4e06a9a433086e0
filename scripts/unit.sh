#!/bin/sh
# Runs an OTA update on the emulated unit (sim/unit/unitemu: the armhf build
# on Debian's ARM kernel under qemu-system-arm, docs/emulated-unit.md):
#   boot 1  a fresh unit: the machine and its flag
#   (host)  the OTA package on the OTA data partition, the flag asks for it
#   boot 2  the platform starts upgrade_server: the OTA job writes NOR, eMMC
#           (A/B partition, boot area), microcontroller and decoder modules, then the remote processor
#           is asked for the reset, which ends the boot
#   boot 3  the flag (state 0, slot toggled) and every target read back
#   then    the same OTA update on the display machine (virtio GPU) with the
#           client beside the server: the progress screen as a PNG series
# With --full, the rest of the main job:
#   boot 4  recovery_updater with a package that formats the OTA data
#           partition, unpacks a tar.gz onto it and writes a boot area
#   USB     a USB update on a fresh unit: the flag asks for it, the server
#           waits, the disk is hot-plugged through QMP 3 s after the
#           start-up (the kernel's own uevents and mount); then the flag
# With --signed, the unit has a key in /etc/upgrade/keys and every package is
# signed (security version 4), which boot 3 finds recorded in the flag.
# Usage: scripts/unit.sh [--keep] [--full] [--signed]   (--keep: leave the state dir for a look)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
KEEP=0
FULL=0
SIGNED=0
for a in "$@"; do
    case $a in
    --keep) KEEP=1 ;;
    --full) FULL=1 ;;
    --signed) SIGNED=1 ;;
    *) echo "usage: scripts/unit.sh [--keep] [--full] [--signed]" >&2; exit 2 ;;
    esac
done

ARMHF=${UPG_ARMHF_BUILD_DIR:-$ROOT/build-armhf}
NATIVE=${UPG_BUILD_DIR:-$ROOT/build}

./scripts/setup.sh
cmake -S "$ROOT" -B "$ARMHF" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake" \
    -DUPG_BUILD_BENCH=OFF >/dev/null
ninja -C "$ARMHF" -j "$(nproc)" upgrade_server upgrade_client upgflag_tool recovery_updater module_flasher
cmake -S "$ROOT" -B "$NATIVE" -G Ninja >/dev/null
ninja -C "$NATIVE" -j "$(nproc)" upgpkg
"$ROOT/sim/unit/unitemu" setup

STATE=$(mktemp -d /var/tmp/unit-emu.XXXXXX)
WORK=$STATE/work
mkdir "$WORK"
if [ $KEEP -eq 0 ]; then
    trap 'rm -rf "$STATE"' EXIT
else
    echo "state dir: $STATE"
fi
KEYOPT=""
# sign PKG: PKG.sig beside it, with the key the unit trusts.
sign() { :; }
if [ $SIGNED -eq 1 ]; then
    mkdir "$WORK/keys"
    "$NATIVE/bin/upgpkg" keygen "$WORK/signer.key" "$WORK/keys/signer.pem"
    KEYOPT="--keys $WORK/keys"
    sign() { "$NATIVE/bin/upgpkg" sign --key "$WORK/signer.key" --security-version 4 "$1"; }
fi
UNIT="$ROOT/sim/unit/unitemu run --state $STATE --bin $ARMHF/bin --boot-timeout 300 $KEYOPT"
fail=0

echo "==== boot 1: a fresh unit"
$UNIT -- sh -c 'echo "machine: $(uname -m)"; upgflag_tool get' | tee "$WORK/boot1"
grep -qx 'machine: armv7l' "$WORK/boot1" || { echo "not an armv7l machine"; fail=1; }

# ---- the package, made here from nothing
head -c 262144 /dev/urandom > "$WORK/logo.bin"     # NOR
head -c 4194304 /dev/urandom > "$WORK/system.bin"  # eMMC, A/B pair
head -c 262144 /dev/urandom > "$WORK/ramdisk.bin"  # eMMC boot area 0
head -c 4096 /dev/urandom > "$WORK/mcu.bin"        # microcontroller
head -c 6000 /dev/urandom > "$WORK/tp68xx.bin"     # video decoder
cat > "$WORK/update.json" <<'EOF'
{ "platform": "Accordo5", "project": "LumenoD3_HU", "version": "V2.0.1",
  "modules": [
    { "name": "logo", "file": "logo.bin", "alg": "NORFLASH",
      "part_a": { "path": "/dev/mtd0", "offset": "0x170000" } },
    { "name": "system", "file": "system.bin", "alg": "MMCBLK", "a_b_mode": 1,
      "part_a": { "path": "/dev/mmcblk0p5" }, "part_b": { "path": "/dev/mmcblk0p6" } },
    { "name": "ramdisk", "file": "ramdisk.bin", "alg": "MMCBLKBOOT0",
      "part_a": { "path": "/dev/mmcblk0boot0" } },
    { "name": "mcu", "file": "mcu.bin", "alg": "REMOTE_MCU",
      "part_a": { "path": "/dev/ttySS16" } },
    { "name": "decoder", "file": "tp68xx.bin", "alg": "DECODER_TP68XX",
      "part_a": { "path": "/dev/rpmsg_rawdata" } } ] }
EOF
"$NATIVE/bin/upgpkg" create -o "$WORK/pkg.bin" "$WORK/update.json"
sign "$WORK/pkg.bin"

# What the unit's downloader leaves in the state dir $1: an ext4 OTA data
# partition with the package under slave/, and the OTA request naming it in
# the flag record.
# set_request STATE FLAG NAME: the request in the flag record (slot a).
set_request() {
    PYTHONPATH="$ROOT/sim" python3 - "$1/mtd0.img" "$2" "$3" <<'EOF'
import sys
from hostlib import flag
flag.write(sys.argv[1], flag.encode(flag=int(sys.argv[2]), upg_file=sys.argv[3]))
EOF
}
place_ota() {
    mkdir -p "$WORK/ota/slave"
    cp "$WORK/pkg.bin" "$WORK/ota/slave/pkg.bin"
    [ ! -e "$WORK/pkg.bin.sig" ] || cp "$WORK/pkg.bin.sig" "$WORK/ota/slave/pkg.bin.sig"
    truncate -s 300M "$WORK/p9.img"
    mkfs.ext4 -q -F -d "$WORK/ota" "$WORK/p9.img"
    dd if="$WORK/p9.img" of="$1/mmcblk0.img" bs=1M seek=2616 conv=notrunc,sparse status=none
    rm "$WORK/p9.img"
    set_request "$1" 2 pkg.bin
}
echo "==== (host) the OTA package on /dev/mmcblk0p9, the flag asks for it"
place_ota "$STATE"

echo "==== boot 2: upgrade_server runs the OTA job (ends with the reset)"
status=0
$UNIT --boots 1 --start upgrade_server || status=$?
grep -F ' #### ' "$STATE/boot-2.out" | tr -d '\r' || true
echo "boots: $(tr '\n' ';' < "$STATE/boots.log")"
grep -qx 'boot 2 reset' "$STATE/boots.log" || { echo "boot 2 did not end with a reset"; fail=1; }
[ "$status" -eq 0 ] || fail=1
echo "-- remote-processor record:"
sed 's/^/  /' "$STATE/rproc_css0.log"
frames=$(grep '^54 ' "$STATE/rproc_css0.log" | tr '\n' ';')
[ "$frames" = "54 08 01 01 5e;54 08 01 00 5d;54 05 00 59;" ] || { echo "unexpected frames"; fail=1; }

echo "==== boot 3: the flag and the targets after the reset"
md5() { md5sum "$1" | cut -c1-32; }
size() { stat -c %s "$1"; }
$UNIT -- sh -c "
    readback() { dd if=\"\$1\" bs=65536 skip=\"\$2\" count=\"\$3\" 2>/dev/null | md5sum | cut -c1-32; }
    upgflag_tool get
    echo logo \$(readback /dev/mtd0 $((0x170000 / 65536)) $(($(size "$WORK/logo.bin") / 65536)))
    echo system \$(readback /dev/mmcblk0p6 0 $(($(size "$WORK/system.bin") / 65536)))
    echo ramdisk \$(readback /dev/mmcblk0boot0 0 $(($(size "$WORK/ramdisk.bin") / 65536)))
    echo system_a \$(readback /dev/mmcblk0p5 0 $(($(size "$WORK/system.bin") / 65536)))" \
    | tee "$WORK/boot3"
field() { sed -n "s|^ *$1 *: *||p" "$WORK/boot3" | head -1; }
rb() { sed -n "s/^$1 //p" "$WORK/boot3"; }
check() {
    if [ "$2" = "$3" ]; then r=ok; else r=DIFFERS; fi
    printf '  %-9s %-34s %-34s %s\n' "$1" "$2" "$3" "$r"
    [ "$r" = ok ] || fail=1
}
echo "-- expected, seen:"
check state 0x0 "$(field State)"
check slot "98(b)" "$(field A/B)"
check flag 0x0 "$(field Flag)"
[ $SIGNED -eq 0 ] || check secver 4 "$(field SecVer)"
check logo "$(md5 "$WORK/logo.bin")" "$(rb logo)"
check system "$(md5 "$WORK/system.bin")" "$(rb system)"
check ramdisk "$(md5 "$WORK/ramdisk.bin")" "$(rb ramdisk)"
check mcu "$(md5 "$WORK/mcu.bin")" "$(md5 "$STATE/mcu_ttySS16/image.bin")"
check decoder "$(md5 "$WORK/tp68xx.bin")" "$(md5 "$STATE/decoder_rawdata/image.bin")"
if [ "$(rb system_a)" = "$(md5 "$WORK/system.bin")" ]; then
    echo "  system went to the running slot's partition too"; fail=1
fi

echo "==== the display machine: server and client, the screen dumped twice a second"
DISP=$STATE/display
$ROOT/sim/unit/unitemu prepare --state "$DISP"
place_ota "$DISP"
status=0
$ROOT/sim/unit/unitemu run --machine virt --state "$DISP" --bin "$ARMHF/bin" --boot-timeout 300 $KEYOPT \
    --boots 1 --start upgrade_server --start upgrade_client || status=$?
grep -qx 'boot 1 reset' "$DISP/boots.log" || { echo "the display run did not end with a reset"; fail=1; }
grep -F ' #### Update complete' "$DISP/boot-1.out" | tr -d '\r' || fail=1
echo "-- screen series ($DISP/screen), size and colours of each picture:"
for f in "$DISP"/screen/*.png; do
    echo "  ${f##*/} $(identify -format '%wx%h %k' "$f")"
done
# The last picture is the progress screen at its end: the panel's size and
# more than a console's few colours (logo, bars, text).
last=$(ls "$DISP"/screen/*.png | tail -1)
set -- $(identify -format '%w %h %k' "$last")
if [ "$1x$2" != 1280x720 ] || [ "$3" -lt 16 ]; then
    echo "  the last picture is not the progress screen"; fail=1
fi

if [ $FULL -eq 1 ]; then
    echo "==== boot 4: recovery_updater: format, tar.gz filesystem, boot area"
    mkdir -p "$WORK/appfs/etc"
    echo "app 2.0.2" > "$WORK/appfs/etc/version"
    head -c 20000 /dev/urandom > "$WORK/appfs/app"
    tar czf "$WORK/appfs.tar.gz" -C "$WORK/appfs" .
    : > "$WORK/empty.bin"
    head -c 300000 /dev/urandom > "$WORK/ramdisk2.bin"
    cat > "$WORK/full.json" <<'EOF'
{ "platform": "Accordo5", "project": "LumenoD3_HU", "version": "V2.0.2",
  "modules": [
    { "name": "data", "file": "empty.bin", "alg": "FS_FORMAT", "part_a": { "path": "/dev/mmcblk0p9" } },
    { "name": "appfs", "file": "appfs.tar.gz", "alg": "FILESYSTEM", "part_a": { "path": "/dev/mmcblk0p9" } },
    { "name": "ramdisk", "file": "ramdisk2.bin", "alg": "MMCBLKBOOT0", "part_a": { "path": "/dev/mmcblk0boot0" } } ] }
EOF
    "$NATIVE/bin/upgpkg" create -o "$WORK/full.pkg" "$WORK/full.json"
    sign "$WORK/full.pkg"
    SIGFILE=""
    [ $SIGNED -eq 0 ] || SIGFILE="--file $WORK/full.pkg.sig:/root/full.pkg.sig"
    $UNIT --file "$WORK/full.pkg:/root/full.pkg" $SIGFILE -- sh -c '
        recovery_updater /root/full.pkg; echo "recovery_updater: $?"
        mkdir -p /mnt/p9 && mount -o ro /dev/mmcblk0p9 /mnt/p9 &&
            echo "data $(grep " /mnt/p9 " /proc/mounts | cut -d" " -f3)" &&
            echo "appfs $(cd /mnt/p9 && find . -type f | sort | xargs md5sum | md5sum | cut -c1-32)" &&
            umount /mnt/p9
        echo "ramdisk $(dd if=/dev/mmcblk0boot0 bs=300000 count=1 2>/dev/null | md5sum | cut -c1-32)"' \
        > "$WORK/boot4"
    grep -F -e ' #### ' -e 'recovery_updater:' "$WORK/boot4"
    check status "recovery_updater: 0" "$(grep '^recovery_updater:' "$WORK/boot4")"
    check data ext4 "$(sed -n 's/^data //p' "$WORK/boot4")"
    check appfs "$(cd "$WORK/appfs" && find . -type f | sort | xargs md5sum | md5sum | cut -c1-32)" \
        "$(sed -n 's/^appfs //p' "$WORK/boot4")"
    check ramdisk "$(md5 "$WORK/ramdisk2.bin")" "$(sed -n 's/^ramdisk //p' "$WORK/boot4")"

    echo "==== USB: the flag asks for a USB update, the disk comes 3 s after the start-up"
    U=$STATE/usb
    "$ROOT/sim/unit/unitemu" prepare --state "$U"
    set_request "$U" 1 ""
    mkdir -p "$WORK/usbdisk"
    cp "$WORK/pkg.bin" "$WORK/usbdisk/LumenoD3_V2.0.1.bin"
    [ ! -e "$WORK/pkg.bin.sig" ] || cp "$WORK/pkg.bin.sig" "$WORK/usbdisk/LumenoD3_V2.0.1.bin.sig"
    "$ROOT/sim/boardsim" mkdisk "$WORK/usbdisk" "$WORK/usb.img"
    status=0
    $ROOT/sim/unit/unitemu run --state "$U" --bin "$ARMHF/bin" --boot-timeout 150 $KEYOPT \
        --boots 1 --start upgrade_server --plug-at "3:$WORK/usb.img" || status=$?
    tr -d '\r' < "$U/boot-1.out" | grep -E ' #### |unit: mounted' || true
    grep -qx 'boot 1 reset' "$U/boots.log" || { echo "the USB boot did not end with a reset"; fail=1; }
    $ROOT/sim/unit/unitemu run --state "$U" --bin "$ARMHF/bin" --boot-timeout 300 $KEYOPT -- \
        sh -c 'upgflag_tool get; dd if=/dev/mmcblk0p6 bs=65536 count=64 2>/dev/null | md5sum' \
        | tee "$WORK/boot3"
    check state 0x0 "$(field State)"
    check slot "98(b)" "$(field A/B)"
    check system "$(md5 "$WORK/system.bin")" "$(sed -n 's/ *-$//p' "$WORK/boot3")"
    check mcu "$(md5 "$WORK/mcu.bin")" "$(md5 "$U/mcu_ttySS16/image.bin")"
    check decoder "$(md5 "$WORK/tp68xx.bin")" "$(md5 "$U/decoder_rawdata/image.bin")"
fi

if [ "$fail" -ne 0 ]; then
    echo "==== emulated unit: FAILED (state: $STATE)"
    trap - EXIT
    exit 1
fi
echo "==== emulated unit: done, flag and every target as expected"
