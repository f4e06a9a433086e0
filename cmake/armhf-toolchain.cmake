# Cross build for the head unit (32-bit ARM, hard float) with Debian's
# cross compilers and the :armhf -dev packages installed through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(UPG_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${UPG_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPG_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${UPG_TRIPLET} /usr/lib/${UPG_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${UPG_TRIPLET})

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPG_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Unit tests run under user-mode emulation.
# The multiarch :armhf libraries live under /, so the guest loader and libc
# come from the same package version.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
