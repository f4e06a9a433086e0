// Whole updates against both peers on the board, one table over the two
// protocols: images delivered, misbehaviour the host survives, peers that
// would hold the update for ever, a failure after every size announcement
// and a missing final status.  One board per row.  The tests each protocol
// alone has are in tests/mcu/ and tests/decoder/.
#include "DecoderFrame.h"
#include "McuFrame.h"
#include "PeerTestUtil.h"

using namespace peertest;

namespace {

struct Row {
    const char* name;  // protocol_case
    bool mcu;          // else the decoder
    const char* opts;
    size_t size;
    bool ok;  // the update succeeds with the image at the peer
    std::vector<LineCount> lines;    // host lines: count, kSome at least once, 0 never
    std::vector<LineCount> atLeast;  // host lines at least this often
    std::vector<const char*> peerLines;
    double minSeconds, maxSeconds;  // of a failure
    int runs;                       // the peer's runs of the update, -1 unchecked
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

const char* const kTwelve = "12 failures in a row, update failed";
const char* const kMcuSuccess = "]  #### update module(mcu_fw) success!\n";
const char* const kDecSuccess = "]  #### update module(tp68xx_fw) success!\n";

const Row kRows[] = {
    // Whole images: 65535 bytes is the largest the serial 16-bit offsets
    // address; the decoder's offsets need their 32 bits beyond 64 KiB.
    {"mcu_deliver_129", true, "", 129, true, {{kMcuSuccess, 1}, {"re-send", 0}, {"[WARNING]", 0}}, {}, {}, 0, 0, 1},
    {"mcu_deliver_20000", true, "", 20000, true, {{kMcuSuccess, 1}, {"re-send", 0}, {"[WARNING]", 0}}, {}, {}, 0, 0, 1},
    {"mcu_deliver_65535", true, "", 65535, true, {{kMcuSuccess, 1}, {"re-send", 0}, {"[WARNING]", 0}}, {}, {}, 0, 0, 1},
    {"decoder_deliver_129", false, "", 129, true, {{kDecSuccess, 1}, {"re-send", 0}, {"[WARNING]", 0}}, {}, {}, 0, 0,
     1},
    {"decoder_deliver_100000", false, "", 100000, true, {{kDecSuccess, 1}, {"re-send", 0}, {"[WARNING]", 0}}, {},
     {"request 0x18680+0x80"}, 0, 0, 1},

    // Misbehaviour the host survives.  Nothing asked yet: the size
    // announcement is sent again (the decoder's 1 s waits: 2.5 s of silence
    // draw two re-sends).
    {"mcu_late", true, "late=1200", 2000, true,
     {{"]  #### module:mcu_fw start to update", kSome}}, {{"mcu communication timeout, re-send\n", 1}},
     {"size announced again (re-send), ignored"}, 0, 0, -1},
    {"decoder_late", false, "late=2500", 2000, true, {}, {{"mcu communication timeout, re-send\n", 1}},
     {"size announced again (re-send), ignored"}, 0, 0, -1},
    {"mcu_late_block", true, "late=800,late_at=3", 2000, true, {}, {{"mcu communication timeout, re-send\n", 1}},
     {"repeated block, ignored"}, 0, 0, -1},
    {"decoder_late_block", false, "late=1500,late_at=3", 2000, true, {},
     {{"mcu communication timeout, re-send\n", 1}}, {"repeated block, ignored"}, 0, 0, -1},
    {"mcu_order", true, "order", 2000, true,
     {{"mcu request offset mismatch 0x80 0x0\n", kSome},
      {"mcu request offset mismatch 0x0 0x100\n", kSome},
      {"mcu request offset mismatch 0x100 0x80\n", kSome}},
     {}, {}, 0, 0, -1},
    {"decoder_order", false, "order", 2000, true,
     {{"request offset mismatch 0x80 0x0\n", kSome}, {"request offset mismatch 0x0 0x100\n", kSome}}, {}, {}, 0, 0,
     -1},
    {"mcu_unknown", true, "unknown", 2000, true,
     {{"Unkown cmd 0x5199\n", kSome},
      {"read data[0000 0x02]\nread data[0001 0x51]\nread data[0002 0x99]\nread data[0003 0x04]\n"
       "read data[0004 0x00]\nread data[0005 0x01]\nread data[0006 0x02]\nread data[0007 0x03]\n",
       kSome}},
     {}, {}, 0, 0, -1},
    {"decoder_unknown", false, "unknown", 2000, true,
     {{"Unkown cmd 0xa5ee\n", kSome},
      {"read data[0000 0x01]\nread data[0001 0xa5]\nread data[0002 0xee]\nread data[0003 0x03]\n"
       "read data[0004 0x00]\nread data[0005 0x01]\nread data[0006 0x02]\nread data[0007 0x03]\n",
       kSome},
      {"read data[0008", 0}},
     {}, {}, 0, 0, -1},
    {"mcu_short", true, "short", 2000, true, {{"read data err, read_sz 2\n", kSome}}, {}, {}, 0, 0, -1},
    {"decoder_short", false, "short", 2000, true, {{"read data err, read_sz 3\n", kSome}}, {}, {}, 0, 0, -1},
    // A UART delivers a 13-byte request as 4 + 9 bytes, or a lone first
    // byte; rpmsg the tag alone, then the rest: put together again.
    {"mcu_split", true, "split", 2000, true, {{"read data err", 0}, {"Unkown", 0}, {"re-send", 0}}, {},
     {"sent 02511009 | 00"}, 0, 0, -1},
    {"mcu_split_byte", true, "split=1,split_gap=80", 2000, true,
     {{"read data err", 0}, {"Unkown", 0}, {"re-send", 0}}, {}, {"sent 02 | 5110"}, 0, 0, -1},
    {"decoder_split_byte", false, "split=1", 2000, true, {{"read data err", 0}, {"Unkown", 0}, {"re-send", 0}},
     {}, {"sent 00 | 0d01a502"}, 0, 0, -1},
    // The tagged message asks for 0x40: served only if the tag were ignored.
    {"decoder_tag", false, "tag", 2000, true, {{"req offset(0x40)", 0}, {"mismatch", 0}, {"Unkown", 0}}, {}, {}, 0,
     0, -1},
    {"mcu_fail_once", true, "fail=once", 2000, true,
     {{"CMD_UPD_STATUS 0x1\n", kSome}, {"update sequence restarts (run 2)", kSome}}, {}, {}, 0, 0, 2},
    {"decoder_fail_once", false, "fail=once", 2000, true,
     {{"CMD_UPD_STATUS 0x1\n", kSome}, {"update sequence restarts (run 2)", kSome}}, {}, {}, 0, 0, 2},
    {"mcu_fail_once_size", true, "fail=once,fail_at=size", 2000, true,
     {{"CMD_UPD_STATUS 0x1\n", kSome}, {"update sequence restarts (run 2)", kSome}}, {}, {}, 0, 0, -1},
    // After the end command only 3 is success: 0 restarts the sequence.
    {"decoder_end_status_0", false, "end_status=0", 2000, true,
     {{"CMD_UPD_STATUS 0x0\n", kSome}, {"update sequence restarts (run 2)", kSome}, {"CMD_UPD_STATUS 0x3\n", kSome}},
     {}, {}, 0, 0, 2},
    {"mcu_beyond", true, "beyond", 2000, true,
     {{"mcu request offset 0x8d0 beyond the image end 0x7d0\n", kSome},
      {"end of file (0 ", kSome},
      {"CMD_UPD_STATUS 0x1\n", kSome}},
     {}, {}, 0, 0, -1},
    {"decoder_beyond", false, "beyond", 2000, true,
     {{"request offset 0x8d0 beyond the image end 0x7d0\n", kSome}, {"end of file (0 ", kSome}}, {}, {}, 0, 0, -1},
    // The serial reply carries the shortened size, which the peer notes.
    {"mcu_reqsize", true, "reqsize=0x100", 2000, true,
     {{"mcu request size not equal to 0x80\n", kSome}, {"shortened to 0xf7\n", kSome}}, {},
     {"PROTOCOL: size field 0xf7 differs from the request"}, 0, 0, -1},
    {"decoder_reqsize", false, "reqsize=0x100", 2000, true,
     {{"request size not equal to 0x80\n", kSome}, {"shortened to 0xf5\n", kSome}}, {}, {}, 0, 0, -1},

    // Peers that would hold the update for ever: a failure in a bounded
    // time, with the line of the bound that caught it.  Unknown frames
    // instead of requests count as failures.
    {"mcu_babble", true, "babble", 2000, false, {{"Unkown cmd 0x5199\n", 12}, {kTwelve, 1}}, {}, {}, 1.0, 5.0, -1},
    {"decoder_babble", false, "babble", 2000, false, {{"Unkown cmd 0xa5ee\n", 12}, {kTwelve, 1}}, {}, {}, 1.0, 5.0,
     -1},
    // Block 0 for ever: 2 x 16 blocks + 16 requests without new data are
    // served, each after that is a failure.
    {"mcu_rerequest", true, "rerequest", 2000, false,
     {{"mcu req offset(0x0) req_size(0x80)!\n", 1 + 48 + 12},
      {"48 requests without new data", 0},
      {"49 requests without new data for an image of 16 blocks, counted as failures from now on\n", 1},
      {kTwelve, 1}},
     {}, {}, 0.0, 10.0, -1},
    {"decoder_rerequest", false, "rerequest", 2000, false,
     {{"] req offset(0x0) req_size(0x80)!\n", 1 + 48 + 12},
      {"48 requests without new data", 0},
      {"49 requests without new data for an image of 16 blocks, counted as failures from now on\n", 1},
      {kTwelve, 1}},
     {}, {}, 0.0, 10.0, -1},
    // A line hung up after the end command reads 0 bytes at once, for ever:
    // each read is a failed wait of 100 ms (500 ms on the unit), logged once.
    {"mcu_hangup", true, "hangup", 2000, false,
     {{"read frame data err, read_sz 0\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, {}, {},
     1.2, 5.0, -1},
    {"decoder_hangup", false, "hangup", 2000, false,
     {{"read frame data err, read_sz 0\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, {}, {},
     1.2, 5.0, -1},
    // Eleven unknown frames before every request: the failure count never
    // reaches its limit, the time of the data phase does (10 s + one 500 ms
    // wait per block).
    {"mcu_babble_data_phase", true, "babble=250,babble_n=11", 1024, false,
     {{"data phase of run 1 longer than 14 s for an image of 1024 bytes, update failed\n", 1}}, {}, {}, 14.0, 17.0,
     -1},

    // A failure status after every size announcement: the twelfth in a row
    // ends the update.
    {"mcu_twelfth_failure", true, "fail=always,fail_at=size", 20000, false,
     {{"CMD_UPD_STATUS 0x1\n", 12}, {"update sequence restarts", 11}, {kTwelve, 1}}, {}, {}, 0.0, 20.0, 12},
    {"decoder_twelfth_failure", false, "fail=always,fail_at=size", 5000, false,
     {{"CMD_UPD_STATUS 0x1\n", 12}, {"update sequence restarts", 11}, {kTwelve, 1}}, {}, {}, 0.0, 20.0, 12},

    // No answer to the end command holds the update for a bounded time only
    // (6 s here, 30 s on the unit): one time-out line per 500 ms wait.
    {"mcu_no_status", true, "nostatus", 1000, false,
     {{"no status from the mcu within 6 s after the end of data, update failed", 1}},
     {{"mcu communication timeout!\n", 11}}, {}, 6.0, 12.0, -1},
    {"decoder_no_status", false, "nostatus", 1000, false,
     {{"no status from the decoder within 6 s after the end of data, update failed", 1}},
     {{"mcu communication timeout!\n", 11}}, {}, 6.0, 12.0, -1},
};

class PeerProtocolTable : public PeerBoardTest, public testing::WithParamInterface<Row> {
protected:
    PeerProtocolTable()
        : PeerBoardTest(peer(), GetParam().mcu ? "mcu_fw" : "tp68xx_fw", GetParam().mcu ? REMOTE_MCU : DECODER_TP68XX,
                        GetParam().mcu ? MCU_DEV_PATH : DEC_DEV_PATH,
                        GetParam().mcu ? kMcuProtocol : kDecoderProtocol)
    {
    }
    static const char* peer() { return GetParam().mcu ? "mcu_ttySS16" : "decoder_rawdata"; }
    // Both start commands reached the microcontroller.
    static const char* starts() { return GetParam().mcu ? "2" : nullptr; }
};

TEST_P(PeerProtocolTable, UpdateEndsAsTheRowSays)
{
    const Row& r = GetParam();
    auto image = pattern(r.size, static_cast<uint32_t>(r.size) + 11);
    Outcome o = runUpdate(image, r.opts);
    if (r.ok) {
        EXPECT_TRUE(o.ok);
        expectLines(o.log, r.lines);
        expectDelivered(image, starts());
        EXPECT_EQ(readFile(r.mcu ? "/tmp/mcu.bin" : "/tmp/tp68xx.bin"), std::string(image.begin(), image.end()));
    } else {
        expectBoundedFailure(o, r.lines, r.minSeconds, r.maxSeconds);
    }
    for (const LineCount& l : r.atLeast)
        EXPECT_GE(countOf(o.log, l.first), l.second) << l.first;
    // Every host frame had the layout the peer expects, but for the remark
    // the row names.
    const std::string peerLog = readFile(peerLogPath(peer()));
    size_t remarks = 0;
    for (const char* line : r.peerLines) {
        EXPECT_NE(peerLog.find(line), std::string::npos) << line;
        if (std::string(line).rfind("PROTOCOL", 0) == 0)
            remarks += countOf(peerLog, line);
    }
    EXPECT_EQ(countOf(peerLog, "PROTOCOL"), remarks) << peerLog;
    if (r.runs >= 0) {
        EXPECT_EQ(o.runs.size(), static_cast<size_t>(r.runs));
    }
    // The device was opened once and closed again: the next update works.
    EXPECT_EQ(o.opens, 1);
    if (!r.ok) {
        auto again = pattern(300, 12);
        EXPECT_TRUE(runUpdate(again, "").ok);
        expectDelivered(again, starts());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PeerProtocolTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

} // namespace
