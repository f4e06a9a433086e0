// Unpacks a module's tar.gz archive onto its mounted target partition.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

namespace {
const char* const STAGING_FILE = "/tmp/tmp.tar.gz";
const char* const MOUNT_DIR = "/tmp/mntfs";
} // namespace

UPG_REGISTER_ALGORITHM(TarPkgUpgrade, ALG_USE_RECOVERY, FILESYSTEM);

bool TarPkgUpgrade::update()
{
    ModuleInfo mod;
    if (!algStepModule(ALG_SITE, fd, step, &mod))
        return false;

    LOGI(" #### verify module - %.*s ...\n", UPG_MODNAME(mod));
    if (!moduleIsValid(fd, &mod)) {
        LOGE(" #### %.*s module not valid\n", UPG_MODNAME(mod));
        return false;
    }
    LOGI(" #### module:%.*s verify pass. \n", UPG_MODNAME(mod));

    AlgTarget to;
    if (!algStepTarget(step, &to))
        return false;
    LOGI(" #### module:%.*s start to update... \n", UPG_MODNAME(mod));

    int staging = open(STAGING_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0600);
    if (staging < 0) {
        LOGE("open %s fail!!!\n", STAGING_FILE);
        return false;
    }
    if (lseek(staging, 0, SEEK_SET) != 0) {
        LOGE("lseek64 fail: %s!\n", strerror(errno));
        close(staging);
        return false;
    }
    if (!algSeek(fd, mod.offset)) {
        LOGE("lseek64 fail: %s!\n", strerror(errno));
        close(staging);
        return false;
    }
    if (!copyFile(staging, fd, mod.size)) {
        LOGE("module:%.*s copyFile fail!\n", UPG_MODNAME(mod));
        close(staging);
        return false;
    }
    fsync(staging);
    close(staging);
    sync();
    sync();

    // Without the mount, tar would fill the bare directory (RAM) and the
    // module would be lost behind a success; a failed tar leaves a half tree.
    // A partition an earlier module left mounted there is not mounted over:
    // its files would be what the mount point shows once ours is gone.
    bool result = false;
    bool mounted = false;
    if (!Mkdir(MOUNT_DIR)) {
        LOGE("module:%.*s cannot create mount point %s\n", UPG_MODNAME(mod), MOUNT_DIR);
    } else if (algIsMountPoint(MOUNT_DIR)) {
        LOGE("module:%.*s %s is mounted already, not used\n", UPG_MODNAME(mod), MOUNT_DIR);
    } else if (!MountPartition(to.toPath, MOUNT_DIR)) {
        LOGE("module:%.*s cannot mount %s on %s\n", UPG_MODNAME(mod), to.toPath, MOUNT_DIR);
    } else {
        mounted = true;
        if (!Untar(STAGING_FILE, MOUNT_DIR))
            LOGE("module:%.*s unpacking onto %s failed\n", UPG_MODNAME(mod), to.toPath);
        else
            result = true;
    }

    // A target that stays mounted fails the module: the next one would be
    // mounted over it.
    const bool stillMounted = mounted && !UmountPartition(to.toPath);
    if (stillMounted) {
        LOGE("module:%.*s %s is still mounted on %s, left in place\n", UPG_MODNAME(mod), to.toPath, MOUNT_DIR);
        result = false;
    }
    RemoveFile(STAGING_FILE);
    // Only the empty directory is removed: rmdir cannot take a partition's
    // files with it.
    if (!algIsMountPoint(MOUNT_DIR) && rmdir(MOUNT_DIR) != 0 && errno != ENOENT)
        LOGW("mount point %s not removed (%s)\n", MOUNT_DIR, strerror(errno));
    sync();
    sync();

    if (result)
        LOGI(" #### module(%.*s) update to %s complete!\n\n\n", UPG_MODNAME(mod), to.toPath);
    return result;
}
