// The USB job over real boots of the board: upgrade_server started by the
// platform with a status watcher beside it (standing in for the client),
// USB disk images plugged and pulled while it runs, the kernel's uevents,
// the port's supply switch and the reset.  Judged from the host afterwards:
// the flag and eMMC images, the statuses in the order the client got them,
// the remote processor's frames and the port's records.
#include <gtest/gtest.h>

#include <map>

#include "ServerTestUtil.h"
#include "../sign/SignTestUtil.h"

using namespace srvtest;

namespace {

const std::string STAT_ON = "54 08 01 01 5e", STAT_OFF = "54 08 01 00 5d", RESET = "54 05 00 59";
const std::string BOARDSIM = UPG_SOURCE_DIR "/sim/boardsim";
const std::string LOG_VAR = "LOG=$BOARDSIM_STATE/boot-$BOARDSIM_BOOT.out\n";

// The watcher's lines, in arrival order.
std::vector<int> statuses(const std::string& out)
{
    std::vector<int> codes;
    for (const std::string& l : lines(out)) {
        if (l.compare(0, 7, "status ") == 0)
            codes.push_back(std::atoi(l.c_str() + 7));
    }
    return codes;
}

// Pid of the (first) worker, from its start line.
std::string pidOf(const std::string& out)
{
    const std::string key = "] UsbUpgProc Running, Pid(";
    size_t at = out.find(key);
    return at == std::string::npos ? "?" : out.substr(at + key.size(), out.find(')', at) - at - key.size());
}

std::vector<RawModule> modules(uint32_t seed)
{
    return {mmc("kernel", P5, 0, 40000, seed), mmc("app", P6, MiB, 50000, seed + 1)};
}

RawHeader header(const std::string& version)
{
    RawHeader h;
    h.version = version;
    return h;
}

class UsbBoot : public testing::Test {
protected:
    TempDir dir{"srv_usb"};
    std::string state = dir.file("state");

    void SetUp() override
    {
        // The state dir of a unit that has booted once.
        ASSERT_EQ(run(BOARDSIM + " run --no-peers --state " + state + " -- true").status, 0);
    }

    // A disk image with one ext4 partition holding the files.
    std::string disk(const std::string& name, const std::map<std::string, std::vector<uint8_t>>& files,
                     const std::string& size = "16MiB")
    {
        const std::string content = dir.file(name + ".d");
        EXPECT_EQ(run("mkdir -p " + content).status, 0);
        for (const auto& f : files)
            EXPECT_TRUE(writeFile(content + "/" + f.first, f.second));
        const std::string img = dir.file(name + ".img");
        EXPECT_EQ(run(BOARDSIM + " mkdisk --size " + size + " " + content + " " + img).status, 0);
        return img;
    }

    // Boot(s) of the unit: the watcher and the server, as the platform
    // starts them; `cmd` runs beside them (a script on the board).
    BootRun boot(const std::string& options, const std::string& cmd = "")
    {
        return runBoots(state, 1, {tool("upg_status_watch"), tool("upgrade_server")},
                        "--boot-timeout 120 --sleep-cut-from 5 " + options, cmd);
    }

    // The worker's 5 s pauses before its resets, over all boots: recorded,
    // not waited (the 1 s polls and the 3 s hold keep their time).
    size_t pausesBeforeReset() { return count(readText(state + "/sleeps"), "upgrade_server: sleep(5), cut to 0 s\n"); }

    UpgradeFlag flag() { return flagFrom(readAt(state + "/mtd0.img", FLAG_OFF, 512)); }
    void setFlag(const UpgradeFlag& f) { ASSERT_TRUE(writeAt(state + "/mtd0.img", FLAG_OFF, flagBytes(f))); }

    std::vector<uint8_t> dev(const RawModule& m)
    {
        const uint64_t base = m.pathA == std::string(P5) ? 16 * MiB : 1316 * MiB;
        return readAt(state + "/mmcblk0.img", base + m.offA, m.data.size());
    }
    bool written(const RawModule& m) { return dev(m) == m.data; }

    std::vector<std::string> vbus()
    {
        std::vector<std::string> v;
        for (const std::string& l : lines(readText(state + "/vbus.log")))
            v.push_back(l.substr(l.rfind(' ') + 1));
        return v;
    }
};

// The flag after a successful USB update of a request from slot 'a'.
UpgradeFlag usbDone(const std::string& version)
{
    UpgradeFlag f = makeFlag(UPG_FLAG_NONE, "", 'b', UPG_STATE_SUCCESS);
    snprintf(f.lastVersion, sizeof(f.lastVersion), "%s", version.c_str());
    return f;
}

// A disk plugged 3 s after the start, during the manager's first wait:
// of three packages the newest full one is installed (".diff.bin" never),
// one worker although two add events came, the flag finalised and the
// unit reset.
TEST_F(UsbBoot, NewestPackageInstalledFromDiskPluggedAtStart)
{
    const std::vector<RawModule> chosen = modules(10);
    const std::string img = disk("d", {{"LumenoD3_20240101.bin", rawPackage(header("2024.01"), modules(20))},
                                       {"LumenoD3_20240301.BIN", rawPackage(header("2024.03"), chosen)},
                                       {"LumenoD3_20240401.diff.bin", rawPackage(header("2024.04"), modules(30))}});
    setFlag(makeFlag(UPG_FLAG_USB, "", 'a'));

    BootRun r = boot("--plug-at 3:" + img);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "reset") << b.out;
    EXPECT_EQ(statuses(b.out), (std::vector<int>{4, 8, 13})) << b.out;
    for (const RawModule& m : chosen)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("2024.03")));
    EXPECT_NE(b.out.find("] update the newest package:(/media/sda1/LumenoD3_20240301.BIN)\n"), std::string::npos);
    EXPECT_EQ(count(b.out, "] UsbUpgProc Running, Pid("), 1u) << b.out;
    EXPECT_EQ(count(b.out, "] rcvNelinkUevent mtype:3 proc_state(1)\n"), 2u) << b.out;
    // Manager and worker announce the update, the worker ends it.
    EXPECT_EQ(b.frames, (std::vector<std::string>{STAT_ON, STAT_ON, STAT_OFF, RESET}));
    EXPECT_EQ(vbus(), (std::vector<std::string>{"0", "1"})) << "only the power cycle at the start";
    EXPECT_EQ(pausesBeforeReset(), 1u);
}

// No disk within the first 10 s: the client hears of it and the port is
// power-cycled again.  The disk plugged then is found by its add events:
// the first starts the worker, the second is ignored; the flag names a
// file the disk does not have, and no project package is on it either, so
// "update.bin" is installed.
TEST_F(UsbBoot, NoDiskAtFirstThenPlugInStartsOneWorker)
{
    const std::vector<RawModule> mods = modules(40);
    const std::string img = disk("d", {{"update.bin", rawPackage(header("7.0"), mods)},
                                       {"LumenoD3_20240401.diff.bin", rawPackage(header("7.1"), modules(50))}});
    setFlag(makeFlag(UPG_FLAG_USB, "LumenoD3_20991231.bin", 'a'));

    BootRun r = boot("--plug-at 13:" + img);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "reset") << b.out;
    EXPECT_EQ(statuses(b.out), (std::vector<int>{STAT_USB_REMOVED, 4, 8, 13})) << b.out;
    EXPECT_EQ(vbus(), (std::vector<std::string>{"0", "1", "0", "1"}));
    const size_t first = b.out.find("] rcvNelinkUevent mtype:3 proc_state(0)\n");
    const size_t second = b.out.find("] rcvNelinkUevent mtype:3 proc_state(1)\n");
    EXPECT_NE(first, std::string::npos) << b.out;
    EXPECT_NE(second, std::string::npos) << b.out;
    EXPECT_LT(first, second);
    EXPECT_EQ(count(b.out, "] UsbUpgProc Running, Pid("), 1u) << b.out;
    EXPECT_NE(b.out.find("] update the package(/media/sda1/update.bin)\n"), std::string::npos) << b.out;
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("7.0")));
}

// A disk that never mounts: the worker reports it after its three tries,
// the manager kills it, power-cycles the port and tells the client; the
// disk's new add events start a new worker.
TEST_F(UsbBoot, DiskThatNeverMountsIsPowerCycled)
{
    const std::string img = disk("d", {{"update.bin", rawPackage(header("7.0"), modules(40))}});
    const UpgradeFlag request = makeFlag(UPG_FLAG_USB, "", 'a');
    setFlag(request);

    // Ends the boot once the second worker runs.
    const std::string script = dir.file("watch.sh");
    ASSERT_TRUE(writeText(script, "LOG=$BOARDSIM_STATE/boot-$BOARDSIM_BOOT.out\n"
                                  "until [ $(grep -c 'UsbUpgProc Running' $LOG) -ge 2 ]; do sleep 0.1; done\n"));
    BootRun r = boot("--never-mount " + img + " --plug-at 12:" + img, "sh " + script);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "end") << b.out;
    EXPECT_EQ(statuses(b.out), (std::vector<int>{STAT_USB_REMOVED, STAT_UPD_ABORT, STAT_USB_RESET})) << b.out;
    EXPECT_NE(b.out.find("] worker " + pidOf(b.out) + " reports no usable disk\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("] reset VBUS\n"), std::string::npos) << b.out;
    EXPECT_EQ(vbus(), (std::vector<std::string>{"0", "1", "0", "1", "0", "1"}));
    EXPECT_EQ(flagBytes(flag()), flagBytes(request));
    EXPECT_EQ(count(readText(state + "/usb.log"), "never mounted sda1"), 2u);
}

// The disk pulled while a large module is written: the client gets the
// abort and the removal, the worker is killed before it writes anything
// more, the flag still asks for the update after the unit's reset, and
// the disk plugged again in the next boot installs the whole package.
TEST_F(UsbBoot, PulledMidwayThenPluggedAgainAfterReset)
{
    std::vector<RawModule> mods = {mmc("kernel", P5, 0, 40000, 60), mmc("big", P6, 0, 64 * MiB, 61),
                                   mmc("tail", P5, 4 * MiB, 30000, 62)};
    const std::string img = disk("d", {{"LumenoD3_20240601.bin", rawPackage(header("2024.06"), mods)}}, "96MiB");
    const UpgradeFlag request = makeFlag(UPG_FLAG_USB, "", 'a');
    setFlag(request);

    // When the big module starts, the worker is held there (as a slow write
    // would hold it: the module cannot end before the pull, whatever the
    // host's speed) and the disk pulled.  Once the client was told, the
    // worker is let go: were it still alive, it would finish the update.
    // Then the unit is reset.
    const std::string script = dir.file("pull.sh");
    ASSERT_TRUE(writeText(script, "LOG=$BOARDSIM_STATE/boot-$BOARDSIM_BOOT.out\n"
                                  "until grep -q '^name: big$' $LOG; do sleep 0.01; done\n"
                                  "W=$(od -An -td4 /tmp/UpgPid.txt)\n"
                                  "kill -STOP $W\n" +
                                      BOARDSIM + " ctl --state $BOARDSIM_STATE pull\n"
                                                 "until grep -q '^status 2$' $LOG; do sleep 0.05; done\n"
                                                 "kill -CONT $W 2>/dev/null\nsleep 1\n"
                                                 "kill -0 $W 2>/dev/null && echo 'test: worker alive' || "
                                                 "echo 'test: worker gone'\n"
                                                 "kill -USR1 1\nsleep 60\n"));
    BootRun r = boot("--plug-at 3:" + img, "sh " + script);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& first = r.boots[0];
    EXPECT_EQ(first.end, "reset") << first.out;
    EXPECT_EQ(statuses(first.out), (std::vector<int>{4, 8, STAT_UPD_ABORT, STAT_USB_REMOVED})) << first.out;
    EXPECT_NE(first.out.find("] worker " + pidOf(first.out) + " stopped\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("\ntest: worker gone\n"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("module:big copy done."), std::string::npos) << "held too late\n" << first.out;
    EXPECT_EQ(first.out.find("Update complete"), std::string::npos) << first.out;
    EXPECT_EQ(flagBytes(flag()), flagBytes(request)) << "the request must survive the reset";
    EXPECT_TRUE(written(mods[0]));
    EXPECT_FALSE(written(mods[1])) << "the big module was written whole: the kill came too late";
    EXPECT_TRUE(allOf(dev(mods[2]), 0)) << "a module after the pull was written";
    EXPECT_EQ(first.frames, (std::vector<std::string>{STAT_ON, STAT_ON}));

    BootRun again = boot("--plug-at 3:" + img);
    ASSERT_EQ(again.boots.size(), 1u);
    const Boot& second = again.boots[0];
    EXPECT_EQ(second.end, "reset") << second.out;
    EXPECT_EQ(statuses(second.out), (std::vector<int>{4, 8, 13})) << second.out;
    EXPECT_NE(second.out.find("Verify package"), std::string::npos) << "a fresh install is checked whole";
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("2024.06")));
}

// A module asks for a reboot with the disk left in: the next boot finds it
// again after its power cycle and continues after that module.  The power
// cycle's remove events may come after the first wait has already started a
// worker: that worker is then stopped and the add events start the one that
// continues.
TEST_F(UsbBoot, ModuleRebootWithTheDiskLeftIn)
{
    std::vector<RawModule> mods = modules(70);
    mods[0].srFlag = 2;
    const std::string img = disk("d", {{"LumenoD3_20240701.bin", rawPackage(header("2024.07"), mods)}});
    setFlag(makeFlag(UPG_FLAG_USB, "", 'a'));

    BootRun r = runBoots(state, 2, {tool("upg_status_watch"), tool("upgrade_server")},
                         "--boot-timeout 120 --plug-at 3:" + img);
    ASSERT_EQ(r.boots.size(), 2u);
    const Boot& first = r.boots[0];
    const Boot& second = r.boots[1];
    EXPECT_EQ(first.end, "reset") << first.out;
    EXPECT_EQ(statuses(first.out), (std::vector<int>{4, 8})) << first.out;
    EXPECT_NE(first.out.find(" #### Module(kernel) request reboot!\n"), std::string::npos) << first.out;
    EXPECT_EQ(first.frames, (std::vector<std::string>{STAT_ON, STAT_ON, STAT_ON, RESET}));

    EXPECT_EQ(second.end, "reset") << second.out;
    const std::vector<int> got = statuses(second.out);
    const std::vector<int> direct = {4, 8, 13}, afterStop = {STAT_UPD_ABORT, STAT_USB_REMOVED, 4, 8, 13};
    EXPECT_TRUE(got == direct || got == afterStop) << second.out;
    EXPECT_EQ(count(second.out, "] fork child process(UsbUpgProc) sucess!\n"), got == direct ? 1u : 2u) << second.out;
    EXPECT_EQ(count(second.out, "Update complete"), 1u);
    EXPECT_NE(second.out.find(" #### Continue update mode, skip update module(kernel) ...\n"), std::string::npos)
        << second.out;
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("2024.07")));
    // The kernel module went in once, in the first boot.
    EXPECT_EQ(count(first.out, "module:kernel copy done."), 1u);
    EXPECT_EQ(count(second.out, "module:kernel copy"), 0u);
}

// A package whose last module cannot be written: the failure is recorded
// (request cleared, state 1, slot kept) and the unit reset.
TEST_F(UsbBoot, FailedInstallIsRecorded)
{
    std::vector<RawModule> mods = modules(80);
    mods.push_back(failsWhenRun("bad", 82));
    const std::string img = disk("d", {{"LumenoD3_20240801.bin", rawPackage(header("2024.08"), mods)}});
    setFlag(makeFlag(UPG_FLAG_USB, "LumenoD3_20240801.bin", 'a'));

    BootRun r = boot("--plug-at 3:" + img);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "reset") << b.out;
    EXPECT_EQ(statuses(b.out), (std::vector<int>{4, 8, 12})) << b.out;
    EXPECT_NE(b.out.find("] startUpdPkg failed\xEF\xBC\x81\n"), std::string::npos) << b.out;
    EXPECT_EQ(flagBytes(flag()), flagBytes(makeFlag(UPG_FLAG_NONE, "", 'a', UPG_STATE_FAILED)));
    EXPECT_EQ(b.frames, (std::vector<std::string>{STAT_ON, STAT_ON, STAT_OFF, RESET}));
    EXPECT_EQ(pausesBeforeReset(), 1u);
}

// A unit with a trusted key: the package on the disk is checked against the
// signature file beside it.  Unsigned, it is refused before any write and
// the failure recorded; with its signature, it installs.
TEST_F(UsbBoot, WithKeysOnlyTheSignedPackageInstalls)
{
    const std::string keys = "--keys " + std::string(UPG_SOURCE_DIR) + "/tests/sign/keys ";
    const std::vector<RawModule> mods = modules(90);
    const std::vector<uint8_t> pkg = rawPackage(header("2025.02"), mods);
    const std::string name = "LumenoD3_20250201.bin";

    const std::string unsignedImg = disk("u", {{name, pkg}});
    setFlag(makeFlag(UPG_FLAG_USB, "", 'a'));
    const std::string emmcMd5 = "md5sum < " + state + "/mmcblk0.img";
    const std::string emmcBefore = run(emmcMd5).out;
    BootRun r = boot(keys + "--plug-at 3:" + unsignedImg);
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, "reset") << r.boots[0].out;
    EXPECT_EQ(statuses(r.boots[0].out), (std::vector<int>{4, 8, 12})) << r.boots[0].out;
    EXPECT_NE(r.boots[0].out.find("install plan: signature check: no signature file"), std::string::npos)
        << r.boots[0].out;
    EXPECT_EQ(run(emmcMd5).out, emmcBefore) << "the eMMC was written";
    EXPECT_EQ(flagBytes(flag()), flagBytes(makeFlag(UPG_FLAG_NONE, "", 'a', UPG_STATE_FAILED)));

    const signtest::Key signer =
        signtest::loadPrivate(std::string(UPG_SOURCE_DIR) + "/tests/sign/trusted-signer.pem");
    const std::string signedImg = disk("s", {{name, pkg}, {name + ".sig", signtest::sigFile(pkg, signer, 0)}});
    // A unit that has not met the first disk.
    state = dir.file("state-signed");
    SetUp();
    setFlag(makeFlag(UPG_FLAG_USB, "", 'a'));
    r = boot(keys + "--plug-at 3:" + signedImg);
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(statuses(r.boots[0].out), (std::vector<int>{4, 8, 13})) << r.boots[0].out;
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("2025.02")));
}

// The same failure at the moment the disk is pulled (as a pulled disk's
// reads fail before its remove event arrives): not recorded, the request
// stays.
TEST_F(UsbBoot, FailureAtThePullKeepsTheRequest)
{
    std::vector<RawModule> mods = modules(80);
    mods.push_back(failsWhenRun("bad", 82));
    const std::string img = disk("d", {{"LumenoD3_20240801.bin", rawPackage(header("2024.08"), mods)}});
    const UpgradeFlag request = makeFlag(UPG_FLAG_USB, "", 'a');
    setFlag(request);

    const std::string script = dir.file("pull.sh");
    ASSERT_TRUE(writeText(script, "LOG=$BOARDSIM_STATE/boot-$BOARDSIM_BOOT.out\n"
                                  "until grep -q 'update module(bad) failed' $LOG; do sleep 0.01; done\n" +
                                      BOARDSIM + " ctl --state $BOARDSIM_STATE pull\n"
                                                 "until grep -q '^status 2$' $LOG; do sleep 0.05; done\n"
                                                 "sleep 0.5\nkill -USR1 1\nsleep 60\n"));
    BootRun r = boot("--plug-at 3:" + img, "sh " + script);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "reset") << b.out;
    EXPECT_EQ(statuses(b.out), (std::vector<int>{4, 8, 12, STAT_UPD_ABORT, STAT_USB_REMOVED})) << b.out;
    EXPECT_EQ(flagBytes(flag()), flagBytes(request));
    EXPECT_EQ(b.frames, (std::vector<std::string>{STAT_ON, STAT_ON}));
}

// The install has finalised the flag and asked for the reset, which never
// comes (the remote core reads nothing).  The disk is pulled and another
// one plugged: the finished worker is not stopped, no second worker starts,
// so the newer package on the second disk goes nowhere: the targets, the
// slot and the flag stay as the first install left them.
TEST_F(UsbBoot, AfterAFinishedInstallNothingInstallsAgainInTheBoot)
{
    const std::vector<RawModule> first = modules(100), second = modules(110);
    const std::string img1 = disk("d1", {{"LumenoD3_20241001.bin", rawPackage(header("2024.10"), first)}});
    const std::string img2 = disk("d2", {{"LumenoD3_20241101.bin", rawPackage(header("2024.11"), second)}});
    setFlag(makeFlag(UPG_FLAG_USB, "", 'a'));

    // Today's worker ends after its reset request (a zombie until the
    // manager reaps it); the mended one says it waits.
    const std::string script = dir.file("replug.sh");
    ASSERT_TRUE(writeText(script, LOG_VAR + "until grep -q 'Update complete' $LOG; do sleep 0.05; done\n"
                                            "W=$(od -An -td4 /tmp/UpgPid.txt | tr -d ' ')\n"
                                            "until grep -q 'worker waits for it' $LOG || "
                                            "grep -q zombie /proc/$W/status 2>/dev/null; do sleep 0.05; done\n" +
                                      BOARDSIM + " ctl --state $BOARDSIM_STATE pull\n"
                                                 "until grep -q '^status 2$' $LOG || grep -q 'it is not stopped' $LOG;"
                                                 " do sleep 0.05; done\n" +
                                      BOARDSIM + " ctl --state $BOARDSIM_STATE plug " + img2 +
                                      "\nuntil grep -q 'disk ignored until the reset' $LOG || "
                                      "[ $(grep -c 'Update complete' $LOG) -ge 2 ]; do sleep 0.05; done\n"));
    BootRun r = boot("--peer-arg rproc_css0=silent --plug-at 3:" + img1, "sh " + script);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "end") << b.out;
    EXPECT_EQ(count(b.out, "Update complete"), 1u) << b.out;
    EXPECT_EQ(count(b.out, "] UsbUpgProc Running, Pid("), 1u) << b.out;
    EXPECT_NE(b.out.find("] worker is finishing the update, it is not stopped\n"), std::string::npos) << b.out;
    EXPECT_EQ(statuses(b.out), (std::vector<int>{4, 8, 13})) << b.out;
    for (const RawModule& m : first)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("2024.10")));
}

// Anyone may write to the uevent queue: an "unusable disk" record posted
// there while the worker is in the middle of a large module (held there so
// the record surely comes mid-module) stops no worker, and the install
// completes.
TEST_F(UsbBoot, ForgedUnusableRecordStopsNoWorker)
{
    std::vector<RawModule> mods = {mmc("kernel", P5, 0, 40000, 120), mmc("big", P6, 0, 32 * MiB, 121),
                                   mmc("tail", P5, 4 * MiB, 30000, 122)};
    const std::string img = disk("d", {{"LumenoD3_20241201.bin", rawPackage(header("2024.12"), mods)}}, "64MiB");
    setFlag(makeFlag(UPG_FLAG_USB, "", 'a'));

    // Once the manager has taken the record, the worker goes on; if it was
    // stopped, the unit is reset so the boot ends.
    const std::string script = dir.file("forge.sh");
    ASSERT_TRUE(writeText(script, LOG_VAR + "until grep -q '^name: big$' $LOG; do sleep 0.01; done\n"
                                            "W=$(od -An -td4 /tmp/UpgPid.txt)\n"
                                            "kill -STOP $W\n" +
                                      tool("upg_uevent_post") +
                                      " 4\nuntil grep -q 'not from a worker, ignored' $LOG || "
                                      "grep -q '] worker .* stopped' $LOG; do sleep 0.05; done\n"
                                      "kill -CONT $W\n"
                                      "until grep -q 'Update complete' $LOG || grep -q '] worker .* stopped' $LOG;"
                                      " do sleep 0.1; done\n"
                                      "grep -q 'Update complete' $LOG || kill -USR1 1\nsleep 60\n"));
    BootRun r = boot("--plug-at 3:" + img, "sh " + script);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "reset") << b.out;
    EXPECT_NE(b.out.find("] uevent queue: unusable-disk record not from a worker, ignored\n"), std::string::npos)
        << b.out;
    EXPECT_EQ(statuses(b.out), (std::vector<int>{4, 8, 13})) << b.out;
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("2024.12")));
}

// The pid file's name in other hands: a symlink to the eMMC stands there
// before the worker starts, and another process holds an flock on the name
// while the worker installs.  Nothing is written into the eMMC through the
// link, and the worker still finishes (flag written, reset requested).
TEST_F(UsbBoot, PidFileNameInOtherHandsNeitherWritesThroughNorHoldsTheFinish)
{
    const std::vector<RawModule> mods = modules(130);
    const std::string img = disk("d", {{"LumenoD3_20250101.bin", rawPackage(header("2025.01"), mods)}});
    setFlag(makeFlag(UPG_FLAG_USB, "", 'a'));
    const std::vector<uint8_t> emmcHead = readAt(state + "/mmcblk0.img", 0, 64 * 1024);
    ASSERT_EQ(emmcHead.size(), 64u * 1024);

    const std::string script = dir.file("lock.sh");
    // The disk goes in once the server's power cycle of the port at its
    // start is over, so that it is found once.
    ASSERT_TRUE(writeText(script, LOG_VAR + "ln -s /dev/mmcblk0 /tmp/UpgPid.txt\n"
                                      "until grep -q ' 1$' $BOARDSIM_STATE/vbus.log 2>/dev/null; do sleep 0.01; done\n" +
                                      BOARDSIM + " ctl --state $BOARDSIM_STATE plug " + img +
                                      "\nuntil grep -q 'UsbUpgProc Running' $LOG; do sleep 0.01; done\n"
                                      "flock /tmp/UpgPid.txt sleep 600 &\nsleep 600\n"));
    BootRun r = runBoots(state, 1, {tool("upg_status_watch"), tool("upgrade_server")}, "--boot-timeout 60",
                         "sh " + script);
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_EQ(b.end, "reset") << b.out;
    EXPECT_EQ(readAt(state + "/mmcblk0.img", 0, 64 * 1024), emmcHead);
    EXPECT_EQ(statuses(b.out), (std::vector<int>{4, 8, 13})) << b.out;
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(usbDone("2025.01")));
}

// A continued update (a backed-up module done before the reset) meets a disk
// with another package: the worker writes and restores nothing, keeps the
// request with its bits and asks for no reset; it waits for another disk.
TEST_F(UsbBoot, ContinuedUpdateWithOtherPackageKeepsTheRequest)
{
    const std::vector<uint8_t> interrupted = rawPackage(header("2024.08"), modules(10));
    UpgradeFlag request = makeFlag(UPG_FLAG_USB, "", 'a', UPG_STATE_CONTINUE);
    memcpy(request.pkgMd5, pkgMd5(interrupted).data(), 16);
    request.updBit = 1;
    request.resBit = 1;
    setFlag(request);
    const std::vector<RawModule> other = modules(80);
    const std::string img = disk("d", {{"LumenoD3_20240801.bin", rawPackage(header("2024.08"), other)}});

    BootRun r = boot("--plug-at 3:" + img + " --cut-after 'waiting for another disk' --cut-at 1");
    ASSERT_EQ(r.boots.size(), 1u);
    const Boot& b = r.boots[0];
    EXPECT_NE(b.end, "reset") << b.out;
    EXPECT_NE(b.out.find("\n\n ##### Continue update mode, pkg mismatch!\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("continued update refused: the request stays in the flag, waiting for another disk\n"),
              std::string::npos);
    EXPECT_EQ(b.out.find("Restore module"), std::string::npos);
    EXPECT_EQ(statuses(b.out), (std::vector<int>{4, 8, 12})) << b.out;
    for (const RawModule& m : other)
        EXPECT_TRUE(allOf(dev(m), 0)) << m.name;
    EXPECT_EQ(flagBytes(flag()), flagBytes(request));
    EXPECT_EQ(b.frames, (std::vector<std::string>{STAT_ON, STAT_ON}));
}

}  // namespace
