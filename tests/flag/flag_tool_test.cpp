// upgflag_tool and the flag operations on virtual boards started by the test
// itself: several boots sharing one state dir, fault injection, erased and
// cut-short flash, other erase-block sizes, mtd-utils on the same flash.
#include "TestUtil.h"
#include "UpgradeFlag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef UPG_FLAG_RUN_PREFIX
// Put in front of each upgflag_tool and flag_libop command run on the board; empty unless the
// build defines it. It must stay a string literal, since some scripts join it to adjacent
// literals.
#define UPG_FLAG_RUN_PREFIX ""
#endif

using namespace testutil;

namespace {

// Host build directory of the test binaries, passed to boardsim as --bin; the same paths name the
// binaries in the scripts run on the board.
const std::string kBin = UPG_BIN_DIR;
const std::string kTool = kBin + "/upgflag_tool";
const std::string kLibop = kBin + "/flag_libop";

// One state dir: every run() boots a board on it, so the flash persists.
class Board {
public:
    // options_ go onto every boot of this board, while state_ is the directory every boot reuses,
    // keeping flash image and trace between runs.
    explicit Board(std::string options = "") : options_(std::move(options)), state_("flagtool") {}
    bool ok() const { return state_.ok(); }
    const std::string& state() const { return state_.path(); }

    // `script` runs under sh on the board; all arguments here are fixed
    // strings of the tests.
    Result sh(const std::string& script, const std::string& extra = "") const
    {
        // Each call boots a board without eMMC or peers, with options_ and then the per-call
        // extra; the script sits in single quotes, so it must hold none itself, and variables such
        // as $BOARDSIM_STATE expand on the board, not on the host.
        return run(std::string(UPG_SOURCE_DIR) + "/sim/boardsim run --state '" + state() + "' --bin '" + kBin +
                   "' --shim '" UPG_FLAG_SHIM "' --no-emmc --no-peers " + options_ + " " + extra + " -- sh -c '" +
                   script + "'");
    }
    Result tool(const std::string& args, const std::string& extra = "") const
    {
        return sh(std::string(UPG_FLAG_RUN_PREFIX) + kTool + " " + args, extra);
    }
    Result libop(const std::string& args, const std::string& extra = "") const
    {
        return sh(std::string(UPG_FLAG_RUN_PREFIX) + kLibop + " " + args, extra);
    }
    // The trace file lives in the state dir and gathers the lines of every boot on it.
    std::string trace() const { return readText(state() + "/mtd0.trace"); }
    void dropTrace() const { std::filesystem::remove(state() + "/mtd0.trace"); }

private:
    std::string options_;
    TempDir state_;
};

// Expected text of the tool's get command for the record at 0x370000, with every field given
// already formatted.
std::string dump(const std::string& magic, const std::string& flag, const std::string& file,
                 const std::string& state, const std::string& ab, const std::string& upd,
                 const std::string& res)
{
    return "Upgrade Flag Info (MTD Offset 0x00370000):\n"
           "  Magic  : " + magic + "\n  Flag   : " + flag + "\n  UpgFile: " + file +
           "\n  State  : " + state + "\n  A/B    : " + ab + "\n  UpdBit: " + upd +
           "\n  ResBit: " + res + "\n";
}

// Expected usage text, which must match the tool's output byte for byte, tabs and spacing
// included.
std::string usage()
{
    const std::string p = kTool;
    return "\nAccordo5 upgrade flag operations:"
           "  " + p + " get\t           - show  upgflg info\n"
           "  " + p + " clear\t           - clear upgflg\n"
           "  " + p + " getflg\t           - show upgrade.flag\n"
           "  " + p + " setflg  <flg>     - set  upgrade.flag\n"
           "  " + p + " getpart           - show wihch partiton(a or b) that current system used \n"
           "  " + p + " setpart <a|b>     - set  partiton(a or b) \n"
           "  " + p + " getstat           - show update status \n"
           "  " + p + " setstat <0|1|2>   - set  update status(0, 1, or 2) \n"
           "\n";
}

// A fresh board's record: flag 0, state 0xff and slot 'a', shown as 97.
TEST(FlagTool, GetOnFreshBoard)
{
    Board b;
    ASSERT_TRUE(b.ok());
    Result r = b.tool("get");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dump("0x8148814", "0x0", "", "0xff", "97(a)", "0x0", "0x0"));
}

// Each step boots the board anew on the same state dir, so every value read back came from flash.
// setstat 258 stores 2 because only the low byte is kept, set is accepted like setflg and reads
// 010 as octal 8, and clear leaves slot b in place.
TEST(FlagTool, EditsPersistAcrossBoots)
{
    Board b;
    ASSERT_TRUE(b.ok());
    struct Step {
        const char* args;
        const char* out;
    } steps[] = {
        {"setpart b", "upgflag_setpart 98\n"},
        {"getpart", "0x62\n"},
        {"setstat 258", "upgflag_setstat 2\n"},
        {"getstat", "0x2\n"},
        {"setflg 0x4", "upgflag_setflg 4\n"},
        {"getflg", "0x4\n"},
        {"setflg 4", "upgflag_setflg 4\n"},
        {"set 010", "upgflag_setflg 8\n"},
        {"getflg", "0x8\n"},
        {"clear", ""},
        {"getpart", "0x62\n"},
        {"getstat", "0xff\n"},
        {"getflg", "0x0\n"},
        {"setpart a", "upgflag_setpart 97\n"},
        {"getpart", "0x61\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args);
        Result r = b.tool(s.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, s.out);
    }
    EXPECT_EQ(b.tool("get").out, dump("0x8148814", "0x0", "", "0xff", "97(a)", "0x0", "0x0"));
}

// Unknown commands, wrong case and missing arguments each exit 255 with the usage text, and the
// empty trace shows the flash was never accessed.
TEST(FlagTool, UsageWithoutTouchingTheFlash)
{
    Board b;
    ASSERT_TRUE(b.ok());
    for (const char* args : {"", "bogus", "GET", "setflg", "set", "setpart", "setstat"}) {
        SCOPED_TRACE(args);
        Result r = b.tool(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage());
    }
    EXPECT_EQ(b.trace(), "");
}

TEST(FlagTool, MissingDeviceExits255)
{
    Board b;
    ASSERT_TRUE(b.ok());
    // The node is removed inside the board before the tool runs, so its open of /dev/mtd0 fails
    // and it exits 255 with the error line.
    Result r = b.sh("rm /dev/mtd0 && " UPG_FLAG_RUN_PREFIX + kTool + " getflg");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("[ERROR][main:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] open /dev/mtd0 fail!!!\n"), std::string::npos) << r.out;
}

TEST(FlagTool, ErasedFlashPrintsBoundedName)
{
    // Every byte of the flash reads 0xFF: get still prints every field though the magic is absent,
    // and the slot byte shows as -1 there but as 0xff in getpart.
    Board b("--flash-erased");
    ASSERT_TRUE(b.ok());
    Result r = b.tool("get");
    EXPECT_EQ(r.status, 0);
    // upgFile is 128 bytes of 0xFF without a NUL: printed up to its size.
    EXPECT_EQ(r.out, dump("0xffffffff", "0xffffffff", std::string(128, '\xff'), "0xff", "-1( )",
                          "0xffffffffffffffff", "0xffffffffffffffff"));
    EXPECT_EQ(b.tool("getpart").out, "0xff\n");
}

// The fresh record of a new unit, with a writer's change applied.
std::vector<uint8_t> freshRecordWith(size_t off, std::vector<uint8_t> bytes)
{
    // 512 zero bytes with the magic at offset 0, state 0xFF at 136 and slot 'a' at 137, then
    // overwritten from off; an empty bytes leaves the fresh record as is.
    std::vector<uint8_t> rec(512, 0);
    const uint32_t magic = UPG_FLAG_MAGIC;
    memcpy(rec.data(), &magic, 4);
    rec[136] = 0xFF;  // state unset
    rec[137] = 'a';
    std::copy(bytes.begin(), bytes.end(), rec.begin() + static_cast<long>(off));
    return rec;
}

// An erased record (no magic) is no base for an edit: every writer starts
// from the fresh record and changes only its own field; the getters still
// show the erased bytes before.
TEST(FlagTool, EditsOfAnErasedRecordStartFromTheFreshOne)
{
    struct Case {
        const char* how;  // "tool ..." or "libop ..."
        const char* out;  // the tool's own line
        std::vector<uint8_t> expect;
    } cases[] = {
        {"tool setflg 2", "upgflag_setflg 2\n", freshRecordWith(4, {2, 0, 0, 0})},
        {"tool setpart b", "upgflag_setpart 98\n", freshRecordWith(137, {'b'})},
        {"tool setstat 1", "upgflag_setstat 1\n", freshRecordWith(136, {1})},
        {"tool clear", "", freshRecordWith(0, {})},
        {"libop setstate 2", "result=1\n", freshRecordWith(136, {2})},
        {"libop clear", "result=1\n", freshRecordWith(0, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A new erased board per case, so each writer starts from the same all-0xFF record;
        // getpart first confirms that state.
        Board b("--flash-erased");
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b.tool("getpart").out, "0xff\n");
        const std::string how = c.how;
        // rfind at position 0 is a prefix test; substr(5) and substr(6) drop "tool " and "libop ".
        const bool isTool = how.rfind("tool ", 0) == 0;
        Result r = isTool ? b.tool(how.substr(5)) : b.libop(how.substr(6));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("[WARNING][upgFlagEditBase:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("] flag record without magic (0xffffffff): edited from the fresh record, slot 'a'\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // The record is read straight from the flash image on the host, so all 512 bytes are
        // compared, not just the field the tool prints.
        EXPECT_EQ(readAt(b.state() + "/mtd0.img", UPG_FLAG_MTD_OFFSET, 512), c.expect);
    }
    // A record with its magic stays the base: no line, other fields kept.
    Board b;
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b.tool("setpart b").out, "upgflag_setpart 98\n");
    EXPECT_EQ(b.tool("setstat 1").out, "upgflag_setstat 1\n");
    // With a valid magic the second edit keeps the first: state 1 at 136 and slot 'b' at 137.
    std::vector<uint8_t> expect = freshRecordWith(136, {1, 'b'});
    EXPECT_EQ(readAt(b.state() + "/mtd0.img", UPG_FLAG_MTD_OFFSET, 512), expect);
}

TEST(FlagTool, WriteFaults)
{
    // Each case boots with the first erase or the first write failing. A failed erase leaves the
    // old record, so getflg still reads 0x0; a failed write comes after the erase, leaving erased
    // bytes that read 0xffffffff.
    struct Case {
        const char* board;
        const char* args;
        const char* out;
        const char* getflgAfter; // record left behind
    } cases[] = {
        {"--fail-erase 1", "setflg 1", "erase nor error\nupgflag_setflg set_upgflag error!\n", "0x0\n"},
        {"--fail-erase 1", "clear", "erase nor error\n", "0x0\n"},
        {"--fail-write 1", "setpart b", "write nor error\nupgflag_setpart set_upgflag error!\n", "0xffffffff\n"},
        {"--fail-write 1", "setstat 1", "write nor error\nupgflag_setstat set_upgflag error!\n", "0xffffffff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.board) + " " + c.args);
        Board b;
        ASSERT_TRUE(b.ok());
        // The fault option goes in as extra, after the board's own options.
        Result r = b.tool(c.args, c.board);
        EXPECT_EQ(r.status, 1);
        // The library's own log line comes first, then the tool's lines.
        size_t tail = r.out.size() >= strlen(c.out) ? r.out.size() - strlen(c.out) : 0;
        EXPECT_EQ(r.out.substr(tail), c.out) << r.out;
        // Exactly one [ERROR] line, so the failure is logged once in all.
        EXPECT_EQ(count(r.out, "[ERROR]["), 1u) << r.out;
        EXPECT_EQ(b.tool("getflg").out, c.getflgAfter);
    }
}

TEST(FlagTool, ReadCutShort)
{
    // The flash ends 256 bytes into the record: every read of it is short.
    Board b("--flash-size 0x370100 --erase-size 256");
    ASSERT_TRUE(b.ok());
    // Getters still exit 0 and print a default after the error (flag 0x0, slot 0x61, state 0xff),
    // while setters and clear exit 1; every case logs the failed read at 0x370000.
    struct Case {
        const char* args;
        int status;
        const char* tail;
    } cases[] = {
        {"getflg", 0, "read nor error\nupgflag_getflg get_upgflag error!\n0x0\n"},
        {"getpart", 0, "read nor error\nupgflag_getpart get_upgflag error!\n0x61\n"},
        {"getstat", 0, "read nor error\nupgflag_getstat get_upgflag error!\n0xff\n"},
        {"setflg 1", 1, "read nor error\nupgflag_setflg get_upgflag error!\n"},
        {"setpart b", 1, "read nor error\nupgflag_setpart get_upgflag error!\n"},
        {"setstat 0", 1, "read nor error\nupgflag_setstat get_upgflag error!\n"},
        {"clear", 1, "read nor error\nupgflag_clear get_upgflag error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = b.tool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find("] mtdRead read 0x00370000 Failure ("), std::string::npos) << r.out;
        size_t tail = r.out.size() >= strlen(c.tail) ? r.out.size() - strlen(c.tail) : 0;
        EXPECT_EQ(r.out.substr(tail), c.tail) << r.out;
    }
    // A failed read never leads to an erase.
    EXPECT_EQ(b.trace().find("erase"), std::string::npos);

    // get exits 1 yet still prints the info header after the read error.
    Result g = b.tool("get");
    EXPECT_EQ(g.status, 1);
    EXPECT_NE(g.out.find("read nor error\nUpgrade Flag Info (MTD Offset 0x00370000):\n"), std::string::npos)
        << g.out;
}

TEST(FlagTool, EraseRequestsPerBlockSize)
{
    // With 4 KiB blocks the 0x10000 region needs 16 erases, from 0x370000 up to 0x37f000 =
    // 0x370000 + 15 * 0x1000.
    struct Case {
        const char* board;
        size_t erases;
        const char* last;
    } cases[] = {
        {"", 1, "erase 0x370000 0x10000 ok\n"},
        {"--erase-size 4KiB", 16, "erase 0x37f000 0x1000 ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        Board b(c.board);
        ASSERT_TRUE(b.ok());
        Result r = b.tool("setflg 1");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "upgflag_setflg 1\n");
        std::string t = b.trace();
        // Counts erase lines: those after a newline, plus the first line when the trace starts
        // with one.
        EXPECT_EQ(count(t, "\nerase ") + (t.rfind("erase ", 0) == 0 ? 1 : 0), c.erases) << t;
        EXPECT_EQ(count(t, "erase 0x370000 "), 1u) << t;
        EXPECT_NE(t.find(c.last), std::string::npos) << t;
        // The body, then the magic (a cut program leaves no magic).
        EXPECT_EQ(count(t, "write "), 2u) << t;
        EXPECT_NE(t.find("write 0x370004 0x1fc ok\nwrite 0x370000 0x4 ok\n"), std::string::npos) << t;
    }
}

TEST(FlagTool, AgreesWithMtdUtils)
{
    Board b;
    ASSERT_TRUE(b.ok());
    // Tool writes, mtd_debug reads.
    Result w = b.sh(UPG_FLAG_RUN_PREFIX + kTool + " setpart b && " UPG_FLAG_RUN_PREFIX + kTool +
                    " setflg 2 && mtd_debug read /dev/mtd0 0x370000 512 $BOARDSIM_STATE/out.bin");
    ASSERT_EQ(w.status, 0) << w.out;
    // out.bin was written on the board into $BOARDSIM_STATE, which this read finds in the state
    // dir on the host.
    std::string rec = readText(b.state() + "/out.bin");
    ASSERT_EQ(rec.size(), 512u);
    // Stored little-endian: the first four bytes are the magic that get shows as 0x8148814, the
    // next four the flag 2.
    EXPECT_EQ(rec.substr(0, 8), std::string("\x14\x88\x14\x08\x02\x00\x00\x00", 8));
    EXPECT_EQ(rec[136], '\xff');
    EXPECT_EQ(rec[137], 'b');

    // mtd-utils write a record, the tool reads it; the name has no NUL.
    UpgradeFlag f{};
    // upgFile and lastVersion are filled without a NUL, so the tool has to bound the name by its
    // 128-byte field.
    f.magic = UPG_FLAG_MAGIC;
    f.flag = UPG_FLAG_OTA;
    memset(f.upgFile, 'X', sizeof(f.upgFile));
    f.state = UPG_STATE_FAILED;
    f.slot = 'b';
    f.updBit = 0x8000000000000001ull;
    f.resBit = 0x6;
    memset(f.lastVersion, 'Y', sizeof(f.lastVersion));
    const auto* raw = reinterpret_cast<const uint8_t*>(&f);
    ASSERT_TRUE(writeFile(b.state() + "/in.bin", std::vector<uint8_t>(raw, raw + sizeof(f))));
    // flash_erase clears the block at 0x370000 before mtd_debug writes the 512-byte record.
    Result r = b.sh("flash_erase -q /dev/mtd0 0x370000 1 && "
                    "mtd_debug write /dev/mtd0 0x370000 512 $BOARDSIM_STATE/in.bin >/dev/null && " +
                    std::string(UPG_FLAG_RUN_PREFIX) + kTool + " get");
    EXPECT_EQ(r.status, 0);
    // UPG_STATE_FAILED prints as state 0x1 and UPG_FLAG_OTA as flag 0x2 in the dump.
    EXPECT_EQ(r.out, dump("0x8148814", "0x2", std::string(128, 'X'), "0x1", "98(b)",
                          "0x8000000000000001", "0x6"));
}

// The library's own flag operations under the same faults.
TEST(FlagLibrary, FailuresReportFalseAndCloseTheDevice)
{
    // The same faults through flag_libop: each case must fail with result=0, leave no descriptor
    // open and log exactly one error line. With --fail-write 2 the body was written and only the
    // magic failed, so getflg reads the body's flag 1.
    struct Case {
        const char* board;
        const char* pre; // shell run before the operation
        const char* op;
        const char* log;
        const char* getflgAfter;
    } cases[] = {
        {"--fail-erase 1", "", "set 1", "] ioctl MEMERASE Failure (5:Input/output error)\n", "0x0\n"},
        {"--fail-erase 1", "", "setstate 1", "] ioctl MEMERASE Failure (5:", "0x0\n"},
        // The body is programmed before the magic: whichever write fails,
        // the record is left without its magic.
        {"--fail-write 1", "", "set 1", "] write 0x00370004 Failure (5:Input/output error)\n", "0xffffffff\n"},
        {"--fail-write 1", "", "clear", "] write 0x00370004 Failure (5:", "0xffffffff\n"},
        {"--fail-write 2", "", "set 1", "] write 0x00370000 Failure (5:Input/output error)\n", "0x1\n"},
        {"--flash-size 0x370100 --erase-size 256", "", "clear", "] mtdRead read 0x00370000 Failure (", nullptr},
        {"--flash-size 0x370100 --erase-size 256", "", "getstate", "] mtdRead read 0x00370000 Failure (", nullptr},
        {"", "rm /dev/mtd0 && ", "get", "] open /dev/mtd0 fail!!!\n", nullptr},
        {"", "rm /dev/mtd0 && ", "set 1", "] open /dev/mtd0 fail!!!\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.board) + " " + c.pre + c.op);
        // pre runs on the board before the operation, in the same shell.
        Board b(c.board);
        ASSERT_TRUE(b.ok());
        Result r = b.sh(std::string(c.pre) + UPG_FLAG_RUN_PREFIX + kLibop + " " + c.op);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("result=0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("fds_leaked=0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.log), std::string::npos) << r.out;
        EXPECT_EQ(count(r.out, "[ERROR]["), 1u) << r.out;
        if (c.getflgAfter != nullptr) {
            EXPECT_EQ(b.tool("getflg").out, c.getflgAfter);
        }
    }
    // On a short read nothing is erased.
    Board cut("--flash-size 0x370100 --erase-size 256");
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut.libop("clear").status, 1);
    EXPECT_EQ(cut.trace().find("erase"), std::string::npos);
}

TEST(FlagLibrary, SucceedsWithoutLeaks)
{
    Board b;
    ASSERT_TRUE(b.ok());
    // The operations run in order on one flash: set 2 stores slot 'b' and clear keeps it, so the
    // final get shows slot 0x62 with flag 0 and state 0xff.
    for (const char* op : {"set 2", "setstate 1", "clear", "getstate", "get"}) {
        SCOPED_TRACE(op);
        Result r = b.libop(op);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("result=1\nfds_leaked=0\n"), std::string::npos) << r.out;
    }
    EXPECT_NE(b.libop("get").out.find("magic=0x8148814 flag=0x0 state=0xff slot=0x62\n"), std::string::npos);
}

// The device that cannot be opened is reported by the flag operation that
// needed it, as its own line.
TEST(FlagLibrary, OpenFailureIsLoggedByTheOperation)
{
    for (const char* op : {"get", "set 1", "clear"}) {
        SCOPED_TRACE(op);
        Board b;
        ASSERT_TRUE(b.ok());
        Result r = b.sh(std::string("rm /dev/mtd0 && ") + UPG_FLAG_RUN_PREFIX + kLibop + " " + op);
        EXPECT_EQ(r.status, 1) << r.out;
        // clear reads the record first, so its open failure is reported under getUpgFlag; only the
        // set operation reports setUpgFlag.
        const char* func = op[0] == 's' ? "setUpgFlag" : "getUpgFlag";
        // Position 0: the error line must be the first thing printed.
        EXPECT_EQ(r.out.find(std::string("[ERROR][") + func + ":"), 0u) << r.out;
        EXPECT_NE(r.out.find("] open /dev/mtd0 fail!!!\n"), std::string::npos) << r.out;
    }
}

} // namespace
