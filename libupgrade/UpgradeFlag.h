// The upgrade flag: the one 512-byte record in NOR flash that survives a
// reboot.  Little-endian, fixed layout, identical on the 32-bit target and a
// 64-bit host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define UPG_FLAG_MAGIC 0x8148814u
#define UPG_FLAG_MTD_DEV "/dev/mtd0"
#define UPG_FLAG_MTD_OFFSET 0x370000u
#define UPG_FLAG_ERASE_LEN 0x10000u
#define UPG_FLAG_SIZE 512u

enum UpgFlagValue : uint32_t {
    UPG_FLAG_NONE = 0,
    UPG_FLAG_USB = 1,
    UPG_FLAG_OTA = 2,
    UPG_FLAG_ROOTFS_SYNC = 4,
};

enum UpgStateValue : uint8_t {
    UPG_STATE_SUCCESS = 0,
    UPG_STATE_FAILED = 1,
    UPG_STATE_CONTINUE = 2,
    UPG_STATE_UNSET = 0xFF,
};

struct alignas(512) UpgradeFlag {
    uint32_t magic;
    uint32_t flag;
    char upgFile[128];
    uint8_t state;
    char slot;
    uint8_t pkgMd5[16];
    uint8_t pad0[6];
    uint64_t updBit;
    uint64_t resBit;
    char lastVersion[64];
    // Carried by every read-modify-write; a fresh record holds 0.  Only a
    // unit with keys reads it: the lowest security version it installs,
    // raised after each successful signed update.
    uint32_t securityVersion;
    uint8_t reserved[268];
};

// The record is stored as the in-memory bytes; both targets are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UpgradeFlag is stored little-endian");
static_assert(sizeof(UpgradeFlag) == 512, "UpgradeFlag is 512 bytes");
static_assert(alignof(UpgradeFlag) == 512, "UpgradeFlag is 512-byte aligned");
static_assert(offsetof(UpgradeFlag, magic) == 0, "layout");
static_assert(offsetof(UpgradeFlag, flag) == 4, "layout");
static_assert(offsetof(UpgradeFlag, upgFile) == 8, "layout");
static_assert(offsetof(UpgradeFlag, state) == 136, "layout");
static_assert(offsetof(UpgradeFlag, slot) == 137, "layout");
static_assert(offsetof(UpgradeFlag, pkgMd5) == 138, "layout");
static_assert(offsetof(UpgradeFlag, pad0) == 154, "layout");
static_assert(offsetof(UpgradeFlag, updBit) == 160, "layout");
static_assert(offsetof(UpgradeFlag, resBit) == 168, "layout");
static_assert(offsetof(UpgradeFlag, lastVersion) == 176, "layout");
static_assert(offsetof(UpgradeFlag, securityVersion) == 240, "layout");
static_assert(sizeof(UpgradeFlag::securityVersion) == 4, "layout");
static_assert(offsetof(UpgradeFlag, reserved) == 244, "layout");

// The record of a new unit: no request, no result, no progress, slot 'a'.
inline void upgFlagFresh(UpgradeFlag* flag)
{
    memset(flag, 0, sizeof(*flag));
    flag->magic = UPG_FLAG_MAGIC;
    flag->flag = UPG_FLAG_NONE;
    flag->state = UPG_STATE_UNSET;
    flag->slot = 'a';
}

// The base of every read-modify-write of the record: a record without the
// magic (an erased block reads 0xFF) holds no field worth keeping, so it is
// replaced by the fresh record (slot 'a', as on a new unit) before the
// writer changes its fields.  Logs a warning and returns true when it did.
bool upgFlagEditBase(UpgradeFlag* flag);

class RecoveryUpgrade;

// Programs a record into the erased flag block: every byte after the magic
// first, the magic last.  Power lost in the middle then leaves a record
// without the magic, which every reader takes as the erased block, instead
// of a valid-looking magic over a half-written request, slot or result.
bool upgFlagProgram(RecoveryUpgrade* upg, int fd, const UpgradeFlag* flag);

// The clear of the record shared by clearUpgFlag and the flag tool: request,
// package name, result and progress go; slot, last version, security
// version and the reserved bytes stay.
inline void upgFlagClear(UpgradeFlag* flag)
{
    flag->magic = UPG_FLAG_MAGIC;
    flag->flag = UPG_FLAG_NONE;
    memset(flag->upgFile, 0, sizeof(flag->upgFile));
    flag->state = UPG_STATE_UNSET;
    memset(flag->pkgMd5, 0, sizeof(flag->pkgMd5));
    flag->updBit = 0;
    flag->resBit = 0;
}
