/* The board's FUSE files (the eMMC cache, the lying disk): a one-threaded
 * file system on a mount point, with the fsname and options given. */
#pragma once

#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

/* NULL when it could not be made or mounted. */
static inline struct fuse *fusemount_start(char *argv0, const char *options, const struct fuse_operations *ops,
                                           const char *mountpoint)
{
    static char opt[] = "-o", names[256];
    snprintf(names, sizeof names, "%s", options);
    char *fargv[] = {argv0, opt, names, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
    struct fuse *f = fuse_new(&args, ops, sizeof *ops, NULL);
    if (!f)
        return NULL;
    if (fuse_mount(f, mountpoint) != 0) {
        fuse_destroy(f);
        return NULL;
    }
    return f;
}

/* The attributes of the root (a directory) or of one file of mode and size. */
static inline int fusemount_attr(struct stat *st, mode_t mode, off_t size)
{
    memset(st, 0, sizeof *st);
    st->st_mode = mode;
    st->st_nlink = S_ISDIR(mode) ? 2 : 1;
    st->st_size = size;
    return 0;
}
