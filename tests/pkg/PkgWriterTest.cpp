// The library's package writer against the independent byte-by-byte writer,
// read back by the library's reader, and its refusals.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "CaptureStdout.h"
#include "ModuleWalk.h"
#include "PkgWriter.h"
#include "RawPkg.h"
#include "RecoveryUpgrade.h"
#include "TestUtil.h"

using namespace testutil;

namespace {

// Fills a record field from a RawModule's text, without a terminator when
// the text fills the field.
template <size_t N>
void putRaw(char (&field)[N], const std::string& s)
{
    // Copies min(size, N) bytes. Shorter text keeps the zeros recordOf set after it, and text of N
    // or more bytes fills the field with no terminator.
    memcpy(field, s.data(), std::min(s.size(), N));
}

// Builds the ModuleInfo handed to pkgWrite from the same RawModule that rawPackage lays out by
// hand. Zeroing first makes unused bytes match the hand-laid record.
ModuleInfo recordOf(const RawModule& r)
{
    ModuleInfo m;
    memset(&m, 0, sizeof(m));
    putRaw(m.name, r.name);
    m.alg_a = static_cast<UpdAlg>(r.algA);
    m.alg_b = static_cast<UpdAlg>(r.algB);
    putRaw(m.toPath_a, r.pathA);
    putRaw(m.toPath_b, r.pathB);
    m.toOffset_a = r.offA;
    m.toOffset_b = r.offB;
    m.a_b_mode = r.abMode;
    m.sr_flag = r.srFlag;
    m.backupSize = r.backupSize;
    // Whatever the caller leaves here is replaced.
    m.offset = 0xdead;
    // Leaving junk in offset, size and md5 makes the byte comparison with rawPackage fail if
    // pkgWrite keeps any of it.
    m.size = 0xbeef;
    memset(m.md5, 0xAA, sizeof(m.md5));
    return m;
}

PkgHeader headerOf(const RawHeader& r)
{
    PkgHeader h;
    memset(&h, 0, sizeof(h));
    // Each text must fit with its terminator, or the test fails here.
    EXPECT_TRUE(pkgPutText(h.platform, r.platform));
    EXPECT_TRUE(pkgPutText(h.project, r.project));
    EXPECT_TRUE(pkgPutText(h.version, r.version));
    EXPECT_TRUE(pkgPutText(h.os_ver, r.osVer));
    EXPECT_TRUE(pkgPutText(h.app_ver, r.appVer));
    // No correct package of these modules holds pkgNum 77 or pkgSize 1, so a matching header shows
    // pkgWrite recomputed both.
    h.pkgNum = 77;
    h.pkgSize = 1;
    return h;
}

// Data that differs on every pass, as a file being rewritten would.
class ShiftingSource : public PkgSource {
public:
    // Every rewind restarts a 10-byte stream filled with the new pass number, so a second read of
    // the same module gives different bytes than the first.
    bool rewind() override
    {
        m_left = 10;
        m_pass++;
        return true;
    }
    ssize_t read(uint8_t* buf, size_t len) override
    {
        // A read past the 10 bytes returns 0, the end of the stream.
        size_t n = std::min(len, m_left);
        memset(buf, m_pass, n);
        m_left -= n;
        return static_cast<ssize_t>(n);
    }
    std::string name() const override { return "shifting"; }

private:
    size_t m_left = 0;
    uint8_t m_pass = 0;
};

// Every read fails and leaves m_error, which the writer reports after the module name.
class FailingSource : public PkgSource {
public:
    bool rewind() override { return true; }
    ssize_t read(uint8_t*, size_t) override
    {
        m_error = "read fails here";
        return -1;
    }
    std::string name() const override { return "failing"; }
};

class PkgWriterTest : public testing::Test {
protected:
    TempDir dir;

    int create(const std::string& name, int flags = O_RDWR)
    {
        std::string p = dir.file(name);
        // O_CREAT | O_TRUNC gives each call an empty file. Passing O_RDONLY as flags makes the
        // writer's writes fail.
        int fd = open(p.c_str(), flags | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << p;
        return fd;
    }
};

TEST_F(PkgWriterTest, WritesTheBytesOfTheHandLaidPackageAndTheReaderAgrees)
{
    RawHeader rh;
    rh.platform = std::string(63, 'p');
    rh.appVer = std::string(255, 'v');
    // raw[0] fills its name and pathB fields to the last byte and sets every numeric field, raw[1]
    // has no data, and raw[2] has 1 MiB + 129 bytes.
    std::vector<RawModule> raw(3);
    raw[0].name = std::string(64, 'n');  // fills the field: no terminator
    raw[0].data = bytes(1000, 1);
    raw[0].algA = 0, raw[0].algB = 2;
    raw[0].pathA = "/dev/mtd0", raw[0].offA = 0x370000ULL << 12;
    raw[0].pathB = std::string(128, 'b'), raw[0].offB = 0x200;
    raw[0].abMode = 1, raw[0].srFlag = 8, raw[0].backupSize = 0x123456789aULL;
    raw[1].name = "empty";
    raw[1].algA = raw[1].algB = 8;
    raw[1].pathA = "/dev/mmcblk0p9";
    raw[2].name = "rootfs";
    raw[2].data = bytes((1u << 20) + 129, 2);  // more than one copy block
    raw[2].pathA = "/dev/mmcblk0p5", raw[2].pathB = "/dev/mmcblk0p6";
    raw[2].abMode = 2, raw[2].srFlag = 2;
    const std::vector<uint8_t> expect = rawPackage(rh, raw);

    PkgHeader h = headerOf(rh);
    std::vector<PkgMemorySource> sources;
    for (const RawModule& r : raw)
        sources.emplace_back(r.data);
    std::vector<PkgWriterModule> mods(raw.size());
    for (size_t i = 0; i < raw.size(); i++)
        mods[i] = {recordOf(raw[i]), &sources[i]};
    int fd = create("pkg.bin");
    std::string err;
    uint64_t seen = 0;
    // The progress callback adds up every byte count it is given.
    ASSERT_TRUE(pkgWrite(fd, &h, mods, &err, [&](uint64_t n) { seen += n; })) << err;
    close(fd);

    const std::vector<uint8_t> got = readFile(dir.file("pkg.bin"));
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_EQ(hex(got), hex(expect));
    // The expected total is 2 × (1000 + 1048576 + 129) = 2099410, so each data byte is reported
    // twice.
    EXPECT_EQ(seen, 2 * (1000 + (1u << 20) + 129));
    // The records handed back are the ones written.
    EXPECT_EQ(memcmp(&h, got.data(), 512), 0);
    // pkgWrite writes the final header and records back into h and mods. The header is the first
    // 512 bytes, the first record follows it, and each record lies 512 bytes before its data
    // offset.
    EXPECT_EQ(memcmp(&mods[0].info, got.data() + 512, 512), 0);
    EXPECT_EQ(memcmp(&mods[2].info, got.data() + mods[2].info.offset - 512, 512), 0);

    RecoveryUpgrade upg;
    fd = open(dir.file("pkg.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string log;
    bool valid = false;
    // pkgIsValid prints its reasons to stdout; capturing them lets them appear only when the check
    // fails.
    log = captureStdout([&] { valid = upg.pkgIsValid(fd); });
    EXPECT_TRUE(valid) << log;
    PkgHeader rd;
    ASSERT_TRUE(upg.getPkgHeader(fd, &rd));
    ModuleInfo into, m;
    // Reading every record back through the library's walk must give the records pkgWrite
    // returned, byte for byte and in order.
    ModuleWalk walk(&upg, fd, rd.pkgNum, &into);
    size_t n = 0;
    while (walk.next(&m)) {
        ASSERT_LT(n, raw.size());
        EXPECT_EQ(memcmp(&m, &mods[n].info, sizeof(m)), 0) << n;
        n++;
    }
    EXPECT_FALSE(walk.broken());
    EXPECT_EQ(n, raw.size());
    close(fd);

    // No modules: the header alone, its digest that of nothing.
    h = headerOf(rh);
    // The earlier pkgWrite rewrote h, hence the fresh headerOf just above.
    std::vector<PkgWriterModule> none;
    fd = create("empty.bin");
    ASSERT_TRUE(pkgWrite(fd, &h, none, &err)) << err;
    close(fd);
    EXPECT_EQ(hex(readFile(dir.file("empty.bin"))), hex(rawPackage(rh, {})));
}

TEST_F(PkgWriterTest, FailuresNameTheModuleAndTheCause)
{
    std::vector<uint8_t> small = bytes(10, 3);
    PkgMemorySource mem(small);
    ShiftingSource shifting;
    FailingSource failing;
    PkgFileSource missing(dir.file("nothere.bin"));
    PkgFileSource folder(dir.path());
    ModuleInfo named;
    memset(&named, 0, sizeof(named));
    strcpy(named.name, "boot");
    // Each message must be a prefix of err, so any text after it, such as the rest of strerror's
    // wording, is free.
    struct Case {
        std::vector<PkgWriterModule> mods;
        int flags;
        std::string message;
    } cases[] = {
        {{{named, &shifting}}, O_RDWR, "module \"boot\": shifting changed while the package was built"},
        {{{named, &failing}}, O_RDWR, "module \"boot\": read fails here"},
        {{{named, &missing}}, O_RDWR,
         "module \"boot\": cannot open data file " + dir.file("nothere.bin") + ": No such file"},
        {{{named, &folder}}, O_RDWR,
         "module \"boot\": data file " + dir.path() + " is a directory, not a regular file"},
        {{{named, nullptr}}, O_RDWR, "module \"boot\": no data source"},
        {std::vector<PkgWriterModule>(65, {named, &mem}), O_RDWR, "65 modules; at most 64 fit"},
        {{{named, &mem}}, O_RDONLY, "write package: Bad file descriptor"},
    };
    for (Case& c : cases) {
        PkgHeader h;
        memset(&h, 0, sizeof(h));
        // The O_RDONLY case opens the output read-only, so the first write fails with EBADF.
        int fd = create("pkg.bin", c.flags);
        std::string err;
        EXPECT_FALSE(pkgWrite(fd, &h, c.mods, &err)) << c.message;
        EXPECT_EQ(err.compare(0, c.message.size(), c.message), 0) << err;
        close(fd);
    }
    // Exactly 64 modules fit.
    PkgHeader h;
    memset(&h, 0, sizeof(h));
    std::vector<PkgWriterModule> most(64, {named, &mem});
    int fd = create("pkg.bin");
    std::string err;
    EXPECT_TRUE(pkgWrite(fd, &h, most, &err)) << err;
    EXPECT_EQ(h.pkgNum, 64u);
    // pkgSize counts records and data but not the header: 64 × (512 + 10) = 33408.
    EXPECT_EQ(h.pkgSize, 64u * (512 + 10));
    close(fd);
}

TEST(PkgPutText, FitsWithItsTerminatorOrLeavesTheFieldAlone)
{
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"", true},
        {std::string(7, 'x'), true},
        {std::string(8, 'x'), false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        char field[8];
        memset(field, '#', sizeof(field));
        EXPECT_EQ(pkgPutText(field, c.text), c.ok) << c.text;
        // On success the text is followed by zeros to the end of the 8-byte field; on failure the
        // '#' fill is untouched. 7 characters fit with the terminator, 8 do not, and an embedded
        // NUL is refused.
        std::string want = c.ok ? c.text + std::string(8 - c.text.size(), '\0') : std::string(8, '#');
        EXPECT_EQ(std::string(field, 8), want) << c.text;
    }
}

}  // namespace
