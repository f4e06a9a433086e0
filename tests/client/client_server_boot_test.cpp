// upgrade_client beside upgrade_server in one boot of the board during an
// OTA update: the server installs the package and asks for the reset, the
// client shows the statuses it gets on the board's display.  Judged from
// the host afterwards: the flag and eMMC images, the client's output and the
// PNG series of the state directory.
#include <gtest/gtest.h>

#include "ScreenFrames.h"
#include "ServerTestUtil.h"
#include "UpgradeClient.h"

using namespace srvtest;
using namespace screenframes;

namespace {

TEST(ClientServerBoot, OtaUpdateShownFromNoteScreenToFullBarBeforeTheReset)
{
    TempDir dir{"client_srv"};
    const std::string state = dir.file("state");
    const std::string clientOut = dir.file("client.out");
    auto board = [&](const std::string& options, const std::string& script) {
        EXPECT_TRUE(writeText(dir.file("step.sh"), script + "\n"));
        return run("timeout 600 " UPG_SOURCE_DIR "/sim/boardsim run --state " + state + " --bin " UPG_BIN_DIR " " +
                   options + " -- sh " + dir.file("step.sh"));
    };

    // Boot 0 by hand: the package on the OTA partition; then the request.
    std::vector<RawModule> mods = {mmc("kernel", P5, 0, 40000, 2), mmc("app", P6, MiB, 50000, 3),
                                   mmc("data", P6, 4 * MiB, 30000, 4)};
    ASSERT_TRUE(writeFile(dir.file("pkg.bin"), rawPackage(RawHeader(), mods)));
    ASSERT_EQ(board("--no-peers --no-screen-series", otaPlaceCmd(dir.file("pkg.bin"), "pkg.bin")).status, 0);
    UpgradeFlag request = makeFlag(UPG_FLAG_OTA, "pkg.bin", 'a', UPG_STATE_UNSET);
    ASSERT_TRUE(writeAt(state + "/mtd0.img", FLAG_OFF, flagBytes(request)));

    // The boot: both programs side by side, ended by the server's reset
    // request.  The server starts once the client shows its first picture
    // (frame 3), so the client's start-up (slow under an emulator) does not
    // eat into the seconds between the last status and the reset.
    Result r = board("--on-reset halt", tool("upgrade_client") + " >" + clientOut + " 2>&1 &\n" +
                                            "i=0; while [ ! -e '" + frameName(state + "/screen", 3) +
                                            "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n" +
                                            "exec " + tool("upgrade_server"));
    const std::string client = readText(clientOut);
    ASSERT_EQ(r.status, 0) << "the boot must end with the reset\n" << r.out << client;

    // The server's result.
    UpgradeFlag f = flagFrom(readAt(state + "/mtd0.img", FLAG_OFF, 512));
    EXPECT_EQ(f.flag, 0u);
    EXPECT_EQ(f.state, UPG_STATE_SUCCESS);
    EXPECT_EQ(f.slot, 'b');
    for (const RawModule& m : mods) {
        const uint64_t base = m.pathA == std::string(P5) ? 16 * MiB : 1316 * MiB;
        EXPECT_EQ(readAt(state + "/mmcblk0.img", base + m.offA, m.data.size()), m.data) << m.name;
    }

    // The client got the statuses in the server's order.
    const size_t info = client.find("client: recv cmd(4)"), start = client.find("client: recv cmd(8)"),
                 done = client.find("client: recv cmd(13)");
    ASSERT_NE(info, std::string::npos) << client;
    ASSERT_NE(start, std::string::npos) << client;
    ASSERT_NE(done, std::string::npos) << client;
    EXPECT_LT(info, start);
    EXPECT_LT(start, done);

    // SetCrtc and the first flip show black buffer 0, the note screen at 0 %
    // follows, the bar never shrinks and the last picture is the full bar.
    const std::string screen = state + "/screen";
    const int n = frameCount(screen);
    ASSERT_GE(n, 4);
    Picture first = decode(frameName(screen, 1));
    ASSERT_EQ(first.w, 1280);
    ASSERT_EQ(first.h, 720);
    for (uint32_t v : first.px)
        ASSERT_EQ(v, 0u);
    std::vector<int> bars;
    for (int i = 3; i <= n; i++)
        bars.push_back(segments(decode(frameName(screen, i))));
    EXPECT_EQ(bars.front(), 0);
    for (size_t i = 1; i < bars.size(); i++)
        EXPECT_LE(bars[i - 1], bars[i]) << "frame " << i + 3;
    Picture last = decode(frameName(screen, n));
    ASSERT_EQ(last.w, 1280);
    // The last picture is the painter's for the end of the update, pixel for
    // pixel: the full bar, the "... 100%" line, the note and the logo.
    const std::string ref = dir.file("ref.raw");
    Result painted = board("--no-peers --no-emmc --no-screen-series",
                           paintCommand(ref, 1280, 720, "/boot/logo.rgb", CLIENT_NOTE_TEXT, RawHeader().appVer, 100));
    ASSERT_EQ(painted.status, 0) << painted.out;
    EXPECT_EQ(differing(last, readRaw(ref)), 0);
}

}  // namespace
