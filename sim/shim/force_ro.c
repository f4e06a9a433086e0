/* /sys/block/<dev>/force_ro of the board's eMMC boot areas: a write of "0"
 * or "1" to the attribute switches the read-only flag of the block device
 * behind /dev/<dev> at once (BLKROSET), so a shell's "echo 0 > .../force_ro"
 * takes effect before the next command. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define MAX_RO 8
#define BDEV 0x100   /* descriptor data: a protected block device, not an attribute */

struct force_ro_entry {
    char attr[256];   /* /sys/block/<dev>/force_ro */
    char dev[256];    /* /dev/<dev> */
    dev_t attr_dev;
    ino_t attr_ino;
    dev_t rdev;       /* the block device it protects */
};

static struct force_ro_entry ro[MAX_RO];
static int n_ro;

/* "force_ro <attribute> <device node>" */
static int ro_config(const char *key, char *val)
{
    struct stat st;
    struct force_ro_entry *e = &ro[n_ro];
    char *dev;
    if (strcmp(key, "force_ro"))
        return 0;
    dev = strchr(val, ' ');
    if (n_ro >= MAX_RO || !dev)
        return 1;
    *dev++ = '\0';
    shim_copy_str(e->attr, sizeof e->attr, val);
    shim_copy_str(e->dev, sizeof e->dev, dev);
    if (stat(e->attr, &st) == 0) {
        e->attr_dev = st.st_dev;
        e->attr_ino = st.st_ino;
        if (stat(e->dev, &st) == 0 && S_ISBLK(st.st_mode)) {
            e->rdev = st.st_rdev;
            n_ro++;
        }
    }
    return 1;
}

static int ro_ready(void)
{
    return n_ro > 0;
}

static int attr_index(const struct stat *st)
{
    for (int i = 0; i < n_ro; i++)
        if (st->st_dev == ro[i].attr_dev && st->st_ino == ro[i].attr_ino)
            return i;
    return -1;
}

static int ro_claims(int dirfd, const char *path, int flags, unsigned *data)
{
    struct stat st;
    int i;
    if ((flags & O_ACCMODE) == O_RDONLY || !path || fstatat(dirfd, path, &st, 0) != 0)
        return 0;
    if (S_ISBLK(st.st_mode)) {
        for (i = 0; i < n_ro; i++) {
            if (ro[i].rdev == st.st_rdev) {
                *data = BDEV | (unsigned)i;
                return 1;
            }
        }
        return 0;
    }
    if (!strstr(path, "force_ro") || (i = attr_index(&st)) < 0)
        return 0;
    *data = (unsigned)i;
    return 1;
}

/* This kernel lets a read-only block device be opened for writing and only
 * fails the writes; the unit's kernel refuses the open itself. */
static int ro_open(int dirfd, const char *path, int flags, mode_t mode, unsigned data)
{
    if (data & BDEV) {
        int rdonly = 0;
        int fd = real_openat(dirfd, path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (real_ioctl(fd, BLKROGET, &rdonly) != 0)
                rdonly = 0;
            real_close(fd);
        }
        if (rdonly) {
            errno = EACCES;
            return -1;
        }
    }
    return real_openat(dirfd, path, flags, mode);
}

static int ro_adopt(const struct stat *st, unsigned *data)
{
    int i = attr_index(st);
    if (i < 0)
        return 0;
    *data = (unsigned)i;
    return 1;
}

static ssize_t ro_write(int fd, const void *buf, size_t n, off64_t pos)
{
    const char *s = buf;
    unsigned data = shim_fd_data(fd);
    ssize_t r = pos < 0 ? real_write(fd, buf, n) : real_pwrite(fd, buf, n, pos);
    if (r <= 0 || (data & BDEV) || (s[0] != '0' && s[0] != '1'))
        return r;
    int rdonly = s[0] == '1';
    int dev = real_open(ro[data].dev, O_RDONLY | O_CLOEXEC);
    if (dev >= 0) {
        real_ioctl(dev, BLKROSET, &rdonly);
        real_close(dev);
    }
    return r;
}

static int ro_wants_cookie_stream(const char *mode)
{
    (void)mode;
    return 1;
}

const struct shim_device shim_force_ro = {
    .name = "force_ro",
    .config = ro_config,
    .ready = ro_ready,
    .claims = ro_claims,
    .open = ro_open,
    .adopt = ro_adopt,
    .write = ro_write,
    .wants_cookie_stream = ro_wants_cookie_stream,
};
