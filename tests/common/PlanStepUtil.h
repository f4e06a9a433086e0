// A plan step for one record, as the install plan resolves it for a slot:
// for tests that run one algorithm on a target the plan would not pass, to
// reach the algorithm's own refusals.
#pragma once

#include "InstallPlan.h"

namespace testutil {

inline PlanStep stepFor(const ModuleInfo& m, uint8_t slot = 'a')
{
    PlanStep s;
    s.record = m;
    s.target.part = updPartForSlot(m, slot);
    return s;
}

} // namespace testutil
