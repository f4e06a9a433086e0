#include "ModuleUpdate.h"

#include "UpgLog.h"

ModuleUpdate::ModuleUpdate(RecoveryUpgrade* upg, int fd, const PlanStep& step)
    : m_upg(upg), m_fd(fd), m_step(step)
{
    if (ShmDataCtx* ctx = upg->getShmDataCtx())
        ctx->moduleInfo = step.record;
}

bool ModuleUpdate::create(uint32_t uses)
{
    RecoveryUpgrade* strategy = newUpdateAlgorithm(m_fd, m_step, uses);
    if (strategy == nullptr)
        return false;
    m_context = std::make_unique<UpdateContext>(strategy);
    return true;
}

bool ModuleUpdate::run()
{
    return m_context != nullptr && m_context->update();
}
