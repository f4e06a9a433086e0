// The video-decoder update against the decoder peer behind the board's
// /dev/rpmsg_rawdata.
#include "DecoderFrame.h"
#include "PeerTestUtil.h"

using namespace peertest;

namespace {

const char* const kPeer = "decoder_rawdata";

class DecoderBoardTest : public PeerBoardTest {
protected:
    DecoderBoardTest() : PeerBoardTest(kPeer, "tp68xx_fw", DECODER_TP68XX, DEC_DEV_PATH, kDecoderProtocol) {}
};

// Beyond 64 KiB the offsets need their full 32 bits.
TEST_F(DecoderBoardTest, DeliversWholeImage)
{
    for (size_t size : {size_t(129), size_t(100000)}) {
        SCOPED_TRACE(size);
        auto image = pattern(size, static_cast<uint32_t>(size));
        Outcome o = runUpdate(image, "");
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.opens, 1);
        EXPECT_NE(o.log.find("]  #### update module(tp68xx_fw) success!\n"), std::string::npos);
        EXPECT_EQ(countOf(o.log, "[WARNING]"), 0u);
        EXPECT_EQ(countOf(o.log, "re-send"), 0u);
        expectDelivered(image);
        // Every host frame had the layout the peer expects.
        EXPECT_EQ(readFile(peerLogPath(kPeer)).find("PROTOCOL"), std::string::npos);
        EXPECT_EQ(readFile("/tmp/tp68xx.bin"), std::string(image.begin(), image.end()));
    }
    // The last request of the 100000-byte image lies above 64 KiB.
    EXPECT_NE(readFile(peerLogPath(kPeer)).find("request 0x18680+0x80"), std::string::npos);
}

TEST_F(DecoderBoardTest, RefusesSmallImageBeforeOpeningDevice)
{
    for (size_t size : {size_t(0), size_t(128)}) {
        SCOPED_TRACE(size);
        Outcome o = runUpdate(pattern(size, 3), "");
        EXPECT_FALSE(o.ok);
        EXPECT_NE(o.log.find("lseek (file size)error("), std::string::npos);
        EXPECT_EQ(o.log.find("start to update"), std::string::npos);
        EXPECT_EQ(o.opens, 0);
        EXPECT_TRUE(o.runs.empty());
    }
}

// Misbehaviour the host survives with the whole image at the peer.
TEST_F(DecoderBoardTest, RecoversFromPeerMisbehaviour)
{
    struct Case {
        const char* opts;
        std::vector<const char*> hostLines;
        std::vector<const char*> absentLines;
        const char* peerLine;
    } cases[] = {
        // Waits for requests last 1 s: 2.5 s of silence before the first
        // request draw two re-sends of the size announcement.
        {"late=2500", {"mcu communication timeout, re-send\n"}, {}, "size announced again (re-send), ignored"},
        {"late=1500,late_at=3", {"mcu communication timeout, re-send\n"}, {}, "repeated block, ignored"},
        // The tagged message asks for 0x40: served only if the tag were ignored.
        {"tag", {}, {"req offset(0x40)", "mismatch", "Unkown"}, nullptr},
        {"order", {"request offset mismatch 0x80 0x0\n", "request offset mismatch 0x0 0x100\n"}, {}, nullptr},
        {"unknown",
         {"Unkown cmd 0xa5ee\n", "read data[0000 0x01]\nread data[0001 0xa5]\nread data[0002 0xee]\n"
                                 "read data[0003 0x03]\nread data[0004 0x00]\nread data[0005 0x01]\n"
                                 "read data[0006 0x02]\nread data[0007 0x03]\n"},
         {"read data[0008"},
         nullptr},
        {"short", {"read data err, read_sz 3\n"}, {}, nullptr},
        // The tag alone, then the rest of the message: put together again.
        {"split=1", {}, {"read data err", "Unkown", "re-send"}, "sent 00 | 0d01a502"},
        {"fail=once", {"CMD_UPD_STATUS 0x1\n", "update sequence restarts (run 2)"}, {}, nullptr},
        // After the end command only 3 is success: 0 restarts the sequence.
        {"end_status=0", {"CMD_UPD_STATUS 0x0\n", "update sequence restarts (run 2)", "CMD_UPD_STATUS 0x3\n"}, {},
         nullptr},
        {"beyond", {"request offset 0x8d0 beyond the image end 0x7d0\n", "end of file (0 "}, {}, nullptr},
        {"reqsize=0x100", {"request size not equal to 0x80\n", "shortened to 0xf5\n"}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts);
        auto image = pattern(2000, 42);
        Outcome o = runUpdate(image, c.opts);
        EXPECT_TRUE(o.ok);
        for (const char* line : c.hostLines)
            EXPECT_NE(o.log.find(line), std::string::npos) << line;
        for (const char* line : c.absentLines)
            EXPECT_EQ(o.log.find(line), std::string::npos) << line;
        if (c.peerLine != nullptr) {
            EXPECT_NE(readFile(peerLogPath(kPeer)).find(c.peerLine), std::string::npos) << c.peerLine;
        }
        expectDelivered(image);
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

TEST_F(DecoderBoardTest, TwelfthFailureInARowEndsUpdate)
{
    Outcome o = runUpdate(pattern(5000, 5), "fail=always,fail_at=size");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(countOf(o.log, "CMD_UPD_STATUS 0x1\n"), 12u);
    EXPECT_NE(o.log.find("12 failures in a row, update failed"), std::string::npos);
    EXPECT_EQ(o.runs.size(), 12u);
}

// Peers that would hold the update for ever end it in a bounded failure,
// with the line of the bound that caught them.
TEST_F(DecoderBoardTest, EndlessPeerMisbehaviourFailsBounded)
{
    struct Case {
        const char* opts;
        std::vector<LineCount> lines;
        double minSeconds, maxSeconds;
    } cases[] = {
        {"babble", {{"Unkown cmd 0xa5ee\n", 12}, {"12 failures in a row, update failed", 1}}, 1.0, 5.0},
        {"rerequest",
         {{"] req offset(0x0) req_size(0x80)!\n", 1 + 48 + 12},
          {"49 requests without new data for an image of 16 blocks, counted as failures from now on\n", 1},
          {"12 failures in a row, update failed", 1}},
         0.0, 10.0},
        {"hangup",
         {{"read frame data err, read_sz 0\n", 1},
          {"previous line repeated 11 more times\n", 1},
          {"12 failures in a row, update failed", 1}},
         0.6, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts);
        Outcome o = runUpdate(pattern(2000, 11), c.opts);
        expectBoundedFailure(o, c.lines, c.minSeconds, c.maxSeconds);
    }
    auto image = pattern(300, 12);
    EXPECT_TRUE(runUpdate(image, "").ok);
    expectDelivered(image);
}

TEST_F(DecoderBoardTest, MissingFinalStatusGivesUp)
{
    Outcome o = runUpdate(pattern(1000, 5), "nostatus");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.log.find("no status from the decoder within 3 s after the end of data, update failed"),
              std::string::npos);
    EXPECT_GE(countOf(o.log, "mcu communication timeout!\n"), 5u);
    EXPECT_GE(o.seconds, 3.0);
    EXPECT_LT(o.seconds, 10.0);
}

} // namespace
