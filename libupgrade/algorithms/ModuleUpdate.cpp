#include "ModuleUpdate.h"

#include "UpgLog.h"

ModuleUpdate::ModuleUpdate(RecoveryUpgrade* upg, const ModuleWalk& walk, const ModuleInfo& mod)
    : m_upg(upg), m_fd(walk.fd()), m_modulePos(walk.position()), m_mod(mod)
{
}

bool ModuleUpdate::resolve()
{
    if (!m_upg->getUpdPartInfo(m_mod, &m_target)) {
        LOGE("getUpdPartInfo error!\n");
        return false;
    }
    return true;
}

bool ModuleUpdate::create(uint32_t uses)
{
    RecoveryUpgrade* strategy = newUpdateAlgorithm(m_target.alg, m_fd, m_modulePos, m_mod, uses);
    if (strategy == nullptr)
        return false;
    m_context = std::make_unique<UpdateContext>(strategy);
    return true;
}

bool ModuleUpdate::run()
{
    return m_context != nullptr && m_context->update();
}
