// The serial microcontroller update against the microcontroller peer on the
// board's /dev/ttySS16: what only this protocol has.  What both peers share
// is one table in tests/peerfault/peer_protocol_table_test.cpp.
#include "McuFrame.h"
#include "PeerTestUtil.h"

using namespace peertest;

namespace {

const char* const kPeer = "mcu_ttySS16";

class McuBoardTest : public PeerBoardTest {
protected:
    McuBoardTest() : PeerBoardTest(kPeer, "mcu_fw", REMOTE_MCU, MCU_DEV_PATH, kMcuProtocol) {}
};

#ifndef MCU_FAIL_FROM_BOARD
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
        expectRefusedBeforeOpen(runUpdate(pattern(c.size, 7), ""), c.line);
    }
}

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

#else

// Failure without a data request between ends the update at the twelfth,
// with the misbehaviour set by the board's options (the table over both
// protocols sets it per update).
TEST_F(McuBoardTest, TwelfthFailureInARowEndsUpdate)
{
    Outcome o = runUpdate(pattern(20000, 5), "");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(countOf(o.log, "CMD_UPD_STATUS 0x1\n"), 12u);
    EXPECT_EQ(countOf(o.log, "update sequence restarts"), 11u);
    EXPECT_NE(o.log.find("12 failures in a row, update failed"), std::string::npos);
    EXPECT_EQ(o.runs.size(), 12u);
}

#endif

} // namespace
