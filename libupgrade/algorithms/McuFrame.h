// Serial frames between the host and the remote microcontroller, and the
// line set-up of its port.
//
// A frame is: type, command (big-endian 16 bits), length (= payload + 1),
// one zero byte, payload.  At most 256 bytes go out in one write.
#pragma once

#include <cstddef>
#include <cstdint>

#define MCU_DEV_PATH "/dev/ttySS16"
#define MCU_STAGE_PATH "/tmp/mcu.bin"

enum : uint16_t {
    MCU_CMD_UPD_CTRL = 0x5413,
    MCU_CMD_FILE_SIZE = 0x5411,
    MCU_CMD_DATA = 0x5412,
    MCU_CMD_DATA_REQ = 0x5110,
    // CMD_UPD_STATUS on the serial line; the decoder's has another value.
    MCU_CMD_UPD_STATUS = 0x5112,
};

constexpr uint8_t MCU_FRAME_TYPE_HOST = 1;
constexpr uint8_t MCU_UPD_CTRL_START = 0x10;
constexpr uint8_t MCU_UPD_CTRL_END = 0x01;
constexpr uint8_t MCU_STATUS_OK = 3;

constexpr size_t MCU_FRAME_MAX = 256;
constexpr size_t MCU_FRAME_HDR = 5;
// Offset and size (16 bits each) lead every data block.
constexpr size_t MCU_DATA_HDR = 4;
// Largest block one frame can carry: 256 - 5 - 4 = 247 image bytes.
constexpr size_t MCU_BLOCK_MAX = MCU_FRAME_MAX - MCU_FRAME_HDR - MCU_DATA_HDR;
constexpr size_t MCU_PAYLOAD_MAX = MCU_FRAME_MAX - MCU_FRAME_HDR;
// Offsets and sizes on the wire are 16 bits wide.
constexpr int32_t MCU_IMAGE_MAX = 0xFFFF;
constexpr int32_t MCU_IMAGE_MIN = 0x80;

struct frame_data {
    uint8_t type;
    uint8_t cmd_hi;
    uint8_t cmd_lo;
    uint8_t len;  // payload length + 1
    uint8_t zero;
    uint8_t payload[MCU_PAYLOAD_MAX];
};
static_assert(sizeof(frame_data) == MCU_FRAME_MAX, "serial frame is 256 bytes");
static_assert(offsetof(frame_data, payload) == MCU_FRAME_HDR, "payload follows 5 header bytes");

inline uint16_t mcuFrameCmd(const frame_data& f) { return static_cast<uint16_t>((f.cmd_hi << 8) | f.cmd_lo); }

// 0 on success, -1 (after an error line) on failure.
int set_opt(int fd, int nSpeed, int nBits, char nEvent, int nStop);
// Builds the frame in one static buffer and writes it at once; true when all
// 5 + len bytes went out.  len is at most 251.
bool send_frame_data(int fd, uint8_t type, uint16_t cmd, uint8_t len, const uint8_t* payload);
// One read of at most maxSize (capped at 256) bytes; returns read()'s result.
int recv_frame_data(int fd, frame_data* frame, unsigned maxSize);
