// upgrade_server: reads the upgrade flag once at start and runs the job it
// asks for; afterwards the process only waits for the reset of the unit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SafeText.h"
#include "UpgLog.h"
#include "UpgradeServer.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    upgLogInit();
    UpgradeServer* server = UpgradeServer::getInstance();
    ShmDataCtx* ctx = server->getShmDataCtx();
    printf("############## Upgrade Server Build Date: %s %s!\n", __DATE__, __TIME__);
    // Every job keeps its flag copy, header and module there.
    if (ctx == nullptr) {
        LOGE("shared upgrade context cannot be attached, server stops\n");
        exit(1);
    }
    if (!server->init()) {
        LOGE("server->init() fail!\n");
        exit(1);
    }
    UpgradeFlag& flag = ctx->upgFlag;
    if (!server->getUpgFlag(&flag)) {
        LOGE("getUpgFlag error!\n");
        exit(1);
    }
    const bool noName = flag.upgFile[0] == '\0';
    LOGI("magic(0x%x) flag(0x%x) %s\n", flag.magic, flag.flag,
         noName ? " " : SafeText(flag.upgFile, sizeof(flag.upgFile)).c_str());
    if (flag.magic != UPG_FLAG_MAGIC) {
        LOGE("magic(0x%08x) != 0x%08x!\n", flag.magic, UPG_FLAG_MAGIC);
        exit(1);
    }

    switch (flag.flag) {
    case UPG_FLAG_USB:
        server->startUpdUsbPkg();
        break;
    case UPG_FLAG_OTA:
        server->startUpdOTAPkg();
        break;
    case UPG_FLAG_ROOTFS_SYNC:
        server->startRootfsSync();
        break;
    default:
        exit(-1);
    }
    upgWaitForever();
}
