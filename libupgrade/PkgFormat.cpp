// Package records, the algorithm names, the A/B target choice and the package
// checks (project, length, MD5).
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <md5.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "RecoveryUpgrade.h"
#include "Sha256.h"
#include "UpgLog.h"

static_assert(sizeof(off_t) == 8, "packages beyond 2 GiB need a 64-bit off_t");

const char* const UpdAlgToString[MAX_ALG + 1] = {
    "NORFLASH", "MMCBLK", "MMCBLKBOOT0", "MMCBLKBOOT1", "FILESYSTEM", "REMOTE_MCU",
    "NOR_ERASE", "MMCBLK_FORMAT", "FS_FORMAT", "RESERVE", "DECODER_TP68XX", "MAX_ALG",
};

const char* updAlgName(int32_t alg)
{
    if (alg < 0 || alg > MAX_ALG)
        return "UNKNOWN";
    return UpdAlgToString[alg];
}

int32_t updAlgFromName(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int32_t i = 0; i < MAX_ALG; i++) {
        if (strcmp(name, UpdAlgToString[i]) == 0)
            return i;
    }
    return -1;
}

bool updAlgUsesTargetPath(int32_t alg)
{
    return alg == NORFLASH || alg == MMCBLK || alg == MMCBLKBOOT0 || alg == MMCBLKBOOT1 || alg == FILESYSTEM ||
           alg == FS_FORMAT;
}

// An A/B pair goes to the slot that is not running; an unset slot counts as
// A running.
static size_t updPartOffset(uint32_t abMode, uint8_t runningSlot)
{
    if (abMode == UPG_AB_MODE_PAIR && runningSlot != 'b')
        return UPG_MODULE_PART_B_OFFSET;
    return UPG_MODULE_PART_A_OFFSET;
}

static const UpdPartInfo* modulePart(const ModuleInfo& info, size_t partOffset)
{
    return reinterpret_cast<const UpdPartInfo*>(reinterpret_cast<const char*>(&info) + partOffset);
}

// The shared context's flag copy, read from NOR when it lacks the magic; null
// when neither can be had (logged as its caller, func and line).
static const UpgradeFlag* runningFlag(RecoveryUpgrade& upg, const char* func, int line)
{
    ShmDataCtx* ctx = upg.getShmDataCtx();
    if (ctx == nullptr)
        return nullptr;
    if (ctx->upgFlag.magic != UPG_FLAG_MAGIC && !upg.getUpgFlag(&ctx->upgFlag)) {
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "getUpgFlag error!\n");
        return nullptr;
    }
    return &ctx->upgFlag;
}

// One record from the current position.  A regular file gives it in one
// read; anything less means the file ends inside the record.  Logs as its
// caller (func, line), whose read it is.
static bool readRecord(int fd, void* buf, size_t len, const char* what, const char* func, int line)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<char*>(buf) + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "read failure (%d:%s)\n", errno, strerror(errno));
            return false;
        }
        if (n == 0) {
            UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "%s truncated: %zu of %zu bytes\n", what, got, len);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool RecoveryUpgrade::getPkgHeader(int fd, PkgHeader* header)
{
    if (header == nullptr) {
        // Fixed log text: it has no line end of its own.
        LOGE("getPkgHeader param error");
        return false;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        LOGE("lseek64 failure (%d:%s)\n", errno, strerror(errno));
        return false;
    }
    return readRecord(fd, header, sizeof(*header), "package header", __func__, __LINE__);
}

bool RecoveryUpgrade::getModuleInfo(int fd, uint64_t offset, ModuleInfo* info)
{
    if (info == nullptr) {
        LOGE("getModuleInfo param error\n");
        return false;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        LOGE("module record offset 0x%" PRIx64 " out of range\n", offset);
        return false;
    }
    off_t pos = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    if (pos < 0 || static_cast<uint64_t>(pos) != offset) {
        LOGE("lseek64 failure (%d:%s)\n", errno, strerror(errno));
        return false;
    }
    return readRecord(fd, info, sizeof(*info), "module record", __func__, __LINE__);
}

bool RecoveryUpgrade::getUpdPartInfo(ModuleInfo info, UpdPartInfo* part)
{
    if (part == nullptr) {
        LOGE("getUpdPartInfo param error\n");
        return false;
    }
    const UpgradeFlag* flag = runningFlag(*this, __func__, __LINE__);
    if (flag == nullptr)
        return false;
    *part = updPartForSlot(info, flag->slot);
    return true;
}

UpdPartInfo updPartForSlot(const ModuleInfo& info, uint8_t runningSlot)
{
    UpdPartInfo part;
    memcpy(&part, modulePart(info, updPartOffset(info.a_b_mode, runningSlot)), sizeof(part));
    return part;
}

bool RecoveryUpgrade::pkgIsValid(int fd) { return pkgDigestIsValid(fd, nullptr, 0); }

// The package check's lines carry the name readers know it by, whichever
// of its callers (pkgIsValid, the install plan) runs it.
#define PKG_CHECK_LOG(lvl, tag, fmt, ...) UPG_LOG_SITE("pkgIsValid", __LINE__, lvl, tag, fmt, ##__VA_ARGS__)

bool RecoveryUpgrade::pkgFrameIsValid(int fd, PkgHeader* header)
{
    if (!getPkgHeader(fd, header))
        return false;

    if (memcmp(header->project, UPG_PKG_PROJECT, UPG_PKG_PROJECT_LEN) != 0) {
        PKG_CHECK_LOG(UPG_LOG_WARNING, "WARNING", "Expect update for %s project, but the pkg is use for %.*s\n",
                      UPG_PKG_PROJECT, static_cast<int>(sizeof(header->project)), header->project);
        return false;
    }

    // pkgSize comes from the file: the sum must not wrap.
    errno = 0;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || header->pkgSize > static_cast<uint64_t>(INT64_MAX) - UPG_PKG_HEADER_SIZE ||
        static_cast<uint64_t>(end) != header->pkgSize + UPG_PKG_HEADER_SIZE) {
        PKG_CHECK_LOG(UPG_LOG_ERROR, "ERROR", "lseek64 status (%d:%s), package size mismatch\n", errno,
                      strerror(errno));
        return false;
    }
    return true;
}

namespace {

// The parts of modules' data (sorted by offset) that the bytes [pos, stop)
// of the file hold: fn(k, offset in those bytes, length).  *cur skips the
// modules that end before pos.
template <class Fn>
void forModuleSlices(const PkgDataDigest* mods, size_t count, size_t* cur, uint64_t pos, uint64_t stop, Fn fn)
{
    while (*cur < count && mods[*cur].offset + mods[*cur].size <= pos)
        (*cur)++;
    for (size_t k = *cur; k < count && mods[k].offset < stop; k++) {
        const uint64_t from = mods[k].offset > pos ? mods[k].offset : pos;
        const uint64_t modEnd = mods[k].offset + mods[k].size;
        const uint64_t to = modEnd < stop ? modEnd : stop;
        if (from < to)
            fn(k, static_cast<size_t>(from - pos), static_cast<size_t>(to - from));
    }
}

// The SHA-256s of a package pass.  The reads stay 128 bytes for the MD5;
// the hashes take them gathered in 64 KiB pieces, where SHA-256 runs about
// three times as fast as on 128-byte calls.
class ShaPass {
public:
    ShaPass(PkgDataDigest* mods, size_t count) : m_mods(mods), m_count(count), m_modSha(count)
    {
        m_stage.reserve(STAGE);
    }
    // The file's first bytes (the header), before any add().
    void start(const void* p, size_t n, uint64_t bodyPos)
    {
        m_file.update(p, n);
        m_pos = bodyPos;
    }
    void add(const unsigned char* p, size_t n)
    {
        m_stage.insert(m_stage.end(), p, p + n);
        if (m_stage.size() >= STAGE)
            flush();
    }
    bool final(uint8_t* whole)
    {
        flush();
        bool ok = m_file.final(whole);
        for (size_t k = 0; k < m_count; k++)
            ok = m_modSha[k].final(m_mods[k].sha256) && ok;
        return ok;
    }

private:
    static constexpr size_t STAGE = 0x10000;

    void flush()
    {
        const size_t n = m_stage.size();
        m_file.update(m_stage.data(), n);
        const uint64_t stop = m_pos + n;
        forModuleSlices(m_mods, m_count, &m_cur, m_pos, stop,
                        [&](size_t k, size_t at, size_t len) { m_modSha[k].update(m_stage.data() + at, len); });
        m_pos = stop;
        m_stage.clear();
    }

    PkgDataDigest* m_mods;
    size_t m_count;
    size_t m_cur = 0;
    uint64_t m_pos = 0;
    Sha256 m_file;
    std::vector<Sha256> m_modSha;
    std::vector<unsigned char> m_stage;
};

} // namespace

bool RecoveryUpgrade::pkgDigestIsValid(int fd, PkgDataDigest* mods, size_t count, uint8_t* wholeSha256,
                                       PkgDataDigest* shaMods, size_t shaCount)
{
    static_assert(sizeof(PkgDataDigest::sha256) == UPG_SHA256_LEN, "digest size");
    PkgHeader header;
    if (!pkgFrameIsValid(fd, &header))
        return false;
    const bool sha = wholeSha256 != nullptr;
    std::unique_ptr<ShaPass> shaPass;
    if (sha) {
        shaPass = std::make_unique<ShaPass>(shaMods, shaCount);
        // The header as read is the file's first 512 bytes.
        shaPass->start(&header, sizeof(header), UPG_PKG_HEADER_SIZE);
    }

    if (lseek(fd, UPG_PKG_HEADER_SIZE, SEEK_SET) != static_cast<off_t>(UPG_PKG_HEADER_SIZE)) {
        PKG_CHECK_LOG(UPG_LOG_ERROR, "ERROR", "lseek64 failure (%d:%s)\n", errno, strerror(errno));
        return false;
    }

    // The module ranges ride on the package's reads: ascending and apart,
    // so one cursor follows them.
    MD5_CTX pkgCtx;
    MD5Init(&pkgCtx);
    std::vector<MD5_CTX> modCtx(count);
    for (MD5_CTX& c : modCtx)
        MD5Init(&c);
    size_t cur = 0;
    unsigned char buf[128];
    uint64_t pos = UPG_PKG_HEADER_SIZE;
    const uint64_t last = UPG_PKG_HEADER_SIZE + header.pkgSize;
    while (pos < last) {
        size_t want = (last - pos > sizeof(buf)) ? sizeof(buf) : static_cast<size_t>(last - pos);
        errno = 0;
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            PKG_CHECK_LOG(UPG_LOG_ERROR, "ERROR", "md5sumCalc read error(%d:%s)\n", errno, strerror(errno));
            return false;
        }
        MD5Update(&pkgCtx, buf, static_cast<size_t>(n));
        if (sha)
            shaPass->add(buf, static_cast<size_t>(n));
        const uint64_t stop = pos + static_cast<uint64_t>(n);
        forModuleSlices(mods, count, &cur, pos, stop,
                        [&](size_t k, size_t at, size_t len) { MD5Update(&modCtx[k], buf + at, len); });
        pos = stop;
    }
    unsigned char md5[UPG_MD5_LEN];
    MD5Final(md5, &pkgCtx);
    for (size_t k = 0; k < count; k++)
        MD5Final(mods[k].md5, &modCtx[k]);
    bool shaOk = true;
    if (sha) {
        shaOk = shaPass->final(wholeSha256);
        if (!shaOk)
            PKG_CHECK_LOG(UPG_LOG_ERROR, "ERROR", "SHA-256 of the package could not be computed\n");
    }
    return md5sumIsMatch(header.md5, md5) && shaOk;
}

namespace {

// Whether the target records a module's update uses are faulty, and why.
// partOffset: the part written; in backup mode part B is used as well, as the
// backup area of part A.
bool targetFault(const ModuleInfo& m, size_t partOffset, char* why, size_t whySize)
{
    struct Use {
        size_t part;
        uint64_t length;
    } uses[2] = {{partOffset, m.size}, {0, 0}};
    size_t n = 1;
    if (m.a_b_mode == UPG_AB_MODE_BACKUP) {
        uses[0].length = m.size > m.backupSize ? m.size : m.backupSize;
        uses[n++] = {UPG_MODULE_PART_B_OFFSET, m.backupSize};
    }
    for (size_t i = 0; i < n; i++) {
        const UpdPartInfo* p = modulePart(m, uses[i].part);
        char name = uses[i].part == UPG_MODULE_PART_A_OFFSET ? 'A' : 'B';
        if (!updAlgUsesTargetPath(p->alg))
            continue;
        const void* nul = memchr(p->toPath, '\0', sizeof(p->toPath));
        if (nul == nullptr || nul == p->toPath) {
            snprintf(why, whySize, "target path of part %c is %s", name, nul ? "empty" : "not terminated");
            return true;
        }
        // Quoting does not stop "-V" from being an option to mkfs or mount.
        if (p->toPath[0] != '/') {
            snprintf(why, whySize, "target path of part %c (%.*s) is not absolute", name, 64, p->toPath);
            return true;
        }
        if (p->toOffset > static_cast<uint64_t>(INT64_MAX) ||
            uses[i].length > static_cast<uint64_t>(INT64_MAX) - p->toOffset) {
            snprintf(why, whySize, "target range of part %c (0x%" PRIx64 " bytes at 0x%" PRIx64 ") overflows", name,
                     uses[i].length, p->toOffset);
            return true;
        }
    }
    return false;
}

} // namespace

bool RecoveryUpgrade::pkgLayoutIsValid(int fd, PkgSlots slots, std::vector<PkgRecord>* records)
{
    if (records != nullptr)
        records->clear();
    PkgHeader header;
    if (!getPkgHeader(fd, &header))
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOGE("package layout: fstat failure (%d:%s)\n", errno, strerror(errno));
        return false;
    }
    const uint64_t end = static_cast<uint64_t>(st.st_size);
    const UpgradeFlag* flag = nullptr;
    if (slots == PkgSlots::Running && (flag = runningFlag(*this, __func__, __LINE__)) == nullptr)
        return false;

    // Each record is checked before the next is read, so pos never passes
    // the end of the file and no sum below can wrap.
    const uint32_t count = header.pkgNum;
    uint64_t pos = UPG_PKG_HEADER_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        if (end < pos || end - pos < UPG_MODULE_INFO_SIZE) {
            LOGE("package layout: module %u of %u: no record at 0x%" PRIx64 ", the file ends at 0x%" PRIx64 "\n",
                 i + 1, count, pos, end);
            return false;
        }
        ModuleInfo m;
        if (!getModuleInfo(fd, pos, &m))
            return false;
        const int nameLen = static_cast<int>(strnlen(m.name, sizeof(m.name)));
        if (m.offset < pos + UPG_MODULE_INFO_SIZE) {
            LOGE("package layout: module %u of %u (%.*s): data at 0x%" PRIx64 " overlaps its record at 0x%" PRIx64
                 " or lies before it\n",
                 i + 1, count, nameLen, m.name, m.offset, pos);
            return false;
        }
        if (m.offset > end || m.size > end - m.offset) {
            LOGE("package layout: module %u of %u (%.*s): data of 0x%" PRIx64 " bytes at 0x%" PRIx64
                 " runs past the end of the file at 0x%" PRIx64 "\n",
                 i + 1, count, nameLen, m.name, m.size, m.offset, end);
            return false;
        }
        char why[128];
        bool fault = false;
        if (flag != nullptr) {
            fault = targetFault(m, updPartOffset(m.a_b_mode, flag->slot), why, sizeof(why));
        } else {
            // Either slot may be running where the package goes.
            fault = targetFault(m, UPG_MODULE_PART_A_OFFSET, why, sizeof(why)) ||
                    (m.a_b_mode == UPG_AB_MODE_PAIR && targetFault(m, UPG_MODULE_PART_B_OFFSET, why, sizeof(why)));
        }
        if (fault) {
            LOGE("package layout: module %u of %u (%.*s): %s\n", i + 1, count, nameLen, m.name, why);
            return false;
        }
        if (records != nullptr)
            records->push_back(PkgRecord{pos, m});
        pos = m.offset + m.size;
    }
    return true;
}

// The package MD5 covers every module; there is nothing to check per module.
bool RecoveryUpgrade::moduleIsValid(int fd, ModuleInfo* info)
{
    (void)fd;
    (void)info;
    return true;
}

bool RecoveryUpgrade::md5sumCalc(int fd, uint64_t length, unsigned char* md5)
{
    if (fd < 0) {
        LOGE("%d bad file descriptor\n", fd);
        return false;
    }
    if (md5 == nullptr) {
        LOGE("md5sumCalc param error\n");
        return false;
    }
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        LOGE("lseek64 failure (%d:%s)\n", errno, strerror(errno));
        return false;
    }

    MD5_CTX ctx;
    MD5Init(&ctx);
    unsigned char buf[128];
    uint64_t done = 0;
    while (done < length) {
        size_t want = (length - done > sizeof(buf)) ? sizeof(buf) : static_cast<size_t>(length - done);
        errno = 0;
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LOGE("md5sumCalc read error(%d:%s)\n", errno, strerror(errno));
            return false;
        }
        MD5Update(&ctx, buf, static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    MD5Final(md5, &ctx);

    if (lseek(fd, start, SEEK_SET) != start) {
        LOGE("lseek64 failure (%d:%s)\n", errno, strerror(errno));
        return false;
    }
    return true;
}

bool RecoveryUpgrade::md5sumIsMatch(const unsigned char* md51, const unsigned char* md52)
{
    if (md51 == nullptr || md52 == nullptr) {
        LOGE("md5sumIsMatch param error\n");
        return false;
    }
    if (memcmp(md51, md52, UPG_MD5_LEN) == 0)
        return true;
    printMD5("md51: ", md51);
    printMD5("md52: ", md52);
    return false;
}

void RecoveryUpgrade::printMD5(const char* prefix, const unsigned char* md5)
{
    char hex[2 * UPG_MD5_LEN + 1] = "";
    for (unsigned i = 0; md5 != nullptr && i < UPG_MD5_LEN; i++)
        snprintf(hex + 2 * i, 3, "%02x", md5[i]);
    UPG_LOG_TEXT(UPG_LOG_INFO, "%s%s\n", prefix ? prefix : "", hex);
}

// Text fields may lack their NUL: print at most the array.
#define UPG_FIELD(f) static_cast<int>(sizeof(f)), (f)

void RecoveryUpgrade::printPkgHeader(PkgHeader header)
{
    UPG_LOG_TEXT(UPG_LOG_INFO, "\nPkg Infomation:\n");  // fixed text
    UPG_LOG_TEXT(UPG_LOG_INFO, "platform: %.*s\n", UPG_FIELD(header.platform));
    UPG_LOG_TEXT(UPG_LOG_INFO, "project: %.*s\n", UPG_FIELD(header.project));
    UPG_LOG_TEXT(UPG_LOG_INFO, "version: %.*s\n", UPG_FIELD(header.version));
    UPG_LOG_TEXT(UPG_LOG_INFO, "os_ver: %.*s\n", UPG_FIELD(header.os_ver));
    UPG_LOG_TEXT(UPG_LOG_INFO, "app_ver: %.*s\n", UPG_FIELD(header.app_ver));
    // Unsigned, as the walk counts it: a hostile count must not show as negative.
    UPG_LOG_TEXT(UPG_LOG_INFO, "pkgNum: %u\n", static_cast<unsigned>(header.pkgNum));
    UPG_LOG_TEXT(UPG_LOG_INFO, "pkgSize: 0x%llx\n", static_cast<unsigned long long>(header.pkgSize));
    printMD5("md5: ", header.md5);
    UPG_LOG_TEXT(UPG_LOG_INFO, "\n");
}

void RecoveryUpgrade::printModuleInfo(ModuleInfo info)
{
    UPG_LOG_TEXT(UPG_LOG_INFO, "\nModule Infomation:\n");  // fixed text
    UPG_LOG_TEXT(UPG_LOG_INFO, "name: %.*s\n", UPG_FIELD(info.name));
    UPG_LOG_TEXT(UPG_LOG_INFO, "offset: 0x%llx\n", static_cast<unsigned long long>(info.offset));
    UPG_LOG_TEXT(UPG_LOG_INFO, "size: 0x%llx\n", static_cast<unsigned long long>(info.size));
    UPG_LOG_TEXT(UPG_LOG_INFO, "toPath_a: %.*s\n", UPG_FIELD(info.toPath_a));
    UPG_LOG_TEXT(UPG_LOG_INFO, "toOffset_a: 0x%llx\n", static_cast<unsigned long long>(info.toOffset_a));
    UPG_LOG_TEXT(UPG_LOG_INFO, "toPath_b: %.*s\n", UPG_FIELD(info.toPath_b));
    UPG_LOG_TEXT(UPG_LOG_INFO, "toOffset_b: 0x%llx\n", static_cast<unsigned long long>(info.toOffset_b));
    UPG_LOG_TEXT(UPG_LOG_INFO, "a_b_mode: 0x%x\n", static_cast<unsigned>(info.a_b_mode));
    UPG_LOG_TEXT(UPG_LOG_INFO, "sr_flag: 0x%x\n", static_cast<unsigned>(info.sr_flag));
    printMD5("md5: ", info.md5);
}
