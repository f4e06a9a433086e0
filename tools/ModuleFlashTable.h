// The fixed boot-chain locations module_flasher writes: one row per id.
// Fixed layout (280 bytes a row), identical on the 32-bit target and a
// 64-bit host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PkgFormat.h"
#include "UpgradeFlag.h"

struct ModuleFlashEntry {
    char id[64];         // the command-line <id>
    int32_t kind;        // UpdAlg: NORFLASH, MMCBLK, MMCBLKBOOT0, MMCBLKBOOT1
    char device[68];
    uint64_t offset;     // byte offset on the device
    uint64_t sizeLimit;  // largest image accepted
    char desc[128];      // shown in the usage
};

static_assert(sizeof(ModuleFlashEntry) == 280, "ModuleFlashEntry is 280 bytes");
static_assert(offsetof(ModuleFlashEntry, id) == 0, "layout");
static_assert(offsetof(ModuleFlashEntry, kind) == 64, "layout");
static_assert(offsetof(ModuleFlashEntry, device) == 68, "layout");
static_assert(offsetof(ModuleFlashEntry, offset) == 136, "layout");
static_assert(offsetof(ModuleFlashEntry, sizeLimit) == 144, "layout");
static_assert(offsetof(ModuleFlashEntry, desc) == 152, "layout");

constexpr size_t MODULE_FLASH_ROWS = 10;

constexpr ModuleFlashEntry module_info[MODULE_FLASH_ROWS] = {
    {"m3_xl", NORFLASH, "/dev/mtd0", 0x0, 0x40000, "update m3 xloader"},
    {"uenv", NORFLASH, "/dev/mtd0", 0x40000, 0x10000, "update uboot environment"},
    {"fip", NORFLASH, "/dev/mtd0", 0x50000, 0x100000, "update m3 os. uboot. and ..."},
    {"ap_xl", NORFLASH, "/dev/mtd0", 0x150000, 0x20000, "update bl2"},
    {"logo", NORFLASH, "/dev/mtd0", 0x170000, 0x200000, "update logo"},
    {"mmcblkboot0", MMCBLKBOOT0, "/dev/mmcblk0boot0", 0x0, 0x800000, "update ramdisk, which use for upgrade"},
    {"mmcblkboot1", MMCBLKBOOT1, "/dev/mmcblk0boot1", 0x0, 0x800000, "update upgrade program"},
    {"gpt", MMCBLK, "/dev/mmcblk0", 0x0, 0x400000, "update gpt.bin"},
    {"bootfs", MMCBLK, "/dev/mmcblk0", 0x600000, 0x1000000, "update bootfs, which contains kernel & dtb"},
    {"rootfs", MMCBLK, "/dev/mmcblk0", 0x1600000, 0x4B000000, "update rootfs"},
};

static_assert(sizeof(module_info) == 2800, "the table is 10 rows of 280 bytes");

// No NOR row may reach the upgrade-flag record.
constexpr bool moduleFlashNorRowsClearOfFlag()
{
    for (const ModuleFlashEntry& e : module_info) {
        if (e.kind == NORFLASH && e.offset + e.sizeLimit > UPG_FLAG_MTD_OFFSET)
            return false;
    }
    return true;
}
static_assert(moduleFlashNorRowsClearOfFlag(), "a NOR row overlaps the upgrade flag");
