// The package update driver: header, continue mode, the install plan, then
// each step through the library's algorithm frame, with backup, rootfs copy
// and reboot requests; restore from the plan on failure.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "ModuleUpdate.h"
#include "UpgLog.h"
#include "UpgradeServer.h"

namespace {

// Progress bit of the module with index i; the plan keeps i below 64.
uint64_t moduleMask(uint32_t i)
{
    return i < UPG_PKG_MAX_MODULES ? (1ull << i) : 0;
}

} // namespace

bool UpgradeServer::startUpdPkg(const char* path)
{
    m_plan = InstallPlan();
    m_planPassed = false;
    m_keepRequest = false;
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
        if (m_keepRequest) {
            // The backups belong to the package of the interrupted run, not
            // to this one: no device is touched, the flag keeps them.
            LOGE(" #### package refused in continue mode: nothing restored, the continue request stays\n");
        } else if (ctx->upgFlag.resBit != 0 && m_planPassed) {
            // Also after a failure before the first write: a continued run
            // carries the backups of the run before the reboot.
            beginUnkillable();
            // A cut during the restore leaves part A of a marked module
            // neither old nor new: the next start must write it again, not
            // skip it as done.
            ctx->upgFlag.updBit &= ~ctx->upgFlag.resBit;
            if (!recordProgress(ctx))
                LOGE(" #### restore not recorded in the flag\n");
            if (modulesRestore(m_plan))
                LOGI(" #### Restore modules success!\n");
            else
                LOGE(" #### Restore modules failed!\n");
            endUnkillable();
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

    const bool continuing = flag.state == UPG_STATE_CONTINUE;
    if (continuing) {
        if (memcmp(flag.pkgMd5, ctx->pkgHeader.md5, sizeof(flag.pkgMd5)) != 0) {
            LOGE("\n\n ##### Continue update mode, pkg mismatch!\n");
            m_keepRequest = true;
            return false;
        }
        LOGI("\n\n ##### Continue update ...\n");
    } else {
        flag.updBit = 0;
        flag.resBit = 0;
        LOGI("\n\n ##### Verify package ...\n");
    }

    // Checked whole before the first write, in a continued run too: a
    // package on a removable disk may have changed since the last boot.
    PlanRules rules;
    rules.uses = ALG_USE_SERVER;
    rules.pkgPath = path;
    if (!buildInstallPlan(this, fd, rules, &m_plan)) {
        if (m_plan.fault == PlanFault::Digest)
            LOGE("pkg is not valid!\n");
        m_keepRequest = continuing;
        return false;
    }
    m_planPassed = true;
    return writeModules(fd, ctx);
}

bool UpgradeServer::recordProgress(ShmDataCtx* ctx)
{
    UpgradeFlag& flag = ctx->upgFlag;
    memcpy(flag.pkgMd5, ctx->pkgHeader.md5, sizeof(flag.pkgMd5));
    flag.state = UPG_STATE_CONTINUE;
    beginUnkillable();
    const bool ok = setUpgFlag(flag);
    endUnkillable();
    return ok;
}

bool UpgradeServer::writeModules(int fd, ShmDataCtx* ctx)
{
    UpgradeFlag& flag = ctx->upgFlag;
    for (const PlanStep& s : m_plan.steps) {
        const uint64_t mask = moduleMask(s.index);
        const ModuleInfo& mod = s.record;
        ModuleUpdate step(this, fd, s);
        printModuleInfo(mod);
        // False for a number without a class (the mismatch line is logged).
        const bool created = step.create();

        if (flag.state == UPG_STATE_CONTINUE && (flag.updBit & mask) != 0) {
            LOGI(" #### Continue update mode, skip update module(%.*s) ...\n", UPG_MODNAME(mod));
            continue;
        }
        if (!created)
            continue;

        if (s.backup && flag.state == UPG_STATE_CONTINUE && (flag.resBit & mask) != 0) {
            // Part A may be half written: the backup recorded is the only
            // good copy and is never made again.
            LOGI(" #### Backup Module(%.*s) kept from the interrupted run\n", UPG_MODNAME(mod));
        } else if (s.backup) {
            LOGI(" #### Backup Module(%.*s) ...\n", UPG_MODNAME(mod));
            if (!moduleBackup(mod)) {
                LOGE(" #### Backup Module(%.*s) failed!\n", UPG_MODNAME(mod));
                return false;
            }
            LOGI(" #### Backup Module(%.*s) Success!\n", UPG_MODNAME(mod));
            // Marked only now, and on NOR before part A is touched: a later
            // start continues and restores instead of backing up a
            // half-written part A over the only good copy.
            flag.resBit |= mask;
            if (!recordProgress(ctx)) {
                LOGE(" #### Backup Module(%.*s) not recorded in the flag!\n", UPG_MODNAME(mod));
                return false;
            }
        }

        if (!step.run()) {
            LOGE(" #### update module(%.*s) failed!\n", UPG_MODNAME(mod));
            return false;
        }

        if (s.rootfsCopy) {
            LOGI(" #### start sync module (%.*s) !\n", UPG_MODNAME(mod));
            // The other slot keeps its old root filesystem: not fatal.
            if (!rootfs_moduleSync(flag))
                LOGE(" #### sync Module(%.*s) failed!\n", UPG_MODNAME(mod));
        }

        flag.updBit |= mask;
        if (s.reboot)
            rebootForModule(mod, ctx);
    }
    return true;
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
