/*
 * Builds control frames for the remote processor and sends them, one frame per call.
 * rprocBuildFrame lays out the start byte, command, length, payload and an additive checksum.
 * rprocSendFrame builds into a stack buffer sized for the largest frame, opens the control device,
 * writes once, waits for it at most one time, and closes it. No state is kept between calls.
 */
#include "RemoteProc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

size_t rprocBuildFrame(uint8_t cmd, const uint8_t* payload, size_t payloadLen, uint8_t* out,
                       size_t outSize)
{
    // The payload must fit the one length byte (at most 255), and out must hold the payload plus
    // the four overhead bytes.
    if (payloadLen > RPROC_FRAME_MAX_PAYLOAD || (payloadLen > 0 && payload == nullptr) ||
        out == nullptr || outSize < payloadLen + RPROC_FRAME_OVERHEAD)
        return 0;

    size_t n = 0;
    out[n++] = RPROC_FRAME_START;
    out[n++] = cmd;
    out[n++] = static_cast<uint8_t>(payloadLen);
    if (payloadLen > 0)
        memcpy(out + n, payload, payloadLen);
    n += payloadLen;

    // The checksum is the byte sum modulo 256 of start, command, length and payload, for example
    // 0x54 + 0x08 + 0x01 + 0x01 = 0x5E for an update-running frame.
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = static_cast<uint8_t>(sum + out[i]);
    out[n++] = sum;
    return n;
}

RprocSendStatus rprocSendFrame(uint8_t cmd, const uint8_t* payload, size_t payloadLen)
{
    // 259 bytes are always enough, because the builder rejects any longer payload and then returns
    // 0.
    uint8_t frame[RPROC_FRAME_MAX_PAYLOAD + RPROC_FRAME_OVERHEAD];
    size_t len = rprocBuildFrame(cmd, payload, payloadLen, frame, sizeof(frame));
    if (len == 0) {
        errno = EINVAL;
        return RPROC_BAD_FRAME;
    }
    // Non-blocking, so that a remote processor that takes no more frames
    // costs a bounded wait instead of a write that never returns.
    int dev = open(RPROC_CTRL_DEV, O_RDWR | O_NONBLOCK);
    if (dev < 0)
        return RPROC_OPEN_FAILED;
    ssize_t w;
    bool waited = false;
    for (;;) {
        w = write(dev, frame, len);
        if (w < 0 && errno == EINTR)
            continue;
        // Only one poll wait is allowed, so a device that stays full ends the loop at its second
        // EAGAIN.
        if (w < 0 && errno == EAGAIN && !waited) {
            waited = true;
            struct pollfd p = {dev, POLLOUT, 0};
            int r;
            do {
                r = poll(&p, 1, RPROC_WRITE_WAIT_MS);
            } while (r < 0 && errno == EINTR);
            if (r > 0)
                continue;
            // Reached on a poll timeout or a poll error; either one is reported as EAGAIN.
            errno = EAGAIN;
        }
        break;
    }
    // A frame cut short is lost to the peer all the same.
    int err = w < 0 ? errno : EIO;
    close(dev);
    if (w != static_cast<ssize_t>(len)) {
        errno = err;
        return RPROC_WRITE_FAILED;
    }
    return RPROC_SENT;
}
