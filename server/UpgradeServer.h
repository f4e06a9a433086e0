// The update server: one object per process that carries out the job the
// upgrade flag asks for and reports it to the client and the remote core.
#pragma once

#include <cstdint>

#include "InstallPlan.h"
#include "RecoveryUpgrade.h"
#include "UsbUevent.h"

// OTA packages: "<dir>/slave/<upgFile>" on the OTA data partition.
#define UPG_OTA_DIR "/storage/ota_data"
#define UPG_OTA_DEV "/dev/mmcblk0p9"
// The two root-filesystem partitions and the length that is copied between
// them after a rootfs module is written, or when the flag asks for a sync.
#define UPG_ROOTFS_PART_A "/dev/mmcblk0p5"
#define UPG_ROOTFS_PART_B "/dev/mmcblk0p6"
#define UPG_ROOTFS_SYNC_LEN 0x4B000000ull
// USB job: the worker's pid (4 raw bytes) and the front port's supply switch.
#define UPG_PROC_PID_FILE "/tmp/UpgPid.txt"
#define UPG_USB_VBUS_PATH "/sys/devices/virtual/board_uio/SoC2FrontUSB_VBUS_EN/uio"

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
    // After a false startUpdPkg: a continued update whose package was
    // refused before any write.  Its request, digest and bits must stay in
    // the flag, so the right package can still finish or restore it.
    bool keepsRequest() const { return m_keepRequest; }
    // Part A of the module copied to part B (backupSize bytes).
    bool moduleBackup(ModuleInfo m);
    // Part B copied back to part A for every module of the plan marked in
    // resBit: only a plan that passed this boot's whole check, never
    // records read again from a package file.
    bool modulesRestore(const InstallPlan& plan);
    // The running root filesystem copied over the other one.
    bool rootfs_moduleSync(UpgradeFlag flag);

    // ---- jobs ----
    bool startUpdOTAPkg();
    bool startUpdUsbPkg();
    // ---- USB job ----
    // Flag 1: starts the manager and uevent threads, power-cycles the port.
    // The uevent thread posts every kernel uevent to the private queue; the
    // manager forks one worker per disk and stops it when the disk goes.
    // Manager and worker talk over a socket pair made before the fork
    // (UsbChannel.h); the manager knows the worker by the pid it forked.
    static void* NetlinkMonitorThread(void* arg);
    static void* UsbUpgProcMgrThread(void* arg);
    // The worker, in the forked child: waits for a mounted disk, installs
    // its package, finalises the flag, asks for the reset and waits for it.
    static void* UsbUpgProc(void* arg);
    // Forks a worker that runs body (UsbUpgProc on the unit); none when one
    // runs or a worker has finished in this boot.
    void createUsbUpgProc(void* (*body)(void*) = UsbUpgProc);
    // Stops the worker; one in an unkillable section is stopped when the
    // section ends.  False when the worker is finishing (flag finalised
    // next, reset requested): it is left to finish.
    bool destroyUsbUpgProc();
    // The running worker's pid as forked; -1 when none runs.
    int usbWorkerPid();
    // The pid file: a record for people and scripts, written by the worker;
    // nothing in the server depends on it.
    int getUpgProcPid();
    void setUpgProcPid(int pid);
    bool resetUsbVBUS();
    bool sndNelinkUevent(NETLINK_MSG* msg);
    bool rcvNelinkUevent(NETLINK_MSG* msg);
    // Path of the package on the mounted disk into out (128 bytes).
    bool findUsbUpgPkg(char* out);
    // Called by a worker once nothing it does may be cut short: the manager
    // no longer stops it, and no other worker runs before the reset.
    void lockWorkerFinish();
    // A section of a USB worker that a kill must not cut (a flag write, a
    // restore); nested calls count.  A stop asked for meanwhile waits for
    // its end.  Nothing for a job without a worker.
    void beginUnkillable();
    void endUnkillable();
    // In the worker: its end of the channel to the manager.
    void setUsbChannel(int fd) { usbChannel = fd; }

    // Flag 4: copies the root filesystem, clears the request, toggles the
    // slot and reports; asks for no reset.
    void startRootfsSync();
    // The request the client sends at its start; no job waits for it.
    void loopWaitingUpgRequest();

    // Id of the uevent queue of the USB job; -1 until opened.
    int32_t netlinkMqId = -1;

private:
    // The worker's end of its channel; -1 outside a USB worker.
    int usbChannel = -1;
    // Sends a report; with waitGrant, returns once the manager granted it.
    void reportToManager(char report, bool waitGrant);
    bool installPackage(int fd, const char* path, ShmDataCtx* ctx);
    bool writeModules(int fd, ShmDataCtx* ctx);
    // The progress so far (package digest, continue state, bits) to NOR.
    bool recordProgress(ShmDataCtx* ctx);
    [[noreturn]] void rebootForModule(const ModuleInfo& mod, ShmDataCtx* ctx);

    // The plan of the package that passed this boot's check; empty (and
    // m_planPassed false) until one did.
    InstallPlan m_plan;
    bool m_planPassed = false;
    bool m_keepRequest = false;
    // The end of an OTA or USB update: request cleared, result recorded,
    // slot toggled and version recorded on success.
    void finaliseUpgFlag(ShmDataCtx* ctx, bool ok);
};

// Waits for signals until the unit is reset or the process is killed.
[[noreturn]] void upgWaitForever();

// The slot that will run after a successful update or sync.
inline char upgOtherSlot(char slot) { return slot == 'b' ? 'a' : 'b'; }
