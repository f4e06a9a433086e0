/* What the parts of the board shim share: the libc entry points it wraps,
 * the table of emulated devices and the descriptor bookkeeping.
 *
 * boardshim.c interposes libc and hands every call on a descriptor it has
 * marked to the device that owns it; each device (mtd.c, force_ro.c, ...) is
 * one `struct shim_device` with the operations it emulates.  Adding a device:
 * a new file with its table, one entry in `shim_devices` (boardshim.c). */
#pragma once

/* The shim defines both the 32-bit and the 64-bit file offset entry points
 * itself, so it must see the plain declarations. */
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Nothing of ours may interpose on a program's own symbols. */
#pragma GCC visibility push(hidden)

#define BOARD_CONF "/run/boardsim/board.conf"
#define SHIM_MAX_FDS 4096

/* The next definitions of what we wrap (libc, or a sanitizer runtime).
 * Internally every offset is 64-bit, also on 32-bit hosts. */
extern int (*real_open)(const char *, int, ...);
extern int (*real_openat)(int, const char *, int, ...);
extern int (*real_close)(int);
extern ssize_t (*real_read)(int, void *, size_t);
extern ssize_t (*real_write)(int, const void *, size_t);
extern ssize_t (*real_pread)(int, void *, size_t, off64_t);
extern ssize_t (*real_pwrite)(int, const void *, size_t, off64_t);
extern off64_t (*real_lseek)(int, off64_t, int);
extern int (*real_ioctl)(int, unsigned long, ...);
extern int (*real_fcntl)(int, int, ...);
extern int (*real_fstat)(int, struct stat *);

/* Counters shared by every process of the board (mmap of a tmpfs file made
 * by boardsim): fault injection counts requests board-wide. */
struct shared_counters {
    uint32_t erases;
    uint32_t writes;
    uint32_t flip_hits;
    uint32_t frames;   /* pictures the display has put on screen */
    uint32_t nor_bytes; /* NOR bytes erased or programmed (power-cut budget) */
    uint32_t reserved[11];
};
extern struct shared_counters *shim_counters;   /* null without a board */
unsigned shim_bump(uint32_t *counter);

/* One emulated device.  Every operation is optional; a descriptor the
 * device claimed goes to the real libc call where one is missing. */
struct shim_device {
    const char *name;
    /* A "key value" line of the board configuration; 1 when it is ours. */
    int (*config)(const char *key, char *val);
    /* After the whole configuration: 1 when the device is on this board. */
    int (*ready)(void);
    /* Is this open (path, flags) one of ours?  *data is kept with the
     * descriptor for the device's own use.  The access mode asked for is
     * kept too (shim_fd_mode) and shown by fcntl(F_GETFL), so a device may
     * open its file read-only and write through a descriptor of its own:
     * then whatever bypasses the shim (stdio's internal writes, sendfile,
     * raw system calls) fails with EBADF instead of skipping the emulation. */
    int (*claims)(int dirfd, const char *path, int flags, unsigned *data);
    /* How to open what `claims` accepted (default: the real open). */
    int (*open)(int dirfd, const char *path, int flags, mode_t mode, unsigned data);
    /* A descriptor inherited across exec: is it ours, by what it refers to?
     * (Its access mode is taken to be O_RDWR.) */
    int (*adopt)(const struct stat *st, unsigned *data);
    /* pos < 0: at the file position, which then moves. */
    ssize_t (*read)(int fd, void *buf, size_t n, off64_t pos);
    ssize_t (*write)(int fd, const void *buf, size_t n, off64_t pos);
    off64_t (*lseek)(int fd, off64_t off, int whence);
    int (*ioctl)(int fd, unsigned long req, void *arg);
    int (*ftruncate)(int fd, off64_t len);
    int (*fsync)(int fd);
    /* What fstat shows for the descriptor: the device node. */
    void (*node)(mode_t *mode, dev_t *rdev);
    /* A stdio stream of this mode must come through our read/write (else a
     * plain stream, whose fileno() tools may use). */
    int (*wants_cookie_stream)(const char *mode);
    void (*closed)(int fd);
};

/* The descriptor's data as `claims`/`adopt` set it, and its access mode
 * (O_RDONLY, O_WRONLY or O_RDWR) as the program asked for it. */
unsigned shim_fd_data(int fd);
/* The device that owns the descriptor (null: none). */
const struct shim_device *shim_fd_device(int fd);
int shim_fd_mode(int fd);

/* The power goes: asks the board's init to cut it (every process killed at
 * once) and never returns. */
void shim_power_cut(void) __attribute__((noreturn));

/* Appends "KIND 0xOFF 0xLEN RESULT" to a trace file (best effort). */
void shim_trace(const char *path, const char *kind, uint64_t off, uint64_t len, int err);
void shim_copy_str(char *dst, size_t cap, const char *src);

extern const struct shim_device shim_mtd;
extern const struct shim_device shim_force_ro;
extern const struct shim_device shim_drm;

#pragma GCC visibility pop
