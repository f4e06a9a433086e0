#include "PkgLayout.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "AlgSupport.h"
#include "ModuleWalk.h"
#include "UpgLog.h"

bool pkgLayoutIsSound(RecoveryUpgrade* upg, int fd, const PkgHeader& header)
{
    if (header.pkgNum > UPG_PKG_MAX_MODULES) {
        LOGE("package has %u modules, the flag tracks at most %u: refused\n", static_cast<unsigned>(header.pkgNum),
             UPG_PKG_MAX_MODULES);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOGE("fstat of the package failed (%s)\n", strerror(errno));
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

    ModuleInfo scratch;
    ModuleInfo mod;
    ModuleWalk walk(upg, fd, header.pkgNum, &scratch);
    uint32_t seen = 0;
    while (walk.next(&mod)) {
        const uint64_t recordEnd = walk.recordOffset() + UPG_MODULE_INFO_SIZE;
        if (mod.offset < recordEnd || mod.offset > fileSize || mod.size > fileSize - mod.offset) {
            LOGE("module %u (%.*s): data 0x%llx+0x%llx outside the package (record at 0x%llx, file 0x%llx)\n", seen,
                 UPG_MODNAME(mod), static_cast<unsigned long long>(mod.offset),
                 static_cast<unsigned long long>(mod.size), static_cast<unsigned long long>(walk.recordOffset()),
                 static_cast<unsigned long long>(fileSize));
            return false;
        }
        seen++;
    }
    // The walk has logged why it stopped early.
    return !walk.broken() && seen == header.pkgNum;
}
