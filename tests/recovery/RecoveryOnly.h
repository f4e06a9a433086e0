// A package of one module, the recovery image, installed by recovery_updater
// on a board whose flag is in trouble: the image must land whatever the
// flag does.
#pragma once

#include <unistd.h>

#include "BoardRunUtil.h"
#include "RawPkg.h"

inline testutil::Result installRecoveryOnly(const char* name, RawModule* rec)
{
    using namespace boardrun;
    std::string pkg = hostTempFile(name);
    rec->name = "recovery";
    rec->data = bytes(8192, 1);
    rec->pathA = rec->pathB = "/dev/mmcblk0p9";
    if (!writeAt(pkg, 0, rawPackage(RawHeader(), {*rec}), true))
        return Result{-1, "cannot write the package " + pkg};
    Result r = run(tool("recovery_updater") + " " + pkg);
    unlink(pkg.c_str());
    return r;
}
