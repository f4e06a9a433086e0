// upgpkg's keys and signatures end to end: keygen, sign, verify --keys as
// the unit checks, show --json with the statement, and the cross-check with
// the openssl command line in both directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "../sign/SignTestUtil.h"

using namespace testutil;
using signtest::rawModule;

namespace {

// UPG_BIN_DIR is a macro naming the directory that holds the built upgpkg.
const std::string kUpgpkg = std::string(UPG_BIN_DIR) + "/upgpkg";

class UpgpkgSign : public testing::Test {
protected:
    TempDir dir;
    std::string pkg;

    // Each test gets a two-module package and two key pairs whose public halves sit in separate
    // directories. That lets verify --keys point at a store that holds the signer's key or at one
    // that does not.
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        RawModule a = rawModule("kernel", bytes(5000, 1));
        RawModule b = rawModule("app", bytes(700, 2), "/dev/mmcblk0p9");
        pkg = dir.file("pkg.bin");
        ASSERT_TRUE(writeFile(pkg, rawPackage(RawHeader(), {a, b})));
        ASSERT_EQ(mkdir(dir.file("keys").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
        ASSERT_EQ(upgpkg("keygen " + dir.file("k.key") + " " + dir.file("keys/k.pem")).status, 0);
        ASSERT_EQ(upgpkg("keygen " + dir.file("o.key") + " " + dir.file("other/o.pem")).status, 0);
    }
    Result upgpkg(const std::string& args) { return run(kUpgpkg + " " + args); }
    Result verify(const std::string& keys) { return upgpkg("verify --keys " + dir.file(keys) + " " + pkg); }
    // The statement and the signature of pkg.sig, as two files.
    void split()
    {
        // The .sig file is the signed statement followed by the 64-byte Ed25519 signature. split
        // writes the two parts out for openssl and needs at least one statement byte.
        std::vector<uint8_t> f = readFile(pkg + ".sig");
        ASSERT_GT(f.size(), 64u);
        ASSERT_TRUE(writeFile(dir.file("stmt"), std::vector<uint8_t>(f.begin(), f.end() - 64)));
        ASSERT_TRUE(writeFile(dir.file("sig"), std::vector<uint8_t>(f.end() - 64, f.end())));
    }
};

TEST_F(UpgpkgSign, KeygenWritesAKeyPairAndKeepsExistingFiles)
{
    struct stat st;
    ASSERT_EQ(stat(dir.file("k.key").c_str(), &st), 0);
    // The private key file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // head -1 keeps the first line of openssl's text dump, which names the key type.
    EXPECT_EQ(run("openssl pkey -in " + dir.file("k.key") + " -noout -text | head -1").out,
              "ED25519 Private-Key:\n");
    // The public file is the public half of the private one.
    EXPECT_EQ(run("openssl pkey -in " + dir.file("k.key") + " -pubout").out, readText(dir.file("keys/k.pem")));
    const std::string before = readText(dir.file("k.key"));
    // keygen must fail while the private file exists, leaving it untouched and writing no public
    // file.
    Result r = upgpkg("keygen " + dir.file("k.key") + " " + dir.file("new.pem"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readText(dir.file("k.key")), before);
    EXPECT_FALSE(exists(dir.file("new.pem")));
}

TEST_F(UpgpkgSign, VerifyIsTheUnitsCheck)
{
    // Unsigned: valid for a unit without keys, refused by one with.
    EXPECT_EQ(upgpkg("verify " + pkg).status, 0);
    // With a key store given, a package with no .sig is refused.
    Result r = verify("keys");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no signature file"), std::string::npos) << r.out;

    // Signing writes pkg + ".sig" beside the package.
    ASSERT_EQ(upgpkg("sign --key " + dir.file("k.key") + " --security-version 12 " + pkg).status, 0);
    r = verify("keys");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("valid package, signature verified\n"), std::string::npos);
    // A store without the signer's public key gives "signed by unknown key".
    r = verify("other");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("signed by unknown key"), std::string::npos) << r.out;

    // A byte of the header outside every MD5: only the signature sees it.
    std::vector<uint8_t> b = readFile(pkg);
    b[300] ^= 1;
    ASSERT_TRUE(writeFile(pkg, b));
    // Plain verify still accepts the file. The signed statement holds the SHA-256 of the whole
    // file, which no longer matches.
    EXPECT_EQ(upgpkg("verify " + pkg).status, 0);
    r = verify("keys");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the package is not the one signed"), std::string::npos) << r.out;
}

TEST_F(UpgpkgSign, SignRefusesWhatTheUnitWouldRefuseAndBadOptions)
{
    std::vector<uint8_t> b = readFile(pkg);
    b[600 + 512] ^= 1;  // module data: the package MD5 no longer matches
    ASSERT_TRUE(writeFile(dir.file("bad.bin"), b));
    // sign runs the same checks as verify and writes no .sig when they fail.
    EXPECT_EQ(upgpkg("sign --key " + dir.file("k.key") + " " + dir.file("bad.bin")).status, 1);
    EXPECT_FALSE(exists(dir.file("bad.bin.sig")));
    struct Case {
        std::string args;
        const char* err;
    } cases[] = {
        {"sign " + pkg, "sign: missing --key PRIV"},
        {"sign --key " + dir.file("keys/k.pem") + " " + pkg, "is not an Ed25519 private key"},
        {"sign --key " + dir.file("k.key") + " --security-version -1 " + pkg, "not a number"},
        {"sign --key " + dir.file("k.key") + " --security-version 4294967296 " + pkg, "not a number"},
        {"verify --key x " + pkg, "option --key belongs to sign"},
    };
    // The cases cover a missing --key, a public key given as the private one, security versions -1
    // and 2^32 = 4294967296, and a sign-only option given to verify. Each must exit 1 with its
    // message in the merged output.
    for (const Case& c : cases) {
        Result r = run(kUpgpkg + " " + c.args + " 2>&1");
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.out.find(c.err), std::string::npos) << c.args << ": " << r.out;
    }
    // None of the refused commands left a signature behind.
    EXPECT_FALSE(exists(pkg + ".sig"));
}

TEST_F(UpgpkgSign, ShowJsonCarriesTheStatement)
{
    // --new-keys names a directory of public keys; the statement carries each of them.
    ASSERT_EQ(upgpkg("sign --key " + dir.file("k.key") + " --security-version 7 --new-keys " + dir.file("other") +
                     " " + pkg)
                  .status,
              0);
    Result r = upgpkg("show --json " + pkg);
    ASSERT_EQ(r.status, 0);
    // With exceptions off, bad JSON yields a discarded value instead of a throw.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    const nlohmann::json& st = doc["statement"];
    EXPECT_EQ(st["securityVersion"], 7);
    EXPECT_EQ(st["project"], "LumenoD3_HU");
    EXPECT_EQ(st["version"], "3.1.4");
    EXPECT_EQ(st["pkgLength"], readFile(pkg).size());
    // sha256sum prints the digest, two spaces, the path and a newline, so the statement's digest
    // is compared in that form.
    EXPECT_EQ(st["pkgSha256"].get<std::string>() + "  " + pkg + "\n", run("sha256sum " + pkg).out);
    ASSERT_EQ(st["modules"].size(), 2u);
    // Writing app's data to a file lets sha256sum check the second module digest.
    ASSERT_TRUE(writeFile(dir.file("app"), bytes(700, 2)));
    EXPECT_EQ(st["modules"][1].get<std::string>() + "  " + dir.file("app") + "\n",
              run("sha256sum " + dir.file("app")).out);
    // The key id: the first 8 bytes of SHA-256 of the raw public key, the
    // last 32 bytes of its DER form.
    Result id = run("openssl pkey -pubin -in " + dir.file("keys/k.pem") +
                    " -outform DER | tail -c 32 | sha256sum | cut -c1-16");
    // cut -c1-16 keeps 16 hex digits, the 8 bytes, of the digest of k.pem's raw key.
    EXPECT_EQ(st["keyId"].get<std::string>() + "\n", id.out);
    ASSERT_EQ(st["newKeys"].size(), 1u);
    // A new key is listed as its raw 32-byte public key in hex. od and tr print it as one unbroken
    // string, and echo adds the newline.
    EXPECT_EQ(st["newKeys"][0].get<std::string>() + "\n",
              run("openssl pkey -pubin -in " + dir.file("other/o.pem") + " -outform DER | tail -c 32 | od -An -tx1 | "
                  "tr -d ' \\n'; echo")
                  .out);
}

TEST_F(UpgpkgSign, OpensslCrossCheckBothWays)
{
    ASSERT_EQ(upgpkg("sign --key " + dir.file("k.key") + " " + pkg).status, 0);
    split();
    // upgpkg's signature verifies with openssl, and a changed statement does not.
    const std::string osslVerify = "openssl pkeyutl -verify -pubin -inkey " + dir.file("keys/k.pem") +
                                   " -rawin -in " + dir.file("stmt") + " -sigfile " + dir.file("sig");
    // openssl must accept the statement with the signature upgpkg wrote.
    Result r = run(osslVerify);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos);
    std::vector<uint8_t> stmt = readFile(dir.file("stmt"));
    // Flipping one bit of the statement must make openssl's check fail.
    stmt[20 + 4 + 8] ^= 1;
    ASSERT_TRUE(writeFile(dir.file("stmt"), stmt));
    EXPECT_NE(run(osslVerify).status, 0);

    // openssl's signature of the statement is taken by the unit's check.
    split();
    // split ran again first, restoring stmt from the untouched .sig. -rawin signs the statement
    // itself, as Ed25519 needs, giving a 64-byte signature.
    r = run("openssl pkeyutl -sign -inkey " + dir.file("k.key") + " -rawin -in " + dir.file("stmt") + " -out " +
            dir.file("ossl.sig"));
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> f = readFile(dir.file("stmt"));
    std::vector<uint8_t> s = readFile(dir.file("ossl.sig"));
    ASSERT_EQ(s.size(), 64u);
    f.insert(f.end(), s.begin(), s.end());
    // The statement with openssl's signature appended replaces the .sig that verify reads.
    ASSERT_TRUE(writeFile(pkg + ".sig", f));
    EXPECT_EQ(verify("keys").status, 0);
    // Signed by openssl with a key the store does not hold: refused.
    r = run("openssl pkeyutl -sign -inkey " + dir.file("o.key") + " -rawin -in " + dir.file("stmt") + " -out " +
            dir.file("ossl.sig"));
    s = readFile(dir.file("ossl.sig"));
    // The last 64 bytes get o's signature while the statement, and so the keyId it names, stays
    // k's. k's key is in the store, so the check fails on the signature itself rather than on an
    // unknown key.
    std::copy(s.begin(), s.end(), f.end() - 64);
    ASSERT_TRUE(writeFile(pkg + ".sig", f));
    r = verify("keys");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("signature does not verify"), std::string::npos) << r.out;
}

}  // namespace
