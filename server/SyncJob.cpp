// The rootfs-sync job: the root filesystem copied to the other partition,
// the request cleared and the slot toggled; no reset.
#include <unistd.h>

#include "UpgLog.h"
#include "UpgradeServer.h"

void UpgradeServer::startRootfsSync()
{
    ShmDataCtx* ctx = getShmDataCtx();
    if (ctx == nullptr) {
        LOGE("no shared upgrade context, rootfs sync not started\n");
        return;
    }
    UpgradeFlag& flag = ctx->upgFlag;
    sndUpgMsgToClient(STAT_SYNC_INFO, 0);
    sndUpgMsgToClient(STAT_SYNC_START, 0);
    rpmsgSndUpdStat(1);
    LOGI(" #### start sync rootfs module !\n");
    if (!rootfs_moduleSync(flag)) {
        sndUpgMsgToClient(STAT_UPD_FAIL, 0);
        LOGE(" #### sync rootfs Module failed!\n");
    }
    flag.flag = UPG_FLAG_NONE;
    flag.magic = UPG_FLAG_MAGIC;
    flag.state = UPG_STATE_SUCCESS;
    flag.slot = upgOtherSlot(flag.slot);
    setUpgFlag(flag);
    sndUpgMsgToClient(STAT_SYNC_DONE, 0);
    rpmsgSndUpdStat(0);
    sleep(1);
    rpmsgSndUpdResult(1);
    LOGI(" #### end sync rootfs module !\n");
}
