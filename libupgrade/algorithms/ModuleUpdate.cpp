#include "ModuleUpdate.h"

#include <climits>

#include "UpgLog.h"

ModuleUpdate::ModuleUpdate(RecoveryUpgrade* upg, int fd, const PlanStep& step)
    : m_upg(upg), m_fd(fd), m_modulePos(step.recordPos <= INT32_MAX ? static_cast<int>(step.recordPos) : -1),
      m_mod(step.record), m_target(step.target.part)
{
    if (ShmDataCtx* ctx = upg->getShmDataCtx())
        ctx->moduleInfo = step.record;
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
