// Steps every algorithm's update() starts with, and helpers for fields read
// from a package.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "InstallPlan.h"
#include "PkgFormat.h"
#include "RecoveryUpgrade.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

// Module name for "%.*s": the field need not be terminated.
#define UPG_MODNAME(m) static_cast<int>(sizeof((m).name)), (m).name

// The caller's function and line: the shared steps log as the algorithm's
// update() would, so its lines keep their place and attribution.
struct AlgSite {
    const char* func;
    int line;
};
#define ALG_SITE AlgSite{__func__, __LINE__}
#define ALG_LOGE(at, fmt, ...) UPG_LOG_SITE((at).func, (at).line, UPG_LOG_ERROR, "ERROR", fmt, ##__VA_ARGS__)

// Copies the resolved target path into out.  A path that fills its whole
// field without a terminator, or is empty, is refused: it would otherwise run
// into the next field or name no target.  So is one that is not absolute:
// quoting does not stop "-V" from being an option to mkfs or mount.
inline bool algTargetPath(const UpdPartInfo& part, char* out, size_t outSize)
{
    const void* end = memchr(part.toPath, '\0', sizeof(part.toPath));
    size_t len = end ? static_cast<size_t>(static_cast<const char*>(end) - part.toPath) : sizeof(part.toPath);
    if (end == nullptr || len == 0 || len >= outSize) {
        LOGE("target path of the module is empty or not terminated\n");
        return false;
    }
    if (part.toPath[0] != '/') {
        LOGE("target path %s of the module is not absolute\n", part.toPath);
        return false;
    }
    memcpy(out, part.toPath, len + 1);
    return true;
}

// Seeks to an offset taken from a package.  One beyond what a file offset can
// say fails with EINVAL rather than wrapping to a negative position.
inline bool algSeek(int fd, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// First step of every algorithm: a valid package descriptor, then the
// module record of its plan step.
inline bool algStepModule(AlgSite at, int fd, const PlanStep& step, ModuleInfo* mod)
{
    if (fd < 0) {
        ALG_LOGE(at, "update Parameters error!\n");
        return false;
    }
    *mod = step.record;
    return true;
}

// The module's target for the slot being written, with its path terminated.
struct AlgTarget {
    UpdPartInfo part;
    char toPath[sizeof(UpdPartInfo::toPath)];
};

// The part the plan resolved for the step.  The path is checked again: a
// plan never hands over a bad one, so this refusal guards other callers.
inline bool algStepTarget(const PlanStep& step, AlgTarget* target)
{
    target->part = step.target.part;
    return algTargetPath(target->part, target->toPath, sizeof(target->toPath));
}

// Whether something is mounted on dir: it lies on another filesystem than its
// parent, or is the root itself.  A missing dir is no mount point.
inline bool algIsMountPoint(const char* dir)
{
    struct stat self, parent;
    if (stat(dir, &self) != 0)
        return false;
    if (stat((std::string(dir) + "/..").c_str(), &parent) != 0)
        return true;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}
