// Creates an ext4 filesystem on a module's target, or keeps one that mounts.
#include <cstring>

#include "AlgSupport.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

UPG_REGISTER_ALGORITHM(FsFmtUpgrade, ALG_USE_RECOVERY, FS_FORMAT);

bool FsFmtUpgrade::update()
{
    char mountDir[128];
    memset(mountDir, 0, sizeof(mountDir));

    ModuleInfo mod;
    AlgTarget to;
    if (!algStepModule(ALG_SITE, fd, step, &mod) || !algStepTarget(step, &to))
        return false;

    if ((mod.sr_flag & UPG_SR_KEEP_MOUNT) != 0) {
        int n = snprintf(mountDir, sizeof(mountDir), "/tmp/%s", to.toPath);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(mountDir)) {
            LOGE("mount point for %s does not fit in %zu characters\n", to.toPath, sizeof(mountDir) - 1);
            return false;
        }
        Mkdir(mountDir);
        if (MountPartition(to.toPath, mountDir)) {
            // Kept, but not left mounted behind a success.
            if (!UmountPartition(to.toPath)) {
                LOGE("%s is still mounted on %s\n", to.toPath, mountDir);
                return false;
            }
            return true;
        }
    }

    // A format that did not run must not pass for a fresh filesystem.
    if (!FmtToExt4(to.toPath)) {
        LOGE("format filesystem(%s) failed\n", to.toPath);
        return false;
    }
    LOGI(" #### format filesystem(%s) done!\n", to.toPath);
    return true;
}
