/* A disk that lies: a read-only FUSE filesystem whose files answer a range
 * with other bytes the second time it is read.
 *
 *   lyingdisk [--ready PATH] DIR MOUNTPOINT NAME
 *
 * Serves DIR/NAME and DIR/NAME.sig (if there) at MOUNTPOINT.  NAME gives
 * the bytes of DIR/NAME until one read has reached its end (a whole pass,
 * as a package check makes); from then on every read gives the bytes of
 * DIR/NAME.lie (the same length) instead.  Deterministic: no timing, only
 * the order of reads.  Files are opened with direct_io, so the kernel's
 * page cache never answers for us and every read is seen here.  PATH is
 * written ("mounted") once the mount is in place.
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../fusemount.h"

enum { PKG, SIG, NFILES };

static struct {
    char name[NFILES][256];
    int fd[NFILES];
    int lie_fd;
    uint64_t size[NFILES];
    int passed; /* a read reached the end of NAME: lie from now on */
    unsigned long lies;
} d;

static int which(const char* path)
{
    for (int i = 0; i < NFILES; i++)
        if (d.fd[i] >= 0 && path[0] == '/' && strcmp(path + 1, d.name[i]) == 0)
            return i;
    return -1;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    (void)fi;
    if (strcmp(path, "/") == 0)
        return fusemount_attr(st, S_IFDIR | 0555, 0);
    int i = which(path);
    if (i < 0)
        return -ENOENT;
    return fusemount_attr(st, S_IFREG | 0444, (off_t)d.size[i]);
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags)
{
    (void)off;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    for (int i = 0; i < NFILES; i++)
        if (d.fd[i] >= 0)
            fill(buf, d.name[i], NULL, 0, 0);
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi)
{
    int i = which(path);
    if (i < 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    fi->fh = (uint64_t)i;
    return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)path;
    int i = (int)fi->fh;
    if (off < 0 || (uint64_t)off >= d.size[i])
        return 0;
    if (size > d.size[i] - (uint64_t)off)
        size = (size_t)(d.size[i] - (uint64_t)off);
    const int lie = i == PKG && d.passed;
    ssize_t n = pread(lie ? d.lie_fd : d.fd[i], buf, size, off);
    if (n < 0)
        return -errno;
    if (lie)
        d.lies++;
    if (i == PKG && (uint64_t)off + (uint64_t)n >= d.size[i])
        d.passed = 1;
    return (int)n;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .readdir = fs_readdir,
};

static int open_in(const char* dir, const char* name, uint64_t* size)
{
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        *size = (uint64_t)st.st_size;
        return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

int main(int argc, char** argv)
{
    const char* ready = NULL;
    int a = 1;
    if (argc > 2 && strcmp(argv[1], "--ready") == 0) {
        ready = argv[2];
        a = 3;
    }
    if (argc - a != 3 || strchr(argv[a + 2], '/') || strlen(argv[a + 2]) + 5 > sizeof d.name[0]) {
        fprintf(stderr, "usage: lyingdisk [--ready PATH] DIR MOUNTPOINT NAME\n");
        return 2;
    }
    const char* dir = argv[a];
    const char* mountpoint = argv[a + 1];
    snprintf(d.name[PKG], sizeof d.name[PKG], "%s", argv[a + 2]);
    snprintf(d.name[SIG], sizeof d.name[SIG], "%s.sig", argv[a + 2]);
    char lie[300];
    snprintf(lie, sizeof lie, "%s.lie", argv[a + 2]);
    uint64_t lieSize = 0;
    d.fd[PKG] = open_in(dir, d.name[PKG], &d.size[PKG]);
    d.fd[SIG] = open_in(dir, d.name[SIG], &d.size[SIG]);
    d.lie_fd = open_in(dir, lie, &lieSize);
    if (d.fd[PKG] < 0 || d.lie_fd < 0 || lieSize != d.size[PKG]) {
        fprintf(stderr, "lyingdisk: %s/%s and %s/%s of the same length are needed\n", dir, d.name[PKG], dir, lie);
        return 1;
    }

    struct fuse* f = fusemount_start(argv[0], "fsname=lyingdisk,subtype=lyingdisk,ro", &ops, mountpoint);
    if (!f)
        return 1;
    if (ready) {
        FILE* r = fopen(ready, "we");
        if (r) {
            fputs("mounted\n", r);
            fclose(r);
        }
    }
    /* One thread: the pass flag needs no lock. */
    int rc = fuse_loop(f);
    fprintf(stderr, "lyingdisk: %lu lying reads\n", d.lies);
    fuse_unmount(f);
    fuse_destroy(f);
    return rc ? 1 : 0;
}
