// The peer faults the other peer tests leave out, at each step of the
// microcontroller and decoder transfers: the peer, in place of its answer to
// the size announcement (step "size"), of its second block request ("data")
// or of its final status ("end"), is silent, late, sends cut frames, garbage
// or a wrong status, or hangs up - and goes on doing so.  A lasting fault
// ends the update in a bounded time with a false result, the line of the
// bound that caught it and no success line; a late answer is still taken.
// docs/reliability.md has the whole grid and where the other cells are.
#include "DecoderFrame.h"
#include "McuFrame.h"
#include "PeerTestUtil.h"

using namespace peertest;

namespace {

struct Cell {
    const char* name;  // protocol_fault_step
    bool mcu;          // else the decoder
    const char* opts;
    bool recovers;     // the update completes (a late answer)
    std::vector<LineCount> lines;
    double minSeconds, maxSeconds;
};

std::ostream& operator<<(std::ostream& os, const Cell& c) { return os << c.name; }

// Waits: the microcontroller's 500 ms per request, the decoder's 1 s; the
// final status 500 ms each, at most 6 s in all (30 s on the unit); a hung-up
// read pauses 100 ms / 200 ms.  Images of 1024 bytes: 8 blocks.
const char* const kTwelve = "12 failures in a row, update failed";
const char* const kMcuNoStatus = "no status from the mcu within 6 s after the end of data, update failed";
const char* const kDecNoStatus = "no status from the decoder within 6 s after the end of data, update failed";

const Cell kCells[] = {
    // silent: the size announcement, then the last block, is sent again
    // at each empty wait.  (Microcontroller at "size" and both at "end":
    // the board tests.)
    {"decoder_silent_size", false, "silent", false,
     {{"mcu communication timeout, re-send\n", 12}, {kTwelve, 1}}, 11.0, 16.0},
    {"mcu_silent_data", true, "silent_at=2", false,
     {{"mcu communication timeout, re-send\n", 12}, {"mcu req offset(0x80) req_size(0x80)!\n", 1}, {kTwelve, 1}},
     5.5, 9.0},
    {"decoder_silent_data", false, "silent_at=2", false,
     {{"mcu communication timeout, re-send\n", 12}, {"] req offset(0x80) req_size(0x80)!\n", 1}, {kTwelve, 1}},
     11.0, 16.0},
    // late: a status after the end command that comes after a few empty
    // waits is still taken.  (Late requests: the board tests.)
    {"mcu_late_end", true, "status_late=1600", true,
     {{"mcu communication timeout!\n", kSome}, {"CMD_UPD_STATUS 0x3\n", 1}}, 1.6, 6.0},
    {"decoder_late_end", false, "status_late=1600", true,
     {{"mcu communication timeout!\n", kSome}, {"CMD_UPD_STATUS 0x3\n", 1}}, 1.6, 6.0},
    // short: a cut frame, again and again.  The serial one waits for its
    // missing bytes until the wait from its first byte ends; the decoder's
    // message is whole with a 3-byte frame inside.  After the end command
    // a cut frame is no status: the overall bound ends the wait.
    {"mcu_short_size", true, "babble=800,babble_at=0,babble_kind=short", false,
     {{"read data err, read_sz 2\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 7.0, 14.0},
    {"mcu_short_data", true, "babble=800,babble_at=2,babble_kind=short", false,
     {{"read data err, read_sz 2\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 7.0, 14.0},
    {"mcu_short_end", true, "babble=800,babble_at=end,babble_kind=short", false,
     {{"read frame data err, read_sz 2\n", 1}, {"previous line repeated", 1}, {kMcuNoStatus, 1}}, 6.0, 10.0},
    {"decoder_short_size", false, "babble,babble_at=0,babble_kind=short", false,
     {{"read data err, read_sz 3\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 0.5, 5.0},
    {"decoder_short_data", false, "babble,babble_at=2,babble_kind=short", false,
     {{"read data err, read_sz 3\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 0.5, 5.0},
    {"decoder_short_end", false, "babble,babble_at=end,babble_kind=short", false,
     {{"read frame data err, read_sz 3\n", 1}, {"previous line repeated", 1}, {kDecNoStatus, 1}}, 6.0, 10.0},
    // garbage: bytes whose length field says more than any message holds;
    // dropped at once (8 bytes, or more when two lots come in one read).
    // (Well-formed frames of an unknown command while serving: the board
    // tests' babble.)
    {"mcu_garbage_size", true, "babble,babble_at=0,babble_kind=garbage", false,
     {{"read data err, read_sz ", kSome}, {kTwelve, 1}}, 0.5, 5.0},
    {"mcu_garbage_data", true, "babble,babble_at=2,babble_kind=garbage", false,
     {{"read data err, read_sz ", kSome}, {kTwelve, 1}}, 0.5, 5.0},
    {"mcu_garbage_end", true, "babble,babble_at=end,babble_kind=garbage", false,
     {{"read frame data err, read_sz ", kSome}, {kMcuNoStatus, 1}}, 6.0, 10.0},
    {"decoder_garbage_size", false, "babble,babble_at=0,babble_kind=garbage", false,
     {{"read data err, read_sz ", kSome}, {kTwelve, 1}}, 0.5, 5.0},
    {"decoder_garbage_data", false, "babble,babble_at=2,babble_kind=garbage", false,
     {{"read data err, read_sz ", kSome}, {kTwelve, 1}}, 0.5, 5.0},
    {"decoder_garbage_end", false, "babble,babble_at=end,babble_kind=garbage", false,
     {{"read frame data err, read_sz ", kSome}, {kDecNoStatus, 1}}, 6.0, 10.0},
    {"mcu_unknown_end", true, "babble,babble_at=end", false,
     {{"Unkown cmd\n", 1}, {"previous line repeated", 1}, {kMcuNoStatus, 1}}, 6.0, 10.0},
    {"decoder_unknown_end", false, "babble,babble_at=end", false,
     {{"Unkown cmd\n", 1}, {"previous line repeated", 1}, {kDecNoStatus, 1}}, 6.0, 10.0},
    // wrong status: a failure status in place of the second request in
    // every run.  Each run's requests reset the failure count; the number
    // of runs ends it.  (At "size": the board tests; at "end": the
    // microcontroller's board test.)
    {"mcu_status_data", true, "data_status=5,status_after=2,always", false,
     {{"CMD_UPD_STATUS 0x5\n", 12}, {"update sequence restarts", 11}, {"the mcu failed 12 complete runs", 1}},
     5.5, 12.0},
    {"decoder_status_data", false, "data_status=5,status_after=2,always", false,
     {{"CMD_UPD_STATUS 0x5\n", 12}, {"update sequence restarts", 11}, {"the decoder failed 12 complete runs", 1}},
     0.0, 8.0},
    {"decoder_status_end", false, "fail=always", false,
     {{"CMD_UPD_STATUS 0x1\n", 12}, {"update sequence restarts", 11}, {"the decoder failed 12 complete runs", 1}},
     0.0, 10.0},
    // disconnect: the line hangs up; every read then returns 0 at once and
    // counts after its pause.  (At "end": the board tests.)
    {"mcu_disconnect_size", true, "hangup_at=0", false,
     {{"read data err, read_sz 0\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 1.2, 4.0},
    {"mcu_disconnect_data", true, "hangup_at=2", false,
     {{"read data err, read_sz 0\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 1.2, 4.0},
    {"decoder_disconnect_size", false, "hangup_at=0", false,
     {{"read data err, read_sz 0\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 2.4, 5.0},
    {"decoder_disconnect_data", false, "hangup_at=2", false,
     {{"read data err, read_sz 0\n", 1}, {"previous line repeated 11 more times\n", 1}, {kTwelve, 1}}, 2.4, 5.0},
};

class PeerFaultGrid : public PeerBoardTest, public testing::WithParamInterface<Cell> {
protected:
    PeerFaultGrid()
        : PeerBoardTest(GetParam().mcu ? "mcu_ttySS16" : "decoder_rawdata", GetParam().mcu ? "mcu_fw" : "tp68xx_fw",
                        GetParam().mcu ? REMOTE_MCU : DECODER_TP68XX, GetParam().mcu ? MCU_DEV_PATH : DEC_DEV_PATH,
                        GetParam().mcu ? kMcuProtocol : kDecoderProtocol)
    {
    }
};

TEST_P(PeerFaultGrid, BoundedAndNeverSuccessUnlessDelivered)
{
    const Cell& c = GetParam();
    auto image = pattern(1024, 77);
    Outcome o = runUpdate(image, c.opts);
    if (c.recovers) {
        EXPECT_TRUE(o.ok);
        expectLines(o.log, c.lines);
        EXPECT_GE(o.seconds, c.minSeconds);
        EXPECT_LE(o.seconds, c.maxSeconds);
        expectDelivered(image);
    } else {
        expectBoundedFailure(o, c.lines, c.minSeconds, c.maxSeconds);
    }
    // The device was opened once and closed again: the next update works.
    EXPECT_EQ(o.opens, 1);
    auto again = pattern(300, 78);
    EXPECT_TRUE(runUpdate(again, "").ok);
    expectDelivered(again);
}

INSTANTIATE_TEST_SUITE_P(Cells, PeerFaultGrid, testing::ValuesIn(kCells),
                         [](const testing::TestParamInfo<Cell>& i) { return std::string(i.param.name); });

} // namespace
