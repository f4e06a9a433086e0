// The bytes of a module hashed as the algorithm actually reads them from
// the package to write them.  A disk may answer a range with other bytes
// the second time: the plan's check saw the first answer, the target gets
// the second, so the second is what must match the signed SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sha256.h"

class PkgReadTap {
public:
    // Armed for reads from fd by this thread until destroyed; one at a time.
    explicit PkgReadTap(int fd);
    ~PkgReadTap();
    PkgReadTap(const PkgReadTap&) = delete;
    PkgReadTap& operator=(const PkgReadTap&) = delete;

    // Called by every copy out of a descriptor (copyFile).
    static void feed(int fd, const void* data, size_t len);

    uint64_t bytes() const { return m_bytes; }
    bool final(uint8_t out[UPG_SHA256_LEN]) { return m_sha.final(out); }

private:
    int m_fd;
    uint64_t m_bytes = 0;
    Sha256 m_sha;
    PkgReadTap* m_outer;
};
