// The client's status loop on a board (private queues and shared context):
// messages go in through the real server-to-client queue, the clock is a
// fake one and the pictures are recorded instead of drawn.
#include <climits>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "UpgradeClient.h"

namespace {

struct Draw {
    std::string warn, version;
    unsigned pct;
    bool operator==(const Draw& o) const { return warn == o.warn && version == o.version && pct == o.pct; }
};

time_t g_now = 1000;
std::vector<Draw> g_draws;

time_t fakeNow()
{
    return g_now;
}

void record(const char* warn, const char* version, unsigned pct)
{
    g_draws.push_back({warn ? warn : "(null)", version ? version : "(null)", pct});
}

std::ostream& operator<<(std::ostream& os, const Draw& d)
{
    return os << "{" << d.warn.substr(0, 8) << ", \"" << d.version << "\", " << d.pct << "}";
}

class ClientLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        g_draws.clear();
        c.m_now = fakeNow;
        c.m_draw = record;
        ctx = c.getShmDataCtx();
        ASSERT_NE(ctx, nullptr);
    }
    void post(int code) { ASSERT_TRUE(c.upgSndStat(code, 0)); }
    void packageInfo(uint64_t size, const char* version)
    {
        ctx->pkgHeader.pkgSize = size;
        memset(ctx->pkgHeader.app_ver, 0, sizeof(ctx->pkgHeader.app_ver));
        strncpy(ctx->pkgHeader.app_ver, version, sizeof(ctx->pkgHeader.app_ver) - 1);
        post(STAT_PKG_INFO);
    }
    // One pass at the given time; what it drew.
    std::vector<Draw> passAt(time_t t)
    {
        g_now = t;
        g_draws.clear();
        captureStdout([&] { c.loopPass(st); });
        return g_draws;
    }
    unsigned queued()
    {
        msqid_ds ds{};
        EXPECT_EQ(msgctl(RecoveryUpgrade::g_s_mq, IPC_STAT, &ds), 0);
        return static_cast<unsigned>(ds.msg_qnum);
    }

    UpgradeClient c;
    UpgradeClient::LoopState st;
    ShmDataCtx* ctx = nullptr;
};

const std::string kNote = CLIENT_NOTE_TEXT;

}  // namespace

// The server never reads the requests: 200 starts' worth of them return
// at once, those the full queue cannot take dropped.
TEST_F(ClientLoop, RequestsNobodyReadsDoNotBlock)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        int sent = 0;
        for (int i = 0; i < 200; ++i)
            sent += c.sndReqCmd(CMD_UPG_REQUEST, "package") ? 1 : 0;
        (void)!write(out[1], &sent, sizeof(sent));
        _exit(0);
    }
    close(out[1]);
    pollfd p = {out[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the sends block";
    int sent = -1;
    ASSERT_EQ(read(out[0], &sent, sizeof(sent)), static_cast<ssize_t>(sizeof(sent)));
    close(out[0]);
    waitpid(child, nullptr, 0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 200) << "the queue was never full";
    msqid_ds ds{};
    ASSERT_EQ(msgctl(RecoveryUpgrade::g_c_mq < 0 ? msgget(CLIENT_MQ_KEY, 0) : RecoveryUpgrade::g_c_mq, IPC_STAT, &ds),
              0);
    EXPECT_EQ(static_cast<int>(ds.msg_qnum), sent);
}

TEST_F(ClientLoop, StartBeforePackageInfoShowsTenUntilTheEstimateArrives)
{
    post(STAT_UPD_START);
    EXPECT_EQ(passAt(1000), (std::vector<Draw>{{kNote, "", 10}}));
    EXPECT_TRUE(passAt(1030).empty());  // estimate 0: still 10, nothing new
    packageInfo(50ull << 20, "7.8.9-rc1");  // 50 MiB: 10 s
    // 30 s into a 10 s phase: 80 * 30 / 10 + 10 = 250, shown as 99.
    EXPECT_EQ(passAt(1030), (std::vector<Draw>{{kNote, "7.8.9", 99}}));
}

TEST_F(ClientLoop, TimedPercentageRisesClampsAtNinetyNineAndOnlyCompletionShowsAHundred)
{
    packageInfo(100ull << 20, "1.2");  // 100 MiB: 20 s
    EXPECT_TRUE(passAt(990).empty());  // package info alone draws nothing
    post(STAT_UPD_START);
    struct Step {
        time_t t;
        std::vector<Draw> want;
    } steps[] = {
        {1000, {{kNote, "1.2", 10}}},
        {1000, {}},                    // no time gone: nothing new
        {1005, {{kNote, "1.2", 30}}},  // 80 * 5 / 20 + 10
        {1011, {{kNote, "1.2", 54}}},
        {1010, {}},                    // never goes down
        {1019, {{kNote, "1.2", 86}}},
        {1020, {{kNote, "1.2", 90}}},
        {1040, {{kNote, "1.2", 99}}},  // 170 clamped
        {1600, {{kNote, "1.2", 99}}},
    };
    for (const Step& s : steps)
        EXPECT_EQ(passAt(s.t), s.want) << "at " << s.t;
    post(STAT_UPD_SUCCESS);
    EXPECT_EQ(passAt(1601), (std::vector<Draw>{{kNote, "1.2", 100}}));
    EXPECT_EQ(passAt(1602), (std::vector<Draw>{{kNote, "1.2", 100}}));  // redrawn every pass
}

TEST_F(ClientLoop, SyncPhaseUsesTheFixedEstimate)
{
    post(STAT_SYNC_INFO);
    post(STAT_SYNC_START);
    EXPECT_TRUE(passAt(1000).empty());  // the info message takes this pass
    EXPECT_EQ(passAt(1000), (std::vector<Draw>{{"SYNC", "", 10}}));
    EXPECT_EQ(passAt(1120), (std::vector<Draw>{{"SYNC", "", 50}}));  // 80 * 120 / 240 + 10
    post(STAT_SYNC_DONE);
    EXPECT_EQ(passAt(1121), (std::vector<Draw>{{"SYNC", "", 100}}));
}

TEST_F(ClientLoop, OneMessagePerPass)
{
    post(STAT_USB_REMOVED);
    post(STAT_USB_RESET);
    post(STAT_UPD_START);
    EXPECT_EQ(queued(), 3u);
    std::string out = captureStdout([&] { EXPECT_TRUE(c.loopPass(st)); });
    EXPECT_EQ(queued(), 2u);
    EXPECT_NE(out.find("[DEBUG][loopMsgHandler:"), std::string::npos) << out;
    EXPECT_NE(out.find("] client: recv cmd(2) value(0)\n"), std::string::npos) << out;
    EXPECT_TRUE(passAt(1000).empty());  // the reset: nothing to draw
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(passAt(1000), (std::vector<Draw>{{kNote, "", 10}}));
    EXPECT_EQ(queued(), 0u);
    out = captureStdout([&] { EXPECT_FALSE(c.loopPass(st)); });
    EXPECT_EQ(out, "");  // an empty queue is not reported
}

TEST_F(ClientLoop, UsbEventsChangeNothingAndFailOrAbortStopTheDrawing)
{
    packageInfo(100ull << 20, "v1");
    post(STAT_UPD_START);
    passAt(1000);
    passAt(1000);
    post(STAT_USB_REMOVED);
    EXPECT_EQ(passAt(1005), (std::vector<Draw>{{kNote, "v1", 30}}));  // the phase goes on
    post(STAT_USB_RESET);
    EXPECT_EQ(passAt(1010), (std::vector<Draw>{{kNote, "v1", 50}}));
    post(STAT_UPD_ABORT);
    EXPECT_TRUE(passAt(1015).empty());
    EXPECT_TRUE(passAt(1100).empty());
    post(STAT_UPD_START);
    EXPECT_EQ(passAt(1200), (std::vector<Draw>{{kNote, "v1", 10}}));  // a new phase from 10
    post(STAT_UPD_FAIL);
    EXPECT_TRUE(passAt(1205).empty());
    EXPECT_TRUE(passAt(1300).empty());
}

// Not in the original arithmetic: a wall clock stepped back during a phase
// would make the elapsed time negative and, compared unsigned, jump to 99.
TEST_F(ClientLoop, ClockSteppedBackAndHugePackagesStayInRange)
{
    packageInfo(~0ull, "big");  // estimate beyond an int: limited
    post(STAT_UPD_START);
    passAt(1000);
    EXPECT_EQ(passAt(5000), (std::vector<Draw>{{kNote, "big", 10}}));
    EXPECT_EQ(st.estimate, INT_MAX);
    packageInfo(10ull << 20, "big");  // 2 s
    post(STAT_UPD_START);
    passAt(2000);
    EXPECT_EQ(passAt(2000), (std::vector<Draw>{{kNote, "big", 10}}));
    EXPECT_TRUE(passAt(1000).empty());  // stepped back by 1000 s: still 10
    EXPECT_EQ(passAt(2001), (std::vector<Draw>{{kNote, "big", 50}}));
}
