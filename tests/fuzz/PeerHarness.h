// The transfer engine on one of the real peer protocols, fed the input as
// everything the peer says: the bytes wait in a pipe whose writing end is
// closed, so once they are read the line hangs up and the run ends on its
// failure bounds.  What differs from the unit is only the harness's line:
// the path of the pipe, no line set-up, the host's frames built by the real
// sender but written to /dev/null, a staging file in memory, waits of a few
// microseconds (a pipe with data is readable at once) and no pauses: after
// the hang-up the failures are counted as fast as the line reads 0.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "FuzzUtil.h"
#include "PeerXfer.h"

namespace peerfuzz {

inline const PeerProtocol* g_real = nullptr;
inline int g_sink = -1;

inline bool sendToSink(int, uint16_t cmd, const uint8_t* payload, uint8_t len)
{
    return g_real->sendFrame(g_sink, cmd, payload, len);
}

// The image: a fixed size chosen from the first input byte, so requests
// near its end and beyond are reachable.
inline int runPeer(const PeerProtocol& real, const uint8_t* data, size_t size)
{
    static char stagePath[64];
    static int stageFd = -1;
    if (stageFd < 0) {
        stageFd = memfd_create("stage", MFD_CLOEXEC);
        g_sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (stageFd < 0 || g_sink < 0)
            abort();
        fuzzFdPath(stageFd, stagePath, sizeof(stagePath));
        // The default slack of 50 us would make each short sleep cost that.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
    g_real = &real;
    if (size > 2 * PEER_MSG_MAX * 8)  // more than the failure bounds let through
        return 0;

    uint8_t image[0x400];
    for (size_t i = 0; i < sizeof(image); i++)
        image[i] = static_cast<uint8_t>(i * 7 + 1);
    const size_t imageSize = 0x81 + (size > 0 ? data[0] * 3u : 0u);
    const size_t dataAt = UPG_PKG_HEADER_SIZE + UPG_MODULE_INFO_SIZE;
    int pkg = fuzzFile(image, imageSize, static_cast<off_t>(dataAt));

    ShmDataCtx* ctx = fuzzContext('a');
    memcpy(ctx->moduleInfo.name, "peer", 5);
    ctx->moduleInfo.offset = dataAt;
    ctx->moduleInfo.size = imageSize;

    int line[2];
    if (pipe2(line, O_CLOEXEC) != 0)
        abort();
    if (size > 1 && write(line[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        abort();
    close(line[1]);

    char devPath[64];
    fuzzFdPath(line[0], devPath, sizeof(devPath));
    PeerProtocol p = real;
    p.devPath = devPath;
    p.openFlags = O_RDONLY | O_NONBLOCK;
    p.setUp = nullptr;
    p.sendFrame = sendToSink;
    p.stagePath = stagePath;
    p.startGapUs = 0;
    p.serveWaitUs = 50;
    p.statusWaitUs = 5;
    p.serveHangupUs = 0;
    p.statusHangupUs = 0;

    PeerTransfer(p).update(*RecoveryUpgrade::getInstance(), pkg, ctx->moduleInfo);
    close(line[0]);
    close(pkg);
    return 0;
}

} // namespace peerfuzz
