#!/bin/sh
# USB disks on the board's front port, seen from inside the board as the
# unit sees them: uevents on netlink, /dev/sd* nodes, /proc/mounts; plugged
# and pulled from the host with `boardsim ctl`, and the port's supply switch.
#   board_usb_test.sh CASE BOARDSIM BINDIR
set -u
CASE=$1
BOARDSIM=$2
BIN=$3
HERE=$(cd "$(dirname "$0")" && pwd)
LISTEN="$HERE/uevent_listen.py"
VBUS=/sys/devices/virtual/board_uio/SoC2FrontUSB_VBUS_EN/uio
WORK=$(mktemp -d /var/tmp/board_usb_test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
FAILS=0

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
board() { "$BOARDSIM" run --bin "$BIN" --no-emmc --no-peers "$@"; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected '$2', got '$1'"; }
# Waits up to 10 s for a file to appear.
wait_file() {
    i=0
    while [ ! -e "$1" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    [ -e "$1" ] || fail "timed out waiting for $1"
}
# The USB disk lines of /proc/mounts: device and mount point.
USB_MOUNTS='grep "^/dev/sd" /proc/mounts | cut -d" " -f1,2'
events() { grep -v '^raw ' "$1" | tr '\n' ';'; }

make_disk() {   # make_disk FS OUT [mkdisk options]: one package file on it
    fs=$1 out=$2; shift 2
    mkdir -p "$WORK/pkg"
    echo "package" > "$WORK/pkg/LumenoD3_20240301.BIN"
    "$BOARDSIM" mkdisk --fs "$fs" --size 8MiB "$@" "$WORK/pkg" "$out" || fail "mkdisk $fs"
}

# Plug and pull from the host while the unit runs: two add events (disk,
# partition) with the kernel's wording, the mount, then two remove events
# in the reverse order and neither mount nor nodes left.
case_plug_pull() {
    make_disk ext4 "$WORK/d.img"
    S="$WORK/s"
    board --state "$S" -- sh -c '
        python3 "$1" "$BOARDSIM_STATE/ready" 4 20 > "$BOARDSIM_STATE/ev" &
        w() { while [ ! -e "$BOARDSIM_STATE/$1" ]; do sleep 0.05; done; }
        w plugged; eval "$2" > "$BOARDSIM_STATE/m1"; cat /media/sda1/LumenoD3_20240301.BIN > "$BOARDSIM_STATE/f1"
        touch "$BOARDSIM_STATE/looked"
        w pulled; eval "$2" > "$BOARDSIM_STATE/m2"; ls /dev | grep "^sd" > "$BOARDSIM_STATE/n2"; ls /media > "$BOARDSIM_STATE/p2"
        wait' sh "$LISTEN" "$USB_MOUNTS" &
    pid=$!
    wait_file "$S/ready"
    expect_eq "$("$BOARDSIM" ctl --state "$S" plug "$WORK/d.img")" "sda" "name of the plugged disk"
    "$BOARDSIM" ctl --state "$S" plug "$WORK/d.img" 2>/dev/null && fail "the same disk plugged twice"
    expect_eq "$("$BOARDSIM" ctl --state "$S" list)" "sda $WORK/d.img /media/sda1" "list"
    touch "$S/plugged"
    wait_file "$S/looked"
    "$BOARDSIM" ctl --state "$S" pull sdz 2>/dev/null && fail "pull of a disk not plugged"
    "$BOARDSIM" ctl --state "$S" pull sda >/dev/null || fail "pull"
    touch "$S/pulled"
    wait $pid || fail "board"
    expect_eq "$(cat "$S/m1")" "/dev/sda1 /media/sda1" "mount after the plug"
    expect_eq "$(cat "$S/f1")" "package" "file on the disk"
    expect_eq "$(cat "$S/m2" "$S/n2" "$S/p2")" "" "mounts, nodes and mount points after the pull"
    expect_eq "$(events "$S/ev")" "add sda disk;add sda1 partition;remove sda1 partition;remove sda disk;" "events"
    raw=$(grep '^raw add' "$S/ev" | head -1)
    case "$raw" in
    "raw add@/devices/"*"/block/sda|ACTION=add|DEVPATH=/devices/"*"/block/sda|SUBSYSTEM=block|MAJOR=8|MINOR=0|DEVNAME=sda|DEVTYPE=disk|"*"SEQNUM="[0-9]*"|") ;;
    *) fail "uevent text: $raw" ;;
    esac
    grep -q '^raw add@.*/block/sda/sda1|.*|DEVNAME=sda1|DEVTYPE=partition|.*PARTN=1|' "$S/ev" || fail "partition uevent"
    expect_eq "$(cat "$S/usb.json")" "[]" "plugged list after the pull"
    "$BOARDSIM" ctl --state "$S" list 2>/dev/null && fail "ctl to a board that is down"
}

# The supply switch as the server drives it: one descriptor, '0', a second,
# '1'.  The disk goes with its remove events and comes back with add events
# and its mount; both writes are logged.
case_vbus() {
    make_disk ext4 "$WORK/d.img"
    S="$WORK/s"
    board --state "$S" --plug-at 0:"$WORK/d.img" -- sh -c '
        while ! grep -q "^/dev/sda1 " /proc/mounts; do sleep 0.05; done
        python3 "$1" "$BOARDSIM_STATE/ready" 4 10 > "$BOARDSIM_STATE/ev" &
        while [ ! -e "$BOARDSIM_STATE/ready" ]; do sleep 0.05; done
        python3 -c "
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
os.write(fd, b\"0\")
time.sleep(1)
os.system(sys.argv[2] + \" > \" + sys.argv[3] + \"/off\")
os.write(fd, b\"1\")
os.close(fd)" "$3" "$2; ls /dev | grep ^sd" "$BOARDSIM_STATE"
        i=0; while ! grep -q "^/dev/sda1 " /proc/mounts && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
        eval "$2" > "$BOARDSIM_STATE/on"
        wait' sh "$LISTEN" "$USB_MOUNTS" "$VBUS" || fail "board"
    expect_eq "$(cat "$S/off")" "" "mounts and nodes with the supply off"
    expect_eq "$(cat "$S/on")" "/dev/sda1 /media/sda1" "mount with the supply back"
    expect_eq "$(events "$S/ev")" "remove sda1 partition;remove sda disk;add sda disk;add sda1 partition;" "events"
    expect_eq "$(cut -d' ' -f2 "$S/vbus.log" | tr '\n' ' ')" "0 1 " "vbus.log"
    t0=$(sed -n 1p "$S/vbus.log" | cut -d' ' -f1); t1=$(sed -n 2p "$S/vbus.log" | cut -d' ' -f1)
    awk -v a="$t0" -v b="$t1" 'BEGIN { exit !(b - a >= 0.9 && b - a < 5) }' || fail "vbus.log times: $t0 $t1"
}

# A disk the platform never mounts (the run option names it; the second
# board gets the same from ctl): its events all the same, no mount.
case_never_mount() {
    make_disk ext4 "$WORK/d.img"
    S="$WORK/s"
    board --state "$S" --never-mount "$WORK/d.img" -- sh -c '
        python3 "$1" "$BOARDSIM_STATE/ready" 2 10 > "$BOARDSIM_STATE/ev"
        eval "$2" > "$BOARDSIM_STATE/m"; ls /dev | grep ^sd > "$BOARDSIM_STATE/n"' \
        sh "$LISTEN" "$USB_MOUNTS" &
    pid=$!
    wait_file "$S/ready"
    "$BOARDSIM" ctl --state "$S" plug "$WORK/d.img" >/dev/null || fail "ctl plug"
    wait $pid || fail "board"
    expect_eq "$(events "$S/ev")" "add sda disk;add sda1 partition;" "events"
    expect_eq "$(cat "$S/m")" "" "mounts"
    expect_eq "$(cat "$S/n" | tr '\n' ' ')" "sda sda1 " "nodes"
    board --state "$WORK/s2" -- sh -c 'while [ ! -e "$BOARDSIM_STATE/go" ]; do sleep 0.05; done
        eval "$1" > "$BOARDSIM_STATE/m"' sh "$USB_MOUNTS" &
    pid=$!
    wait_file "$WORK/s2/usb.sock"
    "$BOARDSIM" ctl --state "$WORK/s2" plug --never-mount "$WORK/d.img" >/dev/null || fail "ctl plug"
    expect_eq "$("$BOARDSIM" ctl --state "$WORK/s2" list)" "sda $WORK/d.img unmounted" "list"
    touch "$WORK/s2/go"
    wait $pid || fail "board"
    expect_eq "$(cat "$WORK/s2/m")" "" "mounts after ctl plug --never-mount"
}

# A disk stays plugged across a reset until it is pulled; a plug scheduled
# for a disk that is still in does not plug it twice.
case_reboot() {
    make_disk ext4 "$WORK/d.img"
    S="$WORK/s"
    board --state "$S" --plug-at 0:"$WORK/d.img" -- sh -c \
        'while ! grep -q "^/dev/sda1 " /proc/mounts; do sleep 0.05; done' || fail "boot 1"
    # The board ended with the disk mounted: nothing of it is left on the host.
    expect_eq "$({ losetup -a; cat /proc/mounts; } | grep -c "$WORK/d.img")" 0 "loop devices or mounts left"
    out=$(board --state "$S" --plug-at 0.2:"$WORK/d.img" -- sh -c 'eval "$1"; sleep 0.5; ls /dev | grep ^sd' sh "$USB_MOUNTS")
    expect_eq "$(echo $out)" "/dev/sda1 /media/sda1 sda sda1" "boot 2: disk still in at start"
    board --state "$S" -- sh -c 'while [ ! -e "$BOARDSIM_STATE/go" ]; do sleep 0.05; done' &
    pid=$!
    wait_file "$S/usb.sock"
    "$BOARDSIM" ctl --state "$S" pull >/dev/null || fail "pull"
    touch "$S/go"
    wait $pid
    out=$(board --state "$S" -- sh -c 'eval "$1"; ls /dev | grep ^sd' sh "$USB_MOUNTS")
    expect_eq "$out" "" "boot 4: pulled disk stays out"
}

# The image kinds mkdisk makes: vfat with a partition table (served by the
# FUSE FAT driver on this kernel), ext4 over the whole disk (no partition).
case_mkdisk() {
    make_disk vfat "$WORK/v.img"
    make_disk ext4 "$WORK/r.img" --raw
    expect_eq "$(od -An -tx1 -j510 -N2 "$WORK/v.img" | tr -d ' ')" "55aa" "partition table"
    out=$(board --state "$WORK/s" --plug-at 0:"$WORK/v.img" --plug-at 0:"$WORK/r.img" -- sh -c '
        i=0; while [ "$(grep -c "^/dev/sd" /proc/mounts)" -lt 2 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
        eval "$1" | sort; cat /media/*/LumenoD3_20240301.BIN' sh "$USB_MOUNTS")
    expect_eq "$(echo $out)" "/dev/sda1 /media/sda1 /dev/sdb /media/sdb package package" "both disks mounted" \
        || cat "$WORK/s/usb.log"
}

case_$CASE
[ $FAILS -eq 0 ] && echo "PASS: $CASE"
[ $FAILS -eq 0 ]
