// Shell wrappers, copyFile and the remote-processor frame, on the host.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "RecoveryUpgrade.h"
#include "RemoteProc.h"

// copyFile's writes go through this wrapper (-Wl,--wrap=write), so a test can
// make the destination take only a few bytes per call or be interrupted.
extern "C" ssize_t __real_write(int fd, const void* buf, size_t n);
// Only writes to this descriptor are altered; at -1 no open descriptor matches, so every write
// passes straight through. TearDown puts all the wrapper settings back, because they are static
// and shared by every test in the program.
static int g_wrapFd = -1;
static size_t g_wrapMax = 0;     // at most this many bytes per call
// With 5, calls 5, 10, 15 and so on fail before writing a byte, so copyFile must retry the same
// bytes without moving its position.
static int g_wrapEintrEvery = 0; // every Nth call fails with EINTR
static int g_wrapCalls = 0;
// The EINTR check comes before the cap, so a failed call still counts in g_wrapCalls but writes
// nothing. A capped call returns a short count, e.g. n = 1048576 with g_wrapMax 65539 writes 65539
// bytes, and the caller must write the rest itself.
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n)
{
    if (fd == g_wrapFd) {
        g_wrapCalls++;
        if (g_wrapEintrEvery > 0 && g_wrapCalls % g_wrapEintrEvery == 0) {
            errno = EINTR;
            return -1;
        }
        if (g_wrapMax > 0 && n > g_wrapMax)
            n = g_wrapMax;
    }
    return __real_write(fd, buf, n);
}

// fsync too (-Wl,--wrap=fsync): the flush can report a lost write.
extern "C" int __real_fsync(int fd);
static int g_fsyncFd = -1;
static int g_fsyncErrno = 0;
// For the chosen descriptor this fails with g_fsyncErrno and never reaches the real fsync, so
// nothing is really flushed; other descriptors flush normally.
extern "C" int __wrap_fsync(int fd)
{
    if (fd == g_fsyncFd && g_fsyncErrno != 0) {
        errno = g_fsyncErrno;
        return -1;
    }
    return __real_fsync(fd);
}

namespace {

// path stays empty when mkdtemp fails, and tests that need the directory check that first. The
// destructor removes the whole tree through the shell, quoting the path in single quotes.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/upg_storage_XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p != nullptr)
            path = p;
    }
    ~TempDir()
    {
        if (!path.empty())
            system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

bool exists(const std::string& p)
{
    struct stat st;
    // lstat, so a dangling symlink still counts as existing.
    return lstat(p.c_str(), &st) == 0;
}

// A linear congruential generator: the same seed always gives the same bytes, and each byte is
// bits 16 to 23 of the next state, so the files being compared differ from one position to the
// next.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Writes through __real_write so that setup is never cut short or interrupted by the wrapper, even
// if the new descriptor's number equals g_wrapFd. It rewinds to 0 so copyFile starts at the first
// byte, and it returns -1 when open fails.
int writeTemp(const std::string& path, const std::vector<uint8_t>& data)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        EXPECT_EQ(__real_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        lseek(fd, 0, SEEK_SET);
    }
    return fd;
}

// A file that cannot be opened reads as an empty vector, the same as an empty file.
std::vector<uint8_t> readAll(const std::string& path)
{
    std::vector<uint8_t> v;
    int fd = open(path.c_str(), O_RDONLY);
    uint8_t buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
        v.insert(v.end(), buf, buf + n);
    if (fd >= 0)
        close(fd);
    return v;
}

// Each test gets its own RecoveryUpgrade and its own temporary directory.
struct StorageTest : testing::Test {
    RecoveryUpgrade upg;
    TempDir dir;
    void TearDown() override
    {
        g_wrapFd = -1;
        g_wrapMax = 0;
        g_wrapEintrEvery = 0;
        g_wrapCalls = 0;
        g_fsyncFd = -1;
        g_fsyncErrno = 0;
    }
};

// A shell killed by a signal has no exit code, so RunCmd must count it as a failure and log it as
// an abnormal exit, not as error(n).
TEST_F(StorageTest, RunCmdJudgesExitStatus)
{
    struct Case {
        const char* cmd;
        bool ok;
        const char* logged;
    } cases[] = {
        {"true", true, "run command [true] success!\n"},
        {"exit 3", false, "run command [exit 3] error(3)!\n"},
        {"kill -9 $$", false, "exit abnormally"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        bool ok = upg.RunCmd(c.cmd);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << c.cmd;
        EXPECT_NE(out.find(c.logged), std::string::npos) << c.cmd << ": " << out;
    }
}

// A missing destination is refused by the wrapper that needs it, named in
// its own line, and nothing runs.
TEST_F(StorageTest, WrappersRefuseAMissingDestination)
{
    testing::internal::CaptureStdout();
    EXPECT_FALSE(upg.MountPartition("/dev/null", nullptr));
    EXPECT_FALSE(upg.Untar("/dev/null", nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[MountPartition:"), std::string::npos) << out;
    EXPECT_NE(out.find("] command mount: argument missing, not run\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Untar:"), std::string::npos) << out;
    EXPECT_NE(out.find("] command tar: argument missing, not run\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("run command"), std::string::npos) << out;
}

TEST_F(StorageTest, WrappersRunTheirTools)
{
    ASSERT_FALSE(dir.path.empty());
    // Neither "a" nor "a/b c" exists yet, so Mkdir must create the parents and keep the space in
    // one argument. RemoveFile then removes only the leaf, leaving "a".
    const std::string d = dir.path + "/a/b c";
    EXPECT_TRUE(upg.Mkdir(d.c_str()));
    EXPECT_TRUE(exists(d));
    EXPECT_TRUE(upg.RemoveFile(d.c_str()));
    EXPECT_FALSE(exists(d));
    EXPECT_TRUE(exists(dir.path + "/a"));

    // tar of a missing archive fails and says so.
    const std::string missing = dir.path + "/none.tar.gz";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(upg.Untar(missing.c_str(), dir.path.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error("), std::string::npos);

    ASSERT_EQ(system(("mkdir -p '" + dir.path + "/src' && echo hi > '" + dir.path + "/src/f' && tar czf '" +
                      dir.path + "/t.tar.gz' -C '" + dir.path + "/src' f")
                         .c_str()),
              0);
    const std::string out = dir.path + "/out";
    ASSERT_TRUE(upg.Mkdir(out.c_str()));
    EXPECT_TRUE(upg.Untar((dir.path + "/t.tar.gz").c_str(), out.c_str()));
    EXPECT_TRUE(exists(out + "/f"));
}

// A path from a package stays one argument, whatever it holds.
TEST_F(StorageTest, HostilePathsStayOneArgument)
{
    ASSERT_FALSE(dir.path.empty());
    const std::string witness = dir.path + "/pwned";
    const std::string hostile[] = {
        dir.path + "/x; touch " + witness,
        dir.path + "/y'; touch " + witness + "; '",
        dir.path + "/$(touch " + witness + ")",
        dir.path + "/`touch " + witness + "`",
    };
    // Each path holds a shell separator, quote or substitution; if any reached a shell unquoted,
    // the witness file would appear.
    for (const std::string& p : hostile) {
        EXPECT_TRUE(upg.Mkdir(p.c_str())) << p;
        EXPECT_TRUE(exists(p)) << p;
        EXPECT_FALSE(exists(witness)) << p;
        EXPECT_TRUE(upg.RemoveFile(p.c_str())) << p;
        EXPECT_FALSE(exists(p)) << p;
    }
    // "mkfs.ext4 -F '<dev>; touch ...'" names one (missing) device.
    EXPECT_FALSE(upg.FmtToExt4((dir.path + "/dev; touch " + witness).c_str()));
    EXPECT_FALSE(exists(witness));
}

// A command that does not fit is refused, never cut: a cut "rm -rf" path
// could name a parent directory.
TEST_F(StorageTest, OverlongCommandIsRefusedNotCut)
{
    ASSERT_FALSE(dir.path.empty());
    // The victim path is about 165 characters. After the refusal the victim must still exist and
    // no "run command" line may appear, proving nothing ran. MountPartition and Untar must refuse
    // the same path too.
    std::string longPath = dir.path + "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(longPath.c_str(), 0700), 0);
    std::string victim = longPath + "/" + std::string(40, 'e');
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(upg.RemoveFile(victim.c_str()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not run"), std::string::npos) << out;
    EXPECT_EQ(out.find("run command"), std::string::npos) << out;
    EXPECT_TRUE(exists(victim));
    EXPECT_FALSE(upg.MountPartition(victim.c_str(), "/tmp/mntfs"));
    EXPECT_FALSE(upg.Untar(victim.c_str(), "/tmp"));
}

TEST_F(StorageTest, ShellQuote)
{
    // shellQuote wraps the text in single quotes and turns each embedded quote into '\'' (close,
    // escaped quote, reopen), so "it's" becomes the 10 characters 'it'\''s'. On failure the output
    // is left as an empty string.
    char out[16];
    EXPECT_TRUE(RecoveryUpgrade::shellQuote("a b", out, sizeof(out)));
    EXPECT_STREQ(out, "'a b'");
    EXPECT_TRUE(RecoveryUpgrade::shellQuote("it's", out, sizeof(out)));
    EXPECT_STREQ(out, "'it'\\''s'");
    EXPECT_TRUE(RecoveryUpgrade::shellQuote("", out, sizeof(out)));
    EXPECT_STREQ(out, "''");
    // 13 characters + 2 quotes + NUL = 16 fits; one more does not.
    EXPECT_TRUE(RecoveryUpgrade::shellQuote("abcdefghijklm", out, sizeof(out)));
    EXPECT_FALSE(RecoveryUpgrade::shellQuote("abcdefghijklmn", out, sizeof(out)));
    EXPECT_STREQ(out, "");
}

TEST_F(StorageTest, GetFilename)
{
    // The name is what follows "/" and needs a NUL: "0123456789abcdef" is 16 characters and does
    // not fit in 16 bytes, so the call fails and empties name. A path without "/" or with nothing
    // after it also fails.
    char name[16];
    EXPECT_TRUE(upg.getFilename("/dev/mmcblk0boot0", name, sizeof(name)));
    EXPECT_STREQ(name, "mmcblk0boot0");
    EXPECT_FALSE(upg.getFilename("mmcblk0boot0", name, sizeof(name)));
    EXPECT_FALSE(upg.getFilename("/dev/", name, sizeof(name)));
    EXPECT_FALSE(upg.getFilename("/dev/0123456789abcdef", name, sizeof(name)));
    EXPECT_STREQ(name, "");
}

TEST_F(StorageTest, CopyFileCopiesExactlyLengthFromBothPositions)
{
    ASSERT_FALSE(dir.path.empty());
    // copyFile starts from both descriptors' current positions: the source at 10, the target at
    // 20. Afterwards the source stands at len + 10, the first 20 target bytes keep 0xEE, and the
    // copy overwrites the other 30 and extends the file to len + 20.
    const size_t len = 0x100000 + 1;  // one full chunk, then one byte
    auto data = pattern(len + 100, 7);
    int src = writeTemp(dir.path + "/src", data);
    int dst = writeTemp(dir.path + "/dst", std::vector<uint8_t>(50, 0xEE));
    ASSERT_GE(src, 0);
    ASSERT_GE(dst, 0);
    lseek(src, 10, SEEK_SET);
    lseek(dst, 20, SEEK_SET);
    EXPECT_TRUE(upg.copyFile(dst, src, len));
    EXPECT_EQ(lseek(src, 0, SEEK_CUR), static_cast<off_t>(len + 10));
    close(src);
    close(dst);
    auto out = readAll(dir.path + "/dst");
    ASSERT_EQ(out.size(), len + 20);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 20), std::vector<uint8_t>(20, 0xEE));
    EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), data.begin() + 10));
}

TEST_F(StorageTest, CopyFileZeroLength)
{
    // A zero length succeeds and writes nothing.
    int src = writeTemp(dir.path + "/src", pattern(10, 1));
    int dst = writeTemp(dir.path + "/dst", {});
    EXPECT_TRUE(upg.copyFile(dst, src, 0));
    close(src);
    close(dst);
    EXPECT_TRUE(readAll(dir.path + "/dst").empty());
}

// The source ends before length, or cannot be read: a failure, not a spin.
TEST_F(StorageTest, CopyFileFailsOnShortOrBadSource)
{
    auto data = pattern(3000, 2);
    int src = writeTemp(dir.path + "/src", data);
    int dst = writeTemp(dir.path + "/dst", {});
    testing::internal::CaptureStdout();
    // The 3000 bytes that were read are still written before the failure is reported, so the
    // target holds all of them.
    EXPECT_FALSE(upg.copyFile(dst, src, 3001));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("source ended after 3000 of 3001 bytes"), std::string::npos) << out;
    EXPECT_EQ(readAll(dir.path + "/dst"), data);

    // A descriptor opened write-only cannot be read, so the copy fails at once.
    int wronly = open((dir.path + "/w").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_FALSE(upg.copyFile(dst, wronly, 10));
    close(wronly);
    close(src);
    close(dst);
}

TEST_F(StorageTest, CopyFileContinuesShortAndInterruptedWrites)
{
    // Each full 1 MiB chunk takes 16 capped writes (15 × 65539 = 983085 falls short of 1048576),
    // and the 777-byte tail takes 1, so 33 successful writes in all. With every 5th call failing,
    // that takes 41 calls (41 − 8 = 33), just above 40.
    const size_t len = 0x100000 * 2 + 777;
    auto data = pattern(len, 3);
    int src = writeTemp(dir.path + "/src", data);
    int dst = writeTemp(dir.path + "/dst", {});
    g_wrapFd = dst;
    g_wrapMax = 65536 + 3;
    g_wrapEintrEvery = 5;
    EXPECT_TRUE(upg.copyFile(dst, src, len));
    EXPECT_GT(g_wrapCalls, 40);
    g_wrapFd = -1;
    close(src);
    close(dst);
    EXPECT_EQ(readAll(dir.path + "/dst"), data);
}

// Data the target lost on its flush must not count as copied; a target
// that has no flush at all (EINVAL) still takes the copy.
TEST_F(StorageTest, CopyFileJudgesTheFinalFlush)
{
    // EIO and ENOSPC mean written data was lost, so the copy fails and says so; EINVAL means the
    // target has no flush, so the copy is kept and nothing is logged.
    const struct {
        int err;
        bool ok;
    } cases[] = {{EIO, false}, {ENOSPC, false}, {EINVAL, true}};
    for (const auto& c : cases) {
        int src = writeTemp(dir.path + "/src", pattern(4096, 5));
        int dst = writeTemp(dir.path + "/dst", {});
        g_fsyncFd = dst;
        g_fsyncErrno = c.err;
        testing::internal::CaptureStdout();
        EXPECT_EQ(upg.copyFile(dst, src, 4096), c.ok) << strerror(c.err);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("flushing the target failed") != std::string::npos, !c.ok) << out;
        close(src);
        close(dst);
    }
}

// A destination that cannot be written ends the copy with false.
TEST_F(StorageTest, CopyFileFailsWhenDestinationRefuses)
{
    int src = writeTemp(dir.path + "/src", pattern(100, 4));
    // The target is opened read-only, so its first write fails and the copy must end with "write
    // error" instead of retrying.
    int dst = open((dir.path + "/src").c_str(), O_RDONLY);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(upg.copyFile(dst, src, 100));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("write error"), std::string::npos);
    close(src);
    close(dst);
}

TEST(RemoteProcFrame, LayoutAndChecksum)
{
    // Frame layout: 0x54, the command, the payload length, the payload, then a checksum that is
    // the sum of all earlier bytes, e.g. 0x54 + 0x05 + 0x00 = 0x59 and 0x54 + 0x08 + 0x01 + 0x01 =
    // 0x5E.
    uint8_t f[8];
    ASSERT_EQ(rprocBuildFrame(RPROC_CMD_REBOOT, nullptr, 0, f, sizeof(f)), 4u);
    EXPECT_EQ(std::vector<uint8_t>(f, f + 4), (std::vector<uint8_t>{0x54, 0x05, 0x00, 0x59}));
    const uint8_t one = 1, zero = 0;
    ASSERT_EQ(rprocBuildFrame(RPROC_CMD_UPD_STAT, &one, 1, f, sizeof(f)), 5u);
    EXPECT_EQ(std::vector<uint8_t>(f, f + 5), (std::vector<uint8_t>{0x54, 0x08, 0x01, 0x01, 0x5E}));
    ASSERT_EQ(rprocBuildFrame(RPROC_CMD_UPD_STAT, &zero, 1, f, sizeof(f)), 5u);
    EXPECT_EQ(f[4], 0x5D);
    ASSERT_EQ(rprocBuildFrame(RPROC_CMD_UPD_RESULT, &one, 1, f, sizeof(f)), 5u);
    EXPECT_EQ(f[4], 0x67);
    // The sum wraps modulo 256.
    const uint8_t big[3] = {0xFF, 0xFF, 0xFF};
    // Three header bytes, three payload bytes and one checksum make 7. The sum is 84 + 240 + 3 +
    // 765 = 1092, which modulo 256 is 68 (0x44).
    ASSERT_EQ(rprocBuildFrame(0xF0, big, 3, f, sizeof(f)), 7u);
    EXPECT_EQ(f[6], static_cast<uint8_t>(0x54 + 0xF0 + 3 + 3 * 0xFF));
    // Too small a buffer, or a payload a length byte cannot say: nothing.
    EXPECT_EQ(rprocBuildFrame(RPROC_CMD_UPD_STAT, &one, 1, f, 4), 0u);
    // A 300-byte payload does not fit the one-byte length field, so building fails with 0 even
    // though the 400-byte buffer could hold all 304 bytes.
    std::vector<uint8_t> huge(300), out(400);
    EXPECT_EQ(rprocBuildFrame(1, huge.data(), huge.size(), out.data(), out.size()), 0u);
}

} // namespace
