/* /sys/block/<dev>/force_ro of the board's eMMC boot areas: a write of "0"
 * or "1" to the attribute switches the read-only flag of the block device
 * behind /dev/<dev> at once (BLKROSET), so a shell's "echo 0 > .../force_ro"
 * takes effect before the next command.  The block device itself needs
 * nothing: like the unit's kernel, the host's opens a read-only one for
 * writing and fails the writes with EPERM. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define MAX_RO 8

struct force_ro_entry {
    char attr[256];   /* /sys/block/<dev>/force_ro */
    char dev[256];    /* /dev/<dev> */
    dev_t attr_dev;
    ino_t attr_ino;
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
        if (stat(e->dev, &st) == 0 && S_ISBLK(st.st_mode))
            n_ro++;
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
    if ((flags & (O_DIRECTORY | O_PATH)) || !strstr(path, "force_ro") ||
        fstatat(dirfd, path, &st, 0) != 0 || (i = attr_index(&st)) < 0)
        return 0;
    *data = (unsigned)i;
    return 1;
}

/* Read-only whatever was asked (no truncation either): writes go through
 * ro_write only. */
static int ro_open(int dirfd, const char *path, int flags, mode_t mode, unsigned data)
{
    (void)mode;
    (void)data;
    return real_openat(dirfd, path, O_RDONLY | (flags & (O_CLOEXEC | O_NONBLOCK)));
}

static int ro_adopt(const struct stat *st, unsigned *data)
{
    int i = attr_index(st);
    if (i < 0)
        return 0;
    *data = (unsigned)i;
    return 1;
}

static ssize_t ro_read(int fd, void *buf, size_t n, off64_t pos)
{
    if (shim_fd_mode(fd) == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    return pos < 0 ? real_read(fd, buf, n) : real_pread(fd, buf, n, pos);
}

/* Like a sysfs attribute, each write sets the whole value. */
static ssize_t ro_write(int fd, const void *buf, size_t n, off64_t pos)
{
    const struct force_ro_entry *e = &ro[shim_fd_data(fd) % MAX_RO];
    const char *s = buf;
    (void)pos;
    if (shim_fd_mode(fd) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    if (n == 0)
        return 0;
    int file = real_open(e->attr, O_WRONLY | O_TRUNC | O_CLOEXEC);
    ssize_t r = file < 0 ? -1 : real_write(file, buf, n);
    int err = errno;
    if (file >= 0)
        real_close(file);
    if (r <= 0) {
        errno = r < 0 ? err : EIO;
        return -1;
    }
    if (s[0] == '0' || s[0] == '1') {
        int rdonly = s[0] == '1';
        int dev = real_open(e->dev, O_RDONLY | O_CLOEXEC);
        if (dev >= 0) {
            real_ioctl(dev, BLKROSET, &rdonly);
            real_close(dev);
        }
    }
    return r;
}

static int ro_wants_cookie_stream(const char *mode)
{
    return mode[0] != 'r' || strchr(mode, '+') != NULL;
}

const struct shim_device shim_force_ro = {
    .name = "force_ro",
    .config = ro_config,
    .ready = ro_ready,
    .claims = ro_claims,
    .open = ro_open,
    .adopt = ro_adopt,
    .read = ro_read,
    .write = ro_write,
    .wants_cookie_stream = ro_wants_cookie_stream,
};
