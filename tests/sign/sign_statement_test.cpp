// The statement parser against statements laid out by hand (SignTestUtil.h):
// what it takes, what it refuses and why, and the encoder giving back the
// same bytes.
#include <gtest/gtest.h>

#include "PkgStatement.h"
#include "SignTestUtil.h"
#include "TrustStore.h"

using namespace signtest;
using namespace testutil;

namespace {

// Two modules of 3000 and 10 bytes under the default header, so a statement of it needs two module
// digests.
std::vector<uint8_t> package()
{
    return rawPackage(RawHeader(), {rawModule("a", bytes(3000, 1)), rawModule("b", bytes(10, 2))});
}

// With two modules and two new keys the hand-laid statement is 64 fixed bytes, then the project
// text (11), the version text (5), 2 × 32 module digests and 2 × 32 keys: 208 bytes in all.
TEST(Statement, HandLaidStatementParsesFieldByField)
{
    Key k = newKey(), n1 = newKey(), n2 = newKey();
    std::vector<uint8_t> pkg = package();
    std::vector<uint8_t> s = statement(pkg, k, 0x01020304, {n1, n2});
    PkgStatement st;
    char why[160] = "";
    ASSERT_TRUE(pkgStatementParse(s.data(), s.size(), &st, why, sizeof(why))) << why;
    // The key id is the first 8 bytes of the SHA-256 of the raw public key; keyIdOf and the parsed
    // field must both agree with it.
    std::vector<uint8_t> id = sha256(k.raw.data(), 32);
    uint8_t unitId[8];
    ASSERT_TRUE(keyIdOf(k.raw.data(), unitId));
    EXPECT_EQ(memcmp(unitId, id.data(), 8), 0);
    EXPECT_EQ(memcmp(st.keyId, id.data(), 8), 0);
    EXPECT_EQ(st.securityVersion, 0x01020304u);
    EXPECT_EQ(st.pkgLength, pkg.size());
    EXPECT_EQ(std::vector<uint8_t>(st.pkgSha256, st.pkgSha256 + 32), sha256(pkg.data(), pkg.size()));
    EXPECT_EQ(std::string(st.project, st.projectLen), "LumenoD3_HU");
    EXPECT_EQ(std::string(st.version, st.versionLen), "3.1.4");
    ASSERT_EQ(st.moduleCount, 2u);
    // Digests follow the package's module order, so index 1 is module "b".
    EXPECT_EQ(std::vector<uint8_t>(st.moduleSha256[1], st.moduleSha256[1] + 32), sha256(bytes(10, 2).data(), 10));
    ASSERT_EQ(st.newKeyCount, 2u);
    EXPECT_EQ(std::vector<uint8_t>(st.newKeys[1], st.newKeys[1] + 32), n2.raw);
    // Encoding the parsed statement must give back every byte, so the parser drops no field.
    EXPECT_EQ(pkgStatementEncode(st), s);
}

// Each case spoils a valid statement in one way; why is a substring the refusal reason must
// contain.
struct Bad {
    const char* name;
    void (*spoil)(std::vector<uint8_t>&);
    const char* why;
};

void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }

class StatementRefused : public testing::TestWithParam<Bad> {};

TEST_P(StatementRefused, WithItsReason)
{
    // Without new keys this statement is 64 + 11 + 5 + 2 × 32 = 144 bytes, the size the counts in
    // the cases below are checked against.
    std::vector<uint8_t> s = statement(package(), newKey(), 1);
    GetParam().spoil(s);
    PkgStatement st;
    char why[160] = "";
    EXPECT_FALSE(pkgStatementParse(s.data(), s.size(), &st, why, sizeof(why)));
    EXPECT_NE(std::string(why).find(GetParam().why), std::string::npos) << why;
}

// A count of 3 modules, or one new key, calls for 176 bytes against the 144 present, so the length
// check reports it; a count past its limit, even 0xFFFFFFFF, must be reported as out of range
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatementRefused,
    testing::Values(Bad{"Empty", [](auto& s) { s.clear(); }, "shorter than its fixed part"},
                    Bad{"FixedPartCut", [](auto& s) { s.resize(63); }, "shorter than its fixed part"},
                    Bad{"Magic", [](auto& s) { s[0] = 'X'; }, "no magic"},
                    Bad{"Format2", [](auto& s) { s[4] = 2; }, "format 2"},
                    Bad{"KeyCountWithoutKeys", [](auto& s) { s[7] = 1; }, "its counts make"},
                    Bad{"TooManyKeys", [](auto& s) { s[7] = 9; }, "out of range"},
                    Bad{"ProjectTooLong", [](auto& s) { s[5] = 65; }, "out of range"},
                    Bad{"VersionTooLong", [](auto& s) { s[6] = 200; }, "out of range"},
                    Bad{"TooManyModules", [](auto& s) { rawPutLE(s, 20, 65, 4); }, "out of range"},
                    Bad{"HugeModuleCount", [](auto& s) { rawPutLE(s, 20, 0xFFFFFFFFu, 4); }, "out of range"},
                    Bad{"OneModuleMore", [](auto& s) { rawPutLE(s, 20, 3, 4); }, "its counts make"},
                    Bad{"TrailingByte", [](auto& s) { s.push_back(0); }, "its counts make"},
                    Bad{"LastByteCut", [](auto& s) { s.pop_back(); }, "its counts make"}),
    [](const testing::TestParamInfo<Bad>& i) { return std::string(i.param.name); });

// The whole check of a signature file against a store, on files as the
// signer writes them.
TEST(Statement, SignatureFileCheckedAgainstTheStore)
{
    // The store is built by hand with one key; its file name k.pem is expected in the reason when
    // the signature fails.
    Key k = newKey(), other = newKey();
    std::vector<uint8_t> pkg = package();
    TrustStore store;
    store.present = true;
    TrustedKey t;
    memcpy(t.raw, k.raw.data(), 32);
    ASSERT_TRUE(keyIdOf(t.raw, t.id));
    t.file = "k.pem";
    store.keys.push_back(t);

    // Flipping byte 40 changes the package SHA-256 in the statement, so the signature fails rather
    // than the parse; dropping the last byte leaves the signature one byte short.
    struct Case {
        std::vector<uint8_t> file;
        const char* why;  // null: passes
    } cases[] = {
        {sigFile(pkg, k, 3), nullptr},
        {sigFile(pkg, other, 3), "signed by unknown key"},
        {std::vector<uint8_t>(10, 0), "too short"},
        {[&] { auto f = sigFile(pkg, k, 3); f[40] ^= 1; return f; }(), "does not verify with key k.pem"},
        {[&] { auto f = sigFile(pkg, k, 3); f.pop_back(); return f; }(), "malformed signature file"},
    };
    for (const Case& c : cases) {
        PkgStatement st;
        char why[224] = "";
        const bool ok = pkgSignatureCheck(store, c.file, &st, why, sizeof(why));
        if (c.why == nullptr) {
            EXPECT_TRUE(ok) << why;
            // On success the parsed statement comes back through st, here with the security
            // version 3 it was signed with.
            EXPECT_EQ(st.securityVersion, 3u);
        } else {
            EXPECT_FALSE(ok) << c.why;
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        }
    }
}

}  // namespace
