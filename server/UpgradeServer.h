// The update server: one object per process that carries out the job the
// upgrade flag asks for and reports it to the client and the remote core.
#pragma once

#include <cstdint>

#include "RecoveryUpgrade.h"

// OTA packages: "<dir>/slave/<upgFile>" on the OTA data partition.
#define UPG_OTA_DIR "/storage/ota_data"
#define UPG_OTA_DEV "/dev/mmcblk0p9"
// The two root-filesystem partitions and the length that is copied between
// them after a rootfs module is written, or when the flag asks for a sync.
#define UPG_ROOTFS_PART_A "/dev/mmcblk0p5"
#define UPG_ROOTFS_PART_B "/dev/mmcblk0p6"
#define UPG_ROOTFS_SYNC_LEN 0x4B000000ull
// A module whose name starts with this is a root filesystem.
#define UPG_ROOTFS_PREFIX "rootfs"

class UpgradeServer : public RecoveryUpgrade {
public:
    // Made on the first call, in main before any thread exists.
    static UpgradeServer* getInstance();
    static UpgradeServer* server;

    bool init();

    // ---- reporting ----
    // Reset request to the remote core; it resets the unit some time later.
    bool systemReboot();
    // 1: an update or sync is running; 0: it has ended.
    void rpmsgSndUpdStat(unsigned char s);
    // Result of a rootfs sync.
    void rpmsgSndUpdResult(unsigned char r);
    // One status message to the client (value 0 throughout).
    bool sndUpgMsgToClient(long code, long value);

    // ---- package update driver ----
    // Installs the package; false after the restore of backed-up modules.
    // Does not return when a module asks for a reboot.
    bool startUpdPkg(const char* path);
    // Part A of the module copied to part B (backupSize bytes).
    bool moduleBackup(ModuleInfo m);
    // Part B copied back to part A for every module marked in resBit.
    bool modulesRestore(int fd);
    // The running root filesystem copied over the other one.
    bool rootfs_moduleSync(UpgradeFlag flag);

    // ---- jobs ----
    bool startUpdOTAPkg();
    bool startUpdUsbPkg();
    // Flag 4: copies the root filesystem, clears the request, toggles the
    // slot and reports; asks for no reset.
    void startRootfsSync();
    // The request the client sends at its start; no job waits for it.
    void loopWaitingUpgRequest();

    // Id of the uevent queue of the USB job; -1 until opened.
    int32_t netlinkMqId = -1;

private:
    bool installPackage(int fd, const char* path, ShmDataCtx* ctx);
    bool writeModules(int fd, ShmDataCtx* ctx);
    [[noreturn]] void rebootForModule(const ModuleInfo& mod, ShmDataCtx* ctx);
    // The end of an OTA or USB update: request cleared, result recorded,
    // slot toggled and version recorded on success.
    void finaliseUpgFlag(ShmDataCtx* ctx, bool ok);
};

// Waits for signals until the unit is reset or the process is killed.
[[noreturn]] void upgWaitForever();

// The slot that will run after a successful update or sync.
inline char upgOtherSlot(char slot) { return slot == 'b' ? 'a' : 'b'; }
