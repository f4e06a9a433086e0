/*
 * Walks the package's module records one by one, reading each into the shared record and checking
 * that the chain moves forward.
 */
#include "ModuleWalk.h"

#include <climits>

#include "UpgLog.h"

bool ModuleWalk::next(ModuleInfo* mod)
{
    if (m_index >= m_count)
        return false;
    // A bad link found on the previous record fails only when another record is wanted, so the
    // last record's link is never judged.
    if (m_badChain) {
        LOGE("module record %u: next record at 0x%llx does not follow it\n", m_index - 1,
             static_cast<unsigned long long>(m_pos));
        m_broken = true;
        return false;
    }
    if (!m_upg->getModuleInfo(m_fd, m_pos, m_into)) {
        LOGE("module record %u at 0x%llx cannot be read\n", m_index, static_cast<unsigned long long>(m_pos));
        m_broken = true;
        return false;
    }
    *mod = *m_into;
    m_current = m_pos;
    uint64_t nextPos = mod->offset + mod->size;
    // Flags a sum that wraps, or a next record that does not lie past this record's own bytes.
    m_badChain = nextPos < mod->offset || nextPos < m_pos + UPG_MODULE_INFO_SIZE;
    m_pos = nextPos;
    m_index++;
    return true;
}

int ModuleWalk::position() const
{
    return m_current <= INT32_MAX ? static_cast<int>(m_current) : -1;
}
