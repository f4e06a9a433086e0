/*
 * Board shim, preloaded into every program that runs on the virtual board.
 *
 * - /dev/mtd0 is a char node 90:0 without a driver behind it; opens of it are
 *   redirected to the flash image and the MTD char device semantics are
 *   emulated on that descriptor: MEMGETINFO/MEMERASE/MEMUNLOCK..., erase to
 *   0xFF on block boundaries, writes that can only clear bits, seeks bounded
 *   by the device size.  Every request is appended to a trace file, and
 *   faults (EIO on the Nth erase/write, a flipped bit) are injected from the
 *   board configuration with counters shared by all processes of the board.
 * - Writes to a /sys/block/<dev>/force_ro file of the board switch the read
 *   only flag of the block device behind /dev/<dev> at once (BLKROSET), so a
 *   shell's "echo 0 > .../force_ro" takes effect before the next command.
 *
 * The board configuration is read from BOARD_CONF; without it the shim does
 * nothing, so it is harmless in any program.
 */
/* The shim defines both the 32-bit and the 64-bit file offset entry points
 * itself, so it must see the plain declarations. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "shim_drm.h"

#define BOARD_CONF "/run/boardsim/board.conf"
#define MAX_FDS 4096
#define MAX_FAULTS 16
#define MAX_RO 8
#define MTD_MAJOR 90

enum fd_kind { FD_NONE = 0, FD_MTD = 1, FD_FORCE_RO = 2, FD_DRM = 3 };

/* Counters shared by every process of the board (mmap of a tmpfs file). */
struct shared_counters {
    uint32_t erases;
    uint32_t writes;
    uint32_t flip_hits;
    uint32_t frames;   /* pictures the display has put on screen */
    uint32_t reserved[12];
};

struct force_ro_entry {
    char attr[256];   /* /sys/block/<dev>/force_ro */
    char dev[256];    /* /dev/<dev> */
    dev_t attr_dev;
    ino_t attr_ino;
    dev_t rdev;       /* the block device it protects */
};

static struct {
    int loaded;
    int has_mtd;
    char image[512];
    char trace[512];
    char counters_path[512];
    uint64_t size;
    uint32_t erasesize;
    dev_t image_dev;
    ino_t image_ino;
    unsigned fail_erase[MAX_FAULTS];
    int n_fail_erase;
    unsigned fail_write[MAX_FAULTS];
    int n_fail_write;
    int flip_on;
    uint64_t flip_offset;
    unsigned flip_bit;
    unsigned flip_nth; /* 0: every write covering flip_offset */
    struct force_ro_entry ro[MAX_RO];
    int n_ro;
    struct shared_counters *ctr;
} cfg;

static unsigned char fd_kind[MAX_FDS];
static unsigned char fd_ro_index[MAX_FDS];
static pthread_once_t init_once = PTHREAD_ONCE_INIT;

/* The next definitions of what we wrap (libc, or a sanitizer runtime). */
static int (*real_open)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_close)(int);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off64_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off64_t);
static off64_t (*real_lseek)(int, off64_t, int);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static FILE *(*real_fopen)(const char *, const char *);
static int (*real_fstat)(int, struct stat *);

#define RESOLVE(var, name) \
    do { *(void **)(&var) = dlsym(RTLD_NEXT, name); } while (0)

/* Internally every offset is 64-bit, also on 32-bit hosts. */
static void resolve_all(void)
{
    RESOLVE(real_open, "open64");
    RESOLVE(real_openat, "openat64");
    RESOLVE(real_close, "close");
    RESOLVE(real_read, "read");
    RESOLVE(real_write, "write");
    RESOLVE(real_pread, "pread64");
    RESOLVE(real_pwrite, "pwrite64");
    RESOLVE(real_lseek, "lseek64");
    RESOLVE(real_ioctl, "ioctl");
    RESOLVE(real_dup, "dup");
    RESOLVE(real_dup2, "dup2");
    RESOLVE(real_dup3, "dup3");
    RESOLVE(real_fcntl, "fcntl64");
    if (!real_fcntl)
        RESOLVE(real_fcntl, "fcntl");
    RESOLVE(real_fopen, "fopen64");
    RESOLVE(real_fstat, "fstat");
}

static void parse_list(const char *s, unsigned *out, int *n)
{
    while (*s && *n < MAX_FAULTS) {
        char *end;
        unsigned long v = strtoul(s, &end, 0);
        if (end == s)
            break;
        out[(*n)++] = (unsigned)v;
        s = end;
        while (*s == ',' || *s == ' ')
            s++;
    }
}

static void copy_str(char *dst, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static void load_config(void)
{
    FILE *f;
    char line[1200];
    struct stat st;

    resolve_all();
    f = real_fopen ? real_fopen(BOARD_CONF, "re") : NULL;
    if (!f)
        return;
    while (fgets(line, sizeof line, f)) {
        char *key = line, *val = strchr(line, ' ');
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n')
            line[len - 1] = '\0';
        if (!val)
            continue;
        *val++ = '\0';
        if (!strcmp(key, "mtd0.image"))
            copy_str(cfg.image, sizeof cfg.image, val);
        else if (!strcmp(key, "mtd0.size"))
            cfg.size = strtoull(val, NULL, 0);
        else if (!strcmp(key, "mtd0.erasesize"))
            cfg.erasesize = (uint32_t)strtoul(val, NULL, 0);
        else if (!strcmp(key, "mtd0.trace"))
            copy_str(cfg.trace, sizeof cfg.trace, val);
        else if (!strcmp(key, "counters"))
            copy_str(cfg.counters_path, sizeof cfg.counters_path, val);
        else if (!strncmp(key, "display.", 8))
            drm_config(key + 8, val);
        else if (!strcmp(key, "fail_erase"))
            parse_list(val, cfg.fail_erase, &cfg.n_fail_erase);
        else if (!strcmp(key, "fail_write"))
            parse_list(val, cfg.fail_write, &cfg.n_fail_write);
        else if (!strcmp(key, "flip")) {
            unsigned long long off;
            unsigned bit, nth;
            if (sscanf(val, "%lli %u %u", &off, &bit, &nth) == 3 && bit < 8) {
                cfg.flip_on = 1;
                cfg.flip_offset = off;
                cfg.flip_bit = bit;
                cfg.flip_nth = nth;
            }
        } else if (!strcmp(key, "force_ro") && cfg.n_ro < MAX_RO) {
            char *dev = strchr(val, ' ');
            struct force_ro_entry *e = &cfg.ro[cfg.n_ro];
            if (!dev)
                continue;
            *dev++ = '\0';
            copy_str(e->attr, sizeof e->attr, val);
            copy_str(e->dev, sizeof e->dev, dev);
            if (stat(e->attr, &st) == 0) {
                e->attr_dev = st.st_dev;
                e->attr_ino = st.st_ino;
                if (stat(e->dev, &st) == 0 && S_ISBLK(st.st_mode)) {
                    e->rdev = st.st_rdev;
                    cfg.n_ro++;
                }
            }
        }
    }
    fclose(f);

    if (cfg.image[0] && cfg.size && cfg.erasesize && stat(cfg.image, &st) == 0) {
        cfg.image_dev = st.st_dev;
        cfg.image_ino = st.st_ino;
        cfg.has_mtd = 1;
    }
    if (cfg.counters_path[0]) {
        int fd = real_open(cfg.counters_path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void *p = mmap(NULL, sizeof(struct shared_counters), PROT_READ | PROT_WRITE,
                           MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                cfg.ctr = p;
            real_close(fd);
        }
    }
    cfg.loaded = 1;
}

/* Descriptors inherited across exec lose our bookkeeping: find them again
 * by the identity of the file they refer to. */
static void adopt_inherited_fds(void)
{
    DIR *d;
    struct dirent *de;
    if (!cfg.has_mtd && !cfg.n_ro)
        return;
    d = opendir("/proc/self/fd");
    if (!d)
        return;
    while ((de = readdir(d))) {
        struct stat st;
        int fd = atoi(de->d_name);
        if (de->d_name[0] == '.' || fd < 0 || fd >= MAX_FDS || fd == dirfd(d))
            continue;
        if (real_fstat(fd, &st) != 0)
            continue;
        if (cfg.has_mtd && st.st_dev == cfg.image_dev && st.st_ino == cfg.image_ino) {
            fd_kind[fd] = FD_MTD;
            continue;
        }
        for (int i = 0; i < cfg.n_ro; i++) {
            if (st.st_dev == cfg.ro[i].attr_dev && st.st_ino == cfg.ro[i].attr_ino) {
                fd_kind[fd] = FD_FORCE_RO;
                fd_ro_index[fd] = (unsigned char)i;
            }
        }
    }
    closedir(d);
}

static void shim_init(void)
{
    load_config();
    adopt_inherited_fds();
}

static inline void ensure_init(void)
{
    pthread_once(&init_once, shim_init);
}

__attribute__((constructor)) static void shim_ctor(void)
{
    ensure_init();
}

static inline int kind_of(int fd)
{
    return (fd >= 0 && fd < MAX_FDS) ? fd_kind[fd] : FD_NONE;
}

int shim_fd_is_drm(int fd)
{
    return kind_of(fd) == FD_DRM;
}

uint32_t shim_next_frame(void)
{
    static uint32_t local;
    return cfg.ctr ? __atomic_add_fetch(&cfg.ctr->frames, 1, __ATOMIC_SEQ_CST) : ++local;
}

static void forget_fd(int fd)
{
    if (fd >= 0 && fd < MAX_FDS)
        fd_kind[fd] = FD_NONE;
}

static void copy_fd_kind(int from, int to)
{
    if (to < 0 || to >= MAX_FDS)
        return;
    fd_kind[to] = (unsigned char)kind_of(from);
    if (from >= 0 && from < MAX_FDS)
        fd_ro_index[to] = fd_ro_index[from];
}

static const char *err_name(int err)
{
    switch (err) {
    case 0: return "ok";
    case EIO: return "EIO";
    case EINVAL: return "EINVAL";
    case EPERM: return "EPERM";
    case ENOSPC: return "ENOSPC";
    case EBADF: return "EBADF";
    case EFAULT: return "EFAULT";
    case ENOTTY: return "ENOTTY";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "ERR";
    }
}

/* One line per request; opened per record so that programs which close
 * every descriptor cannot leave us writing into a stranger's file. */
static void trace(const char *kind, uint64_t off, uint64_t len, int err)
{
    char buf[128];
    int n, fd;
    if (!cfg.trace[0])
        return;
    n = snprintf(buf, sizeof buf, "%s 0x%llx 0x%llx %s\n", kind, (unsigned long long)off,
                 (unsigned long long)len, err_name(err));
    fd = real_open(cfg.trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (real_write(fd, buf, (size_t)n) < 0) {
        /* nothing sensible to do: the trace is best effort */
    }
    real_close(fd);
}

static unsigned bump(uint32_t *counter)
{
    return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

static int in_list(const unsigned *list, int n, unsigned v)
{
    for (int i = 0; i < n; i++)
        if (list[i] == v)
            return 1;
    return 0;
}

/* ---- opening ---- */

static int is_mtd_node(int dirfd, const char *path)
{
    struct stat st;
    if (!cfg.has_mtd || !path || !strstr(path, "mtd"))
        return 0;
    if (fstatat(dirfd, path, &st, 0) != 0)
        return 0;
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == MTD_MAJOR && minor(st.st_rdev) == 0;
}

static int force_ro_index(int fd)
{
    struct stat st;
    if (!cfg.n_ro || real_fstat(fd, &st) != 0)
        return -1;
    for (int i = 0; i < cfg.n_ro; i++)
        if (st.st_dev == cfg.ro[i].attr_dev && st.st_ino == cfg.ro[i].attr_ino)
            return i;
    return -1;
}

/* This kernel lets a read-only block device be opened for writing and only
 * fails the writes; the unit's kernel refuses the open itself. */
static int is_protected_bdev(int dirfd, const char *path)
{
    struct stat st;
    int ro = 0;
    if (!path || fstatat(dirfd, path, &st, 0) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    for (int i = 0; i < cfg.n_ro; i++) {
        if (cfg.ro[i].rdev != st.st_rdev)
            continue;
        int fd = real_openat(dirfd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        if (real_ioctl(fd, BLKROGET, &ro) != 0)
            ro = 0;
        real_close(fd);
        return ro;
    }
    return 0;
}

static int open_common(int dirfd, const char *path, int flags, mode_t mode)
{
    int fd;
    ensure_init();
    if (drm_is_node(dirfd, path)) {
        fd = drm_open(flags);
        if (fd >= 0 && fd < MAX_FDS)
            fd_kind[fd] = FD_DRM;
        return fd;
    }
    if (is_mtd_node(dirfd, path)) {
        /* A char device ignores O_CREAT/O_TRUNC/O_APPEND; the image must too. */
        int keep = flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK | O_SYNC | O_DSYNC);
        fd = real_open(cfg.image, keep);
        if (fd >= 0 && fd < MAX_FDS)
            fd_kind[fd] = FD_MTD;
        trace("open", 0, 0, fd < 0 ? errno : 0);
        return fd;
    }
    if (cfg.n_ro && (flags & O_ACCMODE) != O_RDONLY && is_protected_bdev(dirfd, path)) {
        errno = EACCES;
        return -1;
    }
    fd = real_openat(dirfd, path, flags, mode);
    if (fd >= 0 && fd < MAX_FDS) {
        fd_kind[fd] = FD_NONE;
        if (cfg.n_ro && (flags & O_ACCMODE) != O_RDONLY && path && strstr(path, "force_ro")) {
            int i = force_ro_index(fd);
            if (i >= 0) {
                fd_kind[fd] = FD_FORCE_RO;
                fd_ro_index[fd] = (unsigned char)i;
            }
        }
    }
    return fd;
}

static mode_t mode_arg(int flags, va_list ap)
{
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return (mode_t)va_arg(ap, int);
    return 0;
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, m);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, m);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, m);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, m);
}

int __open_2(const char *path, int flags) { return open_common(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return open_common(AT_FDCWD, path, flags, 0); }
int __openat_2(int d, const char *path, int flags) { return open_common(d, path, flags, 0); }
int __openat64_2(int d, const char *path, int flags) { return open_common(d, path, flags, 0); }

int creat(const char *path, mode_t mode)
{
    return open_common(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode)
{
    return open_common(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* ---- descriptor bookkeeping ---- */

int close(int fd)
{
    ensure_init();
    if (kind_of(fd) == FD_DRM)
        drm_close(fd);
    forget_fd(fd);
    return real_close(fd);
}

int dup(int fd)
{
    ensure_init();
    int r = real_dup(fd);
    if (r >= 0)
        copy_fd_kind(fd, r);
    return r;
}

int dup2(int fd, int fd2)
{
    ensure_init();
    int r = real_dup2(fd, fd2);
    if (r >= 0 && fd != fd2)
        copy_fd_kind(fd, r);
    return r;
}

int dup3(int fd, int fd2, int flags)
{
    ensure_init();
    int r = real_dup3(fd, fd2, flags);
    if (r >= 0)
        copy_fd_kind(fd, r);
    return r;
}

static int fcntl_common(int fd, int cmd, va_list ap)
{
    void *arg = va_arg(ap, void *);
    ensure_init();
    int r = real_fcntl(fd, cmd, arg);
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
        copy_fd_kind(fd, r);
    return r;
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int r = fcntl_common(fd, cmd, ap);
    va_end(ap);
    return r;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int r = fcntl_common(fd, cmd, ap);
    va_end(ap);
    return r;
}

/* ---- MTD emulation ---- */

static off64_t mtd_lseek(int fd, off64_t off, int whence)
{
    off64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = real_lseek(fd, 0, SEEK_CUR); break;
    case SEEK_END: base = (off64_t)cfg.size; break;
    default: errno = EINVAL; return -1;
    }
    if (base < 0)
        return -1;
    off64_t pos = base + off;
    if (pos < 0 || (uint64_t)pos > cfg.size) {
        errno = EINVAL;
        return -1;
    }
    return real_lseek(fd, pos, SEEK_SET);
}

static ssize_t mtd_read_at(int fd, void *buf, size_t n, off64_t pos, int move)
{
    ssize_t r;
    int err = 0;
    if (pos < 0 || (uint64_t)pos >= cfg.size)
        n = 0;
    else if ((uint64_t)pos + n > cfg.size)
        n = (size_t)(cfg.size - (uint64_t)pos);
    r = n ? real_pread(fd, buf, n, pos) : 0;
    if (r < 0)
        err = errno;
    else if (move && r > 0)
        real_lseek(fd, pos + r, SEEK_SET);
    trace("read", (uint64_t)(pos < 0 ? 0 : pos), n, err);
    if (r < 0)
        errno = err;
    return r;
}

/* NOR programming can only clear bits: stored = old AND new. */
static ssize_t mtd_write_at(int fd, const void *buf, size_t n, off64_t pos, int move)
{
    unsigned char old[16384];
    const unsigned char *src = buf;
    size_t done = 0;
    int flip = 0, err = 0;

    int mode = real_fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    if (pos < 0 || (uint64_t)pos > cfg.size) {
        trace("write", (uint64_t)(pos < 0 ? 0 : pos), n, EINVAL);
        errno = EINVAL;
        return -1;
    }
    if (n == 0)
        return 0;
    if ((uint64_t)pos == cfg.size) {
        trace("write", (uint64_t)pos, n, ENOSPC);
        errno = ENOSPC;
        return -1;
    }
    if ((uint64_t)pos + n > cfg.size)
        n = (size_t)(cfg.size - (uint64_t)pos);

    if (cfg.ctr) {
        unsigned nth = bump(&cfg.ctr->writes);
        if (in_list(cfg.fail_write, cfg.n_fail_write, nth)) {
            trace("write", (uint64_t)pos, n, EIO);
            errno = EIO;
            return -1;
        }
        if (cfg.flip_on && cfg.flip_offset >= (uint64_t)pos &&
            cfg.flip_offset < (uint64_t)pos + n) {
            unsigned hit = bump(&cfg.ctr->flip_hits);
            flip = cfg.flip_nth == 0 || hit == cfg.flip_nth;
        }
    }

    /* A write-only descriptor, which the kernel accepts, cannot read the old
     * bytes back: use a descriptor of our own for this one call (one kept
     * open could be closed or reused behind our back by the program). */
    int rfd = fd;
    if (mode == O_WRONLY) {
        rfd = real_open(cfg.image, O_RDONLY | O_CLOEXEC);
        if (rfd < 0) {
            err = errno;
            n = 0;
        }
    }
    while (done < n) {
        size_t chunk = n - done < sizeof old ? n - done : sizeof old;
        off64_t at = pos + (off64_t)done;
        ssize_t r = real_pread(rfd, old, chunk, at);
        if (r != (ssize_t)chunk) {
            err = r < 0 ? errno : EIO;
            break;
        }
        for (size_t i = 0; i < chunk; i++)
            old[i] &= src[done + i];
        if (flip && cfg.flip_offset >= (uint64_t)at && cfg.flip_offset < (uint64_t)at + chunk)
            old[cfg.flip_offset - (uint64_t)at] ^= (unsigned char)(1u << cfg.flip_bit);
        r = real_pwrite(fd, old, chunk, at);
        if (r != (ssize_t)chunk) {
            err = r < 0 ? errno : EIO;
            break;
        }
        done += chunk;
    }
    if (rfd != fd && rfd >= 0)
        real_close(rfd);
    trace("write", (uint64_t)pos, n, done ? 0 : err);
    if (done == 0 && err) {
        errno = err;
        return -1;
    }
    if (move)
        real_lseek(fd, pos + (off64_t)done, SEEK_SET);
    return (ssize_t)done;
}

static int check_range(uint64_t start, uint64_t len)
{
    return start < cfg.size && len <= cfg.size - start;
}

static int mtd_erase(int fd, uint64_t start, uint64_t len)
{
    static const unsigned char ff[16384] = {[0 ... 16383] = 0xFF};
    int err = 0;

    if ((real_fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
        err = EPERM;
    else if (!check_range(start, len) || start % cfg.erasesize || len % cfg.erasesize)
        err = EINVAL;
    else if (cfg.ctr && in_list(cfg.fail_erase, cfg.n_fail_erase, bump(&cfg.ctr->erases)))
        err = EIO;
    for (uint64_t done = 0; !err && done < len;) {
        size_t chunk = len - done < sizeof ff ? (size_t)(len - done) : sizeof ff;
        if (real_pwrite(fd, ff, chunk, (off64_t)(start + done)) != (ssize_t)chunk)
            err = EIO;
        done += chunk;
    }
    trace("erase", start, len, err);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

static int mtd_lock_op(int fd, const char *kind, uint64_t start, uint64_t len)
{
    int err = 0;
    if ((real_fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
        err = EPERM;
    else if (!check_range(start, len))
        err = EINVAL;
    trace(kind, start, len, err);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

static int mtd_ioctl(int fd, unsigned long req, void *arg)
{
    switch (req) {
    case MEMGETINFO: {
        struct mtd_info_user info;
        memset(&info, 0, sizeof info);
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = (uint32_t)cfg.size;
        info.erasesize = cfg.erasesize;
        info.writesize = 1;
        info.oobsize = 0;
        memcpy(arg, &info, sizeof info);
        trace("getinfo", 0, cfg.size, 0);
        return 0;
    }
    case MEMERASE: {
        struct erase_info_user e;
        memcpy(&e, arg, sizeof e);
        return mtd_erase(fd, e.start, e.length);
    }
    case MEMERASE64: {
        struct erase_info_user64 e;
        memcpy(&e, arg, sizeof e);
        return mtd_erase(fd, e.start, e.length);
    }
    case MEMUNLOCK:
    case MEMLOCK: {
        struct erase_info_user e;
        memcpy(&e, arg, sizeof e);
        return mtd_lock_op(fd, req == MEMLOCK ? "lock" : "unlock", e.start, e.length);
    }
    case MEMISLOCKED: {
        struct erase_info_user e;
        memcpy(&e, arg, sizeof e);
        if (!check_range(e.start, e.length)) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    case MEMGETREGIONCOUNT: {
        int zero = 0;
        memcpy(arg, &zero, sizeof zero);
        return 0;
    }
    case MEMGETBADBLOCK: {
        loff_t ofs;
        memcpy(&ofs, arg, sizeof ofs);
        if (ofs < 0 || (uint64_t)ofs >= cfg.size) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    case MEMSETBADBLOCK:
    case OTPGETREGIONCOUNT:
    case OTPGETREGIONINFO:
    case OTPLOCK:
    case OTPSELECT:
        errno = EOPNOTSUPP;
        return -1;
    default:
        trace("ioctl", req, 0, ENOTTY);
        errno = ENOTTY;
        return -1;
    }
}

/* ---- force_ro ---- */

static void apply_force_ro(int fd, const void *buf, size_t n)
{
    const char *s = buf;
    int ro;
    if (n == 0 || (s[0] != '0' && s[0] != '1'))
        return;
    ro = s[0] == '1';
    int dev = real_open(cfg.ro[fd_ro_index[fd]].dev, O_RDONLY | O_CLOEXEC);
    if (dev < 0)
        return;
    real_ioctl(dev, BLKROSET, &ro);
    real_close(dev);
}

/* ---- wrapped I/O entry points ---- */

static ssize_t write_common(int fd, const void *buf, size_t n)
{
    ensure_init();
    int k = kind_of(fd);
    if (k == FD_MTD)
        return mtd_write_at(fd, buf, n, real_lseek(fd, 0, SEEK_CUR), 1);
    ssize_t r = real_write(fd, buf, n);
    if (k == FD_FORCE_RO && r > 0)
        apply_force_ro(fd, buf, (size_t)r);
    return r;
}

ssize_t write(int fd, const void *buf, size_t n)
{
    return write_common(fd, buf, n);
}

static ssize_t pwrite_common(int fd, const void *buf, size_t n, off64_t pos)
{
    ensure_init();
    if (kind_of(fd) == FD_MTD)
        return mtd_write_at(fd, buf, n, pos, 0);
    return real_pwrite(fd, buf, n, pos);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t pos)
{
    return pwrite_common(fd, buf, n, pos);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t pos)
{
    return pwrite_common(fd, buf, n, pos);
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    static ssize_t (*real_writev)(int, const struct iovec *, int);
    ensure_init();
    if (kind_of(fd) == FD_MTD) {
        ssize_t total = 0;
        for (int i = 0; i < cnt; i++) {
            ssize_t r = write_common(fd, iov[i].iov_base, iov[i].iov_len);
            if (r < 0)
                return total ? total : r;
            total += r;
            if ((size_t)r < iov[i].iov_len)
                break;
        }
        return total;
    }
    if (!real_writev)
        RESOLVE(real_writev, "writev");
    return real_writev(fd, iov, cnt);
}

static ssize_t read_common(int fd, void *buf, size_t n)
{
    ensure_init();
    if (kind_of(fd) == FD_MTD)
        return mtd_read_at(fd, buf, n, real_lseek(fd, 0, SEEK_CUR), 1);
    return real_read(fd, buf, n);
}

ssize_t read(int fd, void *buf, size_t n)
{
    return read_common(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    (void)buflen;
    return read_common(fd, buf, n);
}

static ssize_t pread_common(int fd, void *buf, size_t n, off64_t pos)
{
    ensure_init();
    if (kind_of(fd) == FD_MTD)
        return mtd_read_at(fd, buf, n, pos, 0);
    return real_pread(fd, buf, n, pos);
}

ssize_t pread(int fd, void *buf, size_t n, off_t pos)
{
    return pread_common(fd, buf, n, pos);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t pos)
{
    return pread_common(fd, buf, n, pos);
}

ssize_t __pread_chk(int fd, void *buf, size_t n, off_t pos, size_t buflen)
{
    (void)buflen;
    return pread_common(fd, buf, n, pos);
}

ssize_t __pread64_chk(int fd, void *buf, size_t n, off64_t pos, size_t buflen)
{
    (void)buflen;
    return pread_common(fd, buf, n, pos);
}

static off64_t lseek_common(int fd, off64_t off, int whence)
{
    ensure_init();
    if (kind_of(fd) == FD_MTD)
        return mtd_lseek(fd, off, whence);
    return real_lseek(fd, off, whence);
}

off_t lseek(int fd, off_t off, int whence)
{
    off64_t r = lseek_common(fd, off, whence);
    if (r != (off_t)r) {
        errno = EOVERFLOW;
        return -1;
    }
    return (off_t)r;
}

off64_t lseek64(int fd, off64_t off, int whence)
{
    return lseek_common(fd, off, whence);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    ensure_init();
    if (kind_of(fd) == FD_MTD)
        return mtd_ioctl(fd, req, arg);
    if (kind_of(fd) == FD_DRM)
        return drm_ioctl(fd, req, arg);
    return real_ioctl(fd, req, arg);
}

/* ---- stdio on our files: route FILE I/O through the wrappers above ---- */

static ssize_t cookie_read(void *c, char *buf, size_t n)
{
    return read_common((int)(intptr_t)c, buf, n);
}

static ssize_t cookie_write(void *c, const char *buf, size_t n)
{
    ssize_t r = write_common((int)(intptr_t)c, buf, n);
    return r < 0 ? 0 : r;
}

static int cookie_seek(void *c, off64_t *off, int whence)
{
    off64_t r = lseek_common((int)(intptr_t)c, *off, whence);
    if (r < 0)
        return -1;
    *off = r;
    return 0;
}

static int cookie_close(void *c)
{
    return close((int)(intptr_t)c);
}

static int mode_flags(const char *mode)
{
    int acc = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w')
        return acc | O_CREAT | O_TRUNC;
    if (mode[0] == 'a')
        return acc | O_CREAT | O_APPEND;
    return acc;
}

static FILE *fopen_common(const char *path, const char *mode)
{
    ensure_init();
    int ours = is_mtd_node(AT_FDCWD, path) ||
               (cfg.n_ro && path && strstr(path, "force_ro") && mode[0] != 'r');
    if (!ours)
        return real_fopen(path, mode);
    int fd = open_common(AT_FDCWD, path, mode_flags(mode), 0666);
    if (fd < 0)
        return NULL;
    /* Reading needs no emulation, and a plain stream keeps fileno() working
     * for tools; writing streams must go through the AND emulation. */
    if (kind_of(fd) == FD_NONE || (kind_of(fd) == FD_MTD && mode[0] == 'r' && !strchr(mode, '+'))) {
        FILE *f = fdopen(fd, mode);
        if (!f)
            close(fd);
        return f;
    }
    cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE *f = fopencookie((void *)(intptr_t)fd, mode, io);
    if (!f)
        close(fd);
    return f;
}

FILE *fopen(const char *path, const char *mode) { return fopen_common(path, mode); }
FILE *fopen64(const char *path, const char *mode) { return fopen_common(path, mode); }

/* ---- the flash descriptor looks like the kernel's char device ---- */

static void as_mtd_node(struct stat *st)
{
    st->st_mode = S_IFCHR | 0600;
    st->st_rdev = makedev(MTD_MAJOR, 0);
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_blksize = 4096;
}

static void as_mtd_node64(struct stat64 *st)
{
    st->st_mode = S_IFCHR | 0600;
    st->st_rdev = makedev(MTD_MAJOR, 0);
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_blksize = 4096;
}

int fstat(int fd, struct stat *st)
{
    ensure_init();
    int r = real_fstat(fd, st);
    if (r == 0 && kind_of(fd) == FD_MTD)
        as_mtd_node(st);
    if (r == 0 && kind_of(fd) == FD_DRM)
        drm_fake_stat(st);
    return r;
}

int fstat64(int fd, struct stat64 *st)
{
    static int (*real_fstat64)(int, struct stat64 *);
    ensure_init();
    if (!real_fstat64)
        RESOLVE(real_fstat64, "fstat64");
    int r = real_fstat64(fd, st);
    if (r == 0 && kind_of(fd) == FD_MTD)
        as_mtd_node64(st);
    if (r == 0 && kind_of(fd) == FD_DRM)
        drm_fake_stat64(st);
    return r;
}

/* A char device cannot be truncated; the image must not be either. */
static int ftruncate_common(int fd, off64_t len)
{
    static int (*real_ftruncate64)(int, off64_t);
    ensure_init();
    if (kind_of(fd) == FD_MTD) {
        errno = EINVAL;
        return -1;
    }
    if (!real_ftruncate64)
        RESOLVE(real_ftruncate64, "ftruncate64");
    return real_ftruncate64(fd, len);
}

int ftruncate(int fd, off_t len) { return ftruncate_common(fd, len); }
int ftruncate64(int fd, off64_t len) { return ftruncate_common(fd, len); }
