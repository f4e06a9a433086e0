// recovery_updater: installs one update package given on the command line,
// without the server and without a progress screen.
//
// A package that carries a recovery system ("recovery..." or "gpt..."
// module) gets only that module written here; the flag then asks the server
// to install the rest after the reset, from the new recovery system.
// Otherwise every module is written in package order.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "InstallPlan.h"
#include "ModuleUpdate.h"
#include "RecoveryUpgrade.h"
#include "TrustStore.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"

namespace {

// Exit statuses: 0 the update ran and succeeded; 1 the update ran and a
// module failed (targets may be partly written); -1 (255) stopped before any
// module was written.
constexpr int EXIT_UPDATED = 0;
constexpr int EXIT_UPDATE_FAILED = 1;
constexpr int EXIT_NOT_STARTED = -1;

void usage(const char* prog)
{
    printf("\n\n");
    printf("usage:\n");
    printf("%s <Update File>\n", prog);
    printf("\n\n\n");
}

bool isRecoveryModule(const ModuleInfo& mod)
{
    return strncmp(mod.name, "recovery", 8) == 0 || strncmp(mod.name, "gpt", 3) == 0;
}

// Writes the first recovery module, only to NOR or eMMC.
bool upd_recovery(RecoveryUpgrade* upg, const InstallPlan& plan, int fd)
{
    LOGI(" #### Enter %s\n", __func__);
    for (const PlanStep& s : plan.steps) {
        if (!isRecoveryModule(s.record))
            continue;
        // This module only, whatever happens to it; only a class that may
        // write a recovery system (else the mismatch line is logged).
        ModuleUpdate step(upg, fd, s);
        if (!step.create(ALG_USE_RECOVERY_SYSTEM))
            return false;
        if (!step.run()) {
            LOGE(" #### update module(%.*s) failed!\n", UPG_MODNAME(s.record));
            return false;
        }
        LOGI(" #### Update recovery complete(success)!\n");
        return true;
    }
    return false;
}

// Writes every module in package order; the first failure ends the pass.
bool upd_pkg(RecoveryUpgrade* upg, const InstallPlan& plan, int fd)
{
    LOGI(" #### Enter %s\n", __func__);
    for (const PlanStep& s : plan.steps) {
        upg->printModuleInfo(s.record);
        ModuleUpdate step(upg, fd, s);
        // No class here (the decoder is not built in): the mismatch line is
        // logged, the module skipped and the pass goes on.
        if (!step.create(ALG_USE_RECOVERY))
            continue;
        if (!step.run()) {
            LOGE(" #### update module(%.*s) failed!\n", UPG_MODNAME(s.record));
            return false;
        }
    }
    LOGI(" #### Update complete (success)!\n");
    return true;
}

// After a whole signed package: the unit no longer installs anything
// signed with a lower security version.  The flag is read again so the
// write changes this field alone.
bool raiseSecurityVersion(RecoveryUpgrade* upg, ShmDataCtx* ctx, const InstallPlan& plan)
{
    if (!plan.isSigned)
        return true;
    if (!upg->getUpgFlag(&ctx->upgFlag))
        return false;
    upgFlagEditBase(&ctx->upgFlag);
    if (plan.statement.securityVersion <= ctx->upgFlag.securityVersion)
        return true;
    ctx->upgFlag.securityVersion = plan.statement.securityVersion;
    ctx->upgFlag.magic = UPG_FLAG_MAGIC;
    return upg->setUpgFlag(ctx->upgFlag);
}

// Everything after the package is open.
int install(RecoveryUpgrade* upg, ShmDataCtx* ctx, int fd, const char* path)
{
    if (!upg->getUpgFlag(&ctx->upgFlag)) {
        LOGE("getUpgFlag error!\n");
        return EXIT_NOT_STARTED;
    }
    if (!upg->getPkgHeader(fd, &ctx->pkgHeader)) {
        LOGE("%s getPkgHeader error!\n", path);
        return EXIT_NOT_STARTED;
    }
    upg->printPkgHeader(ctx->pkgHeader);

    // The whole package, its targets and the digests checked before any
    // module reaches a target.
    LOGI(" #### verify package ...\n");
    InstallPlan plan;
    PlanRules rules;
    rules.uses = ALG_USE_RECOVERY;
    rules.pkgPath = path;
    if (!buildInstallPlan(upg, fd, rules, &plan)) {
        LOGE(" #### package %s is not valid, nothing updated\n", path);
        return EXIT_NOT_STARTED;
    }
    LOGI(" #### update starting ...\n");

    if (upd_recovery(upg, plan, fd)) {
        upgFlagEditBase(&ctx->upgFlag);
        ctx->upgFlag.flag = UPG_FLAG_USB;
        ctx->upgFlag.magic = UPG_FLAG_MAGIC;
        if (!upg->setUpgFlag(ctx->upgFlag)) {
            // Without the request the new recovery system would never be
            // asked to install the rest: not a success, and no reset.
            LOGE(" #### recovery written, but the upgrade flag could not be set\n");
            return EXIT_UPDATE_FAILED;
        }
        upg->systemReboot();
    } else if (!upd_pkg(upg, plan, fd)) {
        LOGE(" #### update failed!\n\n");
        return EXIT_UPDATE_FAILED;
    } else if (!raiseSecurityVersion(upg, ctx, plan)) {
        LOGE(" #### update written, but the security version could not be recorded\n");
        return EXIT_UPDATE_FAILED;
    } else if (plan.isSigned && !trustStoreRotate(UPG_KEYS_DIR, plan.statement)) {
        LOGE(" #### update written, but the new keys could not be stored\n");
        return EXIT_UPDATE_FAILED;
    }
    LOGI(" #### update success!\n\n");
    return EXIT_UPDATED;
}

} // namespace

int main(int argc, char** argv)
{
    upgLogInit();
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    ShmDataCtx* ctx = upg->getShmDataCtx();

    if (argc != 2) {
        usage(argv[0]);
        return EXIT_NOT_STARTED;
    }
    // The flag copy, the header and the module records all live there.
    if (ctx == nullptr) {
        LOGE("shared upgrade context unavailable, nothing updated\n");
        return EXIT_NOT_STARTED;
    }

    const char* path = argv[1];
    if (access(path, F_OK) != 0) {
        LOGE("file: %s not exist!!!\n", path);
        return EXIT_NOT_STARTED;
    }
    LOGI(" #### update file %s\n", path);

    // Opened once: the package checked is the package installed.
    const char* otherKind = nullptr;
    int fd = RecoveryUpgrade::openRegularFile(path, O_RDONLY | O_NONBLOCK, false, &otherKind);
    if (fd < 0) {
        if (otherKind != nullptr)
            LOGE("%s is a %s, not a package file\n", path, otherKind);
        else
            LOGE("%s: open %s fail!\n", "update program:", path);
        return EXIT_NOT_STARTED;
    }
    int status = install(upg, ctx, fd, path);
    close(fd);
    return status;
}
