// The bound on the final status of both peers' transfers at the unit's own
// value: the algorithms as the unit runs them, against peers that never
// answer the end command.  The other peer tests run the same engine with the
// bound cut to a fifth.
#include "DecoderFrame.h"
#include "McuFrame.h"
#include "PeerTestUtil.h"

using namespace peertest;

namespace {

struct Bound {
    const char* name;
    bool mcu;  // else the decoder
    const char* opts;
    const char* line;
    double minSeconds, maxSeconds;
};

std::ostream& operator<<(std::ostream& os, const Bound& b) { return os << b.name; }

const Bound kBounds[] = {
    {"mcu_status", true, "nostatus", "no status from the mcu within 30 s after the end of data, update failed\n",
     30.0, 36.0},
    {"decoder_status", false, "nostatus",
     "no status from the decoder within 30 s after the end of data, update failed\n", 30.0, 36.0},
};

class PeerBoundFullTime : public PeerBoardTest, public testing::WithParamInterface<Bound> {
protected:
    PeerBoundFullTime()
        : PeerBoardTest(GetParam().mcu ? "mcu_ttySS16" : "decoder_rawdata", GetParam().mcu ? "mcu_fw" : "tp68xx_fw",
                        GetParam().mcu ? REMOTE_MCU : DECODER_TP68XX, GetParam().mcu ? MCU_DEV_PATH : DEC_DEV_PATH,
                        GetParam().mcu ? kMcuProtocol : kDecoderProtocol)
    {
        fullTime = true;
    }
};

TEST_P(PeerBoundFullTime, EndsUpdateAtUnitValue)
{
    const Bound& b = GetParam();
    Outcome o = runUpdate(pattern(1024, 31), b.opts);
    expectBoundedFailure(o, {{b.line, 1}}, b.minSeconds, b.maxSeconds);
    EXPECT_EQ(o.opens, 1);
}

INSTANTIATE_TEST_SUITE_P(Bounds, PeerBoundFullTime, testing::ValuesIn(kBounds),
                         [](const testing::TestParamInfo<Bound>& i) { return std::string(i.param.name); });

} // namespace
