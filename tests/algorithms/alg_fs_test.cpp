// Tar unpacking and ext4 format on the board's eMMC partitions.
#include <dirent.h>
#include <set>
#include <sys/mount.h>

#include "AlgTestPkg.h"

namespace {

// Collects the names directly in /tmp, "." and ".." included, so a test can compare snapshots
// taken before and after a run; a /tmp that cannot be opened gives an empty set.
std::set<std::string> tmpEntries()
{
    std::set<std::string> s;
    DIR* d = opendir("/tmp");
    while (d != nullptr) {
        dirent* e = readdir(d);
        if (e == nullptr)
            break;
        s.insert(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return s;
}

// Reads a whole file at the size stat reports; a path that stat cannot see gives an empty vector,
// so a missing file compares unequal to any real content.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return readAt(path, 0, static_cast<size_t>(st.st_size));
}

class FsTest : public AlgTest {
protected:
    // Because the scratch directory lives under /var/tmp, the tests' own mounts and archives never
    // change what tmpEntries sees.
    std::string work;  // scratch outside /tmp, so /tmp can be checked

    void SetUp() override
    {
        AlgTest::SetUp();
        char tmpl[] = "/var/tmp/upg_fs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work = tmpl;
    }
    void TearDown() override
    {
        // A test that stops while a mount is still up leaves work/mnt mounted; a detached unmount
        // frees it so the rm -rf below cannot go into the partition.
        umount2((work + "/mnt").c_str(), MNT_DETACH);
        system(("rm -rf '" + work + "'").c_str());
        AlgTest::TearDown();
    }

    static void mkfs(const std::string& dev)
    {
        ASSERT_EQ(system(("mkfs.ext4 -F -q " + dev + " >/dev/null 2>&1").c_str()), 0);
    }
    static void wipe(const std::string& dev)
    {
        // Zeroes the first 0x200000 bytes (2 MiB), which takes the ext4 superblock at offset 1024
        // with them, so the partition no longer mounts as ext4.
        ASSERT_TRUE(writeAt(dev, 0, std::vector<uint8_t>(0x200000, 0)));
    }
    // Mounts dev, runs fn on the mount directory, unmounts.
    template <class Fn> void onMounted(const std::string& dev, Fn fn)
    {
        const std::string mnt = work + "/mnt";
        // mkdir fails harmlessly once the directory exists, so onMounted can be called many times
        // per test.
        mkdir(mnt.c_str(), 0700);
        // A failed ASSERT here returns from onMounted before fn runs; the test itself goes on.
        ASSERT_EQ(mount(dev.c_str(), mnt.c_str(), "ext4", 0, nullptr), 0) << dev << ": " << strerror(errno);
        fn(mnt);
        ASSERT_EQ(umount(mnt.c_str()), 0);
    }
    static bool fsckClean(const std::string& dev)
    {
        return system(("fsck.ext4 -n " + dev + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A tar.gz of a small tree: top.txt, sub/data.bin (300 KiB).
    std::vector<uint8_t> makeArchive()
    {
        const std::string src = work + "/src";
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(system(("mkdir -p '" + src + "/sub' && echo top > '" + src + "/top.txt'").c_str()), 0);
        int fd = open((src + "/sub/data.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto d = bytes(300 * 1024, 42);
        EXPECT_EQ(write(fd, d.data(), d.size()), static_cast<ssize_t>(d.size()));
        close(fd);
        // The archive is taken with -C src ., so its entries are relative and land directly under
        // whatever directory tar unpacks into.
        EXPECT_EQ(system(("tar czf '" + work + "/a.tar.gz' -C '" + src + "' .").c_str()), 0);
        return fileBytes(work + "/a.tar.gz");
    }
};

TEST_F(FsTest, TarIsUnpackedOntoThePartitionAndScratchIsRemoved)
{
    mkfs("/dev/mmcblk0p5");
    onMounted("/dev/mmcblk0p5", [&](const std::string& mnt) {
        // kept.txt exists before the update, so the check below can show that tar unpacks into the
        // existing filesystem rather than recreating it.
        EXPECT_EQ(system(("echo old > '" + mnt + "/kept.txt'").c_str()), 0);
    });
    // The snapshot is taken after mkfs and the mount, so only what the algorithm itself leaves in
    // /tmp can make the later comparison fail.
    const auto before = tmpEntries();
    AlgModule m;
    m.name = "app";
    m.alg = FILESYSTEM;
    m.toPath = "/dev/mmcblk0p5";
    m.data = makeArchive();
    ASSERT_FALSE(m.data.empty());
    load(m);
    std::string log;
    ASSERT_TRUE(runLogged(log));
    EXPECT_NE(log.find(" #### module(app) update to /dev/mmcblk0p5 complete!\n"), std::string::npos) << log;
    // The algorithm's scratch names, the downloaded archive and its mount point, must both be gone
    // after success.
    EXPECT_FALSE(exists("/tmp/tmp.tar.gz"));
    EXPECT_FALSE(exists("/tmp/mntfs"));
    EXPECT_EQ(tmpEntries(), before);
    onMounted("/dev/mmcblk0p5", [&](const std::string& mnt) {
        EXPECT_EQ(fileBytes(mnt + "/top.txt"), fileBytes(work + "/src/top.txt"));
        EXPECT_EQ(fileBytes(mnt + "/sub/data.bin"), bytes(300 * 1024, 42));
        EXPECT_TRUE(exists(mnt + "/kept.txt"));  // unpacked over, not replaced
    });
}

// Both used to be reported as success: a corrupt archive (half a tree at
// best) and a target that does not mount (tar would fill RAM under /tmp).
TEST_F(FsTest, CorruptArchiveOrUnmountableTargetFails)
{
    mkfs("/dev/mmcblk0p5");
    wipe("/dev/mmcblk0p6");
    const auto good = makeArchive();
    auto corrupt = good;
    // Halves the archive and flips the byte in the middle of what is left: from 4000 bytes this
    // keeps 2000 and flips byte 1000, so gzip meets both bad data and a cut-off end.
    corrupt.resize(corrupt.size() / 2);
    corrupt[corrupt.size() / 2] ^= 0xFF;

    struct Case {
        const char* what;
        const char* dev;
        std::vector<uint8_t> data;
        const char* logged;
    } cases[] = {
        {"corrupt archive", "/dev/mmcblk0p5", corrupt, "unpacking onto /dev/mmcblk0p5 failed"},
        {"random bytes", "/dev/mmcblk0p5", bytes(5000, 1), "unpacking onto /dev/mmcblk0p5 failed"},
        {"unmountable target", "/dev/mmcblk0p6", good, "cannot mount /dev/mmcblk0p6 on /tmp/mntfs"},
        // One argument to mount, never a second command (it would leave
        // /tmp/pwned behind).
        {"hostile target path", "/dev/mmcblk0p5; touch /tmp/pwned", good, "cannot mount /dev/mmcblk0p5; touch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = tmpEntries();
        AlgModule m;
        m.alg = FILESYSTEM;
        m.toPath = c.dev;
        m.data = c.data;
        load(m);
        std::string log;
        EXPECT_FALSE(runLogged(log));
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("complete!"), std::string::npos) << log;
        // In every case /tmp must be back as it was and /tmp/mntfs must no longer be mounted; grep
        // -c prints 0 when no line matches.
        EXPECT_EQ(tmpEntries(), before);
        EXPECT_EQ(testutil::run("grep -c ' /tmp/mntfs ' /proc/mounts").out, "0\n");
    }
}

TEST_F(FsTest, FormatWithAndWithoutKeepBit)
{
    struct Case {
        const char* what;
        uint32_t srFlag;
        bool mountable;  // an ext4 with a marker file before the update
        bool keeps;      // the marker survives
    } cases[] = {
        {"no keep bit, mountable", 0, true, false},
        {"keep bit, mountable", UPG_SR_KEEP_MOUNT, true, true},
        {"keep bit, not mountable", UPG_SR_KEEP_MOUNT | UPG_SR_REBOOT, false, false},
        {"no keep bit, not mountable", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rebuilds the partition, so no case depends on what the one before it left.
        if (c.mountable) {
            mkfs("/dev/mmcblk0p9");
            onMounted("/dev/mmcblk0p9", [&](const std::string& mnt) {
                EXPECT_EQ(system(("echo mark > '" + mnt + "/marker'").c_str()), 0);
            });
        } else {
            wipe("/dev/mmcblk0p9");
        }
        AlgModule m;
        m.alg = FS_FORMAT;
        m.toPath = "/dev/mmcblk0p9";
        m.srFlag = c.srFlag;
        load(m);
        std::string log;
        ASSERT_TRUE(runLogged(log));
        // With the keep bit and a mountable ext4, the format is skipped and "done!" is not logged;
        // every other case formats and logs it.
        EXPECT_EQ(log.find("format filesystem(/dev/mmcblk0p9) done!") != std::string::npos, !c.keeps) << log;
        // Whether kept or formatted, the partition must end up as a consistent ext4.
        EXPECT_TRUE(fsckClean("/dev/mmcblk0p9"));
        onMounted("/dev/mmcblk0p9", [&](const std::string& mnt) {
            EXPECT_EQ(exists(mnt + "/marker"), c.keeps);
        });
        if (c.srFlag & UPG_SR_KEEP_MOUNT) {
            // The keep-bit mount directory is "/tmp/" followed by the target path, hence the
            // double slash; the directory stays after the partition is unmounted.
            EXPECT_TRUE(exists("/tmp//dev/mmcblk0p9"));  // left in place
        }
        EXPECT_EQ(testutil::run("grep -c '^/dev/mmcblk0p9 ' /proc/mounts").out, "0\n");
    }
}

// A format that cannot be done is a failure, not a success; a hostile path
// is one argument to mkfs and mount.
TEST_F(FsTest, FormatFailureIsReported)
{
    // Two flag values times two paths give four runs, each of which must log a failure and must
    // not run the injected touch.
    for (uint32_t sr : {0u, UPG_SR_KEEP_MOUNT}) {
        for (const char* path : {"/dev/mmcblk0p77", "/dev/mmcblk0p9; touch /tmp/pwned"}) {
            SCOPED_TRACE(std::string(path) + " sr_flag " + std::to_string(sr));
            AlgModule m;
            m.alg = FS_FORMAT;
            m.toPath = path;
            m.srFlag = sr;
            load(m);
            std::string log;
            EXPECT_FALSE(runLogged(log));
            EXPECT_NE(log.find("format filesystem(" + std::string(path) + ") failed"), std::string::npos) << log;
            EXPECT_FALSE(exists("/tmp/pwned"));
        }
    }
}

// A target that will not unmount fails its module and keeps every file: the
// mount point is left as it is, never removed with what it shows.
TEST_F(FsTest, UnmountThatFailsFailsTheModuleAndKeepsTheFiles)
{
    const std::string bin = work + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    const std::string oldPath = getenv("PATH");
    const auto archive = makeArchive();
    struct Case {
        const char* what;
        int32_t alg;
        const char* dev;
        uint32_t srFlag;
        const char* mountDir;
    } cases[] = {
        {"tar", FILESYSTEM, "/dev/mmcblk0p5", 0, "/tmp/mntfs"},
        {"format, keep bit", FS_FORMAT, "/dev/mmcblk0p9", UPG_SR_KEEP_MOUNT, "/tmp//dev/mmcblk0p9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mkfs(c.dev);
        onMounted(c.dev, [&](const std::string& mnt) {
            EXPECT_EQ(system(("echo old > '" + mnt + "/kept.txt'").c_str()), 0);
        });
        // writeBusyUmount prepares bin for c.dev; bin goes first in PATH only for the run, so
        // commands the algorithm looks up by name are found there first.
        ASSERT_TRUE(writeBusyUmount(bin, c.dev));
        AlgModule m;
        m.name = "app";
        m.alg = c.alg;
        m.toPath = c.dev;
        m.srFlag = c.srFlag;
        m.data = archive;
        load(m);
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        std::string log;
        const bool ok = runLogged(log);
        // PATH is restored before any EXPECT, so a failed check cannot leave later cases running
        // with bin in front.
        setenv("PATH", oldPath.c_str(), 1);
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find(std::string(c.dev) + " is still mounted on " + c.mountDir), std::string::npos) << log;
        EXPECT_EQ(log.find("complete!"), std::string::npos) << log;
        EXPECT_EQ(log.find("done!"), std::string::npos) << log;
        EXPECT_EQ(log.find("rm -rf '/tmp/mntfs'"), std::string::npos) << log;
        // The partition must still be mounted, exactly once, at the module's mount directory. Its
        // files must still be visible there, lost+found included, which shows the mount point was
        // not emptied.
        EXPECT_EQ(testutil::run("grep -c '^" + std::string(c.dev) + " ' /proc/mounts").out, "1\n");
        EXPECT_EQ(readText(std::string(c.mountDir) + "/kept.txt"), "old\n");
        EXPECT_TRUE(exists(std::string(c.mountDir) + "/lost+found"));
        if (c.alg == FILESYSTEM) {
            EXPECT_EQ(fileBytes(std::string(c.mountDir) + "/sub/data.bin"), bytes(300 * 1024, 42));
        }
        // The test unmounts by hand what the algorithm could not, then checks that the filesystem
        // stayed consistent.
        ASSERT_EQ(umount(c.mountDir), 0) << strerror(errno);
        EXPECT_TRUE(fsckClean(c.dev));
    }
}

// A partition some earlier module left on the tar mount point is neither
// mounted over nor emptied.
TEST_F(FsTest, TarMountPointInUseIsNotMountedOver)
{
    mkfs("/dev/mmcblk0p5");
    mkfs("/dev/mmcblk0p6");
    ASSERT_EQ(mkdir("/tmp/mntfs", 0755), 0);
    // /dev/mmcblk0p6 occupies the tar mount point before the run, as if an earlier module had left
    // it there.
    ASSERT_EQ(mount("/dev/mmcblk0p6", "/tmp/mntfs", "ext4", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(system("echo earlier > /tmp/mntfs/kept.txt"), 0);
    AlgModule m;
    m.name = "app";
    m.alg = FILESYSTEM;
    m.toPath = "/dev/mmcblk0p5";
    m.data = makeArchive();
    load(m);
    std::string log;
    EXPECT_FALSE(runLogged(log));
    EXPECT_NE(log.find("module:app /tmp/mntfs is mounted already, not used"), std::string::npos) << log;
    // Refused before mounting: p5 never gets mounted, p6 keeps kept.txt and lost+found, and
    // nothing from the archive appears on either.
    EXPECT_EQ(testutil::run("grep -c '^/dev/mmcblk0p5 ' /proc/mounts").out, "0\n");
    EXPECT_EQ(readText("/tmp/mntfs/kept.txt"), "earlier\n");
    EXPECT_TRUE(exists("/tmp/mntfs/lost+found"));
    EXPECT_FALSE(exists("/tmp/mntfs/top.txt"));
    ASSERT_EQ(umount("/tmp/mntfs"), 0);
    onMounted("/dev/mmcblk0p5", [&](const std::string& mnt) { EXPECT_FALSE(exists(mnt + "/top.txt")); });
}

// A target path that is not absolute could be an option to mkfs or mount
// ("-V" made "mkfs.ext4 -F '-V'" print its version and pass): refused
// before any command runs or any device is touched.
TEST_F(FsTest, TargetPathThatIsNotAbsoluteIsRefusedFirst)
{
    const auto before = tmpEntries();
    // Four paths times five algorithms times two flag values give 40 runs; the paths cover
    // options, a relative path and a bare device name.
    for (const char* path : {"-V", "--help", "dev/mmcblk0p9", "mmcblk0boot0"}) {
        for (int32_t alg : {NORFLASH, MMCBLK, MMCBLKBOOT0, FILESYSTEM, FS_FORMAT}) {
            for (uint32_t sr : {0u, UPG_SR_KEEP_MOUNT}) {
                SCOPED_TRACE(std::string(path) + " alg " + std::to_string(alg) + " sr " + std::to_string(sr));
                AlgModule m;
                m.alg = alg;
                m.toPath = path;
                m.srFlag = sr;
                m.data = bytes(4096, 9);
                load(m);
                std::string log;
                EXPECT_FALSE(runLogged(log));
                EXPECT_NE(log.find("target path " + std::string(path) + " of the module is not absolute\n"),
                          std::string::npos)
                    << log;
                // Neither "run command" nor "force_ro" may appear, so the refusal comes before any
                // shell command and before the boot partition's write lock is touched.
                EXPECT_EQ(log.find("run command"), std::string::npos) << log;
                EXPECT_EQ(log.find("force_ro"), std::string::npos) << log;
            }
        }
    }
    EXPECT_EQ(tmpEntries(), before);
    // The boot partition's force_ro must still read 1 after all 40 runs.
    EXPECT_EQ(readText("/sys/block/mmcblk0boot0/force_ro"), "1\n");
}

} // namespace
