/*
 * Builds the update algorithm chosen for one plan step and runs it, checking the package bytes it
 * read against the step's SHA-256 when the step asks. The constructor records the module in the
 * shared context if one exists; run() fails until create() has succeeded.
 */
#include "ModuleUpdate.h"

#include <cinttypes>
#include <cstring>

#include "AlgSupport.h"
#include "PkgReadTap.h"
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
    if (m_context == nullptr)
        return false;
    if (!m_step.checkSha)
        return m_context->update();
    // Created before update() so that it sees every read the algorithm makes from the package.
    PkgReadTap tap(m_fd);
    if (!m_context->update())
        return false;
    // An algorithm that copies nothing from the package wrote none of it.
    if (tap.bytes() == 0)
        return true;
    uint8_t got[UPG_SHA256_LEN];
    if (tap.bytes() != m_step.record.size || !tap.final(got) || memcmp(got, m_step.sha256, UPG_SHA256_LEN) != 0) {
        LOGE(" #### module(%.*s): the 0x%" PRIx64 " bytes read for writing do not match its signed SHA-256\n",
             UPG_MODNAME(m_step.record), tap.bytes());
        return false;
    }
    return true;
}
