// The USB job is not part of this server yet.
#include "UpgLog.h"
#include "UpgradeServer.h"

bool UpgradeServer::startUpdUsbPkg()
{
    LOGE("USB update is not built into this server: flag left as it is, nothing done\n");
    return false;
}
