#!/bin/sh
# Installs the build into a temporary prefix P and checks the tree: programs,
# versioned libraries, public headers only, pkg-config files; then builds three
# outside programs with `pkg-config --cflags --libs` against P alone and runs
# the one that reads the upgrade flag and the C one that lists USB packages
# on a fresh board.
# Usage: install_test.sh BUILD_DIR BOARDSIM BIN_DIR CXX [CXXFLAGS...]
set -eu
build=$1 boardsim=$2 bin=$3 cxx=$4
shift 4
# Under the build tree: the board has a private /tmp.
work=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
P=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$P" >/dev/null

for f in bin/recovery_updater bin/upgflag_tool bin/module_flasher bin/taskwarden \
         lib/libupgrade.so.1 lib/liborb_halfw.so.1 \
         include/upgrade/RecoveryUpgrade.h include/upgrade/UpgradeFlag.h include/upgrade/UpgradeApi.h include/orb_halfw.h \
         lib/pkgconfig/upgrade.pc lib/pkgconfig/orb_halfw.pc; do
    [ -e "$P/$f" ] || fail "$f not installed"
done
[ "$(readlink "$P/lib/libupgrade.so")" = libupgrade.so.1 ] || fail "libupgrade.so is no link to libupgrade.so.1"
objdump -p "$P/lib/libupgrade.so.1" | grep -q 'SONAME *libupgrade\.so\.1$' || fail "libupgrade SONAME"
objdump -p "$P/lib/liborb_halfw.so.1" | grep -q 'SONAME *liborb_halfw\.so\.1$' || fail "liborb_halfw SONAME"
# Internal headers stay in the source tree.
for h in AlgSupport.h PeerXfer.h McuFrame.h DecoderFrame.h ModuleUpdate.h UpdateAlgorithms.h UpgLog.h ModuleWalk.h RemoteProc.h; do
    [ -z "$(find "$P" -name "$h")" ] || fail "internal header $h installed"
done

export PKG_CONFIG_PATH="$P/lib/pkgconfig"
cat >"$work/flagreader.cpp" <<'SRC'
#include <RecoveryUpgrade.h>
#include <cstdio>
int main() {
    UpgradeFlag f{};
    if (!RecoveryUpgrade::getInstance()->getUpgFlag(&f)) return 1;
    printf("magic=0x%x slot=%c\n", f.magic, f.slot);
}
SRC
cat >"$work/pkglister.c" <<'SRC'
#include <UpgradeApi.h>
#include <stdio.h>
int main(void) {
    char files[UPG_FILES_MAX * UPG_FILE_NAME_SIZE];
    unsigned int count = 77;
    int r = get_upgrade_files(files, &count);
    printf("files=%d count=%u\n", r, count);
    for (unsigned int i = 0; r && i < count && i < UPG_FILES_MAX; i++)
        printf("%s\n", files + i * UPG_FILE_NAME_SIZE);
    return 0;
}
SRC
cat >"$work/hwloader.c" <<'SRC'
#include <orb_halfw.h>
int orb_log(int level, const char* fmt, ...) { (void)level; (void)fmt; return 0; }
int main(void) { ORBHwModule* m = 0; return ORB_GetHwModule("none", &m) == -22 ? 0 : 1; }
SRC
cd "$work"
# shellcheck disable=SC2046 # pkg-config output is a list of flags
"$cxx" "$@" -std=c++17 flagreader.cpp $(pkg-config --cflags --libs upgrade) -o flagreader ||
    fail "flagreader does not build from the installed tree"
# shellcheck disable=SC2046
"$cxx" "$@" -x c pkglister.c -x none $(pkg-config --cflags --libs upgrade) -o pkglister ||
    fail "pkglister (C) does not build from the installed tree"
# shellcheck disable=SC2046
"$cxx" "$@" -x c hwloader.c -x none $(pkg-config --cflags --libs orb_halfw) -o hwloader ||
    fail "hwloader does not build from the installed tree"

out=$(LD_LIBRARY_PATH="$P/lib" "$boardsim" run --bin "$bin" --no-emmc --no-peers -- "$work/flagreader") ||
    fail "flagreader failed: $out"
[ "$out" = "magic=0x8148814 slot=a" ] || fail "flagreader printed: $out"
# No USB disk on the board: nothing listed, count untouched.
out=$(LD_LIBRARY_PATH="$P/lib" "$boardsim" run --bin "$bin" --no-emmc --no-peers -- "$work/pkglister") ||
    fail "pkglister failed: $out"
[ "$out" = "Not find upgrade package!
files=0 count=77" ] || fail "pkglister printed: $out"
# Two disks mounted as the automounter mounts them, ten packages between
# them (and files that are none): eight names, each a file name only.
cat >"$work/twodisks.sh" <<'SH'
set -e
n=1
for d in sda1 sdb1; do
    mknod /dev/$d b 8 $n 2>/dev/null || touch /dev/$d
    mkdir -p /media/$d
    mount -t tmpfs /dev/$d /media/$d
    for k in 1 2 3 4 5; do echo x > /media/$d/LumenoD3_${d}_$k.bin; done
    echo x > /media/$d/other.bin
    mkdir /media/$d/LumenoD3_dir
    n=$((n + 1))
done
exec "$1"
SH
out=$(LD_LIBRARY_PATH="$P/lib" "$boardsim" run --bin "$bin" --no-emmc --no-peers -- sh "$work/twodisks.sh" "$work/pkglister") ||
    fail "pkglister with two disks failed: $out"
out=$(echo "$out" | grep -v '^\[')   # the library's log lines
[ "$(echo "$out" | head -n 1)" = "files=1 count=8" ] || fail "pkglister with two disks printed: $out"
names=$(echo "$out" | tail -n +2)
[ "$(echo "$names" | grep -c -x -E 'LumenoD3_sd[ab]1_[1-5]\.bin')" = 8 ] || fail "pkglister listed: $names"
[ "$(echo "$names" | sort -u | wc -l)" = 8 ] || fail "pkglister listed a name twice: $names"
ORB_LIB_PATH="$work" LD_LIBRARY_PATH="$P/lib" ./hwloader || fail "hwloader failed"
echo "installed tree OK"
