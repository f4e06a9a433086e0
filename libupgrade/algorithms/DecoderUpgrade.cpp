// Firmware transfer to the video decoder, relayed by the remote processor
// over the rpmsg raw-data device.  Same request-driven protocol as the
// serial microcontroller update, with its own framing, widths and statuses.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "DecoderFrame.h"
#include "PeerXfer.h"
#include "UpdateAlgorithms.h"
#include "UpgLog.h"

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

// What the transfer reads: bytes as they come, put together into messages by
// the transfer itself.
int rpmsg_read_rawdata(int fd, uint8_t* buf, size_t max)
{
    ssize_t n = read(fd, buf, max);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        LOGE("%s read error(%d:%s)!\n", __func__, static_cast<int>(n), strerror(errno));
    return static_cast<int>(n);
}

static_assert(DEC_MSG_MAX == PEER_MSG_MAX && DEC_FRAME_HDR == PEER_FRAME_HDR && DEC_DATA_HDR == PEER_DATA_HDR &&
                  DEC_PAYLOAD_MAX <= PEER_PAYLOAD_MAX,
              "the inner frame fits the shared transfer");

constexpr PeerProtocol decoderProtocol()
{
    PeerProtocol p{};
    p.peer = "decoder";
    p.reqLead = "";
    p.unit = "message";
    p.devPath = DEC_DEV_PATH;
    p.openFlags = O_RDWR;
    p.setUp = nullptr;
    p.sendFrame = [](int dev, uint16_t cmd, const uint8_t* payload, uint8_t len) {
        return rpmsg_send_frame_rawdata(dev, DEC_FRAME_TYPE_HOST, cmd, len, payload);
    };
    p.readBytes = rpmsg_read_rawdata;
    p.msgLength = [](const uint8_t* head, size_t have) -> size_t {
        return have < DEC_MSG_HDR ? 0 : DEC_MSG_HDR + head[1];
    };
    p.frameAt = DEC_MSG_HDR;
    p.msgSkipped = [](const uint8_t* msg) { return msg[0] != 0; };
    p.stagePath = DEC_STAGE_PATH;
    p.imageMax = DEC_IMAGE_MAX;
    p.imageMaxWhy = "the decoder protocol carries a 32-bit size";
    p.cmdStart = DEC_CMD_UPD_START;
    p.cmdFileSize = DEC_CMD_FILE_SIZE;
    p.cmdData = DEC_CMD_DATA;
    p.cmdDataReq = DEC_CMD_DATA_REQ;
    p.cmdStatus = DEC_CMD_UPD_STATUS;
    p.cmdEnd = DEC_CMD_UPD_END;
    p.startPayload[0] = 0x00;
    p.startLen = 1;
    p.startTwice = false;
    p.endPayload[0] = 0x00;
    p.endPayload[1] = 0x01;
    p.sizeLead = 0;
    p.replySize16 = false;
    p.blockMax = DEC_BLOCK_MAX;
    p.serveWaitUs = 1000000;
    p.statusWaitUs = 500000;
    p.serveHangupUs = p.serveWaitUs / 5;
    p.statusHangupUs = p.statusWaitUs;
    // While blocks are requested the decoder reports success with 0; after
    // the end command with 3, as on the serial line.
    p.statusDataOk = DEC_STATUS_DATA_OK;
    p.statusEndOk = DEC_STATUS_END_OK;
    p.statusBoundUs = PEER_STATUS_BOUND_US;
    p.dataBaseUs = PEER_DATA_BASE_US;
    p.maxRuns = PEER_MAX_RUNS;
    return p;
}

} // namespace

const PeerProtocol kDecoderProtocol = decoderProtocol();

UPG_REGISTER_ALGORITHM(DecoderUpgrade, ALG_USE_SERVER, DECODER_TP68XX);

bool DecoderUpgrade::update()
{
    return PeerTransfer(kDecoderProtocol).update(*this, fd, step.record);
}
