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
    // The wrappers quote their path arguments for the shell and refuse a
    // command longer than UPG_CMD_MAX - 1 characters instead of cutting it.
    static constexpr size_t UPG_CMD_MAX = 128;
    bool RunCmd(const char* cmd);
    bool FmtToExt4(const char* dev);
    bool MountPartition(const char* dev, const char* dir);
    bool UmountPartition(const char* target);
    bool Mkdir(const char* dir);
    bool Untar(const char* archive, const char* dir);
    bool RemoveFile(const char* path);
    // Copies length bytes between the current positions; false when the
    // source ends or fails early or the destination cannot take the bytes.
    bool copyFile(int dst, int src, uint64_t length);
    void systemReboot();
    // Last path component of path into name (nameSize bytes, always
    // terminated); false if it does not fit or there is none.
    bool getFilename(const char* path, char* name, size_t nameSize);
    // Single-quotes arg for /bin/sh into out; false if it does not fit.
    static bool shellQuote(const char* arg, char* out, size_t outSize);

    // ---- server/client IPC and shared context ----
};
