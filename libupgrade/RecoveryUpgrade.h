// Chief header of the upgrade library: the base class of every upgrade
// component, with the records and IPC it works on.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "PkgFormat.h"
#include "UpgradeFlag.h"
#include "UpgradeIpc.h"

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
    // Records are read whole (512 bytes); a short read is a failure.
    bool getPkgHeader(int fd, PkgHeader* header);
    bool getModuleInfo(int fd, uint64_t offset, ModuleInfo* info);
    // Target of the module for this update: the slot that is not running for
    // an A/B pair, else part A.
    bool getUpdPartInfo(ModuleInfo info, UpdPartInfo* part);
    // Project, length and MD5 check of the whole package.
    bool pkgIsValid(int fd);
    // Layout check of the whole package, for a package driver to run before
    // its first write: all pkgNum records lie inside the file, one after the
    // other; each module's data lies between its record and the next one,
    // inside the file, without a sum that wraps; each target record the
    // update will use (see PkgSlots) has a terminated, non-empty path where
    // its algorithm writes to a path, and an offset whose range stays
    // within a 64-bit file offset.  Reads the header and one 512-byte record
    // per module; logs one line and returns false at the first fault.  The
    // MD5 is pkgIsValid's; the file position is left anywhere.
    // With records, the records checked, with their positions, for a
    // caller that goes on with them (the install plan).
    bool pkgLayoutIsValid(int fd, PkgSlots slots = PkgSlots::Running, std::vector<PkgRecord>* records = nullptr);
    // The header's project and the package length (no reads of the body).
    bool pkgFrameIsValid(int fd, PkgHeader* header);
    // pkgIsValid, and in the same reads the MD5 of each of the count data
    // ranges (ascending, not overlapping) into its md5.  With wholeSha256,
    // also the SHA-256 of the whole file (header included) into it and of
    // each of the shaCount ranges of shaMods (ascending, not overlapping)
    // into its sha256; false when they cannot be computed.
    bool pkgDigestIsValid(int fd, PkgDataDigest* mods, size_t count, uint8_t* wholeSha256 = nullptr,
                          PkgDataDigest* shaMods = nullptr, size_t shaCount = 0);
    bool moduleIsValid(int fd, ModuleInfo* info);
    // MD5 of length bytes from the current position, which is restored.
    bool md5sumCalc(int fd, uint64_t length, unsigned char* md5);
    bool md5sumIsMatch(const unsigned char* md51, const unsigned char* md52);
    void printMD5(const char* prefix, const unsigned char* md5);
    void printPkgHeader(PkgHeader header);
    void printModuleInfo(ModuleInfo info);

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
    // Opens a file named on a command line or in a package (open flags as
    // given, plus close-on-exec) only if it is a regular file, or with
    // allowBlockDevice a block device.  A FIFO without a writer or a device
    // would block or act on the open, so the kind is looked at first and
    // again on the descriptor, which is opened without blocking.  Returns
    // the descriptor, or -1: *otherKind (when given) then names the kind of
    // file refused ("FIFO", "directory", ...), or is null and errno holds
    // the open's error.  Logs nothing: each tool words its own refusal.
    static int openRegularFile(const char* path, int flags, bool allowBlockDevice, const char** otherKind);

    // ---- USB package discovery ----
    // A string list is one malloc'ed block of consecutive NUL-terminated
    // paths plus a count; the caller walks it and frees it.  A method that
    // finds nothing hands out no block (null, count 0).  Mount points and
    // paths handed between the methods fit in UPG_USB_PATH_SIZE bytes; one
    // that does not fit is skipped with a line, never cut.
    static constexpr size_t UPG_USB_PATH_SIZE = 128;
    bool getUsbDevMntPath(const char* dev, char* mnt, size_t mntSize = UPG_USB_PATH_SIZE);
    bool findPrefixFiles(const char* prefix, const char* dir, char** list, unsigned int* count);
    bool usbDevIsMounted();
    bool findPrefixUdiskFiles(const char* prefix, char** list, unsigned int* count);
    bool findUdiskFile(const char* name, char* out, size_t outSize = UPG_USB_PATH_SIZE);
    bool findLatestUpgFile(char* out, size_t outSize = UPG_USB_PATH_SIZE);

    // ---- server/client IPC and shared context ----
    // Queues and the segment are opened on first use and kept for the
    // process; -1 / null until then.
    static int g_s_mq;  // server to client
    static int g_c_mq;  // client to server
    static ShmDataCtx* shm_data;
    static RecoveryUpgrade* recoveryUpgrade;
    bool serverSendMsg(MSG_t& msg, int flags);
    bool serverReceiveMsg(MSG_t* msg, int flags);
    bool clientSendMsg(MSG_t& msg, int flags);
    bool clientReceiveMsg(MSG_t* msg, int flags);
    // Status code to the client; waits while the queue is full.
    bool upgSndStat(long cmd, long value);
    ShmDataCtx* getShmDataCtx();
};
