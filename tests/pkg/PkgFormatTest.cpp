// Package records and checks on plain files: reads, project/size/MD5 check,
// the digest loop and bounded printing.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "BadPackages.h"
#include "CaptureStdout.h"
#include "RawPkg.h"
#include "RecoveryUpgrade.h"
#include "TestUtil.h"
#include "UpgLog.h"

using namespace testutil;

namespace {

// Each test gets a fresh RecoveryUpgrade and its own temporary directory.
class PkgFormat : public testing::Test {
protected:
    RecoveryUpgrade upg;
    TempDir dir;

    // uboot has 1000 data bytes, rootfs has 129 bytes after a 7-byte gap, and empty has no data.
    // All other fields keep RawModule's defaults.
    std::vector<RawModule> threeModules()
    {
        std::vector<RawModule> m(3);
        m[0].name = "uboot";
        m[0].data = bytes(1000, 1);
        m[1].name = "rootfs";
        m[1].data = bytes(129, 2);
        m[1].gap = 7;
        m[2].name = "empty";
        return m;
    }

    // Writes the bytes to pkg.bin in the temporary directory and opens it read-only; the caller
    // closes the descriptor.
    int openPkg(const std::vector<uint8_t>& bytes)
    {
        std::string p = dir.file("pkg.bin");
        EXPECT_TRUE(writeFile(p, bytes));
        int fd = open(p.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // pkgIsValid on the bytes: result and log.
    std::pair<bool, std::string> check(const std::vector<uint8_t>& bytes)
    {
        int fd = openPkg(bytes);
        bool ok = false;
        std::string out = captureStdout([&] { ok = upg.pkgIsValid(fd); });
        close(fd);
        return {ok, out};
    }
};

// Only the first eight characters are compared, and the comparison is case-sensitive. "LumenoD"
// (seven characters) and "" both fail. Each failure logs a WARNING from pkgIsValid that quotes the
// package's project after "pkg is use for ".
TEST_F(PkgFormat, ProjectComparesTheFirstEightCharactersOnly)
{
    struct Case {
        const char* project;
        bool valid;
    } cases[] = {
        {"LumenoD3", true},          {"LumenoD3_anything_after", true}, {"LumenoD2_HU", false},
        {"lumenoD3_HU", false},      {"LumenoD", false},                {"", false},
    };
    for (const Case& c : cases) {
        RawHeader h;
        h.project = c.project;
        auto [ok, out] = check(rawPackage(h, threeModules()));
        EXPECT_EQ(ok, c.valid) << c.project;
        std::string warn = std::string("Expect update for LumenoD3 project, but the pkg is use for ") + c.project + "\n";
        // The tag and the full warning line must both appear for an invalid project, and neither
        // for a valid one.
        EXPECT_EQ(out.find("[WARNING][pkgIsValid:") != std::string::npos && out.find(warn) != std::string::npos,
                  !c.valid)
            << out;
    }
}

// One extra byte and one missing byte each fail with "package size mismatch". No "md51: " line may
// appear, and the digest mismatch prints that line, so this shows the size is checked before any
// digest is computed.
TEST_F(PkgFormat, SizeOneByteOffFailsBeforeAnyDigest)
{
    std::vector<uint8_t> good = rawPackage(RawHeader(), threeModules());
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    for (const auto& bytes : {longer, shorter}) {
        auto [ok, out] = check(bytes);
        EXPECT_FALSE(ok);
        EXPECT_NE(out.find("package size mismatch\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("md51: "), std::string::npos) << out;
    }
    // The unaltered package still passes, so the failures above come from the size alone.
    EXPECT_TRUE(check(good).first);
}

TEST_F(PkgFormat, DigestMismatchPrintsHeaderThenComputedDigest)
{
    std::vector<uint8_t> b = rawPackage(RawHeader(), threeModules());
    // Flipping one bit makes only the digest differ.
    b[512 + 512 + 10] ^= 0x01;  // a data byte of the first module
    // The stored digest lies at header bytes 208 to 224. The computed one covers everything after
    // the 512-byte header, the same span as pkgSize (b.size() - 512).
    std::vector<uint8_t> stored(b.begin() + 208, b.begin() + 224);
    std::vector<uint8_t> computed = testutil::md5(b.data() + 512, b.size() - 512);
    auto [ok, out] = check(b);
    EXPECT_FALSE(ok);
    // The stored digest is printed first, then the computed one.
    EXPECT_NE(out.find("md51: " + hex(stored) + "\nmd52: " + hex(computed) + "\n"), std::string::npos) << out;
}

// The layout check off the unit (both slots): one line for the first fault.
TEST_F(PkgFormat, LayoutCheckRefusesWhatWouldMisleadAWalk)
{
    std::vector<badpkg::BadPackage> cases = badpkg::layoutFaults();
    // Parts that only the other slot, or the backup, would use.
    cases.push_back({"pair_part_b_unterminated",
                     [](std::vector<uint8_t>& b) {
                         rawPutLE(b, badpkg::REC1 + 384, 1, 4);  // a_b_mode: A/B pair
                         // 128 bytes of 'q' over part B's path leave it with no terminator inside
                         // its array.
                         rawPut(b, badpkg::REC1 + 228, std::vector<uint8_t>(128, 'q').data(), 128);
                         // After resealing, pkgIsValid passes and prints nothing, which is why the
                         // check below can require the layout error at position 0.
                         badpkg::reseal(b);
                     },
                     "module 2 of 3 (kernel): target path of part B is not terminated"});
    cases.push_back({"backup_range_overflows",
                     [](std::vector<uint8_t>& b) {
                         rawPutLE(b, badpkg::REC0 + 384, 2, 4);  // a_b_mode: part B backs part A up
                         // 0x1000 is the size the message reports. From 0xfffffffffffff7ff
                         // (UINT64_MAX - 0x800), adding 0x1000 wraps past 2^64 to 0x7ff, so the
                         // range overflows.
                         rawPutLE(b, badpkg::REC0 + 392, 0x1000, 8);
                         rawPutLE(b, badpkg::REC0 + 360, UINT64_MAX - 0x800, 8);
                         badpkg::reseal(b);
                     },
                     "module 1 of 3 (recovery): target range of part B (0x1000 bytes at 0xfffffffffffff7ff) "
                     "overflows"});
    for (const badpkg::BadPackage& c : cases) {
        std::vector<uint8_t> b = badpkg::package();
        c.spoil(b);
        int fd = openPkg(b);
        bool ok = true;
        // Because of &&, the layout check runs only when pkgIsValid has passed.
        std::string out = captureStdout([&] { ok = upg.pkgIsValid(fd) && upg.pkgLayoutIsValid(fd, PkgSlots::Both); });
        close(fd);
        EXPECT_FALSE(ok) << c.what;
        // Position 0 means nothing was printed before the layout error.
        EXPECT_EQ(out.find("[ERROR][pkgLayoutIsValid:"), 0u) << c.what << "\n" << out;
        EXPECT_NE(out.find(std::string("package layout: ") + c.line + "\n"), std::string::npos)
            << c.what << "\n" << out;
        // Exactly one newline: only the first fault is reported.
        EXPECT_EQ(count(out, "\n"), 1u) << c.what << "\n" << out;
    }
}

// Sound packages must pass silently. These cover gaps and an empty module, an A/B pair with a B
// path, an MCU module with empty paths, and a package with no modules at all.
TEST_F(PkgFormat, LayoutCheckAcceptsSoundPackages)
{
    std::vector<RawModule> gaps = threeModules();  // gaps, an empty module
    for (RawModule& m : gaps)
        m.pathA = "/dev/mmcblk0p9";
    std::vector<RawModule> pair = badpkg::modules();
    pair[1].abMode = 1;
    pair[1].pathB = "/dev/mmcblk0p6";
    // The microcontroller's algorithm writes to a fixed device: no path.
    pair[2].algA = pair[2].algB = REMOTE_MCU;
    pair[2].pathA = pair[2].pathB = "";
    // The empty vector checks that a package of zero modules is accepted.
    for (const auto& mods : {gaps, pair, std::vector<RawModule>{}}) {
        int fd = openPkg(rawPackage(RawHeader(), mods));
        bool ok = false;
        std::string out = captureStdout([&] { ok = upg.pkgLayoutIsValid(fd, PkgSlots::Both); });
        close(fd);
        EXPECT_TRUE(ok) << out;
        EXPECT_EQ(out, "");
    }
}

// md5sumCalc digests length bytes from the current position and must leave the position where it
// found it. The cases include a zero length at offset 7, lengths near 128 and 256, and the whole
// file.
TEST_F(PkgFormat, Md5sumCalcCoversTheRangeAndRestoresThePosition)
{
    std::vector<uint8_t> data = bytes(300, 9);
    int fd = openPkg(data);
    struct Case {
        off_t start;
        uint64_t length;
    } cases[] = {{7, 0}, {3, 129}, {0, 128}, {0, 300}, {44, 256}};
    for (const Case& c : cases) {
        ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
        unsigned char md5[16];
        ASSERT_TRUE(upg.md5sumCalc(fd, c.length, md5)) << c.length;
        EXPECT_EQ(hex(std::vector<uint8_t>(md5, md5 + 16)), hex(testutil::md5(data.data() + c.start, c.length)))
            << c.length;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.start);
    }
    unsigned char md5[16];
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_TRUE(upg.md5sumCalc(fd, 0, md5));
    // This is the well-known MD5 of empty input.
    EXPECT_EQ(hex(std::vector<uint8_t>(md5, md5 + 16)), "d41d8cd98f00b204e9800998ecf8427e");

    // Past the end of the file: a read error, not a digest of fewer bytes.
    ASSERT_EQ(lseek(fd, 200, SEEK_SET), 200);
    // From position 200, 101 bytes reach one byte past the 300-byte file.
    bool ok = true;
    std::string out = captureStdout([&] { ok = upg.md5sumCalc(fd, 101, md5); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("md5sumCalc read error("), std::string::npos) << out;
    close(fd);

    // A descriptor of -1 is refused with its value in the line.
    out = captureStdout([&] { ok = upg.md5sumCalc(-1, 1, md5); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("-1 bad file descriptor\n"), std::string::npos) << out;
}

TEST_F(PkgFormat, RecordsThatCannotBeReadWholeFail)
{
    std::vector<uint8_t> b = rawPackage(RawHeader(), threeModules());
    PkgHeader h;
    ModuleInfo m;

    // Short file: the header ends early.
    int fd = openPkg(std::vector<uint8_t>(b.begin(), b.begin() + 300));
    bool ok = true;
    std::string out = captureStdout([&] { ok = upg.getPkgHeader(fd, &h); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("package header truncated: 300 of 512 bytes"), std::string::npos) << out;
    EXPECT_EQ(out.find("[ERROR][getPkgHeader:"), 0u) << out;
    close(fd);

    // A descriptor that cannot be read at all: the failing read is reported
    // by the operation that asked for it.
    fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Because of ||, getModuleInfo runs when getPkgHeader fails, so both report. Reading a
    // directory fails with EISDIR, which is 21 on Linux. The helper readRecord must not be named
    // in the log.
    out = captureStdout([&] { ok = upg.getPkgHeader(fd, &h) || upg.getModuleInfo(fd, 0, &m); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("[ERROR][getPkgHeader:"), std::string::npos) << out;
    EXPECT_NE(out.find("[ERROR][getModuleInfo:"), std::string::npos) << out;
    EXPECT_EQ(out.find("readRecord"), std::string::npos) << out;
    EXPECT_NE(out.find("read failure (21:"), std::string::npos) << out;
    close(fd);

    // Truncated module record.
    fd = openPkg(std::vector<uint8_t>(b.begin(), b.begin() + 512 + 200));
    EXPECT_TRUE(upg.getPkgHeader(fd, &h));
    out = captureStdout([&] { ok = upg.getModuleInfo(fd, 512, &m); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("module record truncated: 200 of 512 bytes"), std::string::npos) << out;

    // An offset this close to UINT64_MAX is refused with an error.
    out = captureStdout([&] { ok = upg.getModuleInfo(fd, UINT64_MAX - 3, &m); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("[ERROR][getModuleInfo:"), std::string::npos) << out;

    // Null output pointers are refused. || again makes both calls run.
    out = captureStdout([&] { ok = upg.getPkgHeader(fd, nullptr) || upg.getModuleInfo(fd, 512, nullptr); });
    EXPECT_FALSE(ok);
    // The header's line has no line end of its own: the next line follows it.
    EXPECT_NE(out.find("] getPkgHeader param error[ERROR][getModuleInfo:"), std::string::npos) << out;
    EXPECT_NE(out.find("getModuleInfo param error\n"), std::string::npos) << out;
    close(fd);

    // The whole package: the records are the bytes at their offsets.
    fd = openPkg(b);
    ASSERT_TRUE(upg.getPkgHeader(fd, &h));
    EXPECT_EQ(h.pkgNum, 3u);
    // pkgSize excludes the 512-byte header.
    EXPECT_EQ(h.pkgSize, b.size() - 512);
    // rootfs's record sits after the header, uboot's record and uboot's 1000 data bytes. Its data
    // follows its own record and the 7-byte gap: 512 + 512 + 1000 + 512 + 7 = 2543.
    ASSERT_TRUE(upg.getModuleInfo(fd, 512 + 512 + 1000, &m));
    EXPECT_STREQ(m.name, "rootfs");
    EXPECT_EQ(m.offset, 512u + 512 + 1000 + 512 + 7);
    EXPECT_EQ(m.size, 129u);
    close(fd);
}

// Each text field is filled with no terminator and must print exactly its array length: 64, 64,
// 64, 32 and 256 characters. pkgSize prints in hex without leading zeros, and md5 prints as 32 hex
// digits.
TEST_F(PkgFormat, UnterminatedTextFieldsPrintWithinTheirArrays)
{
    PkgHeader h;
    memset(&h, 0, sizeof(h));
    memset(h.platform, 'P', sizeof(h.platform));
    memset(h.project, 'Q', sizeof(h.project));
    memset(h.version, 'V', sizeof(h.version));
    memset(h.os_ver, 'O', sizeof(h.os_ver));
    memset(h.app_ver, 'A', sizeof(h.app_ver));
    h.pkgNum = 2;
    h.pkgSize = 0x123456789ULL;
    std::string out = captureStdout([&] { upg.printPkgHeader(h); });
    EXPECT_EQ(out, "\nPkg Infomation:\nplatform: " + std::string(64, 'P') + "\nproject: " + std::string(64, 'Q') +
                       "\nversion: " + std::string(64, 'V') + "\nos_ver: " + std::string(32, 'O') +
                       "\napp_ver: " + std::string(256, 'A') +
                       "\npkgNum: 2\npkgSize: 0x123456789\nmd5: 00000000000000000000000000000000\n\n");

    // The module's name prints 64 characters and each path 128, with numbers in hex.
    ModuleInfo m;
    memset(&m, 0, sizeof(m));
    memset(m.name, 'N', sizeof(m.name));
    memset(m.toPath_a, 'a', sizeof(m.toPath_a));
    memset(m.toPath_b, 'b', sizeof(m.toPath_b));
    m.offset = 0x400;
    m.size = 0x10;
    m.toOffset_a = 0x370000;
    m.toOffset_b = 1;
    m.a_b_mode = 1;
    m.sr_flag = 0xa;
    m.md5[15] = 0xff;
    out = captureStdout([&] { upg.printModuleInfo(m); });
    EXPECT_EQ(out, "\nModule Infomation:\nname: " + std::string(64, 'N') + "\noffset: 0x400\nsize: 0x10\ntoPath_a: " +
                       std::string(128, 'a') + "\ntoOffset_a: 0x370000\ntoPath_b: " + std::string(128, 'b') +
                       "\ntoOffset_b: 0x1\na_b_mode: 0x1\nsr_flag: 0xa\nmd5: 000000000000000000000000000000ff\n");
}

TEST_F(PkgFormat, MatchingDigestsPrintNothing)
{
    unsigned char a[16], b[16];
    // i * 17 gives the bytes 00, 11, ... ff, which are easy to read in the hex output.
    for (int i = 0; i < 16; i++)
        a[i] = b[i] = static_cast<unsigned char>(i * 17);
    bool ok = false;
    EXPECT_EQ(captureStdout([&] { ok = upg.md5sumIsMatch(a, b); }), "");
    EXPECT_TRUE(ok);
    b[15] ^= 1;
    std::string out = captureStdout([&] { ok = upg.md5sumIsMatch(a, b); });
    EXPECT_FALSE(ok);
    // On a mismatch, a prints first and b second.
    EXPECT_EQ(out, "md51: 00112233445566778899aabbccddeeff\nmd52: 00112233445566778899aabbccddeefe\n");
}

// The table has MAX_ALG + 1 entries, the last naming MAX_ALG itself. Lookup by name is exact and
// case-sensitive, and rejects "MAX_ALG". updAlgName gives "UNKNOWN" for -1 and for 12, one past
// MAX_ALG.
TEST(UpdAlgNames, TableAndLookupAgree)
{
    const char* expect[] = {"NORFLASH",  "MMCBLK",        "MMCBLKBOOT0", "MMCBLKBOOT1", "FILESYSTEM",     "REMOTE_MCU",
                            "NOR_ERASE", "MMCBLK_FORMAT", "FS_FORMAT",   "RESERVE",     "DECODER_TP68XX", "MAX_ALG"};
    for (int i = 0; i <= MAX_ALG; i++)
        EXPECT_STREQ(UpdAlgToString[i], expect[i]);
    EXPECT_EQ(updAlgFromName("FS_FORMAT"), FS_FORMAT);
    EXPECT_EQ(updAlgFromName("MAX_ALG"), -1);
    EXPECT_EQ(updAlgFromName("mmcblk"), -1);
    EXPECT_STREQ(updAlgName(-1), "UNKNOWN");
    EXPECT_STREQ(updAlgName(12), "UNKNOWN");
}

// The log's sink: a program may send the library's lines elsewhere (upgpkg
// show --json keeps standard output for its document); by default, and once
// put back, they go to standard output as before.
TEST(UpgLogSink, LinesFollowTheSinkAndReturnToStandardOutput)
{
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    PkgHeader h;
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    FILE* side = tmpfile();
    ASSERT_NE(side, nullptr);
    std::string out = captureStdout([&] {
        // Setting a sink returns the previous one: nullptr here for the default, and side when
        // nullptr is set back.
        EXPECT_EQ(upgLogSetSink(side), nullptr);
        // /dev/null yields no bytes, so the header read fails and logs an error.
        EXPECT_FALSE(upg->getPkgHeader(fd, &h));
        upg->printPkgHeader(h);
        EXPECT_EQ(upgLogSetSink(nullptr), side);
    });
    // While the sink is set, nothing reaches standard output, not even the printed header.
    EXPECT_EQ(out, "");
    // The stream is flushed and rewound before its lines are read back.
    fflush(side);
    rewind(side);
    // The zeroed buffer and the size - 1 limit leave room for at most 4095 bytes.
    char buf[4096] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, side);
    fclose(side);
    const std::string logged(buf, n);
    EXPECT_NE(logged.find("[ERROR][getPkgHeader:"), std::string::npos) << logged;
    EXPECT_NE(logged.find("\nPkg Infomation:\n"), std::string::npos) << logged;

    // Once the sink is put back, errors appear on standard output again.
    out = captureStdout([&] { EXPECT_FALSE(upg->getPkgHeader(fd, &h)); });
    close(fd);
    EXPECT_NE(out.find("[ERROR][getPkgHeader:"), std::string::npos) << out;
}

}  // namespace
