// NOR flash of a fresh default board: geometry, contents, erase and write
// semantics, seek limits and the request trace.
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "BoardTestUtil.h"

using namespace board;

namespace {

// Each test gets its own read-write descriptor on the flash, closed again in TearDown.
class Flash : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd = open(kMtd, O_RDWR);
        // A fatal failure here skips the test body, so fd is valid whenever a test runs.
        ASSERT_GE(fd, 0) << strerror(errno);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
};

TEST_F(Flash, LooksLikeANorCharDevice)
{
    mtd_info_user info{};
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    // writesize 1: the flash is programmed byte by byte.
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
    EXPECT_EQ(info.size, kFlashSize);
    EXPECT_EQ(info.erasesize, 0x10000u);
    EXPECT_EQ(info.writesize, 1u);

    struct stat st{};
    ASSERT_EQ(stat(kMtd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 90 is Linux's MTD character device major.
    EXPECT_EQ(major(st.st_rdev), 90u);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Flash, FreshBoardHoldsOnlyTheFlagRecord)
{
    // The 512-byte record at 0x370000: two 32-bit words, then 0xFF and 'a' at bytes 136 and 137,
    // and zeros everywhere else.
    auto rec = readAt(fd, 0x370000, 512);
    ASSERT_EQ(rec.size(), 512u);
    uint32_t magic, flag;
    memcpy(&magic, rec.data(), 4);
    memcpy(&flag, rec.data() + 4, 4);
    EXPECT_EQ(magic, 0x8148814u);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(rec[136], 0xFF);
    EXPECT_EQ(rec[137], 'a');
    for (size_t i = 8; i < 512; i++) {
        if (i != 136 && i != 137) {
            ASSERT_EQ(rec[i], 0) << "offset " << i;
        }
    }

    auto all = readAt(fd, 0, kFlashSize);
    ASSERT_EQ(all.size(), kFlashSize);
    // Outside the record's 0x200 bytes the whole flash is erased.
    for (size_t i = 0; i < kFlashSize; i++) {
        if (i < 0x370000 || i >= 0x370200) {
            ASSERT_EQ(all[i], 0xFF) << "offset " << i;
        }
    }
}

TEST_F(Flash, EraseTakesWholeBlocksOnly)
{
    // Only a start and a length that are both multiples of 0x10000 and stay within 0x400000 pass;
    // 0x3F0000 + 0x20000 runs 0x10000 past the end.
    struct Case {
        uint32_t start, len;
        int err;
    } cases[] = {
        {0x370000, 0x10000, 0},       {0x360000, 0x20000, 0},
        {0x370001, 0x10000, EINVAL},  {0x370000, 0x8000, EINVAL},
        {0x370000, 0x10001, EINVAL},  {0x3F0000, 0x20000, EINVAL},
        {kFlashSize, 0x10000, EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(erase(fd, c.start, c.len), c.err) << std::hex << c.start << "+" << c.len;

    // The successful erases wiped the record's block to 0xFF.
    auto blk = readAt(fd, 0x370000, 0x10000);
    for (auto b : blk)
        ASSERT_EQ(b, 0xFF);

    int ro = open(kMtd, O_RDONLY);
    ASSERT_GE(ro, 0);
    // A read-only descriptor may not erase: EPERM.
    EXPECT_EQ(erase(ro, 0x370000, 0x10000), EPERM);
    close(ro);
}

TEST_F(Flash, WritesOnlyClearBits)
{
    ASSERT_EQ(erase(fd, 0x100000, 0x10000), 0);
    // Writes AND with what is stored: 0x0F & 0xF0 = 0x00, 0xAA & 0xFF = 0xAA, 0xFF & 0x3C = 0x3C.
    ASSERT_TRUE(writeAt(fd, 0x100000, {0x0F, 0xAA, 0xFF}));
    ASSERT_TRUE(writeAt(fd, 0x100000, {0xF0, 0xFF, 0x3C}));
    EXPECT_EQ(readAt(fd, 0x100000, 3), (std::vector<uint8_t>{0x00, 0xAA, 0x3C}));

    // Through the file position as well (write + lseek).
    ASSERT_EQ(lseek(fd, 0x100001, SEEK_SET), 0x100001);
    // 0x0F over 0xAA leaves 0x0A, and the file position moves on by one.
    uint8_t b = 0x0F;
    ASSERT_EQ(write(fd, &b, 1), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0x100002);
    EXPECT_EQ(readAt(fd, 0x100001, 1), std::vector<uint8_t>{0x0A});
}

TEST_F(Flash, WriteOnlyDescriptorProgramsButCannotRead)
{
    ASSERT_EQ(erase(fd, 0x110000, 0x10000), 0);
    // 0x0F at 0x110000 first, so the next write shows the AND: 0xF3 & 0x0F = 0x03, while 0x55 over
    // erased 0xFF stays 0x55.
    ASSERT_TRUE(writeAt(fd, 0x110000, {0x0F}));
    int wo = open(kMtd, O_WRONLY);
    ASSERT_GE(wo, 0) << strerror(errno);
    const uint8_t data[2] = {0xF3, 0x55};
    EXPECT_EQ(pwrite(wo, data, sizeof data, 0x110000), 2) << strerror(errno);
    uint8_t b;
    errno = 0;
    // A write-only descriptor programs but cannot read: EBADF.
    EXPECT_EQ(pread(wo, &b, 1, 0x110000), -1);
    EXPECT_EQ(errno, EBADF);
    close(wo);
    EXPECT_EQ(readAt(fd, 0x110000, 2), (std::vector<uint8_t>{0x03, 0x55}));
}

TEST_F(Flash, SeeksReadsAndWritesStopAtTheEnd)
{
    // Seeking to exactly the size works; beyond it or below zero gives EINVAL.
    EXPECT_EQ(lseek(fd, kFlashSize, SEEK_SET), static_cast<off_t>(kFlashSize));
    errno = 0;
    EXPECT_EQ(lseek(fd, kFlashSize + 1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lseek(fd, -1, SEEK_SET), -1);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(kFlashSize));

    uint8_t buf[16];
    ASSERT_EQ(lseek(fd, kFlashSize - 4, SEEK_SET), static_cast<off_t>(kFlashSize - 4));
    // Four bytes are left before the end, then EOF gives 0, and a write at the end gets ENOSPC.
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);
    errno = 0;
    EXPECT_EQ(write(fd, buf, 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    memset(buf, 0, sizeof buf);
    // A pwrite straddling the end is cut short: 8 of its 16 bytes.
    EXPECT_EQ(pwrite(fd, buf, sizeof buf, kFlashSize - 8), 8);
}

TEST_F(Flash, ShellRedirectionAndInheritedDescriptorsKeepTheEmulation)
{
    ASSERT_EQ(erase(fd, 0x200000, 0x10000), 0);
    ASSERT_TRUE(writeAt(fd, 0x200000, {0x0F}));
    // O_TRUNC of the shell must not truncate the flash.
    ASSERT_EQ(system(": > /dev/mtd0"), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(kFlashSize));

    // A descriptor handed across exec still ANDs: '0' (0x30) over 0x0F.
    ASSERT_EQ(lseek(fd, 0x200000, SEEK_SET), 0x200000);
    // The child inherits fd, and with it the shared offset 0x200000, as descriptor 3; printf
    // writes '0' (0x30), and 0x30 & 0x0F = 0x00.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 3);
        execlp("sh", "sh", "-c", "printf 0 >&3", static_cast<char*>(nullptr));
        // Reached only if exec fails; status 127 then fails the check.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readAt(fd, 0x200000, 1), std::vector<uint8_t>{0x00});
}

// Shells and tools that write with stdio onto a redirected descriptor: each
// write ANDs and leaves a trace line.  '0' (0x30) over 0x0F gives 0x00.
TEST_F(Flash, StdioOntoARedirectionGoesThroughTheEmulation)
{
    // Builtins writing onto a swapped stdout, a read-write redirection, an external program
    // started on the redirection, and a descriptor opened with exec.
    const char* cases[] = {
        "bash -c 'echo -n 0 > /dev/mtd0'",              // builtin, stdout swapped in place
        "bash -c 'printf 0 1<>/dev/mtd0'",
        "printf 1 | tr 1 0 > /dev/mtd0",                // a program started on it
        "bash -c 'exec 3<>/dev/mtd0; echo -n 0 >&3'",
    };
    for (const char* cmd : cases) {
        // A redirection writes at offset 0.
        ASSERT_EQ(erase(fd, 0, 0x10000), 0);
        // The second byte staying 0xFF shows exactly one byte was written.
        ASSERT_TRUE(writeAt(fd, 0, {0x0F}));
        // Trace length before the command; only lines added after it are counted.
        size_t before = traceLines().size();
        EXPECT_EQ(system(cmd), 0) << cmd;
        EXPECT_EQ(readAt(fd, 0, 2), (std::vector<uint8_t>{0x00, 0xFF})) << cmd;
        auto lines = traceLines();
        std::vector<std::string> after(lines.begin() + static_cast<long>(before), lines.end());
        EXPECT_EQ(countLines(after, "write 0x0 0x1 ok"), 1) << cmd;
    }
}

// What the shim cannot see (a raw system call, sendfile) must not reach the
// image behind its back: the kernel refuses it on the descriptor.
TEST_F(Flash, WritesAroundTheEmulationAreRefused)
{
    ASSERT_EQ(erase(fd, 0x230000, 0x10000), 0);
    ASSERT_EQ(lseek(fd, 0x230000, SEEK_SET), 0x230000);
    const uint8_t zero[4] = {};
    errno = 0;
    // A raw write system call, bypassing libc, is refused with EBADF and stores nothing.
    EXPECT_EQ(syscall(SYS_write, fd, zero, sizeof zero), -1);
    EXPECT_EQ(errno, EBADF);

    int src = open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(src, 0);
    errno = 0;
    // sendfile onto the flash is refused the same way; the four bytes at 0x230000 stay erased.
    EXPECT_EQ(sendfile(fd, src, nullptr, 4), -1);
    EXPECT_EQ(errno, EBADF);
    close(src);
    EXPECT_EQ(readAt(fd, 0x230000, 4), std::vector<uint8_t>(4, 0xFF));
    // The access mode the program asked for is the one it sees.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
}

// The kernel's answers where the char device differs from a file.
TEST_F(Flash, FsyncDirectoryAndPathOpensGetTheKernelsAnswers)
{
    errno = 0;
    // fsync and fdatasync on this character device return EINVAL.
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(fdatasync(fd), -1);
    EXPECT_EQ(errno, EINVAL);

    errno = 0;
    // O_DIRECTORY on a non-directory: ENOTDIR.
    EXPECT_EQ(open(kMtd, O_RDONLY | O_DIRECTORY), -1);
    EXPECT_EQ(errno, ENOTDIR);

    size_t before = traceLines().size();
    // An O_PATH descriptor allows fstat but no reads and adds no trace line.
    int path = open(kMtd, O_PATH);
    ASSERT_GE(path, 0);
    struct stat st{};
    ASSERT_EQ(fstat(path, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Device 0 of major 90.
    EXPECT_EQ(st.st_rdev, makedev(90, 0));
    uint8_t b;
    errno = 0;
    EXPECT_EQ(read(path, &b, 1), -1);  // a path descriptor opens nothing
    EXPECT_EQ(errno, EBADF);
    close(path);
    EXPECT_EQ(traceLines().size(), before);
}

TEST_F(Flash, StdioGoesThroughTheEmulation)
{
    ASSERT_EQ(erase(fd, 0x210000, 0x10000), 0);
    ASSERT_TRUE(writeAt(fd, 0x210000, {0x0F}));
    FILE* f = fopen(kMtd, "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 0x210000, SEEK_SET), 0);
    // 0xF3 over 0x0F gives 0x03 once fclose flushes the stream.
    ASSERT_EQ(fputc(0xF3, f), 0xF3);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(readAt(fd, 0x210000, 1), std::vector<uint8_t>{0x03});

    // A stream over a descriptor of the flash as well.
    f = fdopen(dup(fd), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 0x210000, SEEK_SET), 0);
    ASSERT_EQ(fputc(0xF0, f), 0xF0);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(readAt(fd, 0x210000, 1), std::vector<uint8_t>{0x00});
}

// Every request appears as "kind offset length result", including the refused erase and the
// unlock; getinfo reports the whole 0x400000.
TEST_F(Flash, TraceRecordsEveryRequest)
{
    mtd_info_user info{};
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(erase(fd, 0x360001, 0x10000), EINVAL);
    ASSERT_EQ(erase(fd, 0x360000, 0x10000), 0);
    erase_info_user e{0x360000, 0x10000};
    ASSERT_EQ(ioctl(fd, MEMUNLOCK, &e), 0);
    ASSERT_TRUE(writeAt(fd, 0x360000, std::vector<uint8_t>(16, 0)));
    readAt(fd, 0x360000, 512);

    auto lines = traceLines();
    EXPECT_EQ(countLines(lines, "getinfo 0x0 0x400000 ok"), 1);
    EXPECT_EQ(countLines(lines, "erase 0x360001 0x10000 EINVAL"), 1);
    EXPECT_EQ(countLines(lines, "erase 0x360000 0x10000 ok"), 1);
    EXPECT_EQ(countLines(lines, "unlock 0x360000 0x10000 ok"), 1);
    EXPECT_EQ(countLines(lines, "write 0x360000 0x10 ok"), 1);
    EXPECT_EQ(countLines(lines, "read 0x360000 0x200 ok"), 1);
}

}  // namespace
