// The update algorithms: one strategy class per way of writing a module, and
// the context that runs one of them.
#pragma once

#include "PkgFormat.h"
#include "RecoveryUpgrade.h"

// Each algorithm keeps the caller's package descriptor (never closed here)
// and the position of the module record, which is stored only: the module
// itself is read from the shared context.
#define UPG_DECLARE_ALGORITHM(Name)                                   \
    class Name : public RecoveryUpgrade {                             \
    public:                                                           \
        Name(int fd, int modulePos) : fd(fd), modulePos(modulePos) {} \
        bool update() override;                                       \
                                                                      \
    private:                                                          \
        int32_t fd;                                                   \
        int32_t modulePos;                                            \
    }

UPG_DECLARE_ALGORITHM(NorflashUpgrade);
UPG_DECLARE_ALGORITHM(MmcblkUpgrade);
UPG_DECLARE_ALGORITHM(TarPkgUpgrade);
UPG_DECLARE_ALGORITHM(FsFmtUpgrade);
UPG_DECLARE_ALGORITHM(RemoteMcuUpgrade);
UPG_DECLARE_ALGORITHM(DecoderUpgrade);

#undef UPG_DECLARE_ALGORITHM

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

// The algorithm object for an UpdAlg value (the alg of the module's resolved
// target), to be handed to an UpdateContext.  Null for a value without a
// class, after logging the mismatch line with the module's name; the caller
// then goes on with the next module.
RecoveryUpgrade* newUpdateAlgorithm(int32_t alg, int fd, int modulePos, const ModuleInfo& module);

// Defined by the decoder algorithm's source only; see newUpdateAlgorithm.
RecoveryUpgrade* newDecoderUpgrade(int fd, int modulePos);
