// The serial microcontroller update against the microcontroller peer on the
// board's /dev/ttySS16.
#include "McuFrame.h"
#include "PeerTestUtil.h"

using namespace peertest;

namespace {

const char* const kPeer = "mcu_ttySS16";

class McuBoardTest : public PeerBoardTest {
protected:
    McuBoardTest() : PeerBoardTest(kPeer, "mcu_fw", REMOTE_MCU, MCU_DEV_PATH, kMcuProtocol) {}

    // Both start commands reached the microcontroller.
    void expectDelivered(const std::vector<uint8_t>& image) { PeerBoardTest::expectDelivered(image, "2"); }
};

#ifndef MCU_FAIL_FROM_BOARD
// Whole images reach the microcontroller; 65535 bytes is the largest the
// 16-bit offsets address.
TEST_F(McuBoardTest, DeliversWholeImage)
{
    for (size_t size : {size_t(129), size_t(20000), size_t(65535)}) {
        SCOPED_TRACE(size);
        auto image = pattern(size, static_cast<uint32_t>(size));
        Outcome o = runUpdate(image, "");
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.opens, 1);
        EXPECT_NE(o.log.find("]  #### update module(mcu_fw) success!\n"), std::string::npos);
        EXPECT_EQ(countOf(o.log, "re-send"), 0u);
        EXPECT_EQ(countOf(o.log, "[WARNING]"), 0u);
        expectDelivered(image);
        // Every host frame had the layout the peer expects.
        EXPECT_EQ(readFile(peerLogPath(kPeer)).find("PROTOCOL"), std::string::npos);
        EXPECT_EQ(readFile("/tmp/mcu.bin"), std::string(image.begin(), image.end()));
    }
}

// Too small for the protocol, or beyond what 16-bit offsets reach: refused
// with a clear line before the serial port is opened.
TEST_F(McuBoardTest, RefusesImageSizeBeforeOpeningPort)
{
    struct Case {
        size_t size;
        const char* line;
    } cases[] = {
        {0, "lseek (file size)error("},
        {128, "lseek (file size)error("},
        {65536, "image of 65536 bytes refused: the serial protocol carries 16-bit offsets, at most 65535 bytes"},
        {70000, "image of 70000 bytes refused: the serial protocol carries 16-bit offsets, at most 65535 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Outcome o = runUpdate(pattern(c.size, 7), "");
        EXPECT_FALSE(o.ok);
        EXPECT_NE(o.log.find(c.line), std::string::npos);
        EXPECT_EQ(o.log.find("start to update"), std::string::npos);
        EXPECT_EQ(o.opens, 0);
        EXPECT_TRUE(o.runs.empty());
    }
}

// Misbehaviour the host survives: each case ends with the whole image at the
// peer, after the lines that show how the host coped.
TEST_F(McuBoardTest, RecoversFromPeerMisbehaviour)
{
    struct Case {
        const char* opts;
        std::vector<const char*> hostLines;
        const char* peerLine;
        std::vector<const char*> absentLines = {};
    } cases[] = {
        // Nothing asked yet: the size announcement is sent again.
        {"late=1200", {"]  #### module:mcu_fw start to update"}, "size announced again (re-send), ignored"},
        {"late=800,late_at=3", {"mcu communication timeout, re-send\n"}, "repeated block, ignored"},
        {"order",
         {"mcu request offset mismatch 0x80 0x0\n", "mcu request offset mismatch 0x0 0x100\n",
          "mcu request offset mismatch 0x100 0x80\n"},
         nullptr},
        {"unknown",
         {"Unkown cmd 0x5199\n", "read data[0000 0x02]\nread data[0001 0x51]\nread data[0002 0x99]\n"
                                 "read data[0003 0x04]\nread data[0004 0x00]\nread data[0005 0x01]\n"
                                 "read data[0006 0x02]\nread data[0007 0x03]\n"},
         nullptr},
        {"short", {"read data err, read_sz 2\n"}, nullptr},
        // A UART delivers a 13-byte request as 4 + 9 bytes, or a lone first
        // byte: the frames are put together again.
        {"split", {}, "sent 02511009 | 00", {"read data err", "Unkown", "re-send"}},
        {"split=1,split_gap=80", {}, "sent 02 | 5110", {"read data err", "Unkown", "re-send"}},
        {"fail=once", {"CMD_UPD_STATUS 0x1\n", "update sequence restarts (run 2)"}, nullptr},
        {"fail=once,fail_at=size", {"CMD_UPD_STATUS 0x1\n", "update sequence restarts (run 2)"}, nullptr},
        {"beyond", {"mcu request offset 0x8d0 beyond the image end 0x7d0\n", "end of file (0 ", "CMD_UPD_STATUS 0x1\n"},
         nullptr},
        {"reqsize=0x100", {"mcu request size not equal to 0x80\n", "shortened to 0xf7\n"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts);
        auto image = pattern(2000, 99);
        Outcome o = runUpdate(image, c.opts);
        EXPECT_TRUE(o.ok);
        for (const char* line : c.hostLines)
            EXPECT_NE(o.log.find(line), std::string::npos) << line;
        if (std::string(c.opts).rfind("late", 0) == 0) {
            EXPECT_GE(countOf(o.log, "mcu communication timeout, re-send\n"), 1u);
        }
        for (const char* line : c.absentLines)
            EXPECT_EQ(o.log.find(line), std::string::npos) << line;
        if (c.peerLine != nullptr) {
            EXPECT_NE(readFile(peerLogPath(kPeer)).find(c.peerLine), std::string::npos) << c.peerLine;
        }
        expectDelivered(image);
    }
}

// Peers that would hold the update for ever: each ends in a failure within
// a bounded time and a bounded log, with the line of the bound that caught it.
TEST_F(McuBoardTest, EndlessPeerMisbehaviourFailsBounded)
{
    struct Case {
        const char* opts;
        size_t size;
        std::vector<LineCount> lines;
        double minSeconds, maxSeconds;
    } cases[] = {
        // Unknown frames instead of requests count as failures.
        {"babble", 2000, {{"Unkown cmd 0x5199\n", 12}, {"12 failures in a row, update failed", 1}}, 1.0, 5.0},
        // Block 0 for ever: 2 x 16 blocks + 16 requests without new data
        // are served, each after that is a failure.
        {"rerequest",
         2000,
         {{"mcu req offset(0x0) req_size(0x80)!\n", 1 + 48 + 12},
          {"48 requests without new data", 0},
          {"49 requests without new data for an image of 16 blocks, counted as failures from now on\n", 1},
          {"12 failures in a row, update failed", 1}},
         0.0, 10.0},
        // A line hung up after the end command reads 0 bytes at once, for
        // ever: each read is a failed wait of 50 ms (500 ms on the unit),
        // logged once.
        {"hangup",
         2000,
         {{"read frame data err, read_sz 0\n", 1},
          {"previous line repeated 11 more times\n", 1},
          {"12 failures in a row, update failed", 1}},
         0.6, 4.0},
        // Eleven unknown frames before every request: the failure count never
        // reaches its limit, the time of the data phase does (10 s + one
        // 500 ms wait per block).
        {"babble=250,babble_n=11",
         1024,
         {{"data phase of run 1 longer than 14 s for an image of 1024 bytes, update failed\n", 1}},
         14.0, 17.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts);
        Outcome o = runUpdate(pattern(c.size, 11), c.opts);
        expectBoundedFailure(o, c.lines, c.minSeconds, c.maxSeconds);
    }
    // The hung-up line works again for the next update.
    auto image = pattern(300, 12);
    EXPECT_TRUE(runUpdate(image, "").ok);
    expectDelivered(image);
}

#endif

// Failure without a data request between ends the update at the twelfth.
// The misbehaviour comes from the board options in the _boardopt build.
TEST_F(McuBoardTest, TwelfthFailureInARowEndsUpdate)
{
#ifdef MCU_FAIL_FROM_BOARD
    Outcome o = runUpdate(pattern(20000, 5), "");
#else
    Outcome o = runUpdate(pattern(20000, 5), "fail=always,fail_at=size");
#endif
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(countOf(o.log, "CMD_UPD_STATUS 0x1\n"), 12u);
    EXPECT_EQ(countOf(o.log, "update sequence restarts"), 11u);
    EXPECT_NE(o.log.find("12 failures in a row, update failed"), std::string::npos);
    EXPECT_EQ(o.runs.size(), 12u);
}

#ifndef MCU_FAIL_FROM_BOARD
TEST_F(McuBoardTest, SilentPeerEndsAfterTwelveTimeouts)
{
    Outcome o = runUpdate(pattern(1000, 5), "silent");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(countOf(o.log, "mcu communication timeout, re-send\n"), 12u);
    EXPECT_NE(o.log.find("12 failures in a row, update failed"), std::string::npos);
}

// A peer that takes every block and then always reports failure resets the
// failure count with each request; the number of runs bounds it instead.
TEST_F(McuBoardTest, FailureAfterEveryCompleteRunIsBounded)
{
    Outcome o = runUpdate(pattern(1000, 5), "fail=always");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(countOf(o.log, "CMD_UPD_STATUS 0x1\n"), 12u);
    EXPECT_NE(o.log.find("the mcu failed 12 complete runs, update failed"), std::string::npos);
    ASSERT_EQ(o.runs.size(), 12u);
    EXPECT_EQ(o.runs.back()["match"], "1");
}

// A microcontroller that never answers the end command holds the update for
// a bounded time only (3 s here, 30 s on the unit).
TEST_F(McuBoardTest, MissingFinalStatusGivesUp)
{
    Outcome o = runUpdate(pattern(1000, 5), "nostatus");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.log.find("no status from the mcu within 3 s after the end of data, update failed"),
              std::string::npos);
    EXPECT_GE(countOf(o.log, "mcu communication timeout!\n"), 5u);
    EXPECT_GE(o.seconds, 3.0);
    EXPECT_LT(o.seconds, 10.0);
}
#endif

} // namespace
