/*
 * Taps form a thread-local stack; feed hashes and counts bytes only when the descriptor matches
 * the innermost tap.
 */
#include "PkgReadTap.h"

namespace {
thread_local PkgReadTap* t_tap = nullptr;
}

PkgReadTap::PkgReadTap(int fd) : m_fd(fd), m_outer(t_tap) { t_tap = this; }

PkgReadTap::~PkgReadTap() { t_tap = m_outer; }

void PkgReadTap::feed(int fd, const void* data, size_t len)
{
    PkgReadTap* t = t_tap;
    if (t == nullptr || fd != t->m_fd)
        return;
    t->m_sha.update(data, len);
    t->m_bytes += len;
}
