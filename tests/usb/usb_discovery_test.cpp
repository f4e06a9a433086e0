// Package discovery on USB disks and the exported flag functions, on a
// fresh board per case with tmpfs "disks" (TmpfsDisk.h).
#include "BoardRunUtil.h"
#include "CaptureStdout.h"
#include "RecoveryUpgrade.h"
#include "TmpfsDisk.h"
#include "UpgradeApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using boardrun::run;

namespace {

RecoveryUpgrade* upg() { return RecoveryUpgrade::getInstance(); }

using tmpfsdisk::node;
using tmpfsdisk::plug;
using tmpfsdisk::unplug;

// Takes over a string list.
std::vector<std::string> walk(char* list, unsigned int n)
{
    // The list is n NUL-terminated strings laid end to end, and p steps past each string and its
    // terminator. For "ab\0cd\0" with n = 2, it reads "ab" and then "cd". After the list is freed,
    // the strings live only in out, so a caller must not touch list again.
    std::vector<std::string> out;
    const char* p = list;
    for (unsigned int i = 0; i < n; ++i, p += strlen(p) + 1)
        out.emplace_back(p);
    free(list);
    return out;
}

// list starts as a non-null dummy and n as 99, so a failing call is seen to reset both to nullptr
// and 0 rather than leave them as they were.
std::vector<std::string> udiskFiles(const char* prefix)
{
    char* list = reinterpret_cast<char*>(1);
    unsigned int n = 99;
    if (!upg()->findPrefixUdiskFiles(prefix, &list, &n)) {
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(n, 0u);
        return {};
    }
    return walk(list, n);
}

// The 'Z' fill lets a failed search be checked for writing nothing. On success the text is read up
// to its NUL, so the fill never shows in the result.
std::string latest()
{
    char out[128];
    memset(out, 'Z', sizeof(out));
    if (!upg()->findLatestUpgFile(out, sizeof(out))) {
        EXPECT_EQ(out[0], 'Z') << "output touched without a result";
        return "";
    }
    return out;
}

// An empty string stands for "not found". The buffer is read only when the call succeeds, so its
// uninitialised bytes never reach the result.
std::string udiskFile(const char* name)
{
    char out[128];
    return upg()->findUdiskFile(name, out, sizeof(out)) ? std::string(out) : std::string();
}

TEST(UsbDiscovery, NoDiskNodeMeansNothingAnywhere)
{
    // A mounted tmpfs that no sd node names is no USB disk.
    plug("/dev/mmcblk9", "/media/other", {"LumenoD3_1.bin", "update.bin"});
    // Nothing in /dev starts with "sd" here, because the only node made is /dev/mmcblk9. So the
    // search fails, and it still clears list and n.
    char* list = reinterpret_cast<char*>(1);
    unsigned int n = 99;
    EXPECT_FALSE(upg()->findPrefixFiles("sd", "/dev", &list, &n));
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(upg()->usbDevIsMounted());
    EXPECT_TRUE(udiskFiles("LumenoD3").empty());
    EXPECT_EQ(udiskFile("update.bin"), "");
    EXPECT_EQ(latest(), "");

    // The 'Z' fill and the count of 77 check that the failing call writes neither the first nor
    // the last byte of the buffer, and leaves the count alone.
    char files[1024];
    memset(files, 'Z', sizeof(files));
    unsigned int count = 77;
    std::string out = captureStdout([&] { EXPECT_EQ(get_upgrade_files(files, &count), 0); });
    EXPECT_NE(out.find("Not find upgrade package!\n"), std::string::npos) << out;
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(files[0], 'Z');
    EXPECT_EQ(files[1023], 'Z');
}

TEST(UsbDiscovery, PackageChoiceOnOneDisk)
{
    // Each row plugs one disk holding these files and expects the newest package by name. The
    // suffix case matters: .bin, .Bin and .BIN pass, but .bIn in the last row does not. Row four
    // keeps LumenoD3_1.bin over LumenoD3_2.diff.bin.bin even though '2' sorts above '1'. The
    // prefix is also case-sensitive: lumenod3_9.bin is not a package.
    struct Case {
        std::vector<std::string> files;
        std::string newest;  // under /media/usb, "" for none
    } cases[] = {
        {{"LumenoD3_20240101.bin", "LumenoD3_20240301.BIN", "LumenoD3_20240401.diff.bin", "update.bin"},
         "LumenoD3_20240301.BIN"},
        {{"LumenoD3_20240101.BIN", "LumenoD3_20240101.bin", "LumenoD3_20240101.Bin"}, "LumenoD3_20240101.bin"},
        {{"LumenoD3.txt", "LumenoD3_dir.bin/", "LumenoD3_1.Bin", "LumenoD3_2.bin.txt"}, "LumenoD3_1.Bin"},
        {{"LumenoD3_2.diff.bin.bin", "LumenoD3_1.bin"}, "LumenoD3_1.bin"},
        {{"LumenoD3_9.diff.bin", "LumenoD3.txt", "lumenod3_9.bin", "LumenoD3_8.bIn", "update.bin"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.front());
        // Before each row starts, unplug at the end of the previous row has emptied /media/usb. So
        // a row never sees another row's files.
        plug("/dev/sdb1", "/media/usb", c.files);
        EXPECT_TRUE(upg()->usbDevIsMounted());
        EXPECT_EQ(latest(), c.newest.empty() ? "" : "/media/usb/" + c.newest);
        // A named package is found whatever its age; update.bin is there
        // to fall back on.
        EXPECT_EQ(udiskFile(c.files.front().c_str()), "/media/usb/" + c.files.front());
        EXPECT_EQ(udiskFile("update.bin"),
                  std::find(c.files.begin(), c.files.end(), "update.bin") != c.files.end() ? "/media/usb/update.bin" : "");
        unplug("/media/usb");
    }
}

TEST(UsbDiscovery, UnmountedDiskNodeIsSkippedItsPartitionSearched)
{
    // /dev/sda exists but is mounted nowhere. The prefix search logs that and goes on to
    // /dev/sda1. There, notes.txt lacks the prefix and the directory LumenoD3_d/ is not listed,
    // which leaves one file.
    node("/dev/sda");
    plug("/dev/sda1", "/media/sda1", {"LumenoD3_1.bin", "notes.txt", "LumenoD3_d/"});
    std::vector<std::string> files;
    std::string out = captureStdout([&] { files = udiskFiles("LumenoD3"); });
    EXPECT_EQ(files, std::vector<std::string>{"/media/sda1/LumenoD3_1.bin"});
    EXPECT_NE(out.find("cannot find mounted point /dev/sda\n"), std::string::npos) << out;
    EXPECT_NE(out.find("get udisk mounted point:/dev/sda1  /media/sda1  tmpfs\n"), std::string::npos) << out;

    char mnt[128];
    memset(mnt, 'Z', sizeof(mnt));
    // A node that exists but has no mount fails quietly and leaves mnt untouched. A node that does
    // not exist at all also prints a WARNING line naming the function.
    EXPECT_FALSE(upg()->getUsbDevMntPath("/dev/sda", mnt, sizeof(mnt)));
    EXPECT_EQ(mnt[0], 'Z');
    out = captureStdout([&] { EXPECT_FALSE(upg()->getUsbDevMntPath("/dev/sdz", mnt, sizeof(mnt))); });
    EXPECT_NE(out.find("[WARNING][getUsbDevMntPath:"), std::string::npos);
    EXPECT_NE(out.find("/dev/sdz not exist\n"), std::string::npos);
}

TEST(UsbDiscovery, TwoDisks)
{
    // Disk b holds the higher package number (9), but disk c holds the only update.bin.
    plug("/dev/sdb1", "/media/b", {"LumenoD3_9.bin", "LumenoD3_0.bin"});
    plug("/dev/sdc1", "/media/c", {"LumenoD3_1.bin", "update.bin"});
    // The file on the second disk when the first lacks it.
    EXPECT_EQ(udiskFile("update.bin"), "/media/c/update.bin");
    EXPECT_EQ(udiskFile("absent.bin"), "");
    // The whole path decides, mount point first.
    EXPECT_EQ(latest(), "/media/c/LumenoD3_1.bin");
    std::vector<std::string> files = udiskFiles("LumenoD3");
    // The test sorts the list because it does not rely on the order in which the two disks are
    // searched.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"/media/b/LumenoD3_0.bin", "/media/b/LumenoD3_9.bin",
                                                "/media/c/LumenoD3_1.bin"}));
    // A disk mounted twice is searched at its first mount point.
    ASSERT_EQ(run("mkdir -p /mnt/again && mount -t tmpfs /dev/sdb1 /mnt/again").status, 0);
    char mnt[128];
    // /dev/sdb1 now has two mount lines, /media/b first and /mnt/again after it.
    ASSERT_TRUE(upg()->getUsbDevMntPath("/dev/sdb1", mnt, sizeof(mnt)));
    EXPECT_STREQ(mnt, "/media/b");
}

TEST(UsbDiscovery, MountPointsAreDecodedOrSkipped)
{
    // Spaces come escaped in /proc/mounts.
    plug("/dev/sdb1", "/media/usb disk", {"LumenoD3_1.bin"});
    EXPECT_EQ(latest(), "/media/usb disk/LumenoD3_1.bin");
    unplug("/media/usb disk");

    // 127 characters fit the buffer, 128 do not: skipped, not cut.
    const std::string fits = "/mnt/" + std::string(122, 'm');
    const std::string tooLong = fits + "x";
    plug("/dev/sdc1", fits, {"update.bin"});
    char mnt[128];
    ASSERT_TRUE(upg()->getUsbDevMntPath("/dev/sdc1", mnt, sizeof(mnt)));
    EXPECT_EQ(mnt, fits);
    // A path that no longer fits 128 bytes is skipped too.
    std::string out = captureStdout([&] { EXPECT_EQ(udiskFile("update.bin"), ""); });
    EXPECT_NE(out.find("longer than 127 bytes, skipped"), std::string::npos) << out;
    unplug(fits);

    plug("/dev/sdc1", tooLong, {"update.bin"});
    memset(mnt, 'Z', sizeof(mnt));
    // The only sd mount is too long, so the lookup fails and logs it without writing mnt. For the
    // same reason usbDevIsMounted then reports no USB disk at all.
    out = captureStdout([&] { EXPECT_FALSE(upg()->getUsbDevMntPath("/dev/sdc1", mnt, sizeof(mnt))); });
    EXPECT_EQ(mnt[0], 'Z');
    EXPECT_NE(out.find("mount point of /dev/sdc1 too long, skipped"), std::string::npos) << out;
    EXPECT_FALSE(upg()->usbDevIsMounted());
    // The same disk mounted again at a short place after it is found there.
    plug("/dev/sdc1", "/media/c", {});
    ASSERT_TRUE(upg()->getUsbDevMntPath("/dev/sdc1", mnt, sizeof(mnt)));
    EXPECT_STREQ(mnt, "/media/c");
}

TEST(UsbDiscovery, OverlongMountsLineIsSkippedWhole)
{
    // The loop adds 201-character segments to "/mnt" until the length passes 2100. Eleven segments
    // give 4 + 2211 = 2215 characters, more than a 2047-byte line can hold.
    std::string deep = "/mnt";
    while (deep.size() < 2100)
        deep += "/" + std::string(200, 'd');
    plug("/dev/sdd1", deep, {});
    // The same device is mounted a second time at a short path. The overlong line comes first and
    // is dropped whole, so the short mount is still found.
    plug("/dev/sdd1", "/media/d", {"LumenoD3_1.bin"});
    char mnt[128];
    std::string out = captureStdout([&] { EXPECT_TRUE(upg()->getUsbDevMntPath("/dev/sdd1", mnt, sizeof(mnt))); });
    EXPECT_STREQ(mnt, "/media/d");
    EXPECT_NE(out.find("longer than 2047 bytes, skipped"), std::string::npos) << out;
}

TEST(UsbDiscovery, NamesTooLongForAPathAreSkipped)
{
    // Added to "/media/usb/", the 250-character name gives a 261-character path. That is past the
    // 255-byte limit, so only LumenoD3_1.bin is listed.
    const std::string longName = "LumenoD3_" + std::string(237, 'x') + ".bin";  // 250 characters
    plug("/dev/sdb1", "/media/usb", {longName, "LumenoD3_1.bin"});
    std::vector<std::string> files;
    std::string out = captureStdout([&] { files = udiskFiles("LumenoD3"); });
    EXPECT_EQ(files, std::vector<std::string>{"/media/usb/LumenoD3_1.bin"});
    EXPECT_NE(out.find("longer than 255 bytes, skipped"), std::string::npos) << out;
}

TEST(UsbDiscovery, NewestPathThatDoesNotFitIsSkipped)
{
    // 118 + 1 + 14 characters: listed, but no 128-byte result can hold it.
    const std::string mnt = "/mnt/" + std::string(113, 'm');
    plug("/dev/sdb1", mnt, {"LumenoD3_9.bin"});
    // "/mnt/..." sorts above "/media/..." because 'n' comes after 'e'. So the package on sdb1
    // would be the newest, but it is logged and skipped, and the one on sdc1 wins.
    plug("/dev/sdc1", "/media/c", {"LumenoD3_1.bin"});
    std::string out = captureStdout([&] { EXPECT_EQ(latest(), "/media/c/LumenoD3_1.bin"); });
    EXPECT_NE(out.find("package path " + mnt + "/LumenoD3_9.bin longer than 127 bytes, skipped"), std::string::npos)
        << out;
}

// If getUpgFlag fails, the expectation records it and the zeroed record is returned, so later
// comparisons still run.
UpgradeFlag readFlag()
{
    UpgradeFlag f{};
    EXPECT_TRUE(upg()->getUpgFlag(&f));
    return f;
}

TEST(UsbApi, SetFlagChangesRequestAndNameOnly)
{
    // Every field is given a non-default value first. The whole-record memcmp below then shows
    // that set_upgrade_flag changes only flag and upgFile.
    UpgradeFlag start = readFlag();
    start.state = UPG_STATE_CONTINUE;
    start.slot = 'b';
    strcpy(start.upgFile, "old_package_name_that_is_long.bin");
    strcpy(start.lastVersion, "V9.8.7");
    start.updBit = 0x15;
    start.resBit = 0x4;
    ASSERT_TRUE(upg()->setUpgFlag(start));

    ASSERT_EQ(set_upgrade_flag(UPG_FLAG_OTA, "LumenoD3_1.bin"), 1);
    UpgradeFlag want = start;
    want.flag = UPG_FLAG_OTA;
    // The old name is longer than the new one. Zeroing want.upgFile first makes the memcmp require
    // that the stored tail of the old name is cleared as well.
    memset(want.upgFile, 0, sizeof(want.upgFile));
    strcpy(want.upgFile, "LumenoD3_1.bin");
    UpgradeFlag got = readFlag();
    EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);

    // A null name changes only the request: the stored file name stays as it was.
    ASSERT_EQ(set_upgrade_flag(UPG_FLAG_USB, nullptr), 1);
    want.flag = UPG_FLAG_USB;
    got = readFlag();
    EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);

    // 127 characters are stored whole; 128 are refused and nothing changes.
    const std::string name127(127, 'n');
    ASSERT_EQ(set_upgrade_flag(UPG_FLAG_OTA, name127.c_str()), 1);
    got = readFlag();
    EXPECT_EQ(std::string(got.upgFile), name127);
    // A snapshot of 0x10000 bytes of /dev/mtd0 at the flag offset. Comparing it afterwards proves
    // the refused call wrote nothing to flash.
    const std::vector<uint8_t> before = testutil::readAt("/dev/mtd0", UPG_FLAG_MTD_OFFSET, 0x10000);
    std::string out = captureStdout([&] { EXPECT_EQ(set_upgrade_flag(UPG_FLAG_USB, (name127 + "x").c_str()), 0); });
    EXPECT_NE(out.find("longer than 127 characters"), std::string::npos) << out;
    EXPECT_EQ(testutil::readAt("/dev/mtd0", UPG_FLAG_MTD_OFFSET, 0x10000), before);
}

TEST(UsbApi, StateAndClear)
{
    unsigned char state = 0;
    ASSERT_EQ(get_upgrade_comp_state(&state), 1);
    EXPECT_EQ(state, UPG_STATE_UNSET);  // a fresh board
    ASSERT_EQ(set_upgrade_comp_state(UPG_STATE_FAILED), 1);
    ASSERT_EQ(get_upgrade_comp_state(&state), 1);
    EXPECT_EQ(state, UPG_STATE_FAILED);
    // A null output pointer is refused with 0 rather than written through.
    EXPECT_EQ(get_upgrade_comp_state(nullptr), 0);

    ASSERT_EQ(set_upgrade_flag(UPG_FLAG_USB, "LumenoD3_1.bin"), 1);
    ASSERT_EQ(clear_upgrade_flag(), 1);
    // Clearing resets the whole record: magic kept, no request, state unset, empty name and slot
    // 'a'. The slot 'b' set by the previous test does not carry over.
    UpgradeFlag f = readFlag();
    EXPECT_EQ(f.magic, UPG_FLAG_MAGIC);
    EXPECT_EQ(f.flag, UPG_FLAG_NONE);
    EXPECT_EQ(f.state, UPG_STATE_UNSET);
    EXPECT_STREQ(f.upgFile, "");
    EXPECT_EQ(f.slot, 'a');
}

TEST(UsbApi, UpgradeFilesListsAtMostEightNamesFromTwoDisks)
{
    // "LumenoD3_" (9) + 120 + ".bin" (4) is 133 characters, too long for a 128-byte name slot.
    const std::string longName = "LumenoD3_" + std::string(120, 'y') + ".bin";  // 133 characters
    plug("/dev/sdb1", "/media/b",
         {"LumenoD3_1.bin", "LumenoD3_2.diff.bin", "LumenoD3.txt", "LumenoD3_3.BIN", longName, "update.bin"});
    plug("/dev/sdc1", "/mnt/c",
         {"LumenoD3_4.bin", "LumenoD3_5.bin", "LumenoD3_6.bin", "LumenoD3_7.bin", "LumenoD3_8.bin", "other.bin"});
    // The order is the library's own list order, the long name left out.
    std::vector<std::string> names;
    // The prefix list includes LumenoD3.txt and the .diff.bin: 4 entries from disk b plus 5 from
    // disk c make nine. get_upgrade_files keeps only the first eight, with no suffix filter.
    for (const std::string& p : udiskFiles("LumenoD3"))
        if (p.find(longName) == std::string::npos)
            names.push_back(p.substr(p.rfind('/') + 1));
    ASSERT_EQ(names.size(), 9u);
    names.resize(8);

    char files[UPG_FILES_MAX * UPG_FILE_NAME_SIZE];
    memset(files, 'Z', sizeof(files));
    unsigned int count = 0;
    std::string out = captureStdout([&] { ASSERT_EQ(get_upgrade_files(files, &count), 1); });
    EXPECT_NE(out.find("does not fit 128 bytes, skipped"), std::string::npos) << out;
    ASSERT_EQ(count, 8u);
    std::vector<std::string> got;
    for (unsigned int i = 0; i < count; ++i) {
        const char* slot = files + i * UPG_FILE_NAME_SIZE;
        got.emplace_back(slot);
        // Every slot must be zero from its name's NUL to its 128th byte. So no 'Z' of the fill
        // survives in any slot that was written.
        for (size_t k = strlen(slot); k < UPG_FILE_NAME_SIZE; ++k)
            ASSERT_EQ(slot[k], '\0') << "slot " << i;
    }
    EXPECT_EQ(got, names);

    // The same through an outside C program linked against libupgrade.so.
    testutil::Result r = run(boardrun::tool("upg_files_c") + " | grep -e '^count' -e '^file'");
    ASSERT_EQ(r.status, 0);
    std::string want = "count 8\n";
    for (const std::string& n : names)
        want += "file " + n + "\n";
    EXPECT_EQ(r.out, want);
}

}  // namespace
