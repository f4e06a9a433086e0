// The package builder end to end: create, show and verify, the refusals of
// bad manifests, a package written byte by byte without the tool, the
// command line and the JSON view.
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>

#include "BadPackages.h"
#include "PkgFormat.h"
#include "RawPkg.h"
#include "TestUtil.h"

using namespace testutil;

namespace {

const std::string kUpgpkg = std::string(UPG_BIN_DIR) + "/upgpkg";

// Builds a module that needs only part_a. extra is spliced inside the object, so it must start
// with a comma.
std::string moduleJson(const std::string& name, const std::string& file, const std::string& extra = "")
{
    return "{\"name\":\"" + name + "\",\"file\":\"" + file +
           "\",\"alg\":\"MMCBLK\",\"part_a\":{\"path\":\"/dev/mmcblk0p5\"}" + extra + "}";
}

class Upgpkg : public testing::Test {
protected:
    TempDir dir;

    // These are the three data files manifest() refers to by name: a.bin has 5000 bytes, b.bin has
    // 129 and c.bin is empty.
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(writeFile(dir.file("a.bin"), bytes(5000, 1)));
        ASSERT_TRUE(writeFile(dir.file("b.bin"), bytes(129, 2)));
        ASSERT_TRUE(writeFile(dir.file("c.bin"), {}));
    }

    // The manifest has three modules: a NOR one with a hex-string offset, an A/B pair whose part_b
    // offset is a plain number, and one with no data and a backupSize. project is the only field a
    // caller changes.
    std::string manifest(const std::string& project = "LumenoD3_HU")
    {
        return "{\"platform\":\"A5\",\"project\":\"" + project +
               "\",\"version\":\"1.0.0\",\"os_ver\":\"os1\",\"app_ver\":\"app1\",\"modules\":[" +
               "{\"name\":\"uboot\",\"file\":\"a.bin\",\"alg\":\"NORFLASH\","
               "\"part_a\":{\"path\":\"/dev/mtd0\",\"offset\":\"0x10000\"}},"
               "{\"name\":\"rootfs\",\"file\":\"b.bin\",\"alg\":\"MMCBLK\",\"a_b_mode\":1,\"sr_flag\":2,"
               "\"part_a\":{\"path\":\"/dev/mmcblk0p5\"},\"part_b\":{\"path\":\"/dev/mmcblk0p6\",\"offset\":512}},"
               "{\"name\":\"data\",\"file\":\"c.bin\",\"alg\":\"MMCBLK\",\"a_b_mode\":2,\"backupSize\":4096,"
               "\"part_a\":{\"path\":\"/dev/mmcblk0p9\"},"
               "\"part_b\":{\"path\":\"/dev/mmcblk0p6\",\"offset\":\"0x100000\"}}]}";
    }

    Result create(const std::string& manifestText, const std::string& out = "pkg.bin")
    {
        // Each call overwrites m.json, so only the latest manifest is on disk.
        EXPECT_TRUE(writeText(dir.file("m.json"), manifestText));
        return run(kUpgpkg + " create -o " + dir.file(out) + " " + dir.file("m.json"));
    }

    Result verify(const std::string& file = "pkg.bin") { return run(kUpgpkg + " verify " + dir.file(file)); }

    // The tool's standard output in out, its standard error in *err.
    Result runSplit(const std::string& args, std::string* err)
    {
        // stderr goes to a file in the scratch directory, is read into *err, then removed so no
        // later listing shows it.
        Result r = run("( " + kUpgpkg + " " + args + " 2>" + dir.file("stderr") + " )");
        *err = readText(dir.file("stderr"));
        unlink(dir.file("stderr").c_str());
        return r;
    }
};

TEST_F(Upgpkg, BuiltPackageVerifiesAndTamperingIsCaught)
{
    Result r = create(manifest());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(verify().status, 0);

    std::vector<uint8_t> good = readFile(dir.file("pkg.bin"));
    // 512 header + 3 × 512 records + 5000 + 129 data = 7177 bytes; c.bin adds only its record.
    ASSERT_EQ(good.size(), 512u + 3 * 512 + 5000 + 129);
    // Modules follow each other, and the package digest covers everything
    // after the header.
    std::vector<uint8_t> expect = rawPackage(
        [] {
            RawHeader h;
            h.version = "1.0.0";
            h.osVer = "os1";
            h.appVer = "app1";
            return h;
        }(),
        [] {
            std::vector<RawModule> m(3);
            // NORFLASH in the manifest gives alg 0 on both sides, the value show names NORFLASH.
            m[0].name = "uboot", m[0].data = bytes(5000, 1), m[0].algA = m[0].algB = 0;
            m[0].pathA = "/dev/mtd0", m[0].offA = 0x10000;
            m[1].name = "rootfs", m[1].data = bytes(129, 2), m[1].abMode = 1, m[1].srFlag = 2;
            m[1].pathA = "/dev/mmcblk0p5", m[1].pathB = "/dev/mmcblk0p6", m[1].offB = 512;
            // data has no bytes; its record carries a_b_mode 2 and backupSize 4096.
            m[2].name = "data", m[2].abMode = 2, m[2].backupSize = 4096;
            m[2].pathA = "/dev/mmcblk0p9", m[2].pathB = "/dev/mmcblk0p6", m[2].offB = 0x100000;
            return m;
        }());
    // Comparing hex strings makes any mismatch readable in the failure output.
    EXPECT_EQ(hex(good), hex(expect));

    std::vector<uint8_t> flipped = good;
    // Byte 1124 lies in uboot's data, which starts at 1024 and runs for 5000 bytes.
    flipped[512 + 512 + 100] ^= 0x80;
    ASSERT_TRUE(writeFile(dir.file("flipped.bin"), flipped));
    r = verify("flipped.bin");
    EXPECT_NE(r.status, 0);
    // verify prints the digest stored at header bytes 208 to 223 as md51, and its own MD5 of
    // everything after the header as md52.
    EXPECT_NE(r.out.find("md51: " + hex({good.begin() + 208, good.begin() + 224}) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("md52: " + hex(testutil::md5(flipped.data() + 512, flipped.size() - 512)) + "\n"),
              std::string::npos)
        << r.out;

    std::vector<uint8_t> longer = good;
    // One trailing byte is enough for the size check to refuse the file.
    longer.push_back(0);
    ASSERT_TRUE(writeFile(dir.file("longer.bin"), longer));
    r = verify("longer.bin");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("lseek64 status (0:Success), package size mismatch"), std::string::npos) << r.out;

    // A package for a different project still builds, with a warning, but verify refuses it.
    r = create(manifest("LumenoD2_HU"), "d2.bin");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("warning"), std::string::npos) << r.out;
    r = verify("d2.bin");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("[WARNING][pkgIsValid:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Expect update for LumenoD3 project, but the pkg is use for LumenoD2_HU\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Upgpkg, RefusesBadManifestsAndLeavesNoPackage)
{
    // Text fields take at most 63 characters: m63 fits and m64 does not.
    std::string m63(63, 'm'), m64(64, 'm');
    std::string many;
    // 65 modules, one more than fit.
    for (int i = 0; i < 65; i++)
        many += (i ? "," : "") + moduleJson("m" + std::to_string(i), "b.bin");
    // one wraps a module list in a minimal manifest. head replaces the platform member so a header
    // field can be tested.
    auto one = [](const std::string& mod, const std::string& head = "\"platform\":\"A5\"") {
        return "{" + head + ",\"project\":\"LumenoD3\",\"version\":\"1\",\"modules\":[" + mod + "]}";
    };
    // In the overflow case the range starts at 0x7fffffffffffff80 and covers b.bin's 0x81 = 129
    // bytes. It ends at 0x8000000000000001, above the largest signed 64-bit value.
    struct Case {
        std::string manifest;
        std::string message;
    } cases[] = {
        {one(moduleJson(m64, "b.bin")), "\"name\" is 64 characters; at most 63 fit"},
        {one(moduleJson("x", "b.bin"), "\"platform\":\"" + m64 + "\""), "\"platform\" is 64 characters"},
        {one("{\"name\":\"x\",\"file\":\"b.bin\",\"alg\":\"MMCBLK2\",\"part_a\":{\"path\":\"/p\"}}"),
         "unknown algorithm \"MMCBLK2\""},
        {one(moduleJson("x", "nothere.bin")), "missing file"},
        {one(moduleJson("x", "b.bin", ",\"part_b\":{\"path\":\"" + std::string(128, 'p') + "\"}")),
         "\"path\" is 128 characters; at most 127 fit"},
        {one(moduleJson("x", "b.bin", ",\"backupsize\":1")), "unknown key \"backupsize\""},
        {one(moduleJson("x", "b.bin", ",\"a_b_mode\":-1")), "must not be negative"},
        {one(many), "65 modules; at most 64 fit"},
        {one(moduleJson("x", "b.bin", ",\"a_b_mode\":1")), "modules[0]: \"a_b_mode\" 1 (A/B pair) needs \"part_b\""},
        {one("{\"name\":\"x\",\"file\":\"b.bin\",\"alg\":\"NOR_ERASE\",\"part_a\":{\"path\":\"/dev/mtd0\"}}"),
         "modules[0].part_a: \"alg\" NOR_ERASE has no algorithm class on the unit"},
        {one(moduleJson("x", "b.bin", ",\"a_b_mode\":1,\"part_b\":{\"alg\":\"RESERVE\",\"path\":\"/p\"}")),
         "modules[0].part_b: \"alg\" RESERVE has no algorithm class on the unit"},
        {one("{\"name\":\"x\",\"file\":\"b.bin\",\"alg\":\"MMCBLK\",\"part_a\":{\"path\":\"\"}}"),
         "modules[0].part_a: \"path\" is empty"},
        {one(moduleJson("x", "b.bin", ",\"a_b_mode\":2,\"part_b\":{\"path\":\"\"}")),
         "modules[0].part_b: \"path\" is empty"},
        // Caught by the unit's layout check on the built package.
        {one("{\"name\":\"x\",\"file\":\"b.bin\",\"alg\":\"MMCBLK\","
             "\"part_a\":{\"path\":\"/p\",\"offset\":\"0x7fffffffffffff80\"}}"),
         "target range of part A (0x81 bytes at 0x7fffffffffffff80) overflows"},
        {"{\"platform\": ", "not valid JSON"},
    };
    // Every case must exit 1, print its message and leave no pkg.bin behind.
    for (const Case& c : cases) {
        Result r = create(c.manifest);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        struct stat st;
        EXPECT_NE(stat(dir.file("pkg.bin").c_str(), &st), 0) << c.message;
    }
    // Exactly what fits is accepted: 63 characters and 64 modules.
    std::string sixtyFour;
    // 64 modules, the first named with 63 characters, so both limits are met exactly.
    for (int i = 0; i < 64; i++)
        sixtyFour += (i ? "," : "") + moduleJson(i ? "m" + std::to_string(i) : m63, "b.bin");
    Result r = create(one(sixtyFour));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(verify().status, 0);
    // A failed rebuild keeps the previous package and leaves no scratch file.
    r = create(one(moduleJson("x", "nothere.bin")));
    // The failed build over the same output leaves the old package in place, and it still
    // verifies.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(verify().status, 0);
    // ls lists the whole directory in sorted order, so any scratch file left by the failed build
    // would show here.
    EXPECT_EQ(run("ls " + dir.path()).out, "a.bin\nb.bin\nc.bin\nm.json\npkg.bin\n");
}

TEST_F(Upgpkg, ShowsAHandLaidPackageFieldByField)
{
    RawHeader h;
    h.platform = "Accordo5";
    h.project = "LumenoD3_A7";
    h.version = "V2.0.1";
    h.osVer = "5.10";
    h.appVer = "12345-app";
    std::vector<RawModule> m(2);
    m[0].name = "recovery";
    m[0].data = bytes(777, 5);
    m[0].algA = 0, m[0].algB = 2;
    m[0].pathA = "/dev/mtd0", m[0].offA = 0x370000ULL << 12;
    m[0].pathB = "/dev/mmcblk0boot0", m[0].offB = 0x200;
    m[0].abMode = 1, m[0].srFlag = 8, m[0].backupSize = 0x123456789aULL;
    // With the gap, the record sits at 512 and its data at 512 + 512 + 100 = 1124.
    m[0].gap = 100;  // data does not directly follow the record
    m[1].name = "mcu";
    m[1].data = bytes(33, 6);
    m[1].algA = m[1].algB = 10;
    m[1].pathA = "/dev/ttySS16";
    std::vector<uint8_t> b = rawPackage(h, m);
    ASSERT_TRUE(writeFile(dir.file("hand.bin"), b));

    Result r = run(kUpgpkg + " show " + dir.file("hand.bin"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string md5pkg = hex(testutil::md5(b.data() + 512, b.size() - 512));
    // data0 = 1124, and the second record starts at next = 1124 + 777 = 1901, with its data at
    // 2413. Sizes print as 0x309 = 777 and 0x21 = 33, and 0x370000 << 12 prints as 0x370000000.
    const size_t data0 = 512 + 512 + 100, next = data0 + 777;
    char expect[4096];
    // show's text is matched in full. pkgSize is the file size less the 512-byte header.
    snprintf(expect, sizeof(expect),
             "\nPkg Infomation:\nplatform: Accordo5\nproject: LumenoD3_A7\nversion: V2.0.1\nos_ver: 5.10\n"
             "app_ver: 12345-app\npkgNum: 2\npkgSize: 0x%zx\nmd5: %s\n\n"
             "\nModule Infomation:\nname: recovery\noffset: 0x%zx\nsize: 0x309\ntoPath_a: /dev/mtd0\n"
             "toOffset_a: 0x370000000\ntoPath_b: /dev/mmcblk0boot0\ntoOffset_b: 0x200\na_b_mode: 0x1\n"
             "sr_flag: 0x8\nmd5: %s\nalg_a: NORFLASH\nalg_b: MMCBLKBOOT0\nbackupSize: 0x123456789a\n"
             "\nModule Infomation:\nname: mcu\noffset: 0x%zx\nsize: 0x21\ntoPath_a: /dev/ttySS16\n"
             "toOffset_a: 0x0\ntoPath_b: \ntoOffset_b: 0x0\na_b_mode: 0x0\nsr_flag: 0x0\nmd5: %s\n"
             "alg_a: DECODER_TP68XX\nalg_b: DECODER_TP68XX\nbackupSize: 0x0\n",
             b.size() - 512, md5pkg.c_str(), data0, hex(testutil::md5(m[0].data.data(), 777)).c_str(), next + 512,
             hex(testutil::md5(m[1].data.data(), 33)).c_str());
    EXPECT_EQ(r.out, expect);
    // show prints what no unit would install: part A, taken while slot b
    // runs, lies far past the end of the NOR chip.
    r = verify("hand.bin");
    EXPECT_EQ(r.status, 1) << r.out;
    // The same file that show printed without complaint is refused by verify's install plan.
    EXPECT_NE(r.out.find("install plan: module 1 of 2 (recovery): range 0x370000000 + 0x10000 runs past the end "
                         "of /dev/mtd0 (0x400000)\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Upgpkg, ShowStopsAtTheEndOfAMalformedChain)
{
    std::vector<RawModule> m(1);
    m[0].name = "only";
    m[0].data = bytes(64, 3);
    std::vector<uint8_t> b = rawPackage(RawHeader(), m);
    // Byte 192 holds pkgNum. show must stop at the missing second record rather than try
    // 4294967295 of them, and timeout 20 ends the run if it does not.
    rawPutLE(b, 192, 0xFFFFFFFFu, 4);  // pkgNum far beyond the records present
    ASSERT_TRUE(writeFile(dir.file("huge.bin"), b));
    Result r = run("timeout 20 " + kUpgpkg + " show " + dir.file("huge.bin"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("pkgNum: 4294967295"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name: only"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("module 2 of 4294967295: no record"), std::string::npos) << r.out;

    // A record whose data points before itself would loop forever.
    b = rawPackage(RawHeader(), m);
    // The 8 bytes at 512 + 64 are the first record's data offset; 0 points before the record.
    rawPutLE(b, 512 + 64, 0, 8);
    ASSERT_TRUE(writeFile(dir.file("loop.bin"), b));
    r = run("timeout 20 " + kUpgpkg + " show " + dir.file("loop.bin"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("is not between its record and the end of the file"), std::string::npos) << r.out;

    // 100 bytes are fewer than the 512-byte header.
    ASSERT_TRUE(writeFile(dir.file("short.bin"), std::vector<uint8_t>(b.begin(), b.begin() + 100)));
    r = run(kUpgpkg + " verify " + dir.file("short.bin"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("package header truncated"), std::string::npos) << r.out;
}

// verify runs the unit's install plan against the unit's device map: every
// row the plan refuses on the board (install_plan_test holds the map to the
// board's nodes) is refused with the same line, whichever slot would take a
// pair, and a module the unit takes as it is, is valid here too.
TEST_F(Upgpkg, VerifyRefusesWhatTheUnitRefuses)
{
    // badpkg::package() is a valid baseline that each case spoils afresh.
    ASSERT_TRUE(writeFile(dir.file("good.bin"), badpkg::package()));
    Result r = verify("good.bin");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("valid package\n"), std::string::npos);

    // All layout faults and target faults, then one case defined here.
    std::vector<badpkg::BadPackage> cases = badpkg::layoutFaults();
    for (const badpkg::BadPackage& p : badpkg::targetFaults())
        cases.push_back(p);
    // Part A of a pair is written only while slot b runs.
    cases.push_back({"pair_part_a_missing_for_slot_b",
                     [](std::vector<uint8_t>& b) {
                         // The target path becomes a zero-padded node the expected line reports as
                         // missing, and the pair mode is set. reseal then runs so the expected
                         // failure is the install-plan line.
                         std::vector<uint8_t> path(128, 0);
                         memcpy(path.data(), "/dev/mmcblk7", 12);
                         rawPut(b, badpkg::REC1 + 84, path.data(), path.size());
                         rawPutLE(b, badpkg::REC1 + 384, UPG_AB_MODE_PAIR, 4);
                         badpkg::reseal(b);
                     },
                     "install plan: module 2 of 3 (kernel): target /dev/mmcblk7: No such file or directory"});
    // Each case must exit 1, print its own line, and end with "INVALID package".
    for (const badpkg::BadPackage& c : cases) {
        std::vector<uint8_t> b = badpkg::package();
        c.spoil(b);
        ASSERT_TRUE(writeFile(dir.file("bad.bin"), b));
        r = verify("bad.bin");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("INVALID package\n"), std::string::npos) << c.what;
    }

    // An eMMC module is not read back: its bytes are vouched for by the
    // package digest alone, on the unit and here.
    std::vector<uint8_t> b = badpkg::package();
    // The flipped byte is resealed, and verify must still accept the package.
    b[badpkg::REC1 + 368 + 3] ^= 0x10;
    badpkg::reseal(b);
    ASSERT_TRUE(writeFile(dir.file("emmc_md5.bin"), b));
    r = verify("emmc_md5.bin");
    EXPECT_EQ(r.status, 0) << r.out;
}

// A FIFO without a writer, where a package, a manifest or a data file is
// expected, is refused at once instead of blocking the open.
TEST_F(Upgpkg, FifosAreRefusedAtOnce)
{
    // Nothing opens the FIFO for writing, so a blocking open for reading would never return.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The manifest itself is a regular file; its one module takes its data from the FIFO.
    ASSERT_TRUE(writeText(dir.file("m.json"), "{\"platform\":\"A5\",\"project\":\"LumenoD3\",\"version\":\"1\","
                                              "\"modules\":[" + moduleJson("x", "fifo") + "]}"));
    struct Case {
        std::string args;
        std::string line;
    } cases[] = {
        {"show " + dir.file("fifo"), "upgpkg: package " + dir.file("fifo") + " is a FIFO, not a regular file\n"},
        {"verify " + dir.file("fifo"), "upgpkg: package " + dir.file("fifo") + " is a FIFO, not a regular file\n"},
        {"create -o " + dir.file("out.bin") + " " + dir.file("fifo"),
         "upgpkg: manifest " + dir.file("fifo") + " is a FIFO, not a regular file\n"},
        {"create -o " + dir.file("out.bin") + " " + dir.file("m.json"),
         "upgpkg: module \"x\": data file " + dir.file("fifo") + " is a FIFO, not a regular file\n"},
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        // timeout 10 ends a run that blocks. The one-second limit checked below shows the refusal
        // came at once, not from the timeout.
        Result r = run("timeout 10 " + kUpgpkg + " " + c.args);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_LT(secs, 1.0) << c.args;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.args << "\n" << r.out;
    }
    // No create case left an output file.
    EXPECT_FALSE(exists(dir.file("out.bin")));
}

TEST_F(Upgpkg, CommandLineFollowsTheMtdUtilsConventions)
{
    std::string err;
    // Help goes to stdout with nothing on stderr, and every HELP case must print these same bytes.
    const std::string help = runSplit("--help", &err).out;
    ASSERT_EQ(help.compare(0, 14, "usage: upgpkg "), 0) << help;
    EXPECT_NE(help.find("show [--json] FILE"), std::string::npos);
    EXPECT_EQ(err, "");
    ASSERT_TRUE(writeText(dir.file("m.json"), manifest()));

    enum Expect { HELP, VERSION, USAGE_ERROR };
    struct Case {
        std::string args;
        Expect expect;
        std::string message;  // on stderr, before the usage
    } cases[] = {
        {"-h", HELP, ""},
        {"create --help", HELP, ""},
        {"show -h " + dir.file("pkg.bin"), HELP, ""},
        {"--version", VERSION, ""},
        {"-V", VERSION, ""},
        {"", USAGE_ERROR, "upgpkg: no command given\n"},
        {"--bogus", USAGE_ERROR, "upgpkg: unknown option --bogus"},
        {"bogus", USAGE_ERROR, "upgpkg: unknown command \"bogus\"\n"},
        {"show", USAGE_ERROR, "upgpkg: show: missing FILE\n"},
        {"verify a b", USAGE_ERROR, "upgpkg: verify: one FILE only\n"},
        {"show -x a", USAGE_ERROR, "upgpkg: unknown option -x\n"},
        {"verify --json a", USAGE_ERROR, "upgpkg: option --json belongs to show\n"},
        {"create " + dir.file("m.json"), USAGE_ERROR, "upgpkg: create: missing -o OUT\n"},
        {"create " + dir.file("m.json") + " -o", USAGE_ERROR, "upgpkg: option -o needs an argument\n"},
    };
    // HELP and VERSION succeed on stdout alone. A usage error exits 1 with empty stdout, its
    // message first on stderr and the full help after it.
    for (const Case& c : cases) {
        Result r = runSplit(c.args, &err);
        switch (c.expect) {
        case HELP:
            EXPECT_EQ(r.status, 0) << c.args;
            EXPECT_EQ(r.out, help) << c.args;
            EXPECT_EQ(err, "") << c.args;
            break;
        case VERSION:
            EXPECT_EQ(r.status, 0) << c.args;
            // The version line is the name followed by three dotted numbers.
            EXPECT_TRUE(std::regex_match(r.out, std::regex("upgpkg [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
            EXPECT_EQ(err, "") << c.args;
            break;
        case USAGE_ERROR:
            EXPECT_EQ(r.status, 1) << c.args;
            EXPECT_EQ(r.out, "") << c.args;
            EXPECT_EQ(err.compare(0, c.message.size(), c.message), 0) << c.args << ": " << err;
            EXPECT_NE(err.find(help), std::string::npos) << c.args << ": " << err;
            break;
        }
    }
    // Nothing was built by any of them.
    struct stat st;
    // None of the cases built a package.
    EXPECT_NE(stat(dir.file("pkg.bin").c_str(), &st), 0);
    // Options may follow the operand.
    Result r = runSplit("create " + dir.file("m.json") + " --output " + dir.file("pkg.bin"), &err);
    // --output given after the manifest still takes effect.
    EXPECT_EQ(r.status, 0) << err;
    EXPECT_EQ(verify().status, 0);
}

TEST_F(Upgpkg, ShowJsonGivesEveryFieldBoundedAndEscaped)
{
    RawHeader h;
    // Quote, backslash, tab, newline and a control byte, each of which JSON must escape.
    h.platform = "quote\" back\\ tab\t nl\n bell\x07";
    h.project = "LumenoD3_A7";
    // 64 v's fill the field with no terminator, so show must stop at the field's end.
    h.version = std::string(64, 'v');  // fills its array: no terminator
    h.osVer = "caf\xc3\xa9";           // UTF-8
    // 0xff is not valid UTF-8; the expected app_ver below has U+FFFD, bytes EF BF BD, in its
    // place.
    h.appVer = "bad\xff";             // not UTF-8
    std::vector<RawModule> m(2);
    m[0].name = std::string(64, 'n');
    m[0].data = bytes(777, 5);
    m[0].algA = 0, m[0].algB = 2;
    m[0].pathA = "/dev/mtd0", m[0].offA = 0x370000ULL << 12;
    // UINT64_MAX must come out exact, beyond what a double holds.
    m[0].pathB = std::string(128, 'b'), m[0].offB = UINT64_MAX;
    m[0].abMode = 1, m[0].srFlag = 8, m[0].backupSize = 0x123456789aULL;
    m[0].gap = 100;
    m[1].name = "mcu";
    // 42 has no name, so alg_b_name is "UNKNOWN".
    m[1].algA = 10, m[1].algB = 42;
    m[1].pathA = "/dev/ttySS16";
    std::vector<uint8_t> b = rawPackage(h, m);
    ASSERT_TRUE(writeFile(dir.file("hand.bin"), b));

    std::string err;
    Result r = runSplit("show --json " + dir.file("hand.bin"), &err);
    ASSERT_EQ(r.status, 0) << err;
    // Every byte must lie between 1 and 126, so anything outside plain ASCII has to be written as
    // an escape.
    for (char c : r.out)
        ASSERT_TRUE(c > 0 && c < 0x7f) << "not plain ASCII: " << r.out;
    // With exceptions off, unparsable output yields a discarded value.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;

    // h.platform is the raw text, so after parsing, the escapes must decode back to exactly it.
    nlohmann::json header = {
        {"platform", h.platform},
        {"project", "LumenoD3_A7"},
        {"version", std::string(64, 'v')},
        {"pkgNum", 2},
        {"pkgSize", b.size() - 512},
        {"md5", hex(testutil::md5(b.data() + 512, b.size() - 512))},
        {"os_ver", "caf\xc3\xa9"},
        {"app_ver", "bad\xef\xbf\xbd"},
    };
    nlohmann::json modules = nlohmann::json::array();
    modules.push_back({
        {"name", std::string(64, 'n')},
        {"offset", 512 + 512 + 100},
        {"size", 777},
        {"alg_a", 0},
        {"alg_a_name", "NORFLASH"},
        {"toPath_a", "/dev/mtd0"},
        {"toOffset_a", 0x370000ULL << 12},
        {"alg_b", 2},
        {"alg_b_name", "MMCBLKBOOT0"},
        {"toPath_b", std::string(128, 'b')},
        {"toOffset_b", UINT64_MAX},
        {"md5", hex(testutil::md5(m[0].data.data(), 777))},
        {"a_b_mode", 1},
        {"sr_flag", 8},
        {"backupSize", 0x123456789aULL},
    });
    // mcu's data offset is 1124 + 777 + 512 = 2413. It has no data, so its size is 0 and its md5
    // is the MD5 of nothing.
    modules.push_back({
        {"name", "mcu"},
        {"offset", 512 + 512 + 100 + 777 + 512},
        {"size", 0},
        {"alg_a", 10},
        {"alg_a_name", "DECODER_TP68XX"},
        {"toPath_a", "/dev/ttySS16"},
        {"toOffset_a", 0},
        {"alg_b", 42},
        {"alg_b_name", "UNKNOWN"},
        {"toPath_b", ""},
        {"toOffset_b", 0},
        {"md5", hex(testutil::md5(nullptr, 0))},
        {"a_b_mode", 0},
        {"sr_flag", 0},
        {"backupSize", 0},
    });
    // The whole document is compared: exactly these two members with these values.
    EXPECT_EQ(doc, (nlohmann::json{{"header", header}, {"modules", modules}})) << r.out;

    // A broken chain or header: no document, the reasons on stderr only.
    rawPutLE(b, 192, 3, 4);
    // pkgNum is now 3 at byte 192 while only two records exist, so the walk finds no third record.
    ASSERT_TRUE(writeFile(dir.file("broken.bin"), b));
    ASSERT_TRUE(writeFile(dir.file("short.bin"), std::vector<uint8_t>(b.begin(), b.begin() + 100)));
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"broken.bin", "module 3 of 3: no record"},
        {"short.bin", "package header truncated"},
        {"nothere.bin", "cannot open"},
    };
    // Each failure exits 1 with empty stdout, so nothing partial can be parsed, and gives its
    // reason on stderr.
    for (const Case& c : cases) {
        r = runSplit("show --json " + dir.file(c.file), &err);
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace
