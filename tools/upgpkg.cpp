// upgpkg: builds, shows and verifies update packages on a development host.
//
//   upgpkg create -o OUT MANIFEST   build a package from a JSON manifest
//   upgpkg show [--json] FILE       print the header and every module record
//   upgpkg verify [--keys DIR] FILE the unit's install plan; 0 = valid
//   upgpkg keygen PRIV PUB          an Ed25519 key pair
//   upgpkg sign --key PRIV [--security-version N] [--new-keys DIR] FILE
//                                   writes FILE.sig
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
#include <functional>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "InstallPlan.h"
#include "ModuleWalk.h"
#include "PkgWriter.h"
#include "RecoveryUpgrade.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"
#include "UnitDevices.h"
#include "UpgpkgManifest.h"
#include "UpgpkgSign.h"

using ordered_json = nlohmann::ordered_json;
using upgpkg::fail;
using upgpkg::loadManifest;
using upgpkg::Manifest;
using upgpkg::ManifestModule;
using upgpkg::openInput;
using upgpkg::PartSpec;

namespace {

// As in mtd-utils: help and version exit 0, a usage error exits 1.
constexpr int kUsageError = 1;

void usage(FILE* out)
{
    fprintf(out,
            "usage: upgpkg create -o OUT MANIFEST\n"
            "       upgpkg show [--json] FILE\n"
            "       upgpkg verify [--keys DIR] FILE\n"
            "       upgpkg keygen PRIV PUB\n"
            "       upgpkg sign --key PRIV [--security-version N] [--new-keys DIR] FILE\n"
            "       upgpkg -h|--help | -V|--version\n"
            "\n"
            "Builds, shows and verifies update packages.\n"
            "\n"
            "  create        build OUT from a JSON manifest\n"
            "  show          print the header and every module record\n"
            "  verify        the unit's package check; exit 0 = valid\n"
            "  keygen        write a new Ed25519 key pair (PEM)\n"
            "  sign          write FILE.sig, the package's signed statement\n"
            "\n"
            "  -o, --output=OUT  (create) the package to write\n"
            "  -j, --json        (show) print the records as JSON\n"
            "  --keys=DIR        (verify) check the signature as a unit with these keys\n"
            "  --key=PRIV        (sign) the private key\n"
            "  --security-version=N  (sign) the package's security version (default 0)\n"
            "  --new-keys=DIR    (sign) the public keys that replace the unit's store\n"
            "  -h, --help        print this help and exit\n"
            "  -V, --version     print the version and exit\n");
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

void putPart(const PartSpec& p, UpdAlg* alg, char (&path)[128], uint64_t* off)
{
    *alg = static_cast<UpdAlg>(p.alg);
    pkgPutText(path, p.path);  // fits: checked with the manifest
    *off = p.offset;
}

bool buildPackage(const Manifest& man, int out)
{
    Progress prog;
    prog.tty = isatty(STDERR_FILENO) && isatty(STDOUT_FILENO);

    PkgHeader header;
    memset(&header, 0, sizeof(header));
    // The texts fit: checked with the manifest.
    pkgPutText(header.platform, man.platform);
    pkgPutText(header.project, man.project);
    pkgPutText(header.version, man.version);
    pkgPutText(header.os_ver, man.os_ver);
    pkgPutText(header.app_ver, man.app_ver);

    std::vector<std::unique_ptr<PkgFileSource>> files;
    std::vector<PkgWriterModule> modules(man.modules.size());
    for (size_t i = 0; i < man.modules.size(); i++) {
        const ManifestModule& m = man.modules[i];
        struct stat st;
        if (stat(m.file.c_str(), &st) != 0)
            return fail("module \"" + m.name + "\": missing file " + m.file + ": " + strerror(errno));
        prog.total += 2 * static_cast<uint64_t>(st.st_size);

        ModuleInfo& info = modules[i].info;
        memset(&info, 0, sizeof(info));
        pkgPutText(info.name, m.name);
        putPart(m.a, &info.alg_a, info.toPath_a, &info.toOffset_a);
        putPart(m.b, &info.alg_b, info.toPath_b, &info.toOffset_b);
        info.a_b_mode = m.a_b_mode;
        info.sr_flag = m.sr_flag;
        info.backupSize = m.backupSize;
        files.push_back(std::make_unique<PkgFileSource>(m.file));
        modules[i].data = files.back().get();
    }

    std::string err;
    bool ok = pkgWrite(out, &header, modules, &err, [&](uint64_t n) { prog.add(n); });
    prog.end();
    return ok || fail(err);
}

int cmdCreate(const std::string& outPath, const std::string& manifestPath)
{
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

std::string text(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string hexDigest(const uint8_t md5[UPG_MD5_LEN])
{
    char h[2 * UPG_MD5_LEN + 1];
    for (unsigned i = 0; i < UPG_MD5_LEN; i++)
        snprintf(h + 2 * i, 3, "%02x", md5[i]);
    return h;
}

// Every field of the records, in record order; texts end at their NUL or
// their array, whichever comes first.
ordered_json headerJson(const PkgHeader& h)
{
    ordered_json j;
    j["platform"] = text(h.platform, sizeof(h.platform));
    j["project"] = text(h.project, sizeof(h.project));
    j["version"] = text(h.version, sizeof(h.version));
    j["pkgNum"] = h.pkgNum;
    j["pkgSize"] = h.pkgSize;
    j["md5"] = hexDigest(h.md5);
    j["os_ver"] = text(h.os_ver, sizeof(h.os_ver));
    j["app_ver"] = text(h.app_ver, sizeof(h.app_ver));
    return j;
}

ordered_json moduleJson(const ModuleInfo& m)
{
    ordered_json j;
    j["name"] = text(m.name, sizeof(m.name));
    j["offset"] = m.offset;
    j["size"] = m.size;
    j["alg_a"] = static_cast<int32_t>(m.alg_a);
    j["alg_a_name"] = updAlgName(m.alg_a);
    j["toPath_a"] = text(m.toPath_a, sizeof(m.toPath_a));
    j["toOffset_a"] = m.toOffset_a;
    j["alg_b"] = static_cast<int32_t>(m.alg_b);
    j["alg_b_name"] = updAlgName(m.alg_b);
    j["toPath_b"] = text(m.toPath_b, sizeof(m.toPath_b));
    j["toOffset_b"] = m.toOffset_b;
    j["md5"] = hexDigest(m.md5);
    j["a_b_mode"] = m.a_b_mode;
    j["sr_flag"] = m.sr_flag;
    j["backupSize"] = m.backupSize;
    return j;
}

// Walks the chain as the unit does, handing each record to the callbacks;
// pkgNum and the offsets are untrusted, so the walk stops at the end of the
// file.  0, or 1 with a line on stderr.
int walkPackage(const char* path, const std::function<void(const PkgHeader&)>& onHeader,
                const std::function<void(const ModuleInfo&)>& onModule)
{
    int fd = openInput(path, "package");
    if (fd < 0)
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "upgpkg: cannot stat %s: %s\n", path, strerror(errno));
        close(fd);
        return 1;
    }
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    PkgHeader header;
    if (!upg->getPkgHeader(fd, &header)) {
        close(fd);
        return 1;
    }
    onHeader(header);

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
        onModule(info);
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

int cmdShow(const char* path)
{
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    return walkPackage(
        path, [&](const PkgHeader& h) { upg->printPkgHeader(h); },
        [&](const ModuleInfo& m) {
            upg->printModuleInfo(m);
            printf("alg_a: %s\n", updAlgName(m.alg_a));
            printf("alg_b: %s\n", updAlgName(m.alg_b));
            printf("backupSize: 0x%llx\n", static_cast<unsigned long long>(m.backupSize));
        });
}

// Standard output carries the JSON alone: the library's log lines go to
// stderr meanwhile, and a package whose chain breaks gives no document.
int cmdShowJson(const char* path)
{
    ordered_json doc;
    doc["header"] = ordered_json::object();
    doc["modules"] = ordered_json::array();
    FILE* before = upgLogSetSink(stderr);
    int rc = walkPackage(
        path, [&](const PkgHeader& h) { doc["header"] = headerJson(h); },
        [&](const ModuleInfo& m) { doc["modules"].push_back(moduleJson(m)); });
    upgLogSetSink(before);
    if (rc != 0)
        return rc;
    // Beside the package: the statement as read, not verified.
    PkgStatement st;
    std::string why;
    if (access((std::string(path) + UPG_SIG_SUFFIX).c_str(), F_OK) == 0) {
        if (!upgpkg::readStatement(path, &st, &why)) {
            fprintf(stderr, "upgpkg: %s\n", why.c_str());
            doc["statement"] = nullptr;
        } else {
            ordered_json j;
            j["keyId"] = upgpkg::hex(st.keyId, UPG_KEY_ID_LEN);
            j["securityVersion"] = st.securityVersion;
            j["pkgLength"] = st.pkgLength;
            j["pkgSha256"] = upgpkg::hex(st.pkgSha256, UPG_SHA256_LEN);
            j["project"] = std::string(st.project, st.projectLen);
            j["version"] = std::string(st.version, st.versionLen);
            j["modules"] = ordered_json::array();
            for (uint32_t i = 0; i < st.moduleCount; i++)
                j["modules"].push_back(upgpkg::hex(st.moduleSha256[i], UPG_SHA256_LEN));
            j["newKeys"] = ordered_json::array();
            for (uint32_t i = 0; i < st.newKeyCount; i++)
                j["newKeys"].push_back(upgpkg::hex(st.newKeys[i], UPG_STMT_KEY_LEN));
            doc["statement"] = j;
        }
    }
    // Bytes that are not UTF-8 become U+FFFD; the output is plain ASCII.
    std::string out = doc.dump(2, ' ', true, ordered_json::error_handler_t::replace);
    printf("%s\n", out.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}

// The unit's own install plan, with the unit's device map standing in for
// the nodes a host does not have: a package is valid here exactly when the
// unit would start writing it, whichever slot it runs.  Only an A/B pair
// goes elsewhere from slot b, so that plan is built only for one.
int cmdVerify(const char* path, const std::string& keysDir)
{
    int fd = openInput(path, "package");
    if (fd < 0)
        return 1;
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    PlanRules rules;
    rules.uses = ALG_USE_SERVER;  // every class: the recovery updater skips some
    rules.devices = kUnitDevices;
    rules.deviceCount = kUnitDeviceCount;
    rules.slot = 'a';
    // No keys given: a unit without keys, which looks at no signature.
    // The unit's stored security version is not known here: 0.
    rules.pkgPath = path;
    rules.keysDir = keysDir.c_str();
    InstallPlan plan;
    bool ok = buildInstallPlan(upg, fd, rules, &plan);
    bool pairs = false;
    for (const PlanStep& s : plan.steps)
        pairs = pairs || s.record.a_b_mode == UPG_AB_MODE_PAIR;
    if (ok && pairs) {
        rules.slot = 'b';
        ok = buildInstallPlan(upg, fd, rules, &plan);
    }
    close(fd);
    printf("%s: %s%s\n", path, ok ? "valid package" : "INVALID package", ok && plan.isSigned ? ", signature verified" : "");
    return ok ? 0 : 1;
}

// ---- command line ----

int usageError(const std::string& why)
{
    fprintf(stderr, "upgpkg: %s\n", why.c_str());
    usage(stderr);
    return kUsageError;
}

struct Args {
    std::string out;
    bool json = false;
    std::string keysDir;
    std::string key;
    std::string newKeys;
    uint32_t securityVersion = 0;
    std::vector<std::string> operands;
};

// Options that only one command takes, as the usage line names them, and
// the text argument each one stores (none: a switch or a number).
struct OptionOwner {
    int c;
    const char* cmd;
    const char* name;
    std::string Args::*text;
};
const OptionOwner kOptionOwners[] = {
    {'o', "create", "-o", &Args::out},         {'j', "show", "--json", nullptr},
    {'K', "verify", "--keys", &Args::keysDir}, {'N', "sign", "--new-keys", &Args::newKeys},
    {'k', "sign", "--key", &Args::key},        {'S', "sign", "--security-version", nullptr},
};

// Options of the command argv[0] ("" before a command).  Returns -1 to go
// on, else the exit status: help and version end the run successfully.
int parseArgs(int argc, char** argv, const std::string& cmd, Args* a)
{
    static const option longOpts[] = {
        {"help", no_argument, nullptr, 'h'},     {"version", no_argument, nullptr, 'V'},
        {"output", required_argument, nullptr, 'o'}, {"json", no_argument, nullptr, 'j'},
        {"keys", required_argument, nullptr, 'K'},   {"key", required_argument, nullptr, 'k'},
        {"security-version", required_argument, nullptr, 'S'}, {"new-keys", required_argument, nullptr, 'N'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":hVo:j", longOpts, nullptr)) != -1) {
        const std::string arg = argv[optind - 1];
        bool stored = false;
        for (const OptionOwner& o : kOptionOwners) {
            if (o.c != c)
                continue;
            if (cmd != o.cmd)
                return usageError(std::string("option ") + o.name + " belongs to " + o.cmd);
            if (o.text != nullptr) {
                a->*o.text = optarg;
                stored = true;
            }
        }
        if (stored)
            continue;
        switch (c) {
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            printf("upgpkg %s\n", UPG_VERSION);
            return 0;
        case 'j':
            a->json = true;
            break;
        case 'S': {
            char* end = nullptr;
            errno = 0;
            const unsigned long long v = strtoull(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || v > UINT32_MAX)
                return usageError(std::string("--security-version ") + optarg + ": not a number up to 4294967295");
            a->securityVersion = static_cast<uint32_t>(v);
            break;
        }
        case ':':
            return usageError("option " + arg + " needs an argument");
        default:
            // A long option's own text; a short one may be inside a cluster.
            if (arg.compare(0, 2, "--") == 0 || optopt == 0)
                return usageError("unknown option " + arg.substr(0, arg.find('=')) + " or bad use of it");
            return usageError(std::string("unknown option -") + static_cast<char>(optopt));
        }
    }
    for (int i = optind; i < argc; i++)
        a->operands.push_back(argv[i]);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    upgLogInit();
    if (argc < 2)
        return usageError("no command given");
    const std::string cmd = argv[1];
    Args args;
    if (cmd.empty() || cmd[0] == '-') {
        int rc = parseArgs(argc, argv, "", &args);
        return rc >= 0 ? rc : usageError("no command given");
    }
    if (cmd != "create" && cmd != "show" && cmd != "verify" && cmd != "keygen" && cmd != "sign")
        return usageError("unknown command \"" + cmd + "\"");
    int rc = parseArgs(argc - 1, argv + 1, cmd, &args);
    if (rc >= 0)
        return rc;
    if (cmd == "keygen") {
        if (args.operands.size() != 2)
            return usageError("keygen: PRIV and PUB, two files");
        return upgpkg::cmdKeygen(args.operands[0], args.operands[1]);
    }
    if (cmd == "sign" && args.key.empty())
        return usageError("sign: missing --key PRIV");
    if (args.operands.size() != 1)
        return usageError(cmd + ": " + (args.operands.empty() ? "missing" : "one") + " " +
                          (cmd == "create" ? "MANIFEST" : "FILE") + (args.operands.empty() ? "" : " only"));
    const std::string& operand = args.operands[0];
    if (cmd == "create") {
        if (args.out.empty())
            return usageError("create: missing -o OUT");
        return cmdCreate(args.out, operand);
    }
    if (cmd == "show")
        return args.json ? cmdShowJson(operand.c_str()) : cmdShow(operand.c_str());
    if (cmd == "sign")
        return upgpkg::cmdSign(args.key, args.securityVersion, args.newKeys, operand);
    return cmdVerify(operand.c_str(), args.keysDir);
}
