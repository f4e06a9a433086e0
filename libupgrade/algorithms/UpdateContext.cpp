// The frame that runs one update algorithm, and the mapping from a module's
// algorithm number to its class that every package walker shares.
#include "UpdateAlgorithms.h"

#include "AlgSupport.h"
#include "UpgLog.h"

// recovery_updater builds in the algorithms without the decoder, so this
// source cannot name DecoderUpgrade: its vtable would be missing there.  The
// decoder's source defines newDecoderUpgrade(); the weak reference makes it
// null in programs built without that source, and the decoder number then
// maps to no class, exactly like NOR_ERASE.  A parameter at every call site
// would spread the table; a weak hook keeps it in this one function.
extern RecoveryUpgrade* newDecoderUpgrade(int fd, int modulePos) __attribute__((weak));

UpdateContext::~UpdateContext()
{
    if (m_strategy != nullptr) {
        delete m_strategy;
        m_strategy = nullptr;
    }
}

bool UpdateContext::update()
{
    return m_strategy != nullptr && m_strategy->update();
}

RecoveryUpgrade* newUpdateAlgorithm(int32_t alg, int fd, int modulePos, const ModuleInfo& module)
{
    RecoveryUpgrade* strategy = nullptr;
    switch (alg) {
    case NORFLASH:
        strategy = new NorflashUpgrade(fd, modulePos);
        break;
    case MMCBLK:
    case MMCBLKBOOT0:
    case MMCBLKBOOT1:
        strategy = new MmcblkUpgrade(fd, modulePos);
        break;
    case FILESYSTEM:
        strategy = new TarPkgUpgrade(fd, modulePos);
        break;
    case REMOTE_MCU:
        strategy = new RemoteMcuUpgrade(fd, modulePos);
        break;
    case FS_FORMAT:
        strategy = new FsFmtUpgrade(fd, modulePos);
        break;
    case DECODER_TP68XX:
        if (newDecoderUpgrade != nullptr)
            strategy = newDecoderUpgrade(fd, modulePos);
        break;
    default:
        break;
    }
    if (strategy == nullptr)
        LOGE(" #### module(%.*s) update algorithm(%d) mismatch!\n", UPG_MODNAME(module), alg);
    return strategy;
}
