// One step of an install plan carried out: create the module's algorithm,
// run it.  What comes between (skipping, backups) stays with the driver.
#pragma once

#include <cstdint>
#include <memory>

#include "InstallPlan.h"
#include "PkgFormat.h"
#include "RecoveryUpgrade.h"
#include "UpdateAlgorithms.h"

class ModuleUpdate {
public:
    // fd: the package the plan was built from.  The algorithm is given the
    // step; its record also goes into the shared context for the
    // context's other readers.
    ModuleUpdate(RecoveryUpgrade* upg, int fd, const PlanStep& step);

    const UpdPartInfo& target() const { return m_step.target.part; }
    // The algorithm number of the resolved target.
    int32_t alg() const { return m_step.target.part.alg; }

    // Creates the algorithm for alg(); false when the number has no class
    // here, or one without the AlgUse bits `uses` (the mismatch line is
    // logged and the module is to be skipped).
    bool create(uint32_t uses = ALG_USE_SERVER);
    // Runs the created algorithm; false when it fails or none was created.
    bool run();

private:
    RecoveryUpgrade* m_upg;
    int m_fd;
    PlanStep m_step;
    std::unique_ptr<UpdateContext> m_context;
};
