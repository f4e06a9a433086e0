// The install plan: a package turned into plain data before the first
// write.  Every record, target and digest a package driver relies on is
// checked here, whole, so a package that would fail half way fails before
// any device changes; the driver then only executes the steps.
#pragma once

#include <cstdint>
#include <vector>

#include "PkgFormat.h"
#include "PkgStatement.h"
#include "RecoveryUpgrade.h"

// What the target of a step was found to be.
enum class PlanTarget : uint8_t {
    None,     // nothing is written (no class here)
    Mtd,      // NOR flash: geometry from MEMGETINFO
    Block,    // eMMC device or partition: size from BLKGETSIZE64
    CharDev,  // a fixed serial line or rpmsg node of a peer
};

// One part a step copies to or from (the written range, a backup area).
struct PlanPart {
    UpdPartInfo part{};
    PlanTarget kind = PlanTarget::None;
    uint64_t deviceSize = 0;  // bytes; 0 where the kind has no size
    uint32_t eraseSize = 0;   // NOR only
};

struct PlanStep {
    uint32_t index = 0;       // from 0 in package order: its bit in the flag
    uint64_t recordPos = 0;   // file offset of the record
    ModuleInfo record{};      // the record as checked
    bool hasClass = false;    // false: skipped, the mismatch line at its turn
    PlanPart target;          // the resolved part for this slot
    bool readsBack = false;   // its algorithm compares the record MD5 after writing
    bool backup = false;      // a_b_mode 2: part A copied to backupArea first
    PlanPart backupArea;      // part B of a backed-up module
    bool reboot = false;      // sr_flag asks for a reset after this module
    bool rootfsCopy = false;  // a root filesystem: the other slot is synced
    // A signed package: the SHA-256 the bytes read for writing must have.
    bool checkSha = false;
    uint8_t sha256[UPG_SHA256_LEN] = {};
};

enum class PlanFault : uint8_t {
    None,
    Header,   // the header cannot be read
    Digest,   // project, length or package MD5 (as pkgIsValid)
    Layout,   // records, data ranges, module count
    Target,   // a target is not the device its algorithm needs, or too small
    ModuleMd5,  // a read-back module's data differs from its record MD5
    Signature,  // keys on the unit: signature missing, bad, or not of this package
    Rollback,   // keys on the unit: a security version below the unit's
};

struct InstallPlan {
    PkgHeader header{};
    std::vector<PlanStep> steps;
    PlanFault fault = PlanFault::None;
    // The unit has keys and the package's signature passed: the statement
    // it signed (its security version is raised after a success).
    bool isSigned = false;
    PkgStatement statement{};
};

// A device of the unit as the plan sees it, for a program that cannot ask
// the unit's nodes (a host checking a package for it).
struct PlanDevice {
    const char* path;
    PlanTarget kind;
    uint64_t size;       // bytes; 0 for a serial line or rpmsg node
    uint32_t eraseSize;  // NOR only
};

struct PlanRules {
    // AlgUse bits a class needs to be run by this program.
    uint32_t uses = 0;
    // 0: the slot of the shared context's flag copy.  'a' or 'b': the plan
    // of a unit running that slot, and the layout checked for both.
    uint8_t slot = 0;
    // null: the targets are asked (stat, read-only ioctls).  Otherwise
    // this map stands for the devices; the same checks run against it.
    const PlanDevice* devices = nullptr;
    size_t deviceCount = 0;
    // The package's path: its signature is "<path>.sig".  Null: no
    // signature can be found, so a unit with keys refuses the package.
    const char* pkgPath = nullptr;
    // The trust store; null: the unit's own (UPG_KEYS_DIR); "": none, as
    // on a unit without keys.
    const char* keysDir = nullptr;
    // With a slot given, the security version the unit holds; otherwise
    // the flag copy's is used.
    uint32_t securityVersion = 0;
};

// Builds the plan of the open package fd for the slot of the shared
// context's flag copy.  One pass of reads over the package: the records,
// read-only queries of the targets, then the package digest and, in the
// same 128-byte reads, the MD5 of every module that reads back.  With keys
// in the trust store, the signature first (before anything else is read)
// and, in the same reads again, the SHA-256 of the file and of every
// module, compared with the signed statement.  Logs one
// line naming the module and the fault and returns false (plan->fault
// says which); logs nothing on success.
bool buildInstallPlan(RecoveryUpgrade* upg, int fd, const PlanRules& rules, InstallPlan* plan);
