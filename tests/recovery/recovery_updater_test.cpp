// recovery_updater run as a program on the board: which modules reach their
// targets, the flag and the reset request it leaves, its texts and statuses.
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "BadPackages.h"
#include "BoardRunUtil.h"
#include "RawPkg.h"
#include "UpgradeIpc.h"

using namespace boardrun;

namespace {

const char* const P5 = "/dev/mmcblk0p5";
const char* const P6 = "/dev/mmcblk0p6";
const char* const P9 = "/dev/mmcblk0p9";
const char* const MTD = "/dev/mtd0";
// NOR range of the tests' modules: erase-block aligned, clear of the flag.
const uint64_t NOR_OFF = 0x100000;

RawModule mmc(const std::string& name, const char* dev, size_t size, uint32_t seed)
{
    RawModule m;
    m.name = name;
    m.data = bytes(size, seed);
    m.algA = m.algB = 1;  // MMCBLK
    m.pathA = m.pathB = dev;
    return m;
}

RawModule nor(const std::string& name, size_t size, uint32_t seed)
{
    RawModule m = mmc(name, MTD, size, seed);
    m.algA = m.algB = 0;  // NORFLASH
    m.offA = m.offB = NOR_OFF;
    return m;
}

// Passes every check before the first write and fails when written: a
// plain eMMC copy onto a boot area whose write protection is still on.
RawModule writeProtected(const std::string& name, uint32_t seed)
{
    return mmc(name, "/dev/mmcblk0boot1", 4096, seed);
}

RawModule withAlg(RawModule m, int32_t alg)
{
    m.algA = m.algB = alg;
    return m;
}

// Where a module was meant to go, and whether it got there.
bool written(const RawModule& m)
{
    return readAt(m.pathA, m.offA, m.data.size()) == m.data;
}
// A fresh board's eMMC reads zero, its NOR 0xFF.
bool untouched(const RawModule& m)
{
    auto got = readAt(m.pathA, m.offA, m.data.size());
    return got.size() == m.data.size() && allOf(got, m.algA == 0 ? 0xFF : 0x00);
}

class RecoveryTest : public testing::Test {
protected:
    std::string pkg = hostTempFile("rec_test_pkg");

    void TearDown() override { unlink(pkg.c_str()); }

    void save(const std::vector<uint8_t>& b) { ASSERT_TRUE(writeAt(pkg, 0, b, true)); }
    void save(const std::vector<RawModule>& mods) { save(rawPackage(RawHeader(), mods)); }

    Result install() { return run(tool("recovery_updater") + " " + pkg); }

    static std::string flagValue() { return run(tool("upgflag_tool") + " getflg").out; }
};

// ---- the recovery pass ----

TEST_F(RecoveryTest, RecoveryModuleAloneIsWrittenThenFlagAndReset)
{
    std::vector<RawModule> mods = {mmc("kernel", P5, 40000, 1), mmc("recovery", P9, 70000, 2),
                                   mmc("rootfs", P6, 50000, 3)};
    save(mods);
    Result r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" #### Enter upd_recovery\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### Update recovery complete(success)!\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### update success!\n\n"), std::string::npos);
    EXPECT_EQ(r.out.find("upd_pkg"), std::string::npos) << "the package pass must not run";

    EXPECT_TRUE(written(mods[1]));
    EXPECT_TRUE(untouched(mods[0]));
    EXPECT_TRUE(untouched(mods[2]));
    EXPECT_EQ(flagValue(), "0x1\n");

    waitFor(peerLog("rproc_css0"), "reset requested");
    std::vector<std::string> frames = rprocFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "54 05 00 59");
}

// The recovery pass takes the first recovery module only and stops there.
TEST_F(RecoveryTest, OnlyFirstRecoveryModuleIsWritten)
{
    std::vector<RawModule> mods = {mmc("gpt", P5, 4096, 4), mmc("recovery", P9, 4096, 5)};
    save(mods);
    Result r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(written(mods[0]));
    EXPECT_TRUE(untouched(mods[1]));
    EXPECT_EQ(flagValue(), "0x1\n");
}

struct NameCase {
    const char* name;
    bool recovery;
};

class RecoveryNameTest : public RecoveryTest, public testing::WithParamInterface<NameCase> {};

// Prefix match on the first 8 ("recovery") or 3 ("gpt") characters; the
// recovery module here goes to NOR.
TEST_P(RecoveryNameTest, PrefixDecidesRecoveryPass)
{
    std::vector<RawModule> mods = {nor(GetParam().name, 0x14000, 6), mmc("kernel", P5, 30000, 7)};
    save(mods);
    Result r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(written(mods[0]));
    if (GetParam().recovery) {
        EXPECT_TRUE(untouched(mods[1]));
        EXPECT_EQ(flagValue(), "0x1\n");
        waitFor(peerLog("rproc_css0"), "reset requested");
        EXPECT_EQ(rprocFrames(), std::vector<std::string>{"54 05 00 59"});
    } else {
        EXPECT_TRUE(written(mods[1]));
        EXPECT_EQ(flagValue(), "0x0\n");
        EXPECT_TRUE(rprocFrames().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, RecoveryNameTest,
                         testing::Values(NameCase{"recovery", true}, NameCase{"recovery_b", true},
                                         NameCase{"gpt", true}, NameCase{"gpt.bin", true},
                                         NameCase{"my_recovery", false}, NameCase{"recover", false},
                                         NameCase{"Recovery", false}, NameCase{"GPT", false},
                                         NameCase{"gp", false}),
                         [](const testing::TestParamInfo<NameCase>& i) {
                             std::string n = std::to_string(i.index) + "_";
                             for (const char* c = i.param.name; *c; c++)
                                 n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

// The recovery pass writes only NOR and eMMC; a recovery module of another
// kind sends everything through the package pass.
TEST_F(RecoveryTest, RecoveryModuleOfOtherAlgorithmGoesThroughPackagePass)
{
    const std::string work = hostTempDir("rec_tar");
    ASSERT_EQ(run("mkdir -p " + work + "/root/etc && echo recovered > " + work +
                  "/root/etc/version && tar czf " + work + "/fs.tar.gz -C " + work + "/root .")
                  .status,
              0);
    RawModule format = withAlg(mmc("data", P9, 0, 0), 8);  // FS_FORMAT
    RawModule tarball = withAlg(mmc("recovery", P9, 0, 0), 4);  // FILESYSTEM
    std::string tgz = readText(work + "/fs.tar.gz");
    tarball.data.assign(tgz.begin(), tgz.end());
    RawModule kernel = mmc("kernel", P5, 20000, 8);
    save({format, tarball, kernel});
    run("rm -rf " + work);

    Result r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" #### module(recovery) update algorithm(4) mismatch!\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### Update complete (success)!\n"), std::string::npos);
    EXPECT_TRUE(written(kernel));
    EXPECT_EQ(flagValue(), "0x0\n");
    Result fs = run("mkdir -p /tmp/chk && mount /dev/mmcblk0p9 /tmp/chk && cat /tmp/chk/etc/version; umount /tmp/chk");
    EXPECT_EQ(fs.out, "recovered\n");
}

// A recovery module that fails is tried again by the package pass with the
// others; it fails there too, and that is no success.
TEST_F(RecoveryTest, FailingRecoveryModuleFallsBackAndFails)
{
    RawModule rec = writeProtected("recovery", 9);
    RawModule kernel = mmc("kernel", P5, 4096, 10);
    save({kernel, rec});
    Result r = install();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.out, " #### update module(recovery) failed!\n"), 2u);
    EXPECT_NE(r.out.find(" #### Enter upd_pkg\n"), std::string::npos);
    EXPECT_EQ(r.out.find(" #### update success!"), std::string::npos);
    EXPECT_TRUE(written(kernel));
    EXPECT_EQ(flagValue(), "0x0\n");
    EXPECT_TRUE(rprocFrames().empty());
}

// ---- the package pass ----

TEST_F(RecoveryTest, WithoutRecoveryModuleEveryModuleIsWritten)
{
    std::vector<RawModule> mods = {mmc("kernel", P5, 40000, 1), mmc("ota", P9, 70000, 2),
                                   mmc("rootfs", P6, 50000, 3)};
    save(mods);
    Result r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" #### Update complete (success)!\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### update success!\n\n"), std::string::npos);
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagValue(), "0x0\n");
    EXPECT_TRUE(rprocFrames().empty());
}

// UPG_LOG_LEVEL filters the lines (and dumps) below the level it names; the
// work done is the same whatever it says.
TEST_F(RecoveryTest, LogLevelFromEnvironmentFiltersLines)
{
    const struct {
        const char* value;
        bool info;  // "[INFO]" lines and the record dumps
    } cases[] = {{"2", false},   {"WARNING", false}, {"error", false}, {"3", false}, {"1", true},
                 {"INFO", true}, {"0", true},        {"7", true},      {"", true}};
    RawModule kernel = mmc("kernel", P5, 4096, 1);
    save({kernel, writeProtected("broken", 2)});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("UPG_LOG_LEVEL=") + c.value);
        ASSERT_TRUE(writeAt(P5, 0, std::vector<uint8_t>(4096, 0)));
        Result r = run(std::string("UPG_LOG_LEVEL=") + c.value + " " + tool("recovery_updater") + " " + pkg);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(written(kernel));
        EXPECT_EQ(r.out.find("[INFO]") != std::string::npos, c.info) << r.out;
        EXPECT_EQ(r.out.find("Pkg Infomation") != std::string::npos, c.info) << r.out;
        EXPECT_NE(r.out.find("[ERROR]"), std::string::npos) << r.out;
    }
}

TEST_F(RecoveryTest, FirstFailingModuleStopsThePass)
{
    RawModule first = mmc("kernel", P5, 40000, 1);
    RawModule bad = writeProtected("broken", 2);
    RawModule third = mmc("rootfs", P6, 50000, 3);
    save({first, bad, third});
    Result r = install();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" #### update module(broken) failed!\n"), std::string::npos);
    EXPECT_EQ(r.out.find(" #### update success!"), std::string::npos);
    EXPECT_EQ(r.out.find("Update complete"), std::string::npos);
    EXPECT_TRUE(written(first));
    EXPECT_TRUE(untouched(third));
}

// Algorithms without a class here, the decoder's among them, are skipped.
TEST_F(RecoveryTest, ModulesWithoutClassAreSkipped)
{
    RawModule decoder = withAlg(mmc("tp68xx", P6, 4096, 11), 10);
    RawModule erase = withAlg(mmc("nor_erase", P6, 4096, 12), 6);
    RawModule kernel = mmc("kernel", P5, 4096, 13);
    save({decoder, erase, kernel});
    Result r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" #### module(tp68xx) update algorithm(10) mismatch!\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### module(nor_erase) update algorithm(6) mismatch!\n"), std::string::npos);
    EXPECT_TRUE(written(kernel));
    EXPECT_TRUE(untouched(decoder));
}

// The first of two tar modules finds its partition busy, so it does not
// unmount: the pass stops there and the partition keeps every file.  (Going
// on, the second module mounted over it, and removing the mount point after
// its own unmount emptied the first partition.)
TEST_F(RecoveryTest, TarModuleLeftMountedStopsThePassAndKeepsItsFiles)
{
    TempDir work("rec_tar");
    ASSERT_TRUE(work.ok());
    const std::string mnt = work.file("mnt");
    ASSERT_EQ(run("mkdir '" + work.file("bin") + "' '" + mnt + "' '" + work.file("src") + "' && echo new > '" +
                  work.file("src/new.txt") + "' && tar czf '" + work.file("a.tgz") + "' -C '" + work.file("src") +
                  "' .")
                  .status,
              0);
    for (const char* dev : {P5, P6}) {
        ASSERT_EQ(run(std::string("mkfs.ext4 -F -q ") + dev + " && mount " + dev + " '" + mnt +
                      "' && echo old > '" + mnt + "/kept.txt' && umount '" + mnt + "'")
                      .status,
                  0);
    }
    ASSERT_TRUE(writeBusyUmount(work.file("bin"), P5));
    RawModule first = withAlg(mmc("first", P5, 0, 0), 4);  // FILESYSTEM
    first.data = readFile(work.file("a.tgz"));
    RawModule second = first;
    second.name = "second";
    second.pathA = second.pathB = P6;
    save({first, second});

    Result r = run("PATH='" + work.file("bin") + "':$PATH " + tool("recovery_updater") + " " + pkg);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("/dev/mmcblk0p5 is still mounted on /tmp/mntfs"), std::string::npos);
    EXPECT_NE(r.out.find(" #### update module(first) failed!\n"), std::string::npos);
    EXPECT_EQ(r.out.find("second"), std::string::npos);
    EXPECT_EQ(r.out.find("rm -rf '/tmp/mntfs'"), std::string::npos);
    // p5 is still there, mounted, with everything it had and the new file.
    EXPECT_EQ(readText("/tmp/mntfs/kept.txt"), "old\n");
    EXPECT_TRUE(exists("/tmp/mntfs/lost+found"));
    EXPECT_EQ(readText("/tmp/mntfs/new.txt"), "new\n");
    ASSERT_EQ(run("umount /tmp/mntfs && mount " + std::string(P6) + " '" + mnt + "'").status, 0);
    EXPECT_EQ(readText(mnt + "/kept.txt"), "old\n");
    EXPECT_FALSE(exists(mnt + "/new.txt"));
    EXPECT_EQ(run("umount '" + mnt + "'").status, 0);
}

TEST_F(RecoveryTest, EmptyPackageWritesNothingAndSucceeds)
{
    save(std::vector<RawModule>{});
    Result r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" #### Enter upd_recovery\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### Update complete (success)!\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### update success!\n\n"), std::string::npos);
    EXPECT_EQ(flagValue(), "0x0\n");
}

// ---- refused before anything is written ----

using badpkg::BadPackage;

class CorruptPackageTest : public RecoveryTest, public testing::WithParamInterface<BadPackage> {};

// Neither pass writes anything: not the recovery module, not a module before
// the fault, not a NOR erase.
TEST_P(CorruptPackageTest, RefusedBeforeAnyModule)
{
    std::vector<RawModule> mods = badpkg::modules();
    std::vector<uint8_t> b = badpkg::package();
    GetParam().spoil(b);
    save(b);
    const std::map<std::string, std::string> before = deviceDigests();
    Result r = install();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(" #### verify package ...\n"), std::string::npos);
    EXPECT_NE(r.out.find(GetParam().line), std::string::npos);
    EXPECT_NE(r.out.find("is not valid, nothing updated\n"), std::string::npos);
    EXPECT_EQ(r.out.find("update starting"), std::string::npos);
    EXPECT_EQ(r.out.find("update success"), std::string::npos);
    EXPECT_EQ(deviceDigests(), before);
    for (const RawModule& m : mods)
        EXPECT_TRUE(untouched(m)) << m.name;
    EXPECT_EQ(flagValue(), "0x0\n");
}

std::vector<BadPackage> corruptPackages()
{
    std::vector<BadPackage> cases = {
        {"data_byte", [](std::vector<uint8_t>& b) { b[512 + 512 + 100] ^= 0x01; }, "md52: "},
        {"last_byte", [](std::vector<uint8_t>& b) { b.back() ^= 0x80; }, "md52: "},
        {"record_target", [](std::vector<uint8_t>& b) { b[512 + 84 + 5] = 'x'; }, "md52: "},
        {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, "package size mismatch"},
        {"appended", [](std::vector<uint8_t>& b) { b.push_back(0); }, "package size mismatch"},
        {"project", [](std::vector<uint8_t>& b) { memcpy(&b[64], "LumenoD4", 8); },
         "Expect update for LumenoD3 project"},
    };
    for (const BadPackage& c : badpkg::layoutFaults())
        cases.push_back(c);
    for (const BadPackage& c : badpkg::targetFaults())
        cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Spoilt, CorruptPackageTest, testing::ValuesIn(corruptPackages()),
                         [](const testing::TestParamInfo<BadPackage>& i) { return std::string(i.param.what); });

// ---- usage and start-up errors ----

TEST_F(RecoveryTest, UsageForAnyOtherArgumentCount)
{
    const std::string usage = "\n\nusage:\nrecovery_updater <Update File>\n\n\n\n";
    for (const char* args : {"", " a b", " a b c"}) {
        Result r = run(tool("recovery_updater") + args);
        EXPECT_EQ(r.status, 255) << args;
        EXPECT_EQ(r.out, usage) << args;
    }
}

TEST_F(RecoveryTest, StartupErrorsEndWith255)
{
    Result missing = run(tool("recovery_updater") + " /var/tmp/no_such_package.bin");
    EXPECT_EQ(missing.status, 255);
    EXPECT_NE(missing.out.find("] file: /var/tmp/no_such_package.bin not exist!!!\n"), std::string::npos);

    save(std::vector<uint8_t>(100, 0));  // ends inside the header
    Result shortFile = install();
    EXPECT_EQ(shortFile.status, 255);
    EXPECT_NE(shortFile.out.find(" #### update file " + pkg + "\n"), std::string::npos);
    EXPECT_NE(shortFile.out.find("] " + pkg + " getPkgHeader error!\n"), std::string::npos);

    Result dir = run(tool("recovery_updater") + " /var/tmp");
    EXPECT_EQ(dir.status, 255);
    EXPECT_NE(dir.out.find("] /var/tmp is a directory, not a package file\n"), std::string::npos);

    // A FIFO without a writer: refused at once, not waited on.
    const std::string fifo = hostTempFile("rec_fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    Result pipe = run("timeout 10 " + tool("recovery_updater") + " " + fifo);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unlink(fifo.c_str());
    EXPECT_EQ(pipe.status, 255);
    EXPECT_LT(secs, refusalSeconds());
    EXPECT_NE(pipe.out.find("] " + fifo + " is a FIFO, not a package file\n"), std::string::npos);

    // Not a file to read from either, named for what it is.
    const std::string sock = hostTempFile("rec_sock");
    unlink(sock.c_str());
    int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    ASSERT_EQ(bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    Result socketFile = run(tool("recovery_updater") + " " + sock);
    close(sfd);
    unlink(sock.c_str());
    EXPECT_EQ(socketFile.status, 255);
    EXPECT_NE(socketFile.out.find("] " + sock + " is a socket, not a package file\n"), std::string::npos);

    // A regular file that cannot be opened for reading even by root.
    const std::string writeOnly = "/proc/sys/vm/drop_caches";
    Result noOpen = run(tool("recovery_updater") + " " + writeOnly);
    EXPECT_EQ(noOpen.status, 255);
    EXPECT_NE(noOpen.out.find("] update program:: open " + writeOnly + " fail!\n"), std::string::npos);
}

TEST_F(RecoveryTest, UnreadableFlagEndsWith255)
{
    std::vector<RawModule> mods = {mmc("kernel", P5, 4096, 1)};
    save(mods);
    ASSERT_EQ(rename(MTD, "/dev/mtd0.away"), 0);
    Result r = install();
    rename("/dev/mtd0.away", MTD);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("] getUpgFlag error!\n"), std::string::npos);
    EXPECT_TRUE(untouched(mods[0]));
}

TEST_F(RecoveryTest, NoSharedContextEndsWith255)
{
    // A segment of the key that is too small: the updater cannot attach it.
    int id = shmget(SHM_DATA_KEY, 4096, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    std::vector<RawModule> mods = {mmc("kernel", P5, 4096, 1)};
    save(mods);
    Result r = install();
    shmctl(id, IPC_RMID, nullptr);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("shared upgrade context unavailable"), std::string::npos);
    EXPECT_TRUE(untouched(mods[0]));
}

} // namespace
