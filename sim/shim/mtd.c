/* /dev/mtd0: a char node 90:0 without a driver behind it.  Opens of it go to
 * the flash image, and the descriptor behaves like the kernel's MTD char
 * device over NOR flash: MEMGETINFO/MEMERASE/MEMUNLOCK..., erase to 0xFF on
 * block boundaries, writes that can only clear bits, seeks bounded by the
 * device size.  Every request is appended to a trace file, and faults (EIO
 * on the Nth erase/write, a flipped bit) are injected from the board
 * configuration with the board-wide counters.  A power cut may fall inside
 * an erase or a program: after a budget of bytes (board-wide) the operation
 * stops where it is, as real NOR would be left, and the power goes. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MAX_FAULTS 16
#define MTD_MAJOR 90

static struct {
    char image[512];
    char trace[512];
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
    int cut_on;
    uint32_t cut_budget; /* bytes erased or programmed before the power goes */
} mtd;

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

static int in_list(const unsigned *list, int n, unsigned v)
{
    for (int i = 0; i < n; i++)
        if (list[i] == v)
            return 1;
    return 0;
}

static void trace(const char *kind, uint64_t off, uint64_t len, int err)
{
    shim_trace(mtd.trace, kind, off, len, err);
}

static int mtd_config(const char *key, char *val)
{
    if (!strcmp(key, "mtd0.image"))
        shim_copy_str(mtd.image, sizeof mtd.image, val);
    else if (!strcmp(key, "mtd0.size"))
        mtd.size = strtoull(val, NULL, 0);
    else if (!strcmp(key, "mtd0.erasesize"))
        mtd.erasesize = (uint32_t)strtoul(val, NULL, 0);
    else if (!strcmp(key, "mtd0.trace"))
        shim_copy_str(mtd.trace, sizeof mtd.trace, val);
    else if (!strcmp(key, "fail_erase"))
        parse_list(val, mtd.fail_erase, &mtd.n_fail_erase);
    else if (!strcmp(key, "fail_write"))
        parse_list(val, mtd.fail_write, &mtd.n_fail_write);
    else if (!strcmp(key, "flip")) {
        unsigned long long off;
        unsigned bit, nth;
        if (sscanf(val, "%lli %u %u", &off, &bit, &nth) == 3 && bit < 8) {
            mtd.flip_on = 1;
            mtd.flip_offset = off;
            mtd.flip_bit = bit;
            mtd.flip_nth = nth;
        }
    } else if (!strcmp(key, "cut_nor_bytes")) {
        mtd.cut_on = 1;
        mtd.cut_budget = (uint32_t)strtoul(val, NULL, 0);
    } else
        return 0;
    return 1;
}

/* How many of the n bytes of an erase or program may still be done before
 * the power goes (n: all of them, no cut). */
static size_t cut_allows(uint64_t n)
{
    if (!mtd.cut_on || !shim_counters || n == 0)
        return (size_t)n;
    uint32_t clip = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
    uint32_t before = __atomic_fetch_add(&shim_counters->nor_bytes, clip, __ATOMIC_SEQ_CST);
    if (before >= mtd.cut_budget)
        return 0;
    if ((uint64_t)before + clip <= mtd.cut_budget)
        return (size_t)n;
    return (size_t)(mtd.cut_budget - before);
}

static int mtd_ready(void)
{
    struct stat st;
    if (!mtd.image[0] || !mtd.size || !mtd.erasesize || stat(mtd.image, &st) != 0)
        return 0;
    mtd.image_dev = st.st_dev;
    mtd.image_ino = st.st_ino;
    return 1;
}

static int mtd_claims(int dirfd, const char *path, int flags, unsigned *data)
{
    struct stat st;
    (void)data;
    /* Neither opens the device: the kernel's own answer for the node is
     * the right one (ENOTDIR, or a path descriptor). */
    if (flags & (O_DIRECTORY | O_PATH))
        return 0;
    if (!path || !strstr(path, "mtd") || fstatat(dirfd, path, &st, 0) != 0)
        return 0;
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == MTD_MAJOR && minor(st.st_rdev) == 0;
}

static int mtd_open(int dirfd, const char *path, int flags, mode_t mode, unsigned data)
{
    (void)dirfd;
    (void)path;
    (void)mode;
    (void)data;
    /* A char device ignores O_CREAT/O_TRUNC/O_APPEND; the image must too.
     * Read-only whatever was asked: writes go through mtd_write only. */
    int keep = flags & (O_CLOEXEC | O_NONBLOCK | O_SYNC | O_DSYNC);
    int fd = real_open(mtd.image, O_RDONLY | keep);
    trace("open", 0, 0, fd < 0 ? errno : 0);
    return fd;
}

static int mtd_adopt(const struct stat *st, unsigned *data)
{
    (void)data;
    return st->st_dev == mtd.image_dev && st->st_ino == mtd.image_ino;
}

static off64_t mtd_lseek(int fd, off64_t off, int whence)
{
    off64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = real_lseek(fd, 0, SEEK_CUR); break;
    case SEEK_END: base = (off64_t)mtd.size; break;
    default: errno = EINVAL; return -1;
    }
    if (base < 0)
        return -1;
    off64_t pos = base + off;
    if (pos < 0 || (uint64_t)pos > mtd.size) {
        errno = EINVAL;
        return -1;
    }
    return real_lseek(fd, pos, SEEK_SET);
}

static ssize_t mtd_read(int fd, void *buf, size_t n, off64_t at)
{
    int move = at < 0;
    off64_t pos = move ? real_lseek(fd, 0, SEEK_CUR) : at;
    ssize_t r;
    int err = 0;
    if (shim_fd_mode(fd) == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    if (pos < 0 || (uint64_t)pos >= mtd.size)
        n = 0;
    else if ((uint64_t)pos + n > mtd.size)
        n = (size_t)(mtd.size - (uint64_t)pos);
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
static ssize_t mtd_write(int fd, const void *buf, size_t n, off64_t at)
{
    unsigned char old[16384];
    const unsigned char *src = buf;
    size_t done = 0;
    int flip = 0, err = 0;
    int move = at < 0;
    off64_t pos = move ? real_lseek(fd, 0, SEEK_CUR) : at;

    if (shim_fd_mode(fd) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    if (pos < 0 || (uint64_t)pos > mtd.size) {
        trace("write", (uint64_t)(pos < 0 ? 0 : pos), n, EINVAL);
        errno = EINVAL;
        return -1;
    }
    if (n == 0)
        return 0;
    if ((uint64_t)pos == mtd.size) {
        trace("write", (uint64_t)pos, n, ENOSPC);
        errno = ENOSPC;
        return -1;
    }
    if ((uint64_t)pos + n > mtd.size)
        n = (size_t)(mtd.size - (uint64_t)pos);

    if (shim_counters) {
        unsigned nth = shim_bump(&shim_counters->writes);
        if (in_list(mtd.fail_write, mtd.n_fail_write, nth)) {
            trace("write", (uint64_t)pos, n, EIO);
            errno = EIO;
            return -1;
        }
        if (mtd.flip_on && mtd.flip_offset >= (uint64_t)pos &&
            mtd.flip_offset < (uint64_t)pos + n) {
            unsigned hit = shim_bump(&shim_counters->flip_hits);
            flip = mtd.flip_nth == 0 || hit == mtd.flip_nth;
        }
    }

    size_t upto = cut_allows(n);

    /* The program's descriptor is read-only: write through one of our own,
     * for this one call (one kept open could be closed or reused behind our
     * back by the program). */
    int wfd = real_open(mtd.image, O_RDWR | O_CLOEXEC);
    if (wfd < 0) {
        err = errno;
        n = 0;
    }
    while (done < upto && done < n) {
        size_t chunk = upto - done < sizeof old ? upto - done : sizeof old;
        off64_t where = pos + (off64_t)done;
        ssize_t r = real_pread(wfd, old, chunk, where);
        if (r != (ssize_t)chunk) {
            err = r < 0 ? errno : EIO;
            break;
        }
        for (size_t i = 0; i < chunk; i++)
            old[i] &= src[done + i];
        if (flip && mtd.flip_offset >= (uint64_t)where && mtd.flip_offset < (uint64_t)where + chunk)
            old[mtd.flip_offset - (uint64_t)where] ^= (unsigned char)(1u << mtd.flip_bit);
        r = real_pwrite(wfd, old, chunk, where);
        if (r != (ssize_t)chunk) {
            err = r < 0 ? errno : EIO;
            break;
        }
        done += chunk;
    }
    if (wfd >= 0)
        real_close(wfd);
    if (upto < n && wfd >= 0) {
        trace("cut-write", (uint64_t)pos + done, n - done, 0);
        shim_power_cut();
    }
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
    return start < mtd.size && len <= mtd.size - start;
}

static int mtd_erase(int fd, uint64_t start, uint64_t len)
{
    static const unsigned char ff[16384] = {[0 ... 16383] = 0xFF};
    int err = 0;

    int wfd = -1;

    if (shim_fd_mode(fd) == O_RDONLY)
        err = EPERM;
    else if (!check_range(start, len) || start % mtd.erasesize || len % mtd.erasesize)
        err = EINVAL;
    else if (shim_counters &&
             in_list(mtd.fail_erase, mtd.n_fail_erase, shim_bump(&shim_counters->erases)))
        err = EIO;
    else if ((wfd = real_open(mtd.image, O_RDWR | O_CLOEXEC)) < 0)
        err = EIO;
    /* A cut erase: the bytes before the cut are erased, the rest keep
     * what they held (a real chip leaves the block undefined). */
    uint64_t upto = err ? 0 : cut_allows(len);
    uint64_t done = 0;
    while (!err && done < upto) {
        size_t chunk = upto - done < sizeof ff ? (size_t)(upto - done) : sizeof ff;
        if (real_pwrite(wfd, ff, chunk, (off64_t)(start + done)) != (ssize_t)chunk)
            err = EIO;
        done += chunk;
    }
    if (wfd >= 0)
        real_close(wfd);
    if (!err && upto < len) {
        trace("cut-erase", start + done, len - done, 0);
        shim_power_cut();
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
    if (shim_fd_mode(fd) == O_RDONLY)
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
        info.size = (uint32_t)mtd.size;
        info.erasesize = mtd.erasesize;
        info.writesize = 1;
        info.oobsize = 0;
        memcpy(arg, &info, sizeof info);
        trace("getinfo", 0, mtd.size, 0);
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
        if (ofs < 0 || (uint64_t)ofs >= mtd.size) {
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

/* The MTD char device has no fsync: the kernel answers EINVAL. */
static int mtd_fsync(int fd)
{
    (void)fd;
    errno = EINVAL;
    return -1;
}

/* A char device cannot be truncated; the image must not be either. */
static int mtd_ftruncate(int fd, off64_t len)
{
    (void)fd;
    (void)len;
    errno = EINVAL;
    return -1;
}

static void mtd_node(mode_t *mode, dev_t *rdev)
{
    *mode = S_IFCHR | 0600;
    *rdev = makedev(MTD_MAJOR, 0);
}

/* Reading needs no emulation, and a plain stream keeps fileno() working
 * for tools; writing streams must go through the AND emulation. */
static int mtd_wants_cookie_stream(const char *mode)
{
    return !(mode[0] == 'r' && !strchr(mode, '+'));
}

const struct shim_device shim_mtd = {
    .name = "mtd",
    .config = mtd_config,
    .ready = mtd_ready,
    .claims = mtd_claims,
    .open = mtd_open,
    .adopt = mtd_adopt,
    .read = mtd_read,
    .write = mtd_write,
    .lseek = mtd_lseek,
    .ioctl = mtd_ioctl,
    .ftruncate = mtd_ftruncate,
    .fsync = mtd_fsync,
    .node = mtd_node,
    .wants_cookie_stream = mtd_wants_cookie_stream,
};
