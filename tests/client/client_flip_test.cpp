// Flip-complete events on the board's display: the emulation refuses flips
// once 4096 bytes of events wait unread, as the kernel does, and the progress
// screen never gets there.  The board runs without the PNG series, so a few
// hundred flips stay cheap under qemu.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "CaptureStdout.h"
#include "TestUtil.h"
#include "UpgradeUI.h"

using namespace testutil;

namespace {
const std::string kState = getenv("BOARDSIM_STATE") ? getenv("BOARDSIM_STATE") : "/run/boardsim/state";
}

TEST(ClientFlip, ManyPicturesNeverRunOutOfEventSpace)
{
    int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    drmModeRes* res = drmModeGetResources(fd);
    ASSERT_NE(res, nullptr);
    drm_mode_create_dumb create{};
    create.width = 1280;
    create.height = 720;
    create.bpp = 32;
    ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create), 0);
    uint32_t fb = 0, conn = res->connectors[0];
    ASSERT_EQ(drmModeAddFB(fd, 1280, 720, 24, 32, create.pitch, create.handle, &fb), 0);
    drmModeConnector* c = drmModeGetConnector(fd, conn);
    ASSERT_EQ(drmModeSetCrtc(fd, res->crtcs[0], fb, 0, 0, &conn, 1, &c->modes[0]), 0);
    int refused = 0;
    for (int i = 0; i < 140; i++)
        refused += drmModePageFlip(fd, res->crtcs[0], fb, DRM_MODE_PAGE_FLIP_EVENT, nullptr) != 0 && errno == ENOMEM;
    EXPECT_EQ(refused, 140 - 128);  // the emulation refuses like the kernel
    drmModeFreeConnector(c);
    drmModeFreeResources(res);
    close(fd);

    UpgradeUI* ui = UpgradeUI::getInstance();
    captureStdout([&] {
        ui->init();
        for (int i = 0; i < 150; i++)
            ui->showUI("Note", "", i % 101);
    });
    ASSERT_TRUE(ui->ready());
    std::string trace = readText(kState + "/card0.trace");
    size_t flips = count(trace, "page_flip 0x");
    EXPECT_EQ(flips, 140u + 151u);
    EXPECT_EQ(count(trace, "ENOMEM"), 12u) << "only the raw flips above are refused";
}
