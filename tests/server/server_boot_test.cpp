// upgrade_server over real reboots: each boot is one run of the virtual
// board on the same state directory, ended by the remote processor when
// the reset request arrives (--on-reset halt).  The flag record, flash and
// eMMC images and the peer record carry over from boot to boot; the test
// reads them from the state directory between boots.
#include <gtest/gtest.h>

#include "ServerTestUtil.h"

using namespace srvtest;

namespace {

// Where a device's bytes lie in the board's images (docs/virtual-board.md).
struct ImageAt {
    const char* image;
    uint64_t base;
};

ImageAt imageOf(const std::string& dev)
{
    if (dev == P5)
        return {"mmcblk0.img", 16 * MiB};
    if (dev == P6)
        return {"mmcblk0.img", 1316 * MiB};
    if (dev == MTD)
        return {"mtd0.img", 0};
    ADD_FAILURE() << "no image for " << dev;
    return {"", 0};
}

const std::string STAT_ON = "54 08 01 01 5e", STAT_OFF = "54 08 01 00 5d", RESET = "54 05 00 59";

class BootTest : public testing::Test {
protected:
    TempDir dir{"srv_boot"};
    std::string state = dir.file("state");
    int boots = 0;

    Result board(const std::string& options, const std::string& cmd)
    {
        return run("timeout 600 " UPG_SOURCE_DIR "/sim/boardsim run --state " + state + " --bin " UPG_BIN_DIR " " +
                   options + " -- " + cmd);
    }

    // One boot: the platform starts the server; the boot ends with the reset
    // the server asks for, or when the server exits.  The server's pause
    // before the reset is recorded, not waited.
    Result boot()
    {
        printf("==== boot %d\n", ++boots);
        return board("--on-reset halt --sleep-cut-from 5", tool("upgrade_server"));
    }

    // The 5 s pauses the server asked for before its resets, over all boots.
    size_t pausesBeforeReset() { return count(readText(state + "/sleeps"), "upgrade_server: sleep(5), cut to 0 s\n"); }

    // A script run on the board outside a boot of the unit (set-up by hand).
    void onBoard(const std::string& script)
    {
        ASSERT_TRUE(writeText(dir.file("step.sh"), script + "\n"));
        ASSERT_EQ(board("--no-peers", "sh " + dir.file("step.sh")).status, 0);
    }

    // The OTA partition formatted and the package put where the flag names it.
    void placeOta(const std::vector<uint8_t>& pkg, bool format = true)
    {
        ASSERT_TRUE(writeFile(dir.file("pkg.bin"), pkg));
        onBoard(otaPlaceCmd(dir.file("pkg.bin"), "pkg.bin", format));
    }

    std::vector<uint8_t> dev(const std::string& path, uint64_t off, size_t n)
    {
        ImageAt at = imageOf(path);
        return readAt(state + "/" + at.image, at.base + off, n);
    }
    void putDev(const std::string& path, uint64_t off, const std::vector<uint8_t>& d)
    {
        ImageAt at = imageOf(path);
        ASSERT_TRUE(writeAt(state + "/" + at.image, at.base + off, d));
    }
    bool written(const RawModule& m) { return dev(m.pathA, m.offA, m.data.size()) == m.data; }

    UpgradeFlag flag() { return flagFrom(readAt(state + "/mtd0.img", FLAG_OFF, 512)); }
    void setFlag(const UpgradeFlag& f) { ASSERT_TRUE(writeAt(state + "/mtd0.img", FLAG_OFF, flagBytes(f))); }

    std::vector<std::string> frames()
    {
        std::vector<std::string> out;
        std::string log = readText(state + "/rproc_css0.log");
        for (size_t pos = 0, nl; pos < log.size(); pos = nl + 1) {
            nl = log.find('\n', pos);
            if (nl == std::string::npos)
                nl = log.size();
            if (log.compare(pos, 3, "54 ") == 0)
                out.push_back(log.substr(pos, nl - pos));
        }
        return out;
    }

    // The flag an OTA request for pkg.bin starts from.
    UpgradeFlag otaRequest()
    {
        UpgradeFlag f = makeFlag(UPG_FLAG_OTA, "pkg.bin", 'a', UPG_STATE_UNSET);
        snprintf(f.lastVersion, sizeof(f.lastVersion), "3.0.9");
        return f;
    }
};

// The flag after a successful OTA update from otaRequest().
UpgradeFlag otaDone()
{
    UpgradeFlag f = makeFlag(UPG_FLAG_NONE, "", 'b', UPG_STATE_SUCCESS);
    snprintf(f.lastVersion, sizeof(f.lastVersion), "3.1.4");
    return f;
}

std::vector<RawModule> otaModules(uint32_t middleSrFlag)
{
    std::vector<RawModule> mods = {nor("boot", 0x100000, 0x8000, 1), mmc("kernel", P5, 0, 40000, 2),
                                   mmc("app", P6, MiB, 50000, 3)};
    mods[1].srFlag = middleSrFlag;
    return mods;
}

// One boot installs the package; the next finds no request.
TEST_F(BootTest, OtaInstallsInOneBoot)
{
    std::vector<RawModule> mods = otaModules(0);
    placeOta(rawPackage(RawHeader(), mods));
    setFlag(otaRequest());

    Result first = boot();
    EXPECT_EQ(first.status, 0) << "the boot must end with the reset";
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(otaDone()));
    EXPECT_EQ(frames(), (std::vector<std::string>{STAT_ON, STAT_OFF, RESET}));
    EXPECT_NE(first.out.find("] magic(0x8148814) flag(0x2) pkg.bin\n"), std::string::npos);
    EXPECT_EQ(pausesBeforeReset(), 1u);

    EXPECT_EQ(boot().status, 255);
    EXPECT_EQ(flagBytes(flag()), flagBytes(otaDone()));
    EXPECT_EQ(frames().size(), 3u);
    EXPECT_EQ(pausesBeforeReset(), 1u);
}

// The middle module asks for a reboot: the first boot stops after it with
// the progress in the flag, the second writes only the last module, and
// the end state is that of the one-boot update.
TEST_F(BootTest, OtaContinuesAfterModuleReboot)
{
    std::vector<RawModule> mods = otaModules(2);
    std::vector<uint8_t> pkg = rawPackage(RawHeader(), mods);
    placeOta(pkg);
    setFlag(otaRequest());

    EXPECT_EQ(boot().status, 0);
    UpgradeFlag mid = flag();
    EXPECT_EQ(mid.flag, UPG_FLAG_OTA);
    EXPECT_EQ(mid.state, UPG_STATE_CONTINUE);
    EXPECT_EQ(std::vector<uint8_t>(mid.pkgMd5, mid.pkgMd5 + 16), pkgMd5(pkg));
    EXPECT_EQ(mid.updBit, 0b11u);
    EXPECT_EQ(mid.resBit, 0u);
    EXPECT_EQ(mid.slot, 'a');
    EXPECT_EQ(text(mid.upgFile, sizeof(mid.upgFile)), "pkg.bin");
    EXPECT_TRUE(written(mods[0]));
    EXPECT_TRUE(written(mods[1]));
    EXPECT_TRUE(allOf(dev(P6, MiB, mods[2].data.size()), 0)) << "module after the reboot written early";
    EXPECT_EQ(frames(), (std::vector<std::string>{STAT_ON, STAT_ON, RESET}));

    Result second = boot();
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.out.find("\n\n ##### Continue update ...\n"), std::string::npos);
    EXPECT_NE(second.out.find(" #### Continue update mode, skip update module(boot) ...\n"), std::string::npos);
    EXPECT_NE(second.out.find(" #### Continue update mode, skip update module(kernel) ...\n"), std::string::npos);
    EXPECT_EQ(second.out.find("Verify package"), std::string::npos);
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(otaDone()));
    EXPECT_EQ(frames(), (std::vector<std::string>{STAT_ON, STAT_ON, RESET, STAT_ON, STAT_OFF, RESET}));
    // The NOR module went in once: one erase of its block over all boots.
    EXPECT_EQ(count(readText(state + "/mtd0.trace"), "erase 0x100000 0x10000 ok"), 1u);

    EXPECT_EQ(boot().status, 255);
    EXPECT_EQ(flagBytes(flag()), flagBytes(otaDone()));
}

TEST_F(BootTest, OtaPackageMissing)
{
    onBoard("mkfs.ext4 -q -F /dev/mmcblk0p9");
    setFlag(otaRequest());
    Result r = boot();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("] /storage/ota_data/slave/pkg.bin not exist!\n"), std::string::npos);
    UpgradeFlag f = flag();
    EXPECT_EQ(f.flag, 0u);
    EXPECT_EQ(f.state, UPG_STATE_FAILED);
    EXPECT_EQ(f.slot, 'a');
    EXPECT_EQ(text(f.upgFile, sizeof(f.upgFile)), "");
    EXPECT_EQ(text(f.lastVersion, sizeof(f.lastVersion)), "");
    EXPECT_EQ(frames(), (std::vector<std::string>{STAT_ON, STAT_OFF, RESET}));
    EXPECT_EQ(pausesBeforeReset(), 1u);
    EXPECT_EQ(boot().status, 255);
}

// The last module fails after a module with a backup area was saved: its
// part A is back byte for byte, the update is recorded as failed.
TEST_F(BootTest, FailedUpdateRestoresBackedUpModule)
{
    RawModule keep = backedUp("cfg", P5, 0, 64 * MiB, 70000, 4);
    RawModule bad = failsWhenRun("app", 5);
    placeOta(rawPackage(RawHeader(), {keep, mmc("kernel", P6, 0, 30000, 6), bad}));
    const std::vector<uint8_t> old = bytes(keep.data.size(), 44);
    putDev(P5, 0, old);
    setFlag(otaRequest());

    Result r = boot();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dev(P5, 0, old.size()), old) << "part A not restored";
    EXPECT_EQ(dev(P5, 64 * MiB, old.size()), old) << "no backup in part B";
    EXPECT_NE(r.out.find(" #### Restore modules success!\n"), std::string::npos);
    UpgradeFlag f = flag();
    EXPECT_EQ(f.flag, 0u);
    EXPECT_EQ(f.state, UPG_STATE_FAILED);
    EXPECT_EQ(f.slot, 'a');
    EXPECT_EQ(frames(), (std::vector<std::string>{STAT_ON, STAT_OFF, RESET}));
}

// Power lost while a failed update restores a backed-up module: the next
// boot continues (the backup and its bit are on NOR), writes the module
// again without backing up the mix in part A, fails the same way and
// restores the good copy.
TEST_F(BootTest, PowerCutDuringTheRestore)
{
    const size_t size = 32 * MiB;  // a restore long enough to be cut inside
    RawModule keep = backedUp("cfg", P5, 0, 512 * MiB, size, 4);
    placeOta(rawPackage(RawHeader(), {keep, failsWhenRun("app", 5)}));
    const std::vector<uint8_t> old = bytes(size, 44);
    putDev(P5, 0, old);
    setFlag(otaRequest());

    printf("==== boot %d\n", ++boots);
    ASSERT_EQ(board("--boots 1 --cut-after 'Restore module(cfg) ...' --cut-at 0", tool("upgrade_server")).status,
              0);
    const std::string log = readText(state + "/boots.log");
    ASSERT_EQ(log.compare(log.size() - 4, 4, "cut\n"), 0) << log;
    EXPECT_EQ(flag().state, UPG_STATE_CONTINUE);
    EXPECT_EQ(flag().resBit, 1u);

    Result r = boot();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n\n ##### Continue update ...\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" #### Backup Module(cfg) ...\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### Restore modules success!\n"), std::string::npos);
    EXPECT_EQ(dev(P5, 0, size), old) << "part A is not the good copy";
    EXPECT_EQ(dev(P5, 512 * MiB, size), old) << "the backup area lost the good copy";
    UpgradeFlag f = flag();
    EXPECT_EQ(f.flag, 0u);
    EXPECT_EQ(f.state, UPG_STATE_FAILED);
    EXPECT_EQ(f.slot, 'a');
}

// After a module's reboot the OTA file is replaced by another package: the
// continued run refuses it before any write, restores nothing from records
// nobody checked, keeps the request with its backup bit and asks for no
// reset.  With the right file back the next boot finishes the update.
TEST_F(BootTest, ContinuedRunWithOtherPackage)
{
    std::vector<RawModule> first = {backedUp("cfg", P5, 0, 64 * MiB, 70000, 1), mmc("kernel", P6, 0, 40000, 2),
                                    mmc("app", P6, 4 * MiB, 50000, 3)};
    first[1].srFlag = 2;
    std::vector<RawModule> other = first;
    for (RawModule& m : other)
        m.data = bytes(m.data.size(), 90 + m.data[0]);
    const std::vector<uint8_t> old = bytes(70000, 55);

    placeOta(rawPackage(RawHeader(), first));
    putDev(P5, 0, old);
    setFlag(otaRequest());
    EXPECT_EQ(boot().status, 0);
    const UpgradeFlag interrupted = flag();
    ASSERT_EQ(interrupted.state, UPG_STATE_CONTINUE);
    EXPECT_EQ(interrupted.resBit, 1u);
    EXPECT_TRUE(written(first[0]));
    EXPECT_TRUE(written(first[1]));

    placeOta(rawPackage(RawHeader(), other), false);
    // No reset comes: the boot ends with a power cut once the job is done.
    printf("==== boot %d\n", ++boots);
    ASSERT_EQ(board("--boots 1 --cut-after 'no reset' --cut-at 0", tool("upgrade_server")).status, 0);
    const std::string boots = readText(state + "/boots.log");
    const size_t last = boots.rfind("boot ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(boots.compare(boots.size() - 4, 4, "cut\n"), 0) << boots;
    Result r;  // with --boots the output goes to the boot's own file
    r.out = readText(state + "/boot-" + std::to_string(std::stoi(boots.substr(last + 5))) + ".out");
    EXPECT_NE(r.out.find("\n\n ##### Continue update mode, pkg mismatch!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("continued update refused: the request stays in the flag, no reset\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Backup Module"), std::string::npos);
    EXPECT_EQ(r.out.find("Restore module"), std::string::npos);
    EXPECT_TRUE(written(first[0])) << "nothing restored from the other package";
    EXPECT_TRUE(written(first[1]));
    EXPECT_TRUE(allOf(dev(P6, 4 * MiB, 50000), 0));
    EXPECT_EQ(dev(P5, 64 * MiB, old.size()), old) << "the backup area keeps the good copy";
    EXPECT_EQ(flagBytes(flag()), flagBytes(interrupted));

    placeOta(rawPackage(RawHeader(), first), false);
    EXPECT_EQ(boot().status, 0);
    for (const RawModule& m : first)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(otaDone()));
    EXPECT_EQ(frames(), (std::vector<std::string>{STAT_ON, STAT_ON, RESET, STAT_ON, STAT_OFF, STAT_ON, STAT_OFF,
                                                  RESET}));
}

// The board's power cuts: the cut comes before the server did anything, and
// the next boot runs the whole update.
TEST_F(BootTest, PowerCutAtOnceThenFullUpdate)
{
    std::vector<RawModule> mods = {mmc("app", P6, MiB, 50000, 3)};
    placeOta(rawPackage(RawHeader(), mods));
    setFlag(otaRequest());

    EXPECT_EQ(board("--on-reset halt --cut-at 0", tool("upgrade_server")).status, 0);
    EXPECT_NE(readText(state + "/boots.log").find(" cut\n"), std::string::npos);
    EXPECT_EQ(flagBytes(flag()), flagBytes(otaRequest()));

    EXPECT_EQ(boot().status, 0);
    EXPECT_TRUE(written(mods[0]));
    EXPECT_EQ(flagBytes(flag()), flagBytes(otaDone()));
}

// Power lost while the final flag record is programmed, 100 bytes in: the
// record holds a head of the body but no magic (the magic is programmed
// last), so the next start stops at the magic check instead of acting on a
// half record (a request without its slot or result).
TEST_F(BootTest, PowerCutInsideTheFlagProgramLeavesNoMagic)
{
    std::vector<RawModule> mods = {mmc("app", P6, MiB, 50000, 3)};
    placeOta(rawPackage(RawHeader(), mods));
    setFlag(otaRequest());

    // The only NOR work of this update: the flag's erase (64 KiB), then its program.
    const size_t cutAt = 100;
    Result r = board("--on-reset halt --sleep-max 0 --cut-nor-byte " + std::to_string(0x10000 + cutAt),
                     tool("upgrade_server"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(readText(state + "/boots.log").find(" cut\n"), std::string::npos);
    EXPECT_NE(readText(state + "/mtd0.trace").find("cut-write 0x370068 0x"), std::string::npos);
    EXPECT_TRUE(written(mods[0]));

    std::vector<uint8_t> rec = readAt(state + "/mtd0.img", FLAG_OFF, 512);
    std::vector<uint8_t> done = flagBytes(otaDone());
    ASSERT_EQ(rec.size(), 512u);
    EXPECT_TRUE(allOf(std::vector<uint8_t>(rec.begin(), rec.begin() + 4), 0xFF)) << "no magic";
    EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 4, rec.begin() + 4 + cutAt),
              std::vector<uint8_t>(done.begin() + 4, done.begin() + 4 + cutAt));
    EXPECT_TRUE(allOf(std::vector<uint8_t>(rec.begin() + 4 + cutAt, rec.end()), 0xFF));

    Result next = boot();
    EXPECT_EQ(next.status, 1);
    EXPECT_NE(next.out.find("] magic(0xffffffff) != 0x08148814!\n"), std::string::npos) << next.out;
}

} // namespace
