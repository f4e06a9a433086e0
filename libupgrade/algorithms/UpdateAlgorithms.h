// The update algorithms: one strategy class per way of writing a module, the
// registry that maps a module's algorithm number to its class, and the
// context that runs one of them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "InstallPlan.h"
#include "PkgFormat.h"
#include "RecoveryUpgrade.h"

// Each algorithm keeps the caller's package descriptor (never closed here)
// and a copy of its install-plan step: the module record as checked and the
// part resolved for this slot, which is what it writes.  A class is declared
// where others may name it; one that nobody names lives wholly in its own
// source.

class NorflashUpgrade : public RecoveryUpgrade {
public:
    NorflashUpgrade(int fd, const PlanStep& step) : fd(fd), step(step) {}
    bool update() override;

private:
    int32_t fd;
    PlanStep step;
};

class MmcblkUpgrade : public RecoveryUpgrade {
public:
    MmcblkUpgrade(int fd, const PlanStep& step) : fd(fd), step(step) {}
    bool update() override;

private:
    int32_t fd;
    PlanStep step;
};

class TarPkgUpgrade : public RecoveryUpgrade {
public:
    TarPkgUpgrade(int fd, const PlanStep& step) : fd(fd), step(step) {}
    bool update() override;

private:
    int32_t fd;
    PlanStep step;
};

class FsFmtUpgrade : public RecoveryUpgrade {
public:
    FsFmtUpgrade(int fd, const PlanStep& step) : fd(fd), step(step) {}
    bool update() override;

private:
    int32_t fd;
    PlanStep step;
};

class RemoteMcuUpgrade : public RecoveryUpgrade {
public:
    RemoteMcuUpgrade(int fd, const PlanStep& step) : fd(fd), step(step) {}
    bool update() override;

private:
    int32_t fd;
    PlanStep step;
};

class DecoderUpgrade : public RecoveryUpgrade {
public:
    DecoderUpgrade(int fd, const PlanStep& step) : fd(fd), step(step) {}
    bool update() override;

private:
    int32_t fd;
    PlanStep step;
};

class UpdateContext {
public:
    explicit UpdateContext(RecoveryUpgrade* strategy) : m_strategy(strategy) {}
    ~UpdateContext();
    UpdateContext(const UpdateContext&) = delete;
    UpdateContext& operator=(const UpdateContext&) = delete;

    bool update();

private:
    RecoveryUpgrade* m_strategy;
};

// ---- the registry ----
//
// Every algorithm's source registers its class for its UpdAlg value(s) with
// UPG_REGISTER_ALGORITHM, so a program has exactly the algorithms whose
// objects it links.  The server's package driver may run every registered
// algorithm; these bits say who else may.
enum AlgUse : uint32_t {
    // The server's driver only; as a need: any registered class.
    ALG_USE_SERVER = 0,
    // recovery_updater's package pass runs it.
    ALG_USE_RECOVERY = 1u << 0,
    // recovery_updater's recovery pass may write the recovery system with
    // it: a plain image copied to NOR or eMMC.
    ALG_USE_RECOVERY_SYSTEM = 1u << 1,
};

using AlgFactory = RecoveryUpgrade* (*)(int fd, const PlanStep& step);

struct AlgEntry {
    int32_t alg;
    const char* className;
    AlgFactory make;
    uint32_t uses;  // AlgUse bits
};

// Registration of one class, made by a static object in the class's source.
// A number registered twice stops the program at start: which class won
// would depend on the link order.
struct AlgRegistrar {
    AlgRegistrar(const char* className, AlgFactory make, uint32_t uses, std::initializer_list<int32_t> algs);
};

#define UPG_REGISTER_ALGORITHM(Class, uses, ...)                                                       \
    static const AlgRegistrar s_upgRegister##Class(                                                    \
        #Class, [](int fd, const PlanStep& step) -> RecoveryUpgrade* { return new Class(fd, step); }, \
        (uses), {__VA_ARGS__})

// The registration of an UpdAlg value in this program; null when none.
const AlgEntry* findUpdateAlgorithm(int32_t alg);
// Every registration of this program, by ascending number.
std::vector<AlgEntry> updateAlgorithms();

// The algorithm object for a plan step (the alg of its resolved target),
// to be handed to an UpdateContext.  Null for a value without a class in
// this program, or whose class lacks one of the `uses` bits, after logging
// the mismatch line with the module's name; the caller then goes on as its
// pass requires.
RecoveryUpgrade* newUpdateAlgorithm(int fd, const PlanStep& step, uint32_t uses = ALG_USE_SERVER);
