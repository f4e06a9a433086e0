// NOR flash algorithm on the board's emulated flash.  Built three times:
// NOR_FAULT 0 (clean flash), 1 (one bit flips on the first write of the
// module's first block), 2 (it flips on every write).
#include <fstream>
#include <sstream>

#include "AlgTestPkg.h"

#ifndef NOR_FAULT
#define NOR_FAULT 0
#endif

namespace {

constexpr uint64_t kOffset = 0x170000;
constexpr uint64_t kErase = 0x10000;

struct TraceOp {
    std::string kind;
    uint64_t off, len;
    std::string err;
};

std::vector<TraceOp> readTrace()
{
    std::vector<TraceOp> ops;
    const char* path = getenv("BOARDSIM_TRACE");
    std::ifstream f(path ? path : "");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        TraceOp op;
        std::string off, len;
        in >> op.kind >> off >> len >> op.err;
        op.off = strtoull(off.c_str(), nullptr, 0);
        op.len = strtoull(len.c_str(), nullptr, 0);
        ops.push_back(op);
    }
    return ops;
}

std::vector<TraceOp> erases(const std::vector<TraceOp>& ops)
{
    std::vector<TraceOp> e;
    for (const TraceOp& op : ops)
        if (op.kind == "erase")
            e.push_back(op);
    return e;
}

class NorTest : public AlgTest {
protected:
    AlgModule module(size_t size, uint64_t offset = kOffset)
    {
        AlgModule m;
        m.name = "uboot";
        m.alg = NORFLASH;
        m.toPath = "/dev/mtd0";
        m.toOffset = offset;
        m.data = bytes(size, 77);
        return m;
    }
    // MD5 of what the flash now holds at the module's place.
    static std::vector<uint8_t> flashMd5(uint64_t off, size_t n) { return md5(readAt("/dev/mtd0", off, n)); }
    // A module a little over one block, on a flash that flips a bit: the
    // update's result, and how often the read-back found a mismatch.
    bool runFlipped(std::string& log, AlgModule* m)
    {
        *m = module(kErase + 0x800);
        load(*m);
        const bool ok = runLogged(log);
        mismatches = count(log, "md5sumIsMatch error\n");
        return ok;
    }
    size_t mismatches = 0;
};

#if NOR_FAULT == 0

// The module reads back with its digest; the erases are whole blocks that
// exactly cover it, and nothing outside them changes.
TEST_F(NorTest, ModuleReadsBackAndErasesCoverItInWholeBlocks)
{
    const size_t size = 2 * kErase + 0x1234;  // ends inside the third block
    const auto m = module(size);
    const auto before = readAt("/dev/mtd0", kOffset - kErase, 5 * kErase);
    load(m);
    const size_t traced = readTrace().size();
    std::string log;
    ASSERT_TRUE(runLogged(log));

    EXPECT_EQ(flashMd5(kOffset, size), md5(m.data));
    EXPECT_NE(log.find(" #### module(uboot) update to /dev/mtd0(0x170000) success!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("module:uboot erase(off 0x170000, sz 0x21234) ... \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("retry"), std::string::npos);

    auto ops = readTrace();
    ops.erase(ops.begin(), ops.begin() + static_cast<long>(traced));
    auto e = erases(ops);
    ASSERT_EQ(e.size(), 3u);
    for (size_t i = 0; i < e.size(); i++) {
        EXPECT_EQ(e[i].off, kOffset + i * kErase);
        EXPECT_EQ(e[i].len, kErase);
        EXPECT_EQ(e[i].err, "ok");
    }
    // The rest of the last block is erased; the blocks around are untouched.
    const auto after = readAt("/dev/mtd0", kOffset - kErase, 5 * kErase);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kErase, before.begin()));
    const auto tail = readAt("/dev/mtd0", kOffset + size, 3 * kErase - size);
    EXPECT_EQ(tail, std::vector<uint8_t>(3 * kErase - size, 0xFF));
    EXPECT_TRUE(std::equal(after.begin() + 4 * kErase, after.end(), before.begin() + 4 * kErase));
    // The module goes out in chunks of at most 1 MiB.
    for (const TraceOp& op : ops) {
        if (op.kind == "write") {
            EXPECT_LE(op.len, 0x100000u);
        }
    }
}

TEST_F(NorTest, EmptyModuleErasesNothing)
{
    load(module(0));
    const size_t traced = readTrace().size();
    EXPECT_TRUE(run());
    auto ops = readTrace();
    ops.erase(ops.begin(), ops.begin() + static_cast<long>(traced));
    EXPECT_TRUE(erases(ops).empty());
}

// Each refusal comes before the first erase: the flash is as before.
TEST_F(NorTest, FailuresEndAtOnceWithTheFlashUntouched)
{
    struct Case {
        const char* what;
        uint64_t offset;
        const char* path;
        const char* logged;
    } cases[] = {
        {"offset inside a block", kOffset + 0x100, "/dev/mtd0", "mtd erase fail!!!\\nn"},
        {"runs past the end", 0x3F0000, "/dev/mtd0", "runs past the end of the flash (0x400000)"},
        {"starts at the end", 0x400000, "/dev/mtd0", "runs past the end of the flash (0x400000)"},
        {"starts past the end", 0x7FFF0000, "/dev/mtd0", "runs past the end of the flash (0x400000)"},
        {"missing device", kOffset, "/dev/mtd7", "open /dev/mtd7 fail!!!\n"},
    };
    // Bytes only an erase turns back into 0xFF, in the last block and at
    // the module's usual place.
    ASSERT_TRUE(writeAt("/dev/mtd0", 0x3F0000, bytes(kErase, 5)));
    ASSERT_TRUE(writeAt("/dev/mtd0", kOffset, bytes(3 * kErase, 6)));
    const auto flash = readAt("/dev/mtd0", 0, 0x400000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = module(3 * kErase);
        m.toOffset = c.offset;
        m.toPath = c.path;
        load(m);
        const size_t traced = readTrace().size();
        std::string log;
        EXPECT_FALSE(runLogged(log));
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("mtd erase fail!!!\\nn") != std::string::npos, c.path != std::string("/dev/mtd0")) << log;
        EXPECT_EQ(log.find("retry"), std::string::npos) << log;
        auto ops = readTrace();
        ops.erase(ops.begin(), ops.begin() + static_cast<long>(traced));
        EXPECT_TRUE(erases(ops).empty());
        EXPECT_TRUE(readAt("/dev/mtd0", 0, 0x400000) == flash);
    }
}

#elif NOR_FAULT == 1

// The first write flips a bit: one retry rewrites the range and matches.
TEST_F(NorTest, DigestMismatchOnceRetriesOnce)
{
    AlgModule m;
    std::string log;
    ASSERT_TRUE(runFlipped(log, &m));
    EXPECT_EQ(flashMd5(kOffset, m.data.size()), md5(m.data));
    EXPECT_EQ(mismatches, 1u) << log;
    EXPECT_EQ(count(log, "goto retry[2]\n"), 1u) << log;
    EXPECT_EQ(count(log, "goto retry["), 1u) << log;
    EXPECT_EQ(count(log, "erase(off 0x170000, sz 0x10800) ... \n"), 2u) << log;
    EXPECT_NE(log.find(" #### module(uboot) update to /dev/mtd0(0x170000) success!"), std::string::npos);
    EXPECT_EQ(erases(readTrace()).size(), 4u);  // two blocks, twice
}

#elif NOR_FAULT == 2

// Every write flips the bit: three attempts, then the update gives up.
TEST_F(NorTest, DigestMismatchAlwaysGivesUpAfterThreeAttempts)
{
    AlgModule m;
    std::string log;
    EXPECT_FALSE(runFlipped(log, &m));
    EXPECT_EQ(mismatches, 3u) << log;
    // The two warnings, 2 then 1, and nothing else at that level.
    const size_t r2 = log.find("[WARNING][update:"), r1 = log.find("[WARNING][update:", r2 + 1);
    ASSERT_NE(r1, std::string::npos) << log;
    EXPECT_EQ(log.find("] goto retry[2]\n", r2), log.find("]", log.find("]", r2) + 1)) << log;
    EXPECT_EQ(log.find("] goto retry[1]\n", r1), log.find("]", log.find("]", r1) + 1)) << log;
    EXPECT_EQ(count(log, "[WARNING]"), 2u);
    EXPECT_NE(log.find("no retry any more, go out.\n"), std::string::npos) << log;
    EXPECT_GT(log.find("no retry any more"), r1);
    EXPECT_EQ(log.find("success!"), std::string::npos);
    EXPECT_EQ(erases(readTrace()).size(), 6u);  // two blocks, three times
    EXPECT_NE(flashMd5(kOffset, m.data.size()), md5(m.data));
}

#endif

} // namespace
