// The install plan: records, targets and digests of a package checked whole
// before the first write.
#include "InstallPlan.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "DecoderFrame.h"
#include "FdCloser.h"
#include "McuFrame.h"
#include "TrustStore.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"

namespace {

// What an algorithm needs of its target.  The peers' algorithms reach a
// fixed node; the others write where the record points.
struct AlgNeeds {
    PlanTarget kind;
    const char* fixedPath;  // null: the record's path
    bool ranged;            // offset + size must lie inside the device
    bool readsBack;         // compares the record MD5 after writing
};

bool needsOf(int32_t alg, AlgNeeds* n)
{
    switch (alg) {
    case NORFLASH:
        *n = {PlanTarget::Mtd, nullptr, true, true};
        return true;
    case MMCBLK:
    case MMCBLKBOOT0:
    case MMCBLKBOOT1:
        *n = {PlanTarget::Block, nullptr, true, false};
        return true;
    case FILESYSTEM:
    case FS_FORMAT:
        *n = {PlanTarget::Block, nullptr, false, false};
        return true;
    case REMOTE_MCU:
        *n = {PlanTarget::CharDev, MCU_DEV_PATH, false, false};
        return true;
    case DECODER_TP68XX:
        *n = {PlanTarget::CharDev, DEC_DEV_PATH, false, false};
        return true;
    default:
        return false;
    }
}

UpdPartInfo partOf(const ModuleInfo& m, size_t offset)
{
    UpdPartInfo p;
    memcpy(&p, reinterpret_cast<const char*>(&m) + offset, sizeof(p));
    return p;
}

struct Fault {
    char why[192];
};

// What a node is: a block device, or a character device with or without
// flash geometry.  Read-only queries only: nothing a peer or the flash
// would notice.
struct Probe {
    bool isBlk = false;
    bool isChr = false;
    bool hasGeometry = false;
    uint64_t size = 0;
    uint32_t eraseSize = 0;
};

bool probeNode(const char* path, PlanTarget kind, Probe* p, Fault* f)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        snprintf(f->why, sizeof(f->why), "target %s: %s", path, strerror(errno));
        return false;
    }
    p->isChr = S_ISCHR(st.st_mode);
    p->isBlk = S_ISBLK(st.st_mode);
    // Only what the kind needs is asked: a peer's node is never opened.
    if (kind == PlanTarget::CharDev || (kind == PlanTarget::Block) != p->isBlk)
        return true;
    FdCloser dev{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (dev.fd < 0) {
        snprintf(f->why, sizeof(f->why), "target %s cannot be opened: %s", path, strerror(errno));
        return false;
    }
    if (kind == PlanTarget::Mtd) {
        mtd_info_user info;
        memset(&info, 0, sizeof(info));
        p->hasGeometry = ioctl(dev.fd, MEMGETINFO, &info) == 0 && info.erasesize != 0;
        p->size = info.size;
        p->eraseSize = info.erasesize;
    } else if (ioctl(dev.fd, BLKGETSIZE64, &p->size) != 0) {
        snprintf(f->why, sizeof(f->why), "target %s has no size: %s", path, strerror(errno));
        return false;
    }
    return true;
}

// The same answers from a device map.
bool probeMap(const PlanRules& rules, const char* path, Probe* p, Fault* f)
{
    for (size_t i = 0; i < rules.deviceCount; i++) {
        const PlanDevice& d = rules.devices[i];
        if (strcmp(d.path, path) != 0)
            continue;
        p->isBlk = d.kind == PlanTarget::Block;
        p->isChr = !p->isBlk;
        p->hasGeometry = d.kind == PlanTarget::Mtd && d.eraseSize != 0;
        p->size = d.size;
        p->eraseSize = d.eraseSize;
        return true;
    }
    snprintf(f->why, sizeof(f->why), "target %s: %s", path, strerror(ENOENT));
    return false;
}

// Checks that path is a device of the kind and, where the kind has a size,
// that length bytes from offset lie inside it (on whole erase blocks for
// NOR, as they are erased).
bool checkDevice(const PlanRules& rules, const char* path, PlanTarget kind, bool ranged, uint64_t offset,
                 uint64_t length, PlanPart* out, Fault* f)
{
    Probe p;
    if (!(rules.devices != nullptr ? probeMap(rules, path, &p, f) : probeNode(path, kind, &p, f)))
        return false;
    if ((kind == PlanTarget::Block && !p.isBlk) || (kind != PlanTarget::Block && !p.isChr)) {
        const char* want = kind == PlanTarget::Block ? "block device"
                           : kind == PlanTarget::Mtd ? "flash device"
                                                     : "character device";
        snprintf(f->why, sizeof(f->why), "target %s is not a %s", path, want);
        return false;
    }
    out->kind = kind;
    if (kind == PlanTarget::CharDev)
        return true;
    if (kind == PlanTarget::Mtd && !p.hasGeometry) {
        snprintf(f->why, sizeof(f->why), "target %s has no flash geometry", path);
        return false;
    }
    out->deviceSize = p.size;
    out->eraseSize = kind == PlanTarget::Mtd ? p.eraseSize : 0;
    if (!ranged)
        return true;
    uint64_t span = length;
    if (kind == PlanTarget::Mtd) {
        const uint64_t es = out->eraseSize;
        if (offset % es != 0) {
            snprintf(f->why, sizeof(f->why), "offset 0x%" PRIx64 " on %s is not on a 0x%" PRIx64 " erase block",
                     offset, path, es);
            return false;
        }
        span = length / es * es + (length % es != 0 ? es : 0);
    }
    if (offset > out->deviceSize || span > out->deviceSize - offset) {
        snprintf(f->why, sizeof(f->why), "range 0x%" PRIx64 " + 0x%" PRIx64 " runs past the end of %s (0x%" PRIx64 ")",
                 offset, span, path, out->deviceSize);
        return false;
    }
    return true;
}

// The part's path as the algorithms take it (terminated, absolute; the
// layout check refused anything else already).
bool partPath(const UpdPartInfo& p, char* out, size_t outSize, Fault* f)
{
    const void* nul = memchr(p.toPath, '\0', sizeof(p.toPath));
    if (nul == nullptr || p.toPath[0] != '/' || strlen(p.toPath) >= outSize) {
        snprintf(f->why, sizeof(f->why), "target path is not an absolute path");
        return false;
    }
    memcpy(out, p.toPath, strlen(p.toPath) + 1);
    return true;
}

bool isCopyKind(int32_t alg) { return alg >= NORFLASH && alg <= MMCBLKBOOT1; }

// A backed-up module: part A and the backup area are both copied whole
// (backupSize bytes) in either direction, so both must be NOR or eMMC and
// hold the range; part A also holds the module.
bool planBackup(const PlanRules& rules, PlanStep* s, Fault* f)
{
    const ModuleInfo& m = s->record;
    const UpdPartInfo a = partOf(m, UPG_MODULE_PART_A_OFFSET);
    const UpdPartInfo b = partOf(m, UPG_MODULE_PART_B_OFFSET);
    if (!isCopyKind(a.alg) || !isCopyKind(b.alg)) {
        snprintf(f->why, sizeof(f->why), "backup from %s to %s is not supported", updAlgName(a.alg),
                 updAlgName(b.alg));
        return false;
    }
    s->backup = true;
    s->backupArea.part = b;
    char path[sizeof(b.toPath)];
    AlgNeeds n;
    needsOf(b.alg, &n);
    if (!partPath(b, path, sizeof(path), f) ||
        !checkDevice(rules, path, n.kind, true, b.toOffset, m.backupSize, &s->backupArea, f)) {
        char inner[sizeof(f->why)];
        memcpy(inner, f->why, sizeof(inner));
        snprintf(f->why, sizeof(f->why), "backup area: %.150s", inner);
        return false;
    }
    // Part A takes the module and, on a restore, the whole backup.
    const uint64_t span = m.size > m.backupSize ? m.size : m.backupSize;
    PlanPart restoreTo;
    needsOf(a.alg, &n);
    if (!partPath(a, path, sizeof(path), f) || !checkDevice(rules, path, n.kind, true, a.toOffset, span, &restoreTo, f))
        return false;
    return true;
}

// The record's own part of a step: target for this slot, class, flags.
bool resolveStep(RecoveryUpgrade* upg, const PkgRecord& rec, uint32_t index, const PlanRules& rules, PlanStep* s,
                 Fault* f)
{
    s->index = index;
    s->recordPos = rec.pos;
    s->record = rec.info;
    const ModuleInfo& m = s->record;
    if (rules.slot != 0)
        s->target.part = updPartForSlot(m, rules.slot);
    else if (!upg->getUpdPartInfo(m, &s->target.part)) {
        snprintf(f->why, sizeof(f->why), "no target for this slot (flag unreadable)");
        return false;
    }
    s->reboot = (m.sr_flag & UPG_SR_REBOOT) != 0;
    s->rootfsCopy = strncmp(m.name, UPG_ROOTFS_PREFIX, strlen(UPG_ROOTFS_PREFIX)) == 0;
    const AlgEntry* e = findUpdateAlgorithm(s->target.part.alg);
    s->hasClass = e != nullptr && (e->uses & rules.uses) == rules.uses;
    AlgNeeds n;
    s->readsBack = s->hasClass && needsOf(s->target.part.alg, &n) && n.readsBack;
    return true;
}

// The devices of a step.  A module without a class is skipped: nothing of
// it is written, so nothing of it is asked.
bool checkStepTargets(const PlanRules& rules, PlanStep* s, Fault* f)
{
    AlgNeeds n;
    if (!s->hasClass || !needsOf(s->target.part.alg, &n))
        return true;
    char path[sizeof(s->target.part.toPath)];
    if (n.fixedPath != nullptr)
        snprintf(path, sizeof(path), "%s", n.fixedPath);
    else if (!partPath(s->target.part, path, sizeof(path), f))
        return false;
    if (!checkDevice(rules, path, n.kind, n.ranged, s->target.part.toOffset, s->record.size, &s->target, f))
        return false;
    if (s->record.a_b_mode == UPG_AB_MODE_BACKUP)
        return planBackup(rules, s, f);
    return true;
}

bool refuse(InstallPlan* plan, PlanFault fault, const PlanStep& s, uint32_t count, const char* why)
{
    LOGE("install plan: module %u of %u (%.*s): %s\n", s.index + 1, count, UPG_MODNAME(s.record), why);
    plan->fault = fault;
    plan->steps.clear();
    plan->isSigned = false;
    return false;
}

bool refuseSigned(InstallPlan* plan, PlanFault fault, const char* why)
{
    LOGE("install plan: signature check: %s: refused\n", why);
    plan->fault = fault;
    plan->steps.clear();
    plan->isSigned = false;
    return false;
}

// With keys on the unit: the signature file verified with a trusted key,
// its security version against the unit's and its texts against the
// header.  The digests are compared after the package's one pass.
bool checkSignature(RecoveryUpgrade* upg, const PlanRules& rules, InstallPlan* plan)
{
    if (rules.keysDir != nullptr && rules.keysDir[0] == '\0')
        return true;
    TrustStore store;
    trustStoreLoad(rules.keysDir != nullptr ? rules.keysDir : UPG_KEYS_DIR, &store);
    if (!store.present)
        return true;
    char why[224];
    std::vector<uint8_t> sig;
    if (rules.pkgPath == nullptr)
        return refuseSigned(plan, PlanFault::Signature, "no package path to find the signature by");
    if (!pkgSigFileRead(rules.pkgPath, &sig, why, sizeof(why)) ||
        !pkgSignatureCheck(store, sig, &plan->statement, why, sizeof(why)))
        return refuseSigned(plan, PlanFault::Signature, why);
    const PkgStatement& st = plan->statement;
    char text[UPG_STMT_TEXT_MAX];
    size_t n = pkgStatementText(plan->header.project, sizeof(plan->header.project), text);
    const bool projectOk = n == st.projectLen && memcmp(text, st.project, n) == 0;
    n = pkgStatementText(plan->header.version, sizeof(plan->header.version), text);
    if (!projectOk || n != st.versionLen || memcmp(text, st.version, n) != 0)
        return refuseSigned(plan, PlanFault::Signature, "the header's project or version is not the one signed");
    uint32_t unitVersion = rules.securityVersion;
    if (rules.slot == 0) {
        ShmDataCtx* ctx = upg->getShmDataCtx();
        if (ctx == nullptr || (ctx->upgFlag.magic != UPG_FLAG_MAGIC && !upg->getUpgFlag(&ctx->upgFlag)))
            return refuseSigned(plan, PlanFault::Rollback, "the unit's security version cannot be read");
        unitVersion = ctx->upgFlag.securityVersion;
    }
    if (st.securityVersion < unitVersion) {
        snprintf(why, sizeof(why), "security version %u is below the unit's %u", st.securityVersion, unitVersion);
        return refuseSigned(plan, PlanFault::Rollback, why);
    }
    plan->isSigned = true;
    return true;
}

bool buildPlan(RecoveryUpgrade* upg, int fd, const PlanRules& rules, InstallPlan* plan)
{
    plan->steps.clear();
    plan->fault = PlanFault::None;
    plan->isSigned = false;
    if (!upg->getPkgHeader(fd, &plan->header)) {
        plan->fault = PlanFault::Header;
        return false;
    }
    if (!checkSignature(upg, rules, plan))
        return false;
    const bool sig = plan->isSigned;
    const uint32_t count = plan->header.pkgNum;
    // Project and length before the records: a cut file is named as such.
    PkgHeader frame;
    if (!upg->pkgFrameIsValid(fd, &frame)) {
        plan->fault = PlanFault::Digest;
        return false;
    }
    // The walk stops at the first record that is not there, so a count
    // beyond the file costs no more than the file.
    std::vector<PkgRecord> records;
    if (!upg->pkgLayoutIsValid(fd, rules.slot != 0 ? PkgSlots::Both : PkgSlots::Running, &records)) {
        plan->fault = PlanFault::Layout;
        return false;
    }
    if (count > UPG_PKG_MAX_MODULES) {
        // A module without a progress bit could be neither skipped on a
        // continued run nor restored.
        LOGE("package has %u modules, the flag tracks at most %u: refused\n", static_cast<unsigned>(count),
             UPG_PKG_MAX_MODULES);
        plan->fault = PlanFault::Layout;
        return false;
    }
    if (sig && plan->statement.moduleCount != records.size()) {
        char why[96];
        snprintf(why, sizeof(why), "%u modules signed, the package has %zu",
                 static_cast<unsigned>(plan->statement.moduleCount), records.size());
        return refuseSigned(plan, PlanFault::Signature, why);
    }
    plan->steps.resize(records.size());
    // MD5 for the modules that read back; with keys, the whole file's
    // SHA-256 in the same reads.
    std::vector<PkgDataDigest> digests;
    std::vector<size_t> digestOf(records.size(), SIZE_MAX);
    for (size_t i = 0; i < records.size(); i++) {
        PlanStep& s = plan->steps[i];
        Fault f;
        if (!resolveStep(upg, records[i], static_cast<uint32_t>(i), rules, &s, &f))
            return refuse(plan, PlanFault::Target, s, count, f.why);
        PkgDataDigest d{};
        d.offset = s.record.offset;
        d.size = s.record.size;
        if (s.readsBack) {
            digestOf[i] = digests.size();
            digests.push_back(d);
        }
    }
    // Devices are asked only about records the digest vouches for.
    uint8_t fileSha[UPG_SHA256_LEN] = {};
    if (!upg->pkgDigestIsValid(fd, digests.data(), digests.size(), sig ? fileSha : nullptr, nullptr, 0)) {
        plan->fault = PlanFault::Digest;
        plan->steps.clear();
        plan->isSigned = false;
        return false;
    }
    if (sig) {
        const PkgStatement& st = plan->statement;
        if (st.pkgLength != UPG_PKG_HEADER_SIZE + plan->header.pkgSize ||
            memcmp(st.pkgSha256, fileSha, UPG_SHA256_LEN) != 0)
            return refuseSigned(plan, PlanFault::Signature, "the package is not the one signed (SHA-256 or length)");
        // The file is the one signed, so each module's data is the data
        // its signed SHA-256 was taken of: hashing the modules here again
        // would prove nothing more.  The hashes guard the second reading,
        // the one the writes take their bytes from.
        for (size_t i = 0; i < plan->steps.size(); i++) {
            PlanStep& s = plan->steps[i];
            s.checkSha = true;
            memcpy(s.sha256, st.moduleSha256[i], UPG_SHA256_LEN);
        }
    }
    for (size_t i = 0; i < plan->steps.size(); i++) {
        PlanStep& s = plan->steps[i];
        Fault f;
        if (!checkStepTargets(rules, &s, &f))
            return refuse(plan, PlanFault::Target, s, count, f.why);
        if (s.readsBack && memcmp(digests[digestOf[i]].md5, s.record.md5, UPG_MD5_LEN) != 0)
            return refuse(plan, PlanFault::ModuleMd5, s, count, "data does not match the MD5 of its record");
    }
    return true;
}

} // namespace

bool buildInstallPlan(RecoveryUpgrade* upg, int fd, const PlanRules& rules, InstallPlan* plan)
{
    // A plan that failed vouches for nothing, whatever passed before.
    const bool ok = buildPlan(upg, fd, rules, plan);
    if (!ok)
        plan->isSigned = false;
    return ok;
}
