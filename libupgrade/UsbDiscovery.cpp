// Finding update packages on mounted USB disks.  Everything here comes from
// the outside: /proc/mounts lines (mount points chosen by whoever mounted),
// and names on the disk.  Nothing is cut to fit: a value that does not fit
// its buffer is skipped with a line.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RecoveryUpgrade.h"
#include "SafeText.h"
#include "UpgLog.h"

namespace {

const char* const MOUNTS_FILE = "/proc/mounts";
const char* const USB_DEV_DIR = "/dev";
// Every /dev node whose name begins with this prefix (whole disks and partitions alike) is tried
// as a USB disk; only those with a mounts line are searched.
const char* const USB_DEV_PREFIX = "sd";
const char* const PKG_PREFIX = "LumenoD3";

// A /proc/mounts line longer than this is skipped whole, not parsed in pieces.
constexpr size_t MOUNTS_LINE_SIZE = 2048;
// A device path that cannot fit this buffer could never compare equal to a field, so
// getUsbDevMntPath refuses it up front.
constexpr size_t MOUNTS_DEV_SIZE = 128;
constexpr size_t MOUNTS_DIR_SIZE = 128;
constexpr size_t MOUNTS_TYPE_SIZE = 32;
// Shared by every "dir/name" join; a longer join is skipped with a warning.
constexpr size_t JOINED_PATH_SIZE = 256;

// Missing means the line has no field left; TooLong means the field did not fit out; Bad means it
// held a stray backslash or a control byte.
enum class Field { Ok, Missing, TooLong, Bad };

// Next blank-separated field of a /proc/mounts line into out, with the
// kernel's octal escapes (\040 for a space, \134 for a backslash...)
// decoded.  A field that does not fit, a stray backslash, or a decoded
// control character (which would break a log line) is no usable value.
Field takeField(const char** cursor, char* out, size_t outSize)
{
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t')
        ++p;
    // The end of the line leaves no field to take.
    if (*p == '\0' || *p == '\n')
        return Field::Missing;
    size_t n = 0;
    Field result = Field::Ok;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') {
        unsigned char c = static_cast<unsigned char>(*p);
        // An escape is a backslash and exactly three octal digits: "\040" gives 0*64 + 4*8 + 0 =
        // 32, a space, and "\134" gives 1*64 + 3*8 + 4 = 92, a backslash.
        if (c == '\\') {
            bool octal = true;
            for (int k = 1; k <= 3; ++k)
                if (p[k] < '0' || p[k] > '7')
                    octal = false;
            // The stray backslash makes the field Bad, but the scan still runs to the field's end,
            // so the cursor lands where the next field starts.
            if (!octal) {
                result = Field::Bad;
                ++p;
                continue;
            }
            unsigned v = static_cast<unsigned>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            c = static_cast<unsigned char>(v);
            // Three octal digits reach 0777 = 511, more than a byte; "\777" is Bad.
            if (v > 0xFF)
                result = Field::Bad;
            p += 4;
        } else {
            ++p;
        }
        // Decoded bytes are checked too: "\012" becomes 10, a newline, and makes the field Bad.
        if (c < 0x20 || c == 0x7F)
            result = Field::Bad;
        // One byte is always kept for the terminator; bytes past it are counted but not stored. A
        // Bad result is set unconditionally, so it outranks TooLong in either order.
        if (n + 1 < outSize)
            out[n] = static_cast<char>(c);
        else if (result == Field::Ok)
            result = Field::TooLong;
        ++n;
    }
    // out is a string even when cut: the terminator goes at the end or on out's last byte.
    out[n < outSize ? n : outSize - 1] = '\0';
    *cursor = p;
    return result;
}

// Appends path with its terminator to a string list of used bytes.
bool listAppend(char** list, size_t* used, const char* path)
{
    // The list is strings laid end to end, each with its terminator; used counts all their bytes.
    // When realloc fails, *list and *used are left as they were, and the caller still owns the old
    // block.
    size_t n = strlen(path) + 1;
    char* grown = static_cast<char*>(realloc(*list, *used + n));
    if (grown == nullptr)
        return false;
    memcpy(grown + *used, path, n);
    *list = grown;
    *used += n;
    return true;
}

bool endsWith(const char* s, const char* suffix)
{
    // For "a.bin" and ".bin": n = 5 and m = 4, so bytes 1 to 4 are compared.
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

}  // namespace

bool RecoveryUpgrade::getUsbDevMntPath(const char* dev, char* mnt, size_t mntSize)
{
    if (dev == nullptr || mnt == nullptr || mntSize == 0) {
        LOGE("param error!\n");
        return false;
    }
    // A node that has gone, such as an unplugged disk, is not looked up.
    if (access(dev, F_OK) != 0) {
        LOGW("%s not exist\n", dev);
        return false;
    }
    if (strlen(dev) >= MOUNTS_DEV_SIZE) {
        LOGW("device path %.*s... longer than %zu bytes, skipped\n", 64, dev, MOUNTS_DEV_SIZE - 1);
        return false;
    }
    // The "e" mode sets close-on-exec on the stream's descriptor.
    FILE* fp = fopen(MOUNTS_FILE, "re");
    if (fp == nullptr) {
        LOGE("fopen %s fail!!!\n", MOUNTS_FILE);
        return false;
    }
    char line[MOUNTS_LINE_SIZE];
    unsigned lineNo = 0;
    bool found = false;
    for (;;) {
        memset(line, 0, sizeof(line));
        if (fgets(line, sizeof(line), fp) == nullptr)
            break;
        ++lineNo;
        // No newline and not at end of file means fgets cut the line. A last line without a
        // newline is still parsed.
        if (strchr(line, '\n') == nullptr && !feof(fp)) {
            // The rest of an overlong line must not be read as a line of its own.
            LOGW("%s line %u longer than %zu bytes, skipped\n", MOUNTS_FILE, lineNo, sizeof(line) - 1);
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n') {
            }
            continue;
        }
        char fdev[MOUNTS_DEV_SIZE], fmnt[MOUNTS_DIR_SIZE], ftype[MOUNTS_TYPE_SIZE];
        const char* cursor = line;
        // Lines of other devices are passed over without their remaining fields being read, so
        // only the device's own lines can log a warning.
        if (takeField(&cursor, fdev, sizeof(fdev)) != Field::Ok || strcmp(fdev, dev) != 0)
            continue;
        Field m = takeField(&cursor, fmnt, sizeof(fmnt));
        // The mount point must also fit the caller's buffer, not only the 128-byte field.
        if (m == Field::Ok && strlen(fmnt) >= mntSize)
            m = Field::TooLong;
        if (m != Field::Ok) {
            LOGW("%s line %u: mount point of %s %s, skipped\n", MOUNTS_FILE, lineNo, dev,
                 m == Field::TooLong ? "too long" : m == Field::Missing ? "missing" : "malformed");
            continue;
        }
        // The filesystem type is only printed; "?" stands in when it cannot be read.
        if (takeField(&cursor, ftype, sizeof(ftype)) != Field::Ok)
            strcpy(ftype, "?");
        memcpy(mnt, fmnt, strlen(fmnt) + 1);
        LOGD("get udisk mounted point:%s  %s  %s\n", fdev, mnt, ftype);
        found = true;
        // The first line naming the device wins; later mounts of the same device are not looked
        // at.
        break;
    }
    fclose(fp);
    return found;
}

bool RecoveryUpgrade::findPrefixFiles(const char* prefix, const char* dir, char** list, unsigned int* count)
{
    if (prefix == nullptr || dir == nullptr || list == nullptr || count == nullptr) {
        LOGE("param error!\n");
        return false;
    }
    *list = nullptr;
    *count = 0;
    if (access(dir, F_OK) != 0) {
        LOGE("%s not exist\n", dir);
        return false;
    }
    DIR* d = opendir(dir);
    if (d == nullptr) {
        int err = errno;
        LOGE("opendir %s error(%d:%s)\n", dir, err, strerror(err));
        return false;
    }
    size_t prefixLen = strlen(prefix);
    char* result = nullptr;
    size_t used = 0;
    unsigned int n = 0;
    bool ok = true;
    // readdir gives no particular order, so the list is in directory order.
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (strncmp(e->d_name, prefix, prefixLen) != 0)
            continue;
        // Such a name is no package's and would travel into every later
        // line that prints the path.
        if (hasControlBytes(e->d_name, sizeof(e->d_name))) {
            LOGW("name %s in %s has control bytes, skipped\n", SafeText(e->d_name).c_str(), SafeText(dir).c_str());
            continue;
        }
        char path[JOINED_PATH_SIZE];
        int len = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
        if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) {
            LOGW("path %s/%s longer than %zu bytes, skipped\n", SafeText(dir).c_str(), SafeText(e->d_name).c_str(),
                 sizeof(path) - 1);
            continue;
        }
        struct stat st;
        // stat follows links; an entry that stat cannot read, or that is a directory, is skipped,
        // so /dev device nodes pass.
        if (stat(path, &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (!listAppend(&result, &used, path)) {
            LOGE("realloc error\n");
            ok = false;
            break;
        }
        ++n;
        LOGD(" prefix:%s result:%s\n", prefix, path);
    }
    closedir(d);
    // An empty result is a failure, and so is a failed append; in either case the partial list is
    // freed.
    if (!ok || n == 0) {
        free(result);
        return false;
    }
    *list = result;
    *count = n;
    return true;
}

// True as soon as one candidate node has a line in /proc/mounts.
bool RecoveryUpgrade::usbDevIsMounted()
{
    char* nodes = nullptr;
    unsigned int n = 0;
    if (!findPrefixFiles(USB_DEV_PREFIX, USB_DEV_DIR, &nodes, &n))
        return false;
    bool mounted = false;
    const char* node = nodes;
    for (unsigned int j = 0; j < n; ++j, node += strlen(node) + 1) {
        char mnt[UPG_USB_PATH_SIZE];
        if (getUsbDevMntPath(node, mnt, sizeof(mnt))) {
            LOGD("find usb dev(%s) mount on %s\n", node, mnt);
            mounted = true;
            break;
        }
    }
    free(nodes);
    return mounted;
}

// Concatenates, in node order, the prefix matches found at the top of each mounted disk into one
// list that the caller frees; a disk without matches adds nothing.
bool RecoveryUpgrade::findPrefixUdiskFiles(const char* prefix, char** list, unsigned int* count)
{
    if (prefix == nullptr || list == nullptr || count == nullptr) {
        LOGE("param error!\n");
        return false;
    }
    *list = nullptr;
    *count = 0;
    char* nodes = nullptr;
    unsigned int n = 0;
    if (!findPrefixFiles(USB_DEV_PREFIX, USB_DEV_DIR, &nodes, &n))
        return false;
    char* result = nullptr;
    size_t used = 0;
    unsigned int total = 0;
    bool ok = true;
    const char* node = nodes;
    // ok is part of the loop condition, so a failed append also stops the scan of the remaining
    // disks.
    for (unsigned int j = 0; ok && j < n; ++j, node += strlen(node) + 1) {
        LOGD("get usb dev[%d:%d]: %s\n", static_cast<int>(n) - 1, static_cast<int>(j), node);
        char mnt[UPG_USB_PATH_SIZE];
        if (!getUsbDevMntPath(node, mnt, sizeof(mnt))) {
            LOGD("cannot find mounted point %s\n", node);
            continue;
        }
        LOGD("searching %s: prefix - %s...\n", mnt, prefix);
        char* files = nullptr;
        unsigned int m = 0;
        if (!findPrefixFiles(prefix, mnt, &files, &m))
            continue;
        const char* f = files;
        for (unsigned int i = 0; i < m; ++i, f += strlen(f) + 1) {
            if (!listAppend(&result, &used, f)) {
                LOGE("realloc error\n");
                ok = false;
                break;
            }
            ++total;
            LOGD("find file - prefix:%s result:%s\n", prefix, f);
        }
        free(files);
    }
    free(nodes);
    if (!ok || total == 0) {
        free(result);
        return false;
    }
    *list = result;
    *count = total;
    return true;
}

// Looks for the exact name at the top of each mounted disk in turn and returns the joined path of
// the first hit.
bool RecoveryUpgrade::findUdiskFile(const char* name, char* out, size_t outSize)
{
    if (name == nullptr || out == nullptr || outSize == 0) {
        LOGE("param error!\n");
        return false;
    }
    char* nodes = nullptr;
    unsigned int n = 0;
    if (!findPrefixFiles(USB_DEV_PREFIX, USB_DEV_DIR, &nodes, &n))
        return false;
    bool found = false;
    const char* node = nodes;
    for (unsigned int j = 0; j < n && !found; ++j, node += strlen(node) + 1) {
        char mnt[UPG_USB_PATH_SIZE];
        if (!getUsbDevMntPath(node, mnt, sizeof(mnt)))
            continue;
        char path[JOINED_PATH_SIZE];
        int len = snprintf(path, sizeof(path), "%s/%s", mnt, name);
        // The joined path must fit both the local buffer and the caller's; the limit printed is
        // the smaller of the two.
        if (len < 0 || static_cast<size_t>(len) >= sizeof(path) || static_cast<size_t>(len) >= outSize) {
            LOGW("path %s/%s longer than %zu bytes, skipped\n", mnt, SafeText(name, 128).c_str(),
                 (outSize < sizeof(path) ? outSize : sizeof(path)) - 1);
            continue;
        }
        LOGD("searching %s...\n", path);
        // Only existence is tested, so a directory of that name also counts as found.
        if (access(path, F_OK) == 0) {
            memcpy(out, path, static_cast<size_t>(len) + 1);
            LOGD("have been find %s\n", path);
            found = true;
        } else {
            LOGD("%s not exist\n", path);
        }
    }
    free(nodes);
    return found;
}

// The newest package is the greatest full path by strcmp. The mount point comes first in that
// path, so it decides before the name does, and names compare byte by byte: "_v2.bin" beats
// "_v10.bin" because '2' > '1'.
bool RecoveryUpgrade::findLatestUpgFile(char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0) {
        LOGE("param error!\n");
        return false;
    }
    static const char* const endings[] = {".bin", ".BIN", ".Bin"};
    char best[UPG_USB_PATH_SIZE];
    memset(best, 0, sizeof(best));
    bool found = false;
    char* files = nullptr;
    unsigned int n = 0;
    if (!findPrefixUdiskFiles(PKG_PREFIX, &files, &n)) {
        LOGD("not find %s_xxx files!\n", PKG_PREFIX);
        return false;
    }
    LOGD("find prefix <%s> count %d:\n", PKG_PREFIX, static_cast<int>(n));
    const char* f = files;
    for (unsigned int i = 0; i < n; ++i, f += strlen(f) + 1) {
        LOGD("[index %d], file: %s!\n", static_cast<int>(i), f);
        // A path containing ".diff.bin" anywhere is left out, whatever its ending.
        if (strstr(f, ".diff.bin") != nullptr)
            continue;
        size_t len = strlen(f);
        for (const char* ending : endings) {
            // best starts zeroed, so the first path with a listed ending always compares greater.
            if (!endsWith(f, ending) || strcmp(f, best) <= 0)
                continue;
            // A path too long for either buffer is passed over, and best keeps its earlier value.
            if (len >= sizeof(best) || len >= outSize) {
                LOGW("package path %s longer than %zu bytes, skipped\n", f,
                     (outSize < sizeof(best) ? outSize : sizeof(best)) - 1);
                break;
            }
            memcpy(best, f, len + 1);
            found = true;
        }
    }
    // out is written only when a package was chosen; otherwise it is left untouched.
    if (found)
        memcpy(out, best, strlen(best) + 1);
    LOGD("find the newest file: %s!\n", found ? out : "");
    free(files);
    return found;
}
