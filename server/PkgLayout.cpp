/*
 * Rejects a package with more modules than the flag tracks, then returns the library's layout
 * check on the file.
 */
#include "PkgLayout.h"

#include "UpgLog.h"

bool pkgLayoutIsSound(RecoveryUpgrade* upg, int fd, const PkgHeader& header)
{
    if (header.pkgNum > UPG_PKG_MAX_MODULES) {
        LOGE("package has %u modules, the flag tracks at most %u: refused\n", static_cast<unsigned>(header.pkgNum),
             UPG_PKG_MAX_MODULES);
        return false;
    }
    return upg->pkgLayoutIsValid(fd);
}
