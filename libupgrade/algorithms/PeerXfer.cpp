// The request-driven transfer engine.  The peer decides which block comes
// next; the host sends nothing unasked but the start, the size, the end and
// a re-send after a time-out.
#include "PeerXfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "RecoveryUpgrade.h"
#include "UpgLog.h"
#include "UpgradeIpc.h"

namespace {

// Numbered as on the serial line; a peer started once skips ST_START_AGAIN,
// so the decoder's own numbering is one lower from ST_FILE_SIZE on.
enum PeerState {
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
constexpr int kReqFrameMin = static_cast<int>(PEER_FRAME_HDR) + 8;
constexpr int kStatusFrameMin = static_cast<int>(PEER_FRAME_HDR) + 1;

inline uint16_t frameCmd(const uint8_t* f) { return static_cast<uint16_t>((f[1] << 8) | f[2]); }

inline uint32_t blocksOf(int32_t imageSize) { return (static_cast<uint32_t>(imageSize) + PEER_BLOCK - 1) / PEER_BLOCK; }

// Lines that may repeat without end, told apart by kind and value.
enum RepeatKind : uint32_t {
    REP_SKIP = 1u << 16,
    REP_SERVE_READ = 2u << 16,
    REP_STATUS_READ = 3u << 16,
    REP_STATUS_UNKNOWN = 4u << 16,
};
inline uint32_t repeatEvent(RepeatKind kind, int value) { return kind | (static_cast<uint32_t>(value) & 0xFFFFu); }

// "30 s", or "14.500 s" for a bound that is not whole seconds.
const char* spanText(char* buf, size_t size, int64_t us)
{
    const long long ms = static_cast<long long>(us / 1000);
    if (ms % 1000 == 0)
        snprintf(buf, size, "%lld s", ms / 1000);
    else
        snprintf(buf, size, "%lld.%03lld s", ms / 1000, ms % 1000);
    return buf;
}

inline void pauseUs(long us)
{
    if (us > 0)
        usleep(static_cast<useconds_t>(us));
}

} // namespace

bool PeerTransfer::update(RecoveryUpgrade& self, int pkgFd, const ModuleInfo& module)
{
    bool result = false;
    m_rx = static_cast<uint8_t*>(malloc(PEER_FRAME_MAX));
    if (m_rx == nullptr) {
        LOGE("malloc error!\n");
        return false;
    }
    do {
        if (pkgFd < 0) {
            LOGE("update Parameters error!\n");
            break;
        }
        m_mod = module;
        if (!stage(self, pkgFd))
            break;

        LOGI(" #### module:%.*s start to update... \n", UPG_MODNAME(m_mod));
        m_dev = open(m_p.devPath, m_p.openFlags);
        if (m_dev < 0) {
            LOGE("open %s fail!!!\n", m_p.devPath);
            break;
        }
        if (m_p.setUp != nullptr)
            m_p.setUp(m_dev);
        result = run();
        endRepeats();
    } while (false);

    if (m_dev >= 0)
        close(m_dev);
    if (m_stage >= 0)
        close(m_stage);
    m_dev = m_stage = -1;
    free(m_rx);
    m_rx = nullptr;
    return result;
}

// Verify the module, copy its data to the staging file and leave that file
// rewound.  An image larger than the wire can address is refused before
// anything is staged.
bool PeerTransfer::stage(RecoveryUpgrade& self, int pkgFd)
{
    const ModuleInfo& mod = m_mod;
    LOGI(" #### verify module - %.*s ...\n", UPG_MODNAME(mod));
    if (!self.moduleIsValid(pkgFd, &m_mod)) {
        LOGE(" #### module(%.*s) not valid\n", UPG_MODNAME(mod));
        return false;
    }
    LOGI(" #### module(%.*s) verify pass. \n", UPG_MODNAME(mod));

    if (mod.size > static_cast<uint64_t>(m_p.imageMax)) {
        LOGE(" #### module(%.*s) image of %llu bytes refused: %s, at most %lld bytes\n", UPG_MODNAME(mod),
             static_cast<unsigned long long>(mod.size), m_p.imageMaxWhy, static_cast<long long>(m_p.imageMax));
        return false;
    }

    const off_t dataOffset = static_cast<off_t>(mod.offset);
    if (dataOffset < 0 || lseek(pkgFd, dataOffset, SEEK_SET) != dataOffset) {
        LOGE("lseek error(%s)!\n", strerror(errno));
        return false;
    }
    m_stage = open(m_p.stagePath, O_RDWR | O_CREAT | O_TRUNC | O_SYNC, 0644);
    if (m_stage < 0) {
        LOGE("open %s fail!!!\n", m_p.stagePath);
        return false;
    }
    if (!self.copyFile(m_stage, pkgFd, mod.size)) {
        LOGE("module:%.*s copyFile fail!\n\n", UPG_MODNAME(mod));
        return false;
    }
    fsync(m_stage);
    errno = 0;
    off_t end = lseek(m_stage, 0, SEEK_END);
    if (end < 0 || end <= 0x80) {
        LOGE("lseek (file size)error(%s)!\n", strerror(errno));
        return false;
    }
    if (end > m_p.imageMax) {  // the staged file grew behind our back
        LOGE(" #### module(%.*s) image of %lld bytes refused: %s, at most %lld bytes\n", UPG_MODNAME(mod),
             static_cast<long long>(end), m_p.imageMaxWhy, static_cast<long long>(m_p.imageMax));
        return false;
    }
    if (lseek(m_stage, 0, SEEK_SET) != 0) {
        LOGE("lseek error(%s)!\n", strerror(errno));
        return false;
    }
    m_imageSize = static_cast<int32_t>(end);
    return true;
}

bool PeerTransfer::run()
{
    int state = ST_START;
    bool success = false;
    for (;;) {
        switch (state) {
        case ST_START:
            send(m_p.cmdStart, m_p.startPayload, m_p.startLen);
            if (m_p.startTwice) {
                pauseUs(m_p.startGapUs);
                state = ST_START_AGAIN;
            } else {
                state = ST_FILE_SIZE;
            }
            break;
        case ST_START_AGAIN:
            send(m_p.cmdStart, m_p.startPayload, m_p.startLen);
            state = ST_FILE_SIZE;
            break;
        case ST_FILE_SIZE: {
            uint8_t p[1 + 4] = {};  // sizeLead is 0 or 1
            putLe32(p + m_p.sizeLead, static_cast<uint32_t>(m_imageSize));
            // Until the first request, the announcement is what a time-out
            // sends again.
            sendAndKeep(m_p.cmdFileSize, p, static_cast<uint8_t>(m_p.sizeLead + 4));
            // The bounds of this run's data phase, from the image size.
            const uint32_t blocks = blocksOf(m_imageSize);
            m_reach = 0;
            m_idleRequests = 0;
            m_idleLimit = blocks * PEER_IDLE_REQUESTS_PER_BLOCK + PEER_IDLE_REQUESTS_MARGIN;
            m_dataDeadline = peerNowUs() + dataBoundUs();
            state = ST_SERVE;
            break;
        }
        case ST_SERVE:
            if (!serve(&state))
                return false;
            break;
        case ST_END:
            send(m_p.cmdEnd, m_p.endPayload, static_cast<uint8_t>(sizeof(m_p.endPayload)));
            m_statusDeadline = peerNowUs() + m_p.statusBoundUs;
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

void PeerTransfer::send(uint16_t cmd, const uint8_t* payload, uint8_t len)
{
    // A lost frame is recovered by the time-out and re-send.
    if (!m_p.sendFrame(m_dev, cmd, payload, len))
        LOGW("%s send cmd 0x%x failed (%s)\n", m_p.peer, cmd, strerror(errno));
}

// The re-send copy is kept apart from the receive buffer, so a frame that
// arrives meanwhile cannot change what is sent again.  It is the frame as
// first sent: a short last block is not padded to the requested size.
void PeerTransfer::sendAndKeep(uint16_t cmd, const uint8_t* payload, uint8_t len)
{
    memcpy(m_last, payload, len);
    m_lastCmd = cmd;
    m_lastLen = len;
    send(cmd, m_last, len);
}

bool PeerTransfer::countFailure()
{
    if (m_failures > PEER_FAIL_LIMIT) {
        endRepeats();
        LOGE(" #### module(%.*s): %u failures in a row, update failed\n", UPG_MODNAME(m_mod),
             static_cast<unsigned>(m_failures) + 1);
        return false;
    }
    m_failures++;
    return true;
}

// Bytes are taken as they come and put together into messages by the length
// in their header.  A message begun must be complete within one wait counted
// from its first byte, else what is held is dropped: the peer pauses between
// its messages, so the next one starts clean.  Messages to pass over do not
// lengthen the wait.
PeerRx PeerTransfer::receive(long waitUs, int* n)
{
    const int64_t waitEnd = peerNowUs() + waitUs;
    for (;;) {
        while (m_held > 0) {
            const size_t len = m_p.msgLength(m_in, m_held);
            if (len > PEER_MSG_MAX || (len > 0 && len < m_p.frameAt)) {
                // No such message: nothing tells where the next one starts.
                *n = static_cast<int>(m_held);
                m_held = 0;
                return PEER_RX_BROKEN;
            }
            if (len == 0 || len > m_held)
                break;
            const bool skip = m_p.msgSkipped != nullptr && m_p.msgSkipped(m_in);
            const uint8_t tag = m_in[0];
            const size_t frameLen = len - m_p.frameAt;
            if (!skip)
                memcpy(m_rx, m_in + m_p.frameAt, frameLen);
            m_held -= len;
            memmove(m_in, m_in + len, m_held);
            m_heldSinceUs = peerNowUs();
            if (skip) {
                if (!repeated(repeatEvent(REP_SKIP, tag)))
                    LOGD("skip message with tag 0x%x\n", tag);
                continue;
            }
            *n = static_cast<int>(frameLen);
            return PEER_RX_FRAME;
        }
        const int64_t now = peerNowUs();
        const int64_t until = m_held > 0 ? m_heldSinceUs + waitUs : waitEnd;
        if (now >= until) {
            if (m_held == 0)
                return PEER_RX_TIMEOUT;
            *n = static_cast<int>(m_held);
            m_held = 0;
            return PEER_RX_BROKEN;
        }
        const int w = peerWaitReadable(m_dev, static_cast<long>(until - now));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return PEER_RX_WAIT_FAILED;
        }
        if (w == 0)
            continue;
        const int got = m_p.readBytes(m_dev, m_in + m_held, sizeof(m_in) - m_held);
        if (got > 0) {
            if (m_held == 0)
                m_heldSinceUs = peerNowUs();
            m_held += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        m_held = 0;
        *n = got;
        return got == 0 ? PEER_RX_HANGUP : PEER_RX_ERROR;
    }
}

int64_t PeerTransfer::dataBoundUs() const
{
    return m_p.dataBaseUs + static_cast<int64_t>(blocksOf(m_imageSize)) * m_p.serveWaitUs;
}

// Same line as the one before: true, and it is only counted.
bool PeerTransfer::repeated(uint32_t event)
{
    if (event == m_repeatEvent) {
        m_repeats++;
        return true;
    }
    endRepeats();
    m_repeatEvent = event;
    return false;
}

void PeerTransfer::endRepeats()
{
    if (m_repeats > 0)
        LOGI("previous line repeated %u more times\n", m_repeats);
    m_repeatEvent = 0;
    m_repeats = 0;
}

// One wait for a request or a status.  False ends the update.
bool PeerTransfer::serve(int* state)
{
    if (peerNowUs() >= m_dataDeadline) {
        endRepeats();
        char span[32];
        LOGE(" #### module(%.*s): data phase of run %d longer than %s for an image of %d bytes, update failed\n",
             UPG_MODNAME(m_mod), m_runs, spanText(span, sizeof(span), dataBoundUs()), m_imageSize);
        return false;
    }
    int n = 0;
    const PeerRx rx = receive(m_p.serveWaitUs, &n);
    if (rx == PEER_RX_WAIT_FAILED)
        return true;
    if (rx == PEER_RX_TIMEOUT) {
        endRepeats();
        send(m_lastCmd, m_last, m_lastLen);
        LOGE("mcu communication timeout, re-send\n");
        return countFailure();
    }
    if (rx != PEER_RX_FRAME || n < static_cast<int>(PEER_FRAME_HDR)) {
        if (!repeated(repeatEvent(REP_SERVE_READ, n)))
            LOGE("read data err, read_sz %d\n", n);
        if (rx == PEER_RX_HANGUP || rx == PEER_RX_ERROR)
            pauseUs(m_p.serveHangupUs);
        return countFailure();
    }
    endRepeats();
    const uint8_t* payload = m_rx + PEER_FRAME_HDR;
    const uint16_t cmd = frameCmd(m_rx);
    if (cmd == m_p.cmdDataReq) {
        if (n < kReqFrameMin) {
            LOGE("read data err, read_sz %d\n", n);
            return countFailure();
        }
        return serveRequest(le32At(payload), le32At(payload + 4), state);
    }
    if (cmd == m_p.cmdStatus) {
        if (n < kStatusFrameMin) {
            LOGE("read data err, read_sz %d\n", n);
            return countFailure();
        }
        const uint8_t status = payload[0];
        LOGI("CMD_UPD_STATUS 0x%x\n", status);
        *state = status == m_p.statusDataOk ? ST_SUCCESS : ST_RESTART;
        return true;
    }
    // Counted: a peer that only babbles must not hold the update.
    LOGW("Unkown cmd 0x%x\n", cmd);  // fixed text
    peerDumpFrame(m_rx, n);
    return countFailure();
}

bool PeerTransfer::serveRequest(uint32_t reqOffset, uint32_t reqSize, int* state)
{
    // The fields are judged at full width even where the reply carries 16
    // bits: the serial image is below 64 KiB, so garbage in the high bits
    // reads as beyond the end instead of wrapping into the image.
    if (reqSize != 0x80)
        LOGW("%srequest size not equal to 0x80\n", m_p.reqLead);
    if (reqOffset != m_position)
        LOGW("%srequest offset mismatch 0x%x 0x%x\n", m_p.reqLead, reqOffset, m_position);
    LOGI("%sreq offset(0x%x) req_size(0x%x)!\n", m_p.reqLead, reqOffset, reqSize);
    if (reqSize > m_p.blockMax) {
        LOGW("%srequest size 0x%x does not fit one %s, shortened to 0x%x\n", m_p.reqLead, reqSize, m_p.unit,
             static_cast<unsigned>(m_p.blockMax));
        reqSize = static_cast<uint32_t>(m_p.blockMax);
    }

    uint8_t payload[PEER_PAYLOAD_MAX];
    ssize_t got = 0;
    if (reqOffset > static_cast<uint32_t>(m_imageSize)) {
        LOGW("%srequest offset 0x%x beyond the image end 0x%x\n", m_p.reqLead, reqOffset,
             static_cast<unsigned>(m_imageSize));
    } else {
        const off_t off = static_cast<off_t>(reqOffset);
        if (lseek(m_stage, off, SEEK_SET) != off) {
            LOGE("lseek error(%s)!\n", strerror(errno));
            return false;
        }
        got = read(m_stage, payload + PEER_DATA_HDR, reqSize);
        if (got < 0) {
            LOGE("read error(%d %s) req offset(0x%x) req_size(0x%x)!\n", static_cast<int>(got), strerror(errno),
                 reqOffset, reqSize);
            return false;
        }
    }
    if (got == 0)
        LOGI("end of file (%d %s) req offset(0x%x) req_size(0x%x)!\n", static_cast<int>(got), strerror(errno),
             reqOffset, reqSize);
    if (m_p.replySize16) {
        putLe16(payload, static_cast<uint16_t>(reqOffset));
        putLe16(payload + 2, static_cast<uint16_t>(reqSize));
    } else {
        putLe32(payload, reqOffset);
    }
    sendAndKeep(m_p.cmdData, payload, static_cast<uint8_t>(got + PEER_DATA_HDR));
    const uint64_t end = static_cast<uint64_t>(reqOffset) + static_cast<uint64_t>(got);
    m_position = static_cast<uint32_t>(end);
    if (end >= static_cast<uint64_t>(m_imageSize))
        *state = ST_END;

    // A request resets the failure count, unless it is one too many of
    // those that bring the peer nothing new.
    if (end > m_reach) {
        m_reach = static_cast<uint32_t>(end);
    } else if (++m_idleRequests > m_idleLimit) {
        if (m_idleRequests == m_idleLimit + 1)
            LOGW(" #### module(%.*s): %u requests without new data for an image of %u blocks, counted as "
                 "failures from now on\n",
                 UPG_MODNAME(m_mod), m_idleRequests, blocksOf(m_imageSize));
        return countFailure();
    }
    m_failures = 0;
    return true;
}

// One wait for the final status, within the overall limit.
bool PeerTransfer::waitStatus(int* state)
{
    if (peerNowUs() >= m_statusDeadline) {
        endRepeats();
        char span[32];
        LOGE(" #### module(%.*s): no status from the %s within %s after the end of data, update failed\n",
             UPG_MODNAME(m_mod), m_p.peer, spanText(span, sizeof(span), m_p.statusBoundUs));
        return false;
    }
    int n = 0;
    const PeerRx rx = receive(m_p.statusWaitUs, &n);
    switch (rx) {
    case PEER_RX_WAIT_FAILED:
        return true;
    case PEER_RX_TIMEOUT:
        endRepeats();
        LOGW("mcu communication timeout!\n");
        return true;
    case PEER_RX_HANGUP:
    case PEER_RX_ERROR:
        if (!repeated(repeatEvent(REP_STATUS_READ, n)))
            LOGE("read frame data err, read_sz %d\n", n);
        // A hung-up line is readable at once for ever: wait as for a
        // time-out, and count it, so the update ends instead of spinning.
        pauseUs(m_p.statusHangupUs);
        return countFailure();
    case PEER_RX_BROKEN:
        if (!repeated(repeatEvent(REP_STATUS_READ, n)))
            LOGE("read frame data err, read_sz %d\n", n);
        return true;
    case PEER_RX_FRAME:
        break;
    }
    const uint16_t cmd = n >= static_cast<int>(PEER_FRAME_HDR) ? frameCmd(m_rx) : 0;
    if (n >= kStatusFrameMin && cmd == m_p.cmdStatus) {
        endRepeats();
        const uint8_t status = m_rx[PEER_FRAME_HDR];
        LOGI("CMD_UPD_STATUS 0x%x\n", status);
        *state = status == m_p.statusEndOk ? ST_SUCCESS : ST_RESTART;
        return true;
    }
    if (n < static_cast<int>(PEER_FRAME_HDR) || cmd == m_p.cmdStatus) {
        if (!repeated(repeatEvent(REP_STATUS_READ, n)))
            LOGE("read frame data err, read_sz %d\n", n);
    } else if (!repeated(repeatEvent(REP_STATUS_UNKNOWN, 0))) {
        LOGW("Unkown cmd\n");  // fixed text
    }
    return true;
}

// The peer reported failure; run everything again.
bool PeerTransfer::restart()
{
    if (!countFailure())
        return false;
    if (m_runs >= m_p.maxRuns) {
        LOGE(" #### module(%.*s): the %s failed %d complete runs, update failed\n", UPG_MODNAME(m_mod), m_p.peer,
             m_runs);
        return false;
    }
    m_runs++;
    m_position = 0;
    if (lseek(m_stage, 0, SEEK_SET) != 0) {
        LOGE("lseek error(%s)!\n", strerror(errno));
        return false;
    }
    LOGW("%s reported failure, update sequence restarts (run %d)\n", m_p.peer, m_runs);
    return true;
}
