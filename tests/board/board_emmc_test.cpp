// eMMC of the board: block devices, boot-area write protection, the layout
// of the partitions in the whole device, and real mkfs/mount/tar on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t MiB = 1 << 20;

// Byte size from BLKGETSIZE64, or 0 when the open or the ioctl fails, so a missing device fails
// the size check instead of stopping the test.
uint64_t deviceSize(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0)
        size = 0;
    close(fd);
    return size;
}

// As the kernel does with a read-only block device: the open for writing
// succeeds, the write fails with EPERM.  0 when the write went through.
int writeErr(const char* path, off_t off)
{
    // Failure to open is returned negated (e.g. -ENOENT), keeping it apart from the positive errno
    // of a refused write such as EPERM.
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return -errno;
    // One 512-byte sector: the text followed by zero bytes.
    const char block[512] = "written";
    int err = pwrite(fd, block, sizeof block, off) == static_cast<ssize_t>(sizeof block) ? 0 : errno;
    // fsync as well, so an error reported only at writeback is caught and not taken for success.
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    return err;
}

// 512 bytes at off, or an empty string when the open or the full read fails.
std::string readBlock(const char* path, off_t off)
{
    std::string buf(512, '\0');
    int fd = open(path, O_RDONLY);
    if (fd < 0 || pread(fd, &buf[0], buf.size(), off) != static_cast<ssize_t>(buf.size()))
        buf.clear();
    if (fd >= 0)
        close(fd);
    return buf;
}

TEST(Emmc, EachAreaIsABlockDeviceOfItsSize)
{
    // The whole device and each area with its expected size in bytes.
    struct {
        const char* path;
        uint64_t size;
    } areas[] = {
        {"/dev/mmcblk0", 2916 * MiB},      {"/dev/mmcblk0p5", 1300 * MiB},
        {"/dev/mmcblk0p6", 1300 * MiB},    {"/dev/mmcblk0p9", 300 * MiB},
        {"/dev/mmcblk0boot0", 4 * MiB},    {"/dev/mmcblk0boot1", 4 * MiB},
    };
    for (const auto& a : areas) {
        struct stat st{};
        ASSERT_EQ(stat(a.path, &st), 0) << a.path;
        EXPECT_TRUE(S_ISBLK(st.st_mode)) << a.path;
        EXPECT_EQ(deviceSize(a.path), a.size) << a.path;
    }
}

TEST(Emmc, ForceRoGuardsEachBootAreaUntilZeroIsWritten)
{
    for (const char* name : {"mmcblk0boot0", "mmcblk0boot1"}) {
        std::string attr = std::string("/sys/block/") + name + "/force_ro";
        std::string dev = std::string("/dev/") + name;
        // Reading at most 3 bytes into 4 keeps buf NUL-terminated.
        char buf[4] = {};
        int fd = open(attr.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << attr;
        ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
        close(fd);
        EXPECT_EQ(buf[0], '1') << attr;
        // Sector 8192 is checked here; 4096 is the one written later, once protection is lifted.
        std::string before = readBlock(dev.c_str(), 8192);
        EXPECT_EQ(writeErr(dev.c_str(), 8192), EPERM) << dev;
        EXPECT_EQ(readBlock(dev.c_str(), 8192), before) << dev;
    }

    // Through bash too, whose builtins write with stdio.
    ASSERT_EQ(system("bash -c 'echo 0 > /sys/block/mmcblk0boot0/force_ro'"), 0);
    // Lifting boot0's protection leaves boot1 refusing writes.
    EXPECT_EQ(writeErr("/dev/mmcblk0boot1", 8192), EPERM);  // the other stays protected

    // With force_ro at 0 the write at 4096 goes through and reads back.
    int fd = open("/dev/mmcblk0boot0", O_RDWR);
    ASSERT_GE(fd, 0);
    const char msg[] = "boot area";
    ASSERT_EQ(pwrite(fd, msg, sizeof msg, 4096), static_cast<ssize_t>(sizeof msg));
    ASSERT_EQ(fsync(fd), 0);
    char back[sizeof msg] = {};
    ASSERT_EQ(pread(fd, back, sizeof back, 4096), static_cast<ssize_t>(sizeof back));
    EXPECT_STREQ(back, msg);
    close(fd);

    // Protection comes back, while the bytes written in the meantime stay.
    ASSERT_EQ(system("echo 1 > /sys/block/mmcblk0boot0/force_ro"), 0);
    EXPECT_EQ(writeErr("/dev/mmcblk0boot0", 4096), EPERM);
    EXPECT_EQ(readBlock("/dev/mmcblk0boot0", 4096).substr(0, sizeof msg), std::string(msg, sizeof msg));
    // The attribute reads back what was last written to it.
    fd = open("/sys/block/mmcblk0boot0/force_ro", O_RDONLY);
    char now[4] = {};
    ASSERT_GT(read(fd, now, sizeof now - 1), 0);
    close(fd);
    // "1\n": echo adds the newline, and the attribute returns that text.
    EXPECT_STREQ(now, "1\n");
}

TEST(Emmc, PartitionsAreSlicesOfTheWholeDevice)
{
    // A marker at the first byte of p9, read back through the whole device.
    int part = open("/dev/mmcblk0p9", O_RDWR);
    ASSERT_GE(part, 0);
    const char marker[] = "p9 starts here";
    ASSERT_EQ(pwrite(part, marker, sizeof marker, 0), static_cast<ssize_t>(sizeof marker));
    ASSERT_EQ(fsync(part), 0);
    close(part);

    int disk = open("/dev/mmcblk0", O_RDONLY);
    ASSERT_GE(disk, 0);
    char back[sizeof marker] = {};
    // p9 begins 2616 MiB into the device; 2616 + 300 = 2916 MiB, the whole size, so p9 ends the
    // device.
    ASSERT_EQ(pread(disk, back, sizeof back, static_cast<off_t>(2616 * MiB)),
              static_cast<ssize_t>(sizeof back));
    EXPECT_STREQ(back, marker);
    close(disk);
}

TEST(Emmc, RealExt4MountAndTar)
{
    // -F lets mkfs write on the whole block device without asking.
    ASSERT_EQ(system("mkfs.ext4 -q -F /dev/mmcblk0p5"), 0);
    ASSERT_EQ(system("mkdir -p /tmp/src /tmp/mnt && echo payload > /tmp/src/file && "
                     "tar czf /tmp/a.tar.gz -C /tmp/src . && "
                     "mount /dev/mmcblk0p5 /tmp/mnt && tar xf /tmp/a.tar.gz -C /tmp/mnt && "
                     "grep -qx payload /tmp/mnt/file && umount /dev/mmcblk0p5"),
              0);
    // Nonzero from grep: p5 is absent from /proc/mounts after the umount.
    EXPECT_NE(system("grep -q mmcblk0p5 /proc/mounts"), 0);
}

}  // namespace
