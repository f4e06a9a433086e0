// Firmware transfer to the remote microcontroller over its serial line.  The
// microcontroller drives the transfer: it asks for every block by offset and
// size, and reports the result with a status frame.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "McuFrame.h"
#include "PeerXfer.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

int set_opt(int fd, int nSpeed, int nBits, char nEvent, int nStop)
{
    struct termios newtio;
    struct termios oldtio;
    if (tcgetattr(fd, &oldtio) != 0) {
        perror("SetupSerial 1");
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
    default:
        speed = B9600;
        break;
    }
    cfsetispeed(&newtio, speed);
    cfsetospeed(&newtio, speed);
    if (nStop == 1)
        newtio.c_cflag &= ~CSTOPB;
    else if (nStop == 2)
        newtio.c_cflag |= CSTOPB;
    newtio.c_cc[VTIME] = 0;
    newtio.c_cc[VMIN] = 0;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &newtio) != 0) {
        perror("com set error");
        return -1;
    }
    return 0;
}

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
    return write(fd, frame_buffer, static_cast<size_t>(total)) == total;
}

int recv_frame_data(int fd, frame_data* frame, unsigned maxSize)
{
    if (maxSize > sizeof(frame_data))
        maxSize = sizeof(frame_data);
    return static_cast<int>(read(fd, frame, maxSize));
}

namespace {

enum McuState {
    ST_START = 0,
    ST_START_AGAIN = 1,
    ST_FILE_SIZE = 2,
    ST_SERVE = 3,
    ST_END = 4,
    ST_STATUS = 5,
    ST_SUCCESS = 6,
    ST_IDLE = 7,  // never entered
    ST_RESTART = 8,
};

// Data requests carry offset and size, 32 bits each, behind the header.
constexpr int kReqFrameMin = static_cast<int>(MCU_FRAME_HDR) + 8;
constexpr int kStatusFrameMin = static_cast<int>(MCU_FRAME_HDR) + 1;
constexpr long kWaitUs = 500000;

class McuTransfer {
public:
    McuTransfer(int tty, int stage, frame_data* rx, int32_t imageSize, const ModuleInfo& mod)
        : m_tty(tty), m_stage(stage), m_rx(rx), m_imageSize(imageSize), m_mod(mod)
    {
    }

    bool run()
    {
        int state = ST_START;
        bool success = false;
        for (;;) {
            switch (state) {
            case ST_START:
                sendCtrl(MCU_UPD_CTRL_START);
                usleep(500000);
                state = ST_START_AGAIN;
                break;
            case ST_START_AGAIN:
                sendCtrl(MCU_UPD_CTRL_START);
                state = ST_FILE_SIZE;
                break;
            case ST_FILE_SIZE: {
                uint8_t p[5];
                p[0] = 0;
                putLe32(p + 1, static_cast<uint32_t>(m_imageSize));
                // Until the first request, the announcement is what a
                // time-out sends again.
                sendAndKeep(MCU_CMD_FILE_SIZE, p, sizeof(p));
                state = ST_SERVE;
                break;
            }
            case ST_SERVE:
                if (!serve(&state))
                    return false;
                break;
            case ST_END:
                sendCtrl(MCU_UPD_CTRL_END);
                m_statusDeadline = peerNowMs() + PEER_STATUS_WAIT_S * 1000;
                state = ST_STATUS;
                break;
            case ST_STATUS:
                if (!waitStatus(&state))
                    return false;
                break;
            case ST_SUCCESS:
                success = true;
                break;
            case ST_IDLE:
                break;
            case ST_RESTART:
                if (!restart())
                    return false;
                state = ST_START;
                break;
            default:
                return false;
            }
            if (success) {
                LOGI(" #### update module(%.*s) success!\n\n\n", UPG_MODNAME(m_mod));
                return true;
            }
        }
    }

private:
    void send(uint16_t cmd, const uint8_t* payload, uint8_t len)
    {
        // A lost frame is recovered by the time-out and re-send.
        if (!send_frame_data(m_tty, MCU_FRAME_TYPE_HOST, cmd, len, payload))
            LOGW("mcu send cmd 0x%x failed (%s)\n", cmd, strerror(errno));
    }

    void sendCtrl(uint8_t what)
    {
        const uint8_t p[2] = {0x00, what};
        send(MCU_CMD_UPD_CTRL, p, sizeof(p));
    }

    // The re-send copy is kept apart from the receive buffer, so a frame
    // that arrives meanwhile cannot change what is sent again.
    void sendAndKeep(uint16_t cmd, const uint8_t* payload, uint8_t len)
    {
        if (payload != m_last)
            memcpy(m_last, payload, len);
        m_lastCmd = cmd;
        m_lastLen = len;
        send(cmd, m_last, len);
    }

    bool countFailure()
    {
        if (m_failures > PEER_FAIL_LIMIT) {
            LOGE(" #### module(%.*s): %u failures in a row, update failed\n", UPG_MODNAME(m_mod),
                 static_cast<unsigned>(m_failures) + 1);
            return false;
        }
        m_failures++;
        return true;
    }

    // State 3: one wait for a request or a status.  False ends the update.
    bool serve(int* state)
    {
        int w = peerWaitReadable(m_tty, kWaitUs);
        if (w < 0)
            return true;
        if (w == 0) {
            send(m_lastCmd, m_last, m_lastLen);
            LOGE("mcu communication timeout, re-send\n");
            return countFailure();
        }
        int n = recv_frame_data(m_tty, m_rx, MCU_FRAME_MAX);
        if (n < static_cast<int>(MCU_FRAME_HDR)) {
            LOGE("read data err, read_sz %d\n", n);
            if (n < 0)
                usleep(kWaitUs / 5);  // a hung-up line must not spin
            return countFailure();
        }
        const uint16_t cmd = mcuFrameCmd(*m_rx);
        if (cmd == MCU_CMD_DATA_REQ) {
            if (n < kReqFrameMin) {
                LOGE("read data err, read_sz %d\n", n);
                return countFailure();
            }
            m_failures = 0;
            return serveRequest(le32At(m_rx->payload), le32At(m_rx->payload + 4), state);
        }
        if (cmd == MCU_CMD_UPD_STATUS) {
            if (n < kStatusFrameMin) {
                LOGE("read data err, read_sz %d\n", n);
                return countFailure();
            }
            const uint8_t status = m_rx->payload[0];
            LOGI("CMD_UPD_STATUS 0x%x\n", status);
            *state = status == MCU_STATUS_OK ? ST_SUCCESS : ST_RESTART;
            return true;
        }
        LOGW("Unkown cmd 0x%x\n", cmd);
        peerDumpFrame(reinterpret_cast<const uint8_t*>(m_rx), n);
        return true;
    }

    bool serveRequest(uint32_t reqOffset, uint32_t reqSize, int* state)
    {
        // The image is below 64 KiB, so a conforming request has zero high
        // bits; the fields are judged at full width so that garbage there
        // reads as beyond the end instead of wrapping into the image.
        if (reqSize != 0x80)
            LOGW("mcu request size not equal to 0x80\n");
        if (reqOffset != m_position)
            LOGW("mcu request offset mismatch 0x%x 0x%x\n", reqOffset, m_position);
        LOGI("mcu req offset(0x%x) req_size(0x%x)!\n", reqOffset, reqSize);
        if (reqSize > MCU_BLOCK_MAX) {
            LOGW("mcu request size 0x%x does not fit one frame, shortened to 0x%x\n", reqSize,
                 static_cast<unsigned>(MCU_BLOCK_MAX));
            reqSize = MCU_BLOCK_MAX;
        }

        uint8_t payload[MCU_DATA_HDR + MCU_BLOCK_MAX];
        ssize_t got = 0;
        if (reqOffset > static_cast<uint32_t>(m_imageSize)) {
            LOGW("mcu request offset 0x%x beyond the image end 0x%x\n", reqOffset,
                 static_cast<unsigned>(m_imageSize));
        } else {
            const off_t off = static_cast<off_t>(reqOffset);
            if (lseek(m_stage, off, SEEK_SET) != off) {
                LOGE("lseek error(%s)!\n", strerror(errno));
                return false;
            }
            got = read(m_stage, payload + MCU_DATA_HDR, reqSize);
            if (got < 0) {
                LOGE("read error(%d %s) req offset(0x%x) req_size(0x%x)!\n", static_cast<int>(got), strerror(errno),
                     reqOffset, reqSize);
                return false;
            }
        }
        if (got == 0)
            LOGI("end of file (%d %s) req offset(0x%x) req_size(0x%x)!\n", static_cast<int>(got), strerror(errno),
                 reqOffset, reqSize);
        putLe16(payload, static_cast<uint16_t>(reqOffset));
        putLe16(payload + 2, static_cast<uint16_t>(reqSize));
        sendAndKeep(MCU_CMD_DATA, payload, static_cast<uint8_t>(got + MCU_DATA_HDR));
        const uint64_t end = static_cast<uint64_t>(reqOffset) + static_cast<uint64_t>(got);
        m_position = static_cast<uint32_t>(end);
        if (end >= static_cast<uint64_t>(m_imageSize))
            *state = ST_END;
        return true;
    }

    // State 5: one wait for the final status, within the overall limit.
    bool waitStatus(int* state)
    {
        if (peerNowMs() >= m_statusDeadline) {
            LOGE(" #### module(%.*s): no status from the mcu within %d s after the end of data, update failed\n",
                 UPG_MODNAME(m_mod), PEER_STATUS_WAIT_S);
            return false;
        }
        int w = peerWaitReadable(m_tty, kWaitUs);
        if (w < 0)
            return true;
        if (w == 0) {
            LOGW("mcu communication timeout!\n");
            return true;
        }
        int n = recv_frame_data(m_tty, m_rx, MCU_FRAME_MAX);
        if (n < static_cast<int>(MCU_FRAME_HDR)) {
            LOGE("read frame data err, read_sz %d\n", n);
            if (n < 0)
                usleep(kWaitUs);  // a hung-up line must not spin until the deadline
            return true;
        }
        const uint16_t cmd = mcuFrameCmd(*m_rx);
        if (cmd == MCU_CMD_UPD_STATUS && n >= kStatusFrameMin) {
            const uint8_t status = m_rx->payload[0];
            LOGI("CMD_UPD_STATUS 0x%x\n", status);
            *state = status == MCU_STATUS_OK ? ST_SUCCESS : ST_RESTART;
            return true;
        }
        if (cmd == MCU_CMD_UPD_STATUS)
            LOGE("read frame data err, read_sz %d\n", n);
        else
            LOGW("Unkown cmd\n");
        return true;
    }

    // State 8: the microcontroller reported failure; run everything again.
    bool restart()
    {
        if (!countFailure())
            return false;
        if (m_runs >= PEER_MAX_RUNS) {
            LOGE(" #### module(%.*s): the mcu failed %d complete runs, update failed\n", UPG_MODNAME(m_mod), m_runs);
            return false;
        }
        m_runs++;
        m_position = 0;
        if (lseek(m_stage, 0, SEEK_SET) != 0) {
            LOGE("lseek error(%s)!\n", strerror(errno));
            return false;
        }
        LOGW("mcu reported failure, update sequence restarts (run %d)\n", m_runs);
        return true;
    }

    int m_tty;
    int m_stage;
    frame_data* m_rx;
    int32_t m_imageSize;
    const ModuleInfo& m_mod;
    uint16_t m_failures = 0;
    int m_runs = 1;
    uint32_t m_position = 0;
    int64_t m_statusDeadline = 0;
    uint16_t m_lastCmd = MCU_CMD_FILE_SIZE;
    uint8_t m_lastLen = 0;
    uint8_t m_last[MCU_PAYLOAD_MAX] = {};
};

} // namespace

bool RemoteMcuUpgrade::update()
{
    bool result = false;
    int tty = -1;
    int stage = -1;
    auto* rx = static_cast<frame_data*>(malloc(sizeof(frame_data)));
    if (rx == nullptr) {
        LOGE("malloc error!\n");
        return false;
    }
    do {
        if (fd < 0) {
            LOGE("update Parameters error!\n");
            break;
        }
        ShmDataCtx* ctx = getShmDataCtx();
        if (ctx == nullptr)
            break;
        // A copy: the record must not change under the transfer.
        const ModuleInfo mod = ctx->moduleInfo;
        int32_t imageSize = 0;
        if (!peerStageImage(*this, fd, mod, MCU_STAGE_PATH, MCU_IMAGE_MAX,
                            "the serial protocol carries 16-bit offsets", &stage, &imageSize))
            break;

        LOGI(" #### module:%.*s start to update... \n", UPG_MODNAME(mod));
        tty = open(MCU_DEV_PATH, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (tty < 0) {
            LOGE("open %s fail!!!\n", MCU_DEV_PATH);
            break;
        }
        set_opt(tty, 115200, 8, 'N', 1);
        McuTransfer transfer(tty, stage, rx, imageSize, mod);
        result = transfer.run();
    } while (false);

    if (tty >= 0)
        close(tty);
    if (stage >= 0)
        close(stage);
    free(rx);
    return result;
}
