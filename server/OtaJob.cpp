// The OTA job: install the package another program left on the OTA data
// partition, finalise the flag and ask for the reset.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "SafeText.h"
#include "TrustStore.h"
#include "UpgLog.h"
#include "UpgradeServer.h"

void UpgradeServer::finaliseUpgFlag(ShmDataCtx* ctx, bool ok)
{
    UpgradeFlag& flag = ctx->upgFlag;
    flag.flag = UPG_FLAG_NONE;
    flag.magic = UPG_FLAG_MAGIC;
    memset(flag.upgFile, 0, sizeof(flag.upgFile));
    memset(flag.pkgMd5, 0, sizeof(flag.pkgMd5));
    memset(flag.lastVersion, 0, sizeof(flag.lastVersion));
    flag.updBit = 0;
    flag.resBit = 0;
    if (ok) {
        flag.state = UPG_STATE_SUCCESS;
        flag.slot = upgOtherSlot(flag.slot);
        static_assert(sizeof(flag.lastVersion) == sizeof(ctx->pkgHeader.version), "version copied whole");
        memcpy(flag.lastVersion, ctx->pkgHeader.version, sizeof(flag.lastVersion));
        // Raised only now: a failed or cut update leaves the old version
        // installable again.
        if (m_plan.isSigned && m_plan.statement.securityVersion > flag.securityVersion)
            flag.securityVersion = m_plan.statement.securityVersion;
        // A new key list, signed by a key trusted now, holds from the next
        // update on; a failure to write it keeps the old store.
        if (m_plan.isSigned)
            trustStoreRotate(UPG_KEYS_DIR, m_plan.statement);
    } else {
        flag.state = UPG_STATE_FAILED;
    }
}

bool UpgradeServer::startUpdOTAPkg()
{
    bool result = false;
    ShmDataCtx* ctx = getShmDataCtx();
    if (ctx == nullptr) {
        LOGE("no shared upgrade context, OTA update not started\n");
        return false;
    }
    rpmsgSndUpdStat(1);

    // Already there or already mounted: the package may still be reachable.
    Mkdir(UPG_OTA_DIR);
    MountPartition(UPG_OTA_DEV, UPG_OTA_DIR);

    // The name comes from the flag: printed bounded, refused if it does not
    // fit rather than cut to another file's name.
    char path[128];
    const int nameLen = static_cast<int>(strnlen(ctx->upgFlag.upgFile, sizeof(ctx->upgFlag.upgFile)));
    int n = snprintf(path, sizeof(path), "%s/slave/%.*s", UPG_OTA_DIR, nameLen, ctx->upgFlag.upgFile);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        LOGE("OTA package name %s too long\n", SafeText(ctx->upgFlag.upgFile, sizeof(ctx->upgFlag.upgFile)).c_str());
    } else if (hasControlBytes(path, sizeof(path))) {
        LOGE("OTA package name %s has control bytes\n", SafeText(path).c_str());
    } else if (access(path, F_OK) == 0) {
        result = startUpdPkg(path);
    } else {
        LOGW("%s not exist!\n", path);
    }

    if (!result && keepsRequest()) {
        // The OTA file will not change by itself: a reset would refuse it
        // again at every boot.  The request stays for a new file.
        LOGW("continued update refused: the request stays in the flag, no reset\n");
        rpmsgSndUpdStat(0);
        return false;
    }
    finaliseUpgFlag(ctx, result);
    setUpgFlag(ctx->upgFlag);
    rpmsgSndUpdStat(0);
    sleep(5);
    systemReboot();
    return result;
}
