/* The board's FUSE files (the eMMC cache, the lying disk): a one-threaded
 * file system on a mount point, with the fsname and options given. */
#pragma once

#include <fuse.h>
#include <stdio.h>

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
