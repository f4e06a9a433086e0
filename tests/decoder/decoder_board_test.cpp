// The video-decoder update against the decoder peer behind the board's
// /dev/rpmsg_rawdata: what only this protocol has.  What both peers share
// is one table in tests/peerfault/peer_protocol_table_test.cpp.
#include "DecoderFrame.h"
#include "PeerTestUtil.h"

using namespace peertest;

namespace {

const char* const kPeer = "decoder_rawdata";

class DecoderBoardTest : public PeerBoardTest {
protected:
    DecoderBoardTest() : PeerBoardTest(kPeer, "tp68xx_fw", DECODER_TP68XX, DEC_DEV_PATH, kDecoderProtocol) {}
};

TEST_F(DecoderBoardTest, RefusesSmallImageBeforeOpeningDevice)
{
    for (size_t size : {size_t(0), size_t(128)}) {
        SCOPED_TRACE(size);
        expectRefusedBeforeOpen(runUpdate(pattern(size, 3), ""), "lseek (file size)error(");
    }
}

// While blocks are still requested, status 0 means the decoder is done.
TEST_F(DecoderBoardTest, StatusZeroDuringDataPhaseIsSuccess)
{
    Outcome o = runUpdate(pattern(2000, 42), "data_status=0,status_after=2");
    EXPECT_TRUE(o.ok);
    EXPECT_NE(o.log.find("CMD_UPD_STATUS 0x0\n"), std::string::npos);
    EXPECT_EQ(countOf(o.log, "req offset("), 2u);
    EXPECT_EQ(o.log.find("restarts"), std::string::npos);
}

} // namespace
