// Copies between a module's two parts (backup before an update, restore
// after a failed one) and between the two root-filesystem partitions.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "FdCloser.h"
#include "UpgLog.h"
#include "UpgradeServer.h"

namespace {

enum class Direction { AToB, BToA };

// Part A or B of a record, laid out as an UpdPartInfo.
UpdPartInfo partOf(const ModuleInfo& m, bool partB)
{
    UpdPartInfo p;
    memcpy(&p, reinterpret_cast<const char*>(&m) + (partB ? UPG_MODULE_PART_B_OFFSET : UPG_MODULE_PART_A_OFFSET),
           sizeof(p));
    return p;
}

bool isCopyKind(int32_t alg)
{
    return alg >= NORFLASH && alg <= MMCBLKBOOT1;
}

// Opens a part's device read-write; the path comes from the package.
int openPart(const UpdPartInfo& part, const char* func, int line)
{
    char path[sizeof(part.toPath)];
    if (!algTargetPath(part, path, sizeof(path)))
        return -1;
    int fd = open(path, O_RDWR);
    if (fd < 0)
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "open %s fail!!!\n", path);
    return fd;
}

// Copies backupSize bytes of the module between its parts.  A NOR
// destination is erased first; the other kinds need no preparation.
// Logs as its caller.
bool copyBetweenParts(RecoveryUpgrade* upg, const ModuleInfo& m, Direction dir, const char* func, int line)
{
    const UpdPartInfo a = partOf(m, false);
    const UpdPartInfo b = partOf(m, true);
    const UpdPartInfo& to = dir == Direction::AToB ? b : a;
    if (to.alg == NORFLASH) {
        FdCloser nor{openPart(to, func, line)};
        if (nor.fd < 0)
            return false;
        if (!upg->mtdErase(nor.fd, to.toOffset, m.backupSize, 0)) {
            UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "mtd erase fail!!!\\nn");
            return false;
        }
    }
    FdCloser fa{openPart(a, func, line)};
    if (fa.fd < 0)
        return false;
    FdCloser fb{openPart(b, func, line)};
    if (fb.fd < 0)
        return false;
    if (!algSeek(fa.fd, a.toOffset)) {
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "lseek64 0x%08llx Failure\n",
                     static_cast<unsigned long long>(a.toOffset));
        return false;
    }
    if (!algSeek(fb.fd, b.toOffset)) {
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "lseek64 0x%08llx Failure\n",
                     static_cast<unsigned long long>(b.toOffset));
        return false;
    }
    bool ok = dir == Direction::AToB ? upg->copyFile(fb.fd, fa.fd, m.backupSize)
                                     : upg->copyFile(fa.fd, fb.fd, m.backupSize);
    if (!ok) {
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "module:%.*s copyFile fail!\n\n", UPG_MODNAME(m));
        return false;
    }
    return true;
}

} // namespace

bool UpgradeServer::moduleBackup(ModuleInfo m)
{
    const int32_t alg = m.alg_b;
    if (!isCopyKind(alg)) {
        // updAlgName is bounded: a value from the package may lie outside the table.
        LOGE("Unsupport backup alg(%s) of the module(%.*s)!\n", updAlgName(alg), UPG_MODNAME(m));
        return false;
    }
    return copyBetweenParts(this, m, Direction::AToB, __func__, __LINE__);
}

bool UpgradeServer::modulesRestore(const InstallPlan& plan)
{
    ShmDataCtx* ctx = getShmDataCtx();
    if (ctx == nullptr)
        return false;
    const uint64_t resBit = ctx->upgFlag.resBit;
    for (const PlanStep& s : plan.steps) {
        // Modules past the 64th have no bit, so nothing there was backed up.
        if (s.index >= UPG_PKG_MAX_MODULES || (resBit & (1ull << s.index)) == 0)
            continue;
        const ModuleInfo& mod = s.record;
        LOGI(" #### Restore module(%.*s) ...\n", UPG_MODNAME(mod));
        const int32_t alg = mod.alg_a;
        if (!isCopyKind(alg)) {
            LOGE("Unsupport restore alg(%s) of the module(%.*s)!\n", updAlgName(alg), UPG_MODNAME(mod));
            return false;
        }
        if (!copyBetweenParts(this, mod, Direction::BToA, __func__, __LINE__))
            return false;
        LOGI(" #### Restore module(%.*s) done!\n", UPG_MODNAME(mod));
    }
    return true;
}

bool UpgradeServer::rootfs_moduleSync(UpgradeFlag flag)
{
    FdCloser p5{open(UPG_ROOTFS_PART_A, O_RDWR)};
    if (p5.fd < 0) {
        LOGE("moduleSync open %s fail!!!\n", UPG_ROOTFS_PART_A);
        return false;
    }
    FdCloser p6{open(UPG_ROOTFS_PART_B, O_RDWR)};
    if (p6.fd < 0) {
        LOGE("moduleSync open %s fail!!!\n", UPG_ROOTFS_PART_B);
        return false;
    }
    if (lseek(p5.fd, 0, SEEK_SET) != 0 || lseek(p6.fd, 0, SEEK_SET) != 0) {
        LOGE("moduleSync lseek64 0x%08llx Failure\n", 0ull);
        return false;
    }
    // Slot 'b' copies partition 5 over 6, any other byte 6 over 5.  A source
    // shorter than the copy ends it with false, not a partial success.
    bool ok = flag.slot == 'b' ? copyFile(p6.fd, p5.fd, UPG_ROOTFS_SYNC_LEN)
                               : copyFile(p5.fd, p6.fd, UPG_ROOTFS_SYNC_LEN);
    if (!ok) {
        LOGE("moduleSync syncFile fail!\n\n");
        return false;
    }
    return true;
}
