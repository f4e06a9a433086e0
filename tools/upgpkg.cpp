// upgpkg: builds, shows and verifies update packages on a development host.
//
//   upgpkg create -o OUT MANIFEST   build a package from a JSON manifest
//   upgpkg show FILE                print the header and every module record
//   upgpkg verify FILE              the unit's package check; 0 = valid
//
// Packages of several GiB are streamed through a fixed buffer; the package is
// written under a temporary name beside OUT and renamed only when complete.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <md5.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "ModuleWalk.h"
#include "RecoveryUpgrade.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"

using json = nlohmann::json;

namespace {

constexpr size_t kCopyBuf = 1u << 20;

void usage(FILE* out)
{
    fprintf(out,
            "usage: upgpkg create -o OUT MANIFEST\n"
            "       upgpkg show FILE\n"
            "       upgpkg verify FILE\n");
}

// ---- manifest ----

struct PartSpec {
    int32_t alg = -1;
    std::string path;
    uint64_t offset = 0;
};

struct ManifestModule {
    std::string name;
    std::string file;  // resolved against the manifest's folder
    PartSpec a, b;
    uint32_t a_b_mode = 0;
    uint32_t sr_flag = 0;
    uint64_t backupSize = 0;
    uint64_t size = 0;
    uint8_t md5[UPG_MD5_LEN] = {};
};

struct Manifest {
    std::string platform, project, version, os_ver, app_ver;
    std::vector<ManifestModule> modules;
};

bool fail(const std::string& msg)
{
    fprintf(stderr, "upgpkg: %s\n", msg.c_str());
    return false;
}

// Opens an input file for reading; anything but a regular file is refused
// (a FIFO would block the open).  what: how the file is named in messages.
int openInput(const std::string& path, const std::string& what)
{
    const char* otherKind = nullptr;
    int fd = RecoveryUpgrade::openRegularFile(path.c_str(), O_RDONLY, false, &otherKind);
    if (fd < 0 && otherKind != nullptr)
        fail(what + " " + path + " is a " + otherKind + ", not a regular file");
    else if (fd < 0)
        fail("cannot open " + what + " " + path + ": " + strerror(errno));
    return fd;
}

// Whether the unit has an algorithm class for the value, asked of the
// unit's own mapping (which logs the mismatch line when it has none).
bool hasAlgorithmClass(int32_t alg, const std::string& module)
{
    ModuleInfo probe;
    memset(&probe, 0, sizeof(probe));
    snprintf(probe.name, sizeof(probe.name), "%s", module.c_str());
    RecoveryUpgrade* algorithm = newUpdateAlgorithm(alg, -1, 0, probe);
    delete algorithm;
    return algorithm != nullptr;
}

bool checkKeys(const json& obj, const char* where, std::initializer_list<const char*> allowed)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* k : allowed)
            known = known || it.key() == k;
        if (!known)
            return fail(std::string(where) + ": unknown key \"" + it.key() + "\"");
    }
    return true;
}

// A text field must fit its array with its NUL and hold no NUL of its own.
bool getText(const json& obj, const char* key, const std::string& where, size_t arraySize, bool required,
             std::string* out)
{
    if (!obj.contains(key)) {
        if (required)
            return fail(where + ": missing \"" + key + "\"");
        return true;
    }
    const json& v = obj[key];
    if (!v.is_string())
        return fail(where + ": \"" + key + "\" must be a string");
    std::string s = v.get<std::string>();
    if (s.find('\0') != std::string::npos)
        return fail(where + ": \"" + key + "\" holds a NUL character");
    if (s.size() + 1 > arraySize)
        return fail(where + ": \"" + key + "\" is " + std::to_string(s.size()) + " characters; at most " +
                    std::to_string(arraySize - 1) + " fit");
    *out = s;
    return true;
}

// Unsigned integers: a JSON number or a string in C notation ("0x370000").
bool getUint(const json& obj, const char* key, const std::string& where, uint64_t max, uint64_t* out)
{
    if (!obj.contains(key))
        return true;
    const json& v = obj[key];
    uint64_t val = 0;
    if (v.is_number_unsigned()) {
        val = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        return fail(where + ": \"" + key + "\" must not be negative");
    } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        char* end = nullptr;
        errno = 0;
        val = strtoull(s.c_str(), &end, 0);
        if (s.empty() || s[0] == '-' || s[0] == '+' || errno != 0 || *end != '\0')
            return fail(where + ": \"" + key + "\" is not an unsigned number: \"" + s + "\"");
    } else {
        return fail(where + ": \"" + key + "\" must be an unsigned number");
    }
    if (val > max)
        return fail(where + ": \"" + key + "\" is too large");
    *out = val;
    return true;
}

bool getAlg(const json& obj, const std::string& where, int32_t* out)
{
    if (!obj.contains("alg"))
        return true;
    if (!obj["alg"].is_string())
        return fail(where + ": \"alg\" must be an algorithm name");
    std::string name = obj["alg"].get<std::string>();
    int32_t alg = updAlgFromName(name.c_str());
    if (alg < 0)
        return fail(where + ": unknown algorithm \"" + name + "\"");
    *out = alg;
    return true;
}

bool getPart(const json& m, const char* key, const std::string& where, int32_t defAlg, PartSpec* part)
{
    part->alg = defAlg;
    if (!m.contains(key))
        return true;
    const json& p = m[key];
    std::string w = where + "." + key;
    if (!p.is_object())
        return fail(w + ": must be an object");
    if (!checkKeys(p, w.c_str(), {"alg", "path", "offset"}) || !getAlg(p, w, &part->alg) ||
        !getText(p, "path", w, sizeof(ModuleInfo::toPath_a), true, &part->path) ||
        !getUint(p, "offset", w, UINT64_MAX, &part->offset))
        return false;
    return true;
}

std::string dirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool loadManifest(const std::string& path, Manifest* man)
{
    int fd = openInput(path, "manifest");
    if (fd < 0)
        return false;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    int err = errno;
    close(fd);
    if (n < 0)
        return fail("cannot read manifest " + path + ": " + strerror(err));
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded())
        return fail("manifest " + path + " is not valid JSON");
    if (!doc.is_object())
        return fail("manifest: top level must be an object");
    if (!checkKeys(doc, "manifest", {"platform", "project", "version", "os_ver", "app_ver", "modules"}) ||
        !getText(doc, "platform", "manifest", sizeof(PkgHeader::platform), true, &man->platform) ||
        !getText(doc, "project", "manifest", sizeof(PkgHeader::project), true, &man->project) ||
        !getText(doc, "version", "manifest", sizeof(PkgHeader::version), true, &man->version) ||
        !getText(doc, "os_ver", "manifest", sizeof(PkgHeader::os_ver), false, &man->os_ver) ||
        !getText(doc, "app_ver", "manifest", sizeof(PkgHeader::app_ver), false, &man->app_ver))
        return false;
    if (!doc.contains("modules") || !doc["modules"].is_array())
        return fail("manifest: \"modules\" must be a list");
    const json& mods = doc["modules"];
    if (mods.empty())
        return fail("manifest: \"modules\" is empty");
    if (mods.size() > UPG_PKG_MAX_MODULES)
        return fail("manifest: " + std::to_string(mods.size()) + " modules; at most " +
                    std::to_string(UPG_PKG_MAX_MODULES) + " fit");

    std::string base = dirOf(path);
    for (size_t i = 0; i < mods.size(); i++) {
        const json& m = mods[i];
        std::string w = "modules[" + std::to_string(i) + "]";
        if (!m.is_object())
            return fail(w + ": must be an object");
        ManifestModule entry;
        int32_t alg = -1;
        if (!checkKeys(m, w.c_str(),
                       {"name", "file", "alg", "part_a", "part_b", "a_b_mode", "sr_flag", "backupSize"}) ||
            !getText(m, "name", w, sizeof(ModuleInfo::name), true, &entry.name) ||
            !getText(m, "file", w, PATH_MAX, true, &entry.file) || !getAlg(m, w, &alg) ||
            !getPart(m, "part_a", w, alg, &entry.a) || !getPart(m, "part_b", w, alg, &entry.b))
            return false;
        uint64_t abMode = 0, srFlag = 0;
        if (!getUint(m, "a_b_mode", w, UINT32_MAX, &abMode) || !getUint(m, "sr_flag", w, UINT32_MAX, &srFlag) ||
            !getUint(m, "backupSize", w, UINT64_MAX, &entry.backupSize))
            return false;
        entry.a_b_mode = static_cast<uint32_t>(abMode);
        entry.sr_flag = static_cast<uint32_t>(srFlag);
        if (!m.contains("part_a"))
            return fail(w + ": missing \"part_a\"");
        if (entry.a.alg < 0)
            return fail(w + ": no algorithm (\"alg\") for part A");
        if (entry.b.alg < 0)
            entry.b.alg = entry.a.alg;
        // What the unit would refuse or skip: a pair without its B part, an
        // algorithm without a class, an empty path where one is written.
        if (entry.a_b_mode == UPG_AB_MODE_PAIR && !m.contains("part_b"))
            return fail(w + ": \"a_b_mode\" 1 (A/B pair) needs \"part_b\"");
        for (const PartSpec* part : {&entry.a, &entry.b}) {
            bool isA = part == &entry.a;
            const std::string pw = w + (isA ? ".part_a" : ".part_b");
            bool written = isA || entry.a_b_mode == UPG_AB_MODE_PAIR;
            bool backup = !isA && entry.a_b_mode == UPG_AB_MODE_BACKUP;
            if (written && !hasAlgorithmClass(part->alg, entry.name))
                return fail(pw + ": \"alg\" " + updAlgName(part->alg) + " has no algorithm class on the unit");
            if ((written || backup) && updAlgUsesTargetPath(part->alg) && part->path.empty())
                return fail(pw + ": \"path\" is empty");
        }
        if (entry.file.empty())
            return fail(w + ": \"file\" is empty");
        if (entry.file[0] != '/')
            entry.file = base + "/" + entry.file;
        man->modules.push_back(entry);
    }
    return true;
}

// ---- create ----

// The temporary package; removed if the build does not finish, also on a
// terminal's interrupt.
char g_tmpPath[PATH_MAX + 16];
volatile sig_atomic_t g_tmpLive = 0;

void onSignal(int sig)
{
    if (g_tmpLive)
        unlink(g_tmpPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Progress {
    uint64_t total = 0;
    uint64_t done = 0;
    bool tty = false;
    int lastPct = -1;

    void add(uint64_t n)
    {
        done += n;
        if (!tty || total == 0)
            return;
        int pct = static_cast<int>(done * 100 / total);
        if (pct != lastPct) {
            lastPct = pct;
            fprintf(stderr, "\rupgpkg: %3d%% (%" PRIu64 " of %" PRIu64 " MiB)", pct, done >> 20, total >> 20);
        }
    }
    void end()
    {
        if (tty && lastPct >= 0)
            fprintf(stderr, "\n");
    }
};

bool writeAll(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const void* buf, size_t len, off_t off)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        off += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Streams a module's data file: its MD5 always, and a copy into out when
// out >= 0 (feeding the package digest as well).
bool streamFile(const ManifestModule& m, std::vector<char>& buf, int out, MD5_CTX* pkg, uint8_t md5[UPG_MD5_LEN],
                uint64_t* size, Progress* prog)
{
    int fd = openInput(m.file, "module \"" + m.name + "\": data file");
    if (fd < 0)
        return false;
    MD5_CTX ctx;
    MD5Init(&ctx);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::string err = strerror(errno);
            close(fd);
            return fail("module \"" + m.name + "\": read " + m.file + ": " + err);
        }
        if (n == 0)
            break;
        MD5Update(&ctx, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
        if (out >= 0) {
            MD5Update(pkg, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
            if (!writeAll(out, buf.data(), static_cast<size_t>(n))) {
                std::string err = strerror(errno);
                close(fd);
                return fail("write package: " + err);
            }
        }
        total += static_cast<uint64_t>(n);
        prog->add(static_cast<uint64_t>(n));
    }
    close(fd);
    MD5Final(md5, &ctx);
    *size = total;
    return true;
}

void putText(char* dst, size_t dstSize, const std::string& s)
{
    // Fits: checked with the manifest; the record is zeroed beforehand.
    memcpy(dst, s.data(), s.size() < dstSize ? s.size() : dstSize - 1);
}

void putPart(const PartSpec& p, UpdAlg* alg, char* path, size_t pathSize, uint64_t* off)
{
    *alg = static_cast<UpdAlg>(p.alg);
    putText(path, pathSize, p.path);
    *off = p.offset;
}

bool buildPackage(Manifest& man, int out)
{
    std::vector<char> buf(kCopyBuf);
    Progress prog;
    prog.tty = isatty(STDERR_FILENO) && isatty(STDOUT_FILENO);

    // First pass: the size and digest of each module, needed in its record
    // before its data.
    for (ManifestModule& m : man.modules) {
        struct stat st;
        if (stat(m.file.c_str(), &st) != 0)
            return fail("module \"" + m.name + "\": missing file " + m.file + ": " + strerror(errno));
        prog.total += 2 * static_cast<uint64_t>(st.st_size);
    }
    for (ManifestModule& m : man.modules) {
        if (!streamFile(m, buf, -1, nullptr, m.md5, &m.size, &prog))
            return false;
    }

    PkgHeader header;
    memset(&header, 0, sizeof(header));
    putText(header.platform, sizeof(header.platform), man.platform);
    putText(header.project, sizeof(header.project), man.project);
    putText(header.version, sizeof(header.version), man.version);
    putText(header.os_ver, sizeof(header.os_ver), man.os_ver);
    putText(header.app_ver, sizeof(header.app_ver), man.app_ver);
    header.pkgNum = static_cast<uint32_t>(man.modules.size());
    if (!writeAll(out, &header, sizeof(header)))
        return fail(std::string("write package: ") + strerror(errno));

    // Second pass: record, then data, each module straight after the last.
    MD5_CTX pkg;
    MD5Init(&pkg);
    uint64_t pos = UPG_PKG_HEADER_SIZE;
    for (const ManifestModule& m : man.modules) {
        ModuleInfo info;
        memset(&info, 0, sizeof(info));
        putText(info.name, sizeof(info.name), m.name);
        info.offset = pos + UPG_MODULE_INFO_SIZE;
        info.size = m.size;
        putPart(m.a, &info.alg_a, info.toPath_a, sizeof(info.toPath_a), &info.toOffset_a);
        putPart(m.b, &info.alg_b, info.toPath_b, sizeof(info.toPath_b), &info.toOffset_b);
        memcpy(info.md5, m.md5, sizeof(info.md5));
        info.a_b_mode = m.a_b_mode;
        info.sr_flag = m.sr_flag;
        info.backupSize = m.backupSize;
        MD5Update(&pkg, reinterpret_cast<const uint8_t*>(&info), sizeof(info));
        if (!writeAll(out, &info, sizeof(info)))
            return fail(std::string("write package: ") + strerror(errno));

        uint8_t again[UPG_MD5_LEN];
        uint64_t size = 0;
        if (!streamFile(m, buf, out, &pkg, again, &size, &prog))
            return false;
        if (size != m.size || memcmp(again, m.md5, sizeof(again)) != 0)
            return fail("module \"" + m.name + "\": " + m.file + " changed while the package was built");
        pos = info.offset + info.size;
    }
    prog.end();

    header.pkgSize = pos - UPG_PKG_HEADER_SIZE;
    MD5Final(header.md5, &pkg);
    if (!pwriteAll(out, &header, sizeof(header), 0))
        return fail(std::string("write package: ") + strerror(errno));
    return true;
}

int cmdCreate(int argc, char** argv)
{
    std::string outPath, manifestPath;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            usage(stderr);
            return 2;
        } else if (manifestPath.empty()) {
            manifestPath = a;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (outPath.empty() || manifestPath.empty()) {
        usage(stderr);
        return 2;
    }

    Manifest man;
    if (!loadManifest(manifestPath, &man))
        return 1;
    if (man.project.compare(0, UPG_PKG_PROJECT_LEN, UPG_PKG_PROJECT) != 0)
        fprintf(stderr, "upgpkg: warning: project \"%s\" does not begin with \"%s\"; the unit will refuse it\n",
                man.project.c_str(), UPG_PKG_PROJECT);

    if (outPath.size() + 16 > sizeof(g_tmpPath)) {
        fail("output path too long");
        return 1;
    }
    snprintf(g_tmpPath, sizeof(g_tmpPath), "%s.XXXXXX", outPath.c_str());
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGHUP, onSignal);
    int out = mkstemp(g_tmpPath);
    if (out < 0) {
        fail("cannot create " + std::string(g_tmpPath) + ": " + strerror(errno));
        return 1;
    }
    g_tmpLive = 1;
    mode_t mask = umask(0);
    umask(mask);
    bool ok = buildPackage(man, out) && fchmod(out, 0666 & ~mask) == 0;
    // The unit's own layout check, so no package leaves here that it refuses.
    if (ok && !RecoveryUpgrade::getInstance()->pkgLayoutIsValid(out, PkgSlots::Both))
        ok = fail("the package's layout would be refused by the unit");
    if (ok && fsync(out) != 0)
        ok = fail(std::string("sync package: ") + strerror(errno));
    if (close(out) != 0 && ok)
        ok = fail(std::string("close package: ") + strerror(errno));
    if (ok && rename(g_tmpPath, outPath.c_str()) != 0)
        ok = fail("cannot rename to " + outPath + ": " + strerror(errno));
    if (!ok) {
        unlink(g_tmpPath);
        g_tmpLive = 0;
        return 1;
    }
    g_tmpLive = 0;
    printf("upgpkg: wrote %s (%zu modules)\n", outPath.c_str(), man.modules.size());
    return 0;
}

// ---- show / verify ----

int cmdShow(const char* path)
{
    int fd = openInput(path, "package");
    if (fd < 0)
        return 1;
    struct stat st;
    fstat(fd, &st);
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    PkgHeader header;
    if (!upg->getPkgHeader(fd, &header)) {
        close(fd);
        return 1;
    }
    upg->printPkgHeader(header);

    // Walk the chain as the unit does; pkgNum and the offsets are untrusted,
    // so stop at the end of the file.
    int rc = 0;
    uint64_t pos = UPG_PKG_HEADER_SIZE;
    ModuleInfo info;
    ModuleWalk walk(upg, fd, header.pkgNum, &info);
    for (uint32_t i = 0; i < header.pkgNum; i++) {
        if (pos > static_cast<uint64_t>(st.st_size) || !walk.next(&info)) {
            fprintf(stderr, "upgpkg: module %u of %u: no record at offset 0x%" PRIx64 "\n", i + 1, header.pkgNum,
                    pos);
            rc = 1;
            break;
        }
        upg->printModuleInfo(info);
        printf("alg_a: %s\n", updAlgName(info.alg_a));
        printf("alg_b: %s\n", updAlgName(info.alg_b));
        printf("backupSize: 0x%llx\n", static_cast<unsigned long long>(info.backupSize));
        if (info.offset < pos + UPG_MODULE_INFO_SIZE || info.size > UINT64_MAX - info.offset ||
            info.offset + info.size > static_cast<uint64_t>(st.st_size)) {
            fprintf(stderr,
                    "upgpkg: module %u of %u: data at 0x%" PRIx64 ", 0x%" PRIx64
                    " bytes, is not between its record and the end of the file\n",
                    i + 1, header.pkgNum, info.offset, info.size);
            rc = 1;
            break;
        }
        pos = info.offset + info.size;
    }
    close(fd);
    return rc;
}

// Each module's data against the MD5 in its record; the layout is known to
// be sound.
bool modulesMatchTheirDigests(RecoveryUpgrade* upg, int fd)
{
    PkgHeader header;
    if (!upg->getPkgHeader(fd, &header))
        return false;
    ModuleInfo current;
    ModuleInfo mod;
    ModuleWalk walk(upg, fd, header.pkgNum, &current);
    while (walk.next(&mod)) {
        uint8_t md5[UPG_MD5_LEN];
        if (lseek(fd, static_cast<off_t>(mod.offset), SEEK_SET) != static_cast<off_t>(mod.offset) ||
            !upg->md5sumCalc(fd, mod.size, md5))
            return fail("module " + std::to_string(walk.index() + 1) + ": data cannot be read");
        if (!upg->md5sumIsMatch(mod.md5, md5))
            return fail("module " + std::to_string(walk.index() + 1) + " of " + std::to_string(header.pkgNum) +
                        " (" + std::string(mod.name, strnlen(mod.name, sizeof(mod.name))) +
                        "): data does not match the MD5 of its record");
    }
    return !walk.broken();
}

// The unit's checks (project, length, MD5, layout for either slot), then
// each module's own MD5.
int cmdVerify(const char* path)
{
    int fd = openInput(path, "package");
    if (fd < 0)
        return 1;
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    bool ok = upg->pkgIsValid(fd) && upg->pkgLayoutIsValid(fd, PkgSlots::Both) && modulesMatchTheirDigests(upg, fd);
    close(fd);
    printf("%s: %s\n", path, ok ? "valid package" : "INVALID package");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    upgLogInit();
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "create")
        return cmdCreate(argc - 2, argv + 2);
    if (cmd == "show" && argc == 3)
        return cmdShow(argv[2]);
    if (cmd == "verify" && argc == 3)
        return cmdVerify(argv[2]);
    if (cmd == "-h" || cmd == "--help") {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return 2;
}
