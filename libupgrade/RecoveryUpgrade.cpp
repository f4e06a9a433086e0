#include "RecoveryUpgrade.h"

RecoveryUpgrade* RecoveryUpgrade::getInstance()
{
    // Made on first use, before any thread exists; lives for the process.
    static RecoveryUpgrade* s_instance = new RecoveryUpgrade();
    return s_instance;
}

// The base does no work; only the algorithm classes write modules.
bool RecoveryUpgrade::update()
{
    return false;
}
