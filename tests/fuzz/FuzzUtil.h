// Shared by the fuzz targets: the input as a file the library can open, and
// a shared context of the process's own instead of the server's segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "RecoveryUpgrade.h"

// A memory file holding data at offset at; rewound.  Aborts on failure: the
// harness, not the input, is broken then.
inline int fuzzFile(const uint8_t* data, size_t size, off_t at = 0)
{
    int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || (size > 0 && pwrite(fd, data, size, at) != static_cast<ssize_t>(size))) {
        perror("fuzz input file");
        abort();
    }
    return fd;
}

// The path another open() reaches fd by.
inline void fuzzFdPath(int fd, char* out, size_t outSize) { snprintf(out, outSize, "/proc/self/fd/%d", fd); }

// A context with a valid flag of the given running slot, as the server's.
inline ShmDataCtx* fuzzContext(char slot)
{
    static ShmDataCtx ctx;
    memset(&ctx, 0, sizeof(ctx));
    upgFlagClear(&ctx.upgFlag);
    ctx.upgFlag.slot = slot;
    RecoveryUpgrade::shm_data = &ctx;
    return &ctx;
}
