// recovery_updater: installs one update package given on the command line,
// without the server and without a progress screen.
//
// A package that carries a recovery system ("recovery..." or "gpt..."
// module) gets only that module written here; the flag then asks the server
// to install the rest after the reset, from the new recovery system.
// Otherwise every module is written in package order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "ModuleWalk.h"
#include "RecoveryUpgrade.h"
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

// Logs as the pass (func, line) that opens the package.
int openPackage(const char* path, const char* func, int line)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "open %s fail(%s)!\n", path, strerror(errno));
    return fd;
}

// Algorithm number of the target record this update writes.
bool targetAlg(RecoveryUpgrade* upg, const ModuleInfo& mod, int32_t* alg)
{
    UpdPartInfo part;
    memset(&part, 0, sizeof(part));
    if (!upg->getUpdPartInfo(mod, &part)) {
        LOGE("getUpdPartInfo error!\n");
        return false;
    }
    *alg = part.alg;
    return true;
}

// Writes the first recovery module, only to NOR or eMMC.
bool upd_recovery(RecoveryUpgrade* upg, ShmDataCtx* ctx, const char* path)
{
    bool result = false;
    LOGI(" #### Enter %s\n", __func__);
    int fd = openPackage(path, __func__, __LINE__);
    if (fd < 0)
        return false;

    ModuleWalk walk(upg, fd, ctx->pkgHeader.pkgNum, &ctx->moduleInfo);
    ModuleInfo mod;
    while (walk.next(&mod)) {
        if (!isRecoveryModule(mod))
            continue;
        int32_t alg = -1;
        if (!targetAlg(upg, mod, &alg))
            break;
        if (alg != NORFLASH && alg != MMCBLK && alg != MMCBLKBOOT0 && alg != MMCBLKBOOT1) {
            LOGE(" #### module(%.*s) update algorithm(%d) mismatch!\n", UPG_MODNAME(mod), alg);
            break;
        }
        UpdateContext context(newUpdateAlgorithm(alg, fd, walk.position(), mod));
        if (context.update()) {
            LOGI(" #### Update recovery complete(success)!\n");
            result = true;
        } else {
            LOGE(" #### update module(%.*s) failed!\n", UPG_MODNAME(mod));
        }
        break;
    }
    close(fd);
    return result;
}

// Writes every module in package order; the first failure ends the walk.
bool upd_pkg(RecoveryUpgrade* upg, ShmDataCtx* ctx, const char* path)
{
    bool result = false;
    LOGI(" #### Enter %s\n", __func__);
    int fd = openPackage(path, __func__, __LINE__);
    if (fd < 0)
        return false;

    ModuleWalk walk(upg, fd, ctx->pkgHeader.pkgNum, &ctx->moduleInfo);
    ModuleInfo mod;
    bool failed = false;
    while (!failed && walk.next(&mod)) {
        upg->printModuleInfo(mod);
        int32_t alg = -1;
        if (!targetAlg(upg, mod, &alg)) {
            failed = true;
            break;
        }
        switch (alg) {
        case NORFLASH:
        case MMCBLK:
        case MMCBLKBOOT0:
        case MMCBLKBOOT1:
        case FILESYSTEM:
        case REMOTE_MCU:
        case FS_FORMAT: {
            UpdateContext context(newUpdateAlgorithm(alg, fd, walk.position(), mod));
            if (!context.update()) {
                LOGE(" #### update module(%.*s) failed!\n", UPG_MODNAME(mod));
                failed = true;
            }
            break;
        }
        default:
            // No class here, the decoder included: skipped, the walk goes on.
            LOGE(" #### module(%.*s) update algorithm(%d) mismatch!\n", UPG_MODNAME(mod), alg);
            break;
        }
    }
    if (!failed && !walk.broken()) {
        LOGI(" #### Update complete (success)!\n");
        result = true;
    }
    close(fd);
    return result;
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

    // Kept open for the header and the package check until the end.
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        LOGE("%s: open %s fail!\n", "update program:", path);
        return EXIT_NOT_STARTED;
    }
    if (!upg->getUpgFlag(&ctx->upgFlag)) {
        LOGE("getUpgFlag error!\n");
        close(fd);
        return EXIT_NOT_STARTED;
    }
    if (!upg->getPkgHeader(fd, &ctx->pkgHeader)) {
        LOGE("%s getPkgHeader error!\n", path);
        close(fd);
        return EXIT_NOT_STARTED;
    }
    upg->printPkgHeader(ctx->pkgHeader);

    // The algorithms trust the package digest for their module data, so a
    // package that fails it must not reach any target.
    LOGI(" #### verify package ...\n");
    if (!upg->pkgIsValid(fd)) {
        LOGE(" #### package %s is not valid, nothing updated\n", path);
        close(fd);
        return EXIT_NOT_STARTED;
    }
    LOGI(" #### update starting ...\n");

    int status = EXIT_UPDATED;
    if (upd_recovery(upg, ctx, path)) {
        ctx->upgFlag.flag = UPG_FLAG_USB;
        ctx->upgFlag.magic = UPG_FLAG_MAGIC;
        if (!upg->setUpgFlag(ctx->upgFlag)) {
            // Without the request the new recovery system would never be
            // asked to install the rest: not a success, and no reset.
            LOGE(" #### recovery written, but the upgrade flag could not be set\n");
            close(fd);
            return EXIT_UPDATE_FAILED;
        }
        upg->systemReboot();
    } else if (!upd_pkg(upg, ctx, path)) {
        status = EXIT_UPDATE_FAILED;
    }

    close(fd);
    if (status != EXIT_UPDATED) {
        LOGE(" #### update failed!\n\n");
        return status;
    }
    LOGI(" #### update success!\n\n");
    return EXIT_UPDATED;
}
