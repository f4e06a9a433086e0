// upgrade_client as a program on the board: its pictures on the board's
// display (the PNG series), its request, splashctl, and its failure paths.
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/shm.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BoardRunUtil.h"
#include "CaptureStdout.h"
#include "RecoveryUpgrade.h"
#include "ScreenFrames.h"
#include "ScreenPainter.h"
#include "UpgradeClient.h"
#include "UpgradeUI.h"

using namespace boardrun;
using screenframes::decode;
using screenframes::differing;
using screenframes::Picture;
using screenframes::segments;

namespace {

const std::string kState = getenv("BOARDSIM_STATE") ? getenv("BOARDSIM_STATE") : "/run/boardsim/state";
const std::string kScreen = kState + "/screen";
const std::string kOut = "/tmp/client.out";

std::string frameName(int n) { return screenframes::frameName(kScreen, n); }
int frameCount() { return screenframes::frameCount(kScreen); }

// The painter's picture for what the client shows, with the board's logo.
Picture painted(const std::string& warning, const std::string& version, unsigned percent)
{
    const std::string out = hostTempFile("client-ref");
    Result r = run(screenframes::paintCommand(out, 1280, 720, "/boot/logo.rgb", warning, version, percent));
    EXPECT_EQ(r.status, 0) << r.out;
    Picture p = screenframes::readRaw(out);
    remove(out.c_str());
    EXPECT_EQ(p.w, 1280);
    return p;
}

bool waitFrames(int n, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (frameCount() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return frameCount() >= n;
}

class ClientBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = up.getShmDataCtx();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { stop(); }
    void start()
    {
        ASSERT_EQ(system((tool("upgrade_client") + " >" + kOut + " 2>&1 & echo $! >/tmp/client.pid").c_str()), 0);
    }
    void stop()
    {
        std::string pid = readText("/tmp/client.pid");
        if (!pid.empty())
            kill(atoi(pid.c_str()), SIGKILL);
        remove("/tmp/client.pid");
    }
    void post(int code) { ASSERT_TRUE(up.upgSndStat(code, 0)); }
    // The client's request, taken off the client-to-server queue.
    std::string request()
    {
        MSG_t msg{};
        for (int i = 0; i < 200; i++) {
            if (up.serverReceiveMsg(&msg, IPC_NOWAIT))
                return std::to_string(msg.cmd) + " " + msg.text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    RecoveryUpgrade up;
    ShmDataCtx* ctx = nullptr;
};

}  // namespace

TEST_F(ClientBoard, UpdateShowsNoteScreenGrowingBarAndHundredAtTheEnd)
{
    start();
    EXPECT_EQ(request(), "1 package");
    ASSERT_TRUE(waitFrames(3, 20000)) << readText(kOut);
    EXPECT_EQ(readText(kState + "/splashctl.log"), "splashctl -s\n");

    ctx->pkgHeader.pkgSize = 15ull << 20;  // 3 s at 5 MiB/s
    strcpy(ctx->pkgHeader.app_ver, "3.1.4");
    post(STAT_PKG_INFO);
    post(STAT_UPD_START);
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    post(STAT_UPD_SUCCESS);
    const int before = frameCount();
    ASSERT_TRUE(waitFrames(before + 2, 10000)) << readText(kOut);
    stop();

    // SetCrtc and the first flip show black buffer 0; then the pictures.
    const int n = frameCount();
    ASSERT_GE(n, 6);
    Picture first = decode(frameName(1));
    ASSERT_EQ(first.w, 1280);
    ASSERT_EQ(first.h, 720);
    for (uint32_t v : first.px)
        ASSERT_EQ(v, 0u);
    std::vector<int> bars;
    for (int i = 3; i <= n; i++)
        bars.push_back(segments(decode(frameName(i))));
    EXPECT_EQ(bars.front(), 0);   // the note screen at 0 %
    EXPECT_EQ(bars[1], 1);        // the timed phase starts at 10 %
    EXPECT_EQ(bars.back(), 10);   // and ends at 100 %
    for (size_t i = 1; i < bars.size(); i++)
        EXPECT_LE(bars[i - 1], bars[i]) << "frame " << i + 3;

    // Logo centred by the pixel rule, taken from the board's /boot/logo.rgb.
    Picture last = decode(frameName(n));
    std::vector<uint8_t> logo = readFile("/boot/logo.rgb");
    ASSERT_EQ(logo.size(), 139042u);
    for (size_t k : {size_t(0), size_t(70 + 55 * 632), size_t(200 + 80 * 632), size_t(69519)}) {
        const uint32_t rgb = (uint32_t(logo[2 * k + 1]) << 16) | (uint32_t(logo[2 * k + 2]) << 8) | logo[2 * k + 3];
        EXPECT_EQ(last.at(324 + static_cast<int>(k % 632), 305 + static_cast<int>(k / 632)), rgb) << k;
    }
    // The whole picture is the painter's: note, 100 % line, full bar, logo.
    EXPECT_EQ(differing(last, painted(CLIENT_NOTE_TEXT, "3.1.4", 100)), 0);
}

// A client (re)started in the middle of an update reads the flag for
// itself: the server's working copy in the context, with the progress of
// the running update, is left as it is.
TEST_F(ClientBoard, StartLeavesTheServersFlagCopyAlone)
{
    UpgradeFlag working{};
    working.magic = UPG_FLAG_MAGIC;
    working.flag = UPG_FLAG_USB;
    working.state = UPG_STATE_CONTINUE;
    working.slot = 'a';
    working.updBit = 0x5;
    working.resBit = 0x1;
    memset(working.pkgMd5, 0xA5, sizeof(working.pkgMd5));
    ctx->upgFlag = working;
    start();
    EXPECT_EQ(request(), "1 package");
    ASSERT_TRUE(waitFrames(3, 20000)) << readText(kOut);
    EXPECT_EQ(memcmp(&ctx->upgFlag, &working, sizeof(working)), 0);
}

// Nobody reads the client's requests: after enough starts their queue is
// full.  The next client drops its request with a line and still shows
// what the server reports.
TEST_F(ClientBoard, FullRequestQueueDoesNotHoldTheClient)
{
    MSG_t req{};
    req.cmd = CMD_UPG_REQUEST;
    int queued = 0;
    while (queued < 1000 && up.clientSendMsg(req, IPC_NOWAIT))
        ++queued;
    ASSERT_LT(queued, 1000);
    start();
    ASSERT_TRUE(waitFrames(3, 20000)) << readText(kOut);
    const int before = frameCount();
    post(STAT_UPD_SUCCESS);
    EXPECT_TRUE(waitFrames(before + 1, 10000)) << readText(kOut);
    EXPECT_NE(readText(kOut).find("full, message 1 dropped\n"), std::string::npos) << readText(kOut);
}

TEST_F(ClientBoard, SyncRequestShowsTheNotesFromTheFirstPicture)
{
    UpgradeFlag flag{};
    ASSERT_TRUE(up.getUpgFlag(&flag));
    flag.flag = UPG_FLAG_ROOTFS_SYNC;
    ASSERT_TRUE(up.setUpgFlag(flag));
    start();
    ASSERT_TRUE(waitFrames(3, 20000)) << readText(kOut);
    std::string out = waitFor(kOut, "start client init module");
    EXPECT_NE(out.find("[INFO][init:"), std::string::npos) << out;
    EXPECT_NE(out.find("]  #### start client init module !\n"), std::string::npos) << out;
    Picture p = decode(frameName(3));
    ASSERT_EQ(p.w, 1280);
    EXPECT_EQ(segments(p), 0);
    // The notes layout at 0 %, as the painter makes it.
    EXPECT_EQ(differing(p, painted(CLIENT_SYNC_TEXT, "     ", 0)), 0);
}

TEST_F(ClientBoard, FlagOrContextUnavailableEndsTheClientBeforeAnythingIsDrawn)
{
    struct Case {
        const char* what;
        const char* line;
    } cases[] = {
        {"flag", "Client getUpgFlag error!"},
        {"context", "Client cannot attach the shared upgrade context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string prep;
        int shm = -1;
        if (!strcmp(c.what, "flag")) {
            prep = "mv /dev/mtd0 /dev/mtd0.away && ";
        } else {
            // A segment of the key that is too small cannot be attached.
            ASSERT_EQ(shmctl(shmget(SHM_DATA_KEY, 0, 0), IPC_RMID, nullptr), 0);
            shm = shmget(SHM_DATA_KEY, 16, IPC_CREAT | 0666);
            ASSERT_GE(shm, 0);
        }
        Result r = run(prep + tool("upgrade_client") + "; echo status=$?; mv /dev/mtd0.away /dev/mtd0 2>/dev/null");
        EXPECT_NE(r.out.find("status=1\n"), std::string::npos);
        EXPECT_NE(r.out.find(c.line), std::string::npos);
        EXPECT_EQ(frameCount(), 0);
        EXPECT_FALSE(exists(kState + "/splashctl.log"));
        if (shm >= 0)
            shmctl(shm, IPC_RMID, nullptr);
    }
}

TEST_F(ClientBoard, WithoutDisplayTheClientRunsOnAndSaysSoOnce)
{
    ASSERT_EQ(system("mv /dev/dri/card0 /dev/dri/card0.away"), 0);
    start();
    EXPECT_EQ(request(), "1 package");
    post(STAT_UPD_START);
    post(STAT_UPD_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    std::string out = readText(kOut);
    EXPECT_EQ(count(out, "open drm dev error!\n"), 1u) << out;
    EXPECT_EQ(count(out, "no display set up"), 1u) << out;
    EXPECT_NE(out.find("client: recv cmd(13)"), std::string::npos) << out;
    EXPECT_EQ(system("kill -0 $(cat /tmp/client.pid)"), 0);  // still running
    EXPECT_EQ(frameCount(), 0);
    system("mv /dev/dri/card0.away /dev/dri/card0");
}

// The painter needs no display: a picture it paints into memory is, pixel
// for pixel, the frame the scanout put on the board's screen.
TEST_F(ClientBoard, PainterInMemoryMatchesTheFrameOnScreen)
{
    struct Case {
        const char* warn;
        const char* version;
        unsigned pct;
    } cases[] = {{"Note : Please do not cut off power or remove USB device.", "3.1.4", 45}, {"SYNC", "", 70}};
    ScreenPainter painter;
    ScreenPainter::loadResource();
    ASSERT_TRUE(painter.loadLogo("/boot/logo.rgb"));
    std::vector<uint32_t> refs[2];
    for (int i = 0; i < 2; i++) {
        refs[i].assign(1280 * 720, 0);  // the scanout's buffers start at 0
        ScreenFrame f;
        f.pixels = refs[i].data();
        f.width = 1280;
        f.height = 720;
        f.stride = 1280;
        ScreenCanvas canvas(f);
        ASSERT_NE(canvas.surface(), nullptr);
        painter.paint(canvas, cases[i].warn, cases[i].version, cases[i].pct);
    }

    captureStdout([] { create_ui(); });
    ASSERT_TRUE(UpgradeUI::getInstance()->ready());
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].warn);
        const int before = frameCount();
        captureStdout([&] { show_ui(cases[i].warn, cases[i].version, cases[i].pct); });
        ASSERT_TRUE(waitFrames(before + 1, 10000));
        Picture shown = decode(frameName(frameCount()));
        ASSERT_EQ(shown.w, 1280);
        ASSERT_EQ(shown.h, 720);
        EXPECT_EQ(segments(shown), static_cast<int>(cases[i].pct / 10));  // a picture, not a blank frame
        int differ = 0;
        for (size_t k = 0; k < shown.px.size(); k++)
            differ += shown.px[k] != (refs[i][k] & 0xffffffu);
        EXPECT_EQ(differ, 0);
    }
}
