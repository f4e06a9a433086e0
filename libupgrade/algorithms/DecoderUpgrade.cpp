// Firmware transfer to the video decoder, relayed by the remote processor
// over the rpmsg raw-data device.  Same request-driven protocol as the
// serial microcontroller update, with its own framing, widths and statuses.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "DecoderFrame.h"
#include "PeerXfer.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

RecoveryUpgrade* newDecoderUpgrade(int fd, int modulePos)
{
    return new DecoderUpgrade(fd, modulePos);
}

bool rpmsg_send_frame_rawdata(int fd, uint8_t type, uint16_t cmd, uint8_t len, const uint8_t* payload)
{
    static uint8_t buffer[DEC_MSG_MAX];
    if (len > DEC_PAYLOAD_MAX || (len > 0 && payload == nullptr)) {
        LOGE("message payload of %u bytes does not fit\n", len);
        return false;
    }
    const uint8_t L = static_cast<uint8_t>(len + DEC_FRAME_HDR);
    buffer[0] = 0;
    buffer[1] = L;
    buffer[2] = type;
    buffer[3] = static_cast<uint8_t>(cmd >> 8);
    buffer[4] = static_cast<uint8_t>(cmd);
    buffer[5] = len;
    buffer[6] = 0;
    if (len > 0)
        memcpy(buffer + DEC_MSG_HDR + DEC_FRAME_HDR, payload, len);
    const ssize_t total = static_cast<ssize_t>(L) + static_cast<ssize_t>(DEC_MSG_HDR);
    return write(fd, buffer, static_cast<size_t>(total)) == total;
}

namespace {
// Messages with a non-zero tag are skipped; a bounded number of them, each
// followed within this time by the next, so a peer cannot hold the reader.
constexpr int kMaxSkipped = 16;
constexpr long kSkipWaitUs = 1000000;
} // namespace

int rpmsg_recv_frame_rawdata(int fd, rpmsg_frame_t* frame, unsigned maxSize)
{
    static uint8_t frame_buffer[DEC_MSG_MAX];
    if (maxSize > sizeof(frame_buffer))
        maxSize = sizeof(frame_buffer);
    for (int skipped = 0;; skipped++) {
        ssize_t n = read(fd, frame_buffer, maxSize);
        if (n < 0) {
            LOGE("%s read error(%d:%s)!\n", __func__, static_cast<int>(n), strerror(errno));
            return static_cast<int>(n);
        }
        if (n < static_cast<ssize_t>(DEC_MSG_HDR))
            return 0;
        if (frame_buffer[0] != 0) {
            LOGD("skip message with tag 0x%x\n", frame_buffer[0]);
            if (skipped + 1 >= kMaxSkipped || peerWaitReadable(fd, kSkipWaitUs) != 1)
                return 0;
            continue;
        }
        // L comes from the peer: never copy more than was received.
        size_t L = frame_buffer[1];
        const size_t carried = static_cast<size_t>(n) - DEC_MSG_HDR;
        if (L > carried) {
            LOGW("message announces %zu bytes but carries %zu\n", L, carried);
            L = carried;
        }
        if (L > sizeof(rpmsg_frame_t))
            L = sizeof(rpmsg_frame_t);
        memcpy(frame, frame_buffer + DEC_MSG_HDR, L);
        return static_cast<int>(L);
    }
}

namespace {

enum DecState {
    ST_START = 0,
    ST_FILE_SIZE = 1,
    ST_SERVE = 2,
    ST_END = 3,
    ST_STATUS = 4,
    ST_SUCCESS = 5,
    ST_IDLE = 6,  // never entered
    ST_RESTART = 7,
};

constexpr int kReqFrameMin = static_cast<int>(DEC_FRAME_HDR) + 8;
constexpr int kStatusFrameMin = static_cast<int>(DEC_FRAME_HDR) + 1;
constexpr long kServeWaitUs = 1000000;
constexpr long kStatusWaitUs = 500000;

class DecoderTransfer {
public:
    DecoderTransfer(int dev, int stage, rpmsg_frame_t* rx, int32_t imageSize, const ModuleInfo& mod)
        : m_dev(dev), m_stage(stage), m_rx(rx), m_imageSize(imageSize), m_mod(mod)
    {
    }

    bool run()
    {
        int state = ST_START;
        bool success = false;
        for (;;) {
            switch (state) {
            case ST_START: {
                const uint8_t p[1] = {0x00};
                send(DEC_CMD_UPD_START, p, sizeof(p));
                state = ST_FILE_SIZE;
                break;
            }
            case ST_FILE_SIZE: {
                uint8_t p[4];
                putLe32(p, static_cast<uint32_t>(m_imageSize));
                // Until the first request, the announcement is what a
                // time-out sends again.
                sendAndKeep(DEC_CMD_FILE_SIZE, p, sizeof(p));
                state = ST_SERVE;
                break;
            }
            case ST_SERVE:
                if (!serve(&state))
                    return false;
                break;
            case ST_END: {
                const uint8_t p[2] = {0x00, 0x01};
                send(DEC_CMD_UPD_END, p, sizeof(p));
                m_statusDeadline = peerNowMs() + PEER_STATUS_WAIT_S * 1000;
                state = ST_STATUS;
                break;
            }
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
        // A lost message is recovered by the time-out and re-send.
        if (!rpmsg_send_frame_rawdata(m_dev, DEC_FRAME_TYPE_HOST, cmd, len, payload))
            LOGW("decoder send cmd 0x%x failed (%s)\n", cmd, strerror(errno));
    }

    // The re-send copy is kept apart from the receive buffer, so a message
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

    // State 2: one wait for a request or a status.  False ends the update.
    bool serve(int* state)
    {
        int w = peerWaitReadable(m_dev, kServeWaitUs);
        if (w < 0)
            return true;
        if (w == 0) {
            send(m_lastCmd, m_last, m_lastLen);
            LOGE("mcu communication timeout, re-send\n");
            return countFailure();
        }
        int n = rpmsg_recv_frame_rawdata(m_dev, m_rx, DEC_MSG_MAX);
        if (n < static_cast<int>(DEC_FRAME_HDR)) {
            LOGE("read data err, read_sz %d\n", n);
            if (n < 0)
                usleep(kServeWaitUs / 5);  // a hung-up device must not spin
            return countFailure();
        }
        const uint16_t cmd = decFrameCmd(*m_rx);
        if (cmd == DEC_CMD_DATA_REQ) {
            if (n < kReqFrameMin) {
                LOGE("read data err, read_sz %d\n", n);
                return countFailure();
            }
            m_failures = 0;
            return serveRequest(le32At(m_rx->payload), le32At(m_rx->payload + 4), state);
        }
        if (cmd == DEC_CMD_UPD_STATUS) {
            if (n < kStatusFrameMin) {
                LOGE("read data err, read_sz %d\n", n);
                return countFailure();
            }
            const uint8_t status = m_rx->payload[0];
            LOGI("CMD_UPD_STATUS 0x%x\n", status);
            // While blocks are requested the decoder reports success with 0.
            *state = status == DEC_STATUS_DATA_OK ? ST_SUCCESS : ST_RESTART;
            return true;
        }
        LOGW("Unkown cmd 0x%x\n", cmd);
        peerDumpFrame(reinterpret_cast<const uint8_t*>(m_rx), n);
        return true;
    }

    bool serveRequest(uint32_t reqOffset, uint32_t reqSize, int* state)
    {
        if (reqSize != 0x80)
            LOGW("request size not equal to 0x80\n");
        if (reqOffset != m_position)
            LOGW("request offset mismatch 0x%x 0x%x\n", reqOffset, m_position);
        LOGI("req offset(0x%x) req_size(0x%x)!\n", reqOffset, reqSize);
        if (reqSize > DEC_BLOCK_MAX) {
            LOGW("request size 0x%x does not fit one message, shortened to 0x%x\n", reqSize,
                 static_cast<unsigned>(DEC_BLOCK_MAX));
            reqSize = DEC_BLOCK_MAX;
        }

        uint8_t payload[DEC_DATA_HDR + DEC_BLOCK_MAX];
        putLe32(payload, reqOffset);
        ssize_t got = 0;
        if (reqOffset > static_cast<uint32_t>(m_imageSize)) {
            LOGW("request offset 0x%x beyond the image end 0x%x\n", reqOffset, static_cast<unsigned>(m_imageSize));
        } else {
            const off_t off = static_cast<off_t>(reqOffset);
            if (lseek(m_stage, off, SEEK_SET) != off) {
                LOGE("lseek error(%s)!\n", strerror(errno));
                return false;
            }
            got = read(m_stage, payload + DEC_DATA_HDR, reqSize);
            if (got < 0) {
                LOGE("read error(%d %s) req offset(0x%x) req_size(0x%x)!\n", static_cast<int>(got), strerror(errno),
                     reqOffset, reqSize);
                return false;
            }
        }
        if (got == 0)
            LOGI("end of file (%d %s) req offset(0x%x) req_size(0x%x)!\n", static_cast<int>(got), strerror(errno),
                 reqOffset, reqSize);
        sendAndKeep(DEC_CMD_DATA, payload, static_cast<uint8_t>(got + DEC_DATA_HDR));
        const uint64_t end = static_cast<uint64_t>(reqOffset) + static_cast<uint64_t>(got);
        m_position = static_cast<uint32_t>(end);
        if (end >= static_cast<uint64_t>(m_imageSize))
            *state = ST_END;
        return true;
    }

    // State 4: one wait for the final status, within the overall limit.
    bool waitStatus(int* state)
    {
        if (peerNowMs() >= m_statusDeadline) {
            LOGE(" #### module(%.*s): no status from the decoder within %d s after the end of data, update failed\n",
                 UPG_MODNAME(m_mod), PEER_STATUS_WAIT_S);
            return false;
        }
        int w = peerWaitReadable(m_dev, kStatusWaitUs);
        if (w < 0)
            return true;
        if (w == 0) {
            LOGW("mcu communication timeout!\n");
            return true;
        }
        int n = rpmsg_recv_frame_rawdata(m_dev, m_rx, DEC_MSG_MAX);
        if (n < static_cast<int>(DEC_FRAME_HDR)) {
            LOGE("read frame data err, read_sz %d\n", n);
            if (n < 0)
                usleep(kStatusWaitUs);  // a hung-up device must not spin until the deadline
            return true;
        }
        const uint16_t cmd = decFrameCmd(*m_rx);
        if (cmd == DEC_CMD_UPD_STATUS && n >= kStatusFrameMin) {
            const uint8_t status = m_rx->payload[0];
            LOGI("CMD_UPD_STATUS 0x%x\n", status);
            // After the end command success is 3, as on the serial line.
            *state = status == DEC_STATUS_END_OK ? ST_SUCCESS : ST_RESTART;
            return true;
        }
        if (cmd == DEC_CMD_UPD_STATUS)
            LOGE("read frame data err, read_sz %d\n", n);
        else
            LOGW("Unkown cmd\n");
        return true;
    }

    // State 7: failure status; run everything again.
    bool restart()
    {
        if (!countFailure())
            return false;
        if (m_runs >= PEER_MAX_RUNS) {
            LOGE(" #### module(%.*s): the decoder failed %d complete runs, update failed\n", UPG_MODNAME(m_mod),
                 m_runs);
            return false;
        }
        m_runs++;
        m_position = 0;
        if (lseek(m_stage, 0, SEEK_SET) != 0) {
            LOGE("lseek error(%s)!\n", strerror(errno));
            return false;
        }
        LOGW("decoder reported failure, update sequence restarts (run %d)\n", m_runs);
        return true;
    }

    int m_dev;
    int m_stage;
    rpmsg_frame_t* m_rx;
    int32_t m_imageSize;
    const ModuleInfo& m_mod;
    uint16_t m_failures = 0;
    int m_runs = 1;
    uint32_t m_position = 0;
    int64_t m_statusDeadline = 0;
    uint16_t m_lastCmd = DEC_CMD_FILE_SIZE;
    uint8_t m_lastLen = 0;
    uint8_t m_last[DEC_PAYLOAD_MAX] = {};
};

} // namespace

bool DecoderUpgrade::update()
{
    bool result = false;
    int dev = -1;
    int stage = -1;
    auto* rx = static_cast<rpmsg_frame_t*>(malloc(DEC_MSG_MAX));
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
        if (!peerStageImage(*this, fd, mod, DEC_STAGE_PATH, DEC_IMAGE_MAX,
                            "the decoder protocol carries a 32-bit size", &stage, &imageSize))
            break;

        LOGI(" #### module:%.*s start to update... \n", UPG_MODNAME(mod));
        dev = open(DEC_DEV_PATH, O_RDWR);
        if (dev < 0) {
            LOGE("open %s fail!!!\n", DEC_DEV_PATH);
            break;
        }
        DecoderTransfer transfer(dev, stage, rx, imageSize, mod);
        result = transfer.run();
    } while (false);

    if (dev >= 0)
        close(dev);
    if (stage >= 0)
        close(stage);
    free(rx);
    return result;
}
