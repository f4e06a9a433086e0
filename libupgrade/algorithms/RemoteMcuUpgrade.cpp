// Firmware transfer to the remote microcontroller over its serial line.  The
// microcontroller drives the transfer: it asks for every block by offset and
// size, and reports the result with a status frame.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "McuFrame.h"
#include "PeerXfer.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"

// Puts the serial line into raw mode with the given speed, data bits, parity ('O', 'E' or 'N') and
// stop bits; returns 0, or -1 after logging when the settings cannot be read or applied.
int set_opt(int fd, int nSpeed, int nBits, char nEvent, int nStop)
{
    struct termios newtio;
    struct termios oldtio;
    // The current settings are read only so that a descriptor that is not a terminal fails early;
    // the new settings are built from zero, not from them.
    if (tcgetattr(fd, &oldtio) != 0) {
        UPG_LOG_TEXT_TO(stderr, UPG_LOG_ERROR, "SetupSerial 1: %s\n", strerror(errno));
        return -1;
    }
    // Everything not named here stays off: raw input, no output processing,
    // no echo, no canonical mode.
    memset(&newtio, 0, sizeof(newtio));
    newtio.c_cflag |= CLOCAL | CREAD;
    newtio.c_cflag &= ~CSIZE;
    switch (nBits) {
    case 7:
        newtio.c_cflag |= CS7;
        break;
    case 8:
        newtio.c_cflag |= CS8;
        break;
    default:
        break;
    }
    switch (nEvent) {
    case 'O':
        newtio.c_cflag |= PARENB | PARODD;
        // With parity on, input parity is checked and each input byte is stripped to seven bits.
        newtio.c_iflag |= INPCK | ISTRIP;
        break;
    case 'E':
        newtio.c_cflag |= PARENB;
        newtio.c_cflag &= ~PARODD;
        newtio.c_iflag |= INPCK | ISTRIP;
        break;
    case 'N':
        newtio.c_cflag &= ~PARENB;
        break;
    default:
        break;
    }
    speed_t speed;
    switch (nSpeed) {
    case 2400:
        speed = B2400;
        break;
    case 4800:
        speed = B4800;
        break;
    case 115200:
        speed = B115200;
        break;
    case 460800:
        speed = B460800;
        break;
    case 9600:
    // Any rate not listed, such as 57600, falls back to 9600.
    default:
        speed = B9600;
        break;
    }
    cfsetispeed(&newtio, speed);
    cfsetospeed(&newtio, speed);
    // Any other stop-bit count keeps the single stop bit that the zeroed settings already give.
    if (nStop == 1)
        newtio.c_cflag &= ~CSTOPB;
    else if (nStop == 2)
        newtio.c_cflag |= CSTOPB;
    // With VMIN and VTIME at zero, read returns at once with whatever bytes are queued, possibly
    // none.
    newtio.c_cc[VTIME] = 0;
    newtio.c_cc[VMIN] = 0;
    // Drops bytes received under the old settings before the new ones take effect.
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &newtio) != 0) {
        UPG_LOG_TEXT_TO(stderr, UPG_LOG_ERROR, "com set error: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// Every call builds its frame in the same static buffer: type, command high byte, command low
// byte, payload length plus one, a zero byte, then the payload at MCU_FRAME_HDR; for cmd 0x0102
// with 2 payload bytes, bytes 1 to 3 are 01 02 03.
bool send_frame_data(int fd, uint8_t type, uint16_t cmd, uint8_t len, const uint8_t* payload)
{
    static uint8_t frame_buffer[MCU_FRAME_MAX];
    if (len > MCU_PAYLOAD_MAX || (len > 0 && payload == nullptr)) {
        LOGE("frame payload of %u bytes does not fit\n", len);
        return false;
    }
    frame_buffer[0] = type;
    frame_buffer[1] = static_cast<uint8_t>(cmd >> 8);
    frame_buffer[2] = static_cast<uint8_t>(cmd);
    frame_buffer[3] = static_cast<uint8_t>(len + 1);
    frame_buffer[4] = 0;
    if (len > 0)
        memcpy(frame_buffer + MCU_FRAME_HDR, payload, len);
    const ssize_t total = static_cast<ssize_t>(MCU_FRAME_HDR + len);
    // A short write counts as failure and is not retried.
    return write(fd, frame_buffer, static_cast<size_t>(total)) == total;
}

// Reads no more than one frame_data, whatever maxSize asks for, and returns read's result
// unchanged, including 0 and -1.
int recv_frame_data(int fd, frame_data* frame, unsigned maxSize)
{
    if (maxSize > sizeof(frame_data))
        maxSize = sizeof(frame_data);
    return static_cast<int>(read(fd, frame, maxSize));
}

namespace {

// The shared transfer's buffer and header sizes must equal the serial frame's, so that a frame can
// be read and sent in those buffers as is.
static_assert(MCU_FRAME_MAX == PEER_MSG_MAX && MCU_FRAME_MAX == PEER_FRAME_MAX && MCU_FRAME_HDR == PEER_FRAME_HDR &&
                  MCU_DATA_HDR == PEER_DATA_HDR,
              "the serial frame fits the shared transfer");

constexpr PeerProtocol mcuProtocol()
{
    PeerProtocol p{};
    p.peer = "mcu";
    p.reqLead = "mcu ";
    p.unit = "frame";
    p.devPath = MCU_DEV_PATH;
    p.openFlags = O_RDWR | O_NOCTTY | O_NONBLOCK;
    p.setUp = [](int dev) { set_opt(dev, 115200, 8, 'N', 1); };
    p.sendFrame = [](int dev, uint16_t cmd, const uint8_t* payload, uint8_t len) {
        return send_frame_data(dev, MCU_FRAME_TYPE_HOST, cmd, len, payload);
    };
    p.readBytes = [](int dev, uint8_t* buf, size_t max) {
        return recv_frame_data(dev, reinterpret_cast<frame_data*>(buf), static_cast<unsigned>(max));
    };
    // The length byte counts the zero byte and the payload; 0 leaves no
    // room even for the zero byte and is taken as the header alone.
    p.msgLength = [](const uint8_t* head, size_t have) -> size_t {
        // With fewer than four bytes the length byte is not in yet, so 0 is returned; when head[3]
        // is 3, the message is 7 bytes long.
        if (have < 4)
            return 0;
        return 4 + (head[3] == 0 ? 1 : static_cast<size_t>(head[3]));
    };
    p.frameAt = 0;
    p.msgSkipped = nullptr;
    p.stagePath = MCU_STAGE_PATH;
    p.imageMax = MCU_IMAGE_MAX;
    p.imageMaxWhy = "the serial protocol carries 16-bit offsets";
    // Start and end use the same command and differ only in the second payload byte.
    p.cmdStart = MCU_CMD_UPD_CTRL;
    p.cmdFileSize = MCU_CMD_FILE_SIZE;
    p.cmdData = MCU_CMD_DATA;
    p.cmdDataReq = MCU_CMD_DATA_REQ;
    p.cmdStatus = MCU_CMD_UPD_STATUS;
    p.cmdEnd = MCU_CMD_UPD_CTRL;
    p.startPayload[0] = 0x00;
    p.startPayload[1] = MCU_UPD_CTRL_START;
    p.startLen = 2;
    p.startTwice = true;
    p.startGapUs = 500000;
    p.endPayload[0] = 0x00;
    p.endPayload[1] = MCU_UPD_CTRL_END;
    p.sizeLead = 1;
    p.replySize16 = true;
    p.blockMax = MCU_BLOCK_MAX;
    p.serveWaitUs = 500000;
    p.statusWaitUs = 500000;
    p.serveHangupUs = p.serveWaitUs / 5;
    p.statusHangupUs = p.statusWaitUs;
    p.statusDataOk = MCU_STATUS_OK;
    p.statusEndOk = MCU_STATUS_OK;
    p.statusBoundUs = PEER_STATUS_BOUND_US;
    p.dataBaseUs = PEER_DATA_BASE_US;
    p.maxRuns = PEER_MAX_RUNS;
    return p;
}

} // namespace

// Built once during static initialisation and used by every update call.
const PeerProtocol kMcuProtocol = mcuProtocol();

UPG_REGISTER_ALGORITHM(RemoteMcuUpgrade, ALG_USE_RECOVERY, REMOTE_MCU);

bool RemoteMcuUpgrade::update()
{
    // Passes the package descriptor and the step's module record to the shared transfer, which
    // runs the exchange set out in kMcuProtocol.
    return PeerTransfer(kMcuProtocol).update(*this, fd, step.record);
}
