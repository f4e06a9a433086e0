// upgrade_client: the progress screen beside the upgrade server.
#include <cstdio>
#include <unistd.h>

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
    if (client->sndReqCmd(CMD_UPG_REQUEST, "package"))
        client->loopMsgHandler();
    LOGE("cliSndMsg fail!\n");
    // The first screen stays up; the unit's restart ends us.
    pause();
    delete client;
    return -1;
}
