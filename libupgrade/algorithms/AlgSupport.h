// Helpers the algorithm sources share for fields read from a package.
#pragma once

#include <cstddef>
#include <cstring>

#include "PkgFormat.h"
#include "UpgLog.h"

// Module name for "%.*s": the field need not be terminated.
#define UPG_MODNAME(m) static_cast<int>(sizeof((m).name)), (m).name

// Copies the resolved target path into out.  A path that fills its whole
// field without a terminator, or is empty, is refused: it would otherwise run
// into the next field or name no target.
inline bool algTargetPath(const UpdPartInfo& part, char* out, size_t outSize)
{
    const void* end = memchr(part.toPath, '\0', sizeof(part.toPath));
    size_t len = end ? static_cast<size_t>(static_cast<const char*>(end) - part.toPath) : sizeof(part.toPath);
    if (end == nullptr || len == 0 || len >= outSize) {
        LOGE("target path of the module is empty or not terminated\n");
        return false;
    }
    memcpy(out, part.toPath, len + 1);
    return true;
}
