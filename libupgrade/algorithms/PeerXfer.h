// The request-driven firmware transfer shared by the serial microcontroller
// and the video decoder behind the remote processor: announce the image,
// serve the blocks the peer asks for, end, wait for its status.  What differs
// between the two (transport, framing, command values, field widths, waits,
// statuses, wording of the host's own lines) is a PeerProtocol; the state
// machine is PeerTransfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/select.h>

#include "PkgFormat.h"
#include "UpgLog.h"

class RecoveryUpgrade;

// Failures in a row (without a data request between) that are tolerated.
constexpr uint16_t PEER_FAIL_LIMIT = 10;
// Requests that bring the peer nothing new (a block it already has) are
// served, but beyond this many per block of the image, plus a margin, each
// counts as a failure: a peer asking for the same block for ever must not
// hold the update.
constexpr uint32_t PEER_IDLE_REQUESTS_PER_BLOCK = 2;
constexpr uint32_t PEER_IDLE_REQUESTS_MARGIN = 16;
// Blocks as the peers ask for them.
constexpr uint32_t PEER_BLOCK = 0x80;

// A message on the wire, framing included, is at most 256 bytes on both
// lines.
constexpr size_t PEER_MSG_MAX = 256;
// Both framings carry the same 5-byte frame header (type, command high and
// low byte, length, zero) in front of at most 251 payload bytes.
constexpr size_t PEER_FRAME_MAX = 256;
constexpr size_t PEER_FRAME_HDR = 5;
constexpr size_t PEER_PAYLOAD_MAX = PEER_FRAME_MAX - PEER_FRAME_HDR;
// A data reply starts with 4 bytes of offset (and size).
constexpr size_t PEER_DATA_HDR = 4;

inline void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t le32At(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline int64_t peerNowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
inline int64_t peerNowMs() { return peerNowUs() / 1000; }

// 1 readable, 0 time-out, -1 failed wait.
inline int peerWaitReadable(int fd, long usec)
{
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    struct timeval tv;
    tv.tv_sec = usec / 1000000;
    tv.tv_usec = usec % 1000000;
    int r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

// One line per received byte, at DEBUG.
inline void peerDumpFrame(const uint8_t* data, int count)
{
    for (int i = 0; upgLogOn(UPG_LOG_DEBUG) && i < count; i++)
        UPG_LOG_TEXT(UPG_LOG_DEBUG, "read data[%04d 0x%02x]\n", i, data[i]);
}

// Everything one peer does its own way.
struct PeerProtocol {
    // Words in the host's own lines: "mcu" / "decoder"; the request lines'
    // lead ("mcu " / ""); what one transfer unit is called ("frame").
    const char* peer;
    const char* reqLead;
    const char* unit;

    const char* devPath;
    int openFlags;
    void (*setUp)(int dev);  // line set-up after the open, or null
    // Sends one frame of len payload bytes; true when all of it went out.
    bool (*sendFrame)(int dev, uint16_t cmd, const uint8_t* payload, uint8_t len);
    // One read of what the line holds, at most max bytes: read()'s result.
    // A read may bring part of a message or several; the transfer puts the
    // messages together by their length.
    int (*readBytes)(int dev, uint8_t* buf, size_t max);
    // Bytes on the wire of the message that starts at head, judged from the
    // have bytes received of it; 0 while too few have arrived to tell.
    size_t (*msgLength)(const uint8_t* head, size_t have);
    // Where the frame starts inside its message (after tag and length on
    // rpmsg), and which messages are passed over (null: none).
    size_t frameAt;
    bool (*msgSkipped)(const uint8_t* msg);

    const char* stagePath;
    // Largest image the wire can address, and why (for the refusal line).
    int64_t imageMax;
    const char* imageMaxWhy;

    uint16_t cmdStart, cmdFileSize, cmdData, cmdDataReq, cmdStatus, cmdEnd;
    uint8_t startPayload[2];
    uint8_t startLen;
    bool startTwice;   // the start command goes out twice,
    long startGapUs;   // this far apart
    uint8_t endPayload[2];
    size_t sizeLead;   // zero bytes in front of the 32-bit size announcement
    bool replySize16;  // data reply: offset16 and size16, else offset32
    size_t blockMax;   // image bytes one data reply carries
    long serveWaitUs;  // wait for a request
    long statusWaitUs; // wait for the final status
    // Pause after a read that found the line hung up (or failing), before
    // it counts as a failure: a dead line must not spin.
    long serveHangupUs;   // while serving
    long statusHangupUs;  // after the end command
    uint8_t statusDataOk;  // success status while blocks are requested
    uint8_t statusEndOk;   // success status after the end command
    // The overall bounds.  Programming the received image takes the peer a
    // few seconds, so this much silence after the end command means it is
    // stuck.
    int64_t statusBoundUs;
    // The data phase of one run may last this long, plus one request wait
    // per block of the image (the pace of a peer that never lets a wait run
    // out).
    int64_t dataBaseUs;
    // A peer that sends only failure statuses after taking the whole image
    // resets the failure counter with every request; the sequence is run at
    // most this many times before the update gives up.
    int maxRuns;
};

// The overall bounds both peers' protocols use on the unit.
constexpr int64_t PEER_STATUS_BOUND_US = 30 * 1000000LL;
constexpr int64_t PEER_DATA_BASE_US = 10 * 1000000LL;
constexpr int PEER_MAX_RUNS = 12;

// What one wait for a message brought.
enum PeerRx {
    PEER_RX_FRAME,        // a frame
    PEER_RX_TIMEOUT,      // nothing within the wait
    PEER_RX_BROKEN,       // bytes that make no whole message within the wait
    PEER_RX_HANGUP,       // read() returned 0: the line is gone
    PEER_RX_ERROR,        // read() failed
    PEER_RX_WAIT_FAILED,  // select() failed
};

// One update() of a request-driven algorithm: staging, device, transfer.
class PeerTransfer {
public:
    explicit PeerTransfer(const PeerProtocol& proto) : m_p(proto) {}
    bool update(RecoveryUpgrade& self, int pkgFd, const ModuleInfo& module);

private:
    bool stage(RecoveryUpgrade& self, int pkgFd);
    bool run();
    void send(uint16_t cmd, const uint8_t* payload, uint8_t len);
    void sendAndKeep(uint16_t cmd, const uint8_t* payload, uint8_t len);
    bool countFailure();
    bool serve(int* state);
    bool serveRequest(uint32_t reqOffset, uint32_t reqSize, int* state);
    bool waitStatus(int* state);
    bool restart();
    int64_t dataBoundUs() const;
    PeerRx receive(long waitUs, int* n);
    bool repeated(uint32_t event);
    void endRepeats();

    const PeerProtocol& m_p;
    int m_dev = -1;
    int m_stage = -1;
    uint8_t* m_rx = nullptr;
    int32_t m_imageSize = 0;
    ModuleInfo m_mod = {};
    uint16_t m_failures = 0;
    int m_runs = 1;
    uint32_t m_position = 0;
    int64_t m_statusDeadline = 0;
    uint16_t m_lastCmd = 0;
    uint8_t m_lastLen = 0;
    uint8_t m_last[PEER_PAYLOAD_MAX] = {};
    // Bytes received and not yet taken as messages; the oldest of them
    // arrived at m_heldSinceUs.  Twice a message: a partial message always
    // leaves room for a whole one.
    uint8_t m_in[2 * PEER_MSG_MAX] = {};
    size_t m_held = 0;
    int64_t m_heldSinceUs = 0;
    // Bounds of the data phase of the current run.
    uint32_t m_reach = 0;         // furthest image byte served
    uint32_t m_idleRequests = 0;  // requests that brought nothing new
    uint32_t m_idleLimit = 0;
    int64_t m_dataDeadline = 0;
    // A line that repeats is printed once; the run of repeats is summed up
    // in one line when it ends.
    uint32_t m_repeatEvent = 0;
    unsigned m_repeats = 0;
};

// The two peers' protocols, defined beside their algorithms; visible so that
// a harness can run the engine on them over a line of its own.
extern const PeerProtocol kMcuProtocol;
extern const PeerProtocol kDecoderProtocol;
