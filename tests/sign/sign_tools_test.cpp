// recovery_updater and upgflag_tool as programs on a board whose trust
// store holds tests/sign/keys/trusted.pem: the security version recorded
// after a signed install and shown, a rollback refused, a key taken out of
// the store no longer verifying anything.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "BoardRunUtil.h"
#include "SignTestUtil.h"

using namespace boardrun;
using namespace signtest;

namespace {

const char* const P5 = "/dev/mmcblk0p5";
const char* const KEYS = "/etc/upgrade/keys";

RawModule mmc(const std::string& name, size_t off, size_t size, uint32_t seed)
{
    RawModule m;
    m.name = name;
    m.data = bytes(size, seed);
    m.pathA = m.pathB = P5;
    m.offA = m.offB = off;
    return m;
}

Key trusted() { return loadPrivate(std::string(UPG_SOURCE_DIR) + "/tests/sign/trusted-signer.pem"); }

class SignToolsTest : public testing::Test {
protected:
    std::string dir = hostTempDir("sign_tools");
    std::string pkg = dir + "/pkg.bin";

    void TearDown() override { run("rm -rf '" + dir + "'"); }

    std::vector<RawModule> place(uint32_t seed, const Key& key, uint32_t version, const std::vector<Key>& next = {})
    {
        std::vector<RawModule> mods = {mmc("kernel", 0, 20000, seed), mmc("app", 0x10000, 9000, seed + 1)};
        std::vector<uint8_t> b = rawPackage(RawHeader(), mods);
        EXPECT_TRUE(writeAt(pkg, 0, b, true));
        EXPECT_TRUE(writeAt(pkg + ".sig", 0, sigFile(statement(b, key, version, next), key), true));
        return mods;
    }
    Result install() { return run(tool("recovery_updater") + " " + pkg); }
    // A copy of the board's store (plus extra's public key) bound over it,
    // so that a test may change it.
    void bindStoreCopy(const Key* extra)
    {
        const std::string store = dir + "/keys";
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        if (extra != nullptr) {
            ASSERT_TRUE(writePublicPem(*extra, store + "/second.pem"));
        }
        ASSERT_EQ(run("cp " + std::string(KEYS) + "/trusted.pem " + store + "/").status, 0);
        ASSERT_EQ(mount(store.c_str(), KEYS, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    }
    // recovery_updater refuses the package in place, naming why, and no
    // device changes.
    void expectRefused(const std::string& why)
    {
        const auto before = deviceDigests();
        const Result r = install();
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
        EXPECT_EQ(deviceDigests(), before);
    }
    static std::string secVer()
    {
        for (const std::string& l : lines(run(tool("upgflag_tool") + " get").out))
            if (l.rfind("  SecVer: ", 0) == 0)
                return l.substr(10);
        return "(no line)";
    }
};

TEST_F(SignToolsTest, RecoveryUpdaterRecordsTheVersionAndRefusesALowerOne)
{
    EXPECT_EQ(secVer(), "0");
    std::vector<RawModule> mods = place(1, trusted(), 3);
    Result r = install();
    EXPECT_EQ(r.status, 0) << r.out;
    for (const RawModule& m : mods)
        EXPECT_EQ(readAt(P5, m.offA, m.data.size()), m.data) << m.name;
    EXPECT_EQ(secVer(), "3");

    place(5, trusted(), 2);
    expectRefused("security version 2 is below the unit's 3: refused\n");
    EXPECT_EQ(secVer(), "3");

    // The same version again is no rollback.
    mods = place(9, trusted(), 3);
    EXPECT_EQ(install().status, 0);
    EXPECT_EQ(readAt(P5, 0, 20000), mods[0].data);
}

TEST_F(SignToolsTest, RecoveryUpdaterRefusesAnUnsignedPackage)
{
    place(1, trusted(), 0);
    unlink((pkg + ".sig").c_str());
    expectRefused("signature check: no signature file " + pkg + ".sig: refused\n");
}

// The store of this board holds two keys; the second is then taken out.
TEST_F(SignToolsTest, KeyTakenOutOfTheStoreVerifiesNothingMore)
{
    Key second = newKey();
    ASSERT_NO_FATAL_FAILURE(bindStoreCopy(&second));

    place(1, second, 1);
    EXPECT_EQ(install().status, 0);
    ASSERT_EQ(unlink((std::string(KEYS) + "/second.pem").c_str()), 0);

    place(2, second, 1);
    expectRefused("signed by unknown key");
    // The key left still verifies.
    place(3, trusted(), 1);
    EXPECT_EQ(install().status, 0);
}

// A package signed by a trusted key carries the next store: after its
// update only the new list verifies.  On a copy of the board's store.
TEST_F(SignToolsTest, RotatedKeysReplaceTheStore)
{
    ASSERT_NO_FATAL_FAILURE(bindStoreCopy(nullptr));
    Key next = newKey();

    place(1, trusted(), 1, {next});
    Result r = install();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("trust store replaced: 1 keys\n"), std::string::npos);
    EXPECT_EQ(run("ls -a " + std::string(KEYS)).out, ".\n..\nrotated.pem\n");
    EXPECT_EQ(run("openssl pkey -pubin -in " + std::string(KEYS) + "/rotated.pem -outform DER | tail -c 32").out,
              std::string(next.raw.begin(), next.raw.end()));

    place(2, trusted(), 1);
    expectRefused("signed by unknown key");
    place(3, next, 1);
    EXPECT_EQ(install().status, 0);
}

// A unit without keys shows the record as it always did.
TEST_F(SignToolsTest, WithoutKeysNoVersionLine)
{
    ASSERT_EQ(mount("none", KEYS, "tmpfs", 0, nullptr), 0);
    EXPECT_EQ(secVer(), "(no line)");
}

}  // namespace
