// What the upgrade programs know about the remote processor: the two rpmsg
// devices it listens on and the frame layout of its control channel.
//
// Control frame on RPROC_CTRL_DEV, written in one write():
//   0x54, command, payload length, payload..., 8-bit sum of all bytes before.
// Nothing is ever read back from that device.  Every control frame of the
// system, the reset request included, is built and sent by the two functions
// below.
#pragma once

#include <cstddef>
#include <cstdint>

#define RPROC_CTRL_DEV "/dev/rpmsg_css0"
#define RPROC_RAWDATA_DEV "/dev/rpmsg_rawdata"

enum RprocFrameConst : uint8_t {
    RPROC_FRAME_START = 0x54,
    RPROC_CMD_REBOOT = 0x05,     // no payload: reset the unit
    RPROC_CMD_UPD_STAT = 0x08,   // 1 byte: 1 update running, 0 ended
    RPROC_CMD_UPD_RESULT = 0x11, // 1 byte: result of a rootfs sync
};

// Start, command, length and checksum around the payload.
constexpr size_t RPROC_FRAME_OVERHEAD = 4;
constexpr size_t RPROC_FRAME_MAX_PAYLOAD = 255;

// Builds one control frame into out.  Returns the frame length, or 0 when the
// payload is longer than a length byte can say or out is too small (nothing
// is written then).
size_t rprocBuildFrame(uint8_t cmd, const uint8_t* payload, size_t payloadLen, uint8_t* out,
                       size_t outSize);

// Longest wait for the device to take a frame.
constexpr int RPROC_WRITE_WAIT_MS = 2000;

// Outcome of one rprocSendFrame(); on a failure errno says why.
enum RprocSendStatus {
    RPROC_SENT = 0,
    RPROC_BAD_FRAME,    // payload too long for a frame: nothing opened
    RPROC_OPEN_FAILED,  // RPROC_CTRL_DEV cannot be opened
    RPROC_WRITE_FAILED, // the frame did not go out whole in one write
};

// Sends one control frame: opens RPROC_CTRL_DEV read-write for it, writes
// the whole frame in one write() and closes the device again.  A device that
// takes no frame within RPROC_WRITE_WAIT_MS fails the send (errno EAGAIN).
// Logs nothing: each sender words its own failure lines.
RprocSendStatus rprocSendFrame(uint8_t cmd, const uint8_t* payload, size_t payloadLen);
