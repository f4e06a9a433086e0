// Chief header of the upgrade library: the base class of every upgrade
// component, with the records and IPC it works on.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "UpgradeFlag.h"

class RecoveryUpgrade {
public:
    RecoveryUpgrade() = default;
    virtual ~RecoveryUpgrade() = default;
    RecoveryUpgrade(const RecoveryUpgrade&) = delete;
    RecoveryUpgrade& operator=(const RecoveryUpgrade&) = delete;

    // Process-wide instance, made on first use (before any thread exists).
    static RecoveryUpgrade* getInstance();

    // The one strategy operation of the update algorithms.
    virtual bool update();

    // ---- NOR access and the upgrade flag ----
    bool mtdRead(int fd, uint64_t offset, uint64_t length, void* buf);
    bool mtdWrite(int fd, uint64_t offset, uint64_t length, const void* buf);
    bool mtdErase(int fd, uint64_t offset, uint64_t length, uint32_t unlock);
    bool getUpgFlag(UpgradeFlag* flag);
    bool setUpgFlag(UpgradeFlag flag);
    bool clearUpgFlag();
    bool setUpgCompState(uint8_t state);
    bool getUpgCompState(unsigned char* state);

    // ---- package format ----

    // ---- storage and shell primitives ----

    // ---- server/client IPC and shared context ----
};
