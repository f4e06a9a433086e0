// A remote processor that takes no frames (the board's rproc_css0 peer with
// "silent"): the frames of every step go out while the line has room; once it
// is full, each send fails after a bounded wait with its caller's line.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "RecoveryUpgrade.h"
#include "RemoteProc.h"

namespace {

double secondsOf(const std::function<void()>& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(RprocSilent, FullLineFailsEachStepAfterABoundedWait)
{
    const uint8_t one = 1;
    // Status, result and reset request: the line still has room.
    EXPECT_EQ(rprocSendFrame(RPROC_CMD_UPD_STAT, &one, 1), RPROC_SENT);
    EXPECT_EQ(rprocSendFrame(RPROC_CMD_UPD_RESULT, &one, 1), RPROC_SENT);
    EXPECT_EQ(rprocSendFrame(RPROC_CMD_REBOOT, nullptr, 0), RPROC_SENT);

    // Fill it: a pty holds some kilobytes.  The send that meets the end of
    // the room may get part of its frame out (a frame cut short fails too).
    int sent = 3;
    RprocSendStatus st = RPROC_SENT;
    while (st == RPROC_SENT && sent < 100000) {
        st = rprocSendFrame(RPROC_CMD_UPD_STAT, &one, 1);
        if (st == RPROC_SENT)
            sent++;
    }
    ASSERT_EQ(st, RPROC_WRITE_FAILED) << sent << " frames sent";

    // From now on every step waits for room, within the bound, and fails.
    for (uint8_t cmd : {RPROC_CMD_UPD_STAT, RPROC_CMD_UPD_RESULT}) {
        SCOPED_TRACE(cmd);
        int err = 0;
        double s = secondsOf([&] {
            st = rprocSendFrame(cmd, &one, 1);
            err = errno;
        });
        EXPECT_EQ(st, RPROC_WRITE_FAILED);
        EXPECT_EQ(err, EAGAIN);
        EXPECT_GE(s, RPROC_WRITE_WAIT_MS / 1000.0 - 0.1);
        EXPECT_LT(s, RPROC_WRITE_WAIT_MS / 1000.0 + 2.0);
    }
    RecoveryUpgrade upg;
    std::string out;
    double s = secondsOf([&] { out = captureStdout([&] { upg.systemReboot(); }); });
    EXPECT_NE(out.find("] write /dev/rpmsg_css0 fail!\n"), std::string::npos) << out;
    EXPECT_LT(s, RPROC_WRITE_WAIT_MS / 1000.0 + 2.0);
}

// The remote processor gone (its device node with it): the reset request
// fails at once with its line.
TEST(RprocSilent, MissingDeviceFailsAtOnce)
{
    ASSERT_EQ(rename(RPROC_CTRL_DEV, "/dev/rpmsg_css0.away"), 0);
    RecoveryUpgrade upg;
    std::string out;
    double s = secondsOf([&] { out = captureStdout([&] { upg.systemReboot(); }); });
    EXPECT_NE(out.find("] open /dev/rpmsg_css0 fail!\n"), std::string::npos) << out;
    EXPECT_LT(s, 1.0);
}

} // namespace
