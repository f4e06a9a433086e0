// Raw copy of a module onto an eMMC block device or boot area.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

namespace {

// Clears the kernel's write protection of a boot area.  The sysfs attribute
// is written directly rather than through a shell, so a name taken from a
// package can never become a command; the line shows what is done.
void clearForceRo(const char* devName)
{
    char cmd[128];
    char attr[96];
    memset(cmd, 0, sizeof(cmd));
    snprintf(cmd, sizeof(cmd), "echo 0 > /sys/block/%s/force_ro", devName);
    snprintf(attr, sizeof(attr), "/sys/block/%s/force_ro", devName);
    UPG_LOG_TEXT(UPG_LOG_INFO, "%s\n", cmd);
    int fd = open(attr, O_WRONLY);
    if (fd < 0 || write(fd, "0\n", 2) != 2)
        LOGW("clearing %s failed (%s)\n", attr, strerror(errno));
    if (fd >= 0)
        close(fd);
}

} // namespace

UPG_REGISTER_ALGORITHM(MmcblkUpgrade, ALG_USE_RECOVERY | ALG_USE_RECOVERY_SYSTEM, MMCBLK, MMCBLKBOOT0, MMCBLKBOOT1);

bool MmcblkUpgrade::update()
{
    bool result = false;
    int target = -1;
    char devName[64];
    memset(devName, 0, sizeof(devName));

    ModuleInfo mod;
    AlgTarget to;
    if (!algStepModule(ALG_SITE, fd, step, &mod) || !algStepTarget(step, &to))
        return false;

    if (to.part.alg == MMCBLKBOOT0 || to.part.alg == MMCBLKBOOT1) {
        // A name such as ".." would leave /sys/block; a boot area has a
        // plain device name.
        if (!getFilename(to.toPath, devName, sizeof(devName)) || strcmp(devName, ".") == 0 ||
            strcmp(devName, "..") == 0) {
            LOGE("module(%.*s): no boot-area name in %s\n", UPG_MODNAME(mod), to.toPath);
            return false;
        }
        clearForceRo(devName);
    }

    LOGI(" #### Verify module - %.*s ...\n", UPG_MODNAME(mod));
    if (!moduleIsValid(fd, &mod)) {
        LOGE("module:%.*s is not valid\n", UPG_MODNAME(mod));
        return false;
    }
    LOGI(" #### module:%.*s verify done.\n", UPG_MODNAME(mod));

    target = open(to.toPath, O_RDWR);
    if (target < 0) {
        LOGE("module(%.*s):open %s fail!\n", UPG_MODNAME(mod), to.toPath);
        return false;
    }

    if (!algSeek(target, to.part.toOffset)) {
        LOGE("lseek64 error(%s)!\n", strerror(errno));
    } else if (!algSeek(fd, mod.offset)) {
        LOGE("lseek64 error(%s)!\n", strerror(errno));
    } else {
        LOGI("module:%.*s copy ...\n", UPG_MODNAME(mod));
        if (!copyFile(target, fd, mod.size)) {
            LOGE("module:%.*s copyFile fail!\n\n", UPG_MODNAME(mod));
        } else {
            LOGI("module:%.*s copy done.\n", UPG_MODNAME(mod));
            LOGI("module-%.*s update to %s success!\n\n\n", UPG_MODNAME(mod), to.toPath);
            result = true;
        }
    }

    if (target >= 0)
        close(target);
    return result;
}
