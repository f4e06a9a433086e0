// The frame that runs one update algorithm, and the registry that maps a
// module's algorithm number to its class for every package walker.
#include "UpdateAlgorithms.h"

#include <algorithm>
#include <cstdlib>

#include "AlgSupport.h"
#include "UpgLog.h"

namespace {

// Filled by static constructors before main, read afterwards: no lock.  A
// fixed table keeps registration free of allocation and of the order in
// which the objects' initialisers run (it is zero-initialised first).
constexpr size_t MAX_REGISTERED = 32;

struct Registry {
    AlgEntry entries[MAX_REGISTERED];
    size_t count;
};

Registry& registry()
{
    static Registry r;
    return r;
}

[[noreturn]] void registrationFault()
{
    fflush(stdout);
    abort();
}

} // namespace

AlgRegistrar::AlgRegistrar(const char* className, AlgFactory make, uint32_t uses, std::initializer_list<int32_t> algs)
{
    Registry& r = registry();
    for (int32_t alg : algs) {
        if (const AlgEntry* other = findUpdateAlgorithm(alg)) {
            LOGE("update algorithm(%d) registered by both %s and %s\n", alg, other->className, className);
            registrationFault();
        }
        if (r.count == MAX_REGISTERED) {
            LOGE("update algorithm(%d) of %s: more than %zu registrations\n", alg, className, MAX_REGISTERED);
            registrationFault();
        }
        r.entries[r.count++] = AlgEntry{alg, className, make, uses};
    }
}

const AlgEntry* findUpdateAlgorithm(int32_t alg)
{
    const Registry& r = registry();
    for (size_t i = 0; i < r.count; i++) {
        if (r.entries[i].alg == alg)
            return &r.entries[i];
    }
    return nullptr;
}

std::vector<AlgEntry> updateAlgorithms()
{
    const Registry& r = registry();
    std::vector<AlgEntry> all(r.entries, r.entries + r.count);
    std::sort(all.begin(), all.end(), [](const AlgEntry& a, const AlgEntry& b) { return a.alg < b.alg; });
    return all;
}

UpdateContext::~UpdateContext()
{
    if (m_strategy != nullptr) {
        delete m_strategy;
        m_strategy = nullptr;
    }
}

bool UpdateContext::update()
{
    return m_strategy != nullptr && m_strategy->update();
}

RecoveryUpgrade* newUpdateAlgorithm(int fd, const PlanStep& step, uint32_t uses)
{
    const int32_t alg = step.target.part.alg;
    const AlgEntry* e = findUpdateAlgorithm(alg);
    if (e == nullptr || (e->uses & uses) != uses) {
        LOGE(" #### module(%.*s) update algorithm(%d) mismatch!\n", UPG_MODNAME(step.record), alg);
        return nullptr;
    }
    return e->make(fd, step);
}
