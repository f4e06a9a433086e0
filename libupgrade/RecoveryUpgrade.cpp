#include "RecoveryUpgrade.h"

RecoveryUpgrade* RecoveryUpgrade::recoveryUpgrade = nullptr;

RecoveryUpgrade* RecoveryUpgrade::getInstance()
{
    // Made on first use, before any thread exists; lives for the process.
    if (recoveryUpgrade == nullptr)
        recoveryUpgrade = new RecoveryUpgrade();
    return recoveryUpgrade;
}

// The base does no work; only the algorithm classes write modules.
bool RecoveryUpgrade::update()
{
    return false;
}
