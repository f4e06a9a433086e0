// Messages between the host and the video decoder, relayed by the remote
// processor over the rpmsg raw-data device.
//
// A message is: tag (0), L, then an inner frame of L bytes: type, command
// (big-endian 16 bits), payload length n (n itself), one zero byte, payload.
#pragma once

#include <cstddef>
#include <cstdint>

#define DEC_DEV_PATH "/dev/rpmsg_rawdata"
#define DEC_STAGE_PATH "/tmp/tp68xx.bin"

enum : uint16_t {
    DEC_CMD_UPD_START = 0x5A01,
    DEC_CMD_FILE_SIZE = 0x5A02,
    DEC_CMD_DATA = 0x5A03,
    DEC_CMD_UPD_END = 0x5A04,
    DEC_CMD_DATA_REQ = 0xA502,
    // CMD_UPD_STATUS on this channel; the serial one has another value.
    DEC_CMD_UPD_STATUS = 0xA501,
};

constexpr uint8_t DEC_FRAME_TYPE_HOST = 0;
constexpr uint8_t DEC_STATUS_DATA_OK = 0;  // status while blocks are requested
constexpr uint8_t DEC_STATUS_END_OK = 3;   // status after the end command

constexpr size_t DEC_MSG_MAX = 256;
constexpr size_t DEC_MSG_HDR = 2;    // tag and L
constexpr size_t DEC_FRAME_HDR = 5;  // inner frame header
constexpr size_t DEC_FRAME_MAX = DEC_MSG_MAX - DEC_MSG_HDR;
constexpr size_t DEC_PAYLOAD_MAX = DEC_FRAME_MAX - DEC_FRAME_HDR;  // 249
constexpr size_t DEC_DATA_HDR = 4;                                 // 32-bit offset
// Largest block one message can carry: 256 - 2 - 5 - 4 = 245 image bytes.
constexpr size_t DEC_BLOCK_MAX = DEC_PAYLOAD_MAX - DEC_DATA_HDR;
constexpr int64_t DEC_IMAGE_MIN = 0x80;
// The size announcement and the offsets are 32 bits; the host keeps the
// image size in a signed 32-bit value.
constexpr int64_t DEC_IMAGE_MAX = 0x7FFFFFFF;

struct rpmsg_frame_t {
    uint8_t type;
    uint8_t cmd_hi;
    uint8_t cmd_lo;
    uint8_t len;  // payload length
    uint8_t zero;
    uint8_t payload[DEC_PAYLOAD_MAX];
};
static_assert(sizeof(rpmsg_frame_t) == DEC_FRAME_MAX, "inner frame fills the message after tag and length");
static_assert(offsetof(rpmsg_frame_t, payload) == DEC_FRAME_HDR, "payload follows 5 header bytes");

inline uint16_t decFrameCmd(const rpmsg_frame_t& f) { return static_cast<uint16_t>((f.cmd_hi << 8) | f.cmd_lo); }

// Builds tag 0, L = len + 5 and the inner frame in one static buffer and
// writes L + 2 bytes at once; true when all went out.  len is at most 249.
bool rpmsg_send_frame_rawdata(int fd, uint8_t type, uint16_t cmd, uint8_t len, const uint8_t* payload);
// Reads messages of at most maxSize bytes until one carries tag 0 and copies
// its inner frame (at most sizeof(rpmsg_frame_t) bytes) to frame.  Returns L,
// 0 when no tagged-0 message arrived in time, or read()'s negative result.
int rpmsg_recv_frame_rawdata(int fd, rpmsg_frame_t* frame, unsigned maxSize);
