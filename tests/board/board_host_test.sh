#!/bin/sh
# Host-side checks of the virtual board: what only shows from outside a run
# (state across runs, exit status, isolation, clean-up) and the cross-check
# of the flash emulation with Debian's mtd-utils.
#   board_host_test.sh CASE BOARDSIM BINDIR
set -u
CASE=$1
BOARDSIM=$2
BIN=$3
WORK=$(mktemp -d /var/tmp/board_host_test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
FAILS=0

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
board() { "$BOARDSIM" run --bin "$BIN" "$@"; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected '$2', got '$1'"; }
# Loop devices or mounts still referring to a path.
leftovers() { { losetup -a; cat /proc/mounts; } | grep -c "$1"; }

case_mtd_utils() {
    out=$(board --no-emmc --no-peers -- mtd_debug info /dev/mtd0)
    echo "$out" | grep -qx 'mtd.type = MTD_NORFLASH' || fail "info type: $out"
    echo "$out" | grep -q '^mtd.size = 4194304 ' || fail "info size: $out"
    echo "$out" | grep -q '^mtd.erasesize = 65536 ' || fail "info erasesize: $out"

    board --state "$WORK/s" --no-emmc --no-peers -- \
        sh -c 'mtd_debug read /dev/mtd0 0x370000 512 /var/tmp/$1/rec >/dev/null' sh "${WORK#/var/tmp/}" \
        || fail "mtd_debug read"
    expect_eq "$(od -An -tx1 -N8 "$WORK/rec" | tr -d ' ')" "1488140800000000" "record head"
    expect_eq "$(od -An -tx1 -j136 -N2 "$WORK/rec" | tr -d ' ')" "ff61" "record state/slot"
    expect_eq "$(stat -c %s "$WORK/rec")" 512 "record size"

    board --state "$WORK/s" --no-emmc --no-peers -- flash_erase -q /dev/mtd0 0x370000 1 \
        || fail "flash_erase aligned"
    # flash_erase aligns by itself; mtd_debug hands the offset to MEMERASE.
    board --state "$WORK/s" --no-emmc --no-peers -- mtd_debug erase /dev/mtd0 0x360100 0x10000 2>/dev/null \
        && fail "erase at an unaligned offset succeeded"
    expect_eq "$(od -An -tx1 -j$((0x370000)) -N65536 "$WORK/s/mtd0.img" | tr -d ' \n*' | tr -d f)" "" \
        "flag block erased by flash_erase"
    grep -qx 'erase 0x370000 0x10000 ok' "$WORK/s/mtd0.trace" || fail "trace of flash_erase"
    grep -qx 'erase 0x360100 0x10000 EINVAL' "$WORK/s/mtd0.trace" || fail "trace of the refused erase"
}

case_state() {
    S="$WORK/state"
    board --state "$S" -- sh -c '
        printf "\000" | dd of=/dev/mtd0 bs=1 seek=16 conv=notrunc status=none &&
        mkfs.ext4 -q -F /dev/mmcblk0p9 && mkdir -p /storage/ota_data &&
        mount /dev/mmcblk0p9 /storage/ota_data && echo kept > /storage/ota_data/f &&
        umount /storage/ota_data &&
        printf "\124\010\001\001\136" > /dev/rpmsg_css0' || fail "first boot"
    # The second boot sees what the first left, whatever the creation options.
    out=$(board --state "$S" --flash-erased -- sh -c '
        od -An -tx1 -j16 -N1 /dev/mtd0; od -An -tx1 -j$((0x370000)) -N1 /dev/mtd0;
        mount /dev/mmcblk0p9 /mnt && cat /mnt/f && umount /mnt') || fail "second boot"
    expect_eq "$(echo $out)" "00 14 kept" "state after reboot"
    grep -qx '54 08 01 01 5e' "$S/rproc_css0.log" || fail "peer record kept"
    # Without --state nothing is kept.
    out=$(board -- sh -c 'od -An -tx1 -j16 -N1 /dev/mtd0')
    expect_eq "$(echo $out)" "ff" "fresh board"
}

case_exit_status() {
    board --no-emmc -- sh -c 'exit 7'; expect_eq $? 7 "exit status"
    board --no-emmc -- sh -c 'kill -9 $$'; expect_eq $? 137 "killed CMD"
    board --no-emmc -- true; expect_eq $? 0 "success"
    board --no-emmc -- /nonexistent/cmd 2>/dev/null; expect_eq $? 127 "missing CMD"
    out=$(board --no-emmc -- true 2>&1); expect_eq "$out" "" "boardsim prints nothing"
}

case_ipc_private() {
    # Board A creates a queue and waits; board B, running meanwhile, and the
    # host must not see it.
    board --no-emmc --no-peers -- sh -c "ipcmk -Q >/dev/null && touch $WORK/a &&
        while [ ! -e $WORK/b ]; do sleep 0.05; done;
        ipcs -q | grep -c '^0x'" > "$WORK/a.out" &
    pid=$!
    i=0; while [ ! -e "$WORK/a" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    [ -e "$WORK/a" ] || fail "board A did not start"
    b=$(board --no-emmc --no-peers -- sh -c "ipcs -q | grep -c '^0x'")
    host_before=$(ipcs -q | grep -c '^0x')
    touch "$WORK/b"
    wait $pid
    expect_eq "$(cat "$WORK/a.out")" 1 "queue seen in its own board"
    expect_eq "$b" 0 "queue of a parallel board"
    expect_eq "$(ipcs -q | grep -c '^0x')" "$host_before" "host queues"
}

case_cleanup() {
    # CMD fails with the eMMC mounted: nothing stays behind.
    board --state "$WORK/c1" -- sh -c 'mkfs.ext4 -q -F /dev/mmcblk0p5 &&
        mount /dev/mmcblk0p5 /mnt && mount /dev/mmcblk0p6 /boot 2>/dev/null; exit 3'
    expect_eq $? 3 "status"
    sleep 0.2
    expect_eq "$(leftovers "$WORK/c1")" 0 "loop devices/mounts after a failed CMD"

    # boardsim itself killed with SIGKILL while CMD holds a mount.
    "$BOARDSIM" run --bin "$BIN" --state "$WORK/c2" -- sh -c 'mkfs.ext4 -q -F /dev/mmcblk0p5 &&
        mount /dev/mmcblk0p5 /mnt && awk "\$5 == \"/tmp\" { print \$4 }" /proc/self/mountinfo > '"$WORK"'/scratch &&
        touch '"$WORK"'/ready && sleep 60' &
    pid=$!
    i=0; while [ ! -e "$WORK/ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    [ -e "$WORK/ready" ] || fail "board did not get ready"
    [ "$(leftovers "$WORK/c2")" -gt 0 ] || fail "no loop device seen while running"
    kill -KILL $pid
    wait $pid 2>/dev/null
    i=0; while [ "$(leftovers "$WORK/c2")" -gt 0 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    expect_eq "$(leftovers "$WORK/c2")" 0 "loop devices/mounts after SIGKILL of boardsim"
    pgrep -f "$WORK/ready" >/dev/null && fail "board processes survived"
    # The next board sweeps the scratch dir the killed one could not remove.
    scratch=$(dirname "$(cat "$WORK/scratch")")
    case "$scratch" in /var/tmp/boardsim.*) ;; *) fail "scratch dir not found: $scratch" ;; esac
    board --no-emmc --no-peers -- true
    [ -e "$scratch" ] && fail "stale scratch dir $scratch left"

    # SIGTERM reaches CMD; the board ends with its status.
    "$BOARDSIM" run --bin "$BIN" --no-emmc -- sh -c 'trap "exit 9" TERM; touch '"$WORK"'/t; while :; do sleep 0.05; done' &
    pid=$!
    i=0; while [ ! -e "$WORK/t" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    kill -TERM $pid; wait $pid; expect_eq $? 9 "status after SIGTERM"
}

case_flip_every() {
    S="$WORK/f"
    printf '\000\000\000\000' > "$WORK/zero4"
    board --state "$S" --no-emmc --no-peers --flip-bit 0x10002:7 -- sh -c "
        for i in 1 2; do
            flash_erase -q /dev/mtd0 0x10000 1 &&
            mtd_debug write /dev/mtd0 0x10000 4 $WORK/zero4 >/dev/null &&
            od -An -tx1 -j$((0x10000)) -N4 /dev/mtd0
        done" > "$WORK/out" || fail "board run"
    expect_eq "$(cat "$WORK/out" | tr -d ' ' | tr '\n' ,)" "00008000,00008000," "every write flipped"
}

case_reset_halt() {
    start=$(date +%s)
    board --no-emmc --on-reset halt -- sh -c \
        'printf "\124\005\000\131" > /dev/rpmsg_css0; sleep 30; exit 3'
    rc=$?
    expect_eq $rc 0 "status after a halting reset"
    [ $(( $(date +%s) - start )) -lt 15 ] || fail "reset did not halt the board"
    S="$WORK/r"
    board --state "$S" --no-emmc -- sh -c \
        'printf "\124\005\000\131" > /dev/rpmsg_css0
         for i in $(seq 200); do
             grep -q "reset requested" "$BOARDSIM_STATE/rproc_css0.log" 2>/dev/null && break
             sleep 0.1
         done
         exit 3'
    expect_eq $? 3 "reset only logged by default"
    expect_eq "$(tail -n 1 "$S/rproc_css0.log")" "reset requested" "peer log"
}

# A checkout, build or command under the host's /tmp stays reachable on the
# board, whose own /tmp is still private.
case_host_tmp() {
    T=$(mktemp -d /tmp/board_host_tmp.XXXXXX)
    printf '#!/bin/sh\necho ran; touch /tmp/board_private_marker\n' > "$T/cmd.sh"
    chmod +x "$T/cmd.sh"
    out=$(cd "$T" && board --no-emmc --no-peers -- "$T/cmd.sh"); rc=$?
    expect_eq $rc 0 "command under /tmp"
    expect_eq "$out" "ran" "output"
    [ -e "$T/../board_private_marker" ] && fail "board /tmp leaked to the host"
    expect_eq "$(leftovers "$T")" 0 "mounts left for $T"
    rm -rf "$T"
}

case_setup_error() {
    out=$(board --no-emmc --erase-size 3000 -- true 2>&1); rc=$?
    [ $rc -ne 0 ] || fail "bad erase size accepted"
    echo "$out" | grep -q '^boardsim: ' || fail "no message: $out"
    out=$("$BOARDSIM" run --bin /nonexistent -- true 2>&1); rc=$?
    [ $rc -ne 0 ] || fail "missing --bin accepted"
    echo "$out" | grep -q '^boardsim: ' || fail "no message: $out"
}

# Size and an MD5 of the RGB pixels of a PNG, whatever its encoder's filters.
png_pixels() {
    /usr/bin/python3 -c 'import sys,hashlib
from PIL import Image
im=Image.open(sys.argv[1]).convert("RGB")
print(im.width,im.height,hashlib.md5(im.tobytes()).hexdigest())' "$1"
}

case_display() {
    # libdrm's own modetest sees one connected panel with one 1280x720 mode.
    out=$(board --no-emmc --no-peers -- modetest -D /dev/dri/card0 -c)
    expect_eq "$(echo "$out" | grep -c 'connected')" 1 "connectors: $out"
    echo "$out" | grep -q '^  #0 1280x720 60.00 1280 ' || fail "mode: $out"
    out=$(board --no-emmc --no-peers --display 800x480 -- modetest -D /dev/dri/card0 -c)
    echo "$out" | grep -q '^  #0 800x480 ' || fail "--display 800x480: $out"
    board --display 12x > /dev/null 2>&1 && fail "--display 12x accepted"

    # modetest's own picture through dumb buffers, AddFB2 and SetCrtc; the
    # series goes on across boots of one state dir.
    S="$WORK/display"
    board --state "$S" --no-emmc --no-peers -- modetest -D /dev/dri/card0 -s 33:1280x720 </dev/null >/dev/null 2>&1
    board --state "$S" --no-emmc --no-peers -- modetest -D /dev/dri/card0 -s 33:1280x720 </dev/null >/dev/null 2>&1
    expect_eq "$(ls "$S/screen" | tr '\n' ' ')" "0001.png 0002.png " "series"
    expect_eq "$(png_pixels "$S/screen/0001.png")" "$(png_pixels "$S/screen/0002.png")" "same pattern twice"
    expect_eq "$(png_pixels "$S/screen/0001.png" | cut -d' ' -f1-2)" "1280 720" "frame size"
    grep -q '^setcrtc 0x[0-9a-f]* ok$' "$S/card0.trace" || fail "trace of SetCrtc"

    # On request: the picture on screen now equals the last one of the series.
    T="${WORK#/var/tmp/}"
    board --state "$S" --no-emmc --no-peers -- sh -c '
        upgrade_client >/dev/null 2>&1 & pid=$!
        for i in $(seq 100); do [ -e "$BOARDSIM_STATE/screen/0005.png" ] && break; sleep 0.1; done
        sleep 0.3
        "$1" screenshot /var/tmp/$2/now.png; kill $pid' sh "$BOARDSIM" "$T" || fail "screenshot"
    expect_eq "$(png_pixels "$WORK/now.png")" "$(png_pixels "$S/screen/0005.png")" "screenshot"
    grep -qx 'splashctl -s' "$S/splashctl.log" || fail "splashctl record"
    out=$(board --no-emmc --no-peers -- "$BOARDSIM" screenshot /dev/null 2>&1) && fail "screenshot of nothing"
    echo "$out" | grep -q '^boardsim: nothing on screen' || fail "no-picture message: $out"
}

# The eMMC's write cache: a cut loses what was not flushed (in the kernel's
# page cache or in the eMMC's cache), keeps what was, and can fall at a given
# byte of the eMMC's writes.
case_emmc_cache() {
    # Writes of FILE at OFFSET of DEV that bypass the page cache and never ask
    # for a flush (dd's oflag=direct ends with one).
    direct='import mmap, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_DIRECT)
data = open(sys.argv[3], "rb").read()
buf = mmap.mmap(-1, 65536)
for pos in range(0, len(data), 65536):
    chunk = data[pos:pos + 65536]
    buf.seek(0)
    buf.write(chunk)
    os.pwritev(fd, [memoryview(buf)[:len(chunk)]], int(sys.argv[2]) + pos)'
    printf B%.0s $(seq 4096) > "$WORK/b"
    S="$WORK/s"
    # 4 KiB units: A flushed; B in the eMMC's cache; C in the page cache.
    # The cut follows the line written after them, however slow the host.
    board --state "$S" --boots 1 --emmc-cache 1MiB --cut-after "units written" --cut-at 0 --no-peers -- sh -c '
        printf A | dd of=/dev/mmcblk0 bs=4096 seek=1 conv=notrunc,fsync status=none &&
        python3 -c "$1" /dev/mmcblk0 8192 "$2" &&
        printf C | dd of=/dev/mmcblk0p5 bs=4096 seek=1 conv=notrunc status=none && echo units written && sleep 30' \
        sh "$direct" "$WORK/b" || fail "cut run"
    grep -q ' cut$' "$S/boots.log" || fail "no cut recorded"
    expect_eq "$(od -An -c -j4096 -N1 "$S/mmcblk0.img" | tr -d ' ')" "A" "flushed unit after the cut"
    expect_eq "$(od -An -c -j8192 -N1 "$S/mmcblk0.img" | tr -d ' ')" '\0' "cached unit after the cut"
    expect_eq "$(od -An -c -j$((16 * 1048576 + 4096)) -N1 "$S/mmcblk0.img" | tr -d ' ')" '\0' \
        "page-cache unit after the cut"
    # B, and C too if the host's writeback (or a sync() of a test beside us)
    # moved it on before the cut: each lost either way.
    grep -Eq '^cut: ([12]) units in the cache, 0 kept, \1 lost$' "$S/emmccache.log" ||
        fail "cut log: $(cat "$S/emmccache.log")"
    # Without a cut the cache drains at the end of the run.
    board --state "$WORK/t" --emmc-cache 1MiB --no-peers -- sh -c '
        python3 -c "$1" /dev/mmcblk0 8192 "$2" &&
        printf C | dd of=/dev/mmcblk0p5 bs=4096 seek=1 conv=notrunc status=none' sh "$direct" "$WORK/b" \
        || fail "clean run"
    expect_eq "$(od -An -c -j8192 -N1 "$WORK/t/mmcblk0.img" | tr -d ' ')" "B" "cached unit without a cut"
    expect_eq "$(od -An -c -j$((16 * 1048576 + 4096)) -N1 "$WORK/t/mmcblk0.img" | tr -d ' ')" "C" \
        "page-cache unit without a cut"

    # A cut at byte 300000 of the writes, every cached unit kept: exactly the
    # first 300000 bytes of the data reach the partition.
    head -c 1048576 /dev/urandom > "$WORK/data"
    off=$((2616 * 1048576))
    for keep in 100 0; do
        U="$WORK/u$keep"
        board --state "$U" --emmc-cache 4MiB --cut-emmc-byte 300000 --cut-emmc-keep $keep --no-peers -- \
            sh -c 'python3 -c "$1" /dev/mmcblk0p9 0 "$2"; echo survived' sh "$direct" "$WORK/data" \
            > "$WORK/out" || fail "byte cut run, keep $keep"
        grep -q survived "$WORK/out" && fail "the program outlived the cut (keep $keep)"
        tail -c +$((off + 1)) "$U/mmcblk0.img" | head -c 1048576 > "$WORK/p9"
        if [ $keep = 100 ]; then
            expect_eq "$(head -c 300000 "$WORK/p9" | md5sum)" "$(head -c 300000 "$WORK/data" | md5sum)" \
                "data up to the cut"
            expect_eq "$(tail -c +300001 "$WORK/p9" | tr -d '\000' | wc -c)" "0" "nothing after the cut byte"
        else
            expect_eq "$(tr -d '\000' < "$WORK/p9" | wc -c)" "0" "a cut keeping nothing"
        fi
    done
}

"case_$CASE"
[ $FAILS -eq 0 ] && echo "PASS: $CASE"
exit $FAILS
