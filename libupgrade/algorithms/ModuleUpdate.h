// The step every package walker takes for one module: resolve the target
// for this update, create the module's algorithm, run it.  What comes
// between the steps (which algorithms a program allows, skipping, backups)
// stays with the walker.
#pragma once

#include <cstdint>
#include <memory>

#include "ModuleWalk.h"
#include "PkgFormat.h"
#include "RecoveryUpgrade.h"
#include "UpdateAlgorithms.h"

class ModuleUpdate {
public:
    // mod: the walk's current module (copied here); the walk has put it
    // into the shared context too, where the algorithm reads it.
    ModuleUpdate(RecoveryUpgrade* upg, const ModuleWalk& walk, const ModuleInfo& mod);

    // The target record getUpdPartInfo selects; false (logged) when the
    // flag that names the running slot cannot be read.
    bool resolve();
    const UpdPartInfo& target() const { return m_target; }
    // The algorithm number of the resolved target.
    int32_t alg() const { return m_target.alg; }

    // Creates the algorithm for alg(); false when the number has no class
    // here, or one without the AlgUse bits `uses` (the mismatch line is
    // logged and the module is to be skipped).
    bool create(uint32_t uses = ALG_USE_SERVER);
    // Runs the created algorithm; false when it fails or none was created.
    bool run();

private:
    RecoveryUpgrade* m_upg;
    int m_fd;
    int m_modulePos;
    ModuleInfo m_mod;
    UpdPartInfo m_target{};
    std::unique_ptr<UpdateContext> m_context;
};
