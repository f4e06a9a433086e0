// Signed packages through the server's driver, in-process on a board whose
// trust store holds tests/sign/keys/trusted.pem: the attack table (each
// refusal with every device compared before and after, the client told and
// the reason in the log), the unit without keys, the security version the
// OTA job records, and a disk that lies about a module after the check.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "../server/DriverFixture.h"
#include "SignTestUtil.h"
#include "UpgradeServer.h"

using namespace srvtest;
using namespace signtest;

namespace {

const char* const KEYS = "/etc/upgrade/keys";

Key trusted() { return loadPrivate(std::string(UPG_SOURCE_DIR) + "/tests/sign/trusted-signer.pem"); }

// A NOR module (read back after writing) and two eMMC ones.
std::vector<RawModule> modules(uint32_t seed)
{
    return {mmc("boot", P9, 0, 20000, seed), nor("cfg", 0x100000, 0x9000, seed + 1),
            mmc("app", P9, 0x10000, 30000, seed + 2)};
}

const std::vector<int> OK_MSGS = {STAT_PKG_INFO, STAT_UPD_START, STAT_UPD_SUCCESS};
const std::vector<int> FAIL_MSGS = {STAT_PKG_INFO, STAT_UPD_START, STAT_UPD_FAIL};

class SignDriverTest : public DriverFixture {
protected:
    std::string dir = hostTempDir("sign_drv");
    std::string pkg = dir + "/pkg.bin";

    void SetUp() override
    {
        DriverFixture::SetUp();
        ASSERT_FALSE(trusted().raw.empty());
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }

    // The package and, unless empty, its signature file beside it.
    void place(const std::vector<uint8_t>& b, const std::vector<uint8_t>& sig)
    {
        ASSERT_TRUE(writeAt(pkg, 0, b, true));
        unlink((pkg + ".sig").c_str());
        if (!sig.empty()) {
            ASSERT_TRUE(writeAt(pkg + ".sig", 0, sig, true));
        }
    }
    bool install(const std::string& path) { return runDriver(path); }
    bool install() { return install(pkg); }

    // The unit without keys: an empty store over the board's.
    static void dropKeys() { ASSERT_EQ(mount("none", KEYS, "tmpfs", 0, nullptr), 0) << strerror(errno); }
};

// ---- the attack table ----

struct Attack {
    const char* name;
    // Fills the package and its signature file; may set the unit's version.
    void (*make)(std::vector<uint8_t>* pkg, std::vector<uint8_t>* sig, UpgradeFlag* flag);
    const char* reason;
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

std::vector<uint8_t> good() { return rawPackage(RawHeader(), modules(10)); }

// Offsets in good(): module records at 512, 512+1024+20000, ...
size_t recordAt(const std::vector<uint8_t>& b, uint32_t i)
{
    size_t pos = 512;
    for (uint32_t k = 0; k < i; k++)
        pos = le(b, pos + 64, 8) + le(b, pos + 72, 8);
    return pos;
}
size_t dataAt(const std::vector<uint8_t>& b, uint32_t i) { return le(b, recordAt(b, i) + 64, 8); }

const Attack ATTACKS[] = {
    {"Unsigned", [](auto* p, auto* s, auto*) { *p = good(); s->clear(); }, "no signature file"},
    {"UnknownKey", [](auto* p, auto* s, auto*) { *p = good(); *s = sigFile(*p, newKey(), 0); },
     "signed by unknown key"},
    {"HeaderVersionText",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         (*p)[128] ^= 1;
     },
     "project or version is not the one signed"},
    // The header's MD5 does not cover the header: only the signature does.
    {"HeaderAppVersion",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         (*p)[256] ^= 1;
     },
     "the package is not the one signed"},
    {"ModuleData",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         (*p)[dataAt(*p, 2) + 100] ^= 0x40;
         resealAll(*p);
     },
     "the package is not the one signed"},
    {"ModuleRecord",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         rawPutLE(*p, recordAt(*p, 2) + 216, 0x20000, 8);  // another target offset
         resealAll(*p);
     },
     "the package is not the one signed"},
    {"SignatureByte",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         s->back() ^= 1;
     },
     "signature does not verify"},
    {"StatementByte",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         (*s)[16] ^= 8;  // the security version
     },
     "signature does not verify"},
    {"StatementTruncated",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         s->erase(s->begin() + 70, s->begin() + 102);  // one module digest short
     },
     "malformed signature file"},
    {"ModuleSwappedIn",
     [](auto* p, auto* s, auto*) {
         // Another signed package of the same layout lends module 2.
         *p = good();
         *s = sigFile(*p, trusted(), 0);
         std::vector<uint8_t> other = rawPackage(RawHeader(), modules(40));
         std::copy(other.begin() + static_cast<long>(dataAt(other, 2)),
                   other.begin() + static_cast<long>(dataAt(other, 2) + 30000),
                   p->begin() + static_cast<long>(dataAt(*p, 2)));
         resealAll(*p);
     },
     "the package is not the one signed"},
    {"AnotherPackagesSignature",
     [](auto* p, auto* s, auto*) {
         *p = good();
         *s = sigFile(rawPackage(RawHeader(), modules(40)), trusted(), 0);
     },
     "the package is not the one signed"},
    {"LowerSecurityVersion",
     [](auto* p, auto* s, auto* f) {
         *p = good();
         *s = sigFile(*p, trusted(), 4);
         f->securityVersion = 5;
     },
     "security version 4 is below the unit's 5"},
};

class AttackTest : public SignDriverTest, public testing::WithParamInterface<Attack> {};

TEST_P(AttackTest, RefusedBeforeAnyWrite)
{
    std::vector<uint8_t> b, sig;
    GetParam().make(&b, &sig, &ctx->upgFlag);
    place(b, sig);
    const auto before = deviceDigests();
    EXPECT_FALSE(install());
    EXPECT_EQ(deviceDigests(), before) << "a device was written";
    EXPECT_EQ(msgs, FAIL_MSGS);
    // One line: the check, the reason, the refusal.
    bool named = false;
    for (const std::string& l : lines(log))
        named = named || (l.find("install plan: signature check: ") != std::string::npos &&
                          l.find(GetParam().reason) != std::string::npos && l.size() > 9 &&
                          l.compare(l.size() - 9, 9, ": refused") == 0);
    EXPECT_TRUE(named) << GetParam().reason;
    EXPECT_EQ(log.find("#### Backup"), std::string::npos);
    EXPECT_EQ(ctx->upgFlag.updBit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Signed, AttackTest, testing::ValuesIn(ATTACKS),
                         [](const testing::TestParamInfo<Attack>& i) { return std::string(i.param.name); });

// An update interrupted after its first module meets, at the next start,
// each package of the table in its place: the continued run checks the
// signature again, changes no device and keeps the request and its bits.
// The signed package then finishes the rest.
TEST_F(SignDriverTest, ContinuedUpdateChecksTheSignatureAgain)
{
    const std::vector<uint8_t> signedPkg = good();
    for (const Attack& a : ATTACKS) {
        SCOPED_TRACE(a.name);
        ctx->upgFlag = makeFlag(UPG_FLAG_OTA, "pkg.bin");
        std::vector<uint8_t> b, sig;
        a.make(&b, &sig, &ctx->upgFlag);
        continuing(b, 0b001);
        place(b, sig);
        const UpgradeFlag before = ctx->upgFlag;
        const auto devices = deviceDigests();
        EXPECT_FALSE(install());
        EXPECT_EQ(deviceDigests(), devices) << "a device was written";
        EXPECT_EQ(flagBytes(ctx->upgFlag), flagBytes(before));
        EXPECT_TRUE(srv->keepsRequest());
        EXPECT_EQ(msgs, FAIL_MSGS);
        EXPECT_NE(log.find(a.reason), std::string::npos) << log;
        EXPECT_NE(log.find(" #### package refused in continue mode: nothing restored, the continue request stays\n"),
                  std::string::npos);
    }
    ctx->upgFlag = makeFlag(UPG_FLAG_OTA, "pkg.bin");
    continuing(signedPkg, 0b001);
    place(signedPkg, sigFile(signedPkg, trusted(), 0));
    EXPECT_TRUE(install()) << log;
    EXPECT_EQ(msgs, OK_MSGS);
    EXPECT_EQ(count(log, " #### Continue update mode, skip update module("), 1u);
    EXPECT_EQ(ctx->upgFlag.updBit, 0b111u);
}

// Every tampered package of the table is installed by a unit without keys:
// the refusals above are the signature's doing, not the old checks'.
TEST_F(SignDriverTest, WithoutKeysTheTamperedPackagesInstall)
{
    dropKeys();
    for (const Attack& a : ATTACKS) {
        std::vector<uint8_t> b, sig;
        a.make(&b, &sig, &ctx->upgFlag);
        ctx->upgFlag = makeFlag(UPG_FLAG_OTA, "pkg.bin");
        place(b, sig);
        EXPECT_TRUE(install()) << a.name;
        EXPECT_EQ(msgs, OK_MSGS) << a.name;
        EXPECT_EQ(log.find("signature"), std::string::npos) << a.name << ": a unit without keys looked at it";
    }
}

TEST_F(SignDriverTest, SignedPackageInstallsWithTheUnitsVersionOrAbove)
{
    for (uint32_t v : {5u, 6u}) {
        std::vector<RawModule> mods = modules(20 + v);
        std::vector<uint8_t> b = rawPackage(RawHeader(), mods);
        ctx->upgFlag = makeFlag(UPG_FLAG_OTA, "pkg.bin");
        ctx->upgFlag.securityVersion = 5;
        place(b, sigFile(b, trusted(), v));
        EXPECT_TRUE(install()) << log;
        EXPECT_EQ(msgs, OK_MSGS);
        for (const RawModule& m : mods)
            EXPECT_TRUE(written(m)) << m.name << " v" << v;
    }
}

// A unit without keys installs a signed package as any other.
TEST_F(SignDriverTest, WithoutKeysASignedPackageInstalls)
{
    dropKeys();
    std::vector<RawModule> mods = modules(30);
    std::vector<uint8_t> b = rawPackage(RawHeader(), mods);
    place(b, sigFile(b, trusted(), 3));
    EXPECT_TRUE(install());
    EXPECT_EQ(msgs, OK_MSGS);
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
}

// ---- the security version in the flag, raised by the OTA job ----

// And replaces the trust store (a copy of the board's) by the one the
// package carries, also only on success.
TEST_F(SignDriverTest, OtaJobRaisesTheSecurityVersionOnlyOnSuccess)
{
    const std::string store = dir + "/keys";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(run(std::string("cp ") + KEYS + "/trusted.pem " + store + "/").status, 0);
    ASSERT_EQ(mount(store.c_str(), KEYS, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    const Key next = newKey();
    struct Run {
        uint32_t version;
        bool fails;
        bool foreign;  // signed by a key the unit does not hold: refused
        uint32_t recorded;
    };
    // The package lies on partition 9: the modules go elsewhere.
    const Run runs[] = {{7, false, false, 7}, {9, true, false, 7}, {10, true, true, 7}};
    for (const Run& r : runs) {
        std::vector<RawModule> mods = {mmc("boot", P5, 0, 20000, r.version), nor("cfg", 0x100000, 0x9000, 2)};
        if (r.fails && !r.foreign)  // a boot area still write-protected: fails when written
            mods.push_back(mmc("broken", "/dev/mmcblk0boot1", 0, 4096, 3));
        std::vector<uint8_t> b = rawPackage(RawHeader(), mods);
        // The first carries the next store (the trusted key and one more),
        // the second a store of a key nobody holds.
        const Key signer = r.foreign ? newKey() : trusted();
        place(b, sigFile(statement(b, signer, r.version, r.fails ? std::vector<Key>{newKey()}
                                                                    : std::vector<Key>{trusted(), next}),
                         signer));
        ASSERT_EQ(run(otaPlaceCmd(pkg, "pkg.bin") + " && mount /dev/mmcblk0p9 /tmp/ota && cp '" + pkg +
                      ".sig' /tmp/ota/slave/ && umount /tmp/ota")
                      .status,
                  0);
        UpgradeFlag kept = flagFrom(readAt(MTD, FLAG_OFF, 512));
        ctx->upgFlag = makeFlag(UPG_FLAG_OTA, "pkg.bin");
        ctx->upgFlag.securityVersion = kept.magic == UPG_FLAG_MAGIC ? kept.securityVersion : 0;
        log = captureStdout([&] { srv->startUpdOTAPkg(); });
        umount2(UPG_OTA_DIR, MNT_DETACH);
        UpgradeFlag f = flagFrom(readAt(MTD, FLAG_OFF, 512));
        EXPECT_EQ(f.state, r.fails ? UPG_STATE_FAILED : UPG_STATE_SUCCESS) << log;
        EXPECT_EQ(f.securityVersion, r.recorded) << "after version " << r.version;
        EXPECT_EQ(f.flag, UPG_FLAG_NONE);
        EXPECT_EQ(log.find("signed by unknown key") != std::string::npos, r.foreign) << log;
        EXPECT_EQ(run(std::string("ls ") + KEYS).out, "rotated.pem\n");
        EXPECT_EQ(count(readText(std::string(KEYS) + "/rotated.pem"), "BEGIN PUBLIC KEY"), 2u);
    }
}

// ---- a disk that lies after the check ----

// The package on a FUSE file that gives the good bytes until one read has
// reached its end (the plan's pass), and bytes with module "app" changed
// from then on.  Part A of "app" is backed up first.
class LyingDiskTest : public SignDriverTest {
protected:
    std::string mnt = dir + "/mnt";
    RawModule app = backedUp("app", P5, 0x10000, 64 * MiB, 70000, 5);
    std::vector<uint8_t> old = bytes(70000, 77);
    std::vector<uint8_t> lie;

    void SetUp() override
    {
        SignDriverTest::SetUp();
        // A host program, like the board: a cross build takes the native one.
        std::string prog = std::string(UPG_BIN_DIR) + "/lyingdisk";
        if (!exists(prog))
            prog = std::string(UPG_SOURCE_DIR) + "/build/bin/lyingdisk";
        if (!exists(prog))
            GTEST_SKIP() << "no lyingdisk in this build or the native one (build/)";
        ASSERT_TRUE(writeAt(app.pathA, app.offA, old));
        std::vector<uint8_t> b = rawPackage(RawHeader(), {mmc("boot", P9, 0, 20000, 1), app});
        lie = b;
        for (size_t i = 0; i < 4096; i++)
            lie[dataAt(lie, 1) + 1000 + i] ^= 0x5a;
        lie.resize(b.size());
        place(b, sigFile(b, trusted(), 1));
        ASSERT_TRUE(writeAt(pkg + ".lie", 0, lie, true));
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        ASSERT_EQ(run("setsid " + prog + " --ready " + dir + "/ready " + dir + " " + mnt +
                      " pkg.bin >" + dir + "/lie.log 2>&1 &")
                      .status,
                  0);
        waitFor(dir + "/ready", "mounted");
    }
    void TearDown() override
    {
        umount2(mnt.c_str(), MNT_DETACH);
        SignDriverTest::TearDown();
    }
    std::vector<uint8_t> partA() { return readAt(app.pathA, app.offA, 70000); }
    std::vector<uint8_t> lieOfApp() { return std::vector<uint8_t>(lie.begin() + static_cast<long>(dataAt(lie, 1)),
                                                                   lie.begin() + static_cast<long>(dataAt(lie, 1) + 70000)); }
};

TEST_F(LyingDiskTest, ModuleFailsAndIsRestored)
{
    EXPECT_FALSE(install(mnt + "/pkg.bin"));
    EXPECT_EQ(msgs, FAIL_MSGS);
    EXPECT_NE(log.find(" #### module(app): the 0x11170 bytes read for writing do not match its signed SHA-256\n"),
              std::string::npos);
    EXPECT_NE(log.find(" #### Restore module(app) done!\n"), std::string::npos);
    EXPECT_EQ(partA(), old) << "part A not restored";
}

// The same disk on a unit without keys: the lie reaches the target.  This
// is what the check above stops, and shows the disk does lie.
TEST_F(LyingDiskTest, WithoutKeysTheLieIsWritten)
{
    dropKeys();
    EXPECT_TRUE(install(mnt + "/pkg.bin"));
    EXPECT_EQ(partA(), lieOfApp());
}

}  // namespace
