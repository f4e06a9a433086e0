// upgrade_client: the progress screen beside the upgrade server.
#include <cstdio>

#include "core/api.h"
#include "UpgLog.h"
#include "UpgradeClient.h"

int main(int, char**)
{
    upgLogInit();
    register_upg_log_hooks();
    printf("############## Upgrade Client Build Date: %s %s!\n", __DATE__, __TIME__);
    UpgradeClient* client = UpgradeClient::getInstance();
    client->init();
    // No job waits for the request: one that finds the queue full (nobody
    // reads it, earlier starts filled it) is dropped and the statuses are
    // still shown.
    if (!client->sndReqCmd(CMD_UPG_REQUEST, "package"))
        LOGE("cliSndMsg fail!\n");
    client->loopMsgHandler();
    delete client;
    return -1;
}
