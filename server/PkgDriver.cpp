// The package update driver: header, continue mode or package check, the
// layout check, then each module through the library's walk and algorithm
// frame, with backup, rootfs copy and reboot requests; restore on failure.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "ModuleUpdate.h"
#include "ModuleWalk.h"
#include "PkgLayout.h"
#include "UpgLog.h"
#include "UpgradeServer.h"

namespace {

// Progress bit of the module with index i; the layout check keeps i below 64.
uint64_t moduleMask(uint32_t i)
{
    return i < UPG_PKG_MAX_MODULES ? (1ull << i) : 0;
}

} // namespace

bool UpgradeServer::startUpdPkg(const char* path)
{
    ShmDataCtx* ctx = getShmDataCtx();
    if (ctx == nullptr) {
        LOGE("no shared upgrade context, %s not installed\n", path);
        sndUpgMsgToClient(STAT_UPD_FAIL, 0);
        return false;
    }

    LOGI(" #### update file %s\n", path);
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    bool ok = false;
    if (fd < 0)
        LOGE("open %s fail(%s)!\n", path, strerror(errno));
    else
        ok = installPackage(fd, path, ctx);

    if (ok) {
        LOGI(" #### Update complete (success)!\n");
        sndUpgMsgToClient(STAT_UPD_SUCCESS, 0);
    } else {
        LOGW(" #### Update Failed, restore ...\n");
        // Also after a failure before the first write: a continued run may
        // carry backups of the run before the reboot.
        if (ctx->upgFlag.resBit != 0) {
            if (modulesRestore(fd))
                LOGI(" #### Restore modules success!\n");
            else
                LOGE(" #### Restore modules failed!\n");
        }
        sndUpgMsgToClient(STAT_UPD_FAIL, 0);
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

bool UpgradeServer::installPackage(int fd, const char* path, ShmDataCtx* ctx)
{
    UpgradeFlag& flag = ctx->upgFlag;
    if (flag.magic != UPG_FLAG_MAGIC && !getUpgFlag(&flag)) {
        LOGE("getUpgFlag error!\n");
        return false;
    }
    if (!getPkgHeader(fd, &ctx->pkgHeader)) {
        LOGE("%s getPkgHeader error!\n", path);
        return false;
    }
    printPkgHeader(ctx->pkgHeader);
    // The client reads the version and size from the context on code 4.
    sndUpgMsgToClient(STAT_PKG_INFO, 0);
    sndUpgMsgToClient(STAT_UPD_START, 0);

    if (flag.state == UPG_STATE_CONTINUE) {
        if (memcmp(flag.pkgMd5, ctx->pkgHeader.md5, sizeof(flag.pkgMd5)) != 0) {
            LOGE("\n\n ##### Continue update mode, pkg mismatch!\n");
            return false;
        }
        LOGI("\n\n ##### Continue update ...\n");
    } else {
        flag.updBit = 0;
        flag.resBit = 0;
        LOGI("\n\n ##### Verify package ...\n");
        if (!pkgIsValid(fd)) {
            LOGE("pkg is not valid!\n");
            return false;
        }
    }

    // The digest says nothing about a package built wrong, and a continued
    // run does not check it again: the layout is checked whole here, before
    // the first module is touched.
    if (!pkgLayoutIsSound(this, fd, ctx->pkgHeader))
        return false;

    return writeModules(fd, ctx);
}

bool UpgradeServer::writeModules(int fd, ShmDataCtx* ctx)
{
    UpgradeFlag& flag = ctx->upgFlag;
    ModuleWalk walk(this, fd, ctx->pkgHeader.pkgNum, &ctx->moduleInfo);
    ModuleInfo mod;
    while (walk.next(&mod)) {
        const uint64_t mask = moduleMask(walk.index());
        ModuleUpdate step(this, walk, mod);
        if (!step.resolve())
            return false;
        printModuleInfo(mod);
        // False for a number without a class (the mismatch line is logged).
        const bool created = step.create();

        if (flag.state == UPG_STATE_CONTINUE && (flag.updBit & mask) != 0) {
            LOGI(" #### Continue update mode, skip update module(%.*s) ...\n", UPG_MODNAME(mod));
            continue;
        }
        if (!created)
            continue;

        if (mod.a_b_mode == UPG_AB_MODE_BACKUP) {
            // Marked first: a backup that fails half way is restored too.
            flag.resBit |= mask;
            LOGI(" #### Backup Module(%.*s) ...\n", UPG_MODNAME(mod));
            if (!moduleBackup(mod)) {
                LOGE(" #### Backup Module(%.*s) failed!\n", UPG_MODNAME(mod));
                return false;
            }
            LOGI(" #### Backup Module(%.*s) Success!\n", UPG_MODNAME(mod));
        }

        if (!step.run()) {
            LOGE(" #### update module(%.*s) failed!\n", UPG_MODNAME(mod));
            return false;
        }

        if (strncmp(mod.name, UPG_ROOTFS_PREFIX, strlen(UPG_ROOTFS_PREFIX)) == 0) {
            LOGI(" #### start sync module (%.*s) !\n", UPG_MODNAME(mod));
            // The other slot keeps its old root filesystem: not fatal.
            if (!rootfs_moduleSync(flag))
                LOGE(" #### sync Module(%.*s) failed!\n", UPG_MODNAME(mod));
        }

        flag.updBit |= mask;
        if ((mod.sr_flag & UPG_SR_REBOOT) != 0)
            rebootForModule(mod, ctx);
    }
    return !walk.broken();
}

void UpgradeServer::rebootForModule(const ModuleInfo& mod, ShmDataCtx* ctx)
{
    UpgradeFlag& flag = ctx->upgFlag;
    LOGI(" #### Module(%.*s) request reboot!\n", UPG_MODNAME(mod));
    // A USB worker is not killed from here on: the flag write and the reset
    // request must not be cut short.
    lockWorkerFinish();
    // The next start runs the same job and continues after this module.
    memcpy(flag.pkgMd5, ctx->pkgHeader.md5, sizeof(flag.pkgMd5));
    flag.state = UPG_STATE_CONTINUE;
    setUpgFlag(flag);
    rpmsgSndUpdStat(1);
    sleep(1);
    systemReboot();
    upgWaitForever();
}
