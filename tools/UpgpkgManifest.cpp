/*
 * Reads a JSON manifest into a Manifest and checks all of it before returning: unknown keys, text
 * lengths against the package's fixed fields, number ranges, algorithm names, and whether the unit
 * can build each algorithm. loadManifest reads and parses the whole file, then walks the modules
 * in order. checkKeys, getText, getUint, getAlg and getPart each fill one piece of a
 * ManifestModule or report the problem through fail, so the first error ends the load with one
 * message. Relative module files are resolved against the manifest's folder, and modules accepted
 * before a failure stay in man.
 */
#include "UpgpkgManifest.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "PkgFormat.h"
#include "RecoveryUpgrade.h"
#include "UpdateAlgorithms.h"

using json = nlohmann::json;

namespace upgpkg {

bool fail(const std::string& msg)
{
    fprintf(stderr, "upgpkg: %s\n", msg.c_str());
    return false;
}

int openInput(const std::string& path, const std::string& what)
{
    const char* otherKind = nullptr;
    // When the path exists but is not a regular file, otherKind names its kind; when it stays null
    // the open itself failed and errno holds the reason.
    int fd = RecoveryUpgrade::openRegularFile(path.c_str(), O_RDONLY, false, &otherKind);
    if (fd < 0 && otherKind != nullptr)
        fail(what + " " + path + " is a " + otherKind + ", not a regular file");
    else if (fd < 0)
        fail("cannot open " + what + " " + path + ": " + strerror(errno));
    // A negative descriptor comes back only after one message has been printed.
    return fd;
}

namespace {

// Whether the unit has an algorithm class for the value, asked of the
// unit's own mapping (which logs the mismatch line when it has none).
bool hasAlgorithmClass(int32_t alg, const std::string& module)
{
    // The probe is a zeroed record that carries only the module name, so the factory judges the
    // algorithm for that module.
    ModuleInfo probe;
    memset(&probe, 0, sizeof(probe));
    snprintf(probe.name, sizeof(probe.name), "%s", module.c_str());
    PlanStep step;
    step.record = probe;
    step.target.part.alg = static_cast<UpdAlg>(alg);
    // No descriptor (-1) is passed and the object is deleted at once; only whether the factory
    // returned one matters here.
    RecoveryUpgrade* algorithm = newUpdateAlgorithm(-1, step);
    delete algorithm;
    return algorithm != nullptr;
}

// Each key of obj must appear in allowed, and the first one that does not fails; an empty object
// passes. With allowed {"alg","path","offset"}, a key "size" fails with that key named.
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
    // An optional key that is absent leaves *out as the caller set it, which is empty for every
    // Manifest field.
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
    // With a 16-byte array, up to 15 characters fit; a 16-character value is refused with "at most
    // 15 fit".
    if (s.size() + 1 > arraySize)
        return fail(where + ": \"" + key + "\" is " + std::to_string(s.size()) + " characters; at most " +
                    std::to_string(arraySize - 1) + " fit");
    *out = s;
    return true;
}

// Unsigned integers: a JSON number or a string in C notation ("0x370000").
bool getUint(const json& obj, const char* key, const std::string& where, uint64_t max, uint64_t* out)
{
    // An absent key leaves *out unchanged, so the caller's default (0) stays.
    if (!obj.contains(key))
        return true;
    const json& v = obj[key];
    uint64_t val = 0;
    // nlohmann stores non-negative integers as unsigned, so the integer branch sees only negative
    // values. Floats, booleans and null fall through to the last branch.
    if (v.is_number_unsigned()) {
        val = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        return fail(where + ": \"" + key + "\" must not be negative");
    } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        char* end = nullptr;
        errno = 0;
        // Base 0 follows C notation: "0x370000" is hex and "010" is octal 8. A sign is refused by
        // hand because strtoull would accept "-1" and wrap it. errno catches overflow, and *end
        // catches trailing text such as "12k".
        val = strtoull(s.c_str(), &end, 0);
        if (s.empty() || s[0] == '-' || s[0] == '+' || errno != 0 || *end != '\0')
            return fail(where + ": \"" + key + "\" is not an unsigned number: \"" + s + "\"");
    } else {
        return fail(where + ": \"" + key + "\" must be an unsigned number");
    }
    // max limits the value to its field: for a_b_mode, UINT32_MAX refuses "0x100000000".
    if (val > max)
        return fail(where + ": \"" + key + "\" is too large");
    *out = val;
    return true;
}

// A negative value from updAlgFromName means the name is unknown. An absent "alg" leaves *out at
// the caller's -1.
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

// The part inherits the module-level algorithm unless it gives its own "alg". An absent part
// succeeds with only alg set. A present part needs "path", and its offset defaults to 0.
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

// "m.json" gives ".", "/m.json" gives "/", and "cfg/m.json" gives "cfg".
std::string dirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool loadManifest(const std::string& path, Manifest* man)
{
    int fd = openInput(path, "manifest");
    if (fd < 0)
        return false;
    std::string text;
    char buf[65536];
    ssize_t n;
    // Reads until end of file (0) or a real error, and retries on EINTR. errno is saved before
    // close can change it.
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    int err = errno;
    close(fd);
    if (n < 0)
        return fail("cannot read manifest " + path + ": " + strerror(err));
    // Exceptions are off, so invalid JSON yields a discarded value rather than a throw.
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
    // The module count is bounded by the package's module table.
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
        // -1 means no module-level algorithm, so each part must name its own.
        int32_t alg = -1;
        if (!checkKeys(m, w.c_str(),
                       {"name", "file", "alg", "part_a", "part_b", "a_b_mode", "sr_flag", "backupSize"}) ||
            !getText(m, "name", w, sizeof(ModuleInfo::name), true, &entry.name) ||
            !getText(m, "file", w, PATH_MAX, true, &entry.file) || !getAlg(m, w, &alg) ||
            !getPart(m, "part_a", w, alg, &entry.a) || !getPart(m, "part_b", w, alg, &entry.b))
            return false;
        uint64_t abMode = 0, srFlag = 0;
        // The values are parsed as 64-bit with a UINT32_MAX bound, so the narrowing casts below
        // lose nothing.
        if (!getUint(m, "a_b_mode", w, UINT32_MAX, &abMode) || !getUint(m, "sr_flag", w, UINT32_MAX, &srFlag) ||
            !getUint(m, "backupSize", w, UINT64_MAX, &entry.backupSize))
            return false;
        entry.a_b_mode = static_cast<uint32_t>(abMode);
        entry.sr_flag = static_cast<uint32_t>(srFlag);
        // Checked after getPart, so a malformed part_a is reported first.
        if (!m.contains("part_a"))
            return fail(w + ": missing \"part_a\"");
        if (entry.a.alg < 0)
            return fail(w + ": no algorithm (\"alg\") for part A");
        // B gets A's algorithm only when neither the module nor part_b named one.
        if (entry.b.alg < 0)
            entry.b.alg = entry.a.alg;
        // What the unit would refuse or skip: a pair without its B part, an
        // algorithm without a class, an empty path where one is written.
        if (entry.a_b_mode == UPG_AB_MODE_PAIR && !m.contains("part_b"))
            return fail(w + ": \"a_b_mode\" 1 (A/B pair) needs \"part_b\"");
        // A is always written, while B is written only in pair mode; in backup mode B still needs
        // a path if its algorithm uses one, but its class is not probed. Example: a_b_mode backup
        // with a path-using B algorithm and an empty "path" fails here.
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
        // Manifest "cfg/m.json" with file "boot.img" gives "cfg/boot.img".
        if (entry.file[0] != '/')
            entry.file = base + "/" + entry.file;
        man->modules.push_back(entry);
    }
    return true;
}

}  // namespace upgpkg
