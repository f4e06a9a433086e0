#!/bin/sh
# Installs the Debian packages the build, the virtual board and the tests need.
# Only what is missing is installed, so a prepared machine pays nothing.
set -eu

NATIVE="build-essential cmake pkg-config ninja-build git python3 python3-freetype libdrm-tests
  libmd-dev libdrm-dev libfuse3-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libfreetype-dev libssl-dev zlib1g-dev openssl ccache python3-pil python3-pytest fonts-liberation2 fonts-noto-core fonts-noto-cjk
  util-linux fdisk mount e2fsprogs qemu-system-arm device-tree-compiler cpio dosfstools mtools fusefat tar gzip time mtd-utils psmisc procps kmod imagemagick
  g++-arm-linux-gnueabihf qemu-user clang-14 libclang-rt-14-dev"
ARMHF="libmd-dev:armhf libssl-dev:armhf zlib1g-dev:armhf libdrm-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libc6:armhf libstdc++6:armhf"

missing=""
need_armhf=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    need_armhf=1
fi
for p in $NATIVE $ARMHF; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ] && [ $need_armhf -eq 0 ]; then
    exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ $need_armhf -eq 1 ]; then
    $SUDO dpkg --add-architecture armhf
fi
echo "setup: installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
