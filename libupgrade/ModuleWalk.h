// The walk over a package's module chain, shared by every program that
// applies or shows a package.
#pragma once

#include <cstdint>

#include "PkgFormat.h"
#include "RecoveryUpgrade.h"

// Records and data alternate, each record followed by its data, so the next
// record lies at offset + size of the current one.  The chain must move
// forward: a next record that does not lie past the current one (or a sum
// that wraps) is a broken package, not a loop to follow pkgNum times.
class ModuleWalk {
public:
    // Reads at most pkgNum records of the open package fd into *into (the
    // shared context's moduleInfo, where the algorithms take it from).
    ModuleWalk(RecoveryUpgrade* upg, int fd, uint32_t pkgNum, ModuleInfo* into)
        : m_upg(upg), m_fd(fd), m_count(pkgNum), m_into(into)
    {
    }

    // Reads the next record into *into and *mod; false at the end of the
    // chain, or when the record cannot be reached or read (broken() tells).
    bool next(ModuleInfo* mod);

    bool broken() const { return m_broken; }
    // Ordinal of the current module, from 0 in package order (its bit in
    // the flag's 64-bit module masks).
    uint32_t index() const { return m_index - 1; }
    // File offset of the current record.
    uint64_t recordOffset() const { return m_current; }
    // The same as the algorithms take it (they only store it); -1 beyond
    // what an int holds.
    int position() const;
    int fd() const { return m_fd; }

private:
    RecoveryUpgrade* m_upg;
    int m_fd;
    uint32_t m_count;
    ModuleInfo* m_into;
    uint64_t m_pos = UPG_PKG_HEADER_SIZE;
    uint64_t m_current = 0;
    uint32_t m_index = 0;
    bool m_broken = false;
    bool m_badChain = false;
};
