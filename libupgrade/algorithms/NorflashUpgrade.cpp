// Erase, write and read-back check of a module in NOR flash.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <md5.h>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

namespace {

// MD5 of length bytes from the current position of the flash.  Read in
// erase-block sized chunks: one MTD read per 128 bytes (as the package
// check reads) would make the read-back cost more than erase and write.
bool readBackMd5(int fd, uint64_t length, uint8_t* digest)
{
    // Reads at most 64 KiB per call; for example, a length of 0x18000 takes one read of 0x10000
    // and then one of 0x8000, if each read returns all it was asked for.
    constexpr size_t CHUNK = 0x10000;
    uint8_t* buf = static_cast<uint8_t*>(malloc(CHUNK));
    if (buf == nullptr) {
        LOGE("malloc error!\n");
        return false;
    }
    MD5_CTX ctx;
    MD5Init(&ctx);
    uint64_t done = 0;
    bool ok = true;
    while (done < length) {
        // The narrowing cast is applied only when the remainder is below CHUNK, so the value fits.
        size_t want = length - done > CHUNK ? CHUNK : static_cast<size_t>(length - done);
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return before length bytes have been read means the device ended early, and the
        // check fails.
        if (n <= 0) {
            LOGE("read-back error after 0x%llx of 0x%llx bytes (%s)\n", static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(length), n < 0 ? strerror(errno) : "end of device");
            ok = false;
            break;
        }
        MD5Update(&ctx, buf, static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    // The digest is still finalised on failure, and the buffer is freed on both paths; the caller
    // stops at any false return.
    MD5Final(digest, &ctx);
    free(buf);
    return ok;
}

} // namespace

UPG_REGISTER_ALGORITHM(NorflashUpgrade, ALG_USE_RECOVERY | ALG_USE_RECOVERY_SYSTEM, NORFLASH);

bool NorflashUpgrade::update()
{
    ModuleInfo mod;
    AlgTarget to;
    // The module record and its resolved target must both be found before the flash is opened or
    // touched.
    if (!algStepModule(ALG_SITE, fd, step, &mod) || !algStepTarget(step, &to))
        return false;

    LOGI(" #### verify module:%.*s ...\n", UPG_MODNAME(mod));
    // The module is checked against the package before the erase, so a module that fails the check
    // leaves the partition as it was.
    if (!moduleIsValid(fd, &mod)) {
        LOGE(" #### module:%.*s not valid\n", UPG_MODNAME(mod));
        return false;
    }
    LOGI(" #### verify module:%.*s done.\n", UPG_MODNAME(mod));
    LOGI("module:%.*s updating ... \n", UPG_MODNAME(mod));

    // Synchronous writes: each chunk is on the flash when write() returns.
    int target = open(to.toPath, O_RDWR | O_SYNC);
    if (target < 0) {
        LOGE("open %s fail!!!\n", to.toPath);
        return false;
    }

    const unsigned long long toOffset = to.part.toOffset;
    const unsigned long long size = mod.size;
    bool result = false;
    // Allows at most three erase, write and verify passes. The first two mismatches lower retry
    // from 2 to 1 and then to 0, and the third mismatch finds retry below 1 and stops.
    int retry = 2;
    uint8_t digest[UPG_MD5_LEN];

    // Every break leaves result false, except the one after a digest match.
    for (;;) {
        LOGI("module:%.*s erase(off 0x%llx, sz 0x%llx) ... \n", UPG_MODNAME(mod), toOffset, size);
        if (!mtdErase(target, to.part.toOffset, mod.size, 0)) {
            LOGE("mtd erase fail!!!\\nn");  // fixed text
            break;
        }
        LOGI("module:%.*s erase done.\n", UPG_MODNAME(mod));

        if (!algSeek(target, to.part.toOffset)) {
            LOGE("lseek64 0x%08llx error(%s)\n", toOffset, strerror(errno));
            break;
        }
        // The package is repositioned on every pass, so a retry copies the module again from its
        // start.
        if (!algSeek(fd, mod.offset)) {
            LOGE("lseek64 0x%08llx error(%s)\n", static_cast<unsigned long long>(mod.offset), strerror(errno));
            break;
        }

        LOGI("module(%.*s) copy ...\n", UPG_MODNAME(mod));
        if (!copyFile(target, fd, mod.size)) {
            LOGE("module(%.*s) copyFile fail!\n\n", UPG_MODNAME(mod));
            break;
        }
        LOGI("module(%.*s) copy done.\n", UPG_MODNAME(mod));

        // After copyFile the position is past the written data, so it is set back to make the
        // read-back cover the mod.size bytes just written.
        if (!algSeek(target, to.part.toOffset)) {
            LOGE("lseek64 0x%08llx Failure\n", toOffset);
            break;
        }
        memset(digest, 0, sizeof(digest));
        if (!readBackMd5(target, mod.size, digest)) {
            LOGE("md5sumCalc error\n");
            break;
        }
        if (md5sumIsMatch(mod.md5, digest)) {
            LOGI(" #### module(%.*s) update to %s(0x%llx) success!\n\n", UPG_MODNAME(mod), to.toPath, toOffset);
            result = true;
            break;
        }

        LOGE("md5sumIsMatch error\n");
        if (retry < 1) {
            LOGE("no retry any more, go out.\n");
            break;
        }
        LOGW("goto retry[%d]\n", retry);
        retry--;
        fsync(target);
        close(target);
        target = open(to.toPath, O_RDWR | O_SYNC);
        // If the reopen fails, target is negative, so the final close is skipped.
        if (target < 0) {
            LOGE("open %s fail!!!\n", to.toPath);
            break;
        }
    }

    if (target >= 0)
        close(target);
    return result;
}
