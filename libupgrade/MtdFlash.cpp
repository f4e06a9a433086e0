// NOR access through the MTD character device, and the upgrade flag record
// kept in it.
#include "FdCloser.h"
#include "RecoveryUpgrade.h"
#include "UpgLog.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// One read()/write() call moves at most SSIZE_MAX bytes; on the 32-bit target
// a larger 64-bit length must be refused rather than silently truncated.
bool lengthFitsOneCall(uint64_t length)
{
    return length <= static_cast<uint64_t>(SSIZE_MAX);
}

// Seeks to an absolute 64-bit offset; false when the offset is not
// representable or the kernel ends up elsewhere.
bool seekTo(int fd, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return false;
    }
    off64_t want = static_cast<off64_t>(offset);
    return lseek64(fd, want, SEEK_SET) == want;
}

// Logs as the flag operation (func, line) that needed the device.
int openFlagDevice(const char* func, int line)
{
    int fd = open(UPG_FLAG_MTD_DEV, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "open %s fail!!!\n", UPG_FLAG_MTD_DEV);
    return fd;
}

} // namespace

bool RecoveryUpgrade::mtdRead(int fd, uint64_t offset, uint64_t length, void* buf)
{
    unsigned long long off = offset;
    if (!seekTo(fd, offset)) {
        int err = errno;
        LOGE("mtdRead lseek64 0x%08llx Failure (%d:%s)\n", off, err, strerror(err));
        return false;
    }
    if (!lengthFitsOneCall(length)) {
        LOGE("mtdRead length 0x%llx at 0x%08llx too large for one read\n",
             static_cast<unsigned long long>(length), off);
        return false;
    }
    // A short read leaves errno alone; clear it so the line does not show a
    // stale error.
    errno = 0;
    ssize_t got = read(fd, buf, static_cast<size_t>(length));
    if (got < 0 || static_cast<uint64_t>(got) != length) {
        int err = errno;
        LOGE("mtdRead read 0x%08llx Failure (%d:%s)\n", off, err, strerror(err));
        return false;
    }
    return true;
}

bool RecoveryUpgrade::mtdWrite(int fd, uint64_t offset, uint64_t length, const void* buf)
{
    unsigned long long off = offset;
    if (!seekTo(fd, offset)) {
        LOGE("lseek64 0x%08llx Failure\n", off);
        return false;
    }
    if (!lengthFitsOneCall(length)) {
        LOGE("write length 0x%llx at 0x%08llx too large for one write\n",
             static_cast<unsigned long long>(length), off);
        return false;
    }
    errno = 0;
    ssize_t put = write(fd, buf, static_cast<size_t>(length));
    if (put < 0 || static_cast<uint64_t>(put) != length) {
        int err = errno;
        LOGE("write 0x%08llx Failure (%d:%s)\n", off, err, strerror(err));
        return false;
    }
    // MTD character devices may reject fsync (EINVAL); the data is already on
    // the chip when write() returns, so its result is not judged.
    (void)fsync(fd);
    return true;
}

bool RecoveryUpgrade::mtdErase(int fd, uint64_t offset, uint64_t length, uint32_t unlock)
{
    mtd_info_user info;
    memset(&info, 0, sizeof(info));
    if (ioctl(fd, MEMGETINFO, &info) < 0) {
        int err = errno;
        LOGE("get MEMGETINFO fail(%d:%s)\n", err, strerror(err));
        return false;
    }
    if (length == 0)
        return true;
    const uint64_t es = info.erasesize;
    if (es == 0) {
        LOGE("MEMGETINFO reports erasesize 0\n");
        return false;
    }
    // Erasing from a misaligned start would wipe bytes before the offset
    // that belong to someone else.
    if (offset % es != 0) {
        LOGE("erase offset 0x%08llx not on a 0x%llx erase-block boundary\n",
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(es));
        return false;
    }
    const uint64_t blocks = length / es + (length % es != 0 ? 1 : 0);
    // The whole range first: a range running past the end would otherwise
    // lose its leading blocks before the erase request that fails.  The size
    // is 32 bits, so a range inside it also fits erase_info_user's 32-bit
    // start and never wraps around to the start of the device.
    if (offset > info.size || blocks > (info.size - offset) / es) {
        LOGE("erase range 0x%08llx + 0x%llx runs past the end of the flash (0x%llx)\n",
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
             static_cast<unsigned long long>(info.size));
        return false;
    }

    erase_info_user ei;
    memset(&ei, 0, sizeof(ei));
    ei.start = static_cast<uint32_t>(offset);
    ei.length = info.erasesize;
    for (uint64_t i = 0; i < blocks; ++i) {
        if (unlock != 0 && ioctl(fd, MEMUNLOCK, &ei) < 0) {
            int err = errno;
            LOGE("ioctl MEMUNLOCK Failure %d:%s)\n", err, strerror(err));
            return false;
        }
        if (ioctl(fd, MEMERASE, &ei) < 0) {
            int err = errno;
            LOGE("ioctl MEMERASE Failure (%d:%s)\n", err, strerror(err));
            return false;
        }
        ei.start += info.erasesize;
    }
    return true;
}

bool RecoveryUpgrade::getUpgFlag(UpgradeFlag* flag)
{
    if (flag == nullptr) {
        LOGE("flag pointer is null\n");
        return false;
    }
    FdCloser dev{openFlagDevice(__func__, __LINE__)};
    if (dev.fd < 0)
        return false;
    return mtdRead(dev.fd, UPG_FLAG_MTD_OFFSET, UPG_FLAG_SIZE, flag);
}

bool RecoveryUpgrade::setUpgFlag(UpgradeFlag flag)
{
    FdCloser dev{openFlagDevice(__func__, __LINE__)};
    if (dev.fd < 0)
        return false;
    if (!mtdErase(dev.fd, UPG_FLAG_MTD_OFFSET, UPG_FLAG_ERASE_LEN, 0))
        return false;
    return upgFlagProgram(this, dev.fd, &flag);
}

bool upgFlagProgram(RecoveryUpgrade* upg, int fd, const UpgradeFlag* flag)
{
    static_assert(offsetof(UpgradeFlag, magic) == 0 && sizeof(flag->magic) == 4, "magic leads the record");
    const unsigned char* rec = reinterpret_cast<const unsigned char*>(flag);
    const uint64_t head = sizeof(flag->magic);
    return upg->mtdWrite(fd, UPG_FLAG_MTD_OFFSET + head, UPG_FLAG_SIZE - head, rec + head) &&
           upg->mtdWrite(fd, UPG_FLAG_MTD_OFFSET, head, rec);
}

bool upgFlagEditBase(UpgradeFlag* flag)
{
    if (flag->magic == UPG_FLAG_MAGIC)
        return false;
    LOGW("flag record without magic (0x%08x): edited from the fresh record, slot 'a'\n", flag->magic);
    upgFlagFresh(flag);
    return true;
}

bool RecoveryUpgrade::clearUpgFlag()
{
    UpgradeFlag flag{};
    if (!getUpgFlag(&flag))
        return false;
    upgFlagEditBase(&flag);
    upgFlagClear(&flag);
    return setUpgFlag(flag);
}

bool RecoveryUpgrade::setUpgCompState(uint8_t state)
{
    UpgradeFlag flag{};
    if (!getUpgFlag(&flag))
        return false;
    upgFlagEditBase(&flag);
    flag.magic = UPG_FLAG_MAGIC;
    flag.state = state;
    return setUpgFlag(flag);
}

bool RecoveryUpgrade::getUpgCompState(unsigned char* state)
{
    if (state == nullptr) {
        LOGE("state pointer is null\n");
        return false;
    }
    UpgradeFlag flag{};
    if (!getUpgFlag(&flag))
        return false;
    *state = flag.state;
    return true;
}
