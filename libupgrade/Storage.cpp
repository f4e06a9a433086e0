// Storage and shell primitives: filesystem work through the target's shell
// tools, bulk copies between descriptors, and the reset request.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PkgReadTap.h"
#include "RecoveryUpgrade.h"
#include "RemoteProc.h"
#include "UpgLog.h"

namespace {

constexpr size_t COPY_CHUNK = 0x100000;

// Formats "<verb> 'arg1' ['arg2']" into out.  Paths come from packages and
// the flag record, so each one is quoted and an over-long command is refused
// rather than cut: a truncated "rm -rf" or "mkfs" could hit another path.
bool buildCmd(char* out, size_t outSize, const char* verb, const char* arg1, const char* arg2)
{
    char q1[RecoveryUpgrade::UPG_CMD_MAX];
    char q2[RecoveryUpgrade::UPG_CMD_MAX];
    if (arg1 == nullptr || !RecoveryUpgrade::shellQuote(arg1, q1, sizeof(q1)) ||
        (arg2 != nullptr && !RecoveryUpgrade::shellQuote(arg2, q2, sizeof(q2)))) {
        LOGE("command %s: argument missing or too long, not run\n", verb);
        return false;
    }
    int n = arg2 ? snprintf(out, outSize, "%s %s %s", verb, q1, q2)
                 : snprintf(out, outSize, "%s %s", verb, q1);
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        LOGE("command %s: %d characters do not fit in %zu, not run\n", verb, n, outSize - 1);
        return false;
    }
    return true;
}

bool kindAllowed(mode_t mode, bool allowBlockDevice)
{
    return S_ISREG(mode) || (allowBlockDevice && S_ISBLK(mode));
}

const char* kindName(mode_t mode)
{
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISCHR(mode))
        return "character device";
    if (S_ISBLK(mode))
        return "block device";
    if (S_ISSOCK(mode))
        return "socket";
    return "special file";
}

} // namespace

int RecoveryUpgrade::openRegularFile(const char* path, int flags, bool allowBlockDevice, const char** otherKind)
{
    if (otherKind != nullptr)
        *otherKind = nullptr;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A path that cannot be looked at is left to open() to report.
    struct stat st;
    int fd = -1;
    if (stat(path, &st) != 0 || kindAllowed(st.st_mode, allowBlockDevice)) {
        // Non-blocking: the path may have been replaced since the stat.
        fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return -1;
        if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    if (!kindAllowed(st.st_mode, allowBlockDevice)) {
        if (fd >= 0)
            close(fd);
        if (otherKind != nullptr)
            *otherKind = kindName(st.st_mode);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

bool RecoveryUpgrade::shellQuote(const char* arg, char* out, size_t outSize)
{
    if (arg == nullptr || out == nullptr || outSize == 0)
        return false;
    size_t n = 0;
    auto put = [&](const char* s) {
        for (; *s; s++) {
            if (n + 1 >= outSize)
                return false;
            out[n++] = *s;
        }
        return true;
    };
    bool ok = put("'");
    for (const char* p = arg; ok && *p; p++) {
        if (*p == '\'') {
            ok = put("'\\''");
        } else {
            char c[2] = {*p, '\0'};
            ok = put(c);
        }
    }
    ok = ok && put("'");
    out[ok ? n : 0] = '\0';
    return ok;
}

bool RecoveryUpgrade::RunCmd(const char* cmd)
{
    int status = system(cmd);
    if (status == -1) {
        LOGE("command[%s] fork error!", cmd);
        return false;
    }
    if ((status & 0x7f) != 0) {
        LOGE("run command [%s] exit abnormally(%d)!\n", cmd, (status >> 8) & 0xff);
        return false;
    }
    int code = (status >> 8) & 0xff;
    if (code == 0) {
        LOGI("run command [%s] success!\n", cmd);
        return true;
    }
    LOGE("run command [%s] error(%d)!\n", cmd, code);
    return false;
}

// The wrappers sync whatever the outcome, even when the command was refused.
#define UPG_RUN_WRAPPED(verb, a1, a2)                            \
    do {                                                         \
        char cmd[UPG_CMD_MAX];                                   \
        memset(cmd, 0, sizeof(cmd));                             \
        bool ok = buildCmd(cmd, sizeof(cmd), verb, a1, a2) &&    \
                  RunCmd(cmd);                                   \
        sync();                                                  \
        return ok;                                               \
    } while (0)

// A wrapper refuses a missing second argument itself (the first one is
// judged by buildCmd), syncing as it would have.
#define UPG_NEED_ARG(arg, verb)                                          \
    do {                                                                 \
        if ((arg) == nullptr) {                                          \
            LOGE("command " verb ": argument missing, not run\n");       \
            sync();                                                      \
            return false;                                                \
        }                                                                \
    } while (0)

bool RecoveryUpgrade::FmtToExt4(const char* dev) { UPG_RUN_WRAPPED("mkfs.ext4 -F", dev, nullptr); }

bool RecoveryUpgrade::MountPartition(const char* dev, const char* dir)
{
    UPG_NEED_ARG(dir, "mount");
    UPG_RUN_WRAPPED("mount", dev, dir);
}

bool RecoveryUpgrade::UmountPartition(const char* target) { UPG_RUN_WRAPPED("umount", target, nullptr); }

bool RecoveryUpgrade::Mkdir(const char* dir) { UPG_RUN_WRAPPED("mkdir -p", dir, nullptr); }

bool RecoveryUpgrade::Untar(const char* archive, const char* dir)
{
    UPG_NEED_ARG(dir, "tar");
    // "tar xf A -C D": the destination follows -C, so it is built by hand.
    char cmd[UPG_CMD_MAX];
    char qa[UPG_CMD_MAX];
    char qd[UPG_CMD_MAX];
    memset(cmd, 0, sizeof(cmd));
    bool ok = false;
    if (archive == nullptr || !shellQuote(archive, qa, sizeof(qa)) || !shellQuote(dir, qd, sizeof(qd))) {
        LOGE("command tar: argument missing or too long, not run\n");
    } else {
        int n = snprintf(cmd, sizeof(cmd), "tar xf %s -C %s", qa, qd);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(cmd))
            LOGE("command tar: %d characters do not fit in %zu, not run\n", n, sizeof(cmd) - 1);
        else
            ok = RunCmd(cmd);
    }
    sync();
    return ok;
}

bool RecoveryUpgrade::RemoveFile(const char* path) { UPG_RUN_WRAPPED("rm -rf", path, nullptr); }

#undef UPG_RUN_WRAPPED

bool RecoveryUpgrade::copyFile(int dst, int src, uint64_t length)
{
    // A small module needs no chunk of a megabyte.
    const size_t chunk = length < COPY_CHUNK ? (length > 0 ? static_cast<size_t>(length) : 1) : COPY_CHUNK;
    char* buf = static_cast<char*>(calloc(1, chunk));
    if (buf == nullptr) {
        LOGE("malloc error!\n");
        return false;
    }

    uint64_t copied = 0;
    bool ok = true;
    while (ok && copied < length) {
        size_t want = (length - copied <= chunk) ? static_cast<size_t>(length - copied) : chunk;
        ssize_t got = read(src, buf, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A source that ends early must not look like a complete module.
            if (got == 0)
                LOGE("copyFile: source ended after %llu of %llu bytes\n", (unsigned long long)copied,
                     (unsigned long long)length);
            else
                LOGE("copyFile: read error after %llu of %llu bytes (%s)\n", (unsigned long long)copied,
                     (unsigned long long)length, strerror(errno));
            ok = false;
            break;
        }
        PkgReadTap::feed(src, buf, static_cast<size_t>(got));
        // A short write is continued, so every byte read reaches the target.
        size_t done = 0;
        while (done < static_cast<size_t>(got)) {
            ssize_t w = write(dst, buf + done, static_cast<size_t>(got) - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                LOGE("copyFile: write error after %llu of %llu bytes (%s)\n",
                     (unsigned long long)(copied + done), (unsigned long long)length,
                     w < 0 ? strerror(errno) : "nothing written");
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
        copied += done;
    }

    // The flush is where a failing eMMC reports lost data; a target that
    // cannot be synced at all (EINVAL: a pipe or a character device) is fine.
    if (fsync(dst) != 0 && errno != EINVAL && errno != EROFS) {
        LOGE("copyFile: flushing the target failed (%s)\n", strerror(errno));
        ok = false;
    }
    free(buf);
    return ok && copied == length;
}

void RecoveryUpgrade::systemReboot()
{
    switch (rprocSendFrame(RPROC_CMD_REBOOT, nullptr, 0)) {
    case RPROC_SENT:
        break;
    case RPROC_WRITE_FAILED:
        LOGE("write %s fail!\n", RPROC_CTRL_DEV);
        break;
    default:
        LOGE("open %s fail!\n", RPROC_CTRL_DEV);
        break;
    }
}

bool RecoveryUpgrade::getFilename(const char* path, char* name, size_t nameSize)
{
    if (name == nullptr || nameSize == 0)
        return false;
    name[0] = '\0';
    if (path == nullptr)
        return false;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        LOGE("getFilename: no '/' in [%s]\n", path);
        return false;
    }
    const char* last = slash + 1;
    size_t n = strlen(last);
    if (n == 0 || n >= nameSize) {
        LOGE("getFilename: no name or name too long in [%s]\n", path);
        return false;
    }
    memcpy(name, last, n + 1);
    return true;
}
