// The update package file: a 512-byte header, then a chain of 512-byte module
// records, each pointing at its data.  Little-endian, fixed layout, identical
// on the 32-bit target and a 64-bit host.
#pragma once

#include <cstddef>
#include <cstdint>

#define UPG_PKG_HEADER_SIZE 512u
#define UPG_MODULE_INFO_SIZE 512u
#define UPG_PKG_PROJECT "LumenoD3"
#define UPG_PKG_PROJECT_LEN 8u
#define UPG_MD5_LEN 16u
// The flag keeps one progress bit per module in a 64-bit word.
#define UPG_PKG_MAX_MODULES 64u

// ModuleInfo.a_b_mode
#define UPG_AB_MODE_PAIR 1u    // module goes to the slot that is not running
#define UPG_AB_MODE_BACKUP 2u  // part A is the target, part B its backup area
// ModuleInfo.sr_flag bits
#define UPG_SR_REBOOT 2u       // unit reboots after this module
#define UPG_SR_KEEP_MOUNT 8u   // a formatted target stays mountable

enum UpdAlg : int32_t {
    NORFLASH = 0,
    MMCBLK = 1,
    MMCBLKBOOT0 = 2,
    MMCBLKBOOT1 = 3,
    FILESYSTEM = 4,
    REMOTE_MCU = 5,
    NOR_ERASE = 6,
    MMCBLK_FORMAT = 7,
    FS_FORMAT = 8,
    RESERVE = 9,
    DECODER_TP68XX = 10,
    MAX_ALG = 11,
};

// Indexed by UpdAlg; MAX_ALG + 1 entries.
extern const char* const UpdAlgToString[MAX_ALG + 1];
// Name of an algorithm value read from a package; "UNKNOWN" when out of range.
const char* updAlgName(int32_t alg);
// Value of an algorithm name (exact match of the table, MAX_ALG excluded);
// -1 if there is none.
int32_t updAlgFromName(const char* name);
// Whether the algorithm writes to the path of its target record.  The
// microcontroller and decoder algorithms reach a fixed device, and a value
// without an algorithm writes nothing, so their paths may be empty.
bool updAlgUsesTargetPath(int32_t alg);

// A module whose name starts with this is a root filesystem: the other
// slot's copy is synced after it.
#define UPG_ROOTFS_PREFIX "rootfs"

// The target records a whole-package check covers.
enum class PkgSlots {
    Running,  // the part getUpdPartInfo selects for the running slot (unit)
    Both,     // both parts of an A/B pair: a package checked off the unit
};

struct PkgHeader {
    char platform[64];
    char project[64];
    char version[64];
    uint32_t pkgNum;
    uint32_t pad0;
    uint64_t pkgSize;  // bytes after the header
    uint8_t md5[UPG_MD5_LEN];
    char os_ver[32];
    char app_ver[256];
};

// The resolved target of one module: a verbatim copy of part A or part B.
struct UpdPartInfo {
    UpdAlg alg;
    char toPath[128];
    uint32_t pad0;
    uint64_t toOffset;
};

struct ModuleInfo {
    char name[64];
    uint64_t offset;  // file offset of the data
    uint64_t size;    // length of the data; next record at offset + size
    UpdAlg alg_a;
    char toPath_a[128];
    uint32_t pad_a;
    uint64_t toOffset_a;
    UpdAlg alg_b;
    char toPath_b[128];
    uint32_t pad_b;
    uint64_t toOffset_b;
    uint8_t md5[UPG_MD5_LEN];
    uint32_t a_b_mode;
    uint32_t sr_flag;
    uint64_t backupSize;
    uint8_t reserved[112];
};

// A module record as found in a package, with its file offset.
struct PkgRecord {
    uint64_t pos;
    ModuleInfo info;
};

// A data range of a package and the digests of its bytes (the SHA-256
// only when the check is asked for the whole file's too).
struct PkgDataDigest {
    uint64_t offset;
    uint64_t size;
    uint8_t md5[UPG_MD5_LEN];
    uint8_t sha256[32];
};

#define UPG_MODULE_PART_A_OFFSET 80u
#define UPG_MODULE_PART_B_OFFSET 224u

// The part of a module for the given running slot: an A/B pair goes to the
// slot that is not running ('b' runs: part A; anything else: part B).
UpdPartInfo updPartForSlot(const ModuleInfo& info, uint8_t runningSlot);

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "package records are stored little-endian");
static_assert(sizeof(UpdAlg) == 4, "UpdAlg is 32-bit");

static_assert(sizeof(PkgHeader) == UPG_PKG_HEADER_SIZE, "PkgHeader is 512 bytes");
static_assert(offsetof(PkgHeader, platform) == 0, "layout");
static_assert(offsetof(PkgHeader, project) == 64, "layout");
static_assert(offsetof(PkgHeader, version) == 128, "layout");
static_assert(offsetof(PkgHeader, pkgNum) == 192, "layout");
static_assert(offsetof(PkgHeader, pad0) == 196, "layout");
static_assert(offsetof(PkgHeader, pkgSize) == 200, "layout");
static_assert(offsetof(PkgHeader, md5) == 208, "layout");
static_assert(offsetof(PkgHeader, os_ver) == 224, "layout");
static_assert(offsetof(PkgHeader, app_ver) == 256, "layout");

static_assert(sizeof(UpdPartInfo) == 144, "UpdPartInfo is 144 bytes");
static_assert(offsetof(UpdPartInfo, alg) == 0, "layout");
static_assert(offsetof(UpdPartInfo, toPath) == 4, "layout");
static_assert(offsetof(UpdPartInfo, pad0) == 132, "layout");
static_assert(offsetof(UpdPartInfo, toOffset) == 136, "layout");

static_assert(sizeof(ModuleInfo) == UPG_MODULE_INFO_SIZE, "ModuleInfo is 512 bytes");
static_assert(offsetof(ModuleInfo, name) == 0, "layout");
static_assert(offsetof(ModuleInfo, offset) == 64, "layout");
static_assert(offsetof(ModuleInfo, size) == 72, "layout");
static_assert(offsetof(ModuleInfo, alg_a) == UPG_MODULE_PART_A_OFFSET, "layout");
static_assert(offsetof(ModuleInfo, toPath_a) == 84, "layout");
static_assert(offsetof(ModuleInfo, pad_a) == 212, "layout");
static_assert(offsetof(ModuleInfo, toOffset_a) == 216, "layout");
static_assert(offsetof(ModuleInfo, alg_b) == UPG_MODULE_PART_B_OFFSET, "layout");
static_assert(offsetof(ModuleInfo, toPath_b) == 228, "layout");
static_assert(offsetof(ModuleInfo, pad_b) == 356, "layout");
static_assert(offsetof(ModuleInfo, toOffset_b) == 360, "layout");
static_assert(offsetof(ModuleInfo, md5) == 368, "layout");
static_assert(offsetof(ModuleInfo, a_b_mode) == 384, "layout");
static_assert(offsetof(ModuleInfo, sr_flag) == 388, "layout");
static_assert(offsetof(ModuleInfo, backupSize) == 392, "layout");
static_assert(offsetof(ModuleInfo, reserved) == 400, "layout");
// Each part of a module record is laid out as an UpdPartInfo.
static_assert(offsetof(ModuleInfo, toPath_a) - offsetof(ModuleInfo, alg_a) == offsetof(UpdPartInfo, toPath), "layout");
static_assert(offsetof(ModuleInfo, toOffset_a) - offsetof(ModuleInfo, alg_a) == offsetof(UpdPartInfo, toOffset), "layout");
static_assert(offsetof(ModuleInfo, toPath_b) - offsetof(ModuleInfo, alg_b) == offsetof(UpdPartInfo, toPath), "layout");
static_assert(offsetof(ModuleInfo, toOffset_b) - offsetof(ModuleInfo, alg_b) == offsetof(UpdPartInfo, toOffset), "layout");
